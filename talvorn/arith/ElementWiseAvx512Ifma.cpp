// AVX-512 IFMA Montgomery loops of 64-bit words for primes below 2^50.
//
// The 52-bit multiply-add gives a Montgomery reduction by 2^52; MontMul
// divides by 2^64. So each product takes two 52-bit reductions:
// x = a*b*2^-52 mod q (in [0, 2q)), then x * (2^40 mod q) * 2^-52, which is
// a*b*2^-64 mod q again in [0, 2q), and one conditional subtraction. The
// residue is unique, so the words equal the portable ones.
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
#pragma GCC target("avx512f,avx512ifma")

namespace talvorn::element_wise {
namespace {

// The per-prime constants: q, -q^-1 mod 2^52 and 2^40 mod q.
struct Ifma52 {
  __m512i q;
  __m512i q_neg_inv;
  __m512i r40;

  Ifma52(uint64_t prime, uint64_t q_inv) {
    const uint64_t mask52 = (uint64_t{1} << 52) - 1;
    q = _mm512_set1_epi64(static_cast<long long>(prime));
    q_neg_inv = _mm512_set1_epi64(static_cast<long long>((0 - q_inv) & mask52));
    r40 = _mm512_set1_epi64(static_cast<long long>((uint64_t{1} << 40) % prime));
  }
};

// x*y*2^-52 mod q in [0, 2q) for x, y < 2q < 2^51: with m = -lo52(x*y)/q
// mod 2^52, x*y + m*q is a multiple of 2^52 whose quotient is
// hi52(x*y) + hi52(m*q), plus one exactly when lo52(x*y) is not 0.
inline __m512i Reduce52(__m512i x, __m512i y, const Ifma52& k) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i lo = _mm512_madd52lo_epu64(zero, x, y);
  const __m512i hi = _mm512_madd52hi_epu64(zero, x, y);
  const __m512i m = _mm512_madd52lo_epu64(zero, lo, k.q_neg_inv);
  const __m512i carry = _mm512_maskz_set1_epi64(_mm512_test_epi64_mask(lo, lo), 1);
  return _mm512_madd52hi_epu64(_mm512_add_epi64(hi, carry), m, k.q);
}

inline __m512i MontMul8(__m512i a, __m512i b, const Ifma52& k) {
  const __m512i x = Reduce52(Reduce52(a, b, k), k.r40, k);
  return _mm512_min_epu64(x, _mm512_sub_epi64(x, k.q));
}

}  // namespace

__attribute__((target("avx512f,avx512ifma"))) void MultLimbAvx512IfmaU64(
    uint64_t* dst, const uint64_t* a, const uint64_t* b, int n, uint64_t q, uint64_t q_inv) {
  const Ifma52 k(q, q_inv);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    _mm512_storeu_si512(dst + i, MontMul8(va, vb, k));
  }
  MultLimbPortable<uint64_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512ifma"))) void MulAddLimbAvx512IfmaU64(
    uint64_t* dst, const uint64_t* c, const uint64_t* a, const uint64_t* b, int n, uint64_t q,
    uint64_t q_inv) {
  const Ifma52 k(q, q_inv);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i vc = _mm512_loadu_si512(c + i);
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    const __m512i s = _mm512_add_epi64(MontMul8(vc, va, k), vb);
    _mm512_storeu_si512(dst + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, k.q)));
  }
  MulAddLimbPortable<uint64_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

}  // namespace talvorn::element_wise

#pragma GCC pop_options
#pragma GCC diagnostic pop
