// Ring bases and key-switch layouts: accessors, equality, digit ranges and
// the construction checks in their order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "talvorn/core/KeyTypes.h"
#include "talvorn/core/Parameter.h"
#include "tests/core/KeyTypesTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::MakePools;

// Empty fixtures: each typed suite runs once per word type in WordTypes.
template <typename T>
class RingBasisTest : public ::testing::Test {};
TYPED_TEST_SUITE(RingBasisTest, talvorn::testing::WordTypes);
template <typename T>
class RingBasisDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(RingBasisDeathTest, talvorn::testing::WordTypes);
template <typename T>
class KeySwitchLayoutTest : public ::testing::Test {};
TYPED_TEST_SUITE(KeySwitchLayoutTest, talvorn::testing::WordTypes);
template <typename T>
class KeySwitchLayoutDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(KeySwitchLayoutDeathTest, talvorn::testing::WordTypes);

// A pool of `count` stand-in main primes on ring {kStandard, degree}.
template <typename T>
std::shared_ptr<const ParameterBasis<T>> WideMainPool(int degree, int count) {
  // The main values are the odd numbers 2i + 3 (3, 5, 7, ...) and the terminal and aux lists are
  // empty, so only NPInfo(k, 0, 0) fits.
  std::vector<T> main(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) main[i] = static_cast<T>(2 * i + 3);
  return std::make_shared<const ParameterBasis<T>>(RingId{kStandard, degree}, main,
                                                   std::vector<T>{}, std::vector<T>{});
}

// MakePools gives ring {kStandard, 8} with terminal primes 2001 and 2003, main primes 1001, 1003
// and 1005, and aux primes 3001 and 3003, as the expected limb lists read.
TYPED_TEST(RingBasisTest, Accessors) {
  using T = TypeParam;
  auto pools = MakePools<T>();
  RingBasis<T> basis(pools, NPInfo(2, 2, 1), kCoefficient);
  EXPECT_EQ(basis.Ring(), (RingId{kStandard, 8}));
  EXPECT_EQ(basis.Format(), kCoefficient);
  EXPECT_EQ(basis.NP(), NPInfo(2, 2, 1));
  EXPECT_EQ(basis.Parameters(), pools);
  // Two terminal, two main and one aux prime times degree 8: 5 * 8 = 40 words.
  EXPECT_EQ(basis.PolynomialSize(), 40);
  // Terminal primes from the highest used index down, then main, then aux.
  EXPECT_EQ(basis.Primes(), (std::vector<T>{2003, 2001, 1001, 1003, 3001}));

  // A copy shares the pools; so does a "move", which leaves the source whole.
  RingBasis<T> copy = basis;
  EXPECT_EQ(copy.Parameters(), pools);
  RingBasis<T> moved = std::move(copy);
  EXPECT_EQ(copy.Parameters(), pools);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved, basis);

  // From a parameter set: its own pools.
  Parameter<T> param = testing::MakeTinyParameter<T>();
  RingBasis<T> from_param(param, NPInfo(3, 2, 2), kNttMontgomery);
  EXPECT_EQ(from_param.Parameters(), param.GetBasisParameters());
  EXPECT_EQ(from_param.Primes(), param.GetBasisParameters()->GetPrimeVector(NPInfo(3, 2, 2)));
  // NPInfo(3, 2, 2) gives 7 primes at degree 8.
  EXPECT_EQ(from_param.PolynomialSize(), 7 * 8);
}

TYPED_TEST(RingBasisTest, LargestPolynomialsWithinIndexRange) {
  using T = TypeParam;
  // floor((2^31 - 1) / N) primes at most: 32767 at N = 2^16, 3 at N = 2^29.
  RingBasis<T> wide(WideMainPool<T>(1 << 16, 32767), NPInfo(32767, 0, 0), kNttMontgomery);
  EXPECT_EQ(wide.PolynomialSize(), 32767 * 65536);
  // 3 * 2^29 = 1610612736, which is below 2^31 - 1; a fourth prime is refused in the death test.
  RingBasis<T> huge(WideMainPool<T>(1 << 29, 3), NPInfo(3, 0, 0), kNttMontgomery);
  EXPECT_EQ(huge.PolynomialSize(), 3 << 29);
  // Degree 2 with a single prime is the smallest basis accepted here.
  RingBasis<T> smallest(WideMainPool<T>(2, 1), NPInfo(1, 0, 0), kNttMontgomery);
  EXPECT_EQ(smallest.PolynomialSize(), 2);
}

// Equality goes by ring, format and the prime sequence in limb order, not by the pool object or by
// how the counts split between lists.
TYPED_TEST(RingBasisTest, Equality) {
  using T = TypeParam;
  auto pools = MakePools<T>();
  auto twin = MakePools<T>();  // another object with the same primes
  auto other = MakePools<T>({kStandard, 8}, 10);
  auto wider = MakePools<T>({kStandard, 16});
  const RingBasis<T> base(pools, NPInfo(2, 1, 1), kNttMontgomery);
  // In "other counts, same total", NPInfo(1, 2, 1) reads 2003, 2001, 1001 where NPInfo(2, 1, 1)
  // reads 2001, 1001, 1003, so equal totals do not make equal bases.
  struct Case {
    const char* name;
    RingBasis<T> basis;
    bool equal;
  } cases[] = {
      {"same pools and counts", RingBasis<T>(pools, NPInfo(2, 1, 1), kNttMontgomery), true},
      {"other format", RingBasis<T>(pools, NPInfo(2, 1, 1), kCoefficient), false},
      {"identical pool object", RingBasis<T>(twin, NPInfo(2, 1, 1), kNttMontgomery), true},
      {"other counts", RingBasis<T>(pools, NPInfo(2, 1, 2), kNttMontgomery), false},
      {"other counts, same total", RingBasis<T>(pools, NPInfo(1, 2, 1), kNttMontgomery), false},
      {"other primes", RingBasis<T>(other, NPInfo(2, 1, 1), kNttMontgomery), false},
      {"other degree", RingBasis<T>(wider, NPInfo(2, 1, 1), kNttMontgomery), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is compared both ways, so the operator must agree in either order.
    EXPECT_EQ(base == c.basis, c.equal);
    EXPECT_EQ(c.basis == base, c.equal);
  }

  // The same primes in the same limb order from different pools and counts.
  auto as_main = std::make_shared<const ParameterBasis<T>>(
      RingId{kStandard, 8}, std::vector<T>{5, 7}, std::vector<T>{}, std::vector<T>{});
  // Terminal primes are read highest index first, so {7, 5} as terminal gives 5, 7, the same limbs
  // as main {5, 7}.
  auto as_terminal = std::make_shared<const ParameterBasis<T>>(
      RingId{kStandard, 8}, std::vector<T>{}, std::vector<T>{7, 5}, std::vector<T>{});
  EXPECT_EQ(RingBasis<T>(as_main, NPInfo(2, 0, 0), kCoefficient),
            RingBasis<T>(as_terminal, NPInfo(0, 2, 0), kCoefficient));
  // Main primes keep their list order, so {7, 5} as main reads 7, 5 and differs.
  auto reversed = std::make_shared<const ParameterBasis<T>>(
      RingId{kStandard, 8}, std::vector<T>{7, 5}, std::vector<T>{}, std::vector<T>{});
  EXPECT_FALSE(RingBasis<T>(as_main, NPInfo(2, 0, 0), kCoefficient) ==
               RingBasis<T>(reversed, NPInfo(2, 0, 0), kCoefficient));
}

// Each case breaks several rules at once, so the message shows which check runs first: negative
// count, missing pools, ring, pool sizes, empty basis, index range, then format.
TYPED_TEST(RingBasisDeathTest, ChecksInOrder) {
  using T = TypeParam;
  const char* ring_message = "Key types: unsupported physical ring";
  auto pools = MakePools<T>();
  auto negative = [] {
    NPInfo np(1, 0, 0);
    np.num_ter = -1;  // only a copy checks it now
    return np;
  };
  // 2 is outside the formats the constructor accepts, as its message for the plain "format 2" case
  // shows.
  const auto bad_format = static_cast<PolynomialFormat>(2);
  struct Case {
    const char* name;
    std::function<void()> build;
    const char* message;
  } cases[] = {
      {"negative count before missing pools",
       [&] { RingBasis<T>(nullptr, negative(), bad_format); }, "Negative num_ter given"},
      {"missing pools", [&] { RingBasis<T>(nullptr, NPInfo(9, 9, 9), bad_format); },
       "RingBasis: missing basis parameters"},
      {"conjugate-invariant ring before pool sizes",
       [&] {
         // NPInfo(9, 0, 0) would also overflow the main pool, yet the ring is refused first.
         RingBasis<T>(MakePools<T>({kConjugateInvariant, 8}), NPInfo(9, 0, 0), kCoefficient);
       },
       ring_message},
      {"degree not a power of two",
       [&] {
         RingBasis<T>(MakePools<T>({kStandard, 12}), NPInfo(1, 0, 0), kCoefficient);
       },
       ring_message},
      {"degree 1",
       [&] {
         RingBasis<T>(MakePools<T>({kStandard, 1}), NPInfo(1, 0, 0), kCoefficient);
       },
       ring_message},
      {"degree 2^30",
       [&] {
         // 1 and 2^30 are refused as degrees, although 2 and 2^29 are accepted in
         // LargestPolynomialsWithinIndexRange.
         RingBasis<T>(MakePools<T>({kStandard, 1 << 30}), NPInfo(1, 0, 0), kCoefficient);
       },
       ring_message},
      {"main pool exceeded before empty basis",
       [&] { RingBasis<T>(pools, NPInfo(4, 0, 0), bad_format); }, "Invalid number of main primes"},
      {"terminal pool exceeded", [&] { RingBasis<T>(pools, NPInfo(0, 3, 0), kCoefficient); },
       "Invalid number of terminal primes"},
      {"aux pool exceeded", [&] { RingBasis<T>(pools, NPInfo(0, 0, 3), kCoefficient); },
       "Invalid number of aux primes (np)"},
      {"empty basis before format", [&] { RingBasis<T>(pools, NPInfo(0, 0, 0), bad_format); },
       "RingBasis: prime basis must not be empty"},
      {"32768 primes at N = 2^16",
       [&] { RingBasis<T>(WideMainPool<T>(1 << 16, 32768), NPInfo(32768, 0, 0), bad_format); },
       "RingBasis: polynomial exceeds buffer indexing range"},
      {"4 primes at N = 2^29",
       [&] { RingBasis<T>(WideMainPool<T>(1 << 29, 4), NPInfo(4, 0, 0), kCoefficient); },
       "RingBasis: polynomial exceeds buffer indexing range"},
      {"format 2", [&] { RingBasis<T>(pools, NPInfo(1, 0, 0), bad_format); },
       "RingBasis: unsupported polynomial format"},
      {"format -1",
       [&] { RingBasis<T>(pools, NPInfo(1, 0, 0), static_cast<PolynomialFormat>(-1)); },
       "RingBasis: unsupported polynomial format"},
      {"conjugate-invariant parameter set",
       [&] {
         Parameter<T> param = testing::MakeTinyParameter<T>(kConjugateInvariant);
         RingBasis<T>(param, NPInfo(1, 0, 0), kNttMontgomery);
       },
       ring_message},
  };
  // EXPECT_FAIL expects each build to fail with the listed message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.build(), c.message);
  }
}

// Data primes are the Q primes in basis limb order, and special primes are the aux primes. Digits
// split the data prime indices into half-open ranges of DigitSize, with the last one possibly
// shorter. An argument of 0 takes num_aux, so 5 data primes with d = 2 give [0, 2), [2, 4), [4,
// 5).
TYPED_TEST(KeySwitchLayoutTest, DigitsAndPrimes) {
  using T = TypeParam;
  auto pools = MakePools<T>();
  // With NPInfo(3, 2, 1) and argument 0, the size becomes num_aux = 1, so each of the 5 data
  // primes is its own digit.
  struct Case {
    NPInfo np;
    int digit_size_argument;
    int digit_size;
    std::vector<std::pair<uint64_t, uint64_t>> digits;
  } cases[] = {
      {NPInfo(3, 2, 2), 0, 2, {{0, 2}, {2, 4}, {4, 5}}},  // d = num_aux
      {NPInfo(3, 2, 2), 7, 7, {{0, 5}}},                  // one short digit
      {NPInfo(3, 2, 1), 0, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {NPInfo(3, 1, 2), 2, 2, {{0, 2}, {2, 4}}},
      {NPInfo(0, 1, 2), 3, 3, {{0, 1}}},
      {NPInfo(2, 0, 1), 5, 5, {{0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.np.num_main << "," << c.np.num_ter << "," << c.np.num_aux
                                      << " d=" << c.digit_size_argument);
    KeySwitchLayout<T> layout(pools, c.np, c.digit_size_argument, kNttMontgomery);
    EXPECT_EQ(layout.DigitSize(), c.digit_size);
    ASSERT_EQ(layout.NumDigits(), c.digits.size());
    for (uint64_t i = 0; i < layout.NumDigits(); ++i) {
      EXPECT_EQ(layout.DigitBegin(i), c.digits[i].first) << i;
      EXPECT_EQ(layout.DigitEnd(i), c.digits[i].second) << i;
    }
  }

  KeySwitchLayout<T> layout(pools, NPInfo(3, 2, 2), 0, kCoefficient);
  // Data primes follow the basis order: terminal primes highest index first, then main.
  EXPECT_EQ(layout.DataPrimes(), (std::vector<T>{2003, 2001, 1001, 1003, 1005}));
  EXPECT_EQ(layout.SpecialPrimes(), (std::vector<T>{3001, 3003}));
  EXPECT_EQ(layout.Ring(), (RingId{kStandard, 8}));
  EXPECT_EQ(layout.Format(), kCoefficient);
  EXPECT_EQ(layout.NP(), NPInfo(3, 2, 2));
  EXPECT_EQ(layout.Parameters(), pools);
  // The layout's basis spans the whole np, aux primes included.
  EXPECT_EQ(layout.Basis(), RingBasis<T>(pools, NPInfo(3, 2, 2), kCoefficient));

  Parameter<T> param = testing::MakeTinyParameter<T>();
  KeySwitchLayout<T> from_param(param, NPInfo(3, 2, 2), 0, kNttMontgomery);
  EXPECT_EQ(from_param.Parameters(), param.GetBasisParameters());
  // 5 data primes with the default digit size num_aux = 2 give 3 digits.
  EXPECT_EQ(from_param.NumDigits(), 3u);
}

// Argument 0 resolves to num_aux = 2, so it equals an explicit 2, and fresh pools with the same
// primes also compare equal. A different format, digit size, count or set of primes makes the
// layouts differ.
TYPED_TEST(KeySwitchLayoutTest, Equality) {
  using T = TypeParam;
  auto pools = MakePools<T>();
  const KeySwitchLayout<T> base(pools, NPInfo(3, 2, 2), 2, kNttMontgomery);
  EXPECT_TRUE(base == KeySwitchLayout<T>(pools, NPInfo(3, 2, 2), 0, kNttMontgomery));
  EXPECT_TRUE(base == KeySwitchLayout<T>(MakePools<T>(), NPInfo(3, 2, 2), 2, kNttMontgomery));
  EXPECT_FALSE(base == KeySwitchLayout<T>(pools, NPInfo(3, 2, 2), 2, kCoefficient));
  EXPECT_FALSE(base == KeySwitchLayout<T>(pools, NPInfo(3, 2, 2), 3, kNttMontgomery));
  EXPECT_FALSE(base == KeySwitchLayout<T>(pools, NPInfo(3, 2, 1), 2, kNttMontgomery));
  EXPECT_FALSE(base == KeySwitchLayout<T>(MakePools<T>({kStandard, 8}, 10), NPInfo(3, 2, 2), 2,
                                          kNttMontgomery));
}

// The basis checks run before the layout's own, and the nonempty check on data and aux primes runs
// before the digit-size sign check. DigitBegin and DigitEnd refuse any index from NumDigits up,
// including UINT64_MAX.
TYPED_TEST(KeySwitchLayoutDeathTest, ChecksInOrder) {
  using T = TypeParam;
  auto pools = MakePools<T>();
  const char* empty = "KeySwitchLayout: Q and P must be nonempty";
  const char* negative = "KeySwitchLayout: digit size must not be negative";
  const char* range = "KeySwitchLayout: digit index out of range";
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {"basis checks first",
       [&] { KeySwitchLayout<T>(pools, NPInfo(0, 0, 0), -1, kNttMontgomery); },
       "RingBasis: prime basis must not be empty"},
      {"basis format before the layout checks",
       [&] { KeySwitchLayout<T>(pools, NPInfo(1, 0, 0), -1, static_cast<PolynomialFormat>(2)); },
       "RingBasis: unsupported polynomial format"},
      {"no aux prime with a positive digit size",
       [&] { KeySwitchLayout<T>(pools, NPInfo(3, 2, 0), 2, kNttMontgomery); }, empty},
      {"no data prime", [&] { KeySwitchLayout<T>(pools, NPInfo(0, 0, 2), 1, kNttMontgomery); },
       empty},
      {"no aux prime before a negative digit size",
       [&] { KeySwitchLayout<T>(pools, NPInfo(3, 2, 0), -1, kNttMontgomery); }, empty},
      {"negative digit size",
       [&] { KeySwitchLayout<T>(pools, NPInfo(3, 2, 2), -1, kNttMontgomery); }, negative},
      {"DigitBegin(NumDigits)",
       [&] { KeySwitchLayout<T>(pools, NPInfo(3, 2, 2), 0, kNttMontgomery).DigitBegin(3); }, range},
      {"DigitEnd(NumDigits)",
       [&] { KeySwitchLayout<T>(pools, NPInfo(3, 2, 2), 0, kNttMontgomery).DigitEnd(3); }, range},
      {"DigitEnd of the largest index",
       [&] { KeySwitchLayout<T>(pools, NPInfo(3, 2, 2), 0, kNttMontgomery).DigitEnd(UINT64_MAX); },
       range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.run(), c.message);
  }
}

}  // namespace
}  // namespace talvorn
