// A small basis for container tests: main pool of 3, terminal pool of 2,
// aux pool of 2; the values only need to be distinct.
#pragma once

#include <memory>
#include <vector>

#include "talvorn/core/Parameter.h"

namespace talvorn::testing {

template <typename T>
std::shared_ptr<const ParameterBasis<T>> SmallBasis(RingId ring = {kStandard, 16}) {
  return std::make_shared<const ParameterBasis<T>>(
      ring, std::vector<T>{97, 193, 257}, std::vector<T>{353, 449}, std::vector<T>{577, 673});
}

}  // namespace talvorn::testing
