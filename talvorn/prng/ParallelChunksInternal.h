// The worker-count and thread-start seams of ForEachChunkParallel (for tests
// and benchmarks), and the chunk-by-chunk expansion of the seed expanders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <type_traits>

#include "talvorn/prng/RejectionSampleInternal.h"

namespace talvorn::prng {

// Starts a thread running `work`; throws (std::system_error) when the system
// refuses.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

// The CPUs the calling thread may run on (its affinity mask, so a process
// started under taskset counts only its own CPUs); the standard library's
// hardware-thread report where the mask cannot be read, 0 counted as 1.
int32_t HardwareThreads();

// ForEachChunkParallel with `hardware_threads` in place of the report
// (values below 1 count as 1) and, when `start` is set, its thread starter.
void ForEachChunkOnThreads(int32_t count, const std::function<void(int32_t)>& fn,
                           int32_t hardware_threads, const ThreadStarter& start = {});

// Coefficients per chunk of a seeded expansion; part of the expansion format.
inline constexpr int32_t kChunkCoefficients = 256;

inline void StoreLittleEndian32(uint8_t* out, uint32_t x) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(x >> (8 * i));
}

// The expansion of AesCtrDrbgExpander::ExpandSeededPolynomial, and the
// chunk-by-chunk form of ShakeExpander's, over make_stream(limb, k), which returns the fresh stream
// of chunk k of limb `limb` (an object with Squeeze(pointer, length)). make_stream runs on the
// worker threads.
template <typename T, typename MakeStream>
void ExpandInChunks(T* out, const T* primes, int32_t num_limbs, int32_t n, int32_t hardware_threads,
                    const MakeStream& make_stream) {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
  if (num_limbs <= 0 || n <= 0) return;
  const auto chunks_per_limb =
      static_cast<int32_t>((int64_t{n} + kChunkCoefficients - 1) / kChunkCoefficients);
  const auto count = static_cast<int32_t>(int64_t{num_limbs} * chunks_per_limb);
  ForEachChunkOnThreads(
      count,
      [&](int32_t c) {
        const int32_t limb = c / chunks_per_limb;
        const int32_t k = c % chunks_per_limb;
        const int32_t begin = kChunkCoefficients * k;
        const int32_t len = std::min(n - begin, kChunkCoefficients);
        auto stream = make_stream(static_cast<uint32_t>(limb), static_cast<uint32_t>(k));
        SampleUniformFromStream(out + int64_t{limb} * n + begin, len,
                                static_cast<T>(primes[limb] - 1), stream);
      },
      hardware_threads);
}

}  // namespace talvorn::prng
