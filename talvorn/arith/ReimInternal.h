// Internal to the special FFT: the kernels, passes and base loops of every
// back-end, the back-end records and execution with a chosen back-end. Not
// installed; tests and benchmarks call each back-end directly.
//
// Notation for every pass: x[i] is the complex value (re[i], im[i]) and a
// stored twiddle (c, s) reads as c + i*s. re and im are separate runs (im is
// usually re + m of the whole array); the two must not overlap. The vector
// twins compute the same as their scalar definition up to the last bits
// (they use fused multiply-add). Calling an Avx2 function on a processor
// without AVX2 and FMA, or an Avx512 one without AVX-512F, is undefined.
// Everything here is stateless: threads may share it on disjoint arrays.
#pragma once

#include "talvorn/arith/ReimReference.h"

namespace talvorn::reim {

// Radix-2 and radix-4 passes: (h, re, im, tw).
using PassFn = void (*)(int h, double* re, double* im, const double* tw);
// Base loops: (L, re, im, tw, offset) -> offset + L.
using BaseLoopFn = int (*)(int L, double* re, double* im, const double* tw, int offset);

// One back-end: its name and the six functions execution calls.
struct ReimBackend {
  const char* name;
  BaseLoopFn fwd_baseloop;
  PassFn fwd_bitpass;
  PassFn fwd_twpass;
  BaseLoopFn baseloop;
  PassFn bitpass;
  PassFn twpass;
};

extern const ReimBackend kScalarBackend;
extern const ReimBackend kAvx2Backend;    // needs AVX2 and FMA
extern const ReimBackend kAvx512Backend;  // needs AVX-512F

// The processor features the choice reads.
bool CpuHasAvx2Fma();
bool CpuHasAvx512F();

// The back-end ReimFFTExecute and ReimIFFTExecute use (chosen on first call).
const ReimBackend& ActiveBackend();

// The transforms of ReimFFTExecute / ReimIFFTExecute run with `backend`.
void ReimFFTExecuteWith(const ReimBackend& backend, const ReimFFTTable& table, double* data);
void ReimIFFTExecuteWith(const ReimBackend& backend, const ReimIFFTTable& table, double* data);

// ---- Portable definitions ----

// Whole transforms of 2, 4, 8 and 16 points on one kernel block (the table of
// that size): forward Fft*, inverse Ifft* (returning 2, 4, 8, 16 times).
void Fft2(double* re, double* im, const double* tw);
void Fft4(double* re, double* im, const double* tw);
void Fft8(double* re, double* im, const double* tw);
void Fft16(double* re, double* im, const double* tw);
void Ifft2(double* re, double* im, const double* tw);
void Ifft4(double* re, double* im, const double* tw);
void Ifft8(double* re, double* im, const double* tw);
void Ifft16(double* re, double* im, const double* tw);

// Forward radix-2, w = tw[0..1]: for i < h, t = w*x[i+h]; x[i+h] = x[i] - t;
// x[i] = x[i] + t. Inverse radix-2, c = tw[0..1]: x[i], x[i+h] become
// x[i] + x[i+h] and (x[i] - x[i+h])*c. h >= 0 (0 does nothing).
void FwdTwiddlePassScalar(int h, double* re, double* im, const double* tw);
void InvTwiddlePassScalar(int h, double* re, double* im, const double* tw);

// Forward radix-4 over 4h values: w1 = tw[0..1] splits the node into halves
// of 2h, then w2 = tw[2..3] splits the first half and i*w2 the second.
// Inverse radix-4: c1 = tw[0..1] merges the first pair of quarters and -i*c1
// the second, then c2 = tw[2..3] merges the halves. h >= 0.
void FwdBitwiddleScalar(int h, double* re, double* im, const double* tw);
void InvBitwiddleScalar(int h, double* re, double* im, const double* tw);

// The same passes restricted to i in [begin, h): the vector twins finish
// their tails with these.
void FwdTwiddleTail(int begin, int h, double* re, double* im, const double* tw);
void InvTwiddleTail(int begin, int h, double* re, double* im, const double* tw);
void FwdBitwiddleTail(int begin, int h, double* re, double* im, const double* tw);
void InvBitwiddleTail(int begin, int h, double* re, double* im, const double* tw);

// Fft16 (forward) or Ifft16 (inverse) on each 16-point block b of the L
// values, with the block's 16 table doubles at tw + offset + 16b. L is a
// multiple of 16. Returns offset + L.
int BaseLoopFwdScalar(int L, double* re, double* im, const double* tw, int offset);
int BaseLoopScalar(int L, double* re, double* im, const double* tw, int offset);

// ---- AVX2 with FMA (4 lanes) ----
// Passes: any h >= 0; vectors for the multiple of 4 below h, the scalar
// definition for the rest. Base loops: one 16-point kernel call per block.
void FwdTwiddlePassAvx2(int h, double* re, double* im, const double* tw);
void InvTwiddlePassAvx2(int h, double* re, double* im, const double* tw);
void FwdBitwiddleAvx2(int h, double* re, double* im, const double* tw);
void InvBitwiddleAvx2(int h, double* re, double* im, const double* tw);
int BaseLoopFwdAvx2(int L, double* re, double* im, const double* tw, int offset);
int BaseLoopAvx2(int L, double* re, double* im, const double* tw, int offset);
// As Fft16 / Ifft16 on one block.
void fft16_avx2_fma_asm(double* re, double* im, const double* tw);
void ifft16_avx2_fma_asm(double* re, double* im, const double* tw);

// ---- AVX-512F (8 lanes) ----
// Passes: any h >= 0; vectors for the multiple of 8 below h, the scalar
// definition for the rest. Base loops: two blocks per kernel call; a final
// odd block (L not a multiple of 32) goes to the scalar kernel.
void FwdTwiddlePassAvx512(int h, double* re, double* im, const double* tw);
void InvTwiddlePassAvx512(int h, double* re, double* im, const double* tw);
void FwdBitwiddleAvx512(int h, double* re, double* im, const double* tw);
void InvBitwiddleAvx512(int h, double* re, double* im, const double* tw);
int BaseLoopFwdAvx512(int L, double* re, double* im, const double* tw, int offset);
int BaseLoopAvx512(int L, double* re, double* im, const double* tw, int offset);
// As Fft16 / Ifft16 on two consecutive blocks: 32 values, 32 table doubles
// (block 0 at tw[0..15], block 1 at tw[16..31]).
void fft16x2_avx512_asm(double* re, double* im, const double* tw);
void ifft16x2_avx512_asm(double* re, double* im, const double* tw);

}  // namespace talvorn::reim
