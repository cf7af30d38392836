// Keccak-f[1600] on 8 states at once with AVX-512F (one 512-bit vector holds
// the same word of the 8 states; vprolq rotates, vpternlogq fuses the
// three-input steps), and the word samplers with vector compression.
#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "talvorn/prng/Fips202Internal.h"
#include "talvorn/prng/KeccakLanesInternal.h"

namespace talvorn::prng {
namespace {

// GCC 12 reports its own intrinsics' placeholder operands as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f")

struct Avx512Ops {
  static __m512i Xor(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
  // Truth table 0x96: a ^ b ^ c.
  static __m512i Xor3(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);
  }
  // Truth table 0xD2: a ^ (~b & c).
  static __m512i AndNotXor(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0xD2);
  }
  template <int R>
  static __m512i RotateLeft(__m512i a) {
    return _mm512_rol_epi64(a, R);
  }
  static __m512i Broadcast(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
};

}  // namespace
}  // namespace talvorn::prng

#include "talvorn/prng/KeccakLanesRounds.h"

namespace talvorn::prng {

__attribute__((target("avx512f"))) void KeccakF1600x8Avx512(uint64_t* states) {
  __m512i a[25];
#pragma GCC unroll 25
  for (int w = 0; w < 25; ++w) a[w] = _mm512_load_si512(states + 8 * w);
  keccak_rounds::Permute<Avx512Ops>(a);
#pragma GCC unroll 25
  for (int w = 0; w < 25; ++w) _mm512_store_si512(states + 8 * w, a[w]);
}

// Eight words of the eight states: three rounds of two-source permutations
// (pairs of words, then fours, then eights) turn the vectors of one word of
// every state into vectors of eight words of one state; the last group
// stores only its `words` words.
__attribute__((target("avx512f"))) void SqueezeLanes8Avx512(const uint64_t* states, uint8_t* out,
                                                            int64_t stride, int words) {
  const __m512i pair_lo = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i pair_hi = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  const __m512i four_lo = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i four_hi = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  const __m512i eight_lo = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
  const __m512i eight_hi = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
  for (int w0 = 0; w0 < words; w0 += 8) {
    const int here = words - w0 < 8 ? words - w0 : 8;
    __m512i v[8];
    for (int w = 0; w < 8; ++w) {
      v[w] = w < here ? _mm512_load_si512(states + 8 * (w0 + w)) : _mm512_setzero_si512();
    }
    // p[2i]: words 2i, 2i+1 of states 0..3; p[2i+1]: of states 4..7.
    __m512i p[8], f[8], e[8];
    for (int i = 0; i < 4; ++i) {
      p[2 * i] = _mm512_permutex2var_epi64(v[2 * i], pair_lo, v[2 * i + 1]);
      p[2 * i + 1] = _mm512_permutex2var_epi64(v[2 * i], pair_hi, v[2 * i + 1]);
    }
    // f[4h + 2k + m]: words 4k..4k+3 of states 4h + 2m, 4h + 2m + 1.
    for (int h = 0; h < 2; ++h) {
      for (int k = 0; k < 2; ++k) {
        f[4 * h + 2 * k] = _mm512_permutex2var_epi64(p[4 * k + h], four_lo, p[4 * k + 2 + h]);
        f[4 * h + 2 * k + 1] = _mm512_permutex2var_epi64(p[4 * k + h], four_hi, p[4 * k + 2 + h]);
      }
    }
    // e[j]: words 0..7 of state j.
    for (int h = 0; h < 2; ++h) {
      for (int m = 0; m < 2; ++m) {
        e[4 * h + 2 * m] = _mm512_permutex2var_epi64(f[4 * h + m], eight_lo, f[4 * h + 2 + m]);
        e[4 * h + 2 * m + 1] = _mm512_permutex2var_epi64(f[4 * h + m], eight_hi, f[4 * h + 2 + m]);
      }
    }
    const __mmask8 keep = static_cast<__mmask8>((1u << here) - 1);
    for (int j = 0; j < 8; ++j) {
      _mm512_mask_storeu_epi64(out + j * stride + 8 * w0, keep, e[j]);
    }
  }
}

// Each step compresses the kept values of a full vector of attempts to its
// front and stores the whole vector: the slots past the kept ones are
// overwritten later or lie inside out[0 .. n), as the loop keeps n - kept at
// least a vector wide.
__attribute__((target("avx512f"))) int32_t SampleWordsAvx512U32(uint32_t* out, int32_t n,
                                                                uint32_t bound, uint32_t mask,
                                                                const uint8_t* bytes,
                                                                int32_t num_words,
                                                                int32_t* used_words) {
  const __m512i bound_v = _mm512_set1_epi32(static_cast<int>(bound));
  const __m512i mask_v = _mm512_set1_epi32(static_cast<int>(mask));
  int32_t kept = 0, w = 0;
  for (; n - kept >= 16 && num_words - w >= 16; w += 16) {
    const __m512i value = _mm512_and_si512(_mm512_loadu_si512(bytes + 4 * int64_t{w}), mask_v);
    const __mmask16 keep = _mm512_cmple_epu32_mask(value, bound_v);
    _mm512_storeu_si512(out + kept, _mm512_maskz_compress_epi32(keep, value));
    kept += __builtin_popcount(keep);
  }
  int32_t tail_used = 0;
  kept += SampleWordsPortable<uint32_t>(out + kept, n - kept, bound, mask, bytes + 4 * int64_t{w},
                                        num_words - w, &tail_used);
  *used_words = w + tail_used;
  return kept;
}

__attribute__((target("avx512f"))) int32_t SampleWordsAvx512U64(uint64_t* out, int32_t n,
                                                                uint64_t bound, uint64_t mask,
                                                                const uint8_t* bytes,
                                                                int32_t num_words,
                                                                int32_t* used_words) {
  const __m512i bound_v = _mm512_set1_epi64(static_cast<long long>(bound));
  const __m512i mask_v = _mm512_set1_epi64(static_cast<long long>(mask));
  int32_t kept = 0, w = 0;
  for (; n - kept >= 8 && num_words - w >= 8; w += 8) {
    const __m512i value = _mm512_and_si512(_mm512_loadu_si512(bytes + 8 * int64_t{w}), mask_v);
    const __mmask8 keep = _mm512_cmple_epu64_mask(value, bound_v);
    _mm512_storeu_si512(out + kept, _mm512_maskz_compress_epi64(keep, value));
    kept += __builtin_popcount(keep);
  }
  int32_t tail_used = 0;
  kept += SampleWordsPortable<uint64_t>(out + kept, n - kept, bound, mask, bytes + 8 * int64_t{w},
                                        num_words - w, &tail_used);
  *used_words = w + tail_used;
  return kept;
}

#pragma GCC pop_options
#pragma GCC diagnostic pop

}  // namespace talvorn::prng
