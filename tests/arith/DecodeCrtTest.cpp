#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "talvorn/arith/DecodeCrtInternal.h"
#include "talvorn/core/BigInt_tommath.h"
#include "talvorn/core/PrimeUtil.h"

namespace talvorn::detail {
namespace {

// The `count` largest primes below 2^bits that are 1 mod 2^16.
std::vector<uint64_t> Primes(int bits, int count) {
  std::vector<uint64_t> out;
  const uint64_t step = uint64_t{1} << 16;
  // Starts at the largest value not above 2^bits - 1 that is 1 mod 2^16, e.g. bits 30 gives 2^30 -
  // 2^16 + 1. It then steps down by 2^16, so every candidate keeps that residue, until `count`
  // primes are found.
  for (uint64_t p = ((uint64_t{1} << bits) - 1) / step * step + 1;
       out.size() < static_cast<size_t>(count); p -= step) {
    if (BigInt::IsPrime(p)) out.push_back(p);
  }
  return out;
}

// The big-integer road the word arithmetic must reproduce bit for bit.
struct BigIntReference {
  // `product` starts at 1 from its initialiser and absorbs every prime. Q is odd, so `half` is
  // (Q-1)/2. hats[i] is the product of all primes except q_i.
  explicit BigIntReference(const std::vector<uint64_t>& primes) : primes(primes) {
    for (uint64_t q : primes) BigInt::Mult(product, product, BigInt(q));
    BigInt::Div2(half, product);
    for (size_t i = 0; i < primes.size(); ++i) {
      BigInt hat(uint64_t{1});
      for (size_t j = 0; j < primes.size(); ++j) {
        if (j != i) BigInt::Mult(hat, hat, BigInt(primes[j]));
      }
      hats.push_back(hat);
    }
  }

  // Sums y_i * (Q/q_i) without reduction, then NormalizeMod centres it with `half`, so results lie
  // in [-(Q-1)/2, (Q-1)/2] before the conversion to double.
  double Value(const std::vector<uint64_t>& y) const {
    BigInt acc(uint64_t{0});
    for (size_t i = 0; i < primes.size(); ++i) {
      BigInt term(uint64_t{0});
      BigInt::Mult(term, BigInt(y[i]), hats[i]);
      BigInt::Add(acc, acc, term);
    }
    BigInt::NormalizeMod(acc, acc, product, half);
    return acc.GetDouble();
  }

  // The words y_i = x * (Q / q_i)^-1 mod q_i whose reconstruction is x.
  std::vector<uint64_t> WordsOf(const BigInt& x) const {
    std::vector<uint64_t> y;
    for (size_t i = 0; i < primes.size(); ++i) {
      const BigInt q(primes[i]);
      BigInt xr(uint64_t{0});
      BigInt hr(uint64_t{0});
      BigInt::Mod(xr, x, q);
      BigInt::Mod(hr, hats[i], q);
      // The cofactor is invertible mod q_i because the primes are distinct. The 128-bit product
      // below keeps xr * inv exact for primes up to 62 bits.
      const uint64_t inv = primeutil::InvMod<uint64_t>(hr.GetUnsigned(), primes[i]);
      y.push_back(static_cast<uint64_t>(static_cast<unsigned __int128>(xr.GetUnsigned()) * inv %
                                        primes[i]));
    }
    return y;
  }

  std::vector<uint64_t> primes;
  BigInt product{uint64_t{1}};
  BigInt half{uint64_t{0}};
  std::vector<BigInt> hats;
};

// Comparing raw bits catches a last-bit difference and tells -0.0 from +0.0, which == on doubles
// would not.
uint64_t Bits(double d) {
  uint64_t b = 0;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// x = sign * (top * 2^shift + low), a value of about `shift` + 64 bits.
BigInt Compose(uint64_t top, int shift, uint64_t low, bool negative) {
  BigInt x(top);
  // Multiplies by at most 2^32 per step, because 1 << shift overflows a 64-bit word once shift
  // reaches 64. For example, shift 40 multiplies by 2^32 and then by 2^8.
  for (int s = 0; s < shift; s += 32) {
    BigInt::Mult(x, x, BigInt(uint64_t{1} << std::min(32, shift - s)));
  }
  BigInt::Add(x, x, BigInt(low));
  if (negative) BigInt::Neg(x, x);
  return x;
}

// Whether Compose(top, shift, low, negative) lies in [-2^127, 2^127): the
// values a signed 128-bit reading holds.
bool FitsSigned128(uint64_t top, int shift, uint64_t low, bool negative) {
  using u128 = unsigned __int128;
  // The bit length of top * 2^shift is shift + (64 - clz(top)). For example, top 2^63 with shift
  // 64 gives exactly 128 bits and passes on to the exact test. The top != 0 guard keeps clz away
  // from zero.
  if (top != 0 && shift + 64 - __builtin_clzll(top) > 128) return false;
  const u128 high = top == 0 ? 0 : static_cast<u128>(top) << shift;
  u128 v = 0;
  if (__builtin_add_overflow(high, static_cast<u128>(low), &v)) return false;
  const u128 limit = static_cast<u128>(1) << 127;
  // -2^127 is representable but +2^127 is not, so only the negative side admits v equal to the
  // limit.
  return negative ? v <= limit : v < limit;
}

struct PrimeSet {
  const char* name;
  int bits;
  int count;
  // Whether CentredCrt is expected to report a 128-bit fast road for this prime set.
  bool fast;
};

const PrimeSet kSets[] = {
    {"one 60-bit prime", 60, 1, false},   {"two 60-bit primes", 60, 2, false},
    {"three 60-bit primes", 60, 3, true}, {"24 60-bit primes", 60, 24, true},
    {"four 30-bit primes", 30, 4, false}, {"five 30-bit primes", 30, 5, true},
    {"one 62-bit prime", 62, 1, false},   {"nine 62-bit primes", 62, 9, true},
};

TEST(CentredCrtTest, UniformWordsMatchTheBigIntRoad) {
  std::mt19937_64 rng(7);
  for (const PrimeSet& set : kSets) {
    SCOPED_TRACE(set.name);
    const std::vector<uint64_t> primes = Primes(set.bits, set.count);
    const CentredCrt crt(primes);
    const BigIntReference ref(primes);
    EXPECT_EQ(crt.HasFastRoad(), set.fast);
    std::vector<uint64_t> y(primes.size());
    for (int trial = 0; trial < 200; ++trial) {
      // Uniform words give centred values about as large as Q, far outside the fast road's range.
      for (size_t i = 0; i < primes.size(); ++i) y[i] = rng() % primes[i];
      const double want = ref.Value(y);
      ASSERT_EQ(Bits(crt.ExactDouble(y.data())), Bits(want));
      double got = 0;
      // A single position: each prime's word is adjacent (limb length 1, first 0, stride 1), with
      // count 1 and scale 1.0.
      crt.ToDoubles(&got, y.data(), 1, 0, 1, 1, 1.0);
      ASSERT_EQ(Bits(got), Bits(want));
      // A uniform value is far beyond 128 bits: the short road refuses it.
      double fast = 0;
      if (set.fast) {
        ASSERT_FALSE(crt.FastDouble(y.data(), fast));
      }
    }
  }
}

// Small centred values are what decoding sees; they take the 128-bit road
// where it exists. Magnitudes from 0 to beyond 2^128, of both signs, with the
// low bits that decide the rounding of each libtommath digit.
TEST(CentredCrtTest, SmallAndMidSizedValuesMatchTheBigIntRoad) {
  std::mt19937_64 rng(11);
  for (const PrimeSet& set : kSets) {
    SCOPED_TRACE(set.name);
    const std::vector<uint64_t> primes = Primes(set.bits, set.count);
    const CentredCrt crt(primes);
    const BigIntReference ref(primes);
    for (int shift : {0, 1, 20, 40, 52, 60, 63, 64, 100, 120, 126, 127, 128, 140}) {
      for (int trial = 0; trial < 20; ++trial) {
        // Trials 0 and 1 give top 0 and 1; later trials shift the random top right by trial % 60
        // to vary its length. Every third trial has a zero low word, and odd trials are negative.
        const uint64_t top = trial < 2 ? uint64_t(trial) : rng() >> (trial % 60);
        const uint64_t low = trial % 3 == 0 ? 0 : rng();
        const BigInt x = Compose(top, shift, low, trial % 2 == 1);
        const std::vector<uint64_t> y = ref.WordsOf(x);
        const double want = ref.Value(y);
        double got = 0;
        crt.ToDoubles(&got, y.data(), 1, 0, 1, 1, 1.0);
        ASSERT_EQ(Bits(got), Bits(want)) << "shift " << shift << " trial " << trial;
        ASSERT_EQ(Bits(crt.ExactDouble(y.data())), Bits(want));
        // Below 2^127 the short road takes the value, and only then.
        double fast = 0;
        const bool taken = crt.FastDouble(y.data(), fast);
        // The fast road must accept exactly the values that fit a signed 128-bit integer, and only
        // when the set has a fast road.
        ASSERT_EQ(taken, set.fast && FitsSigned128(top, shift, low, trial % 2 == 1));
        if (taken) {
          ASSERT_EQ(Bits(fast), Bits(want));
        }
      }
    }
    // 2^127 exactly, of both signs: the edge of the signed 128-bit reading.
    for (bool negative : {false, true}) {
      // 2^63 shifted by 64 is 2^127. Only its negative fits the signed reading.
      const BigInt x = Compose(uint64_t{1} << 63, 64, 0, negative);
      const std::vector<uint64_t> y = ref.WordsOf(x);
      double got = 0;
      crt.ToDoubles(&got, y.data(), 1, 0, 1, 1, 1.0);
      EXPECT_EQ(Bits(got), Bits(ref.Value(y)));
      double fast = 0;
      EXPECT_EQ(crt.FastDouble(y.data(), fast), set.fast && negative);
    }
  }
}

// (Q-1)/2 stays positive; (Q+1)/2 becomes -(Q-1)/2; 0 and Q-1 (= -1).
TEST(CentredCrtTest, CentringEdges) {
  for (const PrimeSet& set : kSets) {
    SCOPED_TRACE(set.name);
    const std::vector<uint64_t> primes = Primes(set.bits, set.count);
    const CentredCrt crt(primes);
    const BigIntReference ref(primes);
    BigInt half_plus_one(uint64_t{0});
    BigInt::Add(half_plus_one, ref.half, BigInt(uint64_t{1}));
    BigInt minus_one(uint64_t{0});
    // Q - 1 is the residue of -1.
    BigInt::Sub(minus_one, ref.product, BigInt(uint64_t{1}));
    struct Case {
      const char* name;
      BigInt x;
      double sign;
    };
    const Case cases[] = {{"half", ref.half, 1.0},
                          {"half + 1", half_plus_one, -1.0},
                          {"zero", BigInt(uint64_t{0}), 0.0},
                          {"Q - 1", minus_one, -1.0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<uint64_t> y = ref.WordsOf(c.x);
      double got = 0;
      crt.ToDoubles(&got, y.data(), 1, 0, 1, 1, 1.0);
      EXPECT_EQ(Bits(got), Bits(ref.Value(y)));
      // Zero must decode to +0.0, not -0.0.
      if (c.sign == 0.0) {
        EXPECT_EQ(Bits(got), Bits(0.0));
      } else {
        EXPECT_EQ(std::signbit(got), c.sign < 0);
      }
    }
    const std::vector<uint64_t> y = ref.WordsOf(minus_one);
    double got = 0;
    crt.ToDoubles(&got, y.data(), 1, 0, 1, 1, 1.0);
    // Besides matching the reference, Q - 1 must centre to exactly -1.
    EXPECT_EQ(got, -1.0);
  }
}

// Strided reads from a limb-major array, narrow words, and the division by
// the scale after the conversion.
TEST(CentredCrtTest, ReadsLimbMajorPositionsAndDividesByTheScale) {
  const std::vector<uint64_t> primes64 = Primes(30, 6);
  const BigIntReference ref(primes64);
  const CentredCrt crt(primes64);
  const int n = 16;
  const int stride = 3;
  const int first = 2;
  // Each limb holds 5 unread words past the last position. All unwritten words keep 0xdeadbeef, so
  // a read from the wrong place changes the result.
  const int limb = first + n * stride + 5;
  std::vector<uint32_t> limbs(primes64.size() * limb, 0xdeadbeef);
  std::vector<double> want(n);
  std::mt19937_64 rng(3);
  // 1.5 * 2^40 is not a power of two, so dividing by it rounds and the order of conversion and
  // division matters.
  const double scale = std::ldexp(1.0, 40) * 1.5;
  for (int k = 0; k < n; ++k) {
    // Values of about 84 bits with even k negative, well inside the six 30-bit primes' range.
    // Their words fit uint32_t since each prime is below 2^30.
    const BigInt x = Compose(rng() >> 20, 20, rng(), k % 2 == 0);
    const std::vector<uint64_t> y = ref.WordsOf(x);
    for (size_t i = 0; i < primes64.size(); ++i) {
      limbs[i * limb + first + k * stride] = static_cast<uint32_t>(y[i]);
    }
    want[k] = ref.Value(y) / scale;
  }
  // The extra entry, left at 99.0, shows nothing is written past n outputs.
  std::vector<double> got(n + 1, 99.0);
  crt.ToDoubles(got.data(), limbs.data(), limb, first, stride, n, scale);
  for (int k = 0; k < n; ++k) EXPECT_EQ(Bits(got[k]), Bits(want[k])) << k;
  EXPECT_EQ(got[n], 99.0);
  // A count of zero writes nothing, so got[0] keeps the earlier result.
  crt.ToDoubles(got.data(), limbs.data(), limb, first, stride, 0, scale);
  EXPECT_EQ(Bits(got[0]), Bits(want[0]));
}

}  // namespace
}  // namespace talvorn::detail
