// Special FFT, AVX2 with FMA back-end: radix-2 and radix-4 passes four
// lanes at a time, and the base loops over the 16-point kernel.
#include "talvorn/arith/ReimInternal.h"
#include "talvorn/arith/ReimVectorOps.h"

namespace talvorn::reim {

using simd::FwdBfly;
using simd::InvBfly;
using simd::Neg;

// Radix-2 forward pass over x[0..2h). Each iteration does four butterflies with w broadcast to
// every lane. FwdTwiddleTail then finishes the positions the vectors did not reach: for h = 10 the
// vectors take i = 0..7 and the tail takes 8 and 9, and for h < 4 the tail does all of it.
__attribute__((target("avx2,fma"))) void FwdTwiddlePassAvx2(int h, double* re, double* im,
                                                            const double* tw) {
  const __m256d wr = _mm256_set1_pd(tw[0]), wi = _mm256_set1_pd(tw[1]);
  int i = 0;
  for (; i + 4 <= h; i += 4) {
    // Unaligned loads, so re and im need no alignment and any i works. The partner x[i+h] lies h
    // doubles further on in the same run.
    __m256d ar = _mm256_loadu_pd(re + i), ai = _mm256_loadu_pd(im + i);
    __m256d br = _mm256_loadu_pd(re + i + h), bi = _mm256_loadu_pd(im + i + h);
    FwdBfly(ar, ai, br, bi, wr, wi);
    _mm256_storeu_pd(re + i, ar);
    _mm256_storeu_pd(im + i, ai);
    _mm256_storeu_pd(re + i + h, br);
    _mm256_storeu_pd(im + i + h, bi);
  }
  FwdTwiddleTail(i, h, re, im, tw);
}

__attribute__((target("avx2,fma"))) void InvTwiddlePassAvx2(int h, double* re, double* im,
                                                            const double* tw) {
  const __m256d cr = _mm256_set1_pd(tw[0]), ci = _mm256_set1_pd(tw[1]);
  int i = 0;
  for (; i + 4 <= h; i += 4) {
    __m256d ar = _mm256_loadu_pd(re + i), ai = _mm256_loadu_pd(im + i);
    __m256d br = _mm256_loadu_pd(re + i + h), bi = _mm256_loadu_pd(im + i + h);
    InvBfly(ar, ai, br, bi, cr, ci);
    _mm256_storeu_pd(re + i, ar);
    _mm256_storeu_pd(im + i, ai);
    _mm256_storeu_pd(re + i + h, br);
    _mm256_storeu_pd(im + i + h, bi);
  }
  InvTwiddleTail(i, h, re, im, tw);
}

// Radix-4 forward pass over x[0..4h), each iteration covering lanes i..i+3 of all four quarters.
// The h mod 4 positions that remain go to FwdBitwiddleTail with the same tw.
__attribute__((target("avx2,fma"))) void FwdBitwiddleAvx2(int h, double* re, double* im,
                                                          const double* tw) {
  const __m256d w1r = _mm256_set1_pd(tw[0]), w1i = _mm256_set1_pd(tw[1]);
  const __m256d w2r = _mm256_set1_pd(tw[2]), w2i = _mm256_set1_pd(tw[3]);
  // The table stores only the first child's twiddle, so the second child's i*w2 = (-w2i, w2r) is
  // formed here.
  const __m256d w3r = Neg(w2i), w3i = w2r;  // i * w2
  int i = 0;
  for (; i + 4 <= h; i += 4) {
    double* r = re + i;
    double* m = im + i;
    __m256d r0 = _mm256_loadu_pd(r), r1 = _mm256_loadu_pd(r + h);
    __m256d r2 = _mm256_loadu_pd(r + 2 * h), r3 = _mm256_loadu_pd(r + 3 * h);
    __m256d i0 = _mm256_loadu_pd(m), i1 = _mm256_loadu_pd(m + h);
    __m256d i2 = _mm256_loadu_pd(m + 2 * h), i3 = _mm256_loadu_pd(m + 3 * h);
    // The node butterflies with w1 must come first, because the children then work on the halves
    // they produce: (x0, x1) is the first half and (x2, x3) the second.
    FwdBfly(r0, i0, r2, i2, w1r, w1i);
    FwdBfly(r1, i1, r3, i3, w1r, w1i);
    FwdBfly(r0, i0, r1, i1, w2r, w2i);
    FwdBfly(r2, i2, r3, i3, w3r, w3i);
    _mm256_storeu_pd(r, r0);
    _mm256_storeu_pd(r + h, r1);
    _mm256_storeu_pd(r + 2 * h, r2);
    _mm256_storeu_pd(r + 3 * h, r3);
    _mm256_storeu_pd(m, i0);
    _mm256_storeu_pd(m + h, i1);
    _mm256_storeu_pd(m + 2 * h, i2);
    _mm256_storeu_pd(m + 3 * h, i3);
  }
  FwdBitwiddleTail(i, h, re, im, tw);
}

// Inverse radix-4, the forward order reversed. The children merge first, (x0, x1) with c1 and (x2,
// x3) with -i*c1 = (c1i, -c1r), then c2 merges the halves.
__attribute__((target("avx2,fma"))) void InvBitwiddleAvx2(int h, double* re, double* im,
                                                          const double* tw) {
  const __m256d c1r = _mm256_set1_pd(tw[0]), c1i = _mm256_set1_pd(tw[1]);
  const __m256d c2r = _mm256_set1_pd(tw[2]), c2i = _mm256_set1_pd(tw[3]);
  const __m256d c3r = c1i, c3i = Neg(c1r);  // -i * c1
  int i = 0;
  for (; i + 4 <= h; i += 4) {
    double* r = re + i;
    double* m = im + i;
    __m256d r0 = _mm256_loadu_pd(r), r1 = _mm256_loadu_pd(r + h);
    __m256d r2 = _mm256_loadu_pd(r + 2 * h), r3 = _mm256_loadu_pd(r + 3 * h);
    __m256d i0 = _mm256_loadu_pd(m), i1 = _mm256_loadu_pd(m + h);
    __m256d i2 = _mm256_loadu_pd(m + 2 * h), i3 = _mm256_loadu_pd(m + 3 * h);
    InvBfly(r0, i0, r1, i1, c1r, c1i);
    InvBfly(r2, i2, r3, i3, c3r, c3i);
    InvBfly(r0, i0, r2, i2, c2r, c2i);
    InvBfly(r1, i1, r3, i3, c2r, c2i);
    _mm256_storeu_pd(r, r0);
    _mm256_storeu_pd(r + h, r1);
    _mm256_storeu_pd(r + 2 * h, r2);
    _mm256_storeu_pd(r + 3 * h, r3);
    _mm256_storeu_pd(m, i0);
    _mm256_storeu_pd(m + h, i1);
    _mm256_storeu_pd(m + 2 * h, i2);
    _mm256_storeu_pd(m + 3 * h, i3);
  }
  InvBitwiddleTail(i, h, re, im, tw);
}

// Block b reads its 16 table doubles at tw + offset + b, so the table advances with the data, and
// the return value is where the next pass's twiddles begin. For L = 64 the kernel runs at b = 0,
// 16, 32 and 48, and the function returns offset + 64.
int BaseLoopFwdAvx2(int L, double* re, double* im, const double* tw, int offset) {
  for (int b = 0; b < L; b += 16) fft16_avx2_fma_asm(re + b, im + b, tw + offset + b);
  return offset + L;
}

int BaseLoopAvx2(int L, double* re, double* im, const double* tw, int offset) {
  for (int b = 0; b < L; b += 16) ifft16_avx2_fma_asm(re + b, im + b, tw + offset + b);
  return offset + L;
}

}  // namespace talvorn::reim
