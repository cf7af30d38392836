// Internal to the transform: the record builders from a given root, the
// process-wide caches, the scalar lazy-reduction helpers and every back-end
// of the one-limb kernels, declared so tests and benchmarks can call each
// one directly. Not installed.
#pragma once

#include <cstdint>

#include "talvorn/arith/NTT.h"

namespace talvorn::cpu_ntt {

// Records from a known root: psi a primitive 2N-th root of unity mod q
// (TwiddlesFromRoot), zeta a primitive 4N-th root (ConjFoldFromRoot). The
// Build functions pass the root of the smallest generator.
template <typename T>
PrimeTwiddles<T> TwiddlesFromRoot(T q, int n, T psi);
template <typename T>
ConjFoldConstants<T> ConjFoldFromRoot(T q, int n, T zeta);

// The cached record of (q, n), built under the cache's mutex on first
// request; the reference stays valid and unchanged until process exit. One
// cache per record kind and word type; safe from any thread.
template <typename T>
const PrimeTwiddles<T>& CachedTwiddles(T q, int n);
template <typename T>
const ConjFoldConstants<T>& CachedConjFold(T q, int n);

// The conjugate-invariant twist ahead of the forward transform, in place:
// a[0] stays, a[j] = (a[j] - iota * a[n-j]) * zeta^-j mod q for 0 < j < n.
// Input and output in [0, q).
template <typename T>
void ConjugateFoldForward(T* a, const ConjFoldConstants<T>& cf, int n);

// Shoup quotient floor(w * 2^w / q) of w in [0, q).
template <typename T>
inline T ShoupQuotient(T w, T q) {
  using Wide = typename WordTraits<T>::Wide;
  return static_cast<T>((static_cast<Wide>(w) << WordTraits<T>::kBits) / q);
}

// y * w mod q up to one extra q: a result in [0, 2q) for any word y and
// w in [0, q) with quotient wp = ShoupQuotient(w, q).
template <typename T>
inline T MulShoupLazy(T y, T w, T wp, T q) {
  using Wide = typename WordTraits<T>::Wide;
  const T quot = static_cast<T>((static_cast<Wide>(y) * wp) >> WordTraits<T>::kBits);
  return static_cast<T>(y * w - quot * q);
}

// x - m when x >= m, else x; branch-free.
template <typename T>
inline T ReduceOnce(T x, T m) {
  const T d = x - m;
  return x >= m ? d : x;
}

// a * b mod q for any words a, b (exact double-width product).
template <typename T>
inline T MulModExact(T a, T b, T q) {
  using Wide = typename WordTraits<T>::Wide;
  return static_cast<T>(static_cast<Wide>(a) * b % q);
}

// The back-ends of NttOneLimb and InttOneLimb. Each accepts every n (vector
// kernels hand degrees below two vectors to the portable twin) and gives the
// same words as the portable twin, which is the definition. Preconditions as
// for NttOneLimb / InttOneLimb; in addition the IFMA and the AVX2 FMA
// kernels need q < 2^50.
template <typename T>
void NttForwardPortable(T* a, const PrimeTwiddles<T>& tw, int n, bool to_montgomery);
template <typename T>
void NttInversePortable(T* a, const PrimeTwiddles<T>& tw, int n, T scale, FinalReduce mode);

void NttForwardAvx2U32(uint32_t* a, const PrimeTwiddles<uint32_t>& tw, int n, bool to_montgomery);
void NttInverseAvx2U32(uint32_t* a, const PrimeTwiddles<uint32_t>& tw, int n, uint32_t scale,
                       FinalReduce mode);
void NttForwardAvx2U64(uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, bool to_montgomery);
void NttInverseAvx2U64(uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, uint64_t scale,
                       FinalReduce mode);
void NttForwardAvx2FmaU64(uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n,
                          bool to_montgomery);
void NttInverseAvx2FmaU64(uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, uint64_t scale,
                          FinalReduce mode);
void NttForwardAvx512U32(uint32_t* a, const PrimeTwiddles<uint32_t>& tw, int n, bool to_montgomery);
void NttInverseAvx512U32(uint32_t* a, const PrimeTwiddles<uint32_t>& tw, int n, uint32_t scale,
                         FinalReduce mode);
void NttForwardAvx512U64(uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, bool to_montgomery);
void NttInverseAvx512U64(uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, uint64_t scale,
                         FinalReduce mode);
void NttForwardAvx512IfmaU64(uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n,
                             bool to_montgomery);
void NttInverseAvx512IfmaU64(uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, uint64_t scale,
                             FinalReduce mode);

// What the CPU offers, queried once.
struct CpuFeatures {
  bool avx2;
  bool avx2_fma;     // AVX2 and FMA
  bool avx512;       // AVX-512 F and DQ
  bool avx512_ifma;  // AVX-512 F and IFMA
};
const CpuFeatures& GetCpuFeatures();

// Name of the back-end NttOneLimb and InttOneLimb use for prime q and degree
// n on this CPU: "avx512ifma", "avx512", "avx2fma", "avx2" or "portable".
template <typename T>
const char* ActiveBackendName(T q, int n);

extern template PrimeTwiddles<uint32_t> TwiddlesFromRoot(uint32_t, int, uint32_t);
extern template PrimeTwiddles<uint64_t> TwiddlesFromRoot(uint64_t, int, uint64_t);
extern template ConjFoldConstants<uint32_t> ConjFoldFromRoot(uint32_t, int, uint32_t);
extern template ConjFoldConstants<uint64_t> ConjFoldFromRoot(uint64_t, int, uint64_t);
extern template const PrimeTwiddles<uint32_t>& CachedTwiddles(uint32_t, int);
extern template const PrimeTwiddles<uint64_t>& CachedTwiddles(uint64_t, int);
extern template const ConjFoldConstants<uint32_t>& CachedConjFold(uint32_t, int);
extern template const ConjFoldConstants<uint64_t>& CachedConjFold(uint64_t, int);
extern template void NttForwardPortable(uint32_t*, const PrimeTwiddles<uint32_t>&, int, bool);
extern template void NttForwardPortable(uint64_t*, const PrimeTwiddles<uint64_t>&, int, bool);
extern template void NttInversePortable(uint32_t*, const PrimeTwiddles<uint32_t>&, int, uint32_t,
                                        FinalReduce);
extern template void NttInversePortable(uint64_t*, const PrimeTwiddles<uint64_t>&, int, uint64_t,
                                        FinalReduce);
extern template void ConjugateFoldForward(uint32_t*, const ConjFoldConstants<uint32_t>&, int);
extern template void ConjugateFoldForward(uint64_t*, const ConjFoldConstants<uint64_t>&, int);
extern template const char* ActiveBackendName(uint32_t, int);
extern template const char* ActiveBackendName(uint64_t, int);

}  // namespace talvorn::cpu_ntt
