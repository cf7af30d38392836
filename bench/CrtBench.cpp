// CRT reduction: each back-end's kernel beside the dispatched entry points,
// over 2^16 values (one half of a coefficient vector at N = 2^17).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "talvorn/arith/CrtReduce.h"
#include "talvorn/arith/CrtReduceInternal.h"

namespace talvorn::crt {
namespace {

// This prime is used when T is 32 bits wide.
constexpr uint64_t kPrime32 = 1073727637;        // below 2^30
// This prime is used when T is 64 bits wide.
constexpr uint64_t kPrime64 = 2251524969328673;  // below 2^51

// The two arrays run in parallel: value k is magnitudes[k] with sign mask signs[k].
struct Inputs {
  std::vector<uint64_t> magnitudes;
  std::vector<uint64_t> signs;
};

// n random values; below 2^52 when narrow, else over the whole word.
Inputs MakeInputs(int n, bool narrow) {
  // The fixed seed 42 gives every kernel and every run the same inputs.
  std::mt19937_64 rng(42);
  Inputs in;
  for (int k = 0; k < n; ++k) {
    uint64_t x = rng();
    // Shifting right by 12 leaves 52 bits, so narrow values stay below 2^52, the range the Lo52
    // kernels take.
    in.magnitudes.push_back(narrow ? x >> 12 : x);
    // Each sign is a whole-word mask, all ones or zero, decided by a second draw, so each value
    // costs two draws.
    in.signs.push_back((rng() & 1) ? ~0ULL : 0);
  }
  return in;
}

// A label is mapped to the CPU features its kernel needs. Any other label, including "scalar" and
// dispatched back-end names other than these three, counts as available.
bool Available(const char* backend) {
  const CpuFeatures f = QueryCpuFeatures();
  const std::string name = backend;
  if (name == "avx2") return f.avx2;
  if (name == "avx512") return f.avx512f && f.avx512dq;
  if (name == "avx512ifma") return f.avx512f && f.avx512ifma;
  return true;
}

template <typename T, typename Kernel>
void RunReduce(benchmark::State& state, Kernel kernel, const char* label, bool narrow) {
  if (!Available(label)) {
    // The run is reported as skipped instead of executing instructions the processor lacks.
    state.SkipWithError("back-end not offered by this processor");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const Inputs in = MakeInputs(n, narrow);
  const uint64_t p = sizeof(T) == 4 ? kPrime32 : kPrime64;
  // This is floor(2^64 / p), computed in 128 bits because 2^64 does not fit a uint64_t. For p just
  // below 2^30 it comes to about 2^34; for p below 2^51, about 2^13.
  const uint64_t barrett = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) / p);
  std::vector<T> out(n);
  for (auto _ : state) {
    kernel(out.data(), in.magnitudes.data(), in.signs.data(), n, p, barrett);
    benchmark::DoNotOptimize(out.data());
    // ClobberMemory makes the compiler treat the stores to out as observed, so it cannot drop or
    // merge iterations.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(label);
}

// These wrappers fix the kernel's function-pointer type, so BENCHMARK_CAPTURE can pass each
// back-end's kernel as an argument.
void BM_Reduce32(benchmark::State& state, Reduce32Fn kernel, const char* label, bool narrow) {
  RunReduce<uint32_t>(state, kernel, label, narrow);
}
void BM_Reduce64(benchmark::State& state, Reduce64Fn kernel, const char* label, bool narrow) {
  RunReduce<uint64_t>(state, kernel, label, narrow);
}

// The dispatched entry points, labelled with the back-end they chose.
void BM_ReducePrimeU32(benchmark::State& state) {
  // The label is the name of the back-end the dispatcher chose, and Available gates the run on
  // that name.
  RunReduce<uint32_t>(state, ReducePrimeU32, ActiveBackendName(), false);
}
void BM_ReducePrimeU64(benchmark::State& state) {
  RunReduce<uint64_t>(state, ReducePrimeU64, ActiveBackendName(), false);
}
void BM_ReducePrimeU32Lo52(benchmark::State& state) {
  RunReduce<uint32_t>(state, ReducePrimeU32Lo52, ActiveBackendNameLo52(), true);
}
void BM_ReducePrimeU64Lo52(benchmark::State& state) {
  RunReduce<uint64_t>(state, ReducePrimeU64Lo52, ActiveBackendNameLo52(), true);
}

// This tail is appended to every registration below, giving the single size n = 65536.
#define TALVORN_CRT_ARGS ->ArgName("n")->Arg(1 << 16)

BENCHMARK_CAPTURE(BM_Reduce32, scalar, ReduceScalar<uint32_t>, "scalar", false) TALVORN_CRT_ARGS;
BENCHMARK_CAPTURE(BM_Reduce32, avx2, ReduceAvx2U32, "avx2", false) TALVORN_CRT_ARGS;
BENCHMARK_CAPTURE(BM_Reduce32, avx512, ReduceAvx512U32, "avx512", false) TALVORN_CRT_ARGS;
// The IFMA kernels take the narrow inputs, the same below-2^52 range as the Lo52 entry points.
BENCHMARK_CAPTURE(BM_Reduce32, avx512ifma_lo52, ReduceAvx512IfmaU32, "avx512ifma", true)
TALVORN_CRT_ARGS;
BENCHMARK_CAPTURE(BM_Reduce64, scalar, ReduceScalar<uint64_t>, "scalar", false) TALVORN_CRT_ARGS;
BENCHMARK_CAPTURE(BM_Reduce64, avx2, ReduceAvx2U64, "avx2", false) TALVORN_CRT_ARGS;
BENCHMARK_CAPTURE(BM_Reduce64, avx512, ReduceAvx512U64, "avx512", false) TALVORN_CRT_ARGS;
BENCHMARK_CAPTURE(BM_Reduce64, avx512ifma_lo52, ReduceAvx512IfmaU64, "avx512ifma", true)
TALVORN_CRT_ARGS;
BENCHMARK(BM_ReducePrimeU32) TALVORN_CRT_ARGS;
BENCHMARK(BM_ReducePrimeU64) TALVORN_CRT_ARGS;
BENCHMARK(BM_ReducePrimeU32Lo52) TALVORN_CRT_ARGS;
BENCHMARK(BM_ReducePrimeU64Lo52) TALVORN_CRT_ARGS;

}  // namespace
}  // namespace talvorn::crt
