// Seed expanders over SHAKE128 and SHAKE256: a byte stream of their own and
// the seeded expansion of a uniform polynomial in independent chunks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "talvorn/prng/Fips202.h"

namespace talvorn::prng {

// Ops is Shake128Ops or Shake256Ops. Plain value: copying copies the stream
// position. The seed copy and the state are wiped when destroyed. Squeeze is
// not synchronised; ExpandSeededPolynomial only reads the seed, so several
// expansions may run on one expander at once.
template <typename Ops>
class ShakeExpander {
 public:
  static constexpr size_t kSeedBytes = 32;

  // Copies seed[0..32) and absorbs exactly those 32 bytes.
  explicit ShakeExpander(const uint8_t* seed);
  ShakeExpander(const ShakeExpander&) = default;
  ShakeExpander& operator=(const ShakeExpander&) = default;
  ~ShakeExpander();

  // The next len bytes of SHAKE(seed).
  void Squeeze(uint8_t* out, uint64_t len) { Ops::Squeeze(out, len, state_); }

  // Fills out[0 .. num_limbs * n), limb-major (word j of limb l at
  // out[l * n + j]), every word of limb l uniform in [0, primes[l] - 1]. The
  // words of each limb are cut into chunks of 256 (the last may be shorter);
  // chunk k of limb l is drawn with SampleUniformRange from its own stream,
  // SHAKE(seed || l as 4 bytes little-endian || k as 4 bytes little-endian).
  // The result depends on nothing else: not on the worker threads, which
  // ForEachChunkParallel spreads the chunks over, nor on this expander's own
  // stream, which is not moved. num_limbs <= 0 or n <= 0 writes nothing and
  // starts no thread; num_limbs * n and num_limbs * ceil(n / 256) must stay
  // below 2^31. T is uint32_t or uint64_t.
  template <typename T>
  void ExpandSeededPolynomial(T* out, const T* primes, int32_t num_limbs, int32_t n) const;

  // As above with hardware_threads in place of the processor's report.
  template <typename T>
  void ExpandSeededPolynomial(T* out, const T* primes, int32_t num_limbs, int32_t n,
                              int32_t hardware_threads) const;

 private:
  uint8_t seed_[kSeedBytes];
  KeccakState state_;
};

extern template class ShakeExpander<Shake128Ops>;
extern template class ShakeExpander<Shake256Ops>;

extern template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                                  const uint32_t*,
                                                                                  int32_t,
                                                                                  int32_t) const;
extern template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                                  const uint32_t*,
                                                                                  int32_t, int32_t,
                                                                                  int32_t) const;
extern template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                                  const uint64_t*,
                                                                                  int32_t,
                                                                                  int32_t) const;
extern template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                                  const uint64_t*,
                                                                                  int32_t, int32_t,
                                                                                  int32_t) const;
extern template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                                  const uint32_t*,
                                                                                  int32_t,
                                                                                  int32_t) const;
extern template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                                  const uint32_t*,
                                                                                  int32_t, int32_t,
                                                                                  int32_t) const;
extern template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                                  const uint64_t*,
                                                                                  int32_t,
                                                                                  int32_t) const;
extern template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                                  const uint64_t*,
                                                                                  int32_t, int32_t,
                                                                                  int32_t) const;

}  // namespace talvorn::prng
