// Every vector back-end of the one-limb transforms against its portable
// twin, word for word.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/NTTInternal.h"
#include "tests/arith/NttTestUtil.h"

namespace talvorn {
namespace {

using cpu_ntt::FinalReduce;
using cpu_ntt::PrimeTwiddles;

template <typename T>
struct Backend {
  const char* name;
  bool available;
  // CompareWithPortable skips every prime at or above 2^50 for back-ends with this flag set, so
  // they never see a modulus their multiplier cannot hold.
  bool small_primes_only;  // the 52-bit multiplier: q < 2^50
  void (*forward)(T*, const PrimeTwiddles<T>&, int, bool);
  void (*inverse)(T*, const PrimeTwiddles<T>&, int, T, FinalReduce);
};

// Availability comes from GetCpuFeatures at call time. An entry whose features are missing stays
// in the list with available set to false, so Named still finds it and the test can skip it.
std::vector<Backend<uint32_t>> Backends32() {
  const auto& cpu = cpu_ntt::GetCpuFeatures();
  return {
      {"Avx2U32", cpu.avx2, false, cpu_ntt::NttForwardAvx2U32, cpu_ntt::NttInverseAvx2U32},
      {"Avx512U32", cpu.avx512, false, cpu_ntt::NttForwardAvx512U32, cpu_ntt::NttInverseAvx512U32}};
}

std::vector<Backend<uint64_t>> Backends64() {
  const auto& cpu = cpu_ntt::GetCpuFeatures();
  return {
      {"Avx2U64", cpu.avx2, false, cpu_ntt::NttForwardAvx2U64, cpu_ntt::NttInverseAvx2U64},
      {"Avx2FmaU64", cpu.avx2_fma, true, cpu_ntt::NttForwardAvx2FmaU64,
       cpu_ntt::NttInverseAvx2FmaU64},
      {"Avx512U64", cpu.avx512, false, cpu_ntt::NttForwardAvx512U64, cpu_ntt::NttInverseAvx512U64},
      {"Avx512IfmaU64", cpu.avx512_ifma, true, cpu_ntt::NttForwardAvx512IfmaU64,
       cpu_ntt::NttInverseAvx512IfmaU64}};
}

// Primes at the width thresholds of the lazy forms and the multipliers (the
// largest below 2^50 among them), each 1 mod 2^14.
const std::vector<uint32_t> kPrimes32 = {65537u, 263454721u, 1073692673u, 1073872897u, 2146959361u};
// 2^50 is 1125899906842624, so the second and third primes sit just below it and the fourth just
// above. The small-primes back-ends therefore run on the first three primes only.
const std::vector<uint64_t> kPrimes64 = {65537ull,
                                         1125899862016001ull,
                                         1125899906826241ull,
                                         1125899915231233ull,
                                         1152921504606584833ull,
                                         4611686018422669313ull,
                                         4611686018480865281ull,
                                         9223372036791336961ull};

// Inputs: random residues, then the forced edges 0, q - 1 and an
// alternation of both.
template <typename T>
std::vector<std::vector<T>> Inputs(std::mt19937_64& rng, int n, T q) {
  // Each (q, n) gets five inputs: two random, all zeros, all q - 1, and q - 1 at every third index
  // with zeros elsewhere. At n = 2 that last one is [q - 1, 0].
  std::vector<std::vector<T>> inputs;
  inputs.push_back(testing::RandomResidues<T>(rng, n, q));
  inputs.push_back(testing::RandomResidues<T>(rng, n, q));
  inputs.emplace_back(n, T{0});
  inputs.emplace_back(n, static_cast<T>(q - 1));
  std::vector<T> alternating(n);
  for (int i = 0; i < n; ++i) alternating[i] = (i % 3 == 0) ? static_cast<T>(q - 1) : T{0};
  inputs.push_back(alternating);
  return inputs;
}

template <typename T>
void CompareWithPortable(const Backend<T>& backend, const std::vector<T>& primes) {
  // A fixed seed keeps failures reproducible. One generator serves every prime and size, so the
  // input for a given q and n depends on everything drawn before it.
  std::mt19937_64 rng(11);
  for (T q : primes) {
    // The comparison is done in uint64_t, so every 32-bit prime passes.
    if (backend.small_primes_only && q >= (uint64_t{1} << 50)) continue;
    // Every power of two: odd and even stage counts, one block and several.
    for (int n = 1; n <= 8192; n *= 2) {
      // The twiddle record is built once per (q, n) from a primitive 2n-th root and handed to both
      // the portable routine and the back-end, so any difference comes from the transform code
      // alone.
      const auto tw =
          cpu_ntt::TwiddlesFromRoot<T>(q, n, static_cast<T>(testing::RefRootOfUnity(2 * n, q)));
      for (const auto& input : Inputs<T>(rng, n, q)) {
        SCOPED_TRACE(::testing::Message() << backend.name << " q=" << q << " n=" << n);
        // Both Montgomery flags are checked on the forward transform. ASSERT_EQ returns from this
        // helper at the first mismatch rather than reporting the same fault for every later size.
        for (bool mont : {false, true}) {
          auto expected = input;
          auto actual = input;
          cpu_ntt::NttForwardPortable<T>(expected.data(), tw, n, mont);
          backend.forward(actual.data(), tw, n, mont);
          ASSERT_EQ(actual, expected) << "forward mont=" << mont;
        }
        // The scales are the two stored forms of n^-1, a random residue and q - 1. Each is paired
        // with the FinalReduce values 0, 1 and 5.
        const T scales[] = {tw.n_inv, tw.n_inv_mont, static_cast<T>(rng() % q),
                            static_cast<T>(q - 1)};
        for (T scale : scales) {
          for (int mode : {0, 1, 5}) {
            auto expected = input;
            auto actual = input;
            cpu_ntt::NttInversePortable<T>(expected.data(), tw, n, scale,
                                           static_cast<FinalReduce>(mode));
            backend.inverse(actual.data(), tw, n, scale, static_cast<FinalReduce>(mode));
            ASSERT_EQ(actual, expected) << "inverse scale=" << scale << " mode=" << mode;
          }
        }
      }
    }
  }
}

// The back-end of that name.
template <typename T>
Backend<T> Named(const std::vector<Backend<T>>& backends, const std::string& name) {
  // The lookup matches the exact name. An unknown name records a non-fatal failure and returns an
  // entry with available false, so the calling test skips instead of calling null function
  // pointers.
  for (const auto& b : backends) {
    if (name == b.name) return b;
  }
  ADD_FAILURE() << "no back-end " << name;
  return {name.c_str(), false, false, nullptr, nullptr};
}

// Each test looks up its back-end by name, skips when the CPU lacks the needed features, and
// otherwise compares it against every prime of its word width.
TEST(NTTBackendTest, Avx2U32MatchesPortable) {
  const auto b = Named(Backends32(), "Avx2U32");
  if (!b.available) GTEST_SKIP() << "no AVX2";
  CompareWithPortable(b, kPrimes32);
}

TEST(NTTBackendTest, Avx512U32MatchesPortable) {
  const auto b = Named(Backends32(), "Avx512U32");
  if (!b.available) GTEST_SKIP() << "no AVX-512";
  CompareWithPortable(b, kPrimes32);
}

TEST(NTTBackendTest, Avx2U64MatchesPortable) {
  const auto b = Named(Backends64(), "Avx2U64");
  if (!b.available) GTEST_SKIP() << "no AVX2";
  CompareWithPortable(b, kPrimes64);
}

TEST(NTTBackendTest, Avx2FmaU64MatchesPortable) {
  const auto b = Named(Backends64(), "Avx2FmaU64");
  if (!b.available) GTEST_SKIP() << "no AVX2 and FMA";
  CompareWithPortable(b, kPrimes64);
}

TEST(NTTBackendTest, Avx512U64MatchesPortable) {
  const auto b = Named(Backends64(), "Avx512U64");
  if (!b.available) GTEST_SKIP() << "no AVX-512";
  CompareWithPortable(b, kPrimes64);
}

TEST(NTTBackendTest, Avx512IfmaU64MatchesPortable) {
  const auto b = Named(Backends64(), "Avx512IfmaU64");
  if (!b.available) GTEST_SKIP() << "no AVX-512 IFMA";
  CompareWithPortable(b, kPrimes64);
}

// The chooser picks the 52-bit multiplier and the double-precision products
// only below 2^50, AVX2 only without AVX-512, and names what it picked.
TEST(NTTBackendTest, ChoiceFollowsCpuAndPrime) {
  // Both 64-bit primes are the ones in kPrimes64 on either side of 2^50, and 1024 is the same size
  // for all three queries. Below 2^50 the expected order is IFMA, AVX-512, FMA, then AVX2; above
  // it, and for 32-bit words, it is only AVX-512, then AVX2, then portable.
  const auto& cpu = cpu_ntt::GetCpuFeatures();
  const std::string small = cpu_ntt::ActiveBackendName<uint64_t>(1125899862016001ull, 1024);
  const std::string large = cpu_ntt::ActiveBackendName<uint64_t>(1125899915231233ull, 1024);
  const std::string word32 = cpu_ntt::ActiveBackendName<uint32_t>(1073692673u, 1024);
  EXPECT_EQ(small, cpu.avx512_ifma ? "avx512ifma"
                   : cpu.avx512    ? "avx512"
                   : cpu.avx2_fma  ? "avx2fma"
                   : cpu.avx2      ? "avx2"
                                   : "portable");
  EXPECT_EQ(large, cpu.avx512 ? "avx512" : cpu.avx2 ? "avx2" : "portable");
  EXPECT_EQ(word32, cpu.avx512 ? "avx512" : cpu.avx2 ? "avx2" : "portable");
}

}  // namespace
}  // namespace talvorn
