// Seed expanders over the AES counter-mode generators: a byte stream of their
// own and the seeded expansion of a uniform polynomial in independent chunks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "talvorn/prng/AesCtrDrbg.h"

namespace talvorn::prng {

// Drbg is Aes128CtrDrbg or Aes256CtrDrbg. Plain value: copying copies the
// stream position; key material is wiped when destroyed. Squeeze is not
// synchronised; ExpandSeededPolynomial only reads the round keys, so several
// expansions may run on one expander at once.
template <typename Drbg>
class AesCtrDrbgExpander {
 public:
  static constexpr size_t kSeedBytes = 32;

  // Builds the generator from seed[0..32).
  explicit AesCtrDrbgExpander(const uint8_t* seed) : drbg_(seed) {}

  // The next len bytes of the generator's stream, which begins with the
  // encryption of the all-zero counter block.
  void Squeeze(uint8_t* out, uint64_t len) { drbg_.Squeeze(out, len); }

  // Fills out[0 .. num_limbs * n), limb-major (word j of limb l at
  // out[l * n + j]), every word of limb l uniform in [0, primes[l] - 1]. The
  // words of each limb are cut into chunks of 256 (the last may be shorter);
  // chunk k of limb l is drawn with SampleUniformRange from its own keystream
  // under the generator's key, with the initial counter block
  // l as 4 bytes little-endian || k as 4 bytes little-endian || 8 zero bytes
  // (so the block number counts big-endian in bytes 8..15). The result
  // depends on nothing else: not on the worker threads, which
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
  Drbg drbg_;
};

extern template class AesCtrDrbgExpander<Aes128CtrDrbg>;
extern template class AesCtrDrbgExpander<Aes256CtrDrbg>;
extern template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<uint32_t>(
    uint32_t*, const uint32_t*, int32_t, int32_t) const;
extern template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<uint32_t>(
    uint32_t*, const uint32_t*, int32_t, int32_t, int32_t) const;
extern template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<uint64_t>(
    uint64_t*, const uint64_t*, int32_t, int32_t) const;
extern template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<uint64_t>(
    uint64_t*, const uint64_t*, int32_t, int32_t, int32_t) const;
extern template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<uint32_t>(
    uint32_t*, const uint32_t*, int32_t, int32_t) const;
extern template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<uint32_t>(
    uint32_t*, const uint32_t*, int32_t, int32_t, int32_t) const;
extern template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<uint64_t>(
    uint64_t*, const uint64_t*, int32_t, int32_t) const;
extern template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<uint64_t>(
    uint64_t*, const uint64_t*, int32_t, int32_t, int32_t) const;

}  // namespace talvorn::prng
