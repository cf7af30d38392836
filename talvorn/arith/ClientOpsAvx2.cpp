// AVX2 encryption loops: eight 32-bit or four 64-bit lanes for the products
// (MontMulVectorOps.h), the 64-bit products in a shorter form for primes
// below 2^62, and the error conversion for both word widths.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/MontMulVectorOps.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace talvorn::client_ops {
namespace {

// Unaligned 256-bit load, so the arrays need no 32-byte alignment; each call reads 32 bytes: eight
// uint32_t or int32_t words, or four uint64_t words.
TALVORN_MONT_AVX2 __m256i Load(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
// Unaligned 32-byte store, the counterpart of Load; every loop below writes whole blocks only, and
// the portable twin writes the tail.
TALVORN_MONT_AVX2 void Store(void* p, __m256i v) {
  _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

// The two widths share their loops: Ops supplies the lane count, the
// per-prime constants and the three modular operations.
struct OpsU32 {
  using T = uint32_t;
  // Lane count: 256 bits over 32-bit words. The loops step by it and return a multiple of it.
  static constexpr int kLanes = 8;
  // q and q_inv, each broadcast to all eight lanes. Make builds them once per call, before the
  // loop, so no loop iteration broadcasts again.
  struct Constants {
    __m256i q;
    __m256i q_inv;
  };
  TALVORN_MONT_AVX2 static Constants Make(T q, T q_inv) { return {Set(q), Set(q_inv)}; }
  // The cast to int matches the intrinsic's signed parameter. Each lane holds the same 32 bits as
  // v, so q above 2^31 still broadcasts unchanged.
  TALVORN_MONT_AVX2 static __m256i Set(T v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  // Each lane gets the Montgomery product of its a and b lanes, as computed by MontMulU32x8 with
  // the broadcast q and q_inv.
  TALVORN_MONT_AVX2 static __m256i Mul(__m256i a, __m256i b, const Constants& k) {
    return montgomery_simd::MontMulU32x8(a, b, k.q, k.q_inv);
  }
  TALVORN_MONT_AVX2 static __m256i Add(__m256i a, __m256i b, const Constants& k) {
    return montgomery_simd::AddModU32x8(a, b, k.q);
  }
  TALVORN_MONT_AVX2 static __m256i Sub(__m256i a, __m256i b, const Constants& k) {
    return montgomery_simd::SubModU32x8(a, b, k.q);
  }
};

// kBelow62: q < 2^62, the shorter product form.
template <bool kBelow62>
struct OpsU64 {
  using T = uint64_t;
  // Lane count: 256 bits over 64-bit words, so each block covers half as many words as the 32-bit
  // loops.
  static constexpr int kLanes = 4;
  using Constants = montgomery_simd::MontU64x4Constants;
  // The 64-bit constants take the layout of MontMulVectorOps.h's MontU64x4Constants. Add and Sub
  // below read only its q field.
  TALVORN_MONT_AVX2 static Constants Make(T q, T q_inv) {
    return montgomery_simd::MakeMontU64x4Constants(q, q_inv);
  }
  TALVORN_MONT_AVX2 static __m256i Set(T v) {
    return _mm256_set1_epi64x(static_cast<long long>(v));
  }
  // kBelow62 is a template argument, so the product form is fixed at compile time. The entry
  // points test q once per call, not once per lane.
  TALVORN_MONT_AVX2 static __m256i Mul(__m256i a, __m256i b, const Constants& k) {
    return montgomery_simd::MontMulU64x4<kBelow62>(a, b, k);
  }
  TALVORN_MONT_AVX2 static __m256i Add(__m256i a, __m256i b, const Constants& k) {
    return montgomery_simd::AddModU64x4(a, b, k.q);
  }
  TALVORN_MONT_AVX2 static __m256i Sub(__m256i a, __m256i b, const Constants& k) {
    return montgomery_simd::SubModU64x4(a, b, k.q);
  }
};

// Threshold for the shorter product form: q strictly below 2^62 picks OpsU64<true>, and larger q
// take OpsU64<false>.
constexpr uint64_t kBelow62 = uint64_t{1} << 62;

// The loops; each returns the words it did, the rest are the twin's.
template <typename Ops, typename T = typename Ops::T>
TALVORN_MONT_AVX2 int SubMulBody(T* dst, const T* y, const T* x, const T* a, int n, T q, T q_inv) {
  // Built once, outside the loop, so each block costs only the loads, the product, the subtraction
  // and the store.
  const typename Ops::Constants k = Ops::Make(q, q_inv);
  int i = 0;
  // Only whole blocks run here. For example, n = 20 with eight lanes runs i = 0 and 8, stops at 16
  // and returns 16, leaving 4 words to the twin. For n <= 0 the loop never runs and 0 is returned.
  for (; i + Ops::kLanes <= n; i += Ops::kLanes) {
    // All three inputs are loaded before dst is stored, block by block, so dst may be the same
    // array as y, x or a.
    Store(dst + i, Ops::Sub(Load(y + i), Ops::Mul(Load(x + i), Load(a + i), k), k));
  }
  return i;
}

template <typename Ops, typename T = typename Ops::T>
TALVORN_MONT_AVX2 int SubMulAddBody(T* dst, const T* y, const T* x, const T* a, const T* z, int n,
                                    T q, T q_inv) {
  const typename Ops::Constants k = Ops::Make(q, q_inv);
  int i = 0;
  for (; i + Ops::kLanes <= n; i += Ops::kLanes) {
    // The subtraction comes first and the result is kept in [0, q). The addition of z then needs
    // only one more reduction step.
    const __m256i d = Ops::Sub(Load(y + i), Ops::Mul(Load(x + i), Load(a + i), k), k);
    Store(dst + i, Ops::Add(d, Load(z + i), k));
  }
  return i;
}

template <typename Ops, typename T = typename Ops::T>
TALVORN_MONT_AVX2 int SubMulAddScaledBody(T* dst, const T* y, const T* x, const T* a, const T* z,
                                          T c, int n, T q, T q_inv) {
  const typename Ops::Constants k = Ops::Make(q, q_inv);
  // c is broadcast once. It enters the Montgomery product like any other lane value, so the
  // product is MontMul(c, z[k]) as the header defines it.
  const __m256i vc = Ops::Set(c);
  int i = 0;
  for (; i + Ops::kLanes <= n; i += Ops::kLanes) {
    const __m256i d = Ops::Sub(Load(y + i), Ops::Mul(Load(x + i), Load(a + i), k), k);
    // Two products per block: x*a is subtracted from y, then c*z is added. Each step is reduced
    // mod q.
    Store(dst + i, Ops::Add(d, Ops::Mul(vc, Load(z + i), k), k));
  }
  return i;
}

template <typename Ops, typename T = typename Ops::T>
TALVORN_MONT_AVX2 int AddScaledBody(T* dst, const T* x, T c, int n, T q, T q_inv) {
  const typename Ops::Constants k = Ops::Make(q, q_inv);
  const __m256i vc = Ops::Set(c);
  int i = 0;
  for (; i + Ops::kLanes <= n; i += Ops::kLanes) {
    // dst is read as the accumulator and written back in the same block. Nothing ahead of the
    // block is touched until its own turn.
    Store(dst + i, Ops::Add(Load(dst + i), Ops::Mul(vc, Load(x + i), k), k));
  }
  return i;
}

}  // namespace

__attribute__((target("avx2"))) void SubMulLimbAvx2U32(uint32_t* dst, const uint32_t* y,
                                                       const uint32_t* x, const uint32_t* a, int n,
                                                       uint32_t q, uint32_t q_inv) {
  // k is a multiple of eight, so the portable twin gets at most seven words starting at offset k.
  // With n <= 0, k is 0 and the twin receives n itself, so nothing is written.
  const int k = SubMulBody<OpsU32>(dst, y, x, a, n, q, q_inv);
  SubMulLimbPortable<uint32_t>(dst + k, y + k, x + k, a + k, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void SubMulAddLimbAvx2U32(uint32_t* dst, const uint32_t* y,
                                                          const uint32_t* x, const uint32_t* a,
                                                          const uint32_t* z, int n, uint32_t q,
                                                          uint32_t q_inv) {
  const int k = SubMulAddBody<OpsU32>(dst, y, x, a, z, n, q, q_inv);
  SubMulAddLimbPortable<uint32_t>(dst + k, y + k, x + k, a + k, z + k, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void SubMulAddScaledLimbAvx2U32(uint32_t* dst, const uint32_t* y,
                                                                const uint32_t* x,
                                                                const uint32_t* a,
                                                                const uint32_t* z, uint32_t c,
                                                                int n, uint32_t q, uint32_t q_inv) {
  const int k = SubMulAddScaledBody<OpsU32>(dst, y, x, a, z, c, n, q, q_inv);
  SubMulAddScaledLimbPortable<uint32_t>(dst + k, y + k, x + k, a + k, z + k, c, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void AddScaledLimbAvx2U32(uint32_t* dst, const uint32_t* x,
                                                          uint32_t c, int n, uint32_t q,
                                                          uint32_t q_inv) {
  const int k = AddScaledBody<OpsU32>(dst, x, c, n, q, q_inv);
  AddScaledLimbPortable<uint32_t>(dst + k, x + k, c, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void SubMulLimbAvx2U64(uint64_t* dst, const uint64_t* y,
                                                       const uint64_t* x, const uint64_t* a, int n,
                                                       uint64_t q, uint64_t q_inv) {
  // The form is chosen per call from q alone. Both branches return a multiple of four, so the tail
  // handling is the same.
  const int k = q < kBelow62 ? SubMulBody<OpsU64<true>>(dst, y, x, a, n, q, q_inv)
                             : SubMulBody<OpsU64<false>>(dst, y, x, a, n, q, q_inv);
  SubMulLimbPortable<uint64_t>(dst + k, y + k, x + k, a + k, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void SubMulAddLimbAvx2U64(uint64_t* dst, const uint64_t* y,
                                                          const uint64_t* x, const uint64_t* a,
                                                          const uint64_t* z, int n, uint64_t q,
                                                          uint64_t q_inv) {
  const int k = q < kBelow62 ? SubMulAddBody<OpsU64<true>>(dst, y, x, a, z, n, q, q_inv)
                             : SubMulAddBody<OpsU64<false>>(dst, y, x, a, z, n, q, q_inv);
  SubMulAddLimbPortable<uint64_t>(dst + k, y + k, x + k, a + k, z + k, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void SubMulAddScaledLimbAvx2U64(uint64_t* dst, const uint64_t* y,
                                                                const uint64_t* x,
                                                                const uint64_t* a,
                                                                const uint64_t* z, uint64_t c,
                                                                int n, uint64_t q, uint64_t q_inv) {
  const int k = q < kBelow62 ? SubMulAddScaledBody<OpsU64<true>>(dst, y, x, a, z, c, n, q, q_inv)
                             : SubMulAddScaledBody<OpsU64<false>>(dst, y, x, a, z, c, n, q, q_inv);
  SubMulAddScaledLimbPortable<uint64_t>(dst + k, y + k, x + k, a + k, z + k, c, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void AddScaledLimbAvx2U64(uint64_t* dst, const uint64_t* x,
                                                          uint64_t c, int n, uint64_t q,
                                                          uint64_t q_inv) {
  const int k = q < kBelow62 ? AddScaledBody<OpsU64<true>>(dst, x, c, n, q, q_inv)
                             : AddScaledBody<OpsU64<false>>(dst, x, c, n, q, q_inv);
  AddScaledLimbPortable<uint64_t>(dst + k, x + k, c, n - k, q, q_inv);
}

// Negative lanes gain q: the arithmetic shift of the sign gives the mask.
__attribute__((target("avx2"))) void SignedToResidueLimbAvx2U32(uint32_t* out, const int32_t* e,
                                                                int n, uint32_t q) {
  const __m256i vq = OpsU32::Set(q);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    // Eight signed errors are read as raw 32-bit lanes; the bits are used unchanged below.
    const __m256i v = Load(e + k);
    // The shift by 31 gives all ones for a negative lane and zero otherwise, so only negative
    // lanes gain q. The add wraps: e = -3, q = 97 gives 0xFFFFFFFD + 97, which is 94.
    Store(out + k, _mm256_add_epi32(v, _mm256_and_si256(_mm256_srai_epi32(v, 31), vq)));
  }
  SignedToResidueLimbPortable<uint32_t>(out + k, e + k, n - k, q);
}

// Four lanes: each error sign-extended to 64 bits first.
__attribute__((target("avx2"))) void SignedToResidueLimbAvx2U64(uint64_t* out, const int32_t* e,
                                                                int n, uint64_t q) {
  // Set is the same in both instantiations and is used here only for the broadcast of q.
  const __m256i vq = OpsU64<true>::Set(q);
  const __m256i zero = _mm256_setzero_si256();
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    // Reads 16 bytes, four int32_t errors, and sign-extends each into a 64-bit lane.
    const __m256i v =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + k)));
    // AVX2 has no 64-bit arithmetic right shift, so the comparison 0 > v makes the all-ones mask
    // for negative lanes instead.
    const __m256i negative = _mm256_cmpgt_epi64(zero, v);
    // Wrapping 64-bit add: e = -3, q = 97 gives 2^64 - 3 + 97, which wraps to 94. Non-negative
    // lanes pass through unchanged.
    Store(out + k, _mm256_add_epi64(v, _mm256_and_si256(negative, vq)));
  }
  // At most three words remain for the portable twin, starting at offset k.
  SignedToResidueLimbPortable<uint64_t>(out + k, e + k, n - k, q);
}

}  // namespace talvorn::client_ops

#pragma GCC pop_options
