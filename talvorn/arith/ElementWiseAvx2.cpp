// AVX2 Montgomery loops of 32-bit words: eight lanes, even and odd lanes
// multiplied apart into 64-bit products.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/ElementWiseInternal.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace talvorn::element_wise {
namespace {

constexpr int kLanes = 8;

// MontMul on eight lanes. The low halves of t = a*b and of m*q agree, so
// t - m*q holds hi(t) - hi(m*q) in its high half; a negative difference is
// taken up by q through the unsigned minimum of u and u + q.
inline __m256i MontMul8(__m256i a, __m256i b, __m256i q, __m256i q_inv) {
  const __m256i t_even = _mm256_mul_epu32(a, b);
  const __m256i t_odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  const __m256i m_even = _mm256_mul_epu32(t_even, q_inv);
  const __m256i m_odd = _mm256_mul_epu32(t_odd, q_inv);
  const __m256i u_even = _mm256_sub_epi64(t_even, _mm256_mul_epi32(m_even, q));
  const __m256i u_odd = _mm256_sub_epi64(t_odd, _mm256_mul_epi32(m_odd, q));
  const __m256i u = _mm256_blend_epi32(_mm256_srli_epi64(u_even, 32), u_odd, 0xAA);
  return _mm256_min_epu32(u, _mm256_add_epi32(u, q));
}

}  // namespace

__attribute__((target("avx2"))) void MultLimbAvx2U32(uint32_t* dst, const uint32_t* a,
                                                     const uint32_t* b, int n, uint32_t q,
                                                     uint32_t q_inv) {
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i vq_inv = _mm256_set1_epi32(static_cast<int>(q_inv));
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), MontMul8(va, vb, vq, vq_inv));
  }
  MultLimbPortable<uint32_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

__attribute__((target("avx2"))) void MulAddLimbAvx2U32(uint32_t* dst, const uint32_t* c,
                                                       const uint32_t* a, const uint32_t* b,
                                                       int n, uint32_t q, uint32_t q_inv) {
  const __m256i vq = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i vq_inv = _mm256_set1_epi32(static_cast<int>(q_inv));
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i s = _mm256_add_epi32(MontMul8(vc, va, vq, vq_inv), vb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_min_epu32(s, _mm256_sub_epi32(s, vq)));
  }
  MulAddLimbPortable<uint32_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

}  // namespace talvorn::element_wise

#pragma GCC pop_options
