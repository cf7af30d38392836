/*
 * Tests BigInt against known answers and against the compiler's 128-bit integers. FromI128 and
 * ToI128 convert between __int128 and BigInt using only BigInt's own arithmetic and reads, so the
 * arithmetic checks do not depend on a conversion the wrapper itself would have to provide. The
 * tests cover primality, construction from integers and doubles, deep copies, arithmetic with
 * aliased outputs, centred reduction, a two-prime CRT use and the failure messages for bad input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "talvorn/core/BigInt_tommath.h"
#include "tests/support/DeathTest.h"

namespace talvorn {
namespace {

using i128 = __int128;

BigInt FromI128(i128 v) {
  // Built with the wrapper's own operations from two 62-bit halves.
  const bool negative = v < 0;
  // Negating in the unsigned type is well defined for every value, including the most negative
  // one.
  const unsigned __int128 mag = negative ? -static_cast<unsigned __int128>(v) : v;
  // hi must fit in 64 bits, which limits inputs to |v| < 2^126. For example, v = 2^62 + 5 gives hi
  // = 1 and lo = 5, so r = 1 * 2^62 + 5.
  BigInt hi(static_cast<uint64_t>(mag >> 62));
  BigInt lo(static_cast<uint64_t>(mag & ((uint64_t{1} << 62) - 1)));
  BigInt r(uint64_t{0});
  BigInt::Mult(r, hi, BigInt(uint64_t{1} << 62));
  BigInt::Add(r, r, lo);
  if (negative) BigInt::Neg(r, r);
  return r;
}

// Exact read-back for |v| < 2^126: sign, then the value modulo 2^64 and the
// high part through a division by 2^64 done with Div2.
i128 ToI128(const BigInt& v) {
  BigInt mag(v);
  // The sign is read through GetDouble, because GetUnsigned refuses negative values.
  const bool negative = v.GetDouble() < 0;
  if (negative) BigInt::Neg(mag, v);
  const uint64_t low = mag.GetUnsigned();
  BigInt high(mag);
  // 64 halvings divide by 2^64. Div2 needs a non-negative value, which mag always is here.
  for (int i = 0; i < 64; ++i) BigInt::Div2(high, high);
  // For example, v = -(2^64 + 7) gives low = 7 and high = 1, so m = 2^64 + 7, which is then
  // negated.
  const i128 m = (static_cast<i128>(high.GetUnsigned()) << 64) | low;
  return negative ? -m : m;
}

// Covers both ends of the uint64_t range and composites that pass weak base-limited primality
// tests.
TEST(BigIntTest, IsPrimeKnownAnswers) {
  struct Case {
    uint64_t v;
    bool prime;
  } cases[] = {
      {0, false},
      {1, false},
      {2, true},
      {3, true},
      {4, false},
      {1373653, false},              // strong pseudoprime to bases 2 and 3
      {3825123056546413051, false},  // strong pseudoprime to bases 2..23
      {(uint64_t{1} << 61) - 1, true},
      {0xffffffffffffffc5, true},  // 2^64 - 59, the largest 64-bit prime
      {0xffffffffffffffff, false},
      {0x0ffffffffffc0001, true},
      {0x7ffe0001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(BigInt::IsPrime(c.v), c.prime);
  }
}

TEST(BigIntTest, ConstructionAndReads) {
  EXPECT_EQ(BigInt(uint64_t{0}).GetUnsigned(), 0u);
  EXPECT_EQ(BigInt(std::numeric_limits<uint64_t>::max()).GetUnsigned(),
            std::numeric_limits<uint64_t>::max());
  struct Case {
    double in, expect;
  } doubles[] = {
      {2.9, 2},
      {-2.9, -2},
      {0.5, 0},
      {-0.5, 0},
      {0.0, 0},
      {-0.0, 0},
      {0x1p52 + 1, 0x1p52 + 1},
      {-0x1p63, -0x1p63},
      {0x1p100, 0x1p100},
      {-1e300, -1e300},
  };
  // A double is truncated toward zero: 2.9 gives 2, -2.9 gives -2 and ±0.5 give 0. Larger doubles,
  // up to -1e300, are already integers and are kept exactly.
  for (const Case& c : doubles) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BigInt(c.in).GetDouble(), c.expect);
  }
  // 2^63 is above the int64_t range, yet it still reads back through GetUnsigned.
  EXPECT_EQ(BigInt(0x1p63).GetUnsigned(), uint64_t{1} << 63);
  // 2^64 + 5: only the low 64 bits are read.
  BigInt big(0x1p64);
  BigInt::Add(big, big, BigInt(uint64_t{5}));
  EXPECT_EQ(big.GetUnsigned(), 5u);
}

TEST(BigIntTest, OtherIntegerTypes) {
  // Signed constructors keep the sign: INT64_MIN gives -2^63, and -7 + 10 gives 3.
  EXPECT_EQ(BigInt(1).GetUnsigned(), 1u);
  EXPECT_EQ(BigInt(uint32_t{0xffffffff}).GetUnsigned(), 0xffffffffu);
  EXPECT_EQ(BigInt(0xffffffffffffffffull).GetUnsigned(), 0xffffffffffffffffull);
  EXPECT_EQ(BigInt(-5).GetDouble(), -5.0);
  EXPECT_EQ(BigInt(std::numeric_limits<int64_t>::min()).GetDouble(), -0x1p63);
  BigInt sum(-7);
  BigInt::Add(sum, sum, BigInt(int64_t{10}));
  EXPECT_EQ(sum.GetUnsigned(), 3u);
}

TEST(BigIntTest, CopiesAreDeep) {
  BigInt a(uint64_t{41});
  BigInt b(a);
  BigInt::Add(b, b, BigInt(uint64_t{1}));
  EXPECT_EQ(a.GetUnsigned(), 41u);
  EXPECT_EQ(b.GetUnsigned(), 42u);
  // After a = b, doubling b to 84 must leave a at 42; self-assignment must also keep 42.
  a = b;
  BigInt::Add(b, b, b);
  EXPECT_EQ(a.GetUnsigned(), 42u);
  EXPECT_EQ(b.GetUnsigned(), 84u);
  BigInt& self = a;
  a = self;
  EXPECT_EQ(a.GetUnsigned(), 42u);
}

// Random signed operands below 2^100 against 128-bit arithmetic, with the
// output aliasing each input in turn.
TEST(BigIntTest, ArithmeticMatchesInt128) {
  // The fixed seed 7 makes the operand sequence reproducible.
  std::mt19937_64 rng(7);
  // Takes the top bits of a 128-bit random value, so |result| < 2^bits, then negates it half the
  // time.
  auto draw = [&](int bits) {
    const unsigned __int128 raw = (static_cast<unsigned __int128>(rng()) << 64) | rng();
    i128 v = static_cast<i128>(raw >> (128 - bits));
    return (rng() & 1) ? -v : v;
  };
  for (int i = 0; i < 400; ++i) {
    // Operand sizes cycle through 1 to 100 bits, and the two operands use different cycles, so
    // small and large values meet.
    const i128 x = draw(1 + i % 100);
    const i128 y = draw(1 + (i * 7) % 100);
    const i128 small = draw(1 + i % 25);  // keeps x * small below 2^125
    const BigInt a = FromI128(x);
    const BigInt b = FromI128(y);
    BigInt out(uint64_t{0});
    BigInt::Add(out, a, b);
    ASSERT_EQ(ToI128(out), x + y);
    BigInt::Sub(out, a, b);
    ASSERT_EQ(ToI128(out), x - y);
    BigInt::Neg(out, a);
    ASSERT_EQ(ToI128(out), -x);
    BigInt::Mult(out, a, FromI128(small));
    ASSERT_EQ(ToI128(out), x * small);
    if (y != 0) {
      const i128 m = y < 0 ? -y : y;
      BigInt::Mod(out, a, FromI128(m));
      // C++ % keeps the sign of x, so this maps x = -7, m = 5 to 3, the non-negative residue Mod
      // must return.
      const i128 r = ((x % m) + m) % m;
      ASSERT_EQ(ToI128(out), r);
      const BigInt mb = FromI128(m);
      const BigInt half = FromI128(m / 2);
      BigInt::NormalizeMod(out, a, mb, half);
      // Residues above m / 2 are shifted down by m: for m = 5 and r = 3, the result is -2.
      ASSERT_EQ(ToI128(out), r > m / 2 ? r - m : r);
    }
    // Div2 is checked only for x >= 0 because it refuses negative values. x / 2 truncates, so 7
    // gives 3.
    if (x >= 0) {
      BigInt::Div2(out, a);
      ASSERT_EQ(ToI128(out), x / 2);
    }
    // Sub must give x - y with the output aliasing the first input and then the second.
    BigInt alias = a;
    BigInt::Sub(alias, alias, b);
    ASSERT_EQ(ToI128(alias), x - y);
    alias = b;
    BigInt::Sub(alias, a, alias);
    ASSERT_EQ(ToI128(alias), x - y);
  }
}

TEST(BigIntTest, NormalizeModCentres) {
  struct Case {
    int64_t a, m, half, expect;
  } cases[] = {
      {7, 10, 5, -3}, {5, 10, 5, 5},  {-1, 10, 5, -1}, {0, 10, 5, 0},  {10, 10, 5, 0},
      {-5, 10, 5, 5}, {6, 11, 5, -5}, {5, 11, 5, 5},   {-6, 11, 5, 5}, {23, 1, 0, 0},
  };
  // Residues in [0, m) above half move down by m, so results lie in (half - m, half]. With m = 10
  // and half 5, the input 7 gives -3, while 5 and -5 both give 5. With m = 11 and half 5, the
  // input 6 gives -5.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " mod " << c.m);
    const BigInt a = FromI128(c.a), m = FromI128(c.m), half = FromI128(c.half);
    // out starts at 99 so that an unwritten result would show.
    BigInt out(uint64_t{99});
    BigInt::NormalizeMod(out, a, m, half);
    EXPECT_EQ(ToI128(out), c.expect);
    // The output may be any of the inputs.
    BigInt aa = a, mm = m, hh = half;
    BigInt::NormalizeMod(aa, aa, m, half);
    EXPECT_EQ(ToI128(aa), c.expect);
    BigInt::NormalizeMod(mm, a, mm, half);
    EXPECT_EQ(ToI128(mm), c.expect);
    BigInt::NormalizeMod(hh, a, m, hh);
    EXPECT_EQ(ToI128(hh), c.expect);
  }
}

// The decoder's use: centred CRT reconstruction over two primes, checked
// against 128-bit arithmetic.
TEST(BigIntTest, CentredCrtReconstruction) {
  // Two 60-bit primes whose product, near 2^120, exceeds 64 bits but fits in i128.
  const uint64_t q0 = 0x0ffffffffffc0001, q1 = 0x0fffffffff840001;
  BigInt q(q0);
  BigInt::Mult(q, q, BigInt(q1));
  BigInt half(uint64_t{0});
  // half = floor(q / 2), and q is odd, so every value in (half - q, half] returns unchanged.
  BigInt::Div2(half, q);
  // The last two values test both ends of that range: +half stays put, and -half lies just above
  // half - q.
  const i128 values[] = {0,
                         1,
                         -1,
                         123456789012345678,
                         -(static_cast<i128>(1) << 100),
                         static_cast<i128>(q0) * q1 / 2,
                         -(static_cast<i128>(q0) * q1 / 2)};
  for (i128 v : values) {
    BigInt r(uint64_t{0});
    BigInt::NormalizeMod(r, FromI128(v), q, half);
    EXPECT_EQ(ToI128(r), v);
    // GetDouble is compared with converting the same i128 to double.
    EXPECT_EQ(r.GetDouble(), static_cast<double>(v));
  }
}

TEST(BigIntDeathTest, Messages) {
  const BigInt zero(uint64_t{0});
  const BigInt seven(uint64_t{7});
  BigInt negative(uint64_t{2});
  // -2 is built with Neg so that GetUnsigned and Div2 meet a negative input.
  BigInt::Neg(negative, negative);
  BigInt out(uint64_t{0});
  // NaN and both infinities cannot be converted, a zero modulus fails in Mod and NormalizeMod, and
  // GetUnsigned and Div2 refuse negative values.
  EXPECT_FAIL(BigInt value(std::nan("")), "BigInt::BigInt(double) failed: Value out of range");
  EXPECT_FAIL(BigInt value(HUGE_VAL), "BigInt::BigInt(double) failed: Value out of range");
  EXPECT_FAIL(BigInt value(-HUGE_VAL), "BigInt::BigInt(double) failed: Value out of range");
  EXPECT_FAIL(BigInt::Mod(out, seven, zero), "BigInt::Mod failed: Value out of range");
  EXPECT_FAIL(BigInt::NormalizeMod(out, seven, zero, zero),
              "BigInt::NormalizeMod failed: Value out of range");
  EXPECT_FAIL(negative.GetUnsigned(), "BigInt::GetUnsigned: negative value");
  EXPECT_FAIL(BigInt::Div2(out, negative), "BigInt::Div2: negative value");
}

}  // namespace
}  // namespace talvorn
