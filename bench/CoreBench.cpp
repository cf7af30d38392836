// Core number theory: the generator search that every transform table build
// runs once per prime.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "talvorn/core/PrimeUtil.h"

namespace {

// Twelve 60-bit primes q = 1 mod 2^17, the largest below 2^60.
constexpr uint64_t kNttPrimes60[] = {
    0x0ffffffffffc0001, 0x0fffffffff840001, 0x0fffffffff6a0001, 0x0fffffffff5a0001,
    0x0fffffffff2a0001, 0x0fffffffff240001, 0x0ffffffffefe0001, 0x0ffffffffeca0001,
    0x0ffffffffe9e0001, 0x0ffffffffe7c0001, 0x0ffffffffe740001, 0x0ffffffffe520001,
};

void BM_FindGenerator_u64_60bit(benchmark::State& state) {
  const uint64_t q = kNttPrimes60[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(talvorn::primeutil::FindGenerator<uint64_t>(q));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindGenerator_u64_60bit)
    ->ArgName("prime")
    ->DenseRange(0, 11)
    ->Unit(benchmark::kMicrosecond);

// q - 1 = 2 * p1 * p2 with p1, p2 near 2^30 (or 4 * p^2): the cofactor left
// after trial division is a hard semiprime for rho.
constexpr uint64_t kHardPrimes[] = {0x11e46c2079af3fb3, 0x22bde61f599ec0c3, 0x1f760470cd394cef,
                                    0x288969b282a1ccc7, 0x0da4d6e0cae02b85};

void BM_FindGenerator_u64_hardCofactor(benchmark::State& state) {
  const uint64_t q = kHardPrimes[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(talvorn::primeutil::FindGenerator<uint64_t>(q));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindGenerator_u64_hardCofactor)
    ->ArgName("prime")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMicrosecond);

void BM_FindPrimitiveMthRoot_u64_60bit_m2pow17(benchmark::State& state) {
  for (auto _ : state) {
    for (uint64_t q : kNttPrimes60) {
      benchmark::DoNotOptimize(talvorn::primeutil::FindPrimitiveMthRoot<uint64_t>(1 << 17, q));
    }
  }
  state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_FindPrimitiveMthRoot_u64_60bit_m2pow17)->Unit(benchmark::kMicrosecond);

}  // namespace
