// The SHAKE seeded expansion behind ShakeExpander::ExpandSeededPolynomial:
// chunk streams run as the lanes of a multi-lane permutation, with the
// chunk-by-chunk form beside it as the reference. Not installed.
#pragma once

#include <cstdint>

#include "talvorn/prng/Fips202.h"
#include "talvorn/prng/KeccakLanesInternal.h"

namespace talvorn::prng {

// Both fill out[0 .. num_limbs * n) exactly as ShakeExpander<Ops>::
// ExpandSeededPolynomial promises for the 32 seed bytes at `seed`, with
// `hardware_threads` workers at most; the words do not depend on the form,
// the back-end or the worker count. Same shape limits and empty shapes as
// there. Ops is Shake128Ops or Shake256Ops, T uint32_t or uint64_t.

// Groups of backend.lanes consecutive chunks (the last group may hold fewer)
// share one multi-lane state; workers get whole groups. The lanes of a group
// squeeze together as many blocks as its hungriest chunk is expected to need
// (with plan_for_rejections, three standard deviations of rejections on top;
// without, only the blocks of the case without rejections), and a lane that
// runs short continues its own stream alone. `backend` must be runnable on
// this processor.
template <typename Ops, typename T>
void ExpandShakeInLanes(const uint8_t* seed, T* out, const T* primes, int32_t num_limbs, int32_t n,
                        int32_t hardware_threads, const KeccakLanesBackend& backend,
                        bool plan_for_rejections = true);

// Limbs [first_limb, first_limb + num_limbs) of the same expansion (first_limb
// >= 0): out[0 .. num_limbs * n) receives the words ExpandShakeInLanes
// writes from word first_limb * n on, primes[0 .. num_limbs) being those
// limbs' primes. Chunk streams are independent, so the words do not depend
// on how the limbs are split between calls.
template <typename Ops, typename T>
void ExpandShakeLimbsInLanes(const uint8_t* seed, T* out, const T* primes, int32_t first_limb,
                             int32_t num_limbs, int32_t n, int32_t hardware_threads,
                             const KeccakLanesBackend& backend, bool plan_for_rejections = true);

// One sponge (Fips202.h) per chunk, drawn by SampleUniformFromStream.
template <typename Ops, typename T>
void ExpandShakeChunkByChunk(const uint8_t* seed, T* out, const T* primes, int32_t num_limbs,
                             int32_t n, int32_t hardware_threads);

// The accepting pass of the bounded-sampling rule over attempts narrower than
// a word: attempt i is the `width` bytes at bytes[i * width] read
// little-endian, 1 <= width < sizeof(T), value = attempt & mask, kept when
// value <= bound (mask: the low L bits, 8 * width >= L). Otherwise as
// SampleWordsPortable: kept values in order at out[0 ..) until n are kept or
// the num_attempts attempts run out; returns how many were kept and sets
// *used_attempts to the attempts consumed; values past the returned count in
// out[0 .. n) may be overwritten. Reads no byte past the attempts. The
// portable twin is the definition; every back-end gives its words.
template <typename T>
int32_t SampleNarrowPortable(T* out, int32_t n, T bound, T mask, uint32_t width,
                             const uint8_t* bytes, int32_t num_attempts, int32_t* used_attempts);
extern template int32_t SampleNarrowPortable<uint32_t>(uint32_t*, int32_t, uint32_t, uint32_t,
                                                       uint32_t, const uint8_t*, int32_t, int32_t*);
extern template int32_t SampleNarrowPortable<uint64_t>(uint64_t*, int32_t, uint64_t, uint64_t,
                                                       uint32_t, const uint8_t*, int32_t, int32_t*);

// AVX-512 VBMI (with F and BW): 16 (uint32_t) or 8 (uint64_t) attempts per
// step, spread to their lanes by one byte permutation.
int32_t SampleNarrowAvx512VbmiU32(uint32_t* out, int32_t n, uint32_t bound, uint32_t mask,
                                  uint32_t width, const uint8_t* bytes, int32_t num_attempts,
                                  int32_t* used_attempts);
int32_t SampleNarrowAvx512VbmiU64(uint64_t* out, int32_t n, uint64_t bound, uint64_t mask,
                                  uint32_t width, const uint8_t* bytes, int32_t num_attempts,
                                  int32_t* used_attempts);

// AVX2: 4 attempts per step, 64-bit words only (32-bit words keep the
// portable pass).
int32_t SampleNarrowAvx2U64(uint64_t* out, int32_t n, uint64_t bound, uint64_t mask, uint32_t width,
                            const uint8_t* bytes, int32_t num_attempts, int32_t* used_attempts);

template <typename T>
using SampleNarrowFn = int32_t (*)(T*, int32_t, T, T, uint32_t, const uint8_t*, int32_t, int32_t*);

// The narrow samplers the lane expansion uses on this processor, and their
// name: "avx512vbmi", "avx2" (the portable sampler of 32-bit words beside
// the AVX2 one of 64-bit words) or "portable". Thread-safe.
struct NarrowSamplers {
  SampleNarrowFn<uint32_t> sample32;
  SampleNarrowFn<uint64_t> sample64;
  const char* name;
};
const NarrowSamplers& ChooseNarrowSamplers();

#define TALVORN_SHAKE_LANE_EXPANSION(extern_, Ops, T)                                              \
  extern_ template void ExpandShakeInLanes<Ops, T>(const uint8_t*, T*, const T*, int32_t, int32_t, \
                                                   int32_t, const KeccakLanesBackend&, bool);      \
  extern_ template void ExpandShakeLimbsInLanes<Ops, T>(const uint8_t*, T*, const T*, int32_t,     \
                                                        int32_t, int32_t, int32_t,                 \
                                                        const KeccakLanesBackend&, bool);          \
  extern_ template void ExpandShakeChunkByChunk<Ops, T>(const uint8_t*, T*, const T*, int32_t,     \
                                                        int32_t, int32_t)

TALVORN_SHAKE_LANE_EXPANSION(extern, Shake128Ops, uint32_t);
TALVORN_SHAKE_LANE_EXPANSION(extern, Shake128Ops, uint64_t);
TALVORN_SHAKE_LANE_EXPANSION(extern, Shake256Ops, uint32_t);
TALVORN_SHAKE_LANE_EXPANSION(extern, Shake256Ops, uint64_t);

}  // namespace talvorn::prng
