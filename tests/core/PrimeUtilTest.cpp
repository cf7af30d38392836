/*
 * Checks primeutil's modular helpers for each word type: InvMod and PowMod with a signed exponent
 * against plain square and multiply, InvModBase as the inverse modulo 2^w, and FindGenerator and
 * FindPrimitiveMthRoot against known answers, trial division and exhaustive orders. It also covers
 * the detail helpers for Bezout coefficients, distinct prime factors and 64-bit primality. The
 * reference arithmetic uses 128-bit products, and libtommath's IsPrime serves as the primality
 * oracle. Death tests at the end pin the messages for a zero base, too small a modulus and an
 * order that is not NTT-friendly.
 */
#include "talvorn/core/PrimeUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "talvorn/core/BigInt_tommath.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

namespace pu = primeutil;
using u128 = unsigned __int128;

// Reference arithmetic, written independently of the helpers under test.
uint64_t RefMulMod(uint64_t a, uint64_t b, uint64_t q) {
  // The 128-bit product cannot overflow for any 64-bit a and b, so the result is the exact residue
  // below q.
  return static_cast<uint64_t>(static_cast<u128>(a) * b % q);
}

// Plain square and multiply over the whole unsigned exponent: no Fermat
// reduction, no inverse.
uint64_t RefPowMod(uint64_t a, uint64_t e, uint64_t q) {
  // 1 % q makes the empty product 0 when q is 1. Example a = 3, e = 5 (binary 101), q = 7: r
  // becomes 3, the base squares to 2 and then 4, and r = 3 * 4 mod 7 = 5, which is 243 mod 7.
  uint64_t r = 1 % q;
  a %= q;
  for (; e != 0; e >>= 1) {
    if (e & 1) r = RefMulMod(r, a, q);
    a = RefMulMod(a, a, q);
  }
  return r;
}

// The smallest generator by trial division of q - 1 up to its square root;
// usable for q up to about 2^42.
uint64_t RefGenerator(uint64_t q) {
  // g is a generator exactly when g^((q - 1) / f) differs from 1 for every distinct prime f of q -
  // 1. Example q = 7: q - 1 = 6 gives f = 2 and 3. 2^3 mod 7 = 1 rejects 2, while 3^3 = 6 and 3^2
  // = 2 accept 3.
  std::vector<uint64_t> factors;
  uint64_t n = q - 1;
  for (uint64_t i = 2; i * i <= n; ++i) {
    if (n % i != 0) continue;
    factors.push_back(i);
    while (n % i == 0) n /= i;
  }
  // Whatever trial division leaves above 1 is itself a prime factor.
  if (n > 1) factors.push_back(n);
  // The loop has no bound, so q must be prime for some g to pass.
  for (uint64_t g = 2;; ++g) {
    bool ok = true;
    for (uint64_t f : factors) ok = ok && RefPowMod(g, (q - 1) / f, q) != 1;
    if (ok) return g;
  }
}

// Primes at the width thresholds of each word and NTT-friendly primes.
template <typename T>
std::vector<T> TestPrimes();
template <>
std::vector<uint32_t> TestPrimes<uint32_t>() {
  return {3,     5,          7,          17,         257,        12289,
          65537, 0x7fd20001, 0x7fea0001, 0x7ff80001, 0x7ffe0001, 0x7fffffff};
}
template <>
std::vector<uint64_t> TestPrimes<uint64_t>() {
  return {3,
          12289,
          0x7ffe0001,
          0x7fffffff,
          0xfffffffb,  // largest 32-bit prime: above the 32-bit word range
          0x0ffffffffffc0001,
          0x0ffffffffe520001,
          0x1fffffffffffffff,
          0x3fffffffffe80001,
          0x7fffffffffffffe7};  // largest prime below 2^63
}

template <typename T>
class PrimeUtilTest : public ::testing::Test {};
TYPED_TEST_SUITE(PrimeUtilTest, talvorn::testing::WordTypes);

// For each prime, the inputs 1, q - 1, q + 1 and 200 random words, often above q, must give an
// inverse below q whose product with a mod q is 1.
TYPED_TEST(PrimeUtilTest, InvModIsTheInverse) {
  using T = TypeParam;
  std::mt19937_64 rng(1);
  for (T q : TestPrimes<T>()) {
    SCOPED_TRACE(q);
    EXPECT_EQ(pu::InvMod<T>(1, q), 1u);
    EXPECT_EQ(pu::InvMod<T>(q - 1, q), q - 1);
    EXPECT_EQ(pu::InvMod<T>(q + 1, q), 1u);  // reduced first
    for (int i = 0; i < 200; ++i) {
      const T a = static_cast<T>(rng());  // often >= q: reduced first
      // Multiples of q have no inverse; the death test expects InvMod to end on them.
      if (a % q == 0) continue;
      const T inv = pu::InvMod<T>(a, q);
      ASSERT_LT(inv, q);
      ASSERT_EQ(RefMulMod(a % q, inv, q), 1u) << a;
    }
  }
}

TYPED_TEST(PrimeUtilTest, PowModMatchesPlainSquareAndMultiply) {
  using T = TypeParam;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::mt19937_64 rng(2);
  for (T q : TestPrimes<T>()) {
    SCOPED_TRACE(q);
    const int64_t order = static_cast<int64_t>(q - 1);
    // The exponents bracket the group order q - 1 in both signs, plus the int64 extremes. 2 *
    // order + 5 is used only while it cannot overflow int64; otherwise kMax - 1 is used.
    const int64_t exponents[] = {0,
                                 1,
                                 2,
                                 3,
                                 order / 2,
                                 order / 2 + 1,
                                 order - 1,
                                 order,
                                 order + 1,
                                 order < kMax / 3 ? 2 * order + 5 : kMax - 1,
                                 kMax,
                                 -1,
                                 -2,
                                 -order,
                                 -order / 2 - 1,
                                 kMin + 1,
                                 kMin};
    for (int i = 0; i < 50; ++i) {
      const T a = static_cast<T>(rng());
      if (a % q == 0) continue;
      const uint64_t inv = pu::InvMod<T>(a, q);
      // uint64_t{0} - static_cast<uint64_t>(e) gives |e| even for kMin, whose magnitude 2^63 has
      // no int64 value.
      for (int64_t e : exponents) {
        // A negative exponent: (a^-1)^|e|, computed from the plain inverse.
        const uint64_t expected = e >= 0
                                      ? RefPowMod(a, static_cast<uint64_t>(e), q)
                                      : RefPowMod(inv, uint64_t{0} - static_cast<uint64_t>(e), q);
        ASSERT_EQ(pu::PowMod<T>(a, e, q), expected) << "a=" << a << " e=" << e;
      }
      const int64_t e = static_cast<int64_t>(rng());
      // For a random exponent, a^e times a^-e must be 1 modulo q.
      ASSERT_EQ(RefMulMod(pu::PowMod<T>(a, e, q), pu::PowMod<T>(a, -e, q), q), 1u);
    }
    // A base that is a multiple of q gives 0 for a positive exponent, while 0^0 is 1, as
    // RefPowMod's 1 % q also gives.
    EXPECT_EQ(pu::PowMod<T>(0, 5, q), 0u);
    EXPECT_EQ(pu::PowMod<T>(q, 5, q), 0u);
    EXPECT_EQ(pu::PowMod<T>(0, 0, q), 1u);
  }
}

// For every odd word, including the type's maximum and the values around the signed maximum,
// InvModBase must return the inverse modulo 2^w as a signed word. The product is checked after
// wrapping in T.
TYPED_TEST(PrimeUtilTest, InvModBaseInvertsEveryOddWord) {
  using T = TypeParam;
  using S = std::make_signed_t<T>;
  std::mt19937_64 rng(3);
  std::vector<T> odd = {1,
                        3,
                        5,
                        std::numeric_limits<T>::max(),
                        std::numeric_limits<T>::max() - 2,
                        static_cast<T>(std::numeric_limits<S>::max()),
                        static_cast<T>(std::numeric_limits<S>::max()) + 2};
  for (T q : TestPrimes<T>()) odd.push_back(q);
  // OR with 1 makes each random word odd; only odd words have an inverse modulo 2^w.
  for (int i = 0; i < 1000; ++i) odd.push_back(static_cast<T>(rng()) | 1);
  for (T p : odd) {
    const S inv = pu::InvModBase<T>(p);
    ASSERT_EQ(static_cast<T>(p * static_cast<T>(inv)), T{1}) << p;
  }
  EXPECT_EQ(pu::InvModBase<T>(1), 1);
}

TEST(PrimeUtilTest, InvModBaseKnownAnswers) {
  // 3 * 0xAAAAAAAB = 0x200000001, which is 1 modulo 2^32.
  EXPECT_EQ(static_cast<uint32_t>(pu::InvModBase<uint32_t>(3)), 0xAAAAAAABu);
  // The same value read as a signed 32-bit word: 2863311531 - 2^32 = -1431655765.
  EXPECT_EQ(pu::InvModBase<uint32_t>(3), -1431655765);
  EXPECT_EQ(static_cast<uint64_t>(pu::InvModBase<uint64_t>(3)), 0xAAAAAAAAAAAAAAABull);
  // Already inverse of itself modulo 2^w: 2^(w-1) - 1 and 2^w - 1.
  EXPECT_EQ(pu::InvModBase<uint32_t>(0xffffffffu), -1);
  // (2^63 - 1)^2 = 2^126 - 2^64 + 1, which is 1 modulo 2^64. Likewise (2^32 - 1)^2 is 1 modulo
  // 2^32, which is why the line above reads -1.
  EXPECT_EQ(pu::InvModBase<uint64_t>(0x7fffffffffffffffull), 0x7fffffffffffffffll);
}

// Smallest generators computed once with an independent model.
TYPED_TEST(PrimeUtilTest, FindGeneratorKnownAnswers) {
  using T = TypeParam;
  // Example q = 17: q - 1 = 16 has only the factor 2. 2^8 = 256 is 1 mod 17, so 2 fails, while 3^8
  // is 16 mod 17, so 3 is the smallest generator.
  struct Case {
    uint64_t q, g;
  } cases[] = {
      {3, 2},
      {7, 3},
      {17, 3},
      {257, 3},
      {12289, 11},
      {0x7ffe0001, 5},
      {0x7ff80001, 19},
      {0x7fffffff, 7},
      {0x0ffffffffffc0001, 10},
      {0x0fffffffff5a0001, 13},
      {0x1fffffffffffffff, 37},
      {0x7fffffffffffffe7, 3},
      {0x11e46c2079af3fb3, 2},   // q - 1 = 2 * p1 * p2, p1 and p2 about 2^30
      {0x288969b282a1ccc7, 13},  // the same shape
      {0x0da4d6e0cae02b85, 2},   // q - 1 = 4 * p^2, p = 0x1d8cd4f1
  };
  for (const Case& c : cases) {
    // Skips primes above half the word's maximum, so the 32-bit run keeps only cases up to
    // 0x7fffffff and the 64-bit run keeps them all.
    if (c.q > std::numeric_limits<T>::max() / 2) continue;
    SCOPED_TRACE(c.q);
    EXPECT_EQ(pu::FindGenerator<T>(static_cast<T>(c.q)), c.g);
  }
}

// Random primes of 31 bits for 32-bit words and 40 bits for 64-bit words, so RefGenerator's trial
// division up to the square root stays short.
TYPED_TEST(PrimeUtilTest, FindGeneratorMatchesTrialDivisionReference) {
  using T = TypeParam;
  std::mt19937_64 rng(4);
  const int bits = sizeof(T) == 4 ? 31 : 40;
  int tested = 0;
  while (tested < 25) {
    // The shift keeps `bits` random bits, | 1 makes q odd, and setting the top bit puts q in
    // [2^(bits - 1), 2^bits).
    const uint64_t q = (rng() >> (64 - bits)) | 1 | (uint64_t{1} << (bits - 1));
    // Composite draws are skipped, so the loop ends after 25 primes.
    if (!BigInt::IsPrime(q)) continue;
    ++tested;
    ASSERT_EQ(pu::FindGenerator<T>(static_cast<T>(q)), RefGenerator(q)) << q;
  }
}

// Below a few thousand: the generator is the smallest g whose powers reach
// every non-zero residue.
TEST(PrimeUtilTest, FindGeneratorIsSmallestByExhaustiveOrder) {
  // Each candidate's order is found by multiplying until 1 returns; x * g stays below 3000 * 3000,
  // well inside uint32_t.
  for (uint32_t q = 3; q < 3000; ++q) {
    if (!BigInt::IsPrime(q)) continue;
    uint32_t smallest = 0;
    for (uint32_t g = 2; g < q && smallest == 0; ++g) {
      uint32_t x = 1;
      uint32_t order = 0;
      do {
        x = x * g % q;
        ++order;
      } while (x != 1);
      // Order q - 1 means g reaches every non-zero residue, and the loop stops at the first such
      // g.
      if (order == q - 1) smallest = g;
    }
    ASSERT_EQ(pu::FindGenerator<uint32_t>(q), smallest) << q;
  }
}

TYPED_TEST(PrimeUtilTest, FindPrimitiveMthRootIsThePowerOfTheGenerator) {
  using T = TypeParam;
  // With generator 3 of 17, the root of order m is 3^((q - 1) / m): 3^4 = 81 = 13 mod 17. m = 1
  // gives 3^16 = 1, and m = 16 gives 3^1 = 3.
  EXPECT_EQ(pu::FindPrimitiveMthRoot<T>(4, 17), 13u);
  EXPECT_EQ(pu::FindPrimitiveMthRoot<T>(1, 17), 1u);
  EXPECT_EQ(pu::FindPrimitiveMthRoot<T>(16, 17), 3u);
  EXPECT_EQ(pu::FindPrimitiveMthRoot<T>(1 << 12, 0x7ffe0001), 0x5c019447u);
  if constexpr (sizeof(T) == 8) {
    EXPECT_EQ(pu::FindPrimitiveMthRoot<T>(1 << 17, 0x0ffffffffffc0001), 0x00c9d3825bb0eab4u);
  }
  for (T q : TestPrimes<T>()) {
    // Only primes with 8192 dividing q - 1 have roots for every m tried.
    if ((q - 1) % 8192 != 0) continue;
    SCOPED_TRACE(q);
    for (int m = 2; m <= 8192; m *= 2) {
      const T root = pu::FindPrimitiveMthRoot<T>(m, q);
      EXPECT_EQ(pu::PowMod<T>(root, m, q), 1u);
      // root^(m / 2) = -1 rules out any smaller power-of-two order, so the root's order is exactly
      // m.
      EXPECT_EQ(pu::PowMod<T>(root, m / 2, q), q - 1);  // primitive
    }
  }
}

// The returned gcd must match, and a * x + b * y must equal it. The identity is checked in 128
// bits so that the check itself cannot overflow.
TEST(PrimeUtilTest, GcdExtendedGivesBezoutCoefficients) {
  struct Case {
    int64_t a, b, gcd;
  } cases[] = {
      {0, 7, 7},
      {7, 0, 7},
      {0, 0, 0},
      {240, 46, 2},
      {17, 5, 1},
      {1, 1, 1},
      {0x7fffffffffffffe7, 0x0ffffffffffc0001, 1},
      {0x7fffffffffffffff, 0x7ffffffffffffffe, 1},
      {int64_t{1} << 62, (int64_t{1} << 61) * 3, int64_t{1} << 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b);
    int64_t x = 0, y = 0;
    EXPECT_EQ(pu::detail::__gcd_extended<int64_t>(c.a, c.b, x, y), c.gcd);
    EXPECT_EQ(static_cast<__int128>(c.a) * x + static_cast<__int128>(c.b) * y, c.gcd);
    // The int instantiation runs only when both inputs fit an int.
    if (c.a <= std::numeric_limits<int>::max() && c.b <= std::numeric_limits<int>::max()) {
      int x32 = 0, y32 = 0;
      EXPECT_EQ(
          pu::detail::__gcd_extended<int>(static_cast<int>(c.a), static_cast<int>(c.b), x32, y32),
          c.gcd);
      EXPECT_EQ(int64_t{c.a} * x32 + int64_t{c.b} * y32, c.gcd);
    }
  }
  int x = 0, y = 0;
  // The largest int pair, whose coefficients are checked in int64_t.
  EXPECT_EQ(pu::detail::__gcd_extended<int>(0x7fffffff, 0x7ffffffe, x, y), 1);
  EXPECT_EQ(int64_t{0x7fffffff} * x + int64_t{0x7ffffffe} * y, 1);
}

// Results are compared as whole vectors, so each list must hold distinct primes in ascending
// order, each once.
TEST(PrimeUtilTest, DistinctPrimeFactorsOfHardShapes) {
  struct Case {
    uint64_t n;
    std::vector<uint64_t> factors;
  } cases[] = {
      {2, {2}},
      {3, {3}},
      {uint64_t{1} << 63, {2}},
      {0xffffffffffffffff, {3, 5, 17, 257, 641, 65537, 6700417}},
      {0x7fffffffffffffe6, {2, 3, 17, 23, 319279, 456065899}},
      {0xffffffffffffffc5, {0xffffffffffffffc5}},  // prime
      {0xfffffff600000019, {4294967291}},          // square of a 32-bit prime
      {0x7fff94001e5ffd27, {2097143}},             // cube of a 21-bit prime
      {uint64_t{4093} * 4099, {4093, 4099}},       // either side of the trial bound
      {uint64_t{4099} * 4099, {4099}},
      {0x11e46c2079af3fb2, {2, 0x21b53b8f, 0x43f15a17}},
      {uint64_t{4099} * 4111, {4099, 4111}},
      {0x0da4d6e0cae02b84, {2, 0x1d8cd4f1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(pu::detail::DistinctPrimeFactors(c.n), c.factors);
  }
}

// Every factor is prime and divides n, and nothing else is left.
TEST(PrimeUtilTest, DistinctPrimeFactorsRebuildRandomWords) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300; ++i) {
    // Shifting by i % 40 spreads the inputs from 64 bits down to 25.
    const uint64_t n = rng() >> (i % 40);
    if (n < 2) continue;
    uint64_t rest = n;
    for (uint64_t f : pu::detail::DistinctPrimeFactors(n)) {
      ASSERT_TRUE(BigInt::IsPrime(f)) << n << ": " << f;
      ASSERT_EQ(rest % f, 0u) << n << ": " << f;
      while (rest % f == 0) rest /= f;
    }
    // Each factor was divided out fully, so a leftover above 1 would mean a missed factor.
    ASSERT_EQ(rest, 1u) << n;
  }
}

// libtommath's test is the independent oracle; strong pseudoprimes to several
// bases are the interesting inputs.
TEST(PrimeUtilTest, IsPrime64AgreesWithBigInt) {
  // Composites that pass probable-prime tests to some bases, among them the Carmichael number 561
  // and the square and the cube from the factor test; each must be rejected.
  const uint64_t pseudoprimes[] = {2047,
                                   1373653,
                                   25326001,
                                   3215031751,
                                   2152302898747,
                                   3474749660383,
                                   341550071728321,
                                   3825123056546413051,
                                   561,
                                   0xfffffff600000019,
                                   0x7fff94001e5ffd27};
  for (uint64_t n : pseudoprimes) EXPECT_FALSE(pu::detail::IsPrime64(n)) << n;
  std::mt19937_64 rng(6);
  for (int i = 0; i < 3000; ++i) {
    // The first 200 inputs are 0 through 199 in turn; the rest are odd words of widths from 64
    // bits down to 5.
    const uint64_t n = (i < 200) ? static_cast<uint64_t>(i) : (rng() >> (i % 60)) | 1;
    ASSERT_EQ(pu::detail::IsPrime64(n), BigInt::IsPrime(n)) << n;
  }
}

template <typename T>
class PrimeUtilDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(PrimeUtilDeathTest, talvorn::testing::WordTypes);

// Each call must end the process with a bare message. The cases are InvMod of multiples of q, a
// negative power of a multiple of q including kMin, FindGenerator of 0, 1 and 2, and
// FindPrimitiveMthRoot with m of 32, 3, 0 or -4 for q = 17, none of which is a positive power of
// two dividing 16.
TYPED_TEST(PrimeUtilDeathTest, BareMessages) {
  using T = TypeParam;
  constexpr const char* kInv = "Inverse of 0 is undefined in InvMod";
  constexpr const char* kPow = "Negative power of 0 is undefined in PowMod";
  constexpr const char* kGen = "Cannot find a generator";
  constexpr const char* kNtt = "Prime number is not NTT-friendly";
  EXPECT_BARE_EXIT(pu::InvMod<T>(0, 17), kInv);
  EXPECT_BARE_EXIT(pu::InvMod<T>(17, 17), kInv);
  EXPECT_BARE_EXIT(pu::InvMod<T>(34, 17), kInv);
  EXPECT_BARE_EXIT(pu::PowMod<T>(0, -3, 17), kPow);
  EXPECT_BARE_EXIT(pu::PowMod<T>(17, -1, 17), kPow);
  EXPECT_BARE_EXIT(pu::PowMod<T>(0, std::numeric_limits<int64_t>::min(), 17), kPow);
  EXPECT_BARE_EXIT(pu::FindGenerator<T>(2), kGen);
  EXPECT_BARE_EXIT(pu::FindGenerator<T>(1), kGen);
  EXPECT_BARE_EXIT(pu::FindGenerator<T>(0), kGen);
  EXPECT_BARE_EXIT(pu::FindPrimitiveMthRoot<T>(4, 2), kGen);  // generator search first
  EXPECT_BARE_EXIT(pu::FindPrimitiveMthRoot<T>(32, 17), kNtt);
  EXPECT_BARE_EXIT(pu::FindPrimitiveMthRoot<T>(3, 17), kNtt);
  EXPECT_BARE_EXIT(pu::FindPrimitiveMthRoot<T>(0, 17), kNtt);
  EXPECT_BARE_EXIT(pu::FindPrimitiveMthRoot<T>(-4, 17), kNtt);
}

}  // namespace
}  // namespace talvorn
