// Seeded expansion of uniform polynomials and the byte streams under it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "talvorn/prng/CpuSupportInternal.h"
#include "talvorn/prng/KeccakLanesInternal.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/prng/RejectionSample.h"
#include "talvorn/prng/ShakeLaneExpansionInternal.h"

namespace talvorn::prng {
namespace {

// Distinct primes just below 2^60 (their primality does not matter to the
// expansion, only their size).
template <typename T>
std::vector<T> BenchPrimes(int count) {
  // Example for uint64_t and count 3: 2^60-1, 2^60-3, 2^60-5. The values are odd and distinct
  // because each step subtracts 2.
  std::vector<T> primes(count);
  // For 32-bit words the top is 2^30 instead, so the values fit the narrower type.
  const uint64_t top = sizeof(T) == 8 ? (uint64_t{1} << 60) : (uint64_t{1} << 30);
  for (int i = 0; i < count; ++i) primes[i] = static_cast<T>(top - 1 - 2 * i);
  return primes;
}

const char* StreamName(Backend backend) {
  switch (backend) {
    case kShake128:
      return "shake128";
    case kShake256:
      return "shake256";
    case kAes128Ctr:
      return "aes128-ctr";
    case kAes256Ctr:
      return "aes256-ctr";
  }
  // Reached only for a value outside the four handled cases; the label is then empty.
  return "";
}

// Args: log2 of the degree, number of primes, worker count (0: the
// processor's report).
template <typename Expander, Backend kBackend, typename T>
void BM_ExpandSeededPolynomial(benchmark::State& state) {
  const int32_t n = int32_t{1} << state.range(0);
  const auto limbs = static_cast<int32_t>(state.range(1));
  // Argument 0 asks HardwareThreads for the count, so the second configuration scales with the
  // machine.
  const int32_t threads =
      state.range(2) == 0 ? HardwareThreads() : static_cast<int32_t>(state.range(2));
  const std::vector<T> primes = BenchPrimes<T>(limbs);
  // One output word per coefficient per limb: 24 * 65536 = 1572864 words at the registered sizes.
  std::vector<T> out(static_cast<size_t>(limbs) * n);
  Seed seed{};
  const Expander expander(seed.data());
  for (auto _ : state) {
    expander.template ExpandSeededPolynomial<T>(out.data(), primes.data(), limbs, n, threads);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Items are words produced: limbs times n per iteration.
  state.SetItemsProcessed(state.iterations() * int64_t{limbs} * n);
  state.SetLabel(StreamName(kBackend));
}

// Each expander runs once on one thread and once on the reported thread count. Real time is used
// because the work may spread over worker threads.
#define TALVORN_EXPANSION_BENCH(Expander, backend, T)        \
  BENCHMARK(BM_ExpandSeededPolynomial<Expander, backend, T>) \
      ->ArgNames({"logN", "primes", "threads"})              \
      ->Args({16, 24, 1})                                    \
      ->Args({16, 24, 0})                                    \
      ->Unit(benchmark::kMillisecond)                        \
      ->UseRealTime()

TALVORN_EXPANSION_BENCH(ShakeExpander<Shake128Ops>, kShake128, uint64_t);
TALVORN_EXPANSION_BENCH(ShakeExpander<Shake256Ops>, kShake256, uint64_t);
TALVORN_EXPANSION_BENCH(AesCtrDrbgExpander<Aes128CtrDrbg>, kAes128Ctr, uint64_t);
TALVORN_EXPANSION_BENCH(AesCtrDrbgExpander<Aes256CtrDrbg>, kAes256Ctr, uint64_t);
// The 32-bit runs cover only SHAKE128 and AES-128.
TALVORN_EXPANSION_BENCH(ShakeExpander<Shake128Ops>, kShake128, uint32_t);
TALVORN_EXPANSION_BENCH(AesCtrDrbgExpander<Aes128CtrDrbg>, kAes128Ctr, uint32_t);

// The multi-lane back-ends this processor runs, by index: 0 portable, 1 avx2,
// 2 avx512; nullptr when it lacks the features.
const KeccakLanesBackend* LaneBackend(int64_t index) {
  // Queried on every call; callers use it once per run, outside the timed loop.
  const KeccakCpuFeatures features = QueryKeccakCpuFeatures();
  switch (index) {
    case 0:
      return &kKeccakLanesPortable;
    case 1:
      return features.avx2 ? &kKeccakLanesAvx2 : nullptr;
    case 2:
      return features.avx512f ? &kKeccakLanesAvx512 : nullptr;
  }
  return nullptr;
}

// The SHAKE128 expansion on one thread through one lane back-end (arg 3 as
// for LaneBackend; -1: one sponge per chunk, the form without lanes). Args 0
// to 2 as for BM_ExpandSeededPolynomial.
template <typename Ops, typename T>
void BM_ExpandShakeInLanes(benchmark::State& state) {
  const int32_t n = int32_t{1} << state.range(0);
  const auto limbs = static_cast<int32_t>(state.range(1));
  const auto threads = static_cast<int32_t>(state.range(2));
  // A negative argument selects the chunk-by-chunk form. A non-negative argument whose back-end is
  // missing skips the run instead of timing another path.
  const KeccakLanesBackend* backend = state.range(3) < 0 ? nullptr : LaneBackend(state.range(3));
  if (state.range(3) >= 0 && backend == nullptr) {
    state.SkipWithError("back-end not available on this processor");
    return;
  }
  const std::vector<T> primes = BenchPrimes<T>(limbs);
  std::vector<T> out(static_cast<size_t>(limbs) * n);
  Seed seed{};
  for (auto _ : state) {
    if (backend == nullptr) {
      // Both branches receive the same seed, primes and thread count, so only the lane handling
      // differs.
      ExpandShakeChunkByChunk<Ops>(seed.data(), out.data(), primes.data(), limbs, n, threads);
    } else {
      ExpandShakeInLanes<Ops>(seed.data(), out.data(), primes.data(), limbs, n, threads, *backend);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{limbs} * n);
  // The label names the path actually taken.
  state.SetLabel(backend == nullptr ? "chunk-by-chunk" : backend->name);
}

// ArgsProduct yields four runs, backend -1, 0, 1 and 2; those the processor lacks are skipped
// inside the benchmark.
#define TALVORN_LANE_EXPANSION_BENCH(Ops, T)               \
  BENCHMARK(BM_ExpandShakeInLanes<Ops, T>)                 \
      ->ArgNames({"logN", "primes", "threads", "backend"}) \
      ->ArgsProduct({{16}, {24}, {1}, {-1, 0, 1, 2}})      \
      ->Unit(benchmark::kMillisecond)                      \
      ->UseRealTime()

TALVORN_LANE_EXPANSION_BENCH(Shake128Ops, uint64_t);
TALVORN_LANE_EXPANSION_BENCH(Shake256Ops, uint64_t);
TALVORN_LANE_EXPANSION_BENCH(Shake128Ops, uint32_t);

// The SHAKE128 expansion of 24 limbs at N = 2^16 on one thread through the
// processor's lane back-end, over primes of `bits` bits (attempts of
// ceil(bits / 8) bytes): primes well below the word width read fewer bytes
// per word, so they should not take longer.
void BM_ExpandShakeByPrimeBits(benchmark::State& state) {
  const int32_t n = 1 << 16, limbs = 24;
  const auto bits = static_cast<int>(state.range(0));
  std::vector<uint64_t> primes(limbs);
  // Example for bits = 40: the primes are 2^40-1, 2^40-3, and so on down to 2^40-47. They are
  // distinct, odd and just under 2^bits.
  for (int i = 0; i < limbs; ++i) primes[i] = (uint64_t{1} << bits) - 1 - 2 * i;
  std::vector<uint64_t> out(static_cast<size_t>(limbs) * n);
  Seed seed{};
  for (auto _ : state) {
    ExpandShakeInLanes<Shake128Ops>(seed.data(), out.data(), primes.data(), limbs, n, 1,
                                    ActiveKeccakLanes());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{limbs} * n);
  // The label joins the lane back-end with the narrow sampler chosen, so runs on different
  // machines can be compared.
  state.SetLabel(std::string(ActiveKeccakLanes().name) + " " + ChooseNarrowSamplers().name);
}
BENCHMARK(BM_ExpandShakeByPrimeBits)
    ->ArgName("bits")
    ->Arg(30)
    ->Arg(40)
    ->Arg(50)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond);

// The accepting pass over 5-byte attempts (40-bit primes), per back-end
// (0 portable, 1 avx512vbmi, 2 avx2); items are attempts.
void BM_SampleNarrow(benchmark::State& state) {
  // The table order fixes the argument mapping; runs_here is evaluated from processor features
  // once per run.
  struct Backend {
    SampleNarrowFn<uint64_t> sample;
    const char* name;
    bool runs_here;
  };
  const Backend backends[] = {
      {SampleNarrowPortable<uint64_t>, "portable", true},
      {SampleNarrowAvx512VbmiU64, "avx512vbmi",
       CpuSupports(CpuFeature::kAvx512f) && CpuSupports(CpuFeature::kAvx512bw) &&
           CpuSupports(CpuFeature::kAvx512vbmi)},
      {SampleNarrowAvx2U64, "avx2", CpuSupports(CpuFeature::kAvx2)},
  };
  const Backend& backend = backends[state.range(0)];
  if (!backend.runs_here) {
    state.SkipWithError("back-end not available on this processor");
    return;
  }
  constexpr int32_t kAttempts = 4096;
  // 5 bytes per attempt: 4096 attempts take 20480 bytes.
  std::vector<uint8_t> bytes(5 * kAttempts);
  // Deterministic filler, truncated to 8 bits, so every run and back-end sees identical input.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint64_t> out(kAttempts);
  const uint64_t bound = (uint64_t{1} << 40) - 88;
  for (auto _ : state) {
    // Reset each iteration, so every call starts from the same state.
    int32_t used = 0;
    benchmark::DoNotOptimize(backend.sample(out.data(), kAttempts, bound, (uint64_t{1} << 40) - 1,
                                            5, bytes.data(), kAttempts, &used));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAttempts);
  state.SetLabel(backend.name);
}
BENCHMARK(BM_SampleNarrow)->ArgName("backend")->DenseRange(0, 2);

// One multi-lane permutation per iteration; items are single-state
// permutations.
void BM_KeccakF1600Lanes(benchmark::State& state) {
  const KeccakLanesBackend* backend = LaneBackend(state.range(0));
  if (backend == nullptr) {
    state.SkipWithError("back-end not available on this processor");
    return;
  }
  // Room for eight 25-word Keccak-f[1600] states, aligned to 64 bytes for 512-bit vectors. Each
  // iteration permutes the previous iteration's result.
  alignas(64) uint64_t states[25 * 8] = {};
  for (auto _ : state) {
    backend->permute(states);
    benchmark::DoNotOptimize(states);
  }
  // Items count single states: one call advances backend->lanes of them.
  state.SetItemsProcessed(state.iterations() * backend->lanes);
  state.SetLabel(backend->name);
}
BENCHMARK(BM_KeccakF1600Lanes)->ArgName("backend")->DenseRange(0, 2);

// Raw stream throughput: one expander's own stream, 64 KiB per call.
template <typename Expander, Backend kBackend>
void BM_Squeeze(benchmark::State& state) {
  Seed seed{};
  Expander expander(seed.data());
  // Sized from the argument, 65536 bytes at the registered value.
  std::vector<uint8_t> out(state.range(0));
  for (auto _ : state) {
    expander.Squeeze(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is reported in bytes, not items.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(StreamName(kBackend));
}

BENCHMARK(BM_Squeeze<ShakeExpander<Shake128Ops>, kShake128>)->ArgName("bytes")->Arg(1 << 16);
BENCHMARK(BM_Squeeze<ShakeExpander<Shake256Ops>, kShake256>)->ArgName("bytes")->Arg(1 << 16);
BENCHMARK(BM_Squeeze<AesCtrDrbgExpander<Aes128CtrDrbg>, kAes128Ctr>)
    ->ArgName("bytes")
    ->Arg(1 << 16);
BENCHMARK(BM_Squeeze<AesCtrDrbgExpander<Aes256CtrDrbg>, kAes256Ctr>)
    ->ArgName("bytes")
    ->Arg(1 << 16);

// One word at a time from the client's stream, as the samplers draw.
void BM_PrngSampleUniformWord(benchmark::State& state) {
  Seed seed{};
  Prng prng;
  // The argument picks the stream; the matching expander is placed in the Prng before timing
  // begins.
  switch (static_cast<Backend>(state.range(0))) {
    case kShake128:
      prng.Emplace<1>(seed.data());
      break;
    case kShake256:
      prng.Emplace<2>(seed.data());
      break;
    case kAes128Ctr:
      prng.Emplace<3>(seed.data());
      break;
    case kAes256Ctr:
      prng.Emplace<4>(seed.data());
      break;
  }
  const uint64_t bound = (uint64_t{1} << 60) - 94;
  // One bounded draw per iteration; the result is kept live, so the call is not dropped.
  for (auto _ : state) benchmark::DoNotOptimize(prng.SampleUniformWord<uint64_t>(bound));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(StreamName(static_cast<Backend>(state.range(0))));
}
BENCHMARK(BM_PrngSampleUniformWord)->ArgName("backend")->DenseRange(0, 3);

}  // namespace
}  // namespace talvorn::prng
