// The words of a device vector as a host vector, for comparisons.
#pragma once

#include <vector>

#include "talvorn/core/DeviceVector.h"

namespace talvorn::testing {

template <typename T>
std::vector<T> HostWords(const DeviceVector<T>& v) {
  return std::vector<T>(v.data(), v.data() + v.size());
}

}  // namespace talvorn::testing
