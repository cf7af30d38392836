// Keccak-f[1600] on 4 states at once with AVX2: one 256-bit vector holds the
// same word of the 4 states.
#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "talvorn/prng/Fips202Internal.h"
#include "talvorn/prng/KeccakLanesInternal.h"

namespace talvorn::prng {
namespace {

#pragma GCC push_options
#pragma GCC target("avx2")

// Supplies the operations Permute needs for four words. AVX2 has no three-input logic instruction
// and no 64-bit rotate, so Xor3 is two XORs, AndNotXor is andnot (~b & c) then XOR, and a rotation
// is two shifts ORed together.
struct Avx2Ops {
  static __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  static __m256i Xor3(__m256i a, __m256i b, __m256i c) { return Xor(Xor(a, b), c); }
  static __m256i AndNotXor(__m256i a, __m256i b, __m256i c) {
    return Xor(a, _mm256_andnot_si256(b, c));
  }
  template <int R>
  static __m256i RotateLeft(__m256i a) {
    // Permute passes only 0 < R < 64, so both shift counts stay within 1..63; for R = 1 they are 1
    // and 63.
    return _mm256_or_si256(_mm256_slli_epi64(a, R), _mm256_srli_epi64(a, 64 - R));
  }
  static __m256i Broadcast(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
};

}  // namespace
}  // namespace talvorn::prng

#include "talvorn/prng/KeccakLanesRounds.h"

namespace talvorn::prng {

__attribute__((target("avx2"))) void KeccakF1600x4Avx2(uint64_t* states) {
  __m256i a[25];
#pragma GCC unroll 25
  for (int w = 0; w < 25; ++w) {
    // Aligned loads: states must be 32-byte aligned, and vector w holds word w of the four states.
    a[w] = _mm256_load_si256(reinterpret_cast<const __m256i*>(states + 4 * w));
  }
  keccak_rounds::Permute<Avx2Ops>(a);
#pragma GCC unroll 25
  for (int w = 0; w < 25; ++w) _mm256_store_si256(reinterpret_cast<__m256i*>(states + 4 * w), a[w]);
}

#pragma GCC pop_options

}  // namespace talvorn::prng
