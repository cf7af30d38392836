// Keccak-f[1600] on several independent states at once, the word sampler
// that reads their output, every back-end of both and the rule that picks
// one. Not installed: the seed expanders use it through ShakeLaneExpansion.
#pragma once

#include <cstdint>

namespace talvorn::prng {

// Lane layout of an L-lane state: word w (lane x + 5y of FIPS 202) of state j
// at states[w * L + j], j < L. Vector back-ends take a 64-byte-aligned array
// of 25 * L words. Each back-end computes exactly what the portable twin
// does, on any processor that has the features named beside it; calling one
// on a processor without them is undefined.

// The portable twin (the definition): KeccakF1600 applied to each of the
// `lanes` states in turn. lanes >= 1.
void KeccakF1600LanesPortable(uint64_t* states, int lanes);

// The portable twin with one lane: the plain state.
void KeccakF1600x1Portable(uint64_t* states);

// AVX2, 4 lanes.
void KeccakF1600x4Avx2(uint64_t* states);

// AVX-512F, 8 lanes.
void KeccakF1600x8Avx512(uint64_t* states);

// The first `words` words (words <= 25) of each of 8 states in the lane
// layout, as bytes: state j's words go to out + j * stride, little-endian,
// word w at byte 8w. The portable twin copies word by word; the AVX-512F
// form transposes eight words of the eight states at a time.
void SqueezeLanes8Portable(const uint64_t* states, uint8_t* out, int64_t stride, int words);
void SqueezeLanes8Avx512(const uint64_t* states, uint8_t* out, int64_t stride, int words);

// The accepting pass of the bounded-sampling rule over attempts of exactly one
// word each (8 bytes for uint64_t, 4 for uint32_t), read little-endian from
// bytes[0 .. num_words * sizeof(T)) (any alignment): attempt i is
// value = word_i & mask, kept when value <= bound. Stores the kept values
// in order at out[0 ..) until n are kept or the words run out; returns how
// many were kept and sets *used_words to the attempts consumed. Values past
// the returned count in out[0 .. n) may be overwritten. n >= 0, num_words >= 0.
template <typename T>
int32_t SampleWordsPortable(T* out, int32_t n, T bound, T mask, const uint8_t* bytes,
                            int32_t num_words, int32_t* used_words);
extern template int32_t SampleWordsPortable<uint32_t>(uint32_t*, int32_t, uint32_t, uint32_t,
                                                      const uint8_t*, int32_t, int32_t*);
extern template int32_t SampleWordsPortable<uint64_t>(uint64_t*, int32_t, uint64_t, uint64_t,
                                                      const uint8_t*, int32_t, int32_t*);

// AVX2, 4 attempts per step (64-bit words only: 32-bit words keep the
// portable pass).
int32_t SampleWordsAvx2U64(uint64_t* out, int32_t n, uint64_t bound, uint64_t mask,
                           const uint8_t* bytes, int32_t num_words, int32_t* used_words);

// AVX-512F, 16 (uint32_t) or 8 (uint64_t) attempts per step.
int32_t SampleWordsAvx512U32(uint32_t* out, int32_t n, uint32_t bound, uint32_t mask,
                             const uint8_t* bytes, int32_t num_words, int32_t* used_words);
int32_t SampleWordsAvx512U64(uint64_t* out, int32_t n, uint64_t bound, uint64_t mask,
                             const uint8_t* bytes, int32_t num_words, int32_t* used_words);

using KeccakLanesFn = void (*)(uint64_t* states);
using SampleWords32Fn = int32_t (*)(uint32_t*, int32_t, uint32_t, uint32_t, const uint8_t*, int32_t,
                                    int32_t*);
using SampleWords64Fn = int32_t (*)(uint64_t*, int32_t, uint64_t, uint64_t, const uint8_t*, int32_t,
                                    int32_t*);

// One back-end of the lane expansion: a permutation of `lanes` states and the
// word samplers to go with it.
struct KeccakLanesBackend {
  const char* name;
  int lanes;  // 1, 4 or 8
  KeccakLanesFn permute;
  SampleWords32Fn sample_words32;
  SampleWords64Fn sample_words64;
};

// The processor features the choice depends on.
struct KeccakCpuFeatures {
  bool avx2;
  bool avx512f;
};

// The features of this processor, from the compiler's CPU-support query.
KeccakCpuFeatures QueryKeccakCpuFeatures();

// The three back-ends: "portable" (1 lane, portable samplers), "avx2" (4
// lanes, the AVX2 sampler of 64-bit words, the portable one of 32-bit words)
// and "avx512" (8 lanes, AVX-512 samplers).
extern const KeccakLanesBackend kKeccakLanesPortable;
extern const KeccakLanesBackend kKeccakLanesAvx2;
extern const KeccakLanesBackend kKeccakLanesAvx512;

// "avx512" with AVX-512F, else "avx2" with AVX2, else "portable". Pure
// function.
const KeccakLanesBackend& ChooseKeccakLanes(const KeccakCpuFeatures& features);

// The back-end of this processor, chosen on the first call; any thread.
const KeccakLanesBackend& ActiveKeccakLanes();

}  // namespace talvorn::prng
