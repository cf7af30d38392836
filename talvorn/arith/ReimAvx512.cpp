// Special FFT, AVX-512F back-end: radix-2 and radix-4 passes eight
// lanes at a time, and the base loops over the two-block 16-point kernel.
#include "talvorn/arith/ReimInternal.h"
#include "talvorn/arith/ReimVectorOps.h"

namespace talvorn::reim {

using simd::FwdBfly;
using simd::InvBfly;

// The AVX2 radix-2 pass with eight lanes. For h = 20 the vectors take i = 0..15 and FwdTwiddleTail
// takes 16..19. Any h < 8 runs entirely in the tail.
__attribute__((target("avx512f"))) void FwdTwiddlePassAvx512(int h, double* re, double* im,
                                                             const double* tw) {
  const __m512d wr = _mm512_set1_pd(tw[0]), wi = _mm512_set1_pd(tw[1]);
  int i = 0;
  for (; i + 8 <= h; i += 8) {
    __m512d ar = _mm512_loadu_pd(re + i), ai = _mm512_loadu_pd(im + i);
    __m512d br = _mm512_loadu_pd(re + i + h), bi = _mm512_loadu_pd(im + i + h);
    FwdBfly(ar, ai, br, bi, wr, wi);
    _mm512_storeu_pd(re + i, ar);
    _mm512_storeu_pd(im + i, ai);
    _mm512_storeu_pd(re + i + h, br);
    _mm512_storeu_pd(im + i + h, bi);
  }
  FwdTwiddleTail(i, h, re, im, tw);
}

// Inverse radix-2 with eight lanes: x[i] keeps the sum, and x[i+h] receives (x[i] - x[i+h]) times
// c, broadcast from tw[0..1].
__attribute__((target("avx512f"))) void InvTwiddlePassAvx512(int h, double* re, double* im,
                                                             const double* tw) {
  const __m512d cr = _mm512_set1_pd(tw[0]), ci = _mm512_set1_pd(tw[1]);
  int i = 0;
  for (; i + 8 <= h; i += 8) {
    __m512d ar = _mm512_loadu_pd(re + i), ai = _mm512_loadu_pd(im + i);
    __m512d br = _mm512_loadu_pd(re + i + h), bi = _mm512_loadu_pd(im + i + h);
    InvBfly(ar, ai, br, bi, cr, ci);
    _mm512_storeu_pd(re + i, ar);
    _mm512_storeu_pd(im + i, ai);
    _mm512_storeu_pd(re + i + h, br);
    _mm512_storeu_pd(im + i + h, bi);
  }
  InvTwiddleTail(i, h, re, im, tw);
}

__attribute__((target("avx512f"))) void FwdBitwiddleAvx512(int h, double* re, double* im,
                                                           const double* tw) {
  const __m512d w1r = _mm512_set1_pd(tw[0]), w1i = _mm512_set1_pd(tw[1]);
  const __m512d w2r = _mm512_set1_pd(tw[2]), w2i = _mm512_set1_pd(tw[3]);
  // i*w2 = (-s2, c2) is built directly from the table's sine rather than by negating a vector.
  const __m512d w3r = _mm512_set1_pd(-tw[3]), w3i = w2r;  // i * w2
  int i = 0;
  for (; i + 8 <= h; i += 8) {
    double* r = re + i;
    double* m = im + i;
    __m512d r0 = _mm512_loadu_pd(r), r1 = _mm512_loadu_pd(r + h);
    __m512d r2 = _mm512_loadu_pd(r + 2 * h), r3 = _mm512_loadu_pd(r + 3 * h);
    __m512d i0 = _mm512_loadu_pd(m), i1 = _mm512_loadu_pd(m + h);
    __m512d i2 = _mm512_loadu_pd(m + 2 * h), i3 = _mm512_loadu_pd(m + 3 * h);
    // w1 acts on (x0, x2) and (x1, x3) first, then each child acts on the half that step produced.
    // Swapping the two stages would change the result.
    FwdBfly(r0, i0, r2, i2, w1r, w1i);
    FwdBfly(r1, i1, r3, i3, w1r, w1i);
    FwdBfly(r0, i0, r1, i1, w2r, w2i);
    FwdBfly(r2, i2, r3, i3, w3r, w3i);
    _mm512_storeu_pd(r, r0);
    _mm512_storeu_pd(r + h, r1);
    _mm512_storeu_pd(r + 2 * h, r2);
    _mm512_storeu_pd(r + 3 * h, r3);
    _mm512_storeu_pd(m, i0);
    _mm512_storeu_pd(m + h, i1);
    _mm512_storeu_pd(m + 2 * h, i2);
    _mm512_storeu_pd(m + 3 * h, i3);
  }
  FwdBitwiddleTail(i, h, re, im, tw);
}

__attribute__((target("avx512f"))) void InvBitwiddleAvx512(int h, double* re, double* im,
                                                           const double* tw) {
  const __m512d c1r = _mm512_set1_pd(tw[0]), c1i = _mm512_set1_pd(tw[1]);
  const __m512d c2r = _mm512_set1_pd(tw[2]), c2i = _mm512_set1_pd(tw[3]);
  // -i*c1 = (s1, -c1) merges the second pair of quarters, and c1 itself merges the first pair.
  const __m512d c3r = c1i, c3i = _mm512_set1_pd(-tw[0]);  // -i * c1
  int i = 0;
  for (; i + 8 <= h; i += 8) {
    double* r = re + i;
    double* m = im + i;
    __m512d r0 = _mm512_loadu_pd(r), r1 = _mm512_loadu_pd(r + h);
    __m512d r2 = _mm512_loadu_pd(r + 2 * h), r3 = _mm512_loadu_pd(r + 3 * h);
    __m512d i0 = _mm512_loadu_pd(m), i1 = _mm512_loadu_pd(m + h);
    __m512d i2 = _mm512_loadu_pd(m + 2 * h), i3 = _mm512_loadu_pd(m + 3 * h);
    // Children come before the node, the reverse of the forward order, so the c2 merge sees
    // quarters that are already merged.
    InvBfly(r0, i0, r1, i1, c1r, c1i);
    InvBfly(r2, i2, r3, i3, c3r, c3i);
    InvBfly(r0, i0, r2, i2, c2r, c2i);
    InvBfly(r1, i1, r3, i3, c2r, c2i);
    _mm512_storeu_pd(r, r0);
    _mm512_storeu_pd(r + h, r1);
    _mm512_storeu_pd(r + 2 * h, r2);
    _mm512_storeu_pd(r + 3 * h, r3);
    _mm512_storeu_pd(m, i0);
    _mm512_storeu_pd(m + h, i1);
    _mm512_storeu_pd(m + 2 * h, i2);
    _mm512_storeu_pd(m + 3 * h, i3);
  }
  // Finishes the h mod 8 remaining positions with the same four table doubles.
  InvBitwiddleTail(i, h, re, im, tw);
}

// Two 16-point blocks per kernel call, reading 32 table doubles at tw + offset + b. When L is an
// odd multiple of 16, one block is left for the scalar Fft16. For L = 48: the pair kernel runs at
// b = 0, Fft16 runs at b = 32, and the function returns offset + 48, where the caller's next
// twiddles start.
int BaseLoopFwdAvx512(int L, double* re, double* im, const double* tw, int offset) {
  int b = 0;
  for (; b + 32 <= L; b += 32) fft16x2_avx512_asm(re + b, im + b, tw + offset + b);
  if (b < L) Fft16(re + b, im + b, tw + offset + b);
  return offset + L;
}

// The inverse twin of the forward loop, with a leftover block going to Ifft16. The table position
// again advances by L, so the caller's inverse passes read their twiddles right after these
// blocks.
int BaseLoopAvx512(int L, double* re, double* im, const double* tw, int offset) {
  int b = 0;
  for (; b + 32 <= L; b += 32) ifft16x2_avx512_asm(re + b, im + b, tw + offset + b);
  if (b < L) Ifft16(re + b, im + b, tw + offset + b);
  return offset + L;
}

}  // namespace talvorn::reim
