/*
 * Defines the SHAKE seed expanders. The constructor keeps a copy of the seed and absorbs it into
 * the sponge that Squeeze reads. The seeded expansion hands only that seed copy to the lane
 * expansion, so the expander's own stream never moves. The explicit instantiations cover both
 * SHAKE variants, both word widths and both ExpandSeededPolynomial overloads, matching the
 * header's extern declarations.
 */
#include "talvorn/prng/ShakeExpanders.h"

#include <cstring>

#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/prng/ShakeLaneExpansionInternal.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn::prng {

template <typename Ops>
ShakeExpander<Ops>::ShakeExpander(const uint8_t* seed) {
  // The copy is needed because every chunk stream restarts from seed || limb || k, which the
  // absorbed sponge can no longer provide.
  std::memcpy(seed_, seed, kSeedBytes);
  Ops::Absorb(state_, seed_, kSeedBytes);
}

template <typename Ops>
ShakeExpander<Ops>::~ShakeExpander() {
  // The seed copy is wiped here, since every chunk stream can be rebuilt from it.
  WipeBytes(seed_, sizeof(seed_));
}

template <typename Ops>
template <typename T>
void ShakeExpander<Ops>::ExpandSeededPolynomial(T* out, const T* primes, int32_t num_limbs,
                                                int32_t n) const {
  // The thread count only changes how chunks spread over workers, never the words written.
  ExpandSeededPolynomial(out, primes, num_limbs, n, HardwareThreads());
}

template <typename Ops>
template <typename T>
void ShakeExpander<Ops>::ExpandSeededPolynomial(T* out, const T* primes, int32_t num_limbs,
                                                int32_t n, int32_t hardware_threads) const {
  // Chunks are grouped by the lane count of the backend that ActiveKeccakLanes returns. For
  // example, n = 1000 and 3 limbs give ceil(1000 / 256) = 4 chunks per limb, 12 chunks in all, and
  // with 8 lanes 2 groups of 8 and 4.
  ExpandShakeInLanes<Ops>(seed_, out, primes, num_limbs, n, hardware_threads, ActiveKeccakLanes());
}

// Explicitly instantiating a class template does not instantiate its member templates, so each
// ExpandSeededPolynomial form is instantiated on its own below.
template class ShakeExpander<Shake128Ops>;
template class ShakeExpander<Shake256Ops>;
template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                           const uint32_t*, int32_t,
                                                                           int32_t) const;
template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                           const uint32_t*, int32_t,
                                                                           int32_t, int32_t) const;
template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                           const uint64_t*, int32_t,
                                                                           int32_t) const;
template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                           const uint64_t*, int32_t,
                                                                           int32_t, int32_t) const;
template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                           const uint32_t*, int32_t,
                                                                           int32_t) const;
template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<uint32_t>(uint32_t*,
                                                                           const uint32_t*, int32_t,
                                                                           int32_t, int32_t) const;
template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                           const uint64_t*, int32_t,
                                                                           int32_t) const;
template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<uint64_t>(uint64_t*,
                                                                           const uint64_t*, int32_t,
                                                                           int32_t, int32_t) const;

}  // namespace talvorn::prng
