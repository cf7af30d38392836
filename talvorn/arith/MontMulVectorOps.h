// Internal to the arithmetic back-ends: the Montgomery product and the
// modular sum and difference on vector registers, shared by the element-wise
// and encryption loops. Each helper carries the target of the back-end that
// uses it, so it inlines only into functions compiled for that target. Not
// installed.
#pragma once

#include <cstdint>

// GCC 12 warns inside its own AVX-512 headers (their "undefined" vectors
// initialise themselves); the warning concerns no code of ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#define TALVORN_MONT_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define TALVORN_MONT_AVX512 __attribute__((target("avx512f,avx512dq"), always_inline)) inline
#define TALVORN_MONT_IFMA \
  __attribute__((target("avx512f,avx512dq,avx512ifma"), always_inline)) inline

namespace talvorn::montgomery_simd {

// ---- AVX2, eight 32-bit lanes; q odd below 2^31, operands in [0, q). ----

// MontMul on eight lanes. The low halves of t = a*b and of m*q agree, so
// t - m*q holds hi(t) - hi(m*q) in its high half; a negative difference is
// taken up by q through the unsigned minimum of u and u + q.
TALVORN_MONT_AVX2 __m256i MontMulU32x8(__m256i a, __m256i b, __m256i q, __m256i q_inv) {
  const __m256i t_even = _mm256_mul_epu32(a, b);
  const __m256i t_odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  const __m256i m_even = _mm256_mul_epu32(t_even, q_inv);
  const __m256i m_odd = _mm256_mul_epu32(t_odd, q_inv);
  const __m256i u_even = _mm256_sub_epi64(t_even, _mm256_mul_epi32(m_even, q));
  const __m256i u_odd = _mm256_sub_epi64(t_odd, _mm256_mul_epi32(m_odd, q));
  const __m256i u = _mm256_blend_epi32(_mm256_srli_epi64(u_even, 32), u_odd, 0xAA);
  return _mm256_min_epu32(u, _mm256_add_epi32(u, q));
}

// (a + b) mod q and (a - b) mod q: the unsigned minimum keeps the one of
// s and s -/+ q that did not wrap.
TALVORN_MONT_AVX2 __m256i AddModU32x8(__m256i a, __m256i b, __m256i q) {
  const __m256i s = _mm256_add_epi32(a, b);
  return _mm256_min_epu32(s, _mm256_sub_epi32(s, q));
}
TALVORN_MONT_AVX2 __m256i SubModU32x8(__m256i a, __m256i b, __m256i q) {
  const __m256i d = _mm256_sub_epi32(a, b);
  return _mm256_min_epu32(d, _mm256_add_epi32(d, q));
}

// ---- AVX2, four 64-bit lanes; q odd below 2^63, operands in [0, q). ----
//
// AVX2 multiplies only 32x32 -> 64 bits, so MontMul (a*b*2^-64 mod q) runs
// as two Montgomery rounds by B = 2^32 on 32-bit digits: a = a0 + a1 B,
// b = b0 + b1 B, q = q0 + q1 B. Each round takes m = (low digit) * (-q^-1)
// mod B, which makes the low digit of t + m*q vanish, and divides by B.
// After both rounds t + (m0 + m1 B) q < q^2 + B^2 q, so the quotient lies in
// [0, 2q) and one subtraction of q ends it. The residue is unique, so the
// words are those of the portable product.

// The per-prime constants: q, its high digit q >> 32, and -q^-1 mod 2^64,
// whose low digit is -q^-1 mod B.
struct MontU64x4Constants {
  __m256i q;
  __m256i q_hi;
  __m256i neg_q_inv;
};

TALVORN_MONT_AVX2 MontU64x4Constants MakeMontU64x4Constants(uint64_t q, uint64_t q_inv) {
  return {_mm256_set1_epi64x(static_cast<long long>(q)),
          _mm256_set1_epi64x(static_cast<long long>(q >> 32)),
          _mm256_set1_epi64x(static_cast<long long>(0 - q_inv))};
}

// Lanes of x where the sign bit of `select` is set, of y elsewhere.
TALVORN_MONT_AVX2 __m256i SelectBySignU64x4(__m256i select, __m256i x, __m256i y) {
  return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(y), _mm256_castsi256_pd(x),
                                              _mm256_castsi256_pd(select)));
}

// r - q where r >= q, else r, for r in [0, 2q): r - q lies in [-q, q), so
// its sign tells.
TALVORN_MONT_AVX2 __m256i ReduceOnceU64x4(__m256i r, __m256i q) {
  const __m256i v = _mm256_sub_epi64(r, q);
  return SelectBySignU64x4(v, r, v);
}

// MontMul on four 64-bit lanes. kBelow62: q < 2^62, a shorter form.
//
// The digit products p_ij = a_i b_j and m q_j are exact 64-bit words. Where
// the low digits of x and y sum to 0 mod B they sum to 0 (x's is 0) or to B,
// so (x + y) / B = hi(x) + hi(y) + [lo(x) != 0], and hi(x) + [lo(x) != 0] =
// (x + B - 1) >> 32 while that does not wrap.
// Round 1: d1 = (p00 + m0 q0) / B + p01 + p10 + m0 q1, with p11 B above it.
// Below 2^62 every high digit is below 2^30, so d1 < 3 * 2^62 + 2^33 and
// p00 + B - 1, d1 + B - 1 do not wrap. At 2^62 and above d1 can pass 2^64:
// it is kept as x + s (x < 2^63 + 2^33, s = p01 + p10 < 2^64), and the low
// digits of x, s and m1 q0 sum to 0, B or 2B, which gives the carry.
// Round 2: (d1 + p11 B + m1 q) / B = (d1 + m1 q0) / B + p11 + m1 q1.
template <bool kBelow62>
TALVORN_MONT_AVX2 __m256i MontMulU64x4(__m256i a, __m256i b, const MontU64x4Constants& k) {
  const __m256i digit = _mm256_set1_epi64x(0xFFFFFFFF);  // also B - 1
  // The high digits moved down by a dword shuffle (the multiplies read only
  // the low dword of each lane), which leaves the shift ports to the rest.
  const __m256i a1 = _mm256_shuffle_epi32(a, 0xF5);
  const __m256i b1 = _mm256_shuffle_epi32(b, 0xF5);
  const __m256i p00 = _mm256_mul_epu32(a, b);
  const __m256i s = _mm256_add_epi64(_mm256_mul_epu32(a, b1), _mm256_mul_epu32(a1, b));
  const __m256i p11 = _mm256_mul_epu32(a1, b1);
  const __m256i m0 = _mm256_mul_epu32(p00, k.neg_q_inv);  // m0 is its low digit
  const __m256i x =
      _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(_mm256_add_epi64(p00, digit), 32),
                                        _mm256_srli_epi64(_mm256_mul_epu32(m0, k.q), 32)),
                       _mm256_mul_epu32(m0, k.q_hi));
  const __m256i d1 = _mm256_add_epi64(x, s);  // d1 mod 2^64
  const __m256i m1 = _mm256_mul_epu32(d1, k.neg_q_inv);
  __m256i high;  // (d1 + m1 q0) / B without the high digit of m1 q0
  if constexpr (kBelow62) {
    high = _mm256_srli_epi64(_mm256_add_epi64(d1, digit), 32);
  } else {
    const __m256i low_sum =
        _mm256_add_epi64(_mm256_and_si256(x, digit), _mm256_and_si256(s, digit));
    high = _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(s, 32)),
                            _mm256_srli_epi64(_mm256_add_epi64(low_sum, digit), 32));
  }
  const __m256i r =
      _mm256_add_epi64(_mm256_add_epi64(high, _mm256_srli_epi64(_mm256_mul_epu32(m1, k.q), 32)),
                       _mm256_add_epi64(p11, _mm256_mul_epu32(m1, k.q_hi)));
  return ReduceOnceU64x4(r, k.q);
}

// (a + b) mod q and (a - b) mod q on four 64-bit lanes.
TALVORN_MONT_AVX2 __m256i AddModU64x4(__m256i a, __m256i b, __m256i q) {
  return ReduceOnceU64x4(_mm256_add_epi64(a, b), q);
}
TALVORN_MONT_AVX2 __m256i SubModU64x4(__m256i a, __m256i b, __m256i q) {
  const __m256i d = _mm256_sub_epi64(a, b);
  return SelectBySignU64x4(d, _mm256_add_epi64(d, q), d);
}

// ---- AVX-512, sixteen 32-bit lanes (q < 2^31) or eight 64-bit lanes
// (q < 2^63); operands in [0, q). ----

// MontMul on sixteen 32-bit lanes, as the AVX2 form.
TALVORN_MONT_AVX512 __m512i MontMulU32x16(__m512i a, __m512i b, __m512i q, __m512i q_inv) {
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
TALVORN_MONT_AVX512 __m512i MulHiU64x8(__m512i x, __m512i y) {
  const __m512i x_hi = _mm512_srli_epi64(x, 32);
  const __m512i y_hi = _mm512_srli_epi64(y, 32);
  const __m512i ll = _mm512_mul_epu32(x, y);
  const __m512i lh = _mm512_mul_epu32(x, y_hi);
  const __m512i hl = _mm512_mul_epu32(x_hi, y);
  const __m512i hh = _mm512_mul_epu32(x_hi, y_hi);
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  // Carry out of the low word: the high half of ll plus the low halves of
  // the cross products stays below 3 * 2^32.
  const __m512i mid =
      _mm512_add_epi64(_mm512_srli_epi64(ll, 32),
                       _mm512_add_epi64(_mm512_and_si512(lh, low32), _mm512_and_si512(hl, low32)));
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(mid, 32)),
                          _mm512_add_epi64(_mm512_srli_epi64(lh, 32), _mm512_srli_epi64(hl, 32)));
}

// MontMul on eight 64-bit lanes: m = lo(a*b) * q_inv, u = hi(a*b) - hi(m*q)
// with m signed, then u + q where u < 0. The signed high word is the
// unsigned one less q where m < 0; there u is never negative, so taking the
// unsigned high word gives u - q in [-q, 0), which the same unsigned
// minimum of v and v + q brings back to u.
TALVORN_MONT_AVX512 __m512i MontMulU64x8(__m512i a, __m512i b, __m512i q, __m512i q_inv) {
  const __m512i t_hi = MulHiU64x8(a, b);
  const __m512i m = _mm512_mullo_epi64(_mm512_mullo_epi64(a, b), q_inv);
  const __m512i v = _mm512_sub_epi64(t_hi, MulHiU64x8(m, q));
  return _mm512_min_epu64(v, _mm512_add_epi64(v, q));
}

// MontMul on eight 64-bit lanes for q < 2^62, the same words in fewer steps.
// With a, b < 2^62 the two cross products of a*b and the carry word sum
// below 2^64 (mid), so hi(a*b) needs no split and lo(a*b) is the low half of
// ll under the low half of mid, no 64-bit product; for hi(m*q) (m a whole
// word, only q_hi below 2^30) the cross product m_hi * q_lo is split, the
// other is not.
TALVORN_MONT_AVX512 __m512i MontMulU64x8Below62(__m512i a, __m512i b, __m512i q, __m512i q_inv) {
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i a_hi = _mm512_srli_epi64(a, 32);
  const __m512i b_hi = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b);
  const __m512i t_mid =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_mul_epu32(a, b_hi)),
                       _mm512_mul_epu32(a_hi, b));
  const __m512i t_hi = _mm512_add_epi64(_mm512_mul_epu32(a_hi, b_hi), _mm512_srli_epi64(t_mid, 32));
  // (t_mid << 32) | (ll & low32), bit by bit: take ll where low32 is set.
  const __m512i t_lo = _mm512_ternarylogic_epi64(low32, ll, _mm512_slli_epi64(t_mid, 32), 0xCA);
  const __m512i m = _mm512_mullo_epi64(t_lo, q_inv);
  const __m512i m_hi = _mm512_srli_epi64(m, 32);
  const __m512i q_hi = _mm512_srli_epi64(q, 32);
  const __m512i hl = _mm512_mul_epu32(m_hi, q);
  const __m512i mq_mid = _mm512_add_epi64(
      _mm512_add_epi64(_mm512_srli_epi64(_mm512_mul_epu32(m, q), 32), _mm512_mul_epu32(m, q_hi)),
      _mm512_and_si512(hl, low32));
  const __m512i mq_hi =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(m_hi, q_hi), _mm512_srli_epi64(hl, 32)),
                       _mm512_srli_epi64(mq_mid, 32));
  const __m512i v = _mm512_sub_epi64(t_hi, mq_hi);
  return _mm512_min_epu64(v, _mm512_add_epi64(v, q));
}

TALVORN_MONT_AVX512 __m512i AddModU32x16(__m512i a, __m512i b, __m512i q) {
  const __m512i s = _mm512_add_epi32(a, b);
  return _mm512_min_epu32(s, _mm512_sub_epi32(s, q));
}
TALVORN_MONT_AVX512 __m512i SubModU32x16(__m512i a, __m512i b, __m512i q) {
  const __m512i d = _mm512_sub_epi32(a, b);
  return _mm512_min_epu32(d, _mm512_add_epi32(d, q));
}
TALVORN_MONT_AVX512 __m512i AddModU64x8(__m512i a, __m512i b, __m512i q) {
  const __m512i s = _mm512_add_epi64(a, b);
  return _mm512_min_epu64(s, _mm512_sub_epi64(s, q));
}
TALVORN_MONT_AVX512 __m512i SubModU64x8(__m512i a, __m512i b, __m512i q) {
  const __m512i d = _mm512_sub_epi64(a, b);
  return _mm512_min_epu64(d, _mm512_add_epi64(d, q));
}

// ---- AVX-512 IFMA, eight 64-bit lanes, q odd below 2^50. ----

// The per-prime constants of the IFMA product: q, q^-1 mod 2^52 and
// 2^40 mod q (for the second reduction: 2^-52 * 2^40 = 2^-12).
struct Ifma52Constants {
  __m512i q;
  __m512i q_inv52;
  __m512i r40;
};

TALVORN_MONT_IFMA Ifma52Constants MakeIfma52Constants(uint64_t q, uint64_t q_inv) {
  return {_mm512_set1_epi64(static_cast<long long>(q)),
          _mm512_set1_epi64(static_cast<long long>(q_inv & ((uint64_t{1} << 52) - 1))),
          _mm512_set1_epi64(static_cast<long long>((uint64_t{1} << 40) % q))};
}

// x*y*2^-52 mod q, in (-q, q) as a signed word, for x, y < 2^52 with
// x*y < q * 2^52. m = lo52(x*y) * q^-1 mod 2^52 makes m*q agree with x*y on
// the low 52 bits, so (x*y - m*q) / 2^52 is hi52(x*y) - hi52(m*q) exactly,
// no carry to track; both terms are below q.
TALVORN_MONT_IFMA __m512i Reduce52Signed(__m512i x, __m512i y, const Ifma52Constants& k) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i lo = _mm512_madd52lo_epu64(zero, x, y);
  const __m512i hi = _mm512_madd52hi_epu64(zero, x, y);
  const __m512i m = _mm512_madd52lo_epu64(zero, lo, k.q_inv52);
  return _mm512_sub_epi64(hi, _mm512_madd52hi_epu64(zero, m, k.q));
}

// MontMul (a*b*2^-64 mod q in [0, q)) for a, b in [0, q): a*b*2^-52 lifted
// to (0, 2q), times 2^40 mod q with a second 2^-52 (2q * q < q * 2^52), and
// the sign fixed as in MontMulU64x8. The residue is unique, so the words are
// those of the portable product.
TALVORN_MONT_IFMA __m512i MontMulIfma52(__m512i a, __m512i b, const Ifma52Constants& k) {
  const __m512i x = _mm512_add_epi64(Reduce52Signed(a, b, k), k.q);
  const __m512i v = Reduce52Signed(x, k.r40, k);
  return _mm512_min_epu64(v, _mm512_add_epi64(v, k.q));
}

}  // namespace talvorn::montgomery_simd
