// Internal to the encoder: quantisation of scaled values and the cached
// square roots of -1 of constant encoding. Not installed; tests call them.
#pragma once

#include <cstdint>
#include <vector>

namespace talvorn::detail {

// n doubles scaled by one multiplication each and rounded half away from
// zero: magnitudes min(round |scale * v|, 2^63) (a NaN gives 2^63), sign
// masks all ones where the sign bit of scale * v is set (-0.0 included),
// and max_abs, the largest unrounded |scale * v| (NaNs passed over).
struct QuantizedStream {
  std::vector<uint64_t> magnitudes;
  std::vector<uint64_t> signs;
  double max_abs = 0.0;
};

QuantizedStream QuantizeStream(const double* values, int n, double scale);

// Half the product of primes, as a double (+infinity past the double
// range). A rounded coefficient whose magnitude reaches it wraps modulo the
// product and no longer decodes to itself: the encoder refuses it.
template <typename T>
double HalfModulus(const std::vector<T>& primes) {
  double product = 0.5;
  for (T q : primes) product *= static_cast<double>(q);
  return product;
}

// r = psi^(N/2) mod q, psi the primitive 2N-th root of unity of the smallest
// generator of (Z/q)^*: r^2 = -1 mod q. Computed once per (q, N) and word
// type, under that word type's lock, and cached for the process. A q with
// 2N not dividing q - 1 prints "Prime number is not NTT-friendly" and exits 1.
template <typename T>
T SqrtMinusOne(T q, int degree);

// While one is alive, the encoder calls made on the constructing thread run
// the portable twins of the special FFT, the CRT reduction and the NTT
// instead of the dispatched vector back-ends: the same words, and FFT values
// equal up to their last bits. Benchmarks use it to measure what the vector
// code gains. Scopes nest; other threads are not affected.
class PortableKernelsScope {
 public:
  PortableKernelsScope();
  ~PortableKernelsScope();
  PortableKernelsScope(const PortableKernelsScope&) = delete;
  PortableKernelsScope& operator=(const PortableKernelsScope&) = delete;
};

// Whether a PortableKernelsScope is alive on the calling thread.
bool PortableKernelsActive();

extern template uint32_t SqrtMinusOne<uint32_t>(uint32_t, int);
extern template uint64_t SqrtMinusOne<uint64_t>(uint64_t, int);

}  // namespace talvorn::detail
