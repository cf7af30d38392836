// Internal to the element-wise kernels: the one-limb Montgomery loops behind
// ElementWiseHandler::Mult and PAccum, and the permutation index of a Galois
// automorphism in NTT form, declared so tests and benchmarks can call them
// directly. Not installed.
#pragma once

#include <cstdint>

namespace talvorn::element_wise {

// rev_b(x): the low b bits of x reversed, 1 <= b <= 32.
inline uint32_t ReverseLowBits(uint32_t x, int b) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(x) >> (32 - b);
}

// The source position of NTT position o under X -> X^g, for a ring whose
// root order is 2^b (b = log2(2N) standard, log2(4N) conjugate-invariant):
// rev_b(((rev_b(o) + 1) * g - 1) mod 2^b). Unsigned 32-bit arithmetic, so
// the product wraps harmlessly before the mask. The result is below N for
// every odd g on the standard ring and for g = 1 mod 4 on the
// conjugate-invariant ring.
inline uint32_t PermuteSourceIndex(uint32_t o, uint32_t g, int b) {
  const uint32_t mask = b >= 32 ? ~uint32_t{0} : (uint32_t{1} << b) - 1;
  const uint32_t r = ((ReverseLowBits(o, b) + 1u) * g - 1u) & mask;
  return ReverseLowBits(r, b);
}

// One limb of n words: dst[i] = MontMul(a[i], b[i], q, q_inv).
// MulAdd: dst[i] = MontMul(c[i], a[i]) + b[i] mod q.
// Inputs in [0, q), q odd below 2^(w-1), q_inv = q^-1 mod 2^w; n <= 0 writes
// nothing. dst may equal any input; no partial overlap. Every back-end gives
// the words of the portable twin, which is the definition.
template <typename T>
void MultLimbPortable(T* dst, const T* a, const T* b, int n, T q, T q_inv);
template <typename T>
void MulAddLimbPortable(T* dst, const T* c, const T* a, const T* b, int n, T q, T q_inv);

// The vector back-ends, each for every n (the tail goes to the portable
// twin). The IFMA kernels need q < 2^50, the IFMA62 ones q < 2^62.
void MultLimbAvx2U32(uint32_t* dst, const uint32_t* a, const uint32_t* b, int n, uint32_t q,
                     uint32_t q_inv);
void MulAddLimbAvx2U32(uint32_t* dst, const uint32_t* c, const uint32_t* a, const uint32_t* b,
                       int n, uint32_t q, uint32_t q_inv);
void MultLimbAvx2U64(uint64_t* dst, const uint64_t* a, const uint64_t* b, int n, uint64_t q,
                     uint64_t q_inv);
void MulAddLimbAvx2U64(uint64_t* dst, const uint64_t* c, const uint64_t* a, const uint64_t* b,
                       int n, uint64_t q, uint64_t q_inv);
void MultLimbAvx512U32(uint32_t* dst, const uint32_t* a, const uint32_t* b, int n, uint32_t q,
                       uint32_t q_inv);
void MulAddLimbAvx512U32(uint32_t* dst, const uint32_t* c, const uint32_t* a, const uint32_t* b,
                         int n, uint32_t q, uint32_t q_inv);
void MultLimbAvx512U64(uint64_t* dst, const uint64_t* a, const uint64_t* b, int n, uint64_t q,
                       uint64_t q_inv);
void MulAddLimbAvx512U64(uint64_t* dst, const uint64_t* c, const uint64_t* a, const uint64_t* b,
                         int n, uint64_t q, uint64_t q_inv);
void MultLimbAvx512IfmaU64(uint64_t* dst, const uint64_t* a, const uint64_t* b, int n, uint64_t q,
                           uint64_t q_inv);
void MulAddLimbAvx512IfmaU64(uint64_t* dst, const uint64_t* c, const uint64_t* a, const uint64_t* b,
                             int n, uint64_t q, uint64_t q_inv);
void MultLimbAvx512Ifma62U64(uint64_t* dst, const uint64_t* a, const uint64_t* b, int n, uint64_t q,
                             uint64_t q_inv);
void MulAddLimbAvx512Ifma62U64(uint64_t* dst, const uint64_t* c, const uint64_t* a,
                               const uint64_t* b, int n, uint64_t q, uint64_t q_inv);

template <typename T>
using MultLimbFn = void (*)(T*, const T*, const T*, int, T, T);
template <typename T>
using MulAddLimbFn = void (*)(T*, const T*, const T*, const T*, int, T, T);

// The loops the handler uses for prime q on this CPU, and their name:
// "avx512ifma", "avx512ifma62", "avx512", "avx2" or "portable". Thread-safe.
template <typename T>
struct LimbKernels {
  MultLimbFn<T> mult;
  MulAddLimbFn<T> mul_add;
  const char* name;
};
template <typename T>
LimbKernels<T> ChooseLimbKernels(T q);

template <>
LimbKernels<uint32_t> ChooseLimbKernels(uint32_t q);
template <>
LimbKernels<uint64_t> ChooseLimbKernels(uint64_t q);
template <typename T>
const char* ActiveBackendName(T q) {
  return ChooseLimbKernels<T>(q).name;
}

extern template void MultLimbPortable(uint32_t*, const uint32_t*, const uint32_t*, int, uint32_t,
                                      uint32_t);
extern template void MultLimbPortable(uint64_t*, const uint64_t*, const uint64_t*, int, uint64_t,
                                      uint64_t);
extern template void MulAddLimbPortable(uint32_t*, const uint32_t*, const uint32_t*,
                                        const uint32_t*, int, uint32_t, uint32_t);
extern template void MulAddLimbPortable(uint64_t*, const uint64_t*, const uint64_t*,
                                        const uint64_t*, int, uint64_t, uint64_t);

}  // namespace talvorn::element_wise
