// The SHAKE seeded expansion, chunk streams run side by side as lanes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "talvorn/prng/CpuSupportInternal.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/prng/ShakeLaneExpansionInternal.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn::prng {
namespace {

constexpr uint32_t kSeedBytes = 32;
constexpr uint32_t kChunkInputBytes = kSeedBytes + 8;

// Output bytes a lane keeps from the shared squeezes: the expected attempts
// of a full chunk of 8-byte words at the lowest acceptance (just above 1/2),
// with the margin of ChunkBlocks.
constexpr uint32_t kLaneBufferBytes = 4800;

// Chunk stream input: seed || limb || k, both little-endian.
void ChunkInput(uint8_t input[kChunkInputBytes], const uint8_t* seed, uint32_t limb, uint32_t k) {
  std::memcpy(input, seed, kSeedBytes);
  StoreLittleEndian32(input + kSeedBytes, limb);
  StoreLittleEndian32(input + kSeedBytes + 4, k);
}

// A chunk's own SHAKE stream, for the sampler.
template <typename Ops>
struct ShakeChunkStream {
  void Squeeze(uint8_t* out, uint64_t len) { Ops::Squeeze(out, len, state); }
  KeccakState state;
};

// The rest of a lane's stream once the sampler has passed its shared
// squeezes: the unread bytes of them, then the lane's own sponge.
template <typename Ops>
struct LaneContinuation {
  void Squeeze(uint8_t* out, uint64_t len) {
    const uint64_t from_left = std::min<uint64_t>(len, left_len);
    std::memcpy(out, left, from_left);
    left += from_left;
    left_len -= from_left;
    Ops::Squeeze(out + from_left, len - from_left, state);
  }
  const uint8_t* left;
  uint64_t left_len;
  KeccakState state;
};

// Blocks of output that `len` values of `rule` take without rejections, or,
// with plan_for_rejections, are expected to take, with three standard
// deviations of the attempt count as margin.
template <typename T>
uint32_t ChunkBlocks(const UniformRule<T>& rule, int32_t len, uint32_t rate,
                     bool plan_for_rejections) {
  const uint32_t bytes = static_cast<uint32_t>(len) * rule.bytes;
  if (!plan_for_rejections) return (bytes + rate - 1) / rate;
  const int bits = std::bit_width(rule.bound);
  const double accept = (static_cast<double>(rule.bound) + 1.0) / std::ldexp(1.0, bits);
  const double attempts = (len + 3.0 * std::sqrt(len * std::max(0.0, 1.0 - accept))) / accept;
  return static_cast<uint32_t>(std::ceil(attempts * rule.bytes / rate));
}

// Chunks [first, first + count) of the expansion, count <= kLanes ==
// backend.lanes, lane j running chunk first + j; lanes past count run unused.
// Chunk c is chunk c % chunks_per_limb of limb first_limb + c /
// chunks_per_limb of the expansion, written to out's limb c / chunks_per_limb
// over primes[c / chunks_per_limb].
template <typename Ops, typename T, int kLanes>
void ExpandGroup(const uint8_t* seed, T* out, const T* primes, int32_t first_limb, int32_t n,
                 int32_t chunks_per_limb, int32_t first, int count,
                 const KeccakLanesBackend& backend, bool plan_for_rejections) {
  constexpr uint32_t rate = Ops::kRate;
  constexpr uint32_t rate_words = rate / 8;
  constexpr uint32_t max_blocks = kLaneBufferBytes / rate;
  constexpr int lanes = kLanes;
  alignas(64) uint64_t states[25 * kLanes] = {};
  alignas(64) uint8_t squeezed[kLanes][max_blocks * rate];

  uint32_t blocks = 0;
  // Chunks of one limb and length need the same blocks: the plan is made
  // once per run of them.
  int32_t planned_limb = -1, planned_len = -1;
  uint32_t planned_blocks = 0;
  for (int j = 0; j < count; ++j) {
    const int32_t c = first + j;
    const int32_t limb = c / chunks_per_limb, k = c % chunks_per_limb;
    uint8_t input[kChunkInputBytes];
    ChunkInput(input, seed, static_cast<uint32_t>(first_limb + limb), static_cast<uint32_t>(k));
    KeccakState one;
    Ops::Absorb(one, input, sizeof(input));
    WipeBytes(input, sizeof(input));
    for (int w = 0; w < 25; ++w) states[w * lanes + j] = one.lanes[w];
    const int32_t len = std::min(n - kChunkCoefficients * k, kChunkCoefficients);
    if (limb != planned_limb || len != planned_len) {
      const UniformRule<T> rule(static_cast<T>(primes[limb] - 1));
      planned_blocks = ChunkBlocks(rule, len, rate, plan_for_rejections);
      planned_limb = limb;
      planned_len = len;
    }
    blocks = std::max(blocks, planned_blocks);
  }
  blocks = std::min(blocks, max_blocks);

  for (uint32_t b = 0; b < blocks; ++b) {
    backend.permute(states);
    bool transposed = false;
    if constexpr (kLanes == 8) {
      // The AVX-512 permutation runs only where the CPU has AVX-512F: its
      // transposing copy goes with it.
      if (backend.permute == &KeccakF1600x8Avx512) {
        SqueezeLanes8Avx512(states, squeezed[0] + b * rate, sizeof(squeezed[0]), rate_words);
        transposed = true;
      }
    }
    if (!transposed) {
      for (int j = 0; j < count; ++j) {
        uint8_t* block = squeezed[j] + b * rate;
        for (uint32_t w = 0; w < rate_words; ++w) {
          std::memcpy(block + 8 * w, &states[w * lanes + j], 8);
        }
      }
    }
  }

  const uint32_t avail = blocks * rate;
  for (int j = 0; j < count; ++j) {
    const int32_t c = first + j;
    const int32_t limb = c / chunks_per_limb, k = c % chunks_per_limb;
    const int32_t len = std::min(n - kChunkCoefficients * k, kChunkCoefficients);
    T* dst = out + int64_t{limb} * n + int64_t{kChunkCoefficients} * k;
    const UniformRule<T> rule(static_cast<T>(primes[limb] - 1));
    if (rule.bytes == 0) {
      std::fill(dst, dst + len, T{0});
      continue;
    }
    const uint8_t* bytes = squeezed[j];
    int32_t kept = 0;
    uint32_t used = 0;
    if (rule.bytes == sizeof(T)) {
      int32_t used_words = 0;
      if constexpr (std::is_same_v<T, uint32_t>) {
        kept = backend.sample_words32(dst, len, rule.bound, rule.mask, bytes,
                                      static_cast<int32_t>(avail / 4), &used_words);
      } else {
        kept = backend.sample_words64(dst, len, rule.bound, rule.mask, bytes,
                                      static_cast<int32_t>(avail / 8), &used_words);
      }
      used = static_cast<uint32_t>(used_words) * sizeof(T);
    } else {
      int32_t used_attempts = 0;
      const NarrowSamplers& narrow = ChooseNarrowSamplers();
      const auto attempts = static_cast<int32_t>(avail / rule.bytes);
      if constexpr (std::is_same_v<T, uint32_t>) {
        kept = narrow.sample32(dst, len, rule.bound, rule.mask, rule.bytes, bytes, attempts,
                               &used_attempts);
      } else {
        kept = narrow.sample64(dst, len, rule.bound, rule.mask, rule.bytes, bytes, attempts,
                               &used_attempts);
      }
      used = static_cast<uint32_t>(used_attempts) * rule.bytes;
    }
    if (kept < len) {
      LaneContinuation<Ops> rest{bytes + used, avail - used, {}};
      for (int w = 0; w < 25; ++w) rest.state.lanes[w] = states[w * lanes + j];
      rest.state.position = rate;  // the last shared block is used up
      SampleUniformFromStream(dst + kept, len - kept, rule.bound, rest);
    }
  }

  WipeBytes(states, sizeof(states));
  for (int j = 0; j < count; ++j) WipeBytes(squeezed[j], avail);
}

}  // namespace

template <typename T>
int32_t SampleNarrowPortable(T* out, int32_t n, T bound, T mask, uint32_t width,
                             const uint8_t* bytes, int32_t num_attempts, int32_t* used_attempts) {
  static_assert(std::endian::native == std::endian::little);
  // A whole word is loaded (one load, masked) while it lies inside the
  // attempts; the last few attempts read their own bytes only.
  const int64_t total = int64_t{num_attempts} * width;
  int32_t kept = 0, a = 0;
  for (; kept < n && a < num_attempts; ++a) {
    const int64_t at = int64_t{a} * width;
    T value = 0;
    if (at + static_cast<int64_t>(sizeof(T)) <= total) {
      std::memcpy(&value, bytes + at, sizeof(T));
    } else {
      std::memcpy(&value, bytes + at, width);
    }
    value &= mask;
    out[kept] = value;
    kept += value <= bound ? 1 : 0;
  }
  *used_attempts = a;
  return kept;
}

template int32_t SampleNarrowPortable<uint32_t>(uint32_t*, int32_t, uint32_t, uint32_t, uint32_t,
                                                const uint8_t*, int32_t, int32_t*);
template int32_t SampleNarrowPortable<uint64_t>(uint64_t*, int32_t, uint64_t, uint64_t, uint32_t,
                                                const uint8_t*, int32_t, int32_t*);

const NarrowSamplers& ChooseNarrowSamplers() {
  static const NarrowSamplers samplers = [] {
    if (CpuSupports(CpuFeature::kAvx512f) && CpuSupports(CpuFeature::kAvx512bw) &&
        CpuSupports(CpuFeature::kAvx512vbmi)) {
      return NarrowSamplers{SampleNarrowAvx512VbmiU32, SampleNarrowAvx512VbmiU64, "avx512vbmi"};
    }
    if (CpuSupports(CpuFeature::kAvx2)) {
      return NarrowSamplers{SampleNarrowPortable<uint32_t>, SampleNarrowAvx2U64, "avx2"};
    }
    return NarrowSamplers{SampleNarrowPortable<uint32_t>, SampleNarrowPortable<uint64_t>,
                          "portable"};
  }();
  return samplers;
}

template <typename Ops, typename T>
void ExpandShakeInLanes(const uint8_t* seed, T* out, const T* primes, int32_t num_limbs, int32_t n,
                        int32_t hardware_threads, const KeccakLanesBackend& backend,
                        bool plan_for_rejections) {
  ExpandShakeLimbsInLanes<Ops, T>(seed, out, primes, 0, num_limbs, n, hardware_threads, backend,
                                  plan_for_rejections);
}

template <typename Ops, typename T>
void ExpandShakeLimbsInLanes(const uint8_t* seed, T* out, const T* primes, int32_t first_limb,
                             int32_t num_limbs, int32_t n, int32_t hardware_threads,
                             const KeccakLanesBackend& backend, bool plan_for_rejections) {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
  if (num_limbs <= 0 || n <= 0) return;
  const auto chunks_per_limb =
      static_cast<int32_t>((int64_t{n} + kChunkCoefficients - 1) / kChunkCoefficients);
  const auto count = static_cast<int32_t>(int64_t{num_limbs} * chunks_per_limb);
  const int lanes = backend.lanes;
  const auto groups = static_cast<int32_t>((int64_t{count} + lanes - 1) / lanes);
  ForEachChunkOnThreads(
      groups,
      [&](int32_t g) {
        const int32_t first = g * lanes;
        const int in_group = std::min(lanes, count - first);
        switch (lanes) {
          case 1:
            ExpandGroup<Ops, T, 1>(seed, out, primes, first_limb, n, chunks_per_limb, first,
                                   in_group, backend, plan_for_rejections);
            break;
          case 4:
            ExpandGroup<Ops, T, 4>(seed, out, primes, first_limb, n, chunks_per_limb, first,
                                   in_group, backend, plan_for_rejections);
            break;
          default:
            ExpandGroup<Ops, T, 8>(seed, out, primes, first_limb, n, chunks_per_limb, first,
                                   in_group, backend, plan_for_rejections);
            break;
        }
      },
      hardware_threads);
}

template <typename Ops, typename T>
void ExpandShakeChunkByChunk(const uint8_t* seed, T* out, const T* primes, int32_t num_limbs,
                             int32_t n, int32_t hardware_threads) {
  ExpandInChunks(out, primes, num_limbs, n, hardware_threads, [seed](uint32_t limb, uint32_t k) {
    uint8_t input[kChunkInputBytes];
    ChunkInput(input, seed, limb, k);
    ShakeChunkStream<Ops> stream;
    Ops::Absorb(stream.state, input, sizeof(input));
    WipeBytes(input, sizeof(input));
    return stream;
  });
}

#define TALVORN_EMPTY
TALVORN_SHAKE_LANE_EXPANSION(TALVORN_EMPTY, Shake128Ops, uint32_t);
TALVORN_SHAKE_LANE_EXPANSION(TALVORN_EMPTY, Shake128Ops, uint64_t);
TALVORN_SHAKE_LANE_EXPANSION(TALVORN_EMPTY, Shake256Ops, uint32_t);
TALVORN_SHAKE_LANE_EXPANSION(TALVORN_EMPTY, Shake256Ops, uint64_t);
#undef TALVORN_EMPTY

}  // namespace talvorn::prng
