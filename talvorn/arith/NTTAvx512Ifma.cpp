// AVX-512 IFMA one-limb transform of 64-bit words for primes below 2^50:
// lazy values stay below 4q < 2^52, so the 52-bit multiply-add forms the
// Shoup products directly.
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
#pragma GCC target("avx512f,avx512ifma")

#include "talvorn/arith/NTTVectorDriver.h"

namespace talvorn::cpu_ntt {
namespace {

struct IfmaOps {
  using T = uint64_t;
  using Vec = __m512i;
  static constexpr int kLanes = 8;
  static constexpr bool kRadix4 = true;

  static Vec Load(const T* p) { return _mm512_loadu_si512(p); }
  static void Store(T* p, Vec v) { _mm512_storeu_si512(p, v); }
  static Vec Set1(T x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  static Vec Add(Vec a, Vec b) { return _mm512_add_epi64(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm512_sub_epi64(a, b); }
  static Vec Min(Vec a, Vec b) { return _mm512_min_epu64(a, b); }
  // floor(w * 2^52 / q) = floor(w * 2^64 / q) / 2^12.
  static Vec Quotient(Vec wp) { return _mm512_srli_epi64(wp, 12); }
  // y, w, wp below 2^52, wp a 52-bit Shoup quotient: the quotient is
  // floor(y * wp / 2^52) and the result, in [0, 2q), is exact modulo 2^52.
  static Vec MulLazy(Vec y, Vec w, Vec wp, Vec q) {
    const Vec zero = _mm512_setzero_si512();
    const Vec quot = _mm512_madd52hi_epu64(zero, y, wp);
    const Vec prod = _mm512_madd52lo_epu64(zero, y, w);
    const Vec sub = _mm512_madd52lo_epu64(zero, quot, q);
    return _mm512_and_si512(_mm512_sub_epi64(prod, sub), _mm512_set1_epi64((1LL << 52) - 1));
  }
  static Vec Center(Vec v, Vec q, Vec half) {
    return _mm512_mask_sub_epi64(v, _mm512_cmpgt_epu64_mask(v, half), v, q);
  }
  static Vec Perm2(Vec a, Vec idx, Vec b) { return _mm512_permutex2var_epi64(a, idx, b); }
  static Vec Perm1(Vec idx, Vec a) { return _mm512_permutexvar_epi64(idx, a); }
};

}  // namespace

__attribute__((target("avx512f,avx512ifma"))) void NttForwardAvx512IfmaU64(
    uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, bool to_montgomery) {
  if (n < 2 * IfmaOps::kLanes) return NttForwardPortable<uint64_t>(a, tw, n, to_montgomery);
  ForwardVector<IfmaOps, true>(a, tw, n, to_montgomery);
}

__attribute__((target("avx512f,avx512ifma"))) void NttInverseAvx512IfmaU64(
    uint64_t* a, const PrimeTwiddles<uint64_t>& tw, int n, uint64_t scale, FinalReduce mode) {
  if (n < 2 * IfmaOps::kLanes) return NttInversePortable<uint64_t>(a, tw, n, scale, mode);
  InverseVector<IfmaOps, true>(a, tw, n, scale, mode);
}

}  // namespace talvorn::cpu_ntt

#pragma GCC pop_options
#pragma GCC diagnostic pop
