// The two word types every RNS template is instantiated for; typed tests run
// over both.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

namespace talvorn::testing {

using WordTypes = ::testing::Types<uint32_t, uint64_t>;

}  // namespace talvorn::testing
