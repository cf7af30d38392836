// AVX2 one-limb transform of 64-bit words for primes below 2^50, the lazy
// products in double precision: lazy values stay below 4q < 2^52, so every
// word is exact as a double, and an FMA gives the rounding error of a
// product, which makes y * w exact as a sum of two doubles.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/NTTInternal.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma")

#include "talvorn/arith/NTTAvx2Lanes.h"
#include "talvorn/arith/NTTVectorDriver.h"

namespace talvorn::cpu_ntt {
namespace {

struct Avx2FmaOps : Avx2U64Lanes {
  static constexpr bool kRadix4 = false;

  // Min(x, x - m) for words x and m below 2^52, without a blend: where
  // x >= m both are non-negative doubles as bit patterns, ordered as the
  // words; where x < m the difference wraps to at least 2^64 - 2^52, a NaN,
  // and the minimum of a NaN and a number is the second operand. Words below
  // 2^52 are denormals as doubles: this holds only with DAZ off, which the
  // entry points below ensure (the blend on the top bit holds in any mode
  // but has half the minimum's throughput on some CPUs).
  static Vec Min(Vec x, Vec d) {
    return _mm256_castpd_si256(_mm256_min_pd(_mm256_castsi256_pd(d), _mm256_castsi256_pd(x)));
  }

  // The 52-bit Shoup quotient wp52 = floor(w * 2^52 / q) = wp >> 12, held as
  // the double wp52 * 2^-52: the mantissa of 1 + wp52 * 2^-52, less one.
  static Vec Quotient(Vec wp) {
    const __m256d one = _mm256_set1_pd(1.0);
    const Vec bits = _mm256_or_si256(_mm256_srli_epi64(wp, 12), _mm256_castpd_si256(one));
    return _mm256_castpd_si256(_mm256_sub_pd(_mm256_castsi256_pd(bits), one));
  }

  // y < 2^52, w and the quotient wp52 of w as from Quotient, q < 2^50.
  // Shoup's quotient Q = floor(y * wp52 / 2^52) leaves y * w - Q * q in
  // [0, 2q). y * wp52 / 2^52 + 2^52 rounded once (an FMA) is 2^52 plus the
  // nearest integer to y * wp52 / 2^52: Q or Q + 1. Then y * w - quot * q,
  // exact as h + l less quot * q (an integer below 2^53 at each step), lies
  // in [-q, 2q), and a negative one takes q.
  static Vec MulLazy(Vec y, Vec w, Vec wp, Vec q) {
    const __m256d two52 = _mm256_set1_pd(0x1p52);
    const __m256d yd = ToDouble(y);
    const __m256d wd = ToDouble(w);
    const __m256d qd = ToDouble(q);
    const __m256d quot = _mm256_sub_pd(_mm256_fmadd_pd(yd, _mm256_castsi256_pd(wp), two52), two52);
    const __m256d h = _mm256_mul_pd(yd, wd);
    const __m256d l = _mm256_fmsub_pd(yd, wd, h);
    const Vec r = FromDouble(_mm256_add_pd(_mm256_fnmadd_pd(quot, qd, h), l));
    // r + q where r is negative, else r.
    return Min(_mm256_add_epi64(r, q), r);
  }

 private:
  // Words below 2^52 as doubles: the word is the mantissa of 2^52 plus it.
  static __m256d ToDouble(Vec x) {
    const __m256d two52 = _mm256_set1_pd(0x1p52);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, _mm256_castpd_si256(two52))),
                         two52);
  }
  // Integers in (-2^51, 2^51) as two's-complement words: 1.5 * 2^52 plus
  // the value keeps the exponent, so the mantissas differ by the value.
  static Vec FromDouble(__m256d x) {
    const __m256d bias = _mm256_set1_pd(0x1.8p52);
    return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(x, bias)), _mm256_castpd_si256(bias));
  }
};

}  // namespace

// Both transforms run in the default floating-point environment (Min needs
// DAZ off), whatever the caller has set.
__attribute__((target("avx2,fma"))) void NttForwardAvx2FmaU64(uint64_t* a,
                                                              const PrimeTwiddles<uint64_t>& tw,
                                                              int n, bool to_montgomery) {
  const prng::DefaultFloatEnvironmentScope default_environment;
  if (n < 2 * Avx2FmaOps::kLanes) return NttForwardPortable<uint64_t>(a, tw, n, to_montgomery);
  ForwardVector<Avx2FmaOps, true>(a, tw, n, to_montgomery);
}

__attribute__((target("avx2,fma"))) void NttInverseAvx2FmaU64(uint64_t* a,
                                                              const PrimeTwiddles<uint64_t>& tw,
                                                              int n, uint64_t scale,
                                                              FinalReduce mode) {
  const prng::DefaultFloatEnvironmentScope default_environment;
  if (n < 2 * Avx2FmaOps::kLanes) return NttInversePortable<uint64_t>(a, tw, n, scale, mode);
  InverseVector<Avx2FmaOps, true>(a, tw, n, scale, mode);
}

}  // namespace talvorn::cpu_ntt

#pragma GCC pop_options
