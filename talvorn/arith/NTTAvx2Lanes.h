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
  static Vec Min(Vec x, Vec d) {
    const __m256d dd = _mm256_castsi256_pd(d);
    return _mm256_castpd_si256(_mm256_blendv_pd(dd, _mm256_castsi256_pd(x), dd));
  }
  // Words below 2^63, so the signed comparison is the unsigned one.
  static Vec Center(Vec v, Vec q, Vec half) {
    return _mm256_sub_epi64(v, _mm256_and_si256(_mm256_cmpgt_epi64(v, half), q));
  }

  // The pair-stage moves of NTTVectorDriver.h as fixed shuffles. The layouts
  // of a chunk of eight words: 4 (x = 0 1 2 3, y = 4 5 6 7), 2 (0 1 4 5,
  // 2 3 6 7) and 1 (0 2 4 6, 1 3 5 7). Swapping 128-bit halves leads between
  // layouts 4 and 2, interleaving words between 2 and 1, either way.
  struct PairMoves {
    static const PairMoves& Get() {
      static constexpr PairMoves moves;
      return moves;
    }
    static void To(int k, Vec& x, Vec& y) {
      if (k == 1) return Halves(x, y);
      Words(x, y);
      if (k == 3) Halves(x, y);
    }
    static void Back(int k, Vec& x, Vec& y) {
      if (k == 1) return Halves(x, y);
      if (k == 3) Halves(x, y);
      Words(x, y);
    }
    // Layout 2 takes p[0] p[0] p[1] p[1], layout 1 the words in order.
    static Vec Spread(int k, const T* p) {
      if (k == 2) return Load(p);
      const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      return _mm256_permute4x64_epi64(_mm256_castsi128_si256(pair), 0x50);
    }

   private:
    static void Halves(Vec& x, Vec& y) {
      const Vec lo = _mm256_permute2x128_si256(x, y, 0x20);
      y = _mm256_permute2x128_si256(x, y, 0x31);
      x = lo;
    }
    static void Words(Vec& x, Vec& y) {
      const Vec lo = _mm256_unpacklo_epi64(x, y);
      y = _mm256_unpackhi_epi64(x, y);
      x = lo;
    }
  };
};

}  // namespace
}  // namespace talvorn::cpu_ntt
