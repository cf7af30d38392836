// Encoding N/2 complex slots into a plaintext and decoding them back, at
// N = 2^16 over 24 primes, and the steps of each road.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/CrtReduce.h"
#include "talvorn/arith/DecodeCrtInternal.h"
#include "talvorn/arith/Encode.h"
#include "talvorn/arith/NTT.h"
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
  return std::string("fft:") + reim::ReimBackendName() + " crt:" + crt::ActiveBackendNameLo52();
}

template <typename T>
void BM_EncodeSlots(benchmark::State& state) {
  Setup<T>& s = Setup<T>::Get();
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
BENCHMARK(BM_EncodeSlots<uint64_t>)->Name("BM_EncodeSlots<uint64_t>/logN:16/primes:24")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSlots<uint32_t>)->Name("BM_EncodeSlots<uint32_t>/logN:16/primes:24")->Unit(benchmark::kMillisecond);

// Decoding, with the precision of the round trip at scale 2^40 as a counter
// (bits of the largest slot error).
template <typename T>
void BM_DecodeSlots(benchmark::State& state) {
  Setup<T>& s = Setup<T>::Get();
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  s.encoder.EncodeSlots(pt, Setup<T>::kLevel, kScale40, s.re, s.im, 0, 0);
  std::vector<double> re;
  std::vector<double> im;
  for (auto _ : state) {
    s.encoder.DecodeSlots(re, im, pt);
    benchmark::DoNotOptimize(re.data());
  }
  double worst = 0;
  for (size_t j = 0; j < re.size(); ++j) {
    worst = std::fmax(worst, std::fmax(std::fabs(re[j] - s.re[j]), std::fabs(im[j] - s.im[j])));
  }
  state.counters["bits"] = -std::log2(worst);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.re.size()));
  state.SetLabel(Label());
}
BENCHMARK(BM_DecodeSlots<uint64_t>)->Name("BM_DecodeSlots<uint64_t>/logN:16/primes:24")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSlots<uint32_t>)->Name("BM_DecodeSlots<uint32_t>/logN:16/primes:24")->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_CentredCrt<uint64_t>)->Name("BM_CentredCrtUniform<uint64_t>/logN:16/primes:24")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvorn
