// AVX2 Montgomery loops of 32-bit words: eight lanes, even and odd lanes
// multiplied apart into 64-bit products (MontMulVectorOps.h).
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/MontMulVectorOps.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace talvorn::element_wise {
namespace {

constexpr int kLanes = 8;

}  // namespace

using montgomery_simd::MontMulU32x8;

__attribute__((target("avx2"))) void MultLimbAvx2U32(uint32_t* dst, const uint32_t* a,
                                                     const uint32_t* b, int n, uint32_t q,
                                                     uint32_t q_inv) {
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i vq_inv = _mm256_set1_epi32(static_cast<int>(q_inv));
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), MontMulU32x8(va, vb, vq, vq_inv));
  }
  MultLimbPortable<uint32_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

__attribute__((target("avx2"))) void MulAddLimbAvx2U32(uint32_t* dst, const uint32_t* c,
                                                       const uint32_t* a, const uint32_t* b, int n,
                                                       uint32_t q, uint32_t q_inv) {
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i vq_inv = _mm256_set1_epi32(static_cast<int>(q_inv));
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i s = _mm256_add_epi32(MontMulU32x8(vc, va, vq, vq_inv), vb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_min_epu32(s, _mm256_sub_epi32(s, vq)));
  }
  MulAddLimbPortable<uint32_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

}  // namespace talvorn::element_wise

#pragma GCC pop_options
