// AVX2 one-limb transform of 32-bit words: 8 lanes, the high halves of the
// Shoup quotient products taken from even and odd lanes separately.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/NTTInternal.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "talvorn/arith/NTTVectorDriver.h"

namespace talvorn::cpu_ntt {
namespace {

struct Avx2U32Ops {
  using T = uint32_t;
  using Vec = __m256i;
  static constexpr int kLanes = 8;
  static constexpr bool kRadix4 = false;

  static Vec Load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }
  static void Store(T* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<Vec*>(p), v); }
  static Vec Set1(T x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static Vec Add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
  static Vec Min(Vec a, Vec b) { return _mm256_min_epu32(a, b); }
  static Vec Quotient(Vec wp) { return wp; }
  static Vec MulLazy(Vec y, Vec w, Vec wp, Vec q) {
    const Vec even = _mm256_mul_epu32(y, wp);
    const Vec odd = _mm256_mul_epu32(_mm256_srli_epi64(y, 32), _mm256_srli_epi64(wp, 32));
    const Vec quot = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
    return _mm256_sub_epi32(_mm256_mullo_epi32(y, w), _mm256_mullo_epi32(quot, q));
  }
  // Words below 2^31, so the signed comparison is the unsigned one.
  static Vec Center(Vec v, Vec q, Vec half) {
    return _mm256_sub_epi32(v, _mm256_and_si256(_mm256_cmpgt_epi32(v, half), q));
  }
  // Index bit 3 selects b; the lane permute reads the low three bits.
  static Vec Perm2(Vec a, Vec idx, Vec b) {
    const Vec from_a = _mm256_permutevar8x32_epi32(a, idx);
    const Vec from_b = _mm256_permutevar8x32_epi32(b, idx);
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(from_a),
                                                _mm256_castsi256_ps(from_b),
                                                _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28))));
  }
  static Vec Perm1(Vec idx, Vec a) { return _mm256_permutevar8x32_epi32(a, idx); }
};

}  // namespace

__attribute__((target("avx2"))) void NttForwardAvx2U32(uint32_t* a,
                                                       const PrimeTwiddles<uint32_t>& tw, int n,
                                                       bool to_montgomery) {
  if (n < 2 * Avx2U32Ops::kLanes) return NttForwardPortable<uint32_t>(a, tw, n, to_montgomery);
  if (tw.harvey) {
    ForwardVector<Avx2U32Ops, true>(a, tw, n, to_montgomery);
  } else {
    ForwardVector<Avx2U32Ops, false>(a, tw, n, to_montgomery);
  }
}

__attribute__((target("avx2"))) void NttInverseAvx2U32(uint32_t* a,
                                                       const PrimeTwiddles<uint32_t>& tw, int n,
                                                       uint32_t scale, FinalReduce mode) {
  if (n < 2 * Avx2U32Ops::kLanes) return NttInversePortable<uint32_t>(a, tw, n, scale, mode);
  if (tw.harvey) {
    InverseVector<Avx2U32Ops, true>(a, tw, n, scale, mode);
  } else {
    InverseVector<Avx2U32Ops, false>(a, tw, n, scale, mode);
  }
}

}  // namespace talvorn::cpu_ntt

#pragma GCC pop_options
