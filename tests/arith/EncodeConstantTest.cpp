#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "talvorn/arith/Encode.h"
#include "talvorn/arith/EncodeInternal.h"
#include "talvorn/core/Container.h"
#include "tests/arith/EncodeTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::MakeTinySetup;
using testing::RoundedResidue;

template <typename T>
uint64_t ToMontgomery(uint64_t x, uint64_t q) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) << (8 * sizeof(T))) % q);
}

template <typename T>
class EncodeConstantTest : public ::testing::Test {};
TYPED_TEST_SUITE(EncodeConstantTest, talvorn::testing::WordTypes);

// A constant's two words per prime are the NTT values of the plaintext that
// holds the same constant in every slot: position k of each limb reads psi^e
// with e = 2 brv(k) + 1, and e = 1 mod 4 exactly in the first half.
TYPED_TEST(EncodeConstantTest, MatchesAFullPlaintextEncoding) {
  using T = TypeParam;
  const std::complex<double> values[] = {{0.75, -0.5}, {-3.25, 2.0}, {1.0, 0.0}, {-0.125, 0.0}};
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    auto s = MakeTinySetup<T>(ring);
    const int degree = s->param.degree_;
    const int slots = s->param.GetMaxNumSlots();
    for (const std::complex<double>& v : values) {
      if (ring == kConjugateInvariant && v.imag() != 0.0) continue;
      for (int num_aux : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << "ring " << ring << " v " << v << " aux " << num_aux);
        const double scale = std::ldexp(1.0, 20);
        Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
        const std::vector<double> re(slots, v.real());
        const std::vector<double> im(ring == kStandard ? slots : 0, v.imag());
        s->encoder.EncodeSlots(pt, 3, scale, re, im, num_aux, 0);

        Constant<T> c(NPInfo(1, 0, 0), 0, kStandard);
        s->encoder.EncodeConstant(c, 3, scale, v, num_aux);
        const NPInfo np = s->param.LevelToNP(3, num_aux);
        EXPECT_EQ(c.GetNP(), np);
        EXPECT_EQ(c.GetScale(), scale);
        EXPECT_EQ(c.GetRingId(), s->param.BootSecret().ring);
        const T* words = c.Buffer().data();
        for (int i = 0; i < np.GetNumTotal(); ++i) {
          for (int k = 0; k < degree; ++k) {
            const T want = ring == kStandard && k >= degree / 2 ? words[2 * i + 1] : words[2 * i];
            ASSERT_EQ(pt.Buffer().data()[i * degree + k], want) << "limb " << i << " pos " << k;
          }
        }
      }
    }
  }
}

// Real constants give two equal words, (round(scale re) mod q) * 2^w mod q;
// rounding is half away from zero; negative values wrap to q - |a| mod q.
TYPED_TEST(EncodeConstantTest, WordsOfRealConstants) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  const std::vector<T> primes = s->param.GetPrimeVector(s->param.LevelToNP(3, 0));
  for (double re : {2.5, -2.5, 0.0, -0.0, 7.0, -1e12, 1e15 + 0.5}) {
    SCOPED_TRACE(re);
    Constant<T> c(NPInfo(0, 0, 0), 0, kStandard);
    s->encoder.EncodeConstant(c, 3, 1.0, {re, 0.0}, 0);
    ASSERT_EQ(c.Buffer().size(), 2 * static_cast<int>(primes.size()));
    for (size_t i = 0; i < primes.size(); ++i) {
      const uint64_t want = ToMontgomery<T>(RoundedResidue(re, primes[i]), primes[i]);
      EXPECT_EQ(c.Buffer().data()[2 * i], want);
      EXPECT_EQ(c.Buffer().data()[2 * i + 1], want);
    }
  }
}

// Earlier scalars, counts and scale are replaced; a constant of another ring
// adopts the encoder's.
TYPED_TEST(EncodeConstantTest, ReplacesEarlierContents) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  Constant<T> c(NPInfo(3, 2, 2), 16, kConjugateInvariant);
  s->encoder.EncodeConstant(c, 1, 8.0, {1.0, 2.0}, 0);
  Constant<T> fresh(NPInfo(0, 0, 0), 0, kStandard);
  s->encoder.EncodeConstant(fresh, s->param.LevelToNP(1, 0), 8.0, {1.0, 2.0});
  EXPECT_EQ(c.GetNP(), s->param.LevelToNP(1, 0));
  EXPECT_EQ(c.GetScale(), 8.0);
  EXPECT_EQ(c.GetRingId(), s->param.BootSecret().ring);
  ASSERT_EQ(c.Buffer().size(), fresh.Buffer().size());
  for (int k = 0; k < c.Buffer().size(); ++k)
    EXPECT_EQ(c.Buffer().data()[k], fresh.Buffer().data()[k]);
}

// r^2 = -1 for every prime of the set; the cached value is stable.
TYPED_TEST(EncodeConstantTest, SqrtMinusOneSquaresToMinusOne) {
  using T = TypeParam;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    auto s = MakeTinySetup<T>(ring);
    for (T q : s->param.GetPrimeVector(s->param.LevelToNP(3, 2))) {
      const T r = detail::SqrtMinusOne<T>(q, s->param.degree_);
      EXPECT_EQ(static_cast<unsigned __int128>(r) * r % q, q - 1) << q;
      EXPECT_EQ(detail::SqrtMinusOne<T>(q, s->param.degree_), r);
    }
  }
}

template <typename T>
class EncodeConstantDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(EncodeConstantDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(EncodeConstantDeathTest, Refusals) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  auto ci = MakeTinySetup<T>(kConjugateInvariant);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Constant<T> c(NPInfo(0, 0, 0), 0, kStandard);
  const struct {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"EncodeConstant: conjugate-invariant constants are real",
       [&] {
         ci->encoder.EncodeConstant(c, 1, 1.0, {1.0, 1e-300}, 0);
       }},
      {"EncodeConstant: conjugate-invariant constants are real",
       [&] {
         ci->encoder.EncodeConstant(c, 1, 1.0, {1.0, nan}, 0);
       }},
      {"BigInt::BigInt(double) failed: Value out of range",
       [&] {
         s->encoder.EncodeConstant(c, 1, inf, {1.0, 0.0}, 0);
       }},
      {"BigInt::BigInt(double) failed: Value out of range",
       [&] {
         s->encoder.EncodeConstant(c, 1, 1.0, {0.0, nan}, 0);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_FAIL(k.call(), k.message);
  }
  // -0.0 is zero on the conjugate-invariant ring.
  ci->encoder.EncodeConstant(c, 1, 1.0, {1.0, -0.0}, 0);
  EXPECT_EQ(c.GetNP(), ci->param.LevelToNP(1, 0));
  // No root of -1 of the right order: the prime helpers' bare message.
  EXPECT_BARE_EXIT(detail::SqrtMinusOne<T>(T{7}, 8), "Prime number is not NTT-friendly");
}

}  // namespace
}  // namespace talvorn
