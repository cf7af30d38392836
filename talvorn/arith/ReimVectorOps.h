// Internal to the special FFT: the complex butterflies of the vector passes
// and kernels, on split real/imaginary registers. Each helper carries the
// target of the back-end that uses it, so it inlines only into that
// back-end's functions: 256-bit ones need AVX2 with FMA, 512-bit ones
// AVX-512F alone (no DQ, BW or VL instructions).
#pragma once

// GCC 12 warns inside its own AVX-512 headers (their "undefined" vectors
// initialise themselves); the warning concerns no code of ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#define TALVORN_REIM_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline
#define TALVORN_REIM_AVX512 __attribute__((target("avx512f"), always_inline)) inline

namespace talvorn::reim::simd {

// Forward butterfly: (a, b) becomes (a + w*b, a - w*b), w = wr + i*wi.
TALVORN_REIM_AVX2 void FwdBfly(__m256d& ar, __m256d& ai, __m256d& br, __m256d& bi, __m256d wr,
                               __m256d wi) {
  const __m256d tr = _mm256_fmsub_pd(wr, br, _mm256_mul_pd(wi, bi));
  const __m256d ti = _mm256_fmadd_pd(wr, bi, _mm256_mul_pd(wi, br));
  br = _mm256_sub_pd(ar, tr);
  bi = _mm256_sub_pd(ai, ti);
  ar = _mm256_add_pd(ar, tr);
  ai = _mm256_add_pd(ai, ti);
}

// Inverse butterfly: (a, b) becomes (a + b, (a - b)*c), c = cr + i*ci.
TALVORN_REIM_AVX2 void InvBfly(__m256d& ar, __m256d& ai, __m256d& br, __m256d& bi, __m256d cr,
                               __m256d ci) {
  const __m256d dr = _mm256_sub_pd(ar, br);
  const __m256d di = _mm256_sub_pd(ai, bi);
  ar = _mm256_add_pd(ar, br);
  ai = _mm256_add_pd(ai, bi);
  br = _mm256_fmsub_pd(cr, dr, _mm256_mul_pd(ci, di));
  bi = _mm256_fmadd_pd(cr, di, _mm256_mul_pd(ci, dr));
}

TALVORN_REIM_AVX2 __m256d Neg(__m256d x) { return _mm256_xor_pd(x, _mm256_set1_pd(-0.0)); }

TALVORN_REIM_AVX512 void FwdBfly(__m512d& ar, __m512d& ai, __m512d& br, __m512d& bi, __m512d wr,
                                 __m512d wi) {
  const __m512d tr = _mm512_fmsub_pd(wr, br, _mm512_mul_pd(wi, bi));
  const __m512d ti = _mm512_fmadd_pd(wr, bi, _mm512_mul_pd(wi, br));
  br = _mm512_sub_pd(ar, tr);
  bi = _mm512_sub_pd(ai, ti);
  ar = _mm512_add_pd(ar, tr);
  ai = _mm512_add_pd(ai, ti);
}

TALVORN_REIM_AVX512 void InvBfly(__m512d& ar, __m512d& ai, __m512d& br, __m512d& bi, __m512d cr,
                                 __m512d ci) {
  const __m512d dr = _mm512_sub_pd(ar, br);
  const __m512d di = _mm512_sub_pd(ai, bi);
  ar = _mm512_add_pd(ar, br);
  ai = _mm512_add_pd(ai, bi);
  br = _mm512_fmsub_pd(cr, dr, _mm512_mul_pd(ci, di));
  bi = _mm512_fmadd_pd(cr, di, _mm512_mul_pd(ci, dr));
}

// x with the lanes of `mask` negated (0 - x; AVX-512F has no float xor).
TALVORN_REIM_AVX512 __m512d NegLanes(__m512d x, __mmask8 mask) {
  return _mm512_mask_sub_pd(x, mask, _mm512_setzero_pd(), x);
}

}  // namespace talvorn::reim::simd
