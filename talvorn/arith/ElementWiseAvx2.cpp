// AVX2 Montgomery loops: eight 32-bit lanes, even and odd lanes multiplied
// apart into 64-bit products, and four 64-bit lanes whose products are
// reduced digit by digit (MontMulVectorOps.h), in a shorter form for primes
// below 2^62.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/MontMulVectorOps.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace talvorn::element_wise {
namespace {

// A 256-bit register holds eight 32-bit words.
constexpr int kLanes = 8;

}  // namespace

using montgomery_simd::MontMulU32x8;

// Whole vectors of eight words are processed first, and the last n % 8 words go to the scalar
// loop. Example: n = 13 takes one vector for words 0..7 and the scalar loop for words 8..12. When
// n is a multiple of 8, the scalar call gets a count of 0 and writes nothing.
__attribute__((target("avx2"))) void MultLimbAvx2U32(uint32_t* dst, const uint32_t* a,
                                                     const uint32_t* b, int n, uint32_t q,
                                                     uint32_t q_inv) {
  // The casts to int keep the bit pattern of q and q_inv in every lane.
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
    // If s < q, then s - q wraps to a large unsigned value and the minimum keeps s. Otherwise s -
    // q is the smaller value and is kept. Example with q = 17: s = 20 gives 3, while s = 5 stays
    // 5, since 5 - 17 wraps to 2^32 - 12.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_min_epu32(s, _mm256_sub_epi32(s, vq)));
  }
  MulAddLimbPortable<uint32_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

namespace {

using montgomery_simd::MontU64x4Constants;

// Unaligned load and store, so limbs need no 32-byte alignment.
TALVORN_MONT_AVX2 __m256i Load(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
TALVORN_MONT_AVX2 void Store(uint64_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The 64-bit loops over one product form; they return the words done. The
// product loop takes two vectors per step (measured faster; the
// multiply-add gained nothing from it).
template <bool kBelow62>
__attribute__((target("avx2"))) int MultBody(uint64_t* dst, const uint64_t* a, const uint64_t* b,
                                             int n, const MontU64x4Constants& k) {
  int i = 0;
  // Eight words per step, then four per step below. The returned i is a multiple of 4, leaving at
  // most three words for the scalar tail. Example: n = 13 takes 8 words here, 4 in the next loop,
  // and returns 12.
  for (; i + 8 <= n; i += 8) {
    const __m256i a0 = Load(a + i), a1 = Load(a + i + 4);
    const __m256i b0 = Load(b + i), b1 = Load(b + i + 4);
    Store(dst + i, montgomery_simd::MontMulU64x4<kBelow62>(a0, b0, k));
    Store(dst + i + 4, montgomery_simd::MontMulU64x4<kBelow62>(a1, b1, k));
  }
  for (; i + 4 <= n; i += 4) {
    Store(dst + i, montgomery_simd::MontMulU64x4<kBelow62>(Load(a + i), Load(b + i), k));
  }
  return i;
}

// Four words per step. The Montgomery product and b are added and reduced by AddModU64x4. Like
// MultBody, it returns the words done, a multiple of 4.
template <bool kBelow62>
__attribute__((target("avx2"))) int MulAddBody(uint64_t* dst, const uint64_t* c, const uint64_t* a,
                                               const uint64_t* b, int n,
                                               const MontU64x4Constants& k) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i product = montgomery_simd::MontMulU64x4<kBelow62>(Load(c + i), Load(a + i), k);
    Store(dst + i, montgomery_simd::AddModU64x4(product, Load(b + i), k.q));
  }
  return i;
}

constexpr uint64_t kBelow62 = uint64_t{1} << 62;

}  // namespace

// The vector constants are built once per call. The product form is picked by q: primes below 2^62
// take the shorter form. The scalar loop finishes the words the vector body leaves.
__attribute__((target("avx2"))) void MultLimbAvx2U64(uint64_t* dst, const uint64_t* a,
                                                     const uint64_t* b, int n, uint64_t q,
                                                     uint64_t q_inv) {
  const MontU64x4Constants k = montgomery_simd::MakeMontU64x4Constants(q, q_inv);
  const int i = q < kBelow62 ? MultBody<true>(dst, a, b, n, k) : MultBody<false>(dst, a, b, n, k);
  MultLimbPortable<uint64_t>(dst + i, a + i, b + i, n - i, q, q_inv);
}

// Same split as MultLimbAvx2U64, applied to the multiply-add. The scalar tail repeats the
// AddModU64x4 reduction with one conditional subtraction.
__attribute__((target("avx2"))) void MulAddLimbAvx2U64(uint64_t* dst, const uint64_t* c,
                                                       const uint64_t* a, const uint64_t* b, int n,
                                                       uint64_t q, uint64_t q_inv) {
  const MontU64x4Constants k = montgomery_simd::MakeMontU64x4Constants(q, q_inv);
  const int i =
      q < kBelow62 ? MulAddBody<true>(dst, c, a, b, n, k) : MulAddBody<false>(dst, c, a, b, n, k);
  MulAddLimbPortable<uint64_t>(dst + i, c + i, a + i, b + i, n - i, q, q_inv);
}

}  // namespace talvorn::element_wise

#pragma GCC pop_options
