// The encoder's special complex FFT in split real/imaginary ("reim") layout:
// twiddle tables per size, forward and inverse execution in place, and the
// name of the CPU back-end that runs them.
//
// A transform of size m works on 2m doubles: data[k] and data[m + k] are the
// real and imaginary parts of the k-th complex value z_k. The forward
// transform evaluates the polynomial sum z_k X^k at the m roots of X^m = i:
// position p receives the value at e^(2*pi*i*(4*brv(p) + 1)/(4m)), brv
// reversing log2(m) bits. The inverse maps those values back to m * z_k
// (neither direction divides by m).
#pragma once

#include <vector>

namespace talvorn::reim {

// Twiddle tables. m must be a positive power of two, else construction fails
// with "ReimFFTTable: m must be a power of two" (or "ReimIFFTTable: ...").
// `twiddles` holds 2m doubles, of which only the layout's prefix is written
// (the rest stay 0); the forward table stores each twiddle e^(i*pi*y) as
// (cos, sin), the inverse one its conjugate (cos, -sin).
// `idx[j]` is the position of the encoder's slot j (the value at
// e^(2*pi*i*(5^j mod 4m)/(4m))) in the forward output; it is a permutation of
// 0 .. m-1 and the same in both tables. Built in the default floating-point
// environment whatever the caller has set (the same doubles every time).
// Immutable once built: any number of threads may read a table.
struct ReimFFTTable {
  explicit ReimFFTTable(int m);

  int m;
  std::vector<double> twiddles;
  std::vector<int> idx;
};

struct ReimIFFTTable {
  explicit ReimIFFTTable(int m);

  int m;
  std::vector<double> twiddles;
  std::vector<int> idx;
};

// Forward and inverse transform of the 2 * table.m doubles at data, in place;
// the inverse returns m times the coefficients. Allocates nothing and checks
// nothing: data must hold 2 * table.m doubles. They run in the caller's
// floating-point environment (another rounding mode moves last bits; the
// encoder calls them in the default one). Concurrent calls on distinct
// arrays are safe. The first call (of these or ReimBackendName) chooses the
// back-end for the process. Any double alignment works; data on a 64-byte
// boundary runs fastest (a large std::vector's storage starts 16 bytes past
// one, which makes every AVX-512 load straddle two cache lines).
void ReimFFTExecute(const ReimFFTTable& table, double* data);
void ReimIFFTExecute(const ReimIFFTTable& table, double* data);

// "avx512", "avx2" or "scalar": the back-end the executions use, the same
// for every call of a process. Chooses it on the first call.
const char* ReimBackendName();

}  // namespace talvorn::reim
