// AVX-512 Montgomery loops: sixteen 32-bit lanes, and eight 64-bit lanes
// whose double-width products are assembled from 32-bit halves
// (MontMulVectorOps.h), in a shorter form for primes below 2^62.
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
#pragma GCC target("avx512f,avx512dq")

namespace talvorn::element_wise {

using montgomery_simd::MontMulU32x16;
using montgomery_simd::MontMulU64x8;

// Computes sixteen words per step with MontMulU32x16, then hands the rest to the portable twin
// from index i. For n = 37 the loop runs at i = 0 and 16 and leaves i = 32, so the portable loop
// takes the last 5 words. For n <= 0 the loop never runs and the portable loop gets n itself,
// which writes nothing.
__attribute__((target("avx512f,avx512dq"))) void MultLimbAvx512U32(uint32_t* dst, const uint32_t* a,
                                                                   const uint32_t* b, int n,
                                                                   uint32_t q, uint32_t q_inv) {
  // The casts only adapt the values to the signed parameter of the broadcast; the lanes hold the
  // same 32-bit patterns.
  const __m512i vq = _mm512_set1_epi32(static_cast<int>(q));
  const __m512i vq_inv = _mm512_set1_epi32(static_cast<int>(q_inv));
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    _mm512_storeu_si512(dst + i, MontMulU32x16(va, vb, vq, vq_inv));
  }
  MultLimbPortable<uint32_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

// Same stepping as MultLimbAvx512U32, but each lane computes MontMul(c, a) + b reduced mod q, and
// the same portable tail follows.
__attribute__((target("avx512f,avx512dq"))) void MulAddLimbAvx512U32(uint32_t* dst,
                                                                     const uint32_t* c,
                                                                     const uint32_t* a,
                                                                     const uint32_t* b, int n,
                                                                     uint32_t q, uint32_t q_inv) {
  const __m512i vq = _mm512_set1_epi32(static_cast<int>(q));
  const __m512i vq_inv = _mm512_set1_epi32(static_cast<int>(q_inv));
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i vc = _mm512_loadu_si512(c + i);
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    // With q below 2^31 and both terms in [0, q), the sum stays below 2q and cannot wrap 32 bits.
    const __m512i s = _mm512_add_epi32(MontMulU32x16(vc, va, vq, vq_inv), vb);
    // Conditional subtraction without a branch: if s >= q then s - q is the smaller value;
    // otherwise s - q wraps to a huge unsigned value and min keeps s. With q = 7, s = 9 gives 2,
    // and s = 5 gives 5.
    _mm512_storeu_si512(dst + i, _mm512_min_epu32(s, _mm512_sub_epi32(s, vq)));
  }
  MulAddLimbPortable<uint32_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

namespace {

// The 64-bit loops over one product form: MontMulU64x8 for every q, or its
// shorter form below 2^62.
using MontMul64 = __m512i (*)(__m512i, __m512i, __m512i, __m512i);

// The product form is a compile-time argument, so each instantiation calls one fixed function. It
// returns i, the first word left undone, which is a multiple of 8; the caller finishes from there.
template <MontMul64 kMul>
__attribute__((target("avx512f,avx512dq"))) int MultBody(uint64_t* dst, const uint64_t* a,
                                                         const uint64_t* b, int n, uint64_t q,
                                                         uint64_t q_inv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vq_inv = _mm512_set1_epi64(static_cast<long long>(q_inv));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    _mm512_storeu_si512(dst + i, kMul(va, vb, vq, vq_inv));
  }
  return i;
}

// Same pattern as MultBody: it adds b to the product and reduces once per lane with the min trick.
// A q below 2^63 keeps the sum below 2^64.
template <MontMul64 kMul>
__attribute__((target("avx512f,avx512dq"))) int MulAddBody(uint64_t* dst, const uint64_t* c,
                                                           const uint64_t* a, const uint64_t* b,
                                                           int n, uint64_t q, uint64_t q_inv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vq_inv = _mm512_set1_epi64(static_cast<long long>(q_inv));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i vc = _mm512_loadu_si512(c + i);
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    const __m512i s = _mm512_add_epi64(kMul(vc, va, vq, vq_inv), vb);
    _mm512_storeu_si512(dst + i, _mm512_min_epu64(s, _mm512_sub_epi64(s, vq)));
  }
  return i;
}

// q below this threshold may use the shorter product form.
constexpr uint64_t kBelow62 = uint64_t{1} << 62;

}  // namespace

// The form is chosen once per call from q, so every lane of every step uses the same product. The
// portable twin then finishes from the returned index.
__attribute__((target("avx512f,avx512dq"))) void MultLimbAvx512U64(uint64_t* dst, const uint64_t* a,
                                                                   const uint64_t* b, int n,
                                                                   uint64_t q, uint64_t q_inv) {
  const int i = q < kBelow62
                    ? MultBody<montgomery_simd::MontMulU64x8Below62>(dst, a, b, n, q, q_inv)
                    : MultBody<MontMulU64x8>(dst, a, b, n, q, q_inv);
  MultLimbPortable<uint64_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512dq"))) void MulAddLimbAvx512U64(uint64_t* dst,
                                                                     const uint64_t* c,
                                                                     const uint64_t* a,
                                                                     const uint64_t* b, int n,
                                                                     uint64_t q, uint64_t q_inv) {
  // Same choice and tail as MultLimbAvx512U64, for the multiply-add.
  const int i = q < kBelow62
                    ? MulAddBody<montgomery_simd::MontMulU64x8Below62>(dst, c, a, b, n, q, q_inv)
                    : MulAddBody<MontMulU64x8>(dst, c, a, b, n, q, q_inv);
  MulAddLimbPortable<uint64_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

}  // namespace talvorn::element_wise

#pragma GCC pop_options
#pragma GCC diagnostic pop
