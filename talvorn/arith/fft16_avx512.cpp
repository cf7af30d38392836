// Forward 16-point kernels of the vector back-ends: one block with AVX2 and
// FMA, two blocks at once with AVX-512F. Both follow the forward block
// layout: tw[0..1] the root, tw[2..3] the first child at depth 1, tw[4..7]
// the two first children at depth 2 as pairs, tw[8..11] and tw[12..15] the
// cosines and sines of the four first children at depth 3. Second siblings
// use i times their first sibling's twiddle, (c, s) -> (-s, c).
//
// Lane bookkeeping: the comments give, per register, the block positions its
// lanes hold.
#include "talvorn/arith/ReimInternal.h"
#include "talvorn/arith/ReimVectorOps.h"

namespace talvorn::reim {
namespace {

using simd::FwdBfly;
using simd::Neg;
using simd::NegLanes;

// Depth-2 and depth-3 stages of the AVX2 kernel on one half of the block:
// r0 = node {0..3} (twiddle w), r1 = node {4..7} (i*w) of that half, with
// w = (tw2[0], tw2[1]) and the depth-3 twiddles of the half's two first
// children at cos3[0..1] / sin3[0..1]. Writes the eight results in order.
__attribute__((target("avx2,fma"))) inline void FwdHalfAvx2(__m256d r0, __m256d r1, __m256d i0,
                                                            __m256d i1, const double* tw2,
                                                            const double* cos3, const double* sin3,
                                                            double* re, double* im) {
  // Depth 2: x = {0,1,4,5}, y = {2,3,6,7}; twiddles [w, w, iw, iw].
  __m256d xr = _mm256_permute2f128_pd(r0, r1, 0x20), yr = _mm256_permute2f128_pd(r0, r1, 0x31);
  __m256d xi = _mm256_permute2f128_pd(i0, i1, 0x20), yi = _mm256_permute2f128_pd(i0, i1, 0x31);
  const __m256d c = _mm256_broadcast_sd(tw2), s = _mm256_broadcast_sd(tw2 + 1);
  const __m256d w2r = _mm256_blend_pd(c, Neg(s), 0b1100);
  const __m256d w2i = _mm256_blend_pd(s, c, 0b1100);
  FwdBfly(xr, xi, yr, yi, w2r, w2i);

  // Depth 3: e = {0,2,4,6}, o = {1,3,5,7}; twiddles [v0, i*v0, v1, i*v1].
  __m256d er = _mm256_unpacklo_pd(xr, yr), orr = _mm256_unpackhi_pd(xr, yr);
  __m256d ei = _mm256_unpacklo_pd(xi, yi), oi = _mm256_unpackhi_pd(xi, yi);
  const __m256d cc = _mm256_setr_pd(cos3[0], cos3[0], cos3[1], cos3[1]);
  const __m256d ss = _mm256_setr_pd(sin3[0], sin3[0], sin3[1], sin3[1]);
  const __m256d w3r = _mm256_blend_pd(cc, Neg(ss), 0b1010);
  const __m256d w3i = _mm256_blend_pd(ss, cc, 0b1010);
  FwdBfly(er, ei, orr, oi, w3r, w3i);

  // Back to order: {0,1,4,5} and {2,3,6,7}, then {0..3} and {4..7}.
  const __m256d lr = _mm256_unpacklo_pd(er, orr), hr = _mm256_unpackhi_pd(er, orr);
  const __m256d li = _mm256_unpacklo_pd(ei, oi), hi = _mm256_unpackhi_pd(ei, oi);
  _mm256_storeu_pd(re, _mm256_permute2f128_pd(lr, hr, 0x20));
  _mm256_storeu_pd(re + 4, _mm256_permute2f128_pd(lr, hr, 0x31));
  _mm256_storeu_pd(im, _mm256_permute2f128_pd(li, hi, 0x20));
  _mm256_storeu_pd(im + 4, _mm256_permute2f128_pd(li, hi, 0x31));
}

// One forward 16-point block with AVX-512F: a0 = {0..7}, a1 = {8..15}.
__attribute__((target("avx512f"))) inline void FwdBlockAvx512(double* re, double* im,
                                                              const double* tw) {
  __m512d a0r = _mm512_loadu_pd(re), a1r = _mm512_loadu_pd(re + 8);
  __m512d a0i = _mm512_loadu_pd(im), a1i = _mm512_loadu_pd(im + 8);

  // Depth 0: {0..7} against {8..15} with the root twiddle.
  FwdBfly(a0r, a0i, a1r, a1i, _mm512_set1_pd(tw[0]), _mm512_set1_pd(tw[1]));

  // Depth 1: x = {0..3, 8..11}, y = {4..7, 12..15}; twiddles [w x4, iw x4].
  __m512d xr = _mm512_shuffle_f64x2(a0r, a1r, 0x44), yr = _mm512_shuffle_f64x2(a0r, a1r, 0xEE);
  __m512d xi = _mm512_shuffle_f64x2(a0i, a1i, 0x44), yi = _mm512_shuffle_f64x2(a0i, a1i, 0xEE);
  {
    const __m512d c = _mm512_set1_pd(tw[2]), s = _mm512_set1_pd(tw[3]);
    const __m512d wr = _mm512_mask_blend_pd(0xF0, c, NegLanes(s, 0xF0));
    const __m512d wi = _mm512_mask_blend_pd(0xF0, s, c);
    FwdBfly(xr, xi, yr, yi, wr, wi);
  }

  // Depth 2: p = {0,1, 8,9, 4,5, 12,13}, q = {2,3, 10,11, 6,7, 14,15};
  // nodes n0, n2, n1, n3 with twiddles w4, w6, i*w4, i*w6.
  __m512d pr = _mm512_shuffle_f64x2(xr, yr, 0x88), qr = _mm512_shuffle_f64x2(xr, yr, 0xDD);
  __m512d pi = _mm512_shuffle_f64x2(xi, yi, 0x88), qi = _mm512_shuffle_f64x2(xi, yi, 0xDD);
  {
    const __m512d t = _mm512_castpd256_pd512(_mm256_loadu_pd(tw + 4));  // c4 s4 c6 s6
    const __m512d wr =
        NegLanes(_mm512_permutexvar_pd(_mm512_setr_epi64(0, 0, 2, 2, 1, 1, 3, 3), t), 0xF0);
    const __m512d wi = _mm512_permutexvar_pd(_mm512_setr_epi64(1, 1, 3, 3, 0, 0, 2, 2), t);
    FwdBfly(pr, pi, qr, qi, wr, wi);
  }

  // Depth 3: e = {0,2, 8,10, 4,6, 12,14}, o = e + 1; nodes n'0 n'1 n'4 n'5
  // n'2 n'3 n'6 n'7, first children at cos/sin 8, 10, 9, 11.
  __m512d er = _mm512_unpacklo_pd(pr, qr), orr = _mm512_unpackhi_pd(pr, qr);
  __m512d ei = _mm512_unpacklo_pd(pi, qi), oi = _mm512_unpackhi_pd(pi, qi);
  {
    const __m512d t = _mm512_loadu_pd(tw + 8);  // c8 c9 c10 c11 s8 s9 s10 s11
    const __m512d wr =
        NegLanes(_mm512_permutexvar_pd(_mm512_setr_epi64(0, 4, 2, 6, 1, 5, 3, 7), t), 0xAA);
    const __m512d wi = _mm512_permutexvar_pd(_mm512_setr_epi64(4, 0, 6, 2, 5, 1, 7, 3), t);
    FwdBfly(er, ei, orr, oi, wr, wi);
  }

  // Back to order.
  const __m512i lo = _mm512_setr_epi64(0, 8, 1, 9, 4, 12, 5, 13);
  const __m512i hi = _mm512_setr_epi64(2, 10, 3, 11, 6, 14, 7, 15);
  _mm512_storeu_pd(re, _mm512_permutex2var_pd(er, lo, orr));
  _mm512_storeu_pd(re + 8, _mm512_permutex2var_pd(er, hi, orr));
  _mm512_storeu_pd(im, _mm512_permutex2var_pd(ei, lo, oi));
  _mm512_storeu_pd(im + 8, _mm512_permutex2var_pd(ei, hi, oi));
}

}  // namespace

__attribute__((target("avx2,fma"))) void fft16_avx2_fma_asm(double* re, double* im,
                                                            const double* tw) {
  __m256d r0 = _mm256_loadu_pd(re), r1 = _mm256_loadu_pd(re + 4);
  __m256d r2 = _mm256_loadu_pd(re + 8), r3 = _mm256_loadu_pd(re + 12);
  __m256d i0 = _mm256_loadu_pd(im), i1 = _mm256_loadu_pd(im + 4);
  __m256d i2 = _mm256_loadu_pd(im + 8), i3 = _mm256_loadu_pd(im + 12);

  // Depth 0: {0..7} against {8..15}.
  const __m256d w0r = _mm256_broadcast_sd(tw), w0i = _mm256_broadcast_sd(tw + 1);
  FwdBfly(r0, i0, r2, i2, w0r, w0i);
  FwdBfly(r1, i1, r3, i3, w0r, w0i);

  // Depth 1: node {0..7} with w, node {8..15} with i*w.
  const __m256d w1r = _mm256_broadcast_sd(tw + 2), w1i = _mm256_broadcast_sd(tw + 3);
  FwdBfly(r0, i0, r1, i1, w1r, w1i);
  FwdBfly(r2, i2, r3, i3, Neg(w1i), w1r);

  // Depths 2 and 3 per half: the first half's depth-2 node is the first
  // child of depth-1 node 0 (tw[4..5]), the second half's of node 1 (tw[6..7]).
  FwdHalfAvx2(r0, r1, i0, i1, tw + 4, tw + 8, tw + 12, re, im);
  FwdHalfAvx2(r2, r3, i2, i3, tw + 6, tw + 10, tw + 14, re + 8, im + 8);
}

__attribute__((target("avx512f"))) void fft16x2_avx512_asm(double* re, double* im,
                                                           const double* tw) {
  FwdBlockAvx512(re, im, tw);
  FwdBlockAvx512(re + 16, im + 16, tw + 16);
}

}  // namespace talvorn::reim
