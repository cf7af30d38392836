// Seeds whose bytes count up (first, first + step, ...), and the same seed
// with the expander that reads it.
#pragma once

#include <cstdint>

#include "talvorn/prng/RejectionSample.h"

namespace talvorn::testing {

inline prng::Seed CountingSeed(uint8_t first, uint8_t step) {
  prng::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + step * i);
  return seed;
}

inline prng::SeedInfo CountingSeedInfo(uint8_t first, uint8_t step, prng::Backend backend) {
  return prng::SeedInfo{CountingSeed(first, step), backend};
}

}  // namespace talvorn::testing
