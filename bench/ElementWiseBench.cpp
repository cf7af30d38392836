// Element-wise kernels: the one-limb Montgomery loops per back-end at
// N = 2^16, and the handler's operations on a 24-limb polynomial.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/ElementWise.h"
#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/NTTInternal.h"
#include "tests/support/ParameterFixtures.h"

namespace {

namespace ew = talvorn::element_wise;

// N = 2^16 words per limb, with 24 limbs per handler polynomial.
constexpr int kLogN = 16;
constexpr int kN = 1 << kLogN;
constexpr int kLimbs = 24;

template <typename T>
std::vector<T> Residues(size_t count, T q, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> v(count);
  for (auto& x : v) x = static_cast<T>(rng() % q);
  return v;
}

// One limb of 2^log_n words: at 2^16 the three arrays (1.5 MB of 64-bit
// words) leave the core's L2 cache, at 2^12 they stay in it, which shows the
// arithmetic alone.
template <typename T>
void RegisterLimb(const std::string& word, int bits, T q, const char* backend,
                  ew::MultLimbFn<T> mult, ew::MulAddLimbFn<T> mul_add, int log_n = kLogN) {
  const int words = 1 << log_n;
  const std::string suffix = "<" + word + ">/" + backend + "/bits:" + std::to_string(bits) +
                             "/logN:" + std::to_string(log_n);
  // The inverse of q is computed once at registration and passed to every kernel call.
  const T q_inv = static_cast<T>(talvorn::cpu_ntt::detail::InvPrimes<T>({q})[0]);
  // The lambda captures by value: the kernel pointers, q, q_inv, words and backend, which points
  // at a string literal. The benchmark can therefore run after this function returns.
  benchmark::RegisterBenchmark(("BM_MultLimb" + suffix).c_str(), [=](benchmark::State& state) {
    // The inputs are built inside the benchmark body but before the timed loop, so generating them
    // is not measured.
    const auto a = Residues<T>(words, q, 1);
    const auto b = Residues<T>(words, q, 2);
    std::vector<T> out(words);
    for (auto _ : state) {
      mult(out.data(), a.data(), b.data(), words, q, q_inv);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * words);
    state.SetLabel(backend);
  });
  benchmark::RegisterBenchmark(("BM_MulAddLimb" + suffix).c_str(), [=](benchmark::State& state) {
    // a and b use the same seeds as in BM_MultLimb, so both benchmarks multiply the same data; c
    // adds a third array.
    const auto c = Residues<T>(words, q, 3);
    const auto a = Residues<T>(words, q, 1);
    const auto b = Residues<T>(words, q, 2);
    std::vector<T> out(words);
    for (auto _ : state) {
      mul_add(out.data(), c.data(), a.data(), b.data(), words, q, q_inv);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * words);
    state.SetLabel(backend);
  });
}

// Terminal primes of the benchmark sets: the short base keeps one 50- or
// 60-bit or two 30-bit terminal primes, and leaves at least one out.
int NumTer(int bits) { return bits >= 50 ? 2 : 4; }

// Q limbs of the benchmark polynomials: every terminal prime and the rest
// main primes.
talvorn::NPInfo PolyNp(int bits) { return {kLimbs - NumTer(bits), NumTer(bits), 0}; }

// A parameter set of 24 Q primes and two aux primes of `bits` bits: the
// 24-limb polynomial is its top level's Q part.
// Built on first use; benchmarks run on one thread.
template <typename T>
const talvorn::Parameter<T>& Param(int bits) {
  // There is one parameter set per bit width, built on first use and kept until exit.
  static std::map<int, std::unique_ptr<const talvorn::Parameter<T>>> sets;
  auto& set = sets[bits];
  if (!set) {
    // With 60 or 50 bits this gives 2 terminal and 22 main primes; with 30 bits it gives 4
    // terminal and 20 main primes. Either way there are 24 Q primes.
    set = std::make_unique<const talvorn::Parameter<T>>(
        talvorn::testing::ChainArgs<T>(kLogN, talvorn::kStandard, bits, NumTer(bits),
                                       kLimbs - NumTer(bits), 2, NumTer(bits) / 2)
            .Build());
  }
  return *set;
}

template <typename T>
struct Poly {
  std::vector<T> words;
  // The view covers the whole buffer, all limbs.
  talvorn::DvView<T> View() { return {words.data(), static_cast<int>(words.size()), 0}; }
  talvorn::DvConstView<T> ConstView() const {
    return {words.data(), static_cast<int>(words.size()), 0};
  }
};

template <typename T>
Poly<T> RandomPoly(const std::vector<T>& primes, uint64_t seed) {
  Poly<T> p;
  for (const T q : primes) {
    const auto limb = Residues<T>(kN, q, seed++);
    p.words.insert(p.words.end(), limb.begin(), limb.end());
  }
  return p;
}

template <typename T>
void RegisterHandler(const std::string& word, int bits) {
  const std::string suffix = "<" + word + ">/bits:" + std::to_string(bits) +
                             "/limbs:" + std::to_string(kLimbs) + "/logN:" + std::to_string(kLogN);
  using Body = void (*)(benchmark::State&, int);
  // reg captures suffix and bits by reference, but only while registering. The inner lambda copies
  // body and bits, so it outlives this function.
  auto reg = [&](const std::string& name, Body body) {
    benchmark::RegisterBenchmark((name + suffix).c_str(),
                                 [=](benchmark::State& state) { body(state, bits); });
  };
  // The captureless lambda converts to Body; b is the bit width, which picks the parameter set.
  reg("BM_Mult", [](benchmark::State& state, int b) {
    const auto& param = Param<T>(b);
    const talvorn::ElementWiseHandler<T> handler(param);
    // For 60 bits this is {22, 2, 0}: 22 main and 2 terminal limbs, 24 in all.
    const talvorn::NPInfo np = PolyNp(b);
    const auto primes = param.GetPrimeVector(np);
    const Poly<T> a = RandomPoly<T>(primes, 1), c = RandomPoly<T>(primes, 100);
    Poly<T> out = RandomPoly<T>(primes, 200);
    std::vector<talvorn::DvView<T>> dst = {out.View()};
    for (auto _ : state) {
      handler.Mult(dst, np, {a.ConstView()}, {c.ConstView()});
      benchmark::DoNotOptimize(out.words.data());
      benchmark::ClobberMemory();
    }
    // Items are all words of the 24 limbs, 24 * 65536 per iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.words.size()));
    // The label names the back-end that the dispatcher picks for the first prime.
    state.SetLabel(ew::ActiveBackendName<T>(primes[0]));
  });
  reg("BM_PAccum", [](benchmark::State& state, int b) {
    const auto& param = Param<T>(b);
    const talvorn::ElementWiseHandler<T> handler(param);
    const talvorn::NPInfo np = PolyNp(b);
    const auto primes = param.GetPrimeVector(np);
    const Poly<T> s = RandomPoly<T>(primes, 1), a = RandomPoly<T>(primes, 100);
    const Poly<T> bb = RandomPoly<T>(primes, 200);
    Poly<T> out = RandomPoly<T>(primes, 300);
    std::vector<talvorn::DvView<T>> dst = {out.View()};
    for (auto _ : state) {
      // Two (a, bb) inputs are each paired with s and accumulated into out.
      handler.PAccum(dst, np, {{a.ConstView()}, {bb.ConstView()}}, {s.ConstView()});
      benchmark::DoNotOptimize(out.words.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.words.size()));
    state.SetLabel(ew::ActiveBackendName<T>(primes[0]));
  });
  reg("BM_Accum2", [](benchmark::State& state, int b) {
    const auto& param = Param<T>(b);
    const talvorn::ElementWiseHandler<T> handler(param);
    const talvorn::NPInfo np = PolyNp(b);
    const auto primes = param.GetPrimeVector(np);
    const Poly<T> x = RandomPoly<T>(primes, 1), y = RandomPoly<T>(primes, 100);
    Poly<T> out = RandomPoly<T>(primes, 200);
    std::vector<talvorn::DvView<T>> dst = {out.View()};
    for (auto _ : state) {
      handler.Accum(dst, np, {{x.ConstView()}, {y.ConstView()}});
      benchmark::DoNotOptimize(out.words.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.words.size()));
  });
  reg("BM_Permute", [](benchmark::State& state, int b) {
    const auto& param = Param<T>(b);
    const talvorn::ElementWiseHandler<T> handler(param);
    const talvorn::NPInfo np = PolyNp(b);
    const auto primes = param.GetPrimeVector(np);
    const Poly<T> x = RandomPoly<T>(primes, 1);
    Poly<T> out = RandomPoly<T>(primes, 200);
    std::vector<talvorn::DvView<T>> dst = {out.View()};
    for (auto _ : state) {
      handler.Permute(dst, np, 1, {x.ConstView()});
      benchmark::DoNotOptimize(out.words.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.words.size()));
  });
  reg("BM_FoldConjugatePairs", [](benchmark::State& state, int b) {
    const auto& param = Param<T>(b);
    const talvorn::ElementWiseHandler<T> handler(param);
    const talvorn::NPInfo np = PolyNp(b);
    const auto primes = param.GetPrimeVector(np);
    const Poly<T> x = RandomPoly<T>(primes, 1);
    // The output is half the input's size; items are counted on the input's words.
    Poly<T> out;
    out.words.resize(x.words.size() / 2);
    talvorn::DvView<T> dst = out.View();
    for (auto _ : state) {
      handler.FoldConjugatePairs(dst, x.ConstView(), np);
      benchmark::DoNotOptimize(out.words.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(x.words.size()));
  });
}

// The floor the memory puts under a one-limb loop: out = a ^ b over the same
// three arrays, eight words per step, no arithmetic to speak of. A product
// loop whose figure meets it at a size is bound by the memory there.
__attribute__((target("avx512f"))) void XorLimbAvx512(uint64_t* out, const uint64_t* a,
                                                      const uint64_t* b, int n) {
  // Only whole groups of eight words are handled; words is 2^log_n, a multiple of 8, so every word
  // is written.
  for (int k = 0; k + 8 <= n; k += 8) {
    _mm512_storeu_si512(out + k,
                        _mm512_xor_si512(_mm512_loadu_si512(a + k), _mm512_loadu_si512(b + k)));
  }
}

void RegisterMemoryFloor(int log_n) {
  const int words = 1 << log_n;
  benchmark::RegisterBenchmark(
      ("BM_MemoryFloorLimb<uint64_t>/logN:" + std::to_string(log_n)).c_str(),
      [=](benchmark::State& state) {
        // With q = 2^64 - 1, the values spread across nearly the whole word.
        const auto a = Residues<uint64_t>(words, ~uint64_t{0}, 1);
        const auto b = Residues<uint64_t>(words, ~uint64_t{0}, 2);
        std::vector<uint64_t> out(words);
        for (auto _ : state) {
          XorLimbAvx512(out.data(), a.data(), b.data(), words);
          benchmark::DoNotOptimize(out.data());
          benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * words);
        state.SetLabel("avx512");
      });
}

// Running this lambda during the file's static initialisation registers everything before the
// benchmarks are listed or run.
const bool kRegistered = [] {
  // The CPU features are read once; each vector registration below depends on them.
  const auto& cpu = talvorn::cpu_ntt::GetCpuFeatures();
  // The largest primes below 2^60, 2^50 and 2^30.
  const uint64_t q60 = 1152921504606584833u;
  const uint64_t q50 = 1125899903827969u;
  const uint32_t q30 = 1073479681u;
  for (auto [bits, q] : {std::pair{60, q60}, std::pair{50, q50}}) {
    // The portable kernels are registered once per width, at log N 16 only.
    RegisterLimb<uint64_t>("uint64_t", bits, q, "portable", ew::MultLimbPortable<uint64_t>,
                           ew::MulAddLimbPortable<uint64_t>);
    // The vector back-ends run at both sizes: 2^16, which spills out of L2, and 2^12, which stays
    // in it.
    for (int log_n : {kLogN, 12}) {
      // The bits == 60 guard registers the memory floor once per size, not once per prime width,
      // which would repeat the name.
      if (cpu.avx512 && bits == 60) RegisterMemoryFloor(log_n);
      if (cpu.avx2) {
        RegisterLimb<uint64_t>("uint64_t", bits, q, "avx2", ew::MultLimbAvx2U64,
                               ew::MulAddLimbAvx2U64, log_n);
      }
      if (cpu.avx512) {
        RegisterLimb<uint64_t>("uint64_t", bits, q, "avx512", ew::MultLimbAvx512U64,
                               ew::MulAddLimbAvx512U64, log_n);
      }
      // The avx512ifma kernel is registered only with the 50-bit prime; the avx512ifma62 variant
      // is registered for both widths.
      if (cpu.avx512_ifma && bits == 50) {
        RegisterLimb<uint64_t>("uint64_t", bits, q, "avx512ifma", ew::MultLimbAvx512IfmaU64,
                               ew::MulAddLimbAvx512IfmaU64, log_n);
      }
      if (cpu.avx512_ifma) {
        RegisterLimb<uint64_t>("uint64_t", bits, q, "avx512ifma62", ew::MultLimbAvx512Ifma62U64,
                               ew::MulAddLimbAvx512Ifma62U64, log_n);
      }
    }
  }
  // The 32-bit kernels run only at log N 16 and have no IFMA variant.
  RegisterLimb<uint32_t>("uint32_t", 30, q30, "portable", ew::MultLimbPortable<uint32_t>,
                         ew::MulAddLimbPortable<uint32_t>);
  if (cpu.avx2) {
    RegisterLimb<uint32_t>("uint32_t", 30, q30, "avx2", ew::MultLimbAvx2U32, ew::MulAddLimbAvx2U32);
  }
  if (cpu.avx512) {
    RegisterLimb<uint32_t>("uint32_t", 30, q30, "avx512", ew::MultLimbAvx512U32,
                           ew::MulAddLimbAvx512U32);
  }
  // The handler benchmarks are registered on any CPU; the back-end used is whatever the dispatcher
  // selects.
  RegisterHandler<uint64_t>("uint64_t", 60);
  RegisterHandler<uint64_t>("uint64_t", 50);
  RegisterHandler<uint32_t>("uint32_t", 30);
  // The value is used only to make the initialiser run.
  return true;
}();

}  // namespace
