// AVX-512 Montgomery loops: sixteen 32-bit lanes, and eight 64-bit lanes
// whose double-width products are assembled from 32-bit halves.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/ElementWiseInternal.h"

// GCC 12's AVX-512 intrinsics pass a self-initialised "undefined" vector as
// the unused merge source, which -Wmaybe-uninitialized reports at every
// inlined use (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")

namespace talvorn::element_wise {
namespace {

// MontMul on sixteen 32-bit lanes, as the AVX2 form: the low halves of
// t = a*b and m*q agree, so t - m*q holds the difference of the high halves.
inline __m512i MontMul16(__m512i a, __m512i b, __m512i q, __m512i q_inv) {
  const __m512i t_even = _mm512_mul_epu32(a, b);
  const __m512i t_odd = _mm512_mul_epu32(_mm512_srli_epi64(a, 32), _mm512_srli_epi64(b, 32));
  const __m512i m_even = _mm512_mul_epu32(t_even, q_inv);
  const __m512i m_odd = _mm512_mul_epu32(t_odd, q_inv);
  const __m512i u_even = _mm512_sub_epi64(t_even, _mm512_mul_epi32(m_even, q));
  const __m512i u_odd = _mm512_sub_epi64(t_odd, _mm512_mul_epi32(m_odd, q));
  const __m512i u = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(u_even, 32), u_odd);
  return _mm512_min_epu32(u, _mm512_add_epi32(u, q));
}

// High 64 bits of the unsigned 128-bit products x*y, lane by lane, from the
// four 32-bit partial products. lo(x*y) is not needed by the callers.
inline __m512i MulHiU64(__m512i x, __m512i y) {
  const __m512i x_hi = _mm512_srli_epi64(x, 32);
  const __m512i y_hi = _mm512_srli_epi64(y, 32);
  const __m512i ll = _mm512_mul_epu32(x, y);
  const __m512i lh = _mm512_mul_epu32(x, y_hi);
  const __m512i hl = _mm512_mul_epu32(x_hi, y);
  const __m512i hh = _mm512_mul_epu32(x_hi, y_hi);
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  // Carry out of the low word: the high half of ll plus the low halves of
  // the cross products stays below 3 * 2^32.
  const __m512i mid = _mm512_add_epi64(
      _mm512_srli_epi64(ll, 32),
      _mm512_add_epi64(_mm512_and_si512(lh, low32), _mm512_and_si512(hl, low32)));
  return _mm512_add_epi64(
      _mm512_add_epi64(hh, _mm512_srli_epi64(mid, 32)),
      _mm512_add_epi64(_mm512_srli_epi64(lh, 32), _mm512_srli_epi64(hl, 32)));
}

// MontMul on eight 64-bit lanes: m = lo(a*b) * q_inv, u = hi(a*b) - hi(m*q)
// with m signed, then u + q where u < 0. The signed high word is the
// unsigned one less q where m < 0; there u is never negative, so taking the
// unsigned high word gives u - q in [-q, 0), which the same unsigned
// minimum of v and v + q brings back to u.
inline __m512i MontMul8(__m512i a, __m512i b, __m512i q, __m512i q_inv) {
  const __m512i t_hi = MulHiU64(a, b);
  const __m512i m = _mm512_mullo_epi64(_mm512_mullo_epi64(a, b), q_inv);
  const __m512i v = _mm512_sub_epi64(t_hi, MulHiU64(m, q));
  return _mm512_min_epu64(v, _mm512_add_epi64(v, q));
}

}  // namespace

__attribute__((target("avx512f,avx512dq"))) void MultLimbAvx512U32(uint32_t* dst,
                                                                   const uint32_t* a,
                                                                   const uint32_t* b, int n,
                                                                   uint32_t q, uint32_t q_inv) {
  const __m512i vq = _mm512_set1_epi32(static_cast<int>(q));
  const __m512i vq_inv = _mm512_set1_epi32(static_cast<int>(q_inv));
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    _mm512_storeu_si512(dst + i, MontMul16(va, vb, vq, vq_inv));
  }
  MultLimbPortable<uint32_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void MulAddLimbAvx512U32(
    uint32_t* dst, const uint32_t* c, const uint32_t* a, const uint32_t* b, int n, uint32_t q,
    uint32_t q_inv) {
  const __m512i vq = _mm512_set1_epi32(static_cast<int>(q));
  const __m512i vq_inv = _mm512_set1_epi32(static_cast<int>(q_inv));
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i vc = _mm512_loadu_si512(c + i);
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    const __m512i s = _mm512_add_epi32(MontMul16(vc, va, vq, vq_inv), vb);
    _mm512_storeu_si512(dst + i, _mm512_min_epu32(s, _mm512_sub_epi32(s, vq)));
  }
  MulAddLimbPortable<uint32_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void MultLimbAvx512U64(uint64_t* dst,
                                                                   const uint64_t* a,
                                                                   const uint64_t* b, int n,
                                                                   uint64_t q, uint64_t q_inv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vq_inv = _mm512_set1_epi64(static_cast<long long>(q_inv));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    _mm512_storeu_si512(dst + i, MontMul8(va, vb, vq, vq_inv));
  }
  MultLimbPortable<uint64_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void MulAddLimbAvx512U64(
    uint64_t* dst, const uint64_t* c, const uint64_t* a, const uint64_t* b, int n, uint64_t q,
    uint64_t q_inv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vq_inv = _mm512_set1_epi64(static_cast<long long>(q_inv));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i vc = _mm512_loadu_si512(c + i);
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    const __m512i s = _mm512_add_epi64(MontMul8(vc, va, vq, vq_inv), vb);
    _mm512_storeu_si512(dst + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, vq)));
  }
  MulAddLimbPortable<uint64_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

}  // namespace talvorn::element_wise

#pragma GCC pop_options
#pragma GCC diagnostic pop
