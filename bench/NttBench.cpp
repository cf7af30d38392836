// One-limb forward and inverse transforms at N = 2^12 and 2^16 for both word
// types, per back-end and dispatched, and a 24-limb polynomial at N = 2^16.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/NTT.h"
#include "talvorn/arith/NTTInternal.h"

namespace {

using talvorn::cpu_ntt::FinalReduce;
using talvorn::cpu_ntt::PrimeTwiddles;

// Degree of the polynomial benchmarks; the one-limb ones take logN as their
// argument.
constexpr int kLogN = 16;
// Fixed at 1 << 16 = 65536 words per limb, used by the polynomial benchmarks and by the back-end
// name queried for the dispatched entries.
constexpr int kN = 1 << kLogN;

// Square-and-multiply, one squaring per bit of e. For example, a = 3, e = 5 (binary 101), q = 7
// gives r = 3, then a = 2 and a = 4, then r = 12 mod 7 = 5, which is 3^5 = 243 mod 7.
template <typename T>
T PowMod(T a, uint64_t e, T q) {
  T r = 1;
  for (; e != 0; e >>= 1) {
    if (e & 1) r = talvorn::cpu_ntt::MulModExact<T>(r, a, q);
    a = talvorn::cpu_ntt::MulModExact<T>(a, a, q);
  }
  return r;
}

// Any primitive 2N-th root serves for timing: a quadratic non-residue
// raised to (q-1)/2N.
template <typename T>
PrimeTwiddles<T> Twiddles(T q, int n) {
  // By Euler's criterion x is a non-residue exactly when x^((q-1)/2) = q-1, and half of the
  // nonzero residues qualify, so the scan stops quickly. The root g = x^((q-1)/2n) has g^n = -1,
  // so its order is exactly 2n because 2n is a power of two. This needs 2n to divide q-1. For
  // example, q = 17, n = 4: 2^8 = 1 is rejected, 3^8 = 16 is accepted, and g = 3^2 = 9 with 9^4 =
  // 16.
  T x = 2;
  while (PowMod<T>(x, (q - 1) / 2, q) != q - 1) ++x;
  return talvorn::cpu_ntt::TwiddlesFromRoot<T>(q, n, PowMod<T>(x, (q - 1) / (2 * n), q));
}

template <typename T>
std::vector<T> Residues(size_t count, T q) {
  // Fixed seed: every back-end and every run transforms the same input.
  std::mt19937_64 rng(7);
  std::vector<T> v(count);
  // The modulo keeps every value in [0, q); its slight bias does not matter for timing.
  for (auto& x : v) x = static_cast<T>(rng() % q);
  return v;
}

// Shared signatures, so that portable, vector and dispatched transforms can all be registered
// through one function pointer.
template <typename T>
using ForwardFn = void (*)(T*, const PrimeTwiddles<T>&, int, bool);
template <typename T>
using InverseFn = void (*)(T*, const PrimeTwiddles<T>&, int, T, FinalReduce);

// name: the back-end run, or "dispatched"; label: the back-end that ran.
template <typename T>
void RegisterOneLimb(const std::string& word, int bits, T q, const char* name, const char* backend,
                     ForwardFn<T> forward, InverseFn<T> inverse) {
  // Combined with the name and the logN argument this gives, for example,
  // BM_NttForward<uint64_t>/avx2/bits:60/logN:12.
  const std::string suffix = "<" + word + ">/" + name + "/bits:" + std::to_string(bits);
  // The lambda captures by copy, so q, the function pointers and the strings it uses stay valid
  // after this function returns.
  benchmark::RegisterBenchmark(("BM_NttForward" + suffix).c_str(),
                               [=](benchmark::State& state) {
                                 // Twiddles and input are rebuilt for each logN before the timed
                                 // loop, so table setup is not timed.
                                 const int n = 1 << state.range(0);
                                 const auto tw = Twiddles<T>(q, n);
                                 auto a = Residues<T>(n, q);
                                 for (auto _ : state) {
                                   // Each iteration transforms the previous iteration's output in
                                   // place; the input is never reset.
                                   forward(a.data(), tw, n, true);
                                   benchmark::DoNotOptimize(a.data());
                                   benchmark::ClobberMemory();
                                 }
                                 state.SetItemsProcessed(state.iterations() * n);
                                 state.SetLabel(backend);
                               })
      ->ArgName("logN")
      ->Arg(12)
      ->Arg(16);
  benchmark::RegisterBenchmark(("BM_NttInverse" + suffix).c_str(),
                               [=](benchmark::State& state) {
                                 const int n = 1 << state.range(0);
                                 const auto tw = Twiddles<T>(q, n);
                                 auto a = Residues<T>(n, q);
                                 for (auto _ : state) {
                                   // The inverse scales by n_inv from the same twiddle table.
                                   inverse(a.data(), tw, n, tw.n_inv,
                                           talvorn::cpu_ntt::kNonNegative);
                                   benchmark::DoNotOptimize(a.data());
                                   benchmark::ClobberMemory();
                                 }
                                 state.SetItemsProcessed(state.iterations() * n);
                                 state.SetLabel(backend);
                               })
      ->ArgName("logN")
      ->Arg(12)
      ->Arg(16);
}

template <typename T>
void RegisterPolynomial(const std::string& word, int bits, const std::vector<T>& primes) {
  // The name carries the word type, the prime size, the limb count and the fixed logN, since these
  // entries take no arguments.
  const std::string suffix = "<" + word + ">/bits:" + std::to_string(bits) +
                             "/limbs:" + std::to_string(primes.size()) +
                             "/logN:" + std::to_string(kLogN);
  // Copies the prime list into each registered function, so the benchmark does not keep a
  // reference to the caller's vector.
  auto make = [primes](bool forward) {
    return [primes, forward](benchmark::State& state) {
      // poly is limb-major: limb i starts at i * kN. For 24 primes it holds 24 * 65536 = 1572864
      // words.
      std::vector<PrimeTwiddles<T>> tws;
      std::vector<T> poly;
      for (T q : primes) {
        tws.push_back(Twiddles<T>(q, kN));
        // Residues reuses seed 7, so each limb starts from the same raw draws, reduced by its own
        // prime.
        const auto limb = Residues<T>(kN, q);
        poly.insert(poly.end(), limb.begin(), limb.end());
      }
      for (auto _ : state) {
        // The limbs are transformed one after another on the calling thread through the dispatched
        // entry points.
        for (size_t i = 0; i < primes.size(); ++i) {
          T* limb = poly.data() + i * kN;
          if (forward) {
            talvorn::cpu_ntt::NttOneLimb<T>(limb, tws[i], kN, true);
          } else {
            talvorn::cpu_ntt::InttOneLimb<T>(limb, tws[i], kN, tws[i].n_inv,
                                             talvorn::cpu_ntt::kNonNegative);
          }
        }
        benchmark::DoNotOptimize(poly.data());
        benchmark::ClobberMemory();
      }
      // Items are all words across all limbs.
      state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(poly.size()));
      // The label is the back-end chosen for the first prime at kN.
      state.SetLabel(talvorn::cpu_ntt::ActiveBackendName<T>(primes[0], kN));
    };
  };
  benchmark::RegisterBenchmark(("BM_NttForwardPoly" + suffix).c_str(), make(true));
  benchmark::RegisterBenchmark(("BM_NttInversePoly" + suffix).c_str(), make(false));
}

// Each table has 24 primes: all of them feed the polynomial benchmarks, and only the first feeds
// the one-limb ones. Each prime must have 2 * kN dividing q-1 for Twiddles.
const std::vector<uint64_t> kPrimes50 = {
    1125899903827969, 1125899902124033, 1125899887312897, 1125899886395393, 1125899885740033,
    1125899884167169, 1125899884036097, 1125899883642881, 1125899883380737, 1125899882987521,
    1125899879710721, 1125899877875713, 1125899870404609, 1125899870011393, 1125899865948161,
    1125899864506369, 1125899862016001, 1125899861753857, 1125899859263489, 1125899852578817,
    1125899851530241, 1125899846025217, 1125899844714497, 1125899843665921};
const std::vector<uint64_t> kPrimes60 = {
    1152921504606584833, 1152921504598720513, 1152921504597016577, 1152921504595968001,
    1152921504592822273, 1152921504592429057, 1152921504589938689, 1152921504586530817,
    1152921504583647233, 1152921504581419009, 1152921504580894721, 1152921504578666497,
    1152921504578273281, 1152921504577748993, 1152921504577486849, 1152921504570802177,
    1152921504570277889, 1152921504568836097, 1152921504568442881, 1152921504565559297,
    1152921504565166081, 1152921504563724289, 1152921504563331073, 1152921504559267841};
const std::vector<uint32_t> kPrimes30 = {
    1073479681, 1071513601, 1070727169, 1068236801, 1065484289, 1064697857, 1062862849, 1062469633,
    1060765697, 1056440321, 1056178177, 1055260673, 1054212097, 1053818881, 1052508161, 1051721729,
    1049100289, 1048707073, 1045430273, 1043464193, 1042415617, 1040842753, 1040056321, 1038745601};
const std::vector<uint32_t> kPrimes31 = {
    2147352577, 2146959361, 2146041857, 2144468993, 2142502913, 2135818241, 2135162881, 2135031809,
    2134638593, 2132279297, 2130706433, 2130444289, 2128740353, 2126118913, 2125725697, 2121793537,
    2120482817, 2119303169, 2117468161, 2114977793, 2114191361, 2113929217, 2113011713, 2112225281};

// Runs during static initialization, so every entry is registered before the benchmark runner
// starts. Vector back-ends are registered only when the processor reports their features.
const bool kRegistered = [] {
  namespace nt = talvorn::cpu_ntt;
  const auto& cpu = nt::GetCpuFeatures();
  // Iterates over pointers, so the prime tables are not copied.
  for (auto [bits, primes] : {std::pair{50, &kPrimes50}, std::pair{60, &kPrimes60}}) {
    const uint64_t q = (*primes)[0];
    RegisterOneLimb<uint64_t>("uint64_t", bits, q, "portable", "portable",
                              nt::NttForwardPortable<uint64_t>, nt::NttInversePortable<uint64_t>);
    if (cpu.avx2) {
      RegisterOneLimb<uint64_t>("uint64_t", bits, q, "avx2", "avx2", nt::NttForwardAvx2U64,
                                nt::NttInverseAvx2U64);
    }
    // The avx2fma variant is registered only for the 50-bit primes.
    if (cpu.avx2_fma && bits == 50) {
      RegisterOneLimb<uint64_t>("uint64_t", bits, q, "avx2fma", "avx2fma",
                                nt::NttForwardAvx2FmaU64, nt::NttInverseAvx2FmaU64);
    }
    if (cpu.avx512) {
      RegisterOneLimb<uint64_t>("uint64_t", bits, q, "avx512", "avx512", nt::NttForwardAvx512U64,
                                nt::NttInverseAvx512U64);
    }
    // The avx512ifma variant is likewise limited to 50 bits.
    if (cpu.avx512_ifma && bits == 50) {
      RegisterOneLimb<uint64_t>("uint64_t", bits, q, "avx512ifma", "avx512ifma",
                                nt::NttForwardAvx512IfmaU64, nt::NttInverseAvx512IfmaU64);
    }
    // The dispatched label is computed once, at registration, for kN.
    RegisterOneLimb<uint64_t>("uint64_t", bits, q, "dispatched",
                              nt::ActiveBackendName<uint64_t>(q, kN), nt::NttOneLimb<uint64_t>,
                              nt::InttOneLimb<uint64_t>);
    RegisterPolynomial<uint64_t>("uint64_t", bits, *primes);
  }
  // The 32-bit words have no fma or ifma variants here.
  for (auto [bits, primes] : {std::pair{30, &kPrimes30}, std::pair{31, &kPrimes31}}) {
    const uint32_t q = (*primes)[0];
    RegisterOneLimb<uint32_t>("uint32_t", bits, q, "portable", "portable",
                              nt::NttForwardPortable<uint32_t>, nt::NttInversePortable<uint32_t>);
    if (cpu.avx2) {
      RegisterOneLimb<uint32_t>("uint32_t", bits, q, "avx2", "avx2", nt::NttForwardAvx2U32,
                                nt::NttInverseAvx2U32);
    }
    if (cpu.avx512) {
      RegisterOneLimb<uint32_t>("uint32_t", bits, q, "avx512", "avx512", nt::NttForwardAvx512U32,
                                nt::NttInverseAvx512U32);
    }
    RegisterOneLimb<uint32_t>("uint32_t", bits, q, "dispatched",
                              nt::ActiveBackendName<uint32_t>(q, kN), nt::NttOneLimb<uint32_t>,
                              nt::InttOneLimb<uint32_t>);
    RegisterPolynomial<uint32_t>("uint32_t", bits, *primes);
  }
  return true;
}();

}  // namespace
