// Random: the process-wide random device that every fresh seed comes from,
// and the two sampling routines of fixed-weight ternary secrets.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "talvorn/prng/RejectionSample.h"

namespace talvorn {

// Static members only.
class Random {
 public:
  // Opened with the token "default" when the library is loaded; read only
  // under the lock of GenerateSeed (UserInterfaceInternal.h).
  static std::random_device gen_;

  // out[0..k) = k distinct values of [lo, hi] by a partial Fisher-Yates
  // shuffle of the pool lo..hi: draw i swaps pool[i] with pool[i + r],
  // r = rng.SampleUniformWord<uint32_t>(n - 1 - i), n = hi - lo + 1. Only
  // the positions moved are stored (memory grows with k, not with n) and
  // wiped afterwards. n < k fails with "SampleWithoutReplacement: cannot
  // draw <k> distinct values from the <n> values of [<lo>, <hi>]". k <= 0
  // draws nothing.
  // Instantiated for V = int, Rng = prng::Prng.
  template <typename V, typename Rng>
  static void SampleWithoutReplacement(V* out, int k, V lo, V hi, Rng& rng);

  // The secret of degree 2N that holds s at the even positions (s as a
  // polynomial in X^2) and extra_weight new coefficients +-1 at odd
  // positions 2p + 1: extra_weight positions p of [0, N) drawn first, then
  // one sign byte each (0 gives +1). s must have a power-of-two length
  // N in [2, 2^30), ternary entries and a weight H with
  // H <= extra_weight <= N - H; otherwise it fails. Instantiated for
  // Rng = prng::Prng. The result is moved into a SensitiveBuffer by its
  // caller.
  template <typename Rng>
  static std::vector<int8_t> ExtendSecret(std::span<const int8_t> s, int extra_weight, Rng& rng);
};

extern template void Random::SampleWithoutReplacement<int, prng::Prng>(int*, int, int, int,
                                                                       prng::Prng&);
extern template std::vector<int8_t> Random::ExtendSecret<prng::Prng>(std::span<const int8_t>, int,
                                                                     prng::Prng&);

}  // namespace talvorn
