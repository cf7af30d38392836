// The portable one-limb encryption loops, which define the words every
// vector back-end must give, and the run-time choice among the back-ends.
#include <cstdint>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/arith/NTTInternal.h"

namespace talvorn::client_ops {
namespace {

// Branch-free by a mask of the comparison: a branch on it mispredicts half
// the time in the word loops.
template <typename T>
inline T SubMod(T a, T b, T q) {
  // For a and b in [0, q) the unsigned difference wraps exactly when a < b, and the mask then adds
  // q back; with q = 7, a = 2, b = 5 the wrapped difference plus 7 gives 4.
  return a - b + (q & (T{0} - static_cast<T>(a < b)));
}

// Needs a and b in [0, q) and a + b not wrapping in T; then one masked subtraction lands in [0,
// q), e.g. q = 7, a = 5, b = 4 gives s = 9 and returns 2.
template <typename T>
inline T AddMod(T a, T b, T q) {
  const T s = a + b;
  return s - (q & (T{0} - static_cast<T>(s >= q)));
}

}  // namespace

template <typename T>
void SubMulLimbPortable(T* dst, const T* y, const T* x, const T* a, int n, T q, T q_inv) {
  // Each k reads y[k], x[k] and a[k] before writing dst[k], so dst may be the very same array as
  // an input; SubMod needs the MontMul result in [0, q).
  for (int k = 0; k < n; ++k) dst[k] = SubMod(y[k], cpu_ntt::MontMul<T>(x[k], a[k], q, q_inv), q);
}

template <typename T>
void SubMulAddLimbPortable(T* dst, const T* y, const T* x, const T* a, const T* z, int n, T q,
                           T q_inv) {
  for (int k = 0; k < n; ++k) {
    dst[k] = AddMod(SubMod(y[k], cpu_ntt::MontMul<T>(x[k], a[k], q, q_inv), q), z[k], q);
  }
}

template <typename T>
void SubMulAddScaledLimbPortable(T* dst, const T* y, const T* x, const T* a, const T* z, T c, int n,
                                 T q, T q_inv) {
  for (int k = 0; k < n; ++k) {
    // c is one scalar for the whole limb, multiplied into each z[k] by the same MontMul as x[k] *
    // a[k].
    const T d = SubMod(y[k], cpu_ntt::MontMul<T>(x[k], a[k], q, q_inv), q);
    dst[k] = AddMod(d, cpu_ntt::MontMul<T>(c, z[k], q, q_inv), q);
  }
}

template <typename T>
void AddScaledLimbPortable(T* dst, const T* x, T c, int n, T q, T q_inv) {
  // Accumulates in place: dst[k] is both an addend and the destination, so dst must already hold
  // residues in [0, q).
  for (int k = 0; k < n; ++k) dst[k] = AddMod(dst[k], cpu_ntt::MontMul<T>(c, x[k], q, q_inv), q);
}

template <typename T>
void SignedToResidueLimbPortable(T* out, const int32_t* e, int n, T q) {
  for (int k = 0; k < n; ++k) {
    // e[k] is widened to 64 bits before negation because -INT32_MIN does not fit in int32_t; for
    // -q <= e[k] < q the result is in [0, q), e.g. q = 17 and e[k] = -3 give 14.
    out[k] = e[k] < 0 ? q - static_cast<T>(-static_cast<int64_t>(e[k])) : static_cast<T>(e[k]);
  }
}

// Explicit instantiation for both word widths, since the template bodies exist only in this file
// and calls from other files link against these copies.
#define TALVORN_CLIENT_OPS_PORTABLE(T)                                                             \
  template void SubMulLimbPortable(T*, const T*, const T*, const T*, int, T, T);                   \
  template void SubMulAddLimbPortable(T*, const T*, const T*, const T*, const T*, int, T, T);      \
  template void SubMulAddScaledLimbPortable(T*, const T*, const T*, const T*, const T*, T, int, T, \
                                            T);                                                    \
  template void AddScaledLimbPortable(T*, const T*, T, int, T, T);                                 \
  template void SignedToResidueLimbPortable(T*, const int32_t*, int, T);
TALVORN_CLIENT_OPS_PORTABLE(uint32_t)
TALVORN_CLIENT_OPS_PORTABLE(uint64_t)
#undef TALVORN_CLIENT_OPS_PORTABLE

template <>
const LimbKernels<uint32_t>& ChooseLimbKernels() {
  // The function-local static is initialised once, thread-safely, on the first call; its fields
  // are positional, so each list must follow the LimbKernels field order.
  static const LimbKernels<uint32_t> kernels = [] {
    const cpu_ntt::CpuFeatures& cpu = cpu_ntt::GetCpuFeatures();
    if (cpu.avx512) {
      return LimbKernels<uint32_t>{SubMulLimbAvx512U32,          SubMulAddLimbAvx512U32,
                                   SubMulAddScaledLimbAvx512U32, AddScaledLimbAvx512U32,
                                   SignedToResidueLimbAvx512U32, "avx512"};
    }
    if (cpu.avx2) {
      return LimbKernels<uint32_t>{SubMulLimbAvx2U32,          SubMulAddLimbAvx2U32,
                                   SubMulAddScaledLimbAvx2U32, AddScaledLimbAvx2U32,
                                   SignedToResidueLimbAvx2U32, "avx2"};
    }
    return LimbKernels<uint32_t>{
        SubMulLimbPortable<uint32_t>,          SubMulAddLimbPortable<uint32_t>,
        SubMulAddScaledLimbPortable<uint32_t>, AddScaledLimbPortable<uint32_t>,
        SignedToResidueLimbPortable<uint32_t>, "portable"};
  }();
  return kernels;
}

template <>
const LimbKernels<uint64_t>& ChooseLimbKernels() {
  static const LimbKernels<uint64_t> kernels = [] {
    const cpu_ntt::CpuFeatures& cpu = cpu_ntt::GetCpuFeatures();
    if (cpu.avx512) {
      return LimbKernels<uint64_t>{SubMulLimbAvx512U64,          SubMulAddLimbAvx512U64,
                                   SubMulAddScaledLimbAvx512U64, AddScaledLimbAvx512U64,
                                   SignedToResidueLimbAvx512U64, "avx512"};
    }
    if (cpu.avx2) {
      return LimbKernels<uint64_t>{SubMulLimbAvx2U64,          SubMulAddLimbAvx2U64,
                                   SubMulAddScaledLimbAvx2U64, AddScaledLimbAvx2U64,
                                   SignedToResidueLimbAvx2U64, "avx2"};
    }
    return LimbKernels<uint64_t>{
        SubMulLimbPortable<uint64_t>,          SubMulAddLimbPortable<uint64_t>,
        SubMulAddScaledLimbPortable<uint64_t>, AddScaledLimbPortable<uint64_t>,
        SignedToResidueLimbPortable<uint64_t>, "portable"};
  }();
  return kernels;
}

// The 32-bit word has no IFMA table, so q plays no part in the choice.
template <>
const LimbKernels<uint32_t>& ChooseLimbKernels(uint32_t) {
  return ChooseLimbKernels<uint32_t>();
}

template <>
const LimbKernels<uint64_t>& ChooseLimbKernels(uint64_t q) {
  // The conversion slot holds the plain AVX-512 kernel; this table is returned only when has_ifma
  // holds.
  static const LimbKernels<uint64_t> ifma{
      SubMulLimbAvx512IfmaU64,    SubMulAddLimbAvx512IfmaU64,   SubMulAddScaledLimbAvx512IfmaU64,
      AddScaledLimbAvx512IfmaU64, SignedToResidueLimbAvx512U64, "avx512ifma"};
  static const bool has_ifma = cpu_ntt::GetCpuFeatures().avx512_ifma;
  // The feature test is cached but q is checked on every call, so one process can get different
  // tables for different moduli: q = 2^50 - 1 takes the IFMA table, q = 2^50 falls back to the
  // general choice.
  if (has_ifma && q < (uint64_t{1} << 50)) return ifma;
  return ChooseLimbKernels<uint64_t>();
}

}  // namespace talvorn::client_ops
