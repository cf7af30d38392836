// AVX-512 Box-Muller: eight draw pairs per step, log and cos by polynomials,
// pairs too near a rounding boundary left to the portable twin.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/GaussianErrorsInternal.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"

// GCC 12's AVX-512 intrinsics pass a self-initialised "undefined" vector as
// the unused merge source, which -Wmaybe-uninitialized reports at every
// inlined use (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")

namespace talvorn::client_ops {
namespace {

// ln(u) for u in [2^-64, 1]: u = m 2^e with m in [sqrt(1/2), sqrt(2)), then
// ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716, by its series to
// s^19 (the first term left out is below 2e-16 of ln m); relative error a
// few units of 1e-16.
inline __m512d Log(__m512d u) {
  __m512d m = _mm512_getmant_pd(u, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_src);
  __m512d e = _mm512_getexp_pd(u);
  const __mmask8 high = _mm512_cmp_pd_mask(m, _mm512_set1_pd(1.4142135623730951), _CMP_GT_OQ);
  m = _mm512_mask_mul_pd(m, high, m, _mm512_set1_pd(0.5));
  e = _mm512_mask_add_pd(e, high, e, _mm512_set1_pd(1.0));
  const __m512d f = _mm512_sub_pd(m, _mm512_set1_pd(1.0));
  const __m512d s = _mm512_div_pd(f, _mm512_add_pd(m, _mm512_set1_pd(1.0)));
  const __m512d z = _mm512_mul_pd(s, s);
  // 2 (1 + z/3 + z^2/5 + ... + z^9/19)
  __m512d p = _mm512_set1_pd(2.0 / 19);
  p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(2.0 / 17));
  p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(2.0 / 15));
  p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(2.0 / 13));
  p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(2.0 / 11));
  p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(2.0 / 9));
  p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(2.0 / 7));
  p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(2.0 / 5));
  p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(2.0 / 3));
  p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(2.0));
  const __m512d log_m = _mm512_mul_pd(s, p);
  return _mm512_fmadd_pd(e, _mm512_set1_pd(0.6931471805599453), log_m);
}

// cos(t) for t in [0, 2 pi + 1e-15]: t - k pi/2 with k = round(2t / pi) in
// [0, 4] by a two-word pi/2, then the Taylor series of cos or sin of the
// remainder r, |r| <= pi/4 + 1e-15, to r^16 and r^17 (the terms left out are
// below 1e-15); absolute error a few units of 1e-16.
inline __m512d Cos(__m512d t) {
  const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(t, _mm512_set1_pd(0.6366197723675814)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512d r = _mm512_fnmadd_pd(k, _mm512_set1_pd(1.5707963267948966), t);
  r = _mm512_fnmadd_pd(k, _mm512_set1_pd(6.123233995736766e-17), r);
  const __m512d r2 = _mm512_mul_pd(r, r);
  // cos r = 1 - r^2/2! + ... + r^16/16!
  __m512d c = _mm512_set1_pd(1.0 / 20922789888000.0);
  c = _mm512_fmadd_pd(c, r2, _mm512_set1_pd(-1.0 / 87178291200.0));
  c = _mm512_fmadd_pd(c, r2, _mm512_set1_pd(1.0 / 479001600.0));
  c = _mm512_fmadd_pd(c, r2, _mm512_set1_pd(-1.0 / 3628800.0));
  c = _mm512_fmadd_pd(c, r2, _mm512_set1_pd(1.0 / 40320.0));
  c = _mm512_fmadd_pd(c, r2, _mm512_set1_pd(-1.0 / 720.0));
  c = _mm512_fmadd_pd(c, r2, _mm512_set1_pd(1.0 / 24.0));
  c = _mm512_fmadd_pd(c, r2, _mm512_set1_pd(-0.5));
  c = _mm512_fmadd_pd(c, r2, _mm512_set1_pd(1.0));
  // sin r = r (1 - r^2/3! + ... + r^16/17!)
  __m512d s = _mm512_set1_pd(1.0 / 355687428096000.0);
  s = _mm512_fmadd_pd(s, r2, _mm512_set1_pd(-1.0 / 1307674368000.0));
  s = _mm512_fmadd_pd(s, r2, _mm512_set1_pd(1.0 / 6227020800.0));
  s = _mm512_fmadd_pd(s, r2, _mm512_set1_pd(-1.0 / 39916800.0));
  s = _mm512_fmadd_pd(s, r2, _mm512_set1_pd(1.0 / 362880.0));
  s = _mm512_fmadd_pd(s, r2, _mm512_set1_pd(-1.0 / 5040.0));
  s = _mm512_fmadd_pd(s, r2, _mm512_set1_pd(1.0 / 120.0));
  s = _mm512_fmadd_pd(s, r2, _mm512_set1_pd(-1.0 / 6.0));
  s = _mm512_fmadd_pd(s, r2, _mm512_set1_pd(1.0));
  s = _mm512_mul_pd(s, r);
  // cos t = cos r, -sin r, -cos r, sin r as k mod 4 = 0, 1, 2, 3.
  const __m512i ki = _mm512_cvtpd_epi64(k);
  const __mmask8 odd = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(1));
  const __mmask8 negate =
      _mm512_test_epi64_mask(_mm512_add_epi64(ki, _mm512_set1_epi64(1)), _mm512_set1_epi64(2));
  const __m512d v = _mm512_mask_blend_pd(odd, c, s);
  return _mm512_mask_sub_pd(v, negate, _mm512_setzero_pd(), v);
}

}  // namespace

void ErrorsFromDrawsAvx512(const uint64_t* draws, int pairs, double sigma, int32_t* out) {
  // The margin assumes round to nearest, and the twin's words must not move.
  const prng::DefaultFloatEnvironmentScope default_environment;
  if (!(sigma >= 0x1p-10 && sigma <= 0x1p16)) {
    ErrorsFromDrawsPortable(draws, pairs, sigma, out);
    return;
  }
  const __m512d clamp = _mm512_set1_pd(6 * sigma);
  const __m512d margin = _mm512_set1_pd(ErrorsFromDrawsMargin(sigma));
  const __m512d scale = _mm512_set1_pd(0x1p-64);
  const __m512d two_pi = _mm512_set1_pd(6.283185307179586);
  const __m512d half = _mm512_set1_pd(0.5);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i evens = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odds = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  int k = 0;
  for (; k + 8 <= pairs; k += 8) {
    const __m512i w0 = _mm512_loadu_si512(draws + 2 * k);
    const __m512i w1 = _mm512_loadu_si512(draws + 2 * k + 8);
    const __m512i r1 = _mm512_add_epi64(_mm512_permutex2var_epi64(w0, evens, w1), one);
    const __m512i r2 = _mm512_add_epi64(_mm512_permutex2var_epi64(w0, odds, w1), one);
    // The conversions and products round as the twin's scalar ones do.
    const __m512d u1 = _mm512_mul_pd(_mm512_cvtepu64_pd(r1), scale);
    const __m512d u2 = _mm512_mul_pd(_mm512_cvtepu64_pd(r2), scale);
    const __m512d radius = _mm512_sqrt_pd(_mm512_mul_pd(_mm512_set1_pd(-2.0), Log(u1)));
    const __m512d x =
        _mm512_mul_pd(_mm512_mul_pd(radius, Cos(_mm512_mul_pd(two_pi, u2))), _mm512_set1_pd(sigma));
    // Round |x| clamped; llround's result is symmetric in the sign.
    const __m512d magnitude = _mm512_min_pd(_mm512_abs_pd(x), clamp);
    const __m512d floor =
        _mm512_roundscale_pd(magnitude, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d fraction = _mm512_sub_pd(magnitude, floor);
    const __m512d distance = _mm512_abs_pd(_mm512_sub_pd(fraction, half));
    const __mmask8 unsure = _mm512_cmp_pd_mask(distance, margin, _CMP_LT_OQ);
    const __mmask8 up = _mm512_cmp_pd_mask(fraction, half, _CMP_GT_OQ);
    __m512d rounded = _mm512_mask_add_pd(floor, up, floor, _mm512_set1_pd(1.0));
    const __mmask8 negative = _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_LT_OQ);
    rounded = _mm512_mask_sub_pd(rounded, negative, _mm512_setzero_pd(), rounded);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm512_cvtpd_epi32(rounded));
    if (unsure != 0) {
      for (int lane = 0; lane < 8; ++lane) {
        if ((unsure >> lane) & 1) {
          ErrorsFromDrawsPortable(draws + 2 * (k + lane), 1, sigma, out + k + lane);
        }
      }
    }
  }
  ErrorsFromDrawsPortable(draws + 2 * k, pairs - k, sigma, out + k);
}

}  // namespace talvorn::client_ops

#pragma GCC pop_options
#pragma GCC diagnostic pop
