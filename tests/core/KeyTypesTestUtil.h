// Prime pools for the key-type tests. The key types compare primes but never
// compute with them, so the pools hold small distinct stand-in values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "talvorn/core/ParameterBasis.h"
#include "talvorn/prng/RejectionSample.h"

namespace talvorn::testing {

// Three main, two terminal and two aux values; shift moves every value, so
// pools with another shift select other primes.
template <typename T>
std::shared_ptr<const ParameterBasis<T>> MakePools(RingId ring = {kStandard, 8}, T shift = 0) {
  return std::make_shared<const ParameterBasis<T>>(
      ring, std::vector<T>{T(1001) + shift, T(1003) + shift, T(1005) + shift},
      std::vector<T>{T(2001) + shift, T(2003) + shift},
      std::vector<T>{T(3001) + shift, T(3003) + shift});
}

inline prng::SeedInfo SomeSeed(uint8_t tag) {
  prng::SeedInfo info{};
  info.seed.fill(tag);
  info.backend = prng::kShake256;
  return info;
}

}  // namespace talvorn::testing
