// Evaluation-key generation at N = 2^16 with 60-bit primes: one rotation key
// at the top level, one key of many digits, the basic keys, and the planner
// over the power-of-two rotations. CPU time is the whole process's (all
// worker threads), the cost on one core; real time is the elapsed time.
// Then the one-limb loops of a key row per back-end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/ElementWise.h"
#include "talvorn/arith/NTTInternal.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/client/EvkRequest.h"
#include "talvorn/client/UserInterface.h"
#include "tests/support/ParameterFixtures.h"

namespace talvorn {
namespace {

// A parameter set with its context and one key holder (secret sampled and
// prepared, no keys), built once per shape.
struct KeyGenSetup {
  explicit KeyGenSetup(const testing::ParameterArgs<uint64_t>& args)
      : parameter(std::make_unique<Parameter<uint64_t>>(args.Build())),
        context(ClientContext<uint64_t>::Create(*parameter)),
        holder(std::make_unique<UserInterface<uint64_t>>(context, false, prng::kShake128, false,
                                                         std::nullopt)) {}

  std::unique_ptr<Parameter<uint64_t>> parameter;
  std::shared_ptr<ClientContext<uint64_t>> context;
  std::unique_ptr<UserInterface<uint64_t>> holder;
};

// 2 terminal, 16 main, 6 aux primes (1440 bits, budget 1730): the top level's
// level-specific key has 6 aux primes and 3 digits.
KeyGenSetup& Realistic() {
  static KeyGenSetup setup(testing::RealisticArgs<uint64_t>());
  return setup;
}

// 2 terminal, 21 main, 1 aux prime: a key over all 23 Q primes with one aux
// prime has 23 digits over 24 primes.
KeyGenSetup& ManyDigits() {
  static KeyGenSetup setup(testing::ChainArgs<uint64_t>(16, kStandard, 60, 2, 21, 1, 1));
  return setup;
}

NPInfo TopLevelKeyNP(const Parameter<uint64_t>& p) {
  const KeySwitchConfig c =
      p.ResolveKeySwitchConfig(p.max_level_, kLevelSpecific, false, p.NativeSecretId());
  return NPInfo(c.num_main, c.num_ter, c.num_aux);
}

void SetDigitPrimeCounters(benchmark::State& state, const NPInfo& np) {
  const int digits = (np.GetNumQ() + np.num_aux - 1) / np.num_aux;
  state.counters["digits"] = digits;
  state.counters["primes"] = np.GetNumTotal();
  // Elapsed time per (digit, prime) pair.
  state.counters["digit_prime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * digits * np.GetNumTotal(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RotationKey(benchmark::State& state) {
  KeyGenSetup& s = Realistic();
  const NPInfo np = TopLevelKeyNP(*s.parameter);
  s.holder->PrepareRotationKeyForNP(1, 1, np, true);  // tables and caches warm
  for (auto _ : state) {
    s.holder->PrepareRotationKeyForNP(1, 1, np, true);
    benchmark::DoNotOptimize(s.holder->GetEvkMap().size());
  }
  SetDigitPrimeCounters(state, np);
  state.SetLabel("u64 logN:16 top level");
}
BENCHMARK(BM_RotationKey)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_MultiplicationKey23Digits(benchmark::State& state) {
  KeyGenSetup& s = ManyDigits();
  const NPInfo np(s.parameter->GetMaxNumMain(), s.parameter->GetMaxNumTer(), 1);
  s.holder->PrepareMultiplicationKey(EvkMap<uint64_t>::kMultiplicationKeyIndex, np);
  for (auto _ : state) {
    s.holder->PrepareMultiplicationKey(EvkMap<uint64_t>::kMultiplicationKeyIndex, np);
    benchmark::DoNotOptimize(s.holder->GetEvkMap().size());
  }
  SetDigitPrimeCounters(state, np);
  state.SetLabel("u64 logN:16 numQ:23 aux:1");
}
BENCHMARK(BM_MultiplicationKey23Digits)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Multiplication, conjugation and the dense/sparse pair.
void BM_BasicKeys(benchmark::State& state) {
  KeyGenSetup& s = Realistic();
  for (auto _ : state) {
    s.holder->RegenerateSwitchingKeys(s.parameter->NativeSecretId());
    benchmark::DoNotOptimize(s.holder->GetEvkMap().size());
  }
  state.SetLabel("u64 logN:16");
}
BENCHMARK(BM_BasicKeys)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Rotations 1, 2, 4, ..., 2^14 at the top level, rebuilt on every run. The
// planner's summary lines go to standard output.
void BM_PlannerPowerOfTwoRotations(benchmark::State& state) {
  KeyGenSetup& s = Realistic();
  EvkRequest request;
  for (int r = 1; r < s.parameter->GetMaxNumSlots(); r *= 2) {
    request.AddRequest(r, s.parameter->max_level_, kLevelSpecific, -1);
  }
  for (auto _ : state) {
    s.holder->RegenerateRotationKeys(request, s.parameter->NativeSecretId());
    benchmark::DoNotOptimize(s.holder->GetEvkMap().size());
  }
  state.counters["keys"] = static_cast<double>(request.AllRequests().size());
  state.SetLabel("u64 logN:16 top level");
}
BENCHMARK(BM_PlannerPowerOfTwoRotations)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// ---- One limb of a key row at N = 2^16, per back-end ----

constexpr int kLimbWords = 1 << 16;

template <typename T>
std::vector<T> Residues(T q, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> v(kLimbWords);
  for (auto& x : v) x = static_cast<T>(rng() % q);
  return v;
}

// b = e - a*s (a limb outside the row's digit), b = e - a*s + c*t (inside),
// and the error's residues, each in place over b as the key maker runs them.
template <typename T>
void RegisterKeyRowLimb(const std::string& word, int bits, const client_ops::LimbKernels<T>& k) {
  const T q = static_cast<T>(testing::FindNttPrimes(bits, 1u << 17, 1)[0]);
  const T q_inv = static_cast<T>(cpu_ntt::detail::InvPrimes<T>({q})[0]);
  const std::string suffix =
      "<" + word + ">/" + k.name + "/bits:" + std::to_string(bits) + "/logN:16";
  const std::string label = k.name;
  benchmark::RegisterBenchmark(("BM_KeyRowLimb" + suffix).c_str(), [=](benchmark::State& state) {
    const auto a = Residues<T>(q, 1), s = Residues<T>(q, 2), e = Residues<T>(q, 3);
    std::vector<T> b = e;
    for (auto _ : state) {
      k.sub_mul(b.data(), b.data(), a.data(), s.data(), kLimbWords, q, q_inv);
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kLimbWords);
    state.SetLabel(label);
  });
  benchmark::RegisterBenchmark(
      ("BM_KeyRowDigitLimb" + suffix).c_str(), [=](benchmark::State& state) {
        const auto a = Residues<T>(q, 1), s = Residues<T>(q, 2), t = Residues<T>(q, 4);
        std::vector<T> b = Residues<T>(q, 3);
        const T c = static_cast<T>(q / 3);
        for (auto _ : state) {
          k.sub_mul_add_scaled(b.data(), b.data(), a.data(), s.data(), t.data(), c, kLimbWords, q,
                               q_inv);
          benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * kLimbWords);
        state.SetLabel(label);
      });
  benchmark::RegisterBenchmark(("BM_ErrorResiduesLimb" + suffix).c_str(),
                               [=](benchmark::State& state) {
                                 std::mt19937_64 rng(5);
                                 std::vector<int32_t> e(kLimbWords);
                                 for (auto& v : e) v = static_cast<int32_t>(rng() % 39) - 19;
                                 std::vector<T> out(kLimbWords);
                                 for (auto _ : state) {
                                   k.signed_to_residue(out.data(), e.data(), kLimbWords, q);
                                   benchmark::ClobberMemory();
                                 }
                                 state.SetItemsProcessed(state.iterations() * kLimbWords);
                                 state.SetLabel(label);
                               });
}

template <typename T>
client_ops::LimbKernels<T> PortableLimbKernels() {
  return {client_ops::SubMulLimbPortable<T>,          client_ops::SubMulAddLimbPortable<T>,
          client_ops::SubMulAddScaledLimbPortable<T>, client_ops::AddScaledLimbPortable<T>,
          client_ops::SignedToResidueLimbPortable<T>, "portable"};
}

const bool kKeyRowLimbsRegistered = [] {
  const cpu_ntt::CpuFeatures& cpu = cpu_ntt::GetCpuFeatures();
  RegisterKeyRowLimb<uint64_t>("u64", 60, PortableLimbKernels<uint64_t>());
  RegisterKeyRowLimb<uint32_t>("u32", 30, PortableLimbKernels<uint32_t>());
  if (cpu.avx2) {
    RegisterKeyRowLimb<uint32_t>(
        "u32", 30,
        {client_ops::SubMulLimbAvx2U32, client_ops::SubMulAddLimbAvx2U32,
         client_ops::SubMulAddScaledLimbAvx2U32, client_ops::AddScaledLimbAvx2U32,
         client_ops::SignedToResidueLimbAvx2U32, "avx2"});
    RegisterKeyRowLimb<uint64_t>(
        "u64", 60,
        {client_ops::SubMulLimbAvx2U64, client_ops::SubMulAddLimbAvx2U64,
         client_ops::SubMulAddScaledLimbAvx2U64, client_ops::AddScaledLimbAvx2U64,
         client_ops::SignedToResidueLimbAvx2U64, "avx2"});
  }
  if (cpu.avx512) {
    RegisterKeyRowLimb<uint64_t>(
        "u64", 60,
        {client_ops::SubMulLimbAvx512U64, client_ops::SubMulAddLimbAvx512U64,
         client_ops::SubMulAddScaledLimbAvx512U64, client_ops::AddScaledLimbAvx512U64,
         client_ops::SignedToResidueLimbAvx512U64, "avx512"});
    RegisterKeyRowLimb<uint32_t>(
        "u32", 30,
        {client_ops::SubMulLimbAvx512U32, client_ops::SubMulAddLimbAvx512U32,
         client_ops::SubMulAddScaledLimbAvx512U32, client_ops::AddScaledLimbAvx512U32,
         client_ops::SignedToResidueLimbAvx512U32, "avx512"});
  }
  if (cpu.avx512_ifma) {
    for (int bits : {40, 50}) {
      RegisterKeyRowLimb<uint64_t>(
          "u64", bits,
          {client_ops::SubMulLimbAvx512IfmaU64, client_ops::SubMulAddLimbAvx512IfmaU64,
           client_ops::SubMulAddScaledLimbAvx512IfmaU64, client_ops::AddScaledLimbAvx512IfmaU64,
           client_ops::SignedToResidueLimbAvx512U64, "avx512ifma"});
    }
  }
  return true;
}();

}  // namespace
}  // namespace talvorn
