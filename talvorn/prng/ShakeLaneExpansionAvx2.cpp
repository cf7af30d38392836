// AVX2 accepting passes of the bounded-sampling rule over 64-bit words: four
// attempts per step, compared with the bound, and the kept lanes moved to
// the front by one dword permutation from a table of the sixteen keep
// patterns. Whole-word attempts are loaded as they lie; narrower ones are
// spread to their lanes by a byte shuffle of two 16-byte loads.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "talvorn/prng/KeccakLanesInternal.h"
#include "talvorn/prng/ShakeLaneExpansionInternal.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace talvorn::prng {
namespace {

// For each 4-bit keep pattern, the dword indices that put the kept 64-bit
// lanes first, in order (the rest repeat lane 0; they are overwritten later
// or lie inside the output, see the loops).
constexpr std::array<std::array<int32_t, 8>, 16> kCompressIndex = [] {
  std::array<std::array<int32_t, 8>, 16> table{};
  for (int pattern = 0; pattern < 16; ++pattern) {
    int slot = 0;
    for (int lane = 0; lane < 4; ++lane) {
      if ((pattern >> lane & 1) == 0) continue;
      table[pattern][2 * slot] = 2 * lane;
      table[pattern][2 * slot + 1] = 2 * lane + 1;
      ++slot;
    }
  }
  return table;
}();

// The unsigned comparison value <= bound through the signed one, both with
// the top bit flipped (bound_flipped = bound ^ 2^63).
__attribute__((target("avx2"), always_inline)) inline int KeepPattern(__m256i value,
                                                                      __m256i bound_flipped) {
  const __m256i flipped = _mm256_xor_si256(value, _mm256_set1_epi64x(INT64_MIN));
  const __m256i rejected = _mm256_cmpgt_epi64(flipped, bound_flipped);
  return ~_mm256_movemask_pd(_mm256_castsi256_pd(rejected)) & 0xF;
}

// Stores the kept lanes of `value` at out (four words written) and returns
// how many were kept.
__attribute__((target("avx2"), always_inline)) inline int StoreKept(uint64_t* out, __m256i value,
                                                                    int pattern) {
  const __m256i index =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompressIndex[pattern].data()));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(value, index));
  return __builtin_popcount(static_cast<unsigned>(pattern));
}

}  // namespace

// Each step stores a whole vector at out + kept: the slots past the kept ones
// are overwritten later or lie inside out[0 .. n), as the loop keeps n - kept
// at least a vector wide.
__attribute__((target("avx2"))) int32_t SampleWordsAvx2U64(uint64_t* out, int32_t n, uint64_t bound,
                                                           uint64_t mask, const uint8_t* bytes,
                                                           int32_t num_words, int32_t* used_words) {
  const __m256i bound_v = _mm256_set1_epi64x(static_cast<long long>(bound ^ (uint64_t{1} << 63)));
  const __m256i mask_v = _mm256_set1_epi64x(static_cast<long long>(mask));
  int32_t kept = 0, w = 0;
  for (; n - kept >= 4 && num_words - w >= 4; w += 4) {
    const __m256i value = _mm256_and_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 8 * int64_t{w})), mask_v);
    kept += StoreKept(out + kept, value, KeepPattern(value, bound_v));
  }
  int32_t tail_used = 0;
  kept += SampleWordsPortable<uint64_t>(out + kept, n - kept, bound, mask, bytes + 8 * int64_t{w},
                                        num_words - w, &tail_used);
  *used_words = w + tail_used;
  return kept;
}

// Attempts 0 and 1 of a step come from the 16 bytes at its start, attempts 2
// and 3 from the 16 bytes 2 * width further on; within each half, lane 0
// takes bytes 0..7 and lane 1 bytes width..width+7 (the bytes above an
// attempt fall to the mask). A step runs while those 2 * width + 16 bytes
// lie inside the attempts.
__attribute__((target("avx2"))) int32_t SampleNarrowAvx2U64(uint64_t* out, int32_t n,
                                                            uint64_t bound, uint64_t mask,
                                                            uint32_t width, const uint8_t* bytes,
                                                            int32_t num_attempts,
                                                            int32_t* used_attempts) {
  alignas(16) uint8_t half_index[16];
  for (int b = 0; b < 16; ++b) {
    half_index[b] = static_cast<uint8_t>((b / 8) * static_cast<int>(width) + b % 8);
  }
  const __m128i half = _mm_load_si128(reinterpret_cast<const __m128i*>(half_index));
  const __m256i index = _mm256_set_m128i(half, half);
  const __m256i bound_v = _mm256_set1_epi64x(static_cast<long long>(bound ^ (uint64_t{1} << 63)));
  const __m256i mask_v = _mm256_set1_epi64x(static_cast<long long>(mask));
  const int64_t total = int64_t{num_attempts} * width;
  const int64_t step_reach = 2 * int64_t{width} + 16;
  int32_t kept = 0, a = 0;
  for (; n - kept >= 4 && num_attempts - a >= 4 && int64_t{a} * width + step_reach <= total;
       a += 4) {
    const uint8_t* at = bytes + int64_t{a} * width;
    const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(at + 2 * width),
                                            reinterpret_cast<const __m128i*>(at));
    const __m256i value = _mm256_and_si256(_mm256_shuffle_epi8(raw, index), mask_v);
    kept += StoreKept(out + kept, value, KeepPattern(value, bound_v));
  }
  int32_t tail_used = 0;
  kept += SampleNarrowPortable<uint64_t>(out + kept, n - kept, bound, mask, width,
                                         bytes + int64_t{a} * width, num_attempts - a, &tail_used);
  *used_attempts = a + tail_used;
  return kept;
}

}  // namespace talvorn::prng

#pragma GCC pop_options
