/*
 * Implements the seeded polynomial expansion. Each (limb, chunk) pair gets its own AES
 * counter-mode keystream, built from the generator's round keys and an initial counter that
 * encodes the pair, and ExpandInChunks draws that chunk's words from it. Each keystream is a fresh
 * value copied from round keys that are only read, so chunks share no mutable state. They can run
 * on any thread in any order with the same result. The explicit instantiations below give the
 * header's extern declarations their definitions for both generators and both word types.
 */
#include "talvorn/prng/AesCtrDrbgExpander.h"

#include "talvorn/prng/ParallelChunksInternal.h"

namespace talvorn::prng {

template <typename Drbg>
template <typename T>
void AesCtrDrbgExpander<Drbg>::ExpandSeededPolynomial(T* out, const T* primes, int32_t num_limbs,
                                                      int32_t n) const {
  // Passes the thread count that HardwareThreads reports; the output does not depend on it.
  ExpandSeededPolynomial(out, primes, num_limbs, n, HardwareThreads());
}

template <typename Drbg>
template <typename T>
void AesCtrDrbgExpander<Drbg>::ExpandSeededPolynomial(T* out, const T* primes, int32_t num_limbs,
                                                      int32_t n, int32_t hardware_threads) const {
  // The factory captures this only to read the cipher, which the const method allows from several
  // threads at once. Each call copies the round keys and does no key expansion.
  ExpandInChunks(out, primes, num_limbs, n, hardware_threads, [this](uint32_t limb, uint32_t k) {
    // Initial counter: limb || k, both little-endian, then zeros.
    uint8_t counter[16] = {};
    // Limb and chunk fill bytes 0..7, while the keystream counts big-endian from byte 15. The
    // blocks of one chunk therefore change only bytes 8..15 and reach another chunk's prefix only
    // after 2^64 blocks. Example: limb 2, chunk 1 starts at 02 00 00 00 01 00 00 00 followed by
    // zeros, and its third block ends in 02.
    StoreLittleEndian32(counter, limb);
    StoreLittleEndian32(counter + 4, k);
    return aes_detail::AesCtrKeystream<typename Drbg::Cipher>(drbg_.GetCipher(), counter);
  });
}

// These class instantiations back the extern template declarations in the header, so other
// translation units link against them.
template class AesCtrDrbgExpander<Aes128CtrDrbg>;
template class AesCtrDrbgExpander<Aes256CtrDrbg>;
// Explicitly instantiating a class template does not instantiate its member templates, so each
// overload needs its own line for each word type.
template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                                  const uint32_t*,
                                                                                  int32_t,
                                                                                  int32_t) const;
template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                                  const uint32_t*,
                                                                                  int32_t, int32_t,
                                                                                  int32_t) const;
template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                                  const uint64_t*,
                                                                                  int32_t,
                                                                                  int32_t) const;
template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                                  const uint64_t*,
                                                                                  int32_t, int32_t,
                                                                                  int32_t) const;
template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                                  const uint32_t*,
                                                                                  int32_t,
                                                                                  int32_t) const;
template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                                  const uint32_t*,
                                                                                  int32_t, int32_t,
                                                                                  int32_t) const;
template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                                  const uint64_t*,
                                                                                  int32_t,
                                                                                  int32_t) const;
template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                                  const uint64_t*,
                                                                                  int32_t, int32_t,
                                                                                  int32_t) const;

}  // namespace talvorn::prng
