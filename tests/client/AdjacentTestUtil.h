// Parameter sets of two adjacent rings on one prime pool for the adjacent
// ring tests: the upper ring of degree 2^log_upper and the lower one of half
// that degree, each with 3 terminal, 3 main and 2 aux primes (levels 0..3)
// found for the upper ring (so they suit both), a 1000-bit budget and the
// given residual bounds. Rings below N = 128 would give the native secret
// the sparse secret's weight 32, which a set refuses.
#pragma once

#include <vector>

#include "tests/client/ClientTestUtil.h"

namespace talvorn::testing {

template <typename T>
ParameterArgs<T> UpperRingArgs(int log_upper, RingType upper, int residual_bound = 1) {
  constexpr int bits = kWidePrimeBits<T>;
  ParameterArgs<T> args = ChainArgs<T>(log_upper, upper, bits, 3, 3, 2, 120 / (2 * bits));
  args.max_log_pq = 1000;
  args.max_residual_level = residual_bound;
  return args;
}

// The same pool one degree lower.
template <typename T>
ParameterArgs<T> LowerRingArgs(const ParameterArgs<T>& upper, RingType lower,
                               int residual_bound = 1) {
  ParameterArgs<T> args = upper;
  args.log_degree -= 1;
  args.ring = lower;
  args.max_residual_level = residual_bound;
  return args;
}

// A lower secret's coefficients at the even positions of the ring of twice
// its degree: s(X^2).
inline std::vector<int64_t> Spread(const std::vector<int64_t>& lower) {
  std::vector<int64_t> out(2 * lower.size(), 0);
  for (size_t i = 0; i < lower.size(); ++i) out[2 * i] = lower[i];
  return out;
}

}  // namespace talvorn::testing
