// AVX2 one-limb transforms: 8 lanes of 32-bit words, the high halves of the
// Shoup quotient products taken from even and odd lanes separately; 4 lanes
// of 64-bit words, every product built from 32x32-bit ones.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/NTTInternal.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "talvorn/arith/NTTAvx2Lanes.h"
#include "talvorn/arith/NTTVectorDriver.h"

namespace talvorn::cpu_ntt {
namespace {

struct Avx2U32Ops {
  using T = uint32_t;
  using Vec = __m256i;
  static constexpr int kLanes = 8;
  static constexpr bool kRadix4 = false;

  static Vec Load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }
  static void Store(T* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<Vec*>(p), v); }
  static Vec Set1(T x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static Vec Add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
  static Vec Min(Vec a, Vec b) { return _mm256_min_epu32(a, b); }
  static Vec Quotient(Vec wp) { return wp; }
  static Vec MulLazy(Vec y, Vec w, Vec wp, Vec q) {
    const Vec even = _mm256_mul_epu32(y, wp);
    const Vec odd = _mm256_mul_epu32(_mm256_srli_epi64(y, 32), _mm256_srli_epi64(wp, 32));
    const Vec quot = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
    return _mm256_sub_epi32(_mm256_mullo_epi32(y, w), _mm256_mullo_epi32(quot, q));
  }
  // Words below 2^31, so the signed comparison is the unsigned one.
  static Vec Center(Vec v, Vec q, Vec half) {
    return _mm256_sub_epi32(v, _mm256_and_si256(_mm256_cmpgt_epi32(v, half), q));
  }
  // Index bit 3 selects b; the lane permute reads the low three bits.
  static Vec Perm2(Vec a, Vec idx, Vec b) {
    const Vec from_a = _mm256_permutevar8x32_epi32(a, idx);
    const Vec from_b = _mm256_permutevar8x32_epi32(b, idx);
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(from_a),
                                                _mm256_castsi256_ps(from_b),
                                                _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28))));
  }
  static Vec Perm1(Vec idx, Vec a) { return _mm256_permutevar8x32_epi32(a, idx); }
};

// kApprox (q < 2^62 only) as for the AVX-512 words: the quotient drops the
// carry out of the middle partial products, falls short by up to 2, and one
// conditional subtraction of 2q brings the product from [0, 4q) to [0, 2q).
template <bool kApprox>
struct Avx2U64Ops : Avx2U64Lanes {
  static constexpr bool kRadix4 = false;

  static Vec Quotient(Vec wp) { return wp; }
  static Vec MulHi(Vec a, Vec b) {
    const Vec ah = _mm256_srli_epi64(a, 32);
    const Vec bh = _mm256_srli_epi64(b, 32);
    const Vec lh = _mm256_mul_epu32(a, bh);
    const Vec hl = _mm256_mul_epu32(ah, b);
    const Vec hh = _mm256_mul_epu32(ah, bh);
    if constexpr (kApprox) {
      return _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
                              _mm256_srli_epi64(hl, 32));
    }
    const Vec lo32 = _mm256_set1_epi64x(0xffffffffLL);
    const Vec ll = _mm256_mul_epu32(a, b);
    // Bits 32..95 of the product; their carry completes the high word.
    const Vec mid =
        _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, lo32)),
                         _mm256_and_si256(hl, lo32));
    return _mm256_add_epi64(
        _mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
        _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
  }
  // y * w - quot * q modulo 2^64 from the low words of the partial products:
  // the cross terms of both products meet in one shift.
  static Vec MulLazy(Vec y, Vec w, Vec wp, Vec q) {
    const Vec quot = MulHi(y, wp);
    const Vec low = _mm256_sub_epi64(_mm256_mul_epu32(y, w), _mm256_mul_epu32(quot, q));
    const Vec cross =
        _mm256_sub_epi64(_mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(y, 32), w),
                                          _mm256_mul_epu32(y, _mm256_srli_epi64(w, 32))),
                         _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(quot, 32), q),
                                          _mm256_mul_epu32(quot, _mm256_srli_epi64(q, 32))));
    const Vec r = _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
    if constexpr (kApprox) return Min(r, _mm256_sub_epi64(r, _mm256_add_epi64(q, q)));
    return r;
  }
};

}  // namespace

__attribute__((target("avx2"))) void NttForwardAvx2U32(uint32_t* a,
                                                       const PrimeTwiddles<uint32_t>& tw, int n,
                                                       bool to_montgomery) {
  if (n < 2 * Avx2U32Ops::kLanes) return NttForwardPortable<uint32_t>(a, tw, n, to_montgomery);
  if (tw.harvey) {
    ForwardVector<Avx2U32Ops, true>(a, tw, n, to_montgomery);
  } else {
    ForwardVector<Avx2U32Ops, false>(a, tw, n, to_montgomery);
  }
}

__attribute__((target("avx2"))) void NttInverseAvx2U32(uint32_t* a,
                                                       const PrimeTwiddles<uint32_t>& tw, int n,
                                                       uint32_t scale, FinalReduce mode) {
  if (n < 2 * Avx2U32Ops::kLanes) return NttInversePortable<uint32_t>(a, tw, n, scale, mode);
  if (tw.harvey) {
    InverseVector<Avx2U32Ops, true>(a, tw, n, scale, mode);
  } else {
    InverseVector<Avx2U32Ops, false>(a, tw, n, scale, mode);
  }
}

__attribute__((target("avx2"))) void NttForwardAvx2U64(uint64_t* a,
                                                       const PrimeTwiddles<uint64_t>& tw, int n,
                                                       bool to_montgomery) {
  if (n < 2 * Avx2U64Lanes::kLanes) return NttForwardPortable<uint64_t>(a, tw, n, to_montgomery);
  if (tw.harvey) {
    ForwardVector<Avx2U64Ops<true>, true>(a, tw, n, to_montgomery);
  } else {
    ForwardVector<Avx2U64Ops<false>, false>(a, tw, n, to_montgomery);
  }
}

__attribute__((target("avx2"))) void NttInverseAvx2U64(uint64_t* a,
                                                       const PrimeTwiddles<uint64_t>& tw, int n,
                                                       uint64_t scale, FinalReduce mode) {
  if (n < 2 * Avx2U64Lanes::kLanes) return NttInversePortable<uint64_t>(a, tw, n, scale, mode);
  if (tw.harvey) {
    InverseVector<Avx2U64Ops<true>, true>(a, tw, n, scale, mode);
  } else {
    InverseVector<Avx2U64Ops<false>, false>(a, tw, n, scale, mode);
  }
}

}  // namespace talvorn::cpu_ntt

#pragma GCC pop_options
