/*
 * Checks how ParameterBasis lays out primes from its main, terminal and aux pools for an NPInfo,
 * which counts it refuses, and how RingId orders. The basis tests are typed over each word type,
 * so the same layout and refusals must hold at every width.
 */
#include "talvorn/core/ParameterBasis.h"

#include <gtest/gtest.h>

#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

template <typename T>
class ParameterBasisTest : public ::testing::Test {
 protected:
  // Terminal {t0, t1, t2}, main {m0, m1}, aux {a0, a1}, with distinct values
  // so the limb order is visible.
  ParameterBasis<T> basis_{RingId{kStandard, 8}, {10, 11}, {20, 21, 22}, {30, 31}};
};
TYPED_TEST_SUITE(ParameterBasisTest, talvorn::testing::WordTypes);

TYPED_TEST(ParameterBasisTest, LimbOrder) {
  using V = std::vector<TypeParam>;
  struct Case {
    NPInfo np;
    V primes;
  } cases[] = {
      {NPInfo(0, 0, 0), V{}},
      {NPInfo(2, 2, 1), V{21, 20, 10, 11, 30}},
      {NPInfo(0, 3, 0), V{22, 21, 20}},
      {NPInfo(1, 0, 2), V{10, 30, 31}},
      {NPInfo(2, 3, 2), V{22, 21, 20, 10, 11, 30, 31}},
  };
  for (const Case& c : cases) {
    // The vector holds the first num_ter terminal primes reversed, then the first num_main main
    // primes, then the first num_aux aux primes: (2, 2, 1) gives 21, 20, 10, 11, 30.
    EXPECT_EQ(this->basis_.GetPrimeVector(c.np), c.primes);
  }
  EXPECT_EQ(this->basis_.Ring(), (RingId{kStandard, 8}));
}

TYPED_TEST(ParameterBasisTest, CountsOutsideTheirPoolFail) {
  struct Case {
    NPInfo np;
    const char* message;
  } cases[] = {
      {NPInfo(3, 0, 0), "Invalid number of main primes"},
      {NPInfo(3, 4, 3), "Invalid number of main primes"},
      {NPInfo(2, 4, 0), "Invalid number of terminal primes"},
      {NPInfo(2, 4, 3), "Invalid number of terminal primes"},
      {NPInfo(0, 0, 3), "Invalid number of aux primes (np)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Pools are checked main, terminal, aux, so (3, 4, 3) reports main; GetPrimeVector runs the
    // same check before it builds anything.
    EXPECT_FAIL(this->basis_.AssertValidNP(c.np), c.message);
    EXPECT_FAIL(this->basis_.GetPrimeVector(c.np), c.message);
  }
  NPInfo negative(0, 0, 0);
  negative.num_ter = -1;  // a direct write bypasses the NPInfo checks
  EXPECT_FAIL(this->basis_.AssertValidNP(negative), "Invalid number of terminal primes");
}

TEST(RingIdTest, TypeDecidesBeforeDegree) {
  // kConjugateInvariant ranks above kStandard whatever the degrees; only rings of equal type are
  // ordered by degree.
  EXPECT_GT((RingId{kConjugateInvariant, 8}), (RingId{kStandard, 1 << 20}));
  EXPECT_LT((RingId{kStandard, 8}), (RingId{kStandard, 16}));
  EXPECT_EQ((RingId{kStandard, 8}), (RingId{kStandard, 8}));
  EXPECT_NE((RingId{kStandard, 8}), (RingId{kConjugateInvariant, 8}));
}

}  // namespace
}  // namespace talvorn
