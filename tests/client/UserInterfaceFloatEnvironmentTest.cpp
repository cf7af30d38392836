// Encryption round trips under each floating-point environment a caller may
// have set (DAZ and FTZ, each rounding mode): encode, encrypt, decrypt and
// decode come back within the precision of the same round trip under the
// default environment. The ring is large enough for the limbs to go to
// worker threads, the 64-bit primes small enough (40 bits) for the
// transforms in double precision. And the modulus budgets of encryption and
// of key making under each environment: met at the tie with the log2 sum the
// default environment gives and one unit in the last place above it, refused
// one unit below.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "talvorn/client/EvkMap.h"
#include "talvorn/client/UserInterface.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/FloatEnvironments.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

template <typename T>
class UserInterfaceFloatEnvironmentTest : public ::testing::Test {};
TYPED_TEST_SUITE(UserInterfaceFloatEnvironmentTest, talvorn::testing::WordTypes);

// N = 2^14, 1 terminal, 3 main and 1 aux prime of 30 (32-bit words) or 40
// bits; the message at level 3 (all four Q primes).
TYPED_TEST(UserInterfaceFloatEnvironmentTest, RoundTripKeepsTheDefaultPrecision) {
  using T = TypeParam;
  const int bits = sizeof(T) == 4 ? 30 : 40;
  const testing::ClientSetup<T> s(testing::ChainArgs<T>(14, kStandard, bits, 1, 3, 1, 1));
  const auto ui = s.Holder();
  const int slots = s.parameter->GetMaxNumSlots();
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> re(static_cast<size_t>(slots)), im(static_cast<size_t>(slots));
  for (double& v : re) v = dist(rng);
  for (double& v : im) v = dist(rng);

  // The largest slot error of one round trip, under the test's environment.
  const auto round_trip = [&] {
    Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(1, 0, 0), false);
    ui->EncryptMessage(ct, re, im, 3);
    std::vector<double> re_out, im_out;
    ui->DecryptMessage(re_out, im_out, ct);
    return std::make_pair(re_out, im_out);
  };
  const auto worst_error = [&](const std::pair<std::vector<double>, std::vector<double>>& out) {
    double worst = 0;
    for (size_t i = 0; i < re.size(); ++i) {
      worst = std::max({worst, std::abs(out.first[i] - re[i]), std::abs(out.second[i] - im[i])});
    }
    return worst;
  };
  const double reference = worst_error(round_trip());
  // A few units of the noise over the scale 2^bits.
  ASSERT_LT(reference, std::ldexp(1.0, 12 - bits));
  for (const testing::FloatEnvironment& env : testing::CallerFloatEnvironments()) {
    SCOPED_TRACE(env.name);
    // Fresh randomness each time: the error is another draw of the same
    // size, well within four times the default's.
    const double worst = worst_error(testing::RunUnder(env, round_trip));
    EXPECT_LT(worst, 4 * reference) << "default " << reference;
  }
}

// The README's program set (the 13 largest primes of 60 or 31 bits that are
// 1 mod 2^17: 2 terminal, 8 main, 3 aux) on a ring of 2^10: the sums of
// their log2 round differently under other rounding modes. The native
// budget as given.
template <typename T>
testing::ParameterArgs<T> ProgramArgsWithBudget(double budget) {
  testing::ParameterArgs<T> args =
      testing::ChainArgs<T>(16, kStandard, sizeof(T) == 4 ? 31 : 60, 2, 8, 3, 1);
  args.log_degree = 10;
  args.max_log_pq = budget;
  return args;
}

// The sum of log2 over the primes in order, under the default environment.
template <typename T>
double Log2Sum(const std::vector<T>& primes) {
  double sum = 0;
  for (const T q : primes) sum += std::log2(static_cast<double>(q));
  return sum;
}

// What is encrypted and what key is made, at the top level: a plaintext over
// its Q primes (log2 Q is the encryption's budget tie), and the
// multiplication key over them and the whole aux pool (log2 Q + log2 P, the
// key's).
template <typename T>
struct BudgetTies {
  BudgetTies() {
    const Parameter<T> p = ProgramArgsWithBudget<T>(1).Build();
    q = p.LevelToNP(p.max_level_, 0);
    pq = p.LevelToNP(p.max_level_, p.GetMaxNumAux());
    log_q = Log2Sum(p.GetPrimeVector(q));
    log_pq = log_q + Log2Sum(p.aux_primes_);
  }
  NPInfo q{0, 0, 0}, pq{0, 0, 0};
  double log_q = 0, log_pq = 0;
};

template <typename T>
using UserInterfaceFloatEnvironmentDeathTest = UserInterfaceFloatEnvironmentTest<T>;
TYPED_TEST_SUITE(UserInterfaceFloatEnvironmentDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(UserInterfaceFloatEnvironmentTest, BudgetsMetAtTheTieAndOneUnitAbove) {
  using T = TypeParam;
  const BudgetTies<T> ties;
  for (const bool key : {false, true}) {
    const double tie = key ? ties.log_pq : ties.log_q;
    for (const double budget : {tie, std::nextafter(tie, 2 * tie)}) {
      SCOPED_TRACE(
          fmt::format("{} at budget {:a} (tie {:a})", key ? "key" : "encryption", budget, tie));
      const testing::ClientSetup<T> s(ProgramArgsWithBudget<T>(budget));
      const auto ui = s.Holder();
      const Plaintext<T> pt = testing::RandomPlaintext(s, ties.q, 0, 1);
      for (const testing::FloatEnvironment& env : testing::CallerFloatEnvironments()) {
        SCOPED_TRACE(env.name);
        if (key) {
          testing::RunUnder(env, [&] {
            ui->PrepareMultiplicationKey(EvkMap<T>::kMultiplicationKeyIndex, ties.pq);
          });
          EXPECT_EQ(ui->GetEvkMap().size(), 1u);
        } else {
          Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
          testing::RunUnder(env, [&] { ui->Encrypt(ct, pt); });
          EXPECT_EQ(ct.GetNP(), ties.q);
        }
      }
    }
  }
}

TYPED_TEST(UserInterfaceFloatEnvironmentDeathTest, BudgetsRefusedOneUnitBelowTheTie) {
  using T = TypeParam;
  const BudgetTies<T> ties;
  for (const bool key : {false, true}) {
    const double tie = key ? ties.log_pq : ties.log_q;
    const double budget = std::nextafter(tie, 0.0);
    const testing::ClientSetup<T> s(ProgramArgsWithBudget<T>(budget));
    const auto ui = s.Holder();
    const Plaintext<T> pt = testing::RandomPlaintext(s, ties.q, 0, 1);
    const std::string message =
        key ? fmt::format(
                  "KSK modulus too large: key for multiplication on N10 at level 8 uses logPQ = "
                  "{:.2f} bits > budget {:.2f} bits of its N10 encryption secret (h = 512) "
                  "(num_q = 10, num_aux = 3, beta = 4)",
                  tie, budget)
            : fmt::format(
                  "Encrypt: modulus too large: ciphertext on N10 at level 8 uses logQ = {:.2f} "
                  "bits > budget {:.2f} bits of its N10 secret (h = 512)",
                  tie, budget);
    Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
    const auto call = [&] {
      if (key) {
        ui->PrepareMultiplicationKey(EvkMap<T>::kMultiplicationKeyIndex, ties.pq);
      } else {
        ui->Encrypt(ct, pt);
      }
    };
    for (const testing::FloatEnvironment& env : testing::CallerFloatEnvironments()) {
      SCOPED_TRACE(std::string(key ? "key " : "encryption ") + env.name);
      EXPECT_FAIL(testing::RunUnder(env, call), message);
    }
  }
}

}  // namespace
}  // namespace talvorn
