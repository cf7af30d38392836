// AVX-512 one-limb transforms: 16 lanes of 32-bit words (AVX-512F) and 8
// lanes of 64-bit words (AVX-512F and DQ, the 64x64-bit high product built
// from four 32-bit products), over the shared stage loops.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/NTTInternal.h"

// GCC 12's AVX-512 intrinsics pass a self-initialised "undefined" vector as
// the unused merge source, which -Wmaybe-uninitialized reports at every
// inlined use (GCC bug 105593) as a possibly or plainly uninitialised use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")

#include "talvorn/arith/NTTVectorDriver.h"

namespace talvorn::cpu_ntt {
namespace {

struct Avx512U32Ops {
  using T = uint32_t;
  using Vec = __m512i;
  static constexpr int kLanes = 16;
  static constexpr bool kRadix4 = false;

  static Vec Load(const T* p) { return _mm512_loadu_si512(p); }
  static void Store(T* p, Vec v) { _mm512_storeu_si512(p, v); }
  static Vec Set1(T x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static Vec Add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
  static Vec Min(Vec a, Vec b) { return _mm512_min_epu32(a, b); }
  static Vec Quotient(Vec wp) { return wp; }
  static Vec MulLazy(Vec y, Vec w, Vec wp, Vec q) {
    const Vec even = _mm512_mul_epu32(y, wp);
    const Vec odd = _mm512_mul_epu32(_mm512_srli_epi64(y, 32), _mm512_srli_epi64(wp, 32));
    const Vec quot = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even, 32), odd);
    return _mm512_sub_epi32(_mm512_mullo_epi32(y, w), _mm512_mullo_epi32(quot, q));
  }
  static Vec Center(Vec v, Vec q, Vec half) {
    return _mm512_mask_sub_epi32(v, _mm512_cmpgt_epu32_mask(v, half), v, q);
  }
  static Vec Perm2(Vec a, Vec idx, Vec b) { return _mm512_permutex2var_epi32(a, idx, b); }
  static Vec Perm1(Vec idx, Vec a) { return _mm512_permutexvar_epi32(idx, a); }
};

// kApprox (q < 2^62 only): the quotient drops the carry out of the middle
// partial products, so it may fall short by up to 2 and the lazy product
// lands in [0, 4q); one conditional subtraction of 2q brings it back to
// [0, 2q). Three 32-bit products instead of four.
template <bool kApprox>
struct Avx512U64Ops {
  using T = uint64_t;
  using Vec = __m512i;
  static constexpr int kLanes = 8;
  static constexpr bool kRadix4 = false;

  static Vec Load(const T* p) { return _mm512_loadu_si512(p); }
  static void Store(T* p, Vec v) { _mm512_storeu_si512(p, v); }
  static Vec Set1(T x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  static Vec Add(Vec a, Vec b) { return _mm512_add_epi64(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm512_sub_epi64(a, b); }
  static Vec Min(Vec a, Vec b) { return _mm512_min_epu64(a, b); }
  static Vec Quotient(Vec wp) { return wp; }
  static Vec MulHi(Vec a, Vec b) {
    const Vec lo32 = _mm512_set1_epi64(0xffffffffLL);
    const Vec ah = _mm512_srli_epi64(a, 32);
    const Vec bh = _mm512_srli_epi64(b, 32);
    const Vec lh = _mm512_mul_epu32(a, bh);
    const Vec hl = _mm512_mul_epu32(ah, b);
    const Vec hh = _mm512_mul_epu32(ah, bh);
    if constexpr (kApprox) {
      return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                              _mm512_srli_epi64(hl, 32));
    }
    const Vec ll = _mm512_mul_epu32(a, b);
    // Bits 32..95 of the product; their carry completes the high word.
    const Vec mid =
        _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, lo32)),
                         _mm512_and_si512(hl, lo32));
    return _mm512_add_epi64(
        _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
        _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
  }
  static Vec MulLazy(Vec y, Vec w, Vec wp, Vec q) {
    const Vec quot = MulHi(y, wp);
    const Vec r = _mm512_sub_epi64(_mm512_mullo_epi64(y, w), _mm512_mullo_epi64(quot, q));
    if constexpr (kApprox) {
      const Vec two_q = _mm512_add_epi64(q, q);
      return _mm512_min_epu64(r, _mm512_sub_epi64(r, two_q));
    }
    return r;
  }
  static Vec Center(Vec v, Vec q, Vec half) {
    return _mm512_mask_sub_epi64(v, _mm512_cmpgt_epu64_mask(v, half), v, q);
  }
  static Vec Perm2(Vec a, Vec idx, Vec b) { return _mm512_permutex2var_epi64(a, idx, b); }
  static Vec Perm1(Vec idx, Vec a) { return _mm512_permutexvar_epi64(idx, a); }
};

}  // namespace

__attribute__((target("avx512f,avx512dq"))) void NttForwardAvx512U32(
    uint32_t* a, const PrimeTwiddles<uint32_t>& tw, int n, bool to_montgomery) {
  if (n < 2 * Avx512U32Ops::kLanes) return NttForwardPortable<uint32_t>(a, tw, n, to_montgomery);
  if (tw.harvey) {
    ForwardVector<Avx512U32Ops, true>(a, tw, n, to_montgomery);
  } else {
    ForwardVector<Avx512U32Ops, false>(a, tw, n, to_montgomery);
  }
}

__attribute__((target("avx512f,avx512dq"))) void NttInverseAvx512U32(
    uint32_t* a, const PrimeTwiddles<uint32_t>& tw, int n, uint32_t scale, FinalReduce mode) {
  if (n < 2 * Avx512U32Ops::kLanes) return NttInversePortable<uint32_t>(a, tw, n, scale, mode);
  if (tw.harvey) {
    InverseVector<Avx512U32Ops, true>(a, tw, n, scale, mode);
  } else {
    InverseVector<Avx512U32Ops, false>(a, tw, n, scale, mode);
  }
}

__attribute__((target("avx512f,avx512dq"))) void NttForwardAvx512U64(
    uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, bool to_montgomery) {
  if (n < 2 * 8) return NttForwardPortable<uint64_t>(a, tw, n, to_montgomery);
  if (tw.harvey) {
    ForwardVector<Avx512U64Ops<true>, true>(a, tw, n, to_montgomery);
  } else {
    ForwardVector<Avx512U64Ops<false>, false>(a, tw, n, to_montgomery);
  }
}

__attribute__((target("avx512f,avx512dq"))) void NttInverseAvx512U64(
    uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, uint64_t scale, FinalReduce mode) {
  if (n < 2 * 8) return NttInversePortable<uint64_t>(a, tw, n, scale, mode);
  if (tw.harvey) {
    InverseVector<Avx512U64Ops<true>, true>(a, tw, n, scale, mode);
  } else {
    InverseVector<Avx512U64Ops<false>, false>(a, tw, n, scale, mode);
  }
}

}  // namespace talvorn::cpu_ntt

#pragma GCC pop_options
#pragma GCC diagnostic pop
