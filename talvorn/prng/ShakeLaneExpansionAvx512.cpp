// AVX-512 VBMI narrow samplers: a masked load takes the bytes of 8 or 16
// attempts, one byte permutation moves each attempt to the low bytes of its
// lane (the bytes above it come from the next attempt and fall to the mask),
// and the kept lanes are compressed to the output.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/prng/ShakeLaneExpansionInternal.h"

// GCC 12's AVX-512 intrinsics pass a self-initialised "undefined" vector as
// the unused merge source, which -Wmaybe-uninitialized reports at every
// inlined use (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi")

namespace talvorn::prng {
namespace {

// Byte k of lane i (lanes of `lane_bytes` bytes) takes byte i * width + k.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) __m512i SpreadIndex(uint32_t width,
                                                                           int lane_bytes) {
  alignas(64) uint8_t index[64];
  for (int b = 0; b < 64; ++b) {
    index[b] = static_cast<uint8_t>((b / lane_bytes) * static_cast<int>(width) + b % lane_bytes);
  }
  return _mm512_load_si512(index);
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int32_t SampleNarrowAvx512VbmiU32(
    uint32_t* out, int32_t n, uint32_t bound, uint32_t mask, uint32_t width, const uint8_t* bytes,
    int32_t num_attempts, int32_t* used_attempts) {
  const __m512i index = SpreadIndex(width, 4);
  const __m512i bound_v = _mm512_set1_epi32(static_cast<int>(bound));
  const __m512i mask_v = _mm512_set1_epi32(static_cast<int>(mask));
  const __mmask64 load = (__mmask64{1} << (16 * width)) - 1;
  int32_t kept = 0, a = 0;
  for (; n - kept >= 16 && num_attempts - a >= 16; a += 16) {
    const __m512i raw = _mm512_maskz_loadu_epi8(load, bytes + int64_t{a} * width);
    const __m512i value = _mm512_and_si512(_mm512_permutexvar_epi8(index, raw), mask_v);
    const __mmask16 keep = _mm512_cmple_epu32_mask(value, bound_v);
    _mm512_storeu_si512(out + kept, _mm512_maskz_compress_epi32(keep, value));
    kept += __builtin_popcount(keep);
  }
  int32_t tail_used = 0;
  kept += SampleNarrowPortable<uint32_t>(out + kept, n - kept, bound, mask, width,
                                         bytes + int64_t{a} * width, num_attempts - a, &tail_used);
  *used_attempts = a + tail_used;
  return kept;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int32_t SampleNarrowAvx512VbmiU64(
    uint64_t* out, int32_t n, uint64_t bound, uint64_t mask, uint32_t width, const uint8_t* bytes,
    int32_t num_attempts, int32_t* used_attempts) {
  const __m512i index = SpreadIndex(width, 8);
  const __m512i bound_v = _mm512_set1_epi64(static_cast<long long>(bound));
  const __m512i mask_v = _mm512_set1_epi64(static_cast<long long>(mask));
  const __mmask64 load = (__mmask64{1} << (8 * width)) - 1;
  int32_t kept = 0, a = 0;
  for (; n - kept >= 8 && num_attempts - a >= 8; a += 8) {
    const __m512i raw = _mm512_maskz_loadu_epi8(load, bytes + int64_t{a} * width);
    const __m512i value = _mm512_and_si512(_mm512_permutexvar_epi8(index, raw), mask_v);
    const __mmask8 keep = _mm512_cmple_epu64_mask(value, bound_v);
    _mm512_storeu_si512(out + kept, _mm512_maskz_compress_epi64(keep, value));
    kept += __builtin_popcount(keep);
  }
  int32_t tail_used = 0;
  kept += SampleNarrowPortable<uint64_t>(out + kept, n - kept, bound, mask, width,
                                         bytes + int64_t{a} * width, num_attempts - a, &tail_used);
  *used_attempts = a + tail_used;
  return kept;
}

}  // namespace talvorn::prng

#pragma GCC pop_options
#pragma GCC diagnostic pop
