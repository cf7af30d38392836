// Internal to the encryption kernels: the one-limb loops behind
// ClientOps::Encrypt, EncryptZero and AddEvkPart and the key-row pipeline,
// and the signed-error-to-residue conversion, declared so tests and
// benchmarks can call every back-end directly. Not installed.
#pragma once

#include <cstdint>

namespace talvorn::client_ops {

// One limb of n words over prime q (odd, below 2^(w-1)), q_inv = q^-1 mod
// 2^w, MontMul the signed Montgomery product of cpu_ntt; every input in
// [0, q), every output in [0, q):
//   SubMul:          dst[k] = (y[k] - MontMul(x[k], a[k])) mod q
//   SubMulAdd:       dst[k] = (y[k] - MontMul(x[k], a[k]) + z[k]) mod q
//   SubMulAddScaled: dst[k] = (y[k] - MontMul(x[k], a[k]) + MontMul(c, z[k])) mod q
//   AddScaled:       dst[k] = (dst[k] + MontMul(c, x[k])) mod q
// SubMul is a key row's b = e - a*s and an encryption of zero, SubMulAdd an
// encryption (y the message, z the error), SubMulAddScaled a key row on the
// limbs of its digit (c = P mod q in Montgomery form, z the target secret).
// n <= 0 writes nothing. dst may be the very array of any input; no partial
// overlap. Stateless: threads may share them on disjoint outputs. Every
// back-end gives the words of the portable twin, which is the definition.
template <typename T>
void SubMulLimbPortable(T* dst, const T* y, const T* x, const T* a, int n, T q, T q_inv);
template <typename T>
void SubMulAddLimbPortable(T* dst, const T* y, const T* x, const T* a, const T* z, int n, T q,
                           T q_inv);
template <typename T>
void SubMulAddScaledLimbPortable(T* dst, const T* y, const T* x, const T* a, const T* z, T c, int n,
                                 T q, T q_inv);
template <typename T>
void AddScaledLimbPortable(T* dst, const T* x, T c, int n, T q, T q_inv);

// out[k] = e[k] mod q in [0, q), k < n: e[k] itself when e[k] >= 0, else
// q + e[k]. Requires |e[k]| < q (errors are a few standard deviations
// wide). n <= 0 writes nothing; out and e do not overlap.
template <typename T>
void SignedToResidueLimbPortable(T* out, const int32_t* e, int n, T q);

// The vector back-ends, each for every n (the tail goes to the portable
// twin).
void SubMulLimbAvx2U32(uint32_t* dst, const uint32_t* y, const uint32_t* x, const uint32_t* a,
                       int n, uint32_t q, uint32_t q_inv);
void SubMulAddLimbAvx2U32(uint32_t* dst, const uint32_t* y, const uint32_t* x, const uint32_t* a,
                          const uint32_t* z, int n, uint32_t q, uint32_t q_inv);
void SubMulAddScaledLimbAvx2U32(uint32_t* dst, const uint32_t* y, const uint32_t* x,
                                const uint32_t* a, const uint32_t* z, uint32_t c, int n, uint32_t q,
                                uint32_t q_inv);
void AddScaledLimbAvx2U32(uint32_t* dst, const uint32_t* x, uint32_t c, int n, uint32_t q,
                          uint32_t q_inv);
void SignedToResidueLimbAvx2U32(uint32_t* out, const int32_t* e, int n, uint32_t q);
void SubMulLimbAvx2U64(uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a,
                       int n, uint64_t q, uint64_t q_inv);
void SubMulAddLimbAvx2U64(uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a,
                          const uint64_t* z, int n, uint64_t q, uint64_t q_inv);
void SubMulAddScaledLimbAvx2U64(uint64_t* dst, const uint64_t* y, const uint64_t* x,
                                const uint64_t* a, const uint64_t* z, uint64_t c, int n, uint64_t q,
                                uint64_t q_inv);
void AddScaledLimbAvx2U64(uint64_t* dst, const uint64_t* x, uint64_t c, int n, uint64_t q,
                          uint64_t q_inv);
void SignedToResidueLimbAvx2U64(uint64_t* out, const int32_t* e, int n, uint64_t q);

void SubMulLimbAvx512U32(uint32_t* dst, const uint32_t* y, const uint32_t* x, const uint32_t* a,
                         int n, uint32_t q, uint32_t q_inv);
void SubMulAddLimbAvx512U32(uint32_t* dst, const uint32_t* y, const uint32_t* x, const uint32_t* a,
                            const uint32_t* z, int n, uint32_t q, uint32_t q_inv);
void SubMulAddScaledLimbAvx512U32(uint32_t* dst, const uint32_t* y, const uint32_t* x,
                                  const uint32_t* a, const uint32_t* z, uint32_t c, int n,
                                  uint32_t q, uint32_t q_inv);
void AddScaledLimbAvx512U32(uint32_t* dst, const uint32_t* x, uint32_t c, int n, uint32_t q,
                            uint32_t q_inv);
void SignedToResidueLimbAvx512U32(uint32_t* out, const int32_t* e, int n, uint32_t q);

void SubMulLimbAvx512U64(uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a,
                         int n, uint64_t q, uint64_t q_inv);
void SubMulAddLimbAvx512U64(uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a,
                            const uint64_t* z, int n, uint64_t q, uint64_t q_inv);
void SubMulAddScaledLimbAvx512U64(uint64_t* dst, const uint64_t* y, const uint64_t* x,
                                  const uint64_t* a, const uint64_t* z, uint64_t c, int n,
                                  uint64_t q, uint64_t q_inv);
void AddScaledLimbAvx512U64(uint64_t* dst, const uint64_t* x, uint64_t c, int n, uint64_t q,
                            uint64_t q_inv);
void SignedToResidueLimbAvx512U64(uint64_t* out, const int32_t* e, int n, uint64_t q);

// AVX-512 IFMA, eight 64-bit lanes, for q below 2^50 only (the products by
// c in Shoup form). The conversion stays with the AVX-512 loop.
void SubMulLimbAvx512IfmaU64(uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a,
                             int n, uint64_t q, uint64_t q_inv);
void SubMulAddLimbAvx512IfmaU64(uint64_t* dst, const uint64_t* y, const uint64_t* x,
                                const uint64_t* a, const uint64_t* z, int n, uint64_t q,
                                uint64_t q_inv);
void SubMulAddScaledLimbAvx512IfmaU64(uint64_t* dst, const uint64_t* y, const uint64_t* x,
                                      const uint64_t* a, const uint64_t* z, uint64_t c, int n,
                                      uint64_t q, uint64_t q_inv);
void AddScaledLimbAvx512IfmaU64(uint64_t* dst, const uint64_t* x, uint64_t c, int n, uint64_t q,
                                uint64_t q_inv);

// The loops ClientOps and the key maker use on this CPU, and their name:
// "avx512", "avx2" or "portable" for every prime, and with a prime q,
// "avx512ifma" where the CPU has IFMA and q < 2^50 (64-bit words).
// Thread-safe.
template <typename T>
struct LimbKernels {
  void (*sub_mul)(T*, const T*, const T*, const T*, int, T, T);
  void (*sub_mul_add)(T*, const T*, const T*, const T*, const T*, int, T, T);
  void (*sub_mul_add_scaled)(T*, const T*, const T*, const T*, const T*, T, int, T, T);
  void (*add_scaled)(T*, const T*, T, int, T, T);
  void (*signed_to_residue)(T*, const int32_t*, int, T);
  const char* name;
};
template <typename T>
const LimbKernels<T>& ChooseLimbKernels();

template <>
const LimbKernels<uint32_t>& ChooseLimbKernels();
template <>
const LimbKernels<uint64_t>& ChooseLimbKernels();
template <typename T>
const LimbKernels<T>& ChooseLimbKernels(T q);
template <>
const LimbKernels<uint32_t>& ChooseLimbKernels(uint32_t q);
template <>
const LimbKernels<uint64_t>& ChooseLimbKernels(uint64_t q);

#define TALVORN_CLIENT_OPS_PORTABLE_EXTERN(T)                                                     \
  extern template void SubMulLimbPortable(T*, const T*, const T*, const T*, int, T, T);           \
  extern template void SubMulAddLimbPortable(T*, const T*, const T*, const T*, const T*, int, T,  \
                                             T);                                                  \
  extern template void SubMulAddScaledLimbPortable(T*, const T*, const T*, const T*, const T*, T, \
                                                   int, T, T);                                    \
  extern template void AddScaledLimbPortable(T*, const T*, T, int, T, T);                         \
  extern template void SignedToResidueLimbPortable(T*, const int32_t*, int, T);
TALVORN_CLIENT_OPS_PORTABLE_EXTERN(uint32_t)
TALVORN_CLIENT_OPS_PORTABLE_EXTERN(uint64_t)
#undef TALVORN_CLIENT_OPS_PORTABLE_EXTERN

}  // namespace talvorn::client_ops
