// Key modes, the ambient mode per thread, and the parameter set's
// key-switching sizing.
#include "talvorn/core/KeyMode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "talvorn/core/Parameter.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using talvorn::testing::kWidePrimeBits;

// Restores the calling thread's ambient mode when it goes out of scope.
class AmbientScope {
 public:
  explicit AmbientScope(KeyMode mode) : saved_(AmbientKeyMode()) { AmbientKeyMode() = mode; }
  ~AmbientScope() { AmbientKeyMode() = saved_; }

 private:
  KeyMode saved_;
};

TEST(AmbientKeyModeTest, EachThreadStartsAtZeroAndKeepsItsOwnValue) {
  EXPECT_EQ(AmbientKeyMode(), kAmbient);
  AmbientScope scope(kPreferDefaultKey);
  KeyMode seen_by_other = kLevelSpecific;
  std::thread other([&] {
    seen_by_other = AmbientKeyMode();
    AmbientKeyMode() = kLevelSpecific;
  });
  other.join();
  EXPECT_EQ(seen_by_other, kAmbient);
  EXPECT_EQ(AmbientKeyMode(), kPreferDefaultKey);
  EXPECT_EQ(&AmbientKeyMode(), &AmbientKeyMode());
}

// N = 8 over primes of the word's wide size (30 or 60 bits, all just below
// 2^bits): 1 terminal, 4 main, 5 aux primes; default key of 2 aux primes;
// levels (0,1) (1,1) (2,1) (3,1) (4,1). The budget of 5.5 primes lets the
// default key (1 terminal + 2 aux) cover 2 main primes: it serves levels
// 0 to 2 and not 3 or 4.
template <typename T>
class KeySwitchSizingTest : public ::testing::Test {
 protected:
  static constexpr double kBits = kWidePrimeBits<T>;

  KeySwitchSizingTest() : p_(Args().Build()) {}

  static talvorn::testing::ParameterArgs<T> Args() {
    const std::vector<uint64_t> primes = talvorn::testing::FindNttPrimes(kWidePrimeBits<T>, 16, 10);
    talvorn::testing::ParameterArgs<T> a;
    a.log_degree = 3;
    a.scale = std::ldexp(1.0, kWidePrimeBits<T>);
    a.levels = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}};
    a.terminal = {static_cast<T>(primes[0])};
    a.main.assign(primes.begin() + 1, primes.begin() + 5);
    a.aux.assign(primes.begin() + 5, primes.end());
    a.default_num_aux = 2;
    a.max_log_pq = 5.5 * kBits;
    return a;
  }

  // log2 of the product of the first k entries of a pool, summed in pool
  // order.
  static double Log2Sum(const std::vector<T>& pool, int k) {
    double s = 0;
    for (int i = 0; i < k; ++i) s += std::log2(static_cast<double>(pool[i]));
    return s;
  }

  KeySwitchConfig LevelSpecific(int level) const {
    const NPInfo np = p_.LevelToNP(level, 0);
    return {p_.OptimalNumAuxExact(np.num_main, np.num_ter, p_.NativeSecretId()), np.num_ter,
            np.num_main, false};
  }

  Parameter<T> p_;
};
TYPED_TEST_SUITE(KeySwitchSizingTest, talvorn::testing::WordTypes);
template <typename T>
class KeySwitchSizingDeathTest : public KeySwitchSizingTest<T> {};
TYPED_TEST_SUITE(KeySwitchSizingDeathTest, talvorn::testing::WordTypes);

// The fewest gadget digits, stated directly: with kmax the largest count in
// [1, min(cap, nq)] that fits, the fewest digits are d = ceil(nq / kmax),
// and the smallest count giving d digits is ceil(nq / d). A single digit
// whose P exceeds Q by under 4 bits takes one aux prime more when it fits.
int ReferenceOptimalNumAux(int nq, double logQ, double budget, int cap, int default_aux,
                           const std::vector<double>& log2p) {
  auto fits = [&](int k) { return budget >= log2p[k] + logQ; };
  const int fallback = std::min(default_aux, cap);
  if (nq <= 0) return fallback;
  if (nq < cap && log2p[nq] - logQ < 4.0 && fits(nq + 1)) return nq + 1;
  int kmax = 0;
  for (int k = 1; k <= std::min(cap, nq); ++k) {
    if (fits(k)) kmax = k;
  }
  if (kmax == 0) return fallback;
  const int digits = (nq + kmax - 1) / kmax;
  return (nq + digits - 1) / digits;
}

TYPED_TEST(KeySwitchSizingTest, OptimalNumAuxMatchesBruteForceOverAGrid) {
  const double b = this->kBits;
  std::vector<double> log2p;
  for (int k = 0; k <= 5; ++k) log2p.push_back(this->Log2Sum(this->p_.aux_primes_, k));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double budgets[] = {
      0,       10,     2 * b,   4.5 * b, 7.3 * b,
      9.9 * b, 12 * b, 100 * b, nan,     std::numeric_limits<double>::infinity()};
  int cases = 0;
  for (int cap : {1, 2, 3, 4, 5, 30}) {
    this->p_.SetMaxKeySwitchAux(cap);
    const int effective_cap = std::min(cap, 5);
    for (int nq = -1; nq <= 12; ++nq) {
      for (double f : {0.0, 0.5, 0.93, 1.0, 1.3}) {
        const double logQ = nq * b * f;
        for (double budget : budgets) {
          const int expected = ReferenceOptimalNumAux(nq, logQ, budget, effective_cap, 2, log2p);
          ASSERT_EQ(this->p_.OptimalNumAuxImpl(nq, logQ, budget), expected)
              << "cap " << cap << " nq " << nq << " logQ " << logQ << " budget " << budget;
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 6 * 14 * 5 * 10);
}

TYPED_TEST(KeySwitchSizingTest, ExactSizingUsesThePoolPrefixes) {
  const Parameter<TypeParam>& p = this->p_;
  std::vector<double> log2p;
  for (int k = 0; k <= 5; ++k) log2p.push_back(this->Log2Sum(p.aux_primes_, k));
  for (SecretId id : {p.NativeSecretId(), p.SparseSecretId()}) {
    for (int m = 0; m <= 4; ++m) {
      for (int t = 0; t <= 1; ++t) {
        const double logQ = this->Log2Sum(p.terminal_primes_, t) + this->Log2Sum(p.main_primes_, m);
        EXPECT_EQ(p.OptimalNumAuxExact(m, t, id),
                  ReferenceOptimalNumAux(m + t, logQ, p.GetMaxLogPQ(id), 5, 2, log2p))
            << m << " " << t << " " << id;
      }
    }
  }
  for (int level = -1; level <= p.max_level_; ++level) {
    const NPInfo np = p.LevelToNP(level, 0);
    EXPECT_EQ(p.OptimalNumAuxForRelinExact(level, 0),
              p.OptimalNumAuxExact(np.num_main, np.num_ter, 0));
  }
  EXPECT_EQ(p.GetStDNumAux(), p.OptimalNumAuxExact(4, 1, p.NativeSecretId()));
  // Over all 5 Q primes not even single-prime digits fit 5.5 primes of
  // budget: the default count.
  EXPECT_EQ(p.GetStDNumAux(), 2);
}

TYPED_TEST(KeySwitchSizingTest, DefaultKeyCoverageMatchesBruteForce) {
  Parameter<TypeParam>& p = this->p_;
  const double b = this->kBits;
  for (double budget : {0.5 * b, 2.9 * b, 3.1 * b, 4.5 * b, 5.5 * b, 6.1 * b, 7.5 * b, 50 * b}) {
    SCOPED_TRACE(budget);
    p.SetMaxLogPQ(budget);
    const double base = this->Log2Sum(p.terminal_primes_, 1) + this->Log2Sum(p.aux_primes_, 2);
    int expected = base > budget ? -1 : 0;
    for (int n = 1; n <= 4 && expected >= 0; ++n) {
      if (this->Log2Sum(p.main_primes_, n) + base <= budget) expected = n;
    }
    EXPECT_EQ(p.DefaultKeyMaxMain(p.NativeSecretId()), expected);
    for (int level = 0; level <= p.max_level_; ++level) {
      const bool applicable = expected >= level;  // level l has l main primes
      EXPECT_EQ(p.IsDefaultKeyApplicable(level, 0), applicable) << level;
      if (applicable) {
        EXPECT_EQ(p.DefaultKeySwitchConfig(level, 0), (KeySwitchConfig{2, 1, level, true}));
      }
    }
    for (int m = 0; m <= expected; ++m) {
      EXPECT_EQ(p.DefaultKeySwitchConfigForMain(m, 0), (KeySwitchConfig{2, 1, m, true}));
    }
  }
  // The sparse companion's 120 bits: four 30-bit primes (base and one main
  // prime) fit; with 60-bit primes even the base (180 bits) does not.
  EXPECT_EQ(p.DefaultKeyMaxMain(p.SparseSecretId()), b == 30 ? 1 : -1);
}

// Rows of the decision table: every combination of the listed values gives
// the listed result. An ambient mode that is not read may be anything (7
// here); a mode outside the enumeration that is read is refused.
TYPED_TEST(KeySwitchSizingTest, ResolveFollowsTheDecisionTable) {
  struct Row {
    std::vector<int> given, ambient;
    bool flag;
    bool level_specific;  // else: the default key where it applies
  } rows[] = {
      {{0}, {0, 2}, true, true},
      {{0}, {0, 2}, false, false},
      {{0}, {1}, true, false},
      {{0}, {1}, false, false},
      {{2}, {0, 1, 2, 7}, true, true},
      {{2}, {0, 1, 2, 7}, false, false},
      {{1}, {0, 1, 2, 7}, true, false},
      {{1}, {0, 1, 2, 7}, false, false},
  };
  Parameter<TypeParam>& p = this->p_;
  // Level 1: default {2 aux, 1 ter, 2 main}; level-specific {3, 1, 1} (one
  // digit with one aux prime more, P being barely above Q).
  EXPECT_EQ(this->LevelSpecific(1), (KeySwitchConfig{3, 1, 1, false}));
  // Level 3: the default key does not serve it; level-specific {1, 1, 3}.
  EXPECT_EQ(this->LevelSpecific(3), (KeySwitchConfig{1, 1, 3, false}));
  for (const Row& row : rows) {
    p.SetLevelSpecificKS(row.flag);
    for (int given : row.given) {
      for (int ambient : row.ambient) {
        AmbientScope scope(static_cast<KeyMode>(ambient));
        for (int level = 0; level <= p.max_level_; ++level) {
          SCOPED_TRACE(::testing::Message() << "given " << given << " ambient " << ambient
                                            << " flag " << row.flag << " level " << level);
          const KeySwitchConfig expected =
              row.level_specific || level > 2
                  ? this->LevelSpecific(level)
                  : KeySwitchConfig{2, 1, p.MaxMainUpToLevel(level), true};
          for (bool for_multiplication : {false, true}) {
            EXPECT_EQ(p.ResolveKeySwitchConfig(level, static_cast<KeyMode>(given),
                                               for_multiplication, p.NativeSecretId()),
                      expected);
          }
        }
      }
    }
  }
}

TYPED_TEST(KeySwitchSizingTest, NewThreadResolvesAmbientAsLevelSpecific) {
  AmbientScope scope(kPreferDefaultKey);
  const Parameter<TypeParam>& p = this->p_;
  EXPECT_EQ(p.ResolveKeySwitchConfig(1, kAmbient, true, 0), (KeySwitchConfig{2, 1, 1, true}));
  KeySwitchConfig in_thread{};
  std::thread([&] { in_thread = p.ResolveKeySwitchConfig(1, kAmbient, true, 0); }).join();
  EXPECT_EQ(in_thread, this->LevelSpecific(1));
}

TYPED_TEST(KeySwitchSizingTest, BootConfigIsLevelSpecificAndAcceptsTheShortBase) {
  const Parameter<TypeParam>& p = this->p_;
  for (int level = 0; level <= p.max_level_; ++level) {
    for (bool flag : {false, true}) {
      EXPECT_EQ(p.BootKeySwitchConfig(level, flag, 0), this->LevelSpecific(level));
    }
  }
  // Short base: level 0 = (0, 1), no additional base.
  EXPECT_EQ(p.BootKeySwitchConfig(-1, false, 0), this->LevelSpecific(0));
  EXPECT_EQ(p.BootKeySwitchConfig(-1, false, 0).num_ter, 1);
  EXPECT_THROW(p.BootKeySwitchConfig(p.max_level_ + 1, false, 0), std::out_of_range);
  EXPECT_THROW(p.BootKeySwitchConfig(-2, false, 0), std::out_of_range);
}

TYPED_TEST(KeySwitchSizingTest, MaxMainUpToLevelTakesTheLargestSoFar) {
  talvorn::testing::ParameterArgs<TypeParam> a = this->Args();
  // Main counts 1, 2, 1 with growing totals (terminal pool of 3).
  a.terminal = {a.terminal[0], a.aux[3], a.aux[4]};
  a.aux.resize(3);
  a.levels = {{1, 1}, {2, 1}, {1, 3}};
  a.additional_base = {0, 1};
  const Parameter<TypeParam> p = a.Build();
  EXPECT_EQ(p.MaxMainUpToLevel(-5), 1);
  EXPECT_EQ(p.MaxMainUpToLevel(0), 1);
  EXPECT_EQ(p.MaxMainUpToLevel(1), 2);
  EXPECT_EQ(p.MaxMainUpToLevel(2), 2);
  EXPECT_THROW(p.MaxMainUpToLevel(3), std::out_of_range);
}

TEST(KeySwitchSizingWideTest, SingleDigitMarginAndCap) {
  // Five 60-bit aux primes (log2 P(k) = 60k to this precision), default 2.
  const std::vector<uint64_t> primes = talvorn::testing::FindNttPrimes(60, 16, 7);
  Parameter<uint64_t> p(3, 1.0, 0, {{1, 0}, {2, 0}}, {primes[0], primes[1]},
                        {primes.begin() + 2, primes.end()}, {}, {1, 0}, 2, kStandard);
  struct Case {
    int nq;
    double logQ, budget;
    int cap, expected;
  } cases[] = {
      {3, 150, 1730, 30, 3},  // P(3) exceeds Q by 30 bits: no extra prime
      {3, 180, 1730, 30, 4},  // P(3) ~ Q: one more, 420 bits fit
      {3, 180, 400, 30, 3},   // 4 would need 420 > 400 bits
      {10, 600, 1730, 4, 4},  // 10 and 5 exceed the cap; 3 digits of 4
      {0, 0, 1730, 30, 2},    // no Q primes: the default count
      {3, 150, 10, 30, 2},    // nothing fits: the default count
      {3, 150, 10, 1, 1},     // ... capped
  };
  for (const Case& c : cases) {
    p.SetMaxKeySwitchAux(c.cap);
    EXPECT_EQ(p.OptimalNumAuxImpl(c.nq, c.logQ, c.budget), c.expected)
        << c.nq << " " << c.logQ << " " << c.budget << " " << c.cap;
  }
}

TYPED_TEST(KeySwitchSizingTest, NoDefaultKeyWhenItsBaseExceedsTheBudget) {
  Parameter<TypeParam>& p = this->p_;
  p.SetMaxLogPQ(2.5 * this->kBits);  // terminal + 2 aux = 3 primes
  EXPECT_EQ(p.DefaultKeyMaxMain(0), -1);
  p.SetLevelSpecificKS(false);
  for (int level = 0; level <= p.max_level_; ++level) {
    EXPECT_FALSE(p.IsDefaultKeyApplicable(level, 0));
    EXPECT_EQ(p.ResolveKeySwitchConfig(level, kPreferDefaultKey, false, 0),
              this->LevelSpecific(level));
  }
}

TYPED_TEST(KeySwitchSizingDeathTest, RefusesOutOfRange) {
  const Parameter<TypeParam>& p = this->p_;
  const std::string exact = "OptimalNumAuxExact: invalid (num_main, num_ter)";
  const std::string for_main =
      "DefaultKeySwitchConfigForMain: requested main-prime coverage exceeds the default-key "
      "budget";
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { p.OptimalNumAuxExact(5, 0, 0); }, exact},
      {[&] { p.OptimalNumAuxExact(-1, 0, 0); }, exact},
      {[&] { p.OptimalNumAuxExact(0, 2, 0); }, exact},
      {[&] { p.OptimalNumAuxExact(0, -1, 0); }, exact},
      {[&] { p.OptimalNumAuxExact(1, 1, 2); },
       "CheckSecret: the handle does not index this parameter set's descriptor list"},
      {[&] { p.OptimalNumAuxForRelinExact(0, 1 - 2); },
       "CheckSecret: unset secret handle (untagged container?)"},
      {[&] { p.IsDefaultKeyApplicable(-1, 0); }, "IsDefaultKeyApplicable: invalid level"},
      {[&] { p.IsDefaultKeyApplicable(5, 0); }, "IsDefaultKeyApplicable: invalid level"},
      {[&] { p.DefaultKeySwitchConfigForMain(-1, 0); }, for_main},
      {[&] { p.DefaultKeySwitchConfigForMain(3, 0); }, for_main},
      {[&] { p.DefaultKeySwitchConfig(3, 0); },
       "DefaultKeySwitchConfig: default key cannot cover this level"},
      {[&] { p.DefaultKeySwitchConfig(5, 0); }, "IsDefaultKeyApplicable: invalid level"},
      {[&] { p.ResolveKeySwitchConfig(-1, kLevelSpecific, false, 0); },
       "ResolveKeySwitchConfig: invalid level"},
      {[&] { p.ResolveKeySwitchConfig(5, kAmbient, true, 0); },
       "ResolveKeySwitchConfig: invalid level"},
      {[&] { p.DefaultKeyMaxMain(7); },
       "CheckSecret: the handle does not index this parameter set's descriptor list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace talvorn
