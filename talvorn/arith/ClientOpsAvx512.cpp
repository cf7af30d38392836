// AVX-512 encryption loops: sixteen 32-bit or eight 64-bit lanes
// (MontMulVectorOps.h), the 64-bit products in a shorter form for primes
// below 2^62.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/MontMulVectorOps.h"

// GCC 12's AVX-512 intrinsics pass a self-initialised "undefined" vector as
// the unused merge source, which -Wmaybe-uninitialized reports at every
// inlined use (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")

namespace talvorn::client_ops {

using montgomery_simd::AddModU32x16;
using montgomery_simd::AddModU64x8;
using montgomery_simd::MontMulU32x16;
using montgomery_simd::MontMulU64x8;
using montgomery_simd::SubModU32x16;
using montgomery_simd::SubModU64x8;

// The two widths share their loops: Ops supplies the lane count, the
// broadcast and the three modular operations.
namespace {

// There is no Constants struct here: each loop broadcasts q and q_inv itself and passes the
// vectors to every operation.
struct OpsU32 {
  using T = uint32_t;
  // Lane count: 512 bits over 32-bit words, twice the AVX2 block.
  static constexpr int kLanes = 16;
  // The cast to int matches the intrinsic's signed parameter. Each lane holds the same 32 bits as
  // v.
  TALVORN_MONT_AVX512 static __m512i Set(T v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  // Each lane gets the Montgomery product from MontMulU32x16, with q and q_inv already broadcast
  // by the caller.
  TALVORN_MONT_AVX512 static __m512i Mul(__m512i a, __m512i b, __m512i q, __m512i q_inv) {
    return MontMulU32x16(a, b, q, q_inv);
  }
  TALVORN_MONT_AVX512 static __m512i Add(__m512i a, __m512i b, __m512i q) {
    return AddModU32x16(a, b, q);
  }
  TALVORN_MONT_AVX512 static __m512i Sub(__m512i a, __m512i b, __m512i q) {
    return SubModU32x16(a, b, q);
  }
};

// kBelow62: q < 2^62, the shorter product form.
template <bool kBelow62>
struct OpsU64 {
  using T = uint64_t;
  // Lane count: 512 bits over 64-bit words.
  static constexpr int kLanes = 8;
  TALVORN_MONT_AVX512 static __m512i Set(T v) {
    return _mm512_set1_epi64(static_cast<long long>(v));
  }
  TALVORN_MONT_AVX512 static __m512i Mul(__m512i a, __m512i b, __m512i q, __m512i q_inv) {
    // Resolved at compile time, so each instantiation contains only one product form and the loop
    // has no branch per block.
    if constexpr (kBelow62) {
      return montgomery_simd::MontMulU64x8Below62(a, b, q, q_inv);
    } else {
      return MontMulU64x8(a, b, q, q_inv);
    }
  }
  TALVORN_MONT_AVX512 static __m512i Add(__m512i a, __m512i b, __m512i q) {
    return AddModU64x8(a, b, q);
  }
  TALVORN_MONT_AVX512 static __m512i Sub(__m512i a, __m512i b, __m512i q) {
    return SubModU64x8(a, b, q);
  }
};

// Same threshold as the AVX2 file: q strictly below 2^62 picks OpsU64<true>.
constexpr uint64_t kBelow62 = uint64_t{1} << 62;

// Unaligned 64-byte load and store, so the arrays need no 64-byte alignment.
TALVORN_MONT_AVX512 __m512i Load(const void* p) { return _mm512_loadu_si512(p); }
TALVORN_MONT_AVX512 void Store(void* p, __m512i v) { _mm512_storeu_si512(p, v); }

template <typename Ops, typename T = typename Ops::T>
TALVORN_MONT_AVX512 int SubMulBody(T* dst, const T* y, const T* x, const T* a, int n, T q,
                                   T q_inv) {
  // Broadcast once per call, before the loop.
  const __m512i vq = Ops::Set(q), vq_inv = Ops::Set(q_inv);
  int k = 0;
  // Whole blocks only. For example, n = 37 with sixteen lanes runs k = 0 and 16, stops at 32 and
  // returns 32, leaving 5 words for the twin. For n <= 0 it returns 0.
  for (; k + Ops::kLanes <= n; k += Ops::kLanes) {
    const __m512i t = Ops::Mul(Load(x + k), Load(a + k), vq, vq_inv);
    // y is loaded before dst is stored in the same block, so dst may be the very array of y, x or
    // a.
    Store(dst + k, Ops::Sub(Load(y + k), t, vq));
  }
  return k;
}

template <typename Ops, typename T = typename Ops::T>
TALVORN_MONT_AVX512 int SubMulAddBody(T* dst, const T* y, const T* x, const T* a, const T* z, int n,
                                      T q, T q_inv) {
  const __m512i vq = Ops::Set(q), vq_inv = Ops::Set(q_inv);
  int k = 0;
  for (; k + Ops::kLanes <= n; k += Ops::kLanes) {
    const __m512i t = Ops::Mul(Load(x + k), Load(a + k), vq, vq_inv);
    // Sub keeps y - x*a in [0, q), so the following Add of z needs only one reduction step.
    Store(dst + k, Ops::Add(Ops::Sub(Load(y + k), t, vq), Load(z + k), vq));
  }
  return k;
}

template <typename Ops, typename T = typename Ops::T>
TALVORN_MONT_AVX512 int SubMulAddScaledBody(T* dst, const T* y, const T* x, const T* a, const T* z,
                                            T c, int n, T q, T q_inv) {
  const __m512i vq = Ops::Set(q), vq_inv = Ops::Set(q_inv), vc = Ops::Set(c);
  int k = 0;
  for (; k + Ops::kLanes <= n; k += Ops::kLanes) {
    const __m512i t = Ops::Mul(Load(x + k), Load(a + k), vq, vq_inv);
    // The second product, MontMul(c, z[k]), uses the same broadcast constants as the first.
    const __m512i g = Ops::Mul(vc, Load(z + k), vq, vq_inv);
    Store(dst + k, Ops::Add(Ops::Sub(Load(y + k), t, vq), g, vq));
  }
  return k;
}

template <typename Ops, typename T = typename Ops::T>
TALVORN_MONT_AVX512 int AddScaledBody(T* dst, const T* x, T c, int n, T q, T q_inv) {
  const __m512i vq = Ops::Set(q), vq_inv = Ops::Set(q_inv), vc = Ops::Set(c);
  int k = 0;
  for (; k + Ops::kLanes <= n; k += Ops::kLanes) {
    // dst is both the accumulator read and the output written for each block.
    Store(dst + k, Ops::Add(Load(dst + k), Ops::Mul(vc, Load(x + k), vq, vq_inv), vq));
  }
  return k;
}

}  // namespace

__attribute__((target("avx512f,avx512dq"))) void SubMulLimbAvx512U32(uint32_t* dst,
                                                                     const uint32_t* y,
                                                                     const uint32_t* x,
                                                                     const uint32_t* a, int n,
                                                                     uint32_t q, uint32_t q_inv) {
  // k is a multiple of sixteen. The portable twin gets the remaining n - k words, fewer than
  // sixteen, or n itself when n <= 0.
  const int k = SubMulBody<OpsU32>(dst, y, x, a, n, q, q_inv);
  SubMulLimbPortable<uint32_t>(dst + k, y + k, x + k, a + k, n - k, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void SubMulAddLimbAvx512U32(
    uint32_t* dst, const uint32_t* y, const uint32_t* x, const uint32_t* a, const uint32_t* z,
    int n, uint32_t q, uint32_t q_inv) {
  const int k = SubMulAddBody<OpsU32>(dst, y, x, a, z, n, q, q_inv);
  SubMulAddLimbPortable<uint32_t>(dst + k, y + k, x + k, a + k, z + k, n - k, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void SubMulAddScaledLimbAvx512U32(
    uint32_t* dst, const uint32_t* y, const uint32_t* x, const uint32_t* a, const uint32_t* z,
    uint32_t c, int n, uint32_t q, uint32_t q_inv) {
  const int k = SubMulAddScaledBody<OpsU32>(dst, y, x, a, z, c, n, q, q_inv);
  SubMulAddScaledLimbPortable<uint32_t>(dst + k, y + k, x + k, a + k, z + k, c, n - k, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void AddScaledLimbAvx512U32(
    uint32_t* dst, const uint32_t* x, uint32_t c, int n, uint32_t q, uint32_t q_inv) {
  const int k = AddScaledBody<OpsU32>(dst, x, c, n, q, q_inv);
  AddScaledLimbPortable<uint32_t>(dst + k, x + k, c, n - k, q, q_inv);
}

// Negative lanes gain q: the arithmetic shift of the sign gives the mask.
__attribute__((target("avx512f,avx512dq"))) void SignedToResidueLimbAvx512U32(uint32_t* out,
                                                                              const int32_t* e,
                                                                              int n, uint32_t q) {
  const __m512i vq = OpsU32::Set(q);
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m512i v = Load(e + k);
    // The shift by 31 yields all ones in negative lanes, so only they gain q. For example, e = -3
    // with q = 97 wraps to 94.
    Store(out + k, _mm512_add_epi32(v, _mm512_and_si512(_mm512_srai_epi32(v, 31), vq)));
  }
  SignedToResidueLimbPortable<uint32_t>(out + k, e + k, n - k, q);
}

__attribute__((target("avx512f,avx512dq"))) void SubMulLimbAvx512U64(uint64_t* dst,
                                                                     const uint64_t* y,
                                                                     const uint64_t* x,
                                                                     const uint64_t* a, int n,
                                                                     uint64_t q, uint64_t q_inv) {
  // The product form is chosen once per call from q. Either branch returns a multiple of eight.
  const int k = q < kBelow62 ? SubMulBody<OpsU64<true>>(dst, y, x, a, n, q, q_inv)
                             : SubMulBody<OpsU64<false>>(dst, y, x, a, n, q, q_inv);
  SubMulLimbPortable<uint64_t>(dst + k, y + k, x + k, a + k, n - k, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void SubMulAddLimbAvx512U64(
    uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a, const uint64_t* z,
    int n, uint64_t q, uint64_t q_inv) {
  const int k = q < kBelow62 ? SubMulAddBody<OpsU64<true>>(dst, y, x, a, z, n, q, q_inv)
                             : SubMulAddBody<OpsU64<false>>(dst, y, x, a, z, n, q, q_inv);
  SubMulAddLimbPortable<uint64_t>(dst + k, y + k, x + k, a + k, z + k, n - k, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void SubMulAddScaledLimbAvx512U64(
    uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a, const uint64_t* z,
    uint64_t c, int n, uint64_t q, uint64_t q_inv) {
  const int k = q < kBelow62 ? SubMulAddScaledBody<OpsU64<true>>(dst, y, x, a, z, c, n, q, q_inv)
                             : SubMulAddScaledBody<OpsU64<false>>(dst, y, x, a, z, c, n, q, q_inv);
  SubMulAddScaledLimbPortable<uint64_t>(dst + k, y + k, x + k, a + k, z + k, c, n - k, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void AddScaledLimbAvx512U64(
    uint64_t* dst, const uint64_t* x, uint64_t c, int n, uint64_t q, uint64_t q_inv) {
  const int k = q < kBelow62 ? AddScaledBody<OpsU64<true>>(dst, x, c, n, q, q_inv)
                             : AddScaledBody<OpsU64<false>>(dst, x, c, n, q, q_inv);
  AddScaledLimbPortable<uint64_t>(dst + k, x + k, c, n - k, q, q_inv);
}

// Eight errors sign-extended to 64 bits; negative lanes gain q.
__attribute__((target("avx512f,avx512dq"))) void SignedToResidueLimbAvx512U64(uint64_t* out,
                                                                              const int32_t* e,
                                                                              int n, uint64_t q) {
  // Set is the same in both instantiations and is used here only for the broadcast of q.
  const __m512i vq = OpsU64<true>::Set(q);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    // Reads 32 bytes, eight int32_t errors, and sign-extends each into a 64-bit lane.
    const __m512i v =
        _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + k)));
    // AVX-512F has the 64-bit arithmetic shift, so the shift by 63 gives the negative-lane mask
    // directly. For example, e = -3, q = 97 gives 2^64 - 3 + 97, which wraps to 94.
    Store(out + k, _mm512_add_epi64(v, _mm512_and_si512(_mm512_srai_epi64(v, 63), vq)));
  }
  // At most seven words remain for the portable twin, starting at offset k.
  SignedToResidueLimbPortable<uint64_t>(out + k, e + k, n - k, q);
}

}  // namespace talvorn::client_ops

#pragma GCC pop_options
#pragma GCC diagnostic pop
