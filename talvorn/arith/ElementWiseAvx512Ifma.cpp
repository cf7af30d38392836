// AVX-512 IFMA Montgomery loops of 64-bit words for primes below 2^50.
//
// The 52-bit multiply-add gives a Montgomery reduction by 2^52; MontMul
// divides by 2^64. So each product takes two 52-bit reductions
// (MontMulIfma52 in MontMulVectorOps.h): a*b*2^-52, then times 2^40 mod q
// with another 2^-52, which is a*b*2^-64 mod q again. The residue is unique,
// so the words equal the portable ones.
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
  for (; i + 8 <= n; i += 8) {
    const __m512i vc = _mm512_loadu_si512(c + i);
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    const __m512i s = _mm512_add_epi64(MontMulIfma52(vc, va, k), vb);
    _mm512_storeu_si512(dst + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, k.q)));
  }
  MulAddLimbPortable<uint64_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

}  // namespace talvorn::element_wise

#pragma GCC pop_options
#pragma GCC diagnostic pop
