// Inverse 16-point kernels of the vector back-ends: one block with AVX2 and
// FMA, two blocks at once with AVX-512F. Both follow the inverse block
// layout: tw[0..3] the cosines and tw[4..7] the negated sines of the four
// first children at depth 3, tw[8..11] the two first children at depth 2 as
// (cos, -sin) pairs, tw[12..13] the first child at depth 1, tw[14..15] the
// root. Second siblings use -i times their first sibling's conjugated
// twiddle, (c, s) -> (s, -c).
//
// Lane bookkeeping: the comments give, per register, the block positions its
// lanes hold.
#include "talvorn/arith/ReimInternal.h"
#include "talvorn/arith/ReimVectorOps.h"

namespace talvorn::reim {
namespace {

using simd::InvBfly;
using simd::Neg;
using simd::NegLanes;

// Depth-3 and depth-2 stages of the AVX2 kernel on one half of the block
// (re/im[0..7]): the depth-3 twiddles of the half's two first children at
// cos3[0..1] / sin3[0..1], its depth-2 first child at tw2[0..1]. Returns the
// half in order as r0 = {0..3}, r1 = {4..7}.
__attribute__((target("avx2,fma"))) inline void InvHalfAvx2(const double* re, const double* im,
                                                            const double* cos3, const double* sin3,
                                                            const double* tw2, __m256d& r0,
                                                            __m256d& r1, __m256d& i0, __m256d& i1) {
  const __m256d ar = _mm256_loadu_pd(re), br = _mm256_loadu_pd(re + 4);
  const __m256d ai = _mm256_loadu_pd(im), bi = _mm256_loadu_pd(im + 4);
  // {0,1,4,5} and {2,3,6,7}, then e = {0,2,4,6}, o = {1,3,5,7}.
  const __m256d lr = _mm256_permute2f128_pd(ar, br, 0x20),
                hr = _mm256_permute2f128_pd(ar, br, 0x31);
  const __m256d li = _mm256_permute2f128_pd(ai, bi, 0x20),
                hi = _mm256_permute2f128_pd(ai, bi, 0x31);
  __m256d er = _mm256_unpacklo_pd(lr, hr), orr = _mm256_unpackhi_pd(lr, hr);
  __m256d ei = _mm256_unpacklo_pd(li, hi), oi = _mm256_unpackhi_pd(li, hi);

  // Depth 3: nodes of e's lanes: c0, -i*c0, c1, -i*c1.
  const __m256d cc = _mm256_setr_pd(cos3[0], cos3[0], cos3[1], cos3[1]);
  const __m256d ss = _mm256_setr_pd(sin3[0], sin3[0], sin3[1], sin3[1]);
  InvBfly(er, ei, orr, oi, _mm256_blend_pd(cc, ss, 0b1010), _mm256_blend_pd(ss, Neg(cc), 0b1010));

  // Depth 2: x = {0,1,4,5}, y = {2,3,6,7}; twiddles [c, c, -ic, -ic].
  __m256d xr = _mm256_unpacklo_pd(er, orr), yr = _mm256_unpackhi_pd(er, orr);
  __m256d xi = _mm256_unpacklo_pd(ei, oi), yi = _mm256_unpackhi_pd(ei, oi);
  const __m256d c = _mm256_broadcast_sd(tw2), s = _mm256_broadcast_sd(tw2 + 1);
  InvBfly(xr, xi, yr, yi, _mm256_blend_pd(c, s, 0b1100), _mm256_blend_pd(s, Neg(c), 0b1100));

  r0 = _mm256_permute2f128_pd(xr, yr, 0x20);
  r1 = _mm256_permute2f128_pd(xr, yr, 0x31);
  i0 = _mm256_permute2f128_pd(xi, yi, 0x20);
  i1 = _mm256_permute2f128_pd(xi, yi, 0x31);
}

// One inverse 16-point block with AVX-512F.
__attribute__((target("avx512f"))) inline void InvBlockAvx512(double* re, double* im,
                                                              const double* tw) {
  const __m512d a0r = _mm512_loadu_pd(re), a1r = _mm512_loadu_pd(re + 8);
  const __m512d a0i = _mm512_loadu_pd(im), a1i = _mm512_loadu_pd(im + 8);

  // Depth 3: e = even positions, o = odd ones; lane k holds node n'k.
  const __m512i evens = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odds = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  __m512d er = _mm512_permutex2var_pd(a0r, evens, a1r),
          orr = _mm512_permutex2var_pd(a0r, odds, a1r);
  __m512d ei = _mm512_permutex2var_pd(a0i, evens, a1i), oi = _mm512_permutex2var_pd(a0i, odds, a1i);
  {
    const __m512d t = _mm512_loadu_pd(tw);  // c0 c1 c2 c3 s0 s1 s2 s3
    const __m512d cr = _mm512_permutexvar_pd(_mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7), t);
    const __m512d ci =
        NegLanes(_mm512_permutexvar_pd(_mm512_setr_epi64(4, 0, 5, 1, 6, 2, 7, 3), t), 0xAA);
    InvBfly(er, ei, orr, oi, cr, ci);
  }

  // Depth 2: p = {0,1, 4,5, 8,9, 12,13}, q = p + 2; nodes n0 n1 n2 n3.
  __m512d pr = _mm512_unpacklo_pd(er, orr), qr = _mm512_unpackhi_pd(er, orr);
  __m512d pi = _mm512_unpacklo_pd(ei, oi), qi = _mm512_unpackhi_pd(ei, oi);
  {
    const __m512d t = _mm512_castpd256_pd512(_mm256_loadu_pd(tw + 8));  // c8 s8 c10 s10
    const __m512d cr = _mm512_permutexvar_pd(_mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3), t);
    const __m512d ci =
        NegLanes(_mm512_permutexvar_pd(_mm512_setr_epi64(1, 1, 0, 0, 3, 3, 2, 2), t), 0xCC);
    InvBfly(pr, pi, qr, qi, cr, ci);
  }

  // Depth 1: x = {0..3, 8..11}, y = {4..7, 12..15}; twiddles [c x4, -ic x4].
  const __m512i xs = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i ys = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  __m512d xr = _mm512_permutex2var_pd(pr, xs, qr), yr = _mm512_permutex2var_pd(pr, ys, qr);
  __m512d xi = _mm512_permutex2var_pd(pi, xs, qi), yi = _mm512_permutex2var_pd(pi, ys, qi);
  {
    const __m512d c = _mm512_set1_pd(tw[12]), s = _mm512_set1_pd(tw[13]);
    const __m512d cr = _mm512_mask_blend_pd(0xF0, c, s);
    const __m512d ci = _mm512_mask_blend_pd(0xF0, s, NegLanes(c, 0xF0));
    InvBfly(xr, xi, yr, yi, cr, ci);
  }

  // Depth 0: {0..7} against {8..15} with the root.
  __m512d b0r = _mm512_shuffle_f64x2(xr, yr, 0x44), b1r = _mm512_shuffle_f64x2(xr, yr, 0xEE);
  __m512d b0i = _mm512_shuffle_f64x2(xi, yi, 0x44), b1i = _mm512_shuffle_f64x2(xi, yi, 0xEE);
  InvBfly(b0r, b0i, b1r, b1i, _mm512_set1_pd(tw[14]), _mm512_set1_pd(tw[15]));
  _mm512_storeu_pd(re, b0r);
  _mm512_storeu_pd(re + 8, b1r);
  _mm512_storeu_pd(im, b0i);
  _mm512_storeu_pd(im + 8, b1i);
}

}  // namespace

__attribute__((target("avx2,fma"))) void ifft16_avx2_fma_asm(double* re, double* im,
                                                             const double* tw) {
  __m256d r0, r1, r2, r3, i0, i1, i2, i3;
  InvHalfAvx2(re, im, tw, tw + 4, tw + 8, r0, r1, i0, i1);
  InvHalfAvx2(re + 8, im + 8, tw + 2, tw + 6, tw + 10, r2, r3, i2, i3);

  // Depth 1: node {0..7} with c, node {8..15} with -i*c = (s, -c).
  const __m256d c1r = _mm256_broadcast_sd(tw + 12), c1i = _mm256_broadcast_sd(tw + 13);
  InvBfly(r0, i0, r1, i1, c1r, c1i);
  InvBfly(r2, i2, r3, i3, c1i, Neg(c1r));

  // Depth 0: {0..7} against {8..15}.
  const __m256d c0r = _mm256_broadcast_sd(tw + 14), c0i = _mm256_broadcast_sd(tw + 15);
  InvBfly(r0, i0, r2, i2, c0r, c0i);
  InvBfly(r1, i1, r3, i3, c0r, c0i);

  _mm256_storeu_pd(re, r0);
  _mm256_storeu_pd(re + 4, r1);
  _mm256_storeu_pd(re + 8, r2);
  _mm256_storeu_pd(re + 12, r3);
  _mm256_storeu_pd(im, i0);
  _mm256_storeu_pd(im + 4, i1);
  _mm256_storeu_pd(im + 8, i2);
  _mm256_storeu_pd(im + 12, i3);
}

__attribute__((target("avx512f"))) void ifft16x2_avx512_asm(double* re, double* im,
                                                            const double* tw) {
  InvBlockAvx512(re, im, tw);
  InvBlockAvx512(re + 16, im + 16, tw + 16);
}

}  // namespace talvorn::reim
