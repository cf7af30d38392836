// Parameter-set construction and prime-table builds at production sizes.
#include <benchmark/benchmark.h>

#include <xmmintrin.h>

#include <cmath>

#include "talvorn/core/Parameter.h"
#include "tests/support/ParameterFixtures.h"

namespace talvorn {
namespace {

// MXCSR's flush-to-zero and denormals-are-zero bits.
constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x0040;

// N = 2^16, 64-bit words: 2 terminal, 40 main and 8 aux primes of 60 bits
// (50 primes), one level per main prime.
const testing::ParameterArgs<uint64_t>& FiftyPrimeArgs(RingType ring) {
  static const testing::ParameterArgs<uint64_t> standard =
      testing::ChainArgs<uint64_t>(16, kStandard, 60, 2, 40, 8, 1);
  static const testing::ParameterArgs<uint64_t> conjugate =
      testing::ChainArgs<uint64_t>(16, kConjugateInvariant, 60, 2, 40, 8, 1);
  return ring == kStandard ? standard : conjugate;
}

// Construction plus the prime tables of the current space.
void BM_ConstructAndWarmTables(benchmark::State& state) {
  const auto ring = static_cast<RingType>(state.range(0));
  const testing::ParameterArgs<uint64_t>& args = FiftyPrimeArgs(ring);
  for (auto _ : state) {
    Parameter<uint64_t> p = args.Build();
    p.WarmTables(-1);
    benchmark::DoNotOptimize(p.GetPrimesPtr(NPInfo(40, 2, 8)));
  }
  state.SetLabel("u64 logN:16 primes:50");
}
BENCHMARK(BM_ConstructAndWarmTables)
    ->ArgName("ring")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// Resolving a key-switching request at every level, from a caller in the
// default floating-point environment (caller:0) or one that runs with FTZ
// and DAZ (caller:1), as a -ffast-math program does.
void BM_ResolveKeySwitchConfig(benchmark::State& state) {
  const Parameter<uint64_t> p = FiftyPrimeArgs(kStandard).Build();
  const unsigned caller_control = _mm_getcsr();
  if (state.range(0) == 1) _mm_setcsr(caller_control | kFlushToZero | kDenormalsAreZero);
  for (auto _ : state) {
    for (int level = 0; level <= p.max_level_; ++level) {
      benchmark::DoNotOptimize(p.ResolveKeySwitchConfig(level, kLevelSpecific, true, 0));
    }
  }
  _mm_setcsr(caller_control);
  state.SetItemsProcessed(state.iterations() * (p.max_level_ + 1));
  state.SetLabel("u64 logN:16 levels:41");
}
BENCHMARK(BM_ResolveKeySwitchConfig)->ArgName("caller")->Arg(0)->Arg(1);

}  // namespace
}  // namespace talvorn
