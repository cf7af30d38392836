/*
 * Tests Parameter, the move-only parameter set built from ParameterArgs over each word type:
 * stored pools and defaults, the dense and sparse secret descriptors, Galois factors, the scale
 * chain, the mapping between levels and NPInfo counts, setters and moves. Most cases start from
 * SmallArgs, change one or two arguments and build. The death tests pin each refusal message and,
 * by pairing two faults, the order in which construction checks: degree, aux count, base scale,
 * the N = 64 guard, then the primes pool by pool before the level table.
 */
#include "talvorn/core/Parameter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using talvorn::testing::ParameterArgs;

// Copying is deleted while moving stays; MovingKeepsBasisAndBuiltTables checks what a move carries
// over.
static_assert(std::is_move_constructible_v<Parameter<uint64_t>>);
static_assert(!std::is_copy_constructible_v<Parameter<uint64_t>>);
static_assert(!std::is_copy_assignable_v<Parameter<uint32_t>>);

// N = 8 over small primes that are 1 mod 32, so the same pools serve both
// ring types: main {97, 193, 257}, aux {353, 449}, terminal {577, 641}.
// Levels (0,1) (0,2) (1,2) (2,2) (3,2); short base = level 0 with 1 aux.
template <typename T>
ParameterArgs<T> SmallArgs(RingType ring = kStandard) {
  // log_degree 3 gives N = 8, with root order 16 on the standard ring and 32 on the
  // conjugate-invariant one.
  ParameterArgs<T> a;
  a.log_degree = 3;
  a.scale = 1024.0;
  a.max_residual_level = 7;  // stored without a check
  a.levels = {{0, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}};
  a.main = {97, 193, 257};
  a.aux = {353, 449};
  a.terminal = {577, 641};
  a.additional_base = {0, 0};
  // -1 asks for the whole aux pool, so the default aux count becomes 2.
  a.default_num_aux = -1;
  a.ring = ring;
  return a;
}

template <typename T>
class ParameterTest : public ::testing::Test {};
TYPED_TEST_SUITE(ParameterTest, talvorn::testing::WordTypes);
template <typename T>
class ParameterDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ParameterDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(ParameterTest, StoresItsArgumentsAndDefaults) {
  const ParameterArgs<TypeParam> a = SmallArgs<TypeParam>();
  const Parameter<TypeParam> p = a.Build();
  EXPECT_EQ(p.log_degree_, 3);
  EXPECT_EQ(p.degree_, 8);
  // Here 3 + 2, which equals both the top level (3, 2) and the two pool sizes.
  EXPECT_EQ(p.max_num_q_, 5);
  EXPECT_EQ(p.default_num_aux_, 2);     // -1: the whole aux pool
  EXPECT_EQ(p.default_num_digits_, 3);  // ceil(5 / 2)
  EXPECT_EQ(p.base_scale_, 1024.0);
  // The index of the last of the five levels.
  EXPECT_EQ(p.max_level_, 4);
  EXPECT_EQ(p.main_primes_, a.main);
  EXPECT_EQ(p.aux_primes_, a.aux);
  EXPECT_EQ(p.terminal_primes_, a.terminal);
  EXPECT_EQ(p.level_configs_, a.levels);
  EXPECT_EQ(p.additional_base_, a.additional_base);
  EXPECT_EQ(p.MaxResidualLevel(), 7);
  EXPECT_EQ(p.GetMaxNumMain(), 3);
  EXPECT_EQ(p.GetMaxNumTer(), 2);
  EXPECT_EQ(p.GetMaxNumQ(), 5);
  EXPECT_EQ(p.GetMaxNumAux(), 2);
  EXPECT_TRUE(p.IsLevelSpecificKS());
  // 30 is the top of the range SetMaxKeySwitchAux accepts.
  EXPECT_EQ(p.GetMaxKeySwitchAux(), 30);
  // The short base is level 0 (0, 1) less additional base (0, 0), so it holds one terminal prime
  // and takes at most one aux prime.
  EXPECT_EQ(p.GetSSENumAux(), 1);

  const auto& basis = p.GetBasisParameters();
  ASSERT_NE(basis, nullptr);
  EXPECT_EQ(basis->Ring(), (RingId{kStandard, 8}));
  EXPECT_EQ(basis->MainPrimes(), a.main);
  EXPECT_EQ(basis->TerminalPrimes(), a.terminal);
  EXPECT_EQ(basis->AuxPrimes(), a.aux);
  using V = std::vector<TypeParam>;
  // Terminal primes come first and reversed, then main, then aux: 641, 577, 97, 193, 353.
  EXPECT_EQ(p.GetPrimeVector(NPInfo(2, 2, 1)), (V{641, 577, 97, 193, 353}));

  ParameterArgs<TypeParam> three = a;
  three.default_num_aux = 1;
  // Digits are ceil(max_num_q / default aux count), so 5 / 1 gives 5.
  EXPECT_EQ(three.Build().default_num_digits_, 5);
}

TYPED_TEST(ParameterTest, RegistersDenseAndSparseSecrets) {
  struct Case {
    int log_degree;
    RingType ring;
  } cases[] = {{3, kStandard}, {3, kConjugateInvariant}, {5, kStandard}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_degree);
    ParameterArgs<TypeParam> a = SmallArgs<TypeParam>(c.ring);
    a.log_degree = c.log_degree;
    // The SmallArgs primes are only 1 mod 32, while N = 32 on the standard ring needs 1 mod 64; 97
    // is 33 mod 64.
    if (c.log_degree == 5) {  // primes 1 mod 64
      a.main = {193, 257, 449};
      a.aux = {577, 641};
      a.terminal = {1153, 1217};
    }
    const Parameter<TypeParam> p = a.Build();
    const int n = 1 << c.log_degree;
    // The native and residual handles both name descriptor 0, the dense secret; the sparse
    // companion is descriptor 1.
    EXPECT_EQ(p.NativeSecretId(), 0);
    EXPECT_EQ(p.ResidualSecretId(), 0);
    EXPECT_EQ(p.SparseSecretId(), 1);
    const SecretDescriptor& dense = p.BootSecret();
    EXPECT_EQ(dense.ring, (RingId{c.ring, n}));
    EXPECT_EQ(dense.hamming_weight, n / 2);
    // The dense budget grows as N * 1730 / 65536, about 0.21 at N = 8 and 0.84 at N = 32.
    EXPECT_EQ(dense.max_log_pq, n * 1730.0 / 65536.0);
    // Boot and residual secret return the same descriptor object, not two equal ones.
    EXPECT_EQ(&p.ResidualSecret(), &dense);
    const SecretDescriptor& sparse = p.GetSecret(p.SparseSecretId());
    EXPECT_EQ(sparse.ring, dense.ring);
    EXPECT_EQ(sparse.hamming_weight, 32);
    EXPECT_EQ(sparse.max_log_pq, 120.0);
    EXPECT_EQ(p.GetMaxLogPQ(1), 120.0);
    EXPECT_EQ(p.GetDenseHammingWeight(), n / 2);
    EXPECT_EQ(p.GetSparseHammingWeight(), 32);
    EXPECT_FALSE(p.IsUsingSparseSecretEncapsulation());  // 32 >= N/2 here
    EXPECT_EQ(p.GetRingType(), c.ring);
    EXPECT_EQ(p.IsConjugateInvariant(), c.ring == kConjugateInvariant);
    // Slots are N on the conjugate-invariant ring and N/2 on the standard one; LogNthRoot adds 2
    // or 1, giving root order 4N or 2N.
    EXPECT_EQ(p.GetMaxNumSlots(), c.ring == kConjugateInvariant ? n : n / 2);
    EXPECT_EQ(p.LogNthRoot(), c.log_degree + (c.ring == kConjugateInvariant ? 2 : 1));
  }
}

// 5^i mod M by repeated multiplication in 64 bits, for i < slots; 1 after.
std::vector<int> ReferenceGaloisFactors(int slots, uint64_t m) {
  std::vector<int> f;
  uint64_t g = 1;
  // g stays below m, so g * 5 cannot overflow 64 bits for any root order used here.
  for (int i = 0; i < slots; ++i, g = g * 5 % m) f.push_back(static_cast<int>(g));
  // The extra entry is 5^slots mod M, which is 1: modulo a power of two M, 5 has order M/4, and
  // M/4 equals slots on both rings.
  f.push_back(1);
  return f;
}

TYPED_TEST(ParameterTest, GaloisFactors) {
  // Powers of 5 modulo 16 and 32: 5^2 = 25 is 9 mod 16 and stays 25 mod 32; each table ends with 1
  // at index slots.
  const std::vector<int> standard8 = {1, 5, 9, 13, 1};
  const std::vector<int> conjugate8 = {1, 5, 25, 29, 17, 21, 9, 13, 1};
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(ring);
    const Parameter<TypeParam> p = SmallArgs<TypeParam>(ring).Build();
    const std::vector<int>& expected = ring == kStandard ? standard8 : conjugate8;
    ASSERT_EQ(p.GetMaxNumSlots() + 1, static_cast<int>(expected.size()));
    // Index slots itself is valid, so the loop runs up to and including GetMaxNumSlots.
    for (int i = 0; i <= p.GetMaxNumSlots(); ++i) EXPECT_EQ(p.GetGaloisFactor(i), expected[i]);

    const Parameter<TypeParam> big = talvorn::testing::MakeMidParameter<TypeParam>(ring);
    // The reference takes powers of 5 modulo the root order at log_degree 12.
    const std::vector<int> reference =
        ReferenceGaloisFactors(big.GetMaxNumSlots(), talvorn::testing::RootOrder(12, ring));
    for (int i = 0; i <= big.GetMaxNumSlots(); ++i) {
      ASSERT_EQ(big.GetGaloisFactor(i), reference[i]) << i;
    }
    EXPECT_EQ(big.GetGaloisFactor(1), 5);
  }
}

// The product of the primes `to` has and `from` lacks over the product of
// those `from` has and `to` lacks, in long double.
long double Ratio(const std::multiset<uint64_t>& from, const std::multiset<uint64_t>& to) {
  // Primes held by both levels cancel and are skipped. From (1, 2) to (2, 1) the level gains 193
  // and loses 641, so the ratio is 193 / 641.
  long double r = 1.0L;
  for (uint64_t p : to) {
    if (!from.count(p)) r *= static_cast<long double>(p);
  }
  for (uint64_t p : from) {
    if (!to.count(p)) r /= static_cast<long double>(p);
  }
  return r;
}

// Every case paired with each ring type.
template <typename Case, size_t n>
std::vector<std::pair<RingType, Case>> RingsTimes(const Case (&cases)[n]) {
  // Every case on the standard ring first, then every case on the conjugate-invariant one.
  std::vector<std::pair<RingType, Case>> all;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    for (const Case& c : cases) all.emplace_back(ring, c);
  }
  return all;
}

// Each level's rescale prime product is the Ratio from the previous level's primes to its own, and
// its scale is sqrt(ratio * previous scale), starting from the base scale at level 0.
TYPED_TEST(ParameterTest, ScaleChainFollowsThePrimesGainedAndLost) {
  struct Case {
    std::vector<std::pair<int, int>> levels;
    std::pair<int, int> additional_base;
  } cases[] = {
      {{{1, 0}, {2, 0}}, {1, 0}},
      {{{0, 2}, {1, 2}}, {0, 1}},
      // Gains main primes while losing terminal ones, and the reverse.
      {{{0, 2}, {1, 2}, {2, 1}, {3, 2}}, {0, 1}},
      {{{0, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}}, {0, 0}},
  };
  for (const auto& [ring, c] : RingsTimes(cases)) {
    SCOPED_TRACE(ring);
    ParameterArgs<TypeParam> a = SmallArgs<TypeParam>(ring);
    a.levels = c.levels;
    a.additional_base = c.additional_base;
    a.scale = 3.0e3;
    const Parameter<TypeParam> p = a.Build();
    auto primes_of = [&](int level) {
      // Aux count 0, so only main and terminal primes enter the ratio.
      const std::vector<TypeParam> v = p.GetPrimeVector(p.LevelToNP(level, 0));
      return std::multiset<uint64_t>(v.begin(), v.end());
    };
    long double scale = a.scale;
    EXPECT_EQ(p.GetScale(0), a.scale);
    // Level -1, the short base, shares the scale of level 0.
    EXPECT_EQ(p.GetScale(-1), p.GetScale(0));
    for (int level = 1; level <= p.max_level_; ++level) {
      SCOPED_TRACE(level);
      const long double ratio = Ratio(primes_of(level - 1), primes_of(level));
      // The expected chain is rebuilt in long double from the base scale and compared with a
      // relative tolerance of 1e-14.
      scale = std::sqrt(ratio * scale);
      EXPECT_NEAR(p.GetRescalePrimeProd(level) / static_cast<double>(ratio), 1.0, 1e-14);
      EXPECT_NEAR(p.GetScale(level) / static_cast<double>(scale), 1.0, 1e-14);
    }
  }
  // The two cases spelled out: level 1 gains m1 only, then m0 only.
  ParameterArgs<TypeParam> a = SmallArgs<TypeParam>();
  a.levels = {{1, 0}, {2, 0}};
  a.additional_base = {1, 0};
  const Parameter<TypeParam> p = a.Build();
  // Level 0 (1, 0) holds 97 and level 1 (2, 0) adds 193, so the product is 193 and the scale
  // sqrt(193 * 1024) from the SmallArgs base scale.
  EXPECT_EQ(p.GetRescalePrimeProd(1), 193.0);
  EXPECT_EQ(p.GetScale(1), std::sqrt(193.0 * 1024.0));
  a.levels = {{0, 2}, {1, 2}};
  a.additional_base = {0, 1};
  // Level 0 (0, 2) holds 577 and 641, and level 1 (1, 2) adds main prime 97, so the product is 97.
  EXPECT_EQ(a.Build().GetRescalePrimeProd(1), 97.0);
}

TYPED_TEST(ParameterTest, BaseScalesAtTheEdgesOfTheRangeAreAccepted) {
  // The accepted range is [1, 2^1000): 1 itself and the largest double below 2^1000 both build.
  for (double scale : {1.0, std::nextafter(0x1p1000, 0.0)}) {
    SCOPED_TRACE(scale);
    ParameterArgs<TypeParam> a = SmallArgs<TypeParam>();
    a.scale = scale;
    EXPECT_EQ(a.Build().GetScale(0), scale);
  }
}

TYPED_TEST(ParameterTest, RealisticScaleChainStaysNearThePrimeSize) {
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    const Parameter<TypeParam> p = talvorn::testing::MakeRealisticParameter<TypeParam>(ring);
    // Each level gains one main prime: its scale is the geometric mean of the
    // previous scale and that prime, so it stays between the smallest main
    // prime and the base scale 2^bits.
    const double low = static_cast<double>(p.main_primes_.back());
    for (int level = 0; level <= p.max_level_; ++level) {
      EXPECT_GE(p.GetScale(level), low) << ring << " " << level;
      EXPECT_LE(p.GetScale(level), p.base_scale_) << ring << " " << level;
    }
  }
}

TYPED_TEST(ParameterTest, LevelToNPAndBack) {
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(ring);
    ParameterArgs<TypeParam> a = SmallArgs<TypeParam>(ring);
    a.levels = {{1, 1}, {1, 2}, {2, 2}, {3, 2}};
    a.additional_base = {0, 1};  // short base (1, 0) with up to 1 aux prime
    const Parameter<TypeParam> p = a.Build();
    for (int level = 0; level <= p.max_level_; ++level) {
      for (int aux = 0; aux <= 2; ++aux) {
        // LevelToNP copies the level's main and terminal counts and takes the aux count as given.
        const NPInfo np = p.LevelToNP(level, aux);
        EXPECT_EQ(np, NPInfo(a.levels[level].first, a.levels[level].second, aux));
        EXPECT_EQ(p.NPToLevel(np), level);  // the aux count plays no part
        EXPECT_EQ(p.NPToLevelNoFail(np), level);
      }
    }
    // The short base is level 0 (1, 1) less additional base (0, 1), giving (1, 0) with at most one
    // aux prime.
    EXPECT_EQ(p.LevelToNP(-1, 0), NPInfo(1, 0, 0));
    EXPECT_EQ(p.LevelToNP(-1, 1), NPInfo(1, 0, 1));
    EXPECT_EQ(p.NPToLevel(NPInfo(1, 0, 1)), -1);
    EXPECT_EQ(p.NPToLevel(NPInfo(1, 0, 0)), -1);
    // With two aux primes the counts match the short base but pass its aux limit, so NoFail
    // returns kLevelUnknown instead of failing.
    EXPECT_EQ(p.NPToLevelNoFail(NPInfo(1, 0, 2)), Parameter<TypeParam>::kLevelUnknown);
    // Counts matching neither a level nor the short base give -1000.
    EXPECT_EQ(p.NPToLevelNoFail(NPInfo(2, 0, 0)), -1000);
    EXPECT_EQ(p.NPToLevelNoFail(NPInfo(0, 1, 0)), -1000);

    // Levels outside -1 to max_level_ throw std::out_of_range when the aux count is in range.
    EXPECT_THROW(p.LevelToNP(p.max_level_ + 1, 0), std::out_of_range);
    EXPECT_THROW(p.LevelToNP(-2, 0), std::out_of_range);
  }
}

TYPED_TEST(ParameterTest, ShortBaseEqualToLevelZeroIsFoundAsLevelZero) {
  ParameterArgs<TypeParam> a = SmallArgs<TypeParam>();
  a.levels = {{1, 1}, {2, 1}};
  a.additional_base = {0, 0};  // short base (1, 1) with 2 aux: passes, k = 2
  const Parameter<TypeParam> p = a.Build();
  // The short base here is level 0 (1, 1) less (0, 0), with up to two aux primes.
  EXPECT_EQ(p.LevelToNP(-1, 2), NPInfo(1, 1, 2));
  EXPECT_EQ(p.GetSSENumAux(), 2);
  EXPECT_EQ(p.NPToLevel(NPInfo(1, 1, 2)), 0);  // the table is searched first
}

TYPED_TEST(ParameterTest, LevelTableOrderAcceptsEqualTotalsWithMoreMainPrimes) {
  ParameterArgs<TypeParam> a = SmallArgs<TypeParam>();
  // Each level must add primes, or keep the total and add main primes: (0, 1) to (1, 0) keeps a
  // total of 1, and (0, 2) to (1, 1) a total of 2.
  a.levels = {{0, 1}, {1, 0}, {0, 2}, {1, 1}, {2, 0}, {3, 2}};
  const Parameter<TypeParam> p = a.Build();
  for (int level = 0; level <= p.max_level_; ++level) {
    const auto [m, t] = a.levels[level];
    EXPECT_EQ(p.NPToLevel(NPInfo(m, t, 0)), level);
  }
}

TYPED_TEST(ParameterTest, SettersAcceptTheirBoundaries) {
  Parameter<TypeParam> p = SmallArgs<TypeParam>().Build();
  // The smallest positive normal double is accepted; only non-positive and NaN budgets are
  // refused.
  p.SetMaxLogPQ(std::numeric_limits<double>::min());
  p.SetMaxLogPQ(500.5);
  // SetMaxLogPQ changes the native budget only; the sparse one stays at 120.
  EXPECT_EQ(p.GetMaxLogPQ(p.NativeSecretId()), 500.5);
  EXPECT_EQ(p.GetMaxLogPQ(p.SparseSecretId()), 120.0);

  // N = 8: dense weight 4 < sparse 32, so lower the sparse weight first.
  p.SetSparseHammingWeight(4);  // equal to the dense weight: accepted
  EXPECT_EQ(p.GetSparseHammingWeight(), 4);
  EXPECT_FALSE(p.IsUsingSparseSecretEncapsulation());
  // Sparse encapsulation is on only while the sparse weight is below the dense one: 4 against 4 is
  // off, 1 against 4 is on.
  p.SetSparseHammingWeight(1);
  EXPECT_TRUE(p.IsUsingSparseSecretEncapsulation());
  p.SetDenseHammingWeight(8);  // N
  EXPECT_EQ(p.GetDenseHammingWeight(), 8);
  // The residual secret is the dense descriptor, so it sees the new weight.
  EXPECT_EQ(p.ResidualSecret().hamming_weight, 8);
  p.SetDenseHammingWeight(1);  // equal to the sparse weight
  EXPECT_EQ(p.GetDenseHammingWeight(), 1);
  EXPECT_EQ(p.NativeSecretId(), 0);  // weights change in place, ids stay
  EXPECT_EQ(p.SparseSecretId(), 1);

  // Both ends of [1, 30] are accepted.
  p.SetMaxKeySwitchAux(1);
  EXPECT_EQ(p.GetMaxKeySwitchAux(), 1);
  p.SetMaxKeySwitchAux(30);
  EXPECT_EQ(p.GetMaxKeySwitchAux(), 30);
  p.SetLevelSpecificKS(false);
  EXPECT_FALSE(p.IsLevelSpecificKS());
  p.SetLevelSpecificKS(true);
  EXPECT_TRUE(p.IsLevelSpecificKS());
}

TYPED_TEST(ParameterTest, MovingKeepsBasisAndBuiltTables) {
  Parameter<TypeParam> p = SmallArgs<TypeParam>().Build();
  const auto* basis = p.GetBasisParameters().get();
  // NPInfo(1, 2, 0) lays out 641, 577, 97, so primes[2] is the main prime 97.
  const TypeParam* primes = p.GetPrimesPtr(NPInfo(1, 2, 0));
  Parameter<TypeParam> moved(std::move(p));
  // The basis and the prime table keep their addresses across the move, so pointers taken before
  // it still read the same primes.
  EXPECT_EQ(moved.GetBasisParameters().get(), basis);
  EXPECT_EQ(moved.GetPrimesPtr(NPInfo(1, 2, 0)), primes);
  EXPECT_EQ(primes[2], 97u);
}

// N = 2^26 on the standard ring needs two primes 1 mod 2^27; below 2^31 there
// is only one (15 * 2^27 + 1), so only 64-bit words can hold such a set.
TEST(ParameterWideTest, AcceptsTheLargestDegree) {
  const std::vector<uint64_t> primes = talvorn::testing::FindNttPrimes(40, uint64_t{1} << 27, 2);
  // Arguments run log_degree, base scale, max residual level, level table, main, aux and terminal
  // pools, additional base, default aux count, ring; one level (1, 0) and an empty terminal pool.
  const Parameter<uint64_t> p(26, 1.0, 0, {{1, 0}}, {primes[0]}, {primes[1]}, {}, {0, 0}, -1,
                              kStandard);
  EXPECT_EQ(p.degree_, 1 << 26);
  // Slots are N/2 = 2^25, so this is the last valid index and holds 1.
  EXPECT_EQ(p.GetGaloisFactor(1 << 25), 1);
  EXPECT_EQ(p.LogNthRoot(), 27);
}

TYPED_TEST(ParameterTest, FixturesBuildForBothRings) {
  using talvorn::testing::kWidePrimeBits;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(ring);
    const ParameterArgs<TypeParam> all[] = {
        talvorn::testing::TinyArgs<TypeParam>(ring),
        talvorn::testing::MidArgs<TypeParam>(ring),
        talvorn::testing::RealisticArgs<TypeParam>(ring),
    };
    for (const ParameterArgs<TypeParam>& a : all) {
      SCOPED_TRACE(a.log_degree);
      const Parameter<TypeParam> p = a.Build();
      EXPECT_EQ(p.GetRingType(), ring);
      const uint64_t m = talvorn::testing::RootOrder(a.log_degree, ring);
      for (const auto* pool : {&a.main, &a.aux, &a.terminal}) {
        for (TypeParam q : *pool) {
          // Each fixture prime must be 1 mod its ring's root order and exactly kWidePrimeBits
          // wide.
          EXPECT_EQ(q % m, 1u);
          EXPECT_EQ(std::bit_width(uint64_t{q}), kWidePrimeBits<TypeParam>);
        }
      }
      // Every key of the set fits its budget: the whole modulus does, and
      // the short base with its aux primes fits the sparse budget.
      const double full = (a.main.size() + a.aux.size() + a.terminal.size()) *
                          static_cast<double>(kWidePrimeBits<TypeParam>);
      // Taking every prime at kWidePrimeBits, the full modulus must fit the dense budget.
      EXPECT_LE(full, p.GetMaxLogPQ(p.NativeSecretId()));
      const NPInfo short_base = p.LevelToNP(-1, p.GetSSENumAux());
      EXPECT_LE(short_base.GetNumTotal() * kWidePrimeBits<TypeParam>,
                p.GetMaxLogPQ(p.SparseSecretId()));
      // The fixtures must leave the sparse weight below the dense one.
      EXPECT_TRUE(p.IsUsingSparseSecretEncapsulation());
      EXPECT_GE(p.max_level_, 3);
      EXPECT_GT(p.GetMaxNumTer(), 0);
    }
  }
}

// --- Refusals ---------------------------------------------------------------

template <typename T>
struct RefusalCase {
  // A named change to SmallArgs and the Fail message that building must then produce.
  const char* name;
  std::function<void(ParameterArgs<T>&)> change;
  std::string message;
};

template <typename T>
void ExpectRefusals(const std::vector<RefusalCase<T>>& cases) {
  // Each case starts from fresh SmallArgs, so changes never carry over between cases.
  for (const RefusalCase<T>& c : cases) {
    SCOPED_TRACE(c.name);
    ParameterArgs<T> a = SmallArgs<T>();
    c.change(a);
    EXPECT_FAIL(a.Build(), c.message);
  }
}

// Degree must lie in [1, 26] and is checked first, then that an aux prime is available, then the
// base scale, then the N = 64 guard; each case with two faults shows which one is reported.
TYPED_TEST(ParameterDeathTest, RefusesDegreeAndAuxCountFirst) {
  using A = ParameterArgs<TypeParam>;
  const std::string degree = "Parameter: log_degree must be between 1 and 26";
  const std::string no_aux = "Parameter: at least one auxiliary prime is required";
  ExpectRefusals<TypeParam>({
      {"log_degree 0", [](A& a) { a.log_degree = 0; }, degree},
      {"log_degree 27", [](A& a) { a.log_degree = 27; }, degree},
      {"degree before aux",
       [](A& a) {
         // Both the degree and the aux pool are wrong; the degree is named.
         a.log_degree = -1;
         a.aux.clear();
       },
       degree},
      {"zero aux asked", [](A& a) { a.default_num_aux = 0; }, no_aux},
      {"empty aux pool", [](A& a) { a.aux.clear(); }, no_aux},
      {"aux before primes",
       [](A& a) {
         a.aux.clear();
         // 4 is not prime, but the aux refusal comes first.
         a.main[0] = 4;
       },
       no_aux},
      // Every level's scale derives from the base scale.
      {"zero scale", [](A& a) { a.scale = 0; },
       "Parameter: base scale 0 must be finite and positive"},
      {"negative scale", [](A& a) { a.scale = -2.5; },
       "Parameter: base scale -2.5 must be finite and positive"},
      {"NaN scale", [](A& a) { a.scale = std::nan(""); },
       "Parameter: base scale nan must be finite and positive"},
      {"infinite scale", [](A& a) { a.scale = HUGE_VAL; },
       "Parameter: base scale inf must be finite and positive"},
      // Decoding at level 0 divides by this scale: below 1 it magnifies the
      // rounding error (1e-300 decodes to 1.5e302), a denormal has lost bits
      // of its own, and from 2^1000 on a scaled 2^24 overflows.
      {"scale 1e-300", [](A& a) { a.scale = 1e-300; },
       "Parameter: base scale 1e-300 must be at least 1 and below 2^1000"},
      {"denormal scale", [](A& a) { a.scale = 5e-324; },
       "Parameter: base scale 5e-324 must be at least 1 and below 2^1000"},
      {"scale just below 1", [](A& a) { a.scale = std::nextafter(1.0, 0.0); },
       "Parameter: base scale 0.9999999999999999 must be at least 1 and below 2^1000"},
      {"scale 2^1000", [](A& a) { a.scale = 0x1p1000; },
       "Parameter: base scale 1.0715086071862673e+301 must be at least 1 and below 2^1000"},
      {"aux before scale",
       [](A& a) {
         a.scale = 0;
         a.aux.clear();
       },
       no_aux},
      {"scale before primes",
       [](A& a) {
         a.scale = 0;
         a.main[0] = 4;
       },
       "Parameter: base scale 0 must be finite and positive"},
      // N = 64: the dense weight N/2 would be the sparse companion's 32.
      {"N = 64", [](A& a) { a.log_degree = 6; },
       "Parameter: log_degree 6 is not supported: the dense secret's Hamming weight N/2 = 32 "
       "equals the sparse companion's 32, so the companion would be no distinct secret"},
      {"scale before N = 64",
       [](A& a) {
         // At N = 64 the root order is 128 and 97 is not 1 mod 128, so reaching the N = 64 message
         // shows that guard runs before the prime checks.
         a.log_degree = 6;
         a.scale = 0;
       },
       "Parameter: base scale 0 must be finite and positive"},
  });
}

TYPED_TEST(ParameterDeathTest, RefusesPrimesInPoolOrderAndCheckOrder) {
  using A = ParameterArgs<TypeParam>;
  // Only the word's highest bit; any prime at or above it is refused as too large.
  const TypeParam top = TypeParam{1} << (8 * sizeof(TypeParam) - 1);
  const std::string too_large = "Max prime is too large for the word size";
  const std::string unfriendly = "Prime is not NTT-friendly";
  const std::string duplicate = "Parameter: duplicate prime across modulus pools";
  const std::string composite = "Parameter: modulus is not prime";
  ExpectRefusals<TypeParam>({
      // Top bit before anything else, even for a value that is also not 1 mod M.
      {"top bit", [top](A& a) { a.terminal[1] = top + 1; }, too_large},
      {"top bit, not 1 mod M", [top](A& a) { a.main[2] = top + 2; }, too_large},
      {"largest word", [](A& a) { a.aux[0] = ~TypeParam{0}; }, too_large},
      {"prime 2", [](A& a) { a.main[0] = 2; }, unfriendly},
      {"prime 1", [](A& a) { a.main[0] = 1; }, unfriendly},
      {"zero", [](A& a) { a.aux[1] = 0; }, unfriendly},
      {"3 is not 1 mod 16", [](A& a) { a.terminal[0] = 3; }, unfriendly},
      {"17 is 1 mod 16, not mod 32",
       [](A& a) {
         // The conjugate-invariant ring at N = 8 needs 1 mod 32, and 17 is only 1 mod 16.
         a.ring = kConjugateInvariant;
         a.terminal[0] = 17;
       },
       unfriendly},
      {"main then aux duplicate", [](A& a) { a.aux[1] = a.main[1]; }, duplicate},
      {"aux then terminal duplicate", [](A& a) { a.terminal[1] = a.aux[0]; }, duplicate},
      {"duplicate inside a pool", [](A& a) { a.main[2] = a.main[0]; }, duplicate},
      {"composite 33", [](A& a) { a.main[1] = 33; }, composite},
      {"composite 65 in terminal", [](A& a) { a.terminal[0] = 65; }, composite},
      // Pools are checked main, aux, terminal, each prime completely.
      {"main composite before aux top bit",
       [top](A& a) {
         // 33 is 1 mod 32, so it passes the NTT check and fails only primality; the aux fault
         // after it is never reached.
         a.main[2] = 33;
         a.aux[0] = top + 1;
       },
       composite},
      {"aux duplicate before terminal top bit",
       [top](A& a) {
         // The duplicate of 97 in aux is found before the terminal pool is looked at.
         a.aux[1] = a.main[0];
         a.terminal[0] = top + 1;
       },
       duplicate},
      {"terminal reached last",
       [](A& a) {
         // 2 fails the NTT check in the last pool, still before the empty level table is noticed.
         a.terminal[1] = 2;
         a.levels.clear();
       },
       unfriendly},
      {"primes before levels",
       [](A& a) {
         // A bad main prime is reported before the empty level table.
         a.main[0] = 33;
         a.levels.clear();
       },
       composite},
  });
}

TYPED_TEST(ParameterDeathTest, RefusesBadLevelTables) {
  using A = ParameterArgs<TypeParam>;
  using L = std::vector<std::pair<int, int>>;
  // Builds a change that replaces the whole level table.
  auto levels = [](L l) { return [l](A& a) { a.levels = l; }; };
  // Counts must lie in [0, pool size], 3 main and 2 terminal, with main checked before terminal;
  // level 0 needs a prime; levels are checked one at a time, counts and then order against the
  // previous level, so an order fault at level 1 wins over a count fault at level 2.
  ExpectRefusals<TypeParam>({
      {"empty", levels({}), "Parameter: level configuration must not be empty"},
      {"main above pool", levels({{4, 0}}), "Invalid number of main primes (4) at level 0"},
      {"main before terminal", levels({{4, 3}}), "Invalid number of main primes (4) at level 0"},
      {"negative main", levels({{0, 1}, {-1, 2}}), "Invalid number of main primes (-1) at level 1"},
      {"terminal above pool", levels({{0, 1}, {1, 3}}),
       "Invalid number of terminal primes (3) at level 1"},
      {"negative terminal", levels({{1, -1}}), "Invalid number of terminal primes (-1) at level 0"},
      {"no prime at level 0", levels({{0, 0}}), "Invalid level configuration at level 0"},
      {"same total, fewer main", levels({{1, 0}, {0, 1}}),
       "Invalid level configuration at level 1"},
      {"repeated level", levels({{1, 0}, {1, 0}}), "Invalid level configuration at level 1"},
      {"fewer primes", levels({{2, 0}, {1, 0}}), "Invalid level configuration at level 1"},
      {"late fault", levels({{0, 1}, {0, 2}, {1, 2}, {1, 1}}),
       "Invalid level configuration at level 3"},
      {"order at level 1 before counts at level 2", levels({{0, 2}, {0, 1}, {4, 0}}),
       "Invalid level configuration at level 1"},
  });
}

TYPED_TEST(ParameterDeathTest, RefusesBadAdditionalBaseAndDefaultAux) {
  using A = ParameterArgs<TypeParam>;
  const std::string base = "Invalid additional base configuration";
  const std::string aux = "Invalid default number of aux primes";
  // The short base is level 0 less additional base: each part must lie between 0 and level 0's
  // count, and its prime total must not exceed the default aux count, 2 when -1. That default must
  // then fit the aux pool.
  ExpectRefusals<TypeParam>({
      {"negative main",
       [](A& a) {
         a.additional_base = {-1, 0};
       },
       base},
      {"negative terminal",
       [](A& a) {
         a.additional_base = {0, -1};
       },
       base},
      {"more main than level 0",
       [](A& a) {
         // Level 0 (0, 1) has no main prime to leave out.
         a.additional_base = {1, 0};
       },
       base},
      {"more terminal than level 0",
       [](A& a) {
         // Level 0 has only one terminal prime.
         a.additional_base = {0, 2};
       },
       base},
      // Level 0 (2, 2) with nothing left out: 4 aux primes > k = 2.
      {"short base needs too many aux",
       [](A& a) {
         a.levels = {{2, 2}, {3, 2}};
       },
       base},
      {"default 3 of 2 aux", [](A& a) { a.default_num_aux = 3; }, aux},
      // k = 3 admits the short base (3 aux), so the aux-count check decides.
      {"default 3, short base of 3",
       [](A& a) {
         a.default_num_aux = 3;
         // The short base (1, 2) needs 3 aux, which 3 allows, then 3 exceeds the pool of 2.
         a.levels = {{1, 2}, {3, 2}};
       },
       aux},
      {"short base before default",
       [](A& a) {
         a.default_num_aux = 3;
         // Both faults at once; the short base check comes first.
         a.levels = {{2, 2}, {3, 2}};
       },
       base},
  });
}

TYPED_TEST(ParameterDeathTest, QueriesRefuseOutOfRange) {
  const Parameter<TypeParam> p = SmallArgs<TypeParam>().Build();
  // Ranges: LevelToNP aux 0 to 2, checked before the level, so level 99 with aux -1 names aux;
  // short base aux 0 to 1; GetScale -1 to 4; GetRescalePrimeProd 1 to 4; secret handles 0 and 1, a
  // negative one reported as unset; Galois index 0 to 4.
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { p.LevelToNP(0, 3); }, "Invalid number of aux primes (level)"},
      {[&] { p.LevelToNP(99, -1); }, "Invalid number of aux primes (level)"},
      {[&] { p.LevelToNP(-1, 2); }, "Invalid number of aux primes for short base"},
      {[&] { p.NPToLevel(NPInfo(0, 0, 0)); }, "NPInfo not found"},
      {[&] { p.NPToLevel(NPInfo(1, 0, 0)); }, "NPInfo not found"},
      {[&] { p.GetScale(-2); }, "GetScale: Invalid level"},
      {[&] { p.GetScale(5); }, "GetScale: Invalid level"},
      {[&] { p.GetRescalePrimeProd(0); }, "GetRescalePrimeProd: Invalid level"},
      {[&] { p.GetRescalePrimeProd(5); }, "GetRescalePrimeProd: Invalid level"},
      {[&] { p.CheckSecret(-1); }, "CheckSecret: unset secret handle (untagged container?)"},
      {[&] { p.GetSecret(2); },
       "CheckSecret: the handle does not index this parameter set's descriptor list"},
      {[&] { p.GetMaxLogPQ(-5); }, "CheckSecret: unset secret handle (untagged container?)"},
      {[&] { p.GetGaloisFactor(-1); }, "GetGaloisFactor: Invalid Galois factor index"},
      {[&] { p.GetGaloisFactor(5); }, "GetGaloisFactor: Invalid Galois factor index"},
      {[&] { p.AssertValidNP(NPInfo(0, 3, 0)); }, "Invalid number of terminal primes"},
      {[&] { p.GetPrimeVector(NPInfo(0, 0, 3)); }, "Invalid number of aux primes (np)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(c.call(), c.message);
  }
}

TYPED_TEST(ParameterDeathTest, SettersRefuseOutOfRange) {
  // Dense weight must lie in [sparse weight, N].
  const std::string weights_dense =
      "SetDenseHammingWeight: Dense Hamming weight must be at least the sparse Hamming "
      "weight and at most the degree";
  const std::string weights_sparse =
      "SetSparseHammingWeight: Sparse Hamming weight must be smaller than dense Hamming "
      "weight";
  // The message embeds the rejected value.
  auto aux_message = [](int v) {
    return "SetMaxKeySwitchAux: value " + std::to_string(v) +
           " out of range [1, 30] (compiled kernel ceiling; raise MAX_SRC_LEN in ModSwitch "
           "and key_switch_aux_kernel_limit_ in Parameter to go higher)";
  };
  // Sparse weight starts at 32, above every dense weight up to N = 8, so raising dense fails until
  // sparse is lowered; after sparse 2, dense 9 exceeds N and dense 1 is below sparse. Sparse must
  // lie in [1, dense weight].
  struct Case {
    std::function<void(Parameter<TypeParam>&)> call;
    std::string message;
  } cases[] = {
      {[](auto& p) { p.SetMaxLogPQ(0.0); }, "SetMaxLogPQ: budget must be positive"},
      {[](auto& p) { p.SetMaxLogPQ(-1.0); }, "SetMaxLogPQ: budget must be positive"},
      {[](auto& p) { p.SetMaxLogPQ(std::nan("")); }, "SetMaxLogPQ: budget must be positive"},
      // Sparse weight 32 > dense 4 at N = 8: every dense weight up to N is below it.
      {[](auto& p) { p.SetDenseHammingWeight(8); }, weights_dense},
      {[](auto& p) {
         p.SetSparseHammingWeight(2);
         p.SetDenseHammingWeight(9);
       },
       weights_dense},
      {[](auto& p) {
         p.SetSparseHammingWeight(2);
         p.SetDenseHammingWeight(1);
       },
       weights_dense},
      {[](auto& p) { p.SetSparseHammingWeight(0); }, weights_sparse},
      {[](auto& p) { p.SetSparseHammingWeight(-3); }, weights_sparse},
      {[](auto& p) { p.SetSparseHammingWeight(5); }, weights_sparse},
      {[](auto& p) { p.SetMaxKeySwitchAux(31); }, aux_message(31)},
      {[](auto& p) { p.SetMaxKeySwitchAux(0); }, aux_message(0)},
      {[](auto& p) { p.SetMaxKeySwitchAux(-7); }, aux_message(-7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh parameter set for each case, since the calls change it.
    Parameter<TypeParam> p = SmallArgs<TypeParam>().Build();
    EXPECT_FAIL(c.call(p), c.message);
  }
}

}  // namespace
}  // namespace talvorn
