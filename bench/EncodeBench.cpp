// Encoding N/2 complex slots into a plaintext and decoding them back, at
// N = 2^16 over 24 primes, and the steps of each road.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/CrtReduce.h"
#include "talvorn/arith/DecodeCrtInternal.h"
#include "talvorn/arith/Encode.h"
#include "talvorn/arith/EncodeInternal.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/arith/PrecisionStats.h"
#include "talvorn/arith/ReimReference.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/Parameter.h"
#include "tests/support/ParameterFixtures.h"

namespace talvorn {
namespace {

// N = 2^16: 2 terminal and 22 main primes (24 at the top level) and one aux
// prime, of 60 bits in 64-bit words and 30 bits in 32-bit words.
template <typename T>
struct Setup {
  Setup()
      : param(testing::ChainArgs<T>(16, kStandard, sizeof(T) == 8 ? 60 : 30, 2, 22, 1, 1).Build()),
        ntt(param),
        encoder(param, ntt) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(-1, 1);
    const int slots = param.GetMaxNumSlots();
    re.resize(slots);
    im.resize(slots);
    for (int j = 0; j < slots; ++j) {
      re[j] = dist(rng);
      im[j] = dist(rng);
    }
  }

  static Setup& Get() {
    static Setup s;
    return s;
  }

  static constexpr int kLevel = 22;
  Parameter<T> param;
  NTTHandler<T> ntt;
  Encoder<T> encoder;
  std::vector<double> re;
  std::vector<double> im;
};

const double kScale40 = std::ldexp(1.0, 40);

std::string Label() {
  if (detail::PortableKernelsActive()) return "portable";
  return std::string("fft:") + reim::ReimBackendName() + " crt:" + crt::ActiveBackendNameLo52();
}

// Range 0: 1 runs the portable twins of the FFT, the CRT reduction and the
// NTT instead of the vector back-ends.
template <typename T>
void BM_EncodeSlots(benchmark::State& state) {
  Setup<T>& s = Setup<T>::Get();
  std::optional<detail::PortableKernelsScope> portable;
  if (state.range(0) != 0) portable.emplace();
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  // Builds the transform and FFT tables outside the timed loop.
  s.encoder.EncodeSlots(pt, Setup<T>::kLevel, kScale40, s.re, s.im, 0, 0);
  for (auto _ : state) {
    s.encoder.EncodeSlots(pt, Setup<T>::kLevel, kScale40, s.re, s.im, 0, 0);
    benchmark::DoNotOptimize(pt.Buffer().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.re.size()));
  state.SetLabel(Label());
}
BENCHMARK(BM_EncodeSlots<uint64_t>)
    ->Name("BM_EncodeSlots<uint64_t>/logN:16/primes:24")
    ->ArgName("portable")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSlots<uint32_t>)
    ->Name("BM_EncodeSlots<uint32_t>/logN:16/primes:24")
    ->ArgName("portable")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// Decoding, with the precision of the round trip at scale 2^40 as counters:
// bits of the largest and of the mean slot error (complex distance).
template <typename T>
void BM_DecodeSlots(benchmark::State& state) {
  Setup<T>& s = Setup<T>::Get();
  std::optional<detail::PortableKernelsScope> portable;
  if (state.range(0) != 0) portable.emplace();
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  s.encoder.EncodeSlots(pt, Setup<T>::kLevel, kScale40, s.re, s.im, 0, 0);
  std::vector<double> re;
  std::vector<double> im;
  for (auto _ : state) {
    s.encoder.DecodeSlots(re, im, pt);
    benchmark::DoNotOptimize(re.data());
  }
  std::vector<std::complex<double>> want(re.size());
  std::vector<std::complex<double>> got(re.size());
  for (size_t j = 0; j < re.size(); ++j) {
    want[j] = {s.re[j], s.im[j]};
    got[j] = {re[j], im[j]};
  }
  const PrecisionStats stats = ComputePrecisionStats(want, got, 60.0);
  state.counters["bits_min"] = stats.bits[PrecisionStats::kMin][PrecisionStats::kL2];
  state.counters["bits_avg"] = stats.bits[PrecisionStats::kAvg][PrecisionStats::kL2];
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.re.size()));
  state.SetLabel(Label());
}
BENCHMARK(BM_DecodeSlots<uint64_t>)
    ->Name("BM_DecodeSlots<uint64_t>/logN:16/primes:24")
    ->ArgName("portable")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSlots<uint32_t>)
    ->Name("BM_DecodeSlots<uint32_t>/logN:16/primes:24")
    ->ArgName("portable")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The exact reconstruction alone: N coefficients of a decoded message.
template <typename T>
void BM_CentredCrt(benchmark::State& state) {
  Setup<T>& s = Setup<T>::Get();
  const NPInfo np = s.param.LevelToNP(Setup<T>::kLevel, 0);
  const std::vector<T> primes = s.param.GetPrimeVector(np);
  const detail::CentredCrt crt(std::vector<uint64_t>(primes.begin(), primes.end()));
  // Words of small centred values x: y_i = x * (Q / q_i)^-1 mod q_i, taken
  // from a real decoding's inverse transform.
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  s.encoder.EncodeSlots(pt, Setup<T>::kLevel, kScale40, s.re, s.im, 0, 0);
  const int n = s.param.degree_;
  std::vector<T> words(pt.Buffer().data(), pt.Buffer().data() + pt.Buffer().size());
  std::vector<double> out(n);
  for (auto _ : state) {
    crt.ToDoubles(out.data(), words.data(), n, 0, 1, n, kScale40);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CentredCrt<uint64_t>)
    ->Name("BM_CentredCrtUniform<uint64_t>/logN:16/primes:24")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvorn
