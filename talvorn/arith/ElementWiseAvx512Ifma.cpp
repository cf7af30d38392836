// AVX-512 IFMA Montgomery loops of 64-bit words: one form for primes below
// 2^50, and a two-digit form for primes below 2^62.
//
// The 52-bit multiply-add gives a Montgomery reduction by 2^52; MontMul
// divides by 2^64. So each product takes two 52-bit reductions
// (MontMulIfma52 in MontMulVectorOps.h): a*b*2^-52, then times 2^40 mod q
// with another 2^-52, which is a*b*2^-64 mod q again. The residue is unique,
// so the words equal the portable ones.
//
// Below 2^62 the operands take two 52-bit digits (the high one below 2^10),
// and the division by 2^64 is a reduction by 2^52 followed by one by 2^12
// (MontMulIfma62U64x8 below).
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/MontMulVectorOps.h"

// GCC 12's AVX-512 intrinsics pass a self-initialised "undefined" vector as
// the unused merge source, which -Wmaybe-uninitialized reports at every
// inlined use (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512ifma")

namespace talvorn::element_wise {

using montgomery_simd::Ifma52Constants;
using montgomery_simd::MakeIfma52Constants;
using montgomery_simd::MontMulIfma52;

__attribute__((target("avx512f,avx512dq,avx512ifma"))) void MultLimbAvx512IfmaU64(
    uint64_t* dst, const uint64_t* a, const uint64_t* b, int n, uint64_t q, uint64_t q_inv) {
  const Ifma52Constants k = MakeIfma52Constants(q, q_inv);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i a0 = _mm512_loadu_si512(a + i), a1 = _mm512_loadu_si512(a + i + 8);
    const __m512i b0 = _mm512_loadu_si512(b + i), b1 = _mm512_loadu_si512(b + i + 8);
    _mm512_storeu_si512(dst + i, MontMulIfma52(a0, b0, k));
    _mm512_storeu_si512(dst + i + 8, MontMulIfma52(a1, b1, k));
  }
  for (; i + 8 <= n; i += 8) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    _mm512_storeu_si512(dst + i, MontMulIfma52(va, vb, k));
  }
  MultLimbPortable<uint64_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512dq,avx512ifma"))) void MulAddLimbAvx512IfmaU64(
    uint64_t* dst, const uint64_t* c, const uint64_t* a, const uint64_t* b, int n, uint64_t q,
    uint64_t q_inv) {
  const Ifma52Constants k = MakeIfma52Constants(q, q_inv);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i c0 = _mm512_loadu_si512(c + i), c1 = _mm512_loadu_si512(c + i + 8);
    const __m512i a0 = _mm512_loadu_si512(a + i), a1 = _mm512_loadu_si512(a + i + 8);
    const __m512i s0 = _mm512_add_epi64(MontMulIfma52(c0, a0, k), _mm512_loadu_si512(b + i));
    const __m512i s1 = _mm512_add_epi64(MontMulIfma52(c1, a1, k), _mm512_loadu_si512(b + i + 8));
    _mm512_storeu_si512(dst + i, _mm512_min_epu64(s0, _mm512_sub_epi64(s0, k.q)));
    _mm512_storeu_si512(dst + i + 8, _mm512_min_epu64(s1, _mm512_sub_epi64(s1, k.q)));
  }
  for (; i + 8 <= n; i += 8) {
    const __m512i vc = _mm512_loadu_si512(c + i);
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    const __m512i s = _mm512_add_epi64(MontMulIfma52(vc, va, k), vb);
    _mm512_storeu_si512(dst + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, k.q)));
  }
  MulAddLimbPortable<uint64_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

namespace {

// Constants of the two-digit product: q, its high digit q >> 52, and
// -q^-1 mod 2^52 (the low 12 bits of which serve the second reduction).
struct Ifma62Constants {
  __m512i q;
  __m512i q_hi;
  __m512i neg_q_inv52;
};

__attribute__((target("avx512f,avx512dq,avx512ifma"))) inline Ifma62Constants MakeIfma62Constants(
    uint64_t q, uint64_t q_inv) {
  return {_mm512_set1_epi64(static_cast<long long>(q)),
          _mm512_set1_epi64(static_cast<long long>(q >> 52)),
          _mm512_set1_epi64(static_cast<long long>((0 - q_inv) & ((uint64_t{1} << 52) - 1)))};
}

// a*b*2^-64 mod q in [0, q) for a, b in [0, q), q odd below 2^62.
//
// IFMA reads the low 52 bits of each multiplicand, so a itself stands for
// its low digit a0 and a >> 52 is its high digit a1 (below 2^10); likewise
// b and q. The product is held as d0 + d1*2^52 + d2*2^104 with
//   d0 = lo(a0 b0), d1 = hi(a0 b0) + lo(a0 b1) + lo(a1 b0),
//   d2 = hi(a0 b1) + hi(a1 b0) + a1 b1,
// lo/hi being the low and high 52 bits of a 104-bit product.
// First reduction: m0 = d0 * (-q^-1) mod 2^52 makes d0 + lo(m0 q0) either 0
// (d0 = 0) or exactly 2^52, so that sum contributes min(d0, 1) to d1, and
// (t + m0 q) / 2^52 = d1 + d2*2^52 with hi(m0 q0) and the whole m0 q1
// (below 2^62, one 64-bit multiply, measured faster than its two 52-bit
// halves) added into d1, which so stays below 2^63; it need not be a 52-bit
// digit, since only its low 12 bits enter a multiplication below.
// Second reduction: m1 = d1 * (-q^-1) mod 2^12; d1 + lo(m1 q0) is then a
// multiple of 2^12 (the rest of t + m0 q + 2^52 m1 q is a multiple of 2^52),
// so the quotient by 2^64 is (d1 + lo(m1 q0)) >> 12 plus d2 << 40 with
// m1 q's high pieces added into d2, which stays below 2^24. The quotient
// is below (q^2 + 2^52 q + 2^64 q) / 2^64 < 2q, so one subtraction of q
// finishes it. The residue is unique, so the words
// are those of the portable product.
__attribute__((target("avx512f,avx512dq,avx512ifma"), always_inline)) inline __m512i
MontMulIfma62U64x8(__m512i a, __m512i b, const Ifma62Constants& k) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i a1 = _mm512_srli_epi64(a, 52);
  const __m512i b1 = _mm512_srli_epi64(b, 52);
  const __m512i d0 = _mm512_madd52lo_epu64(zero, a, b);
  __m512i d1 = _mm512_madd52hi_epu64(zero, a, b);
  d1 = _mm512_madd52lo_epu64(d1, a, b1);
  d1 = _mm512_madd52lo_epu64(d1, a1, b);
  __m512i d2 = _mm512_madd52hi_epu64(zero, a, b1);
  d2 = _mm512_madd52hi_epu64(d2, a1, b);
  d2 = _mm512_madd52lo_epu64(d2, a1, b1);
  const __m512i m0 = _mm512_madd52lo_epu64(zero, d0, k.neg_q_inv52);
  d1 = _mm512_madd52hi_epu64(d1, m0, k.q);
  d1 = _mm512_add_epi64(d1, _mm512_mullo_epi64(m0, k.q_hi));
  d1 = _mm512_add_epi64(d1, _mm512_min_epu64(d0, _mm512_set1_epi64(1)));
  const __m512i m1 =
      _mm512_and_si512(_mm512_madd52lo_epu64(zero, d1, k.neg_q_inv52), _mm512_set1_epi64(0xFFF));
  const __m512i low = _mm512_madd52lo_epu64(d1, m1, k.q);
  d2 = _mm512_madd52hi_epu64(d2, m1, k.q);
  d2 = _mm512_madd52lo_epu64(d2, m1, k.q_hi);
  const __m512i v = _mm512_add_epi64(_mm512_srli_epi64(low, 12), _mm512_slli_epi64(d2, 40));
  return _mm512_min_epu64(v, _mm512_sub_epi64(v, k.q));
}

}  // namespace

// One vector per step: unrolling measured slower on this form.
__attribute__((target("avx512f,avx512dq,avx512ifma"))) void MultLimbAvx512Ifma62U64(
    uint64_t* dst, const uint64_t* a, const uint64_t* b, int n, uint64_t q, uint64_t q_inv) {
  const Ifma62Constants k = MakeIfma62Constants(q, q_inv);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    _mm512_storeu_si512(dst + i, MontMulIfma62U64x8(va, vb, k));
  }
  MultLimbPortable<uint64_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512dq,avx512ifma"))) void MulAddLimbAvx512Ifma62U64(
    uint64_t* dst, const uint64_t* c, const uint64_t* a, const uint64_t* b, int n, uint64_t q,
    uint64_t q_inv) {
  const Ifma62Constants k = MakeIfma62Constants(q, q_inv);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i vc = _mm512_loadu_si512(c + i);
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    const __m512i s = _mm512_add_epi64(MontMulIfma62U64x8(vc, va, k), vb);
    _mm512_storeu_si512(dst + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, k.q)));
  }
  MulAddLimbPortable<uint64_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

}  // namespace talvorn::element_wise

#pragma GCC pop_options
#pragma GCC diagnostic pop
