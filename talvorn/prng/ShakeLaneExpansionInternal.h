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
void ExpandShakeInLanes(const uint8_t* seed, T* out, const T* primes, int32_t num_limbs,
                        int32_t n, int32_t hardware_threads, const KeccakLanesBackend& backend,
                        bool plan_for_rejections = true);

// One sponge (Fips202.h) per chunk, drawn by SampleUniformFromStream.
template <typename Ops, typename T>
void ExpandShakeChunkByChunk(const uint8_t* seed, T* out, const T* primes, int32_t num_limbs,
                             int32_t n, int32_t hardware_threads);

#define TALVORN_SHAKE_LANE_EXPANSION(extern_, Ops, T)                                        \
  extern_ template void ExpandShakeInLanes<Ops, T>(const uint8_t*, T*, const T*, int32_t,    \
                                                   int32_t, int32_t,                         \
                                                   const KeccakLanesBackend&, bool);         \
  extern_ template void ExpandShakeChunkByChunk<Ops, T>(const uint8_t*, T*, const T*, int32_t, \
                                                        int32_t, int32_t)

TALVORN_SHAKE_LANE_EXPANSION(extern, Shake128Ops, uint32_t);
TALVORN_SHAKE_LANE_EXPANSION(extern, Shake128Ops, uint64_t);
TALVORN_SHAKE_LANE_EXPANSION(extern, Shake256Ops, uint32_t);
TALVORN_SHAKE_LANE_EXPANSION(extern, Shake256Ops, uint64_t);

}  // namespace talvorn::prng
