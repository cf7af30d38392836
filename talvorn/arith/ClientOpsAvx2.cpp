// AVX2 encryption loops: eight 32-bit lanes for the products
// (MontMulVectorOps.h), and the error conversion for both word widths.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/MontMulVectorOps.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace talvorn::client_ops {
namespace {

constexpr int kLanes = 8;

__attribute__((target("avx2"), always_inline)) inline __m256i Load(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"), always_inline)) inline void Store(uint32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

}  // namespace

using montgomery_simd::AddModU32x8;
using montgomery_simd::MontMulU32x8;
using montgomery_simd::SubModU32x8;

__attribute__((target("avx2"))) void SubMulLimbAvx2U32(uint32_t* dst, const uint32_t* y,
                                                       const uint32_t* x, const uint32_t* a, int n,
                                                       uint32_t q, uint32_t q_inv) {
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i vq_inv = _mm256_set1_epi32(static_cast<int>(q_inv));
  int k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    const __m256i t = MontMulU32x8(Load(x + k), Load(a + k), vq, vq_inv);
    Store(dst + k, SubModU32x8(Load(y + k), t, vq));
  }
  SubMulLimbPortable<uint32_t>(dst + k, y + k, x + k, a + k, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void SubMulAddLimbAvx2U32(uint32_t* dst, const uint32_t* y,
                                                          const uint32_t* x, const uint32_t* a,
                                                          const uint32_t* z, int n, uint32_t q,
                                                          uint32_t q_inv) {
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i vq_inv = _mm256_set1_epi32(static_cast<int>(q_inv));
  int k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    const __m256i t = MontMulU32x8(Load(x + k), Load(a + k), vq, vq_inv);
    Store(dst + k, AddModU32x8(SubModU32x8(Load(y + k), t, vq), Load(z + k), vq));
  }
  SubMulAddLimbPortable<uint32_t>(dst + k, y + k, x + k, a + k, z + k, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void SubMulAddScaledLimbAvx2U32(uint32_t* dst, const uint32_t* y,
                                                                const uint32_t* x,
                                                                const uint32_t* a,
                                                                const uint32_t* z, uint32_t c,
                                                                int n, uint32_t q, uint32_t q_inv) {
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i vq_inv = _mm256_set1_epi32(static_cast<int>(q_inv));
  const __m256i vc = _mm256_set1_epi32(static_cast<int>(c));
  int k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    const __m256i t = MontMulU32x8(Load(x + k), Load(a + k), vq, vq_inv);
    const __m256i g = MontMulU32x8(vc, Load(z + k), vq, vq_inv);
    Store(dst + k, AddModU32x8(SubModU32x8(Load(y + k), t, vq), g, vq));
  }
  SubMulAddScaledLimbPortable<uint32_t>(dst + k, y + k, x + k, a + k, z + k, c, n - k, q, q_inv);
}

__attribute__((target("avx2"))) void AddScaledLimbAvx2U32(uint32_t* dst, const uint32_t* x,
                                                          uint32_t c, int n, uint32_t q,
                                                          uint32_t q_inv) {
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i vq_inv = _mm256_set1_epi32(static_cast<int>(q_inv));
  const __m256i vc = _mm256_set1_epi32(static_cast<int>(c));
  int k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    Store(dst + k, AddModU32x8(Load(dst + k), MontMulU32x8(vc, Load(x + k), vq, vq_inv), vq));
  }
  AddScaledLimbPortable<uint32_t>(dst + k, x + k, c, n - k, q, q_inv);
}

// Negative lanes gain q: the arithmetic shift of the sign gives the mask.
__attribute__((target("avx2"))) void SignedToResidueLimbAvx2U32(uint32_t* out, const int32_t* e,
                                                                int n, uint32_t q) {
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  int k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + k));
    Store(out + k, _mm256_add_epi32(v, _mm256_and_si256(_mm256_srai_epi32(v, 31), vq)));
  }
  SignedToResidueLimbPortable<uint32_t>(out + k, e + k, n - k, q);
}

// Four lanes: each error sign-extended to 64 bits first.
__attribute__((target("avx2"))) void SignedToResidueLimbAvx2U64(uint64_t* out, const int32_t* e,
                                                                int n, uint64_t q) {
  const __m256i vq = _mm256_set1_epi64x(static_cast<long long>(q));
  const __m256i zero = _mm256_setzero_si256();
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256i v =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + k)));
    const __m256i negative = _mm256_cmpgt_epi64(zero, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_add_epi64(v, _mm256_and_si256(negative, vq)));
  }
  SignedToResidueLimbPortable<uint64_t>(out + k, e + k, n - k, q);
}

}  // namespace talvorn::client_ops

#pragma GCC pop_options
