// The lane operations of four 64-bit words that the AVX2 transforms share,
// everything but the lazy product (NTTAvx2.cpp forms it from 32x32-bit
// products, NTTAvx2Fma.cpp with double-precision FMA). Internal and not
// installed; include it as NTTVectorDriver.h, inside the source's `#pragma
// GCC target` region with AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace talvorn::cpu_ntt {
namespace {

struct Avx2U64Lanes {
  using T = uint64_t;
  using Vec = __m256i;
  static constexpr int kLanes = 4;

  static Vec Load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }
  static void Store(T* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<Vec*>(p), v); }
  static Vec Set1(T x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
  static Vec Add(Vec a, Vec b) { return _mm256_add_epi64(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_epi64(a, b); }
  // AVX2 has no unsigned 64-bit minimum. The driver asks for Min(x, x - m)
  // only with m <= 2^63 and x < 2m, where x - m is the smaller exactly when
  // its top bit is clear; the blend reads that bit.
  static Vec Min(Vec x, Vec d) { return Blend(d, x, d); }
  // Words below 2^63, so the signed comparison is the unsigned one.
  static Vec Center(Vec v, Vec q, Vec half) {
    return _mm256_sub_epi64(v, _mm256_and_si256(_mm256_cmpgt_epi64(v, half), q));
  }
  // Index bit 2 selects b, bits 0 and 1 the lane.
  static Vec Perm2(Vec a, Vec idx, Vec b) {
    const Vec pairs = DwordPairs(idx);
    return Blend(_mm256_permutevar8x32_epi32(a, pairs), _mm256_permutevar8x32_epi32(b, pairs),
                 _mm256_slli_epi64(idx, 61));
  }
  static Vec Perm1(Vec idx, Vec a) { return _mm256_permutevar8x32_epi32(a, DwordPairs(idx)); }

  // Lane l: b[l] where the top bit of mask[l] is set, else a[l].
  static Vec Blend(Vec a, Vec b, Vec mask) {
    return _mm256_castpd_si256(_mm256_blendv_pd(
        _mm256_castsi256_pd(a), _mm256_castsi256_pd(b), _mm256_castsi256_pd(mask)));
  }

 private:
  // Word index i as the 32-bit index pair (2i, 2i + 1); the permute reads
  // them modulo 8.
  static Vec DwordPairs(Vec idx) {
    const Vec lo = _mm256_add_epi64(idx, idx);
    const Vec hi = _mm256_add_epi64(lo, _mm256_set1_epi64x(1));
    return _mm256_or_si256(lo, _mm256_slli_epi64(hi, 32));
  }
};

}  // namespace
}  // namespace talvorn::cpu_ntt
