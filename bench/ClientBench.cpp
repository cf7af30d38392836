// The key holder at N = 2^16 on the production-size parameter sets (60-bit
// primes in 64-bit words: 2 terminal, 16 main, 6 aux; 30-bit primes in
// 32-bit words: 4 terminal, 32 main, 8 aux), at the highest level:
// construction, the one-call message road and its steps; then encryption on
// two shapes of 23 primes (40-bit and 60-bit main primes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "tests/support/ParameterFixtures.h"

namespace {

using talvorn::NPInfo;

// One parameter set, context and key holder per word type, built on first
// use and shared by every benchmark of that word.
template <typename T>
struct Setup {
  // The default shape comes from MakeRealisticParameter and goes through the same explicit
  // constructor as the 23-prime shapes.
  Setup() : Setup(talvorn::testing::MakeRealisticParameter<T>()) {}
  // Members are initialised in declaration order (parameter, context, holder), not in the order
  // written here. Create reads parameter, and holder reads context, so moving those field
  // declarations would hand them unbuilt objects.
  explicit Setup(talvorn::Parameter<T> built)
      : parameter(std::move(built)),
        context(talvorn::ClientContext<T>::Create(parameter)),
        holder(context, true, talvorn::prng::kShake128, false, std::nullopt) {
    // Every slot gets a real and an imaginary input. The fixed seed 1 gives the same message on
    // every run, so timings compare across runs.
    const int slots = parameter.GetMaxNumSlots();
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    re.resize(static_cast<size_t>(slots));
    im.resize(static_cast<size_t>(slots));
    for (int i = 0; i < slots; ++i) {
      re[static_cast<size_t>(i)] = dist(rng);
      im[static_cast<size_t>(i)] = dist(rng);
    }
    // Every benchmark works at the top level, so the level's full set of Q primes is in play.
    level = parameter.max_level_;
  }

  // This is a function-local static: it is built on the first call, and C++ makes that first build
  // thread-safe. It then lives until exit, so building the context is never timed.
  static Setup& Get() {
    static Setup setup;
    return setup;
  }

  // 23 Q primes at N = 2^16 in 64-bit words: one 60-bit terminal prime and
  // 22 main primes of `main_bits` bits (40: the usual shape of other
  // libraries, base scale 2^40; 60: as many primes of the full width), and
  // one 60-bit aux prime.
  static Setup& Shape23(int main_bits) {
    // There is one Setup per main_bits value, built on first request. The map's nodes do not move,
    // so returned references stay valid.
    static std::map<int, std::unique_ptr<Setup>> setups;
    // operator[] inserts an empty pointer for a new key, and the block below fills it.
    auto& setup = setups[main_bits];
    if (!setup) {
      // This builds the 22 main primes with the chain builder. The terminal and aux primes it
      // produces are replaced just below.
      auto args = talvorn::testing::ChainArgs<T>(16, talvorn::kStandard, main_bits, 1, 22, 1, 1);
      // 2^17 is 2N at N = 2^16. Two 60-bit primes are requested and the main primes are handed
      // over with the request; wide[0] becomes the terminal prime and wide[1] the aux prime.
      const auto wide = talvorn::testing::FindNttPrimes(60, uint64_t{1} << 17, 2,
                                                        {args.main.begin(), args.main.end()});
      args.terminal = {static_cast<T>(wide[0])};
      args.aux = {static_cast<T>(wide[1])};
      // Build() returns the parameter set, which is moved into Setup's explicit constructor.
      setup = std::make_unique<Setup>(args.Build());
    }
    return *setup;
  }

  talvorn::Parameter<T> parameter;
  std::shared_ptr<talvorn::ClientContext<T>> context;
  talvorn::UserInterface<T> holder;
  std::vector<double> re, im;
  // The 0 is overwritten by the constructor with max_level_.
  int level = 0;
};

template <typename T>
std::string Label(const Setup<T>& s) {
  // The label reports how many Q primes the benchmarked level has, so results from different
  // shapes can be told apart.
  const NPInfo np = s.parameter.LevelToNP(s.level, 0);
  return "Q primes:" + std::to_string(np.GetNumQ());
}

template <typename T>
void BM_KeyHolderConstruction(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  // Each iteration constructs and destroys a holder, so the destructor is part of the measured
  // time.
  for (auto _ : state) {
    talvorn::UserInterface<T> holder(s.context, true, talvorn::prng::kShake128, false,
                                     std::nullopt);
    benchmark::DoNotOptimize(&holder);
  }
  state.SetLabel("no evaluation keys");
}

template <typename T>
void BM_EncryptMessage(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  // The ciphertext is made once, outside the timed loop; each EncryptMessage call writes into it.
  talvorn::Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
  for (auto _ : state) {
    s.holder.EncryptMessage(ct, s.re, s.im, s.level);
    benchmark::DoNotOptimize(ct.bx_.data());
  }
  // Throughput is counted in message slots per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.re.size()));
  state.SetLabel(Label(s));
}

template <typename T>
void BM_DecryptMessage(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  talvorn::Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
  // The ciphertext is encrypted once before the loop, so only decryption is timed, and every
  // iteration decrypts the same ciphertext.
  s.holder.EncryptMessage(ct, s.re, s.im, s.level);
  // These start empty; DecryptMessage fills them, and later iterations reuse their storage.
  std::vector<double> re, im;
  for (auto _ : state) {
    s.holder.DecryptMessage(re, im, ct);
    benchmark::DoNotOptimize(re.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.re.size()));
  state.SetLabel(Label(s));
}

template <typename T>
void BM_Encrypt(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  talvorn::Plaintext<T> pt = s.context->NewPlaintext(NPInfo(0, 0, 0));
  // The plaintext is tagged with the parameter's native secret id before it is encoded and
  // encrypted.
  pt.SetSecretId(s.parameter.NativeSecretId());
  const auto& encoder = s.context->GetEncoder();
  // Encoding happens once, outside the loop, at the level's own scale. Unlike BM_EncryptMessage,
  // this benchmark times encryption alone.
  encoder.EncodeSlots(pt, s.level, encoder.GetScale(s.level), s.re, s.im, 0, 0);
  talvorn::Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
  for (auto _ : state) {
    s.holder.Encrypt(ct, pt);
    benchmark::DoNotOptimize(ct.bx_.data());
  }
  state.SetLabel(Label(s));
}

template <typename T>
void BM_Decrypt(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  talvorn::Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
  s.holder.EncryptMessage(ct, s.re, s.im, s.level);
  talvorn::Plaintext<T> pt = s.context->NewPlaintext(NPInfo(0, 0, 0));
  for (auto _ : state) {
    s.holder.Decrypt(pt, ct);
    benchmark::DoNotOptimize(pt.Buffer().data());
  }
  state.SetLabel(Label(s));
}

template <typename T>
void BM_SampleError(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const NPInfo np = s.parameter.LevelToNP(s.level, 0);
  // The buffer holds N words for every prime of the level, Q and the rest counted by GetNumTotal.
  talvorn::DeviceVector<T> e(s.parameter.degree_ * np.GetNumTotal());
  for (auto _ : state) {
    s.holder.SampleError(e, np);
    benchmark::DoNotOptimize(e.data());
  }
  state.SetLabel(Label(s));
}

template <typename T>
void BM_SampleRandomPolynomial(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const NPInfo np = s.parameter.LevelToNP(s.level, 0);
  talvorn::DeviceVector<T> a(s.parameter.degree_ * np.GetNumTotal());
  // The seed is fixed outside the loop; only the sampling itself is timed.
  const talvorn::prng::Seed seed{};
  for (auto _ : state) {
    s.holder.SampleRandomPolynomial(a, np, seed, talvorn::prng::kShake128);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetLabel(Label(s) + " shake128");
}

// Encryption of a message at the top level of the 23-prime shapes (arg: the
// main primes' bits), and the uniform part alone. CPU time is the whole
// process's (every worker thread): the cost on one core.
void BM_EncryptShape23(benchmark::State& state) {
  // range(0) is the main primes' bit width, 40 or 60, as registered below; each width has its own
  // cached Setup.
  auto& s = Setup<uint64_t>::Shape23(static_cast<int>(state.range(0)));
  talvorn::Plaintext<uint64_t> pt = s.context->NewPlaintext(NPInfo(0, 0, 0));
  pt.SetSecretId(s.parameter.NativeSecretId());
  const auto& encoder = s.context->GetEncoder();
  encoder.EncodeSlots(pt, s.level, encoder.GetScale(s.level), s.re, s.im, 0, 0);
  talvorn::Ciphertext<uint64_t> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
  for (auto _ : state) {
    s.holder.Encrypt(ct, pt);
    benchmark::DoNotOptimize(ct.bx_.data());
  }
  state.SetLabel(Label(s));
}
// MeasureProcessCPUTime sums CPU time over all threads of the process, so work spread across
// worker threads is still counted in full.
BENCHMARK(BM_EncryptShape23)
    ->ArgName("main_bits")
    ->Arg(40)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_SampleRandomPolynomialShape23(benchmark::State& state) {
  auto& s = Setup<uint64_t>::Shape23(static_cast<int>(state.range(0)));
  const NPInfo np = s.parameter.LevelToNP(s.level, 0);
  talvorn::DeviceVector<uint64_t> a(s.parameter.degree_ * np.GetNumTotal());
  const talvorn::prng::Seed seed{};
  for (auto _ : state) {
    s.holder.SampleRandomPolynomial(a, np, seed, talvorn::prng::kShake128);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetLabel(Label(s) + " shake128");
}
BENCHMARK(BM_SampleRandomPolynomialShape23)
    ->ArgName("main_bits")
    ->Arg(40)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// This macro registers seven benchmarks for one word type. Each gets a fixed name carrying logN:16
// and reports in milliseconds.
#define TALVORN_CLIENT_BENCHMARKS(T)                                                           \
  BENCHMARK(BM_KeyHolderConstruction<T>)                                                       \
      ->Name("BM_KeyHolderConstruction<" #T ">/logN:16")                                       \
      ->Unit(benchmark::kMillisecond);                                                         \
  BENCHMARK(BM_EncryptMessage<T>)                                                              \
      ->Name("BM_EncryptMessage<" #T ">/logN:16")                                              \
      ->Unit(benchmark::kMillisecond);                                                         \
  BENCHMARK(BM_DecryptMessage<T>)                                                              \
      ->Name("BM_DecryptMessage<" #T ">/logN:16")                                              \
      ->Unit(benchmark::kMillisecond);                                                         \
  BENCHMARK(BM_Encrypt<T>)->Name("BM_Encrypt<" #T ">/logN:16")->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_Decrypt<T>)->Name("BM_Decrypt<" #T ">/logN:16")->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_SampleError<T>)                                                                 \
      ->Name("BM_SampleError<" #T ">/logN:16")                                                 \
      ->Unit(benchmark::kMillisecond);                                                         \
  BENCHMARK(BM_SampleRandomPolynomial<T>)                                                      \
      ->Name("BM_SampleRandomPolynomial<" #T ">/logN:16")                                      \
      ->Unit(benchmark::kMillisecond);

// There is one instantiation per word type. Each uses its own Setup<T>, built on first use.
TALVORN_CLIENT_BENCHMARKS(uint64_t)
TALVORN_CLIENT_BENCHMARKS(uint32_t)

}  // namespace
