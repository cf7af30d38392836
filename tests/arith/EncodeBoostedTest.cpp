/*
 * Checks the bit-reversal helper and the boosted-deflation path. PreProcessForBoostedDeflation
 * scales values by 1/sqrt(n) and scatters them to bit-reversed positions of a 2n-long vector, with
 * the real half first and the imaginary half second. PostProcessForBoostedDeflation inverts that
 * layout, and the encoder's EncodeForBoostedDeflation and DecodeForBoostedDeflation wrap both
 * around RNS encoding. The typed suites repeat the encoder checks for each word type in WordTypes.
 * The death test pins the exact refusal message for each invalid input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "talvorn/arith/Encode.h"
#include "talvorn/core/Container.h"
#include "tests/arith/EncodeTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::MakeMidSetup;
using testing::MakeTinySetup;

// Worked cases: 1 in 3 bits is 001, which reverses to 100 = 4; 0x12 in 8 bits is 00010010, which
// reverses to 01001000 = 0x48. With 0 bits the result is 0.
TEST(BitReverseIntTest, ReversesTheLowBits) {
  // One expectation: reversing the low bits bits of i must give want.
  const struct {
    uint32_t i;
    int bits;
    uint32_t want;
  } cases[] = {{0, 0, 0},
               {1, 1, 1},
               {1, 3, 4},
               {3, 3, 6},
               {4, 3, 1},
               {6, 4, 6},
               {1, 8, 128},
               {0x12, 8, 0x48},
               {1, 31, 1u << 30},
               {1, 32, 1u << 31},
               {0x80000000u, 32, 1},
               {0xf0f0f0f0u, 32, 0x0f0f0f0fu}};
  for (const auto& c : cases) {
    // Streaming i and bits into the failure message identifies which table row failed.
    EXPECT_EQ(BitReverseInt<uint32_t>(c.i, c.bits), c.want) << c.i << " " << c.bits;
  }
  EXPECT_EQ(BitReverseInt<uint64_t>(1, 64), uint64_t{1} << 63);
  EXPECT_EQ(BitReverseInt<uint64_t>(0x0123456789abcdefULL, 64), 0xf7b3d591e6a2c480ULL);
  // Zero bits keep nothing of the input, so even 5 reverses to 0.
  EXPECT_EQ(BitReverseInt<uint64_t>(5, 0), 0u);
  // Reversal is an involution on every num_bits-bit value.
  for (int bits = 1; bits <= 10; ++bits) {
    // Exhaustive over all 2^bits inputs of each width, so the bits above num_bits are never set.
    for (uint32_t i = 0; i < (1u << bits); ++i) {
      ASSERT_EQ(BitReverseInt<uint32_t>(BitReverseInt<uint32_t>(i, bits), bits), i);
    }
  }
}

TEST(BoostedDeflationTest, PreProcessPlacesScaledValuesAtReversedPositions) {
  // Five values: n = 8, positions rev_3(0..4) = 0, 4, 2, 6, 1; 3, 5, 7 stay 0.
  const std::vector<double> re = {1, 2, 3, 4, 5};
  const std::vector<double> im = {-1, -2, -3, -4, -5};
  std::vector<double> out;
  // re has 5 values, so n is the next power of two, 8, and the output has 2n = 16 doubles.
  PreProcessForBoostedDeflation(re, im, out);
  // f is the 1/sqrt(n) scaling factor for n = 8.
  const double f = 1.0 / std::sqrt(8.0);
  const std::vector<double> want_half = {1 * f, 5 * f, 3 * f, 0, 2 * f, 0, 4 * f, 0};
  // The layout is n real words followed by n imaginary words, which is why out[8 + k] is compared
  // against the negated real half.
  ASSERT_EQ(out.size(), 16u);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(out[k], want_half[k]) << k;
    EXPECT_EQ(out[8 + k], -want_half[k]) << k;
  }
  // An empty im leaves the imaginary half zero.
  PreProcessForBoostedDeflation(re, {}, out);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out[8 + k], 0.0);
  // A single value is not scaled, and post-processing returns it unscaled.
  PreProcessForBoostedDeflation({0.5}, {-0.25}, out);
  // With n = 1, 1/sqrt(1) = 1 and reversal is the identity, so the pair passes through exactly.
  EXPECT_EQ(out, (std::vector<double>{0.5, -0.25}));
  std::vector<double> back_re;
  std::vector<double> back_im;
  PostProcessForBoostedDeflation(out, back_re, back_im);
  EXPECT_EQ(back_re, std::vector<double>{0.5});
  EXPECT_EQ(back_im, std::vector<double>{-0.25});
}

TEST(BoostedDeflationTest, PostProcessInvertsPreProcess) {
  // A fixed seed makes every run draw the same values.
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> dist(-10, 10);
  // Counts that are not powers of two (3, 7, 100) also check that the padded tail decodes to zero.
  for (int count : {1, 2, 3, 7, 8, 100, 1024}) {
    SCOPED_TRACE(count);
    std::vector<double> re(count);
    std::vector<double> im(count);
    for (int j = 0; j < count; ++j) {
      re[j] = dist(rng);
      im[j] = dist(rng);
    }
    std::vector<double> coeffs;
    PreProcessForBoostedDeflation(re, im, coeffs);
    std::vector<double> back_re;
    std::vector<double> back_im;
    PostProcessForBoostedDeflation(coeffs, back_re, back_im);
    // n comes from the output because padding makes it differ from count; for example, count 100
    // gives n = 128.
    const size_t n = coeffs.size() / 2;
    ASSERT_EQ(back_re.size(), n);
    ASSERT_EQ(back_im.size(), n);
    for (size_t j = 0; j < n; ++j) {
      // Positions past count must come back as zero. The 1e-14 bound leaves room for the forward
      // and inverse 1/sqrt(n) factors.
      EXPECT_NEAR(back_re[j], j < re.size() ? re[j] : 0.0, 1e-14);
      EXPECT_NEAR(back_im[j], j < im.size() ? im[j] : 0.0, 1e-14);
    }
  }
}

template <typename T>
class BoostedDeflationTypedTest : public ::testing::Test {};
// Instantiates the suite once per word type in WordTypes.
TYPED_TEST_SUITE(BoostedDeflationTypedTest, talvorn::testing::WordTypes);

// Encoding puts round(S v_j / sqrt(n)) at X^(rev(j) stride); decoding returns
// the values up to rounding (each value off by at most sqrt(n) / (2S)).
TYPED_TEST(BoostedDeflationTypedTest, EncodeDecodeRoundTrip) {
  using T = TypeParam;
  std::mt19937_64 rng(10);
  std::uniform_real_distribution<double> dist(-1, 1);
  // A 2^40 scale keeps rounding errors far below the 1e-11 range the tolerance allows.
  const double scale = std::ldexp(1.0, 40);
  auto mid = MakeMidSetup<T>(kStandard);
  for (int count : {1, 5, 64, 2048}) {
    SCOPED_TRACE(count);
    std::vector<double> re(count);
    std::vector<double> im(count);
    for (int j = 0; j < count; ++j) {
      re[j] = dist(rng);
      im[j] = dist(rng);
    }
    for (bool with_im : {true, false}) {
      Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
      const std::vector<double> given_im = with_im ? im : std::vector<double>();
      // Encodes at level 4. Passing an empty given_im checks that a missing imaginary part decodes
      // as zeros.
      mid->encoder.EncodeForBoostedDeflation(pt, 4, scale, re, given_im, 0);
      // The slot count is rounded up to a power of two; count 5 gives n = 8.
      const int n = 1 << Log2Ceil(count);
      EXPECT_EQ(pt.GetNumSlots(), n);
      std::vector<double> out_re;
      std::vector<double> out_im;
      mid->encoder.DecodeForBoostedDeflation(out_re, out_im, pt);
      ASSERT_EQ(out_re.size(), static_cast<size_t>(n));
      // This tolerance is twice the stated bound sqrt(n)/(2S). For count 2048, sqrt(2048)/2^40 is
      // about 4.1e-11.
      const double tol = std::sqrt(static_cast<double>(n)) / scale;
      for (int j = 0; j < n; ++j) {
        EXPECT_NEAR(out_re[j], j < count ? re[j] : 0.0, tol) << j;
        EXPECT_NEAR(out_im[j], with_im && j < count ? im[j] : 0.0, tol) << j;
      }
    }
  }
  // On the conjugate-invariant ring only a message whose other values are
  // negligible is conjugate-invariant: a single value passes.
  auto ci = MakeTinySetup<T>(kConjugateInvariant);
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  // A single real value at level 2 is the one conjugate-invariant input this test encodes.
  ci->encoder.EncodeForBoostedDeflation(pt, 2, scale, {0.375}, {}, 0);
  std::vector<double> out_re;
  std::vector<double> out_im;
  ci->encoder.DecodeForBoostedDeflation(out_re, out_im, pt);
  EXPECT_NEAR(out_re[0], 0.375, 1.0 / scale);
  // The imaginary part must come back exactly zero on this ring, not merely near zero.
  EXPECT_EQ(out_im[0], 0.0);
}

template <typename T>
class BoostedDeflationDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(BoostedDeflationDeathTest, talvorn::testing::WordTypes);

// Each case must fail with its own message. Failures inside the Log2Ceil helper surface with that
// helper's message, not the caller's.
TYPED_TEST(BoostedDeflationDeathTest, Refusals) {
  using T = TypeParam;
  auto tiny = MakeTinySetup<T>(kStandard);
  auto ci = MakeTinySetup<T>(kConjugateInvariant);
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  std::vector<double> out;
  std::vector<double> re;
  std::vector<double> im;
  // One refusal: the expected message and the call that should produce it.
  const struct {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"PreProcessForBoostedDeflation: the imaginary part must be empty or the same length as "
       "the real part",
       [&] {
         // Two real values against one imaginary value is a length mismatch.
         PreProcessForBoostedDeflation({1, 2}, {1}, out);
       }},
      {"Log2Ceil only accepts positive values",
       [&] { PreProcessForBoostedDeflation({}, {}, out); }},
      {"PostProcessForBoostedDeflation: the coefficient count must be even",
       [&] {
         // Three words cannot split into equal real and imaginary halves.
         PostProcessForBoostedDeflation({1, 2, 3}, re, im);
       }},
      {"Log2Ceil only accepts positive values",
       [&] { PostProcessForBoostedDeflation({}, re, im); }},
      {"PostProcessForBoostedDeflation: half the coefficient count must be a power of two",
       [&] {
         // Six words split evenly, but a half of 3 is not a power of two.
         PostProcessForBoostedDeflation({1, 2, 3, 4, 5, 6}, re, im);
       }},
      {"CoeffsToRns: Too many slots",
       [&] {
         // Five values round up to 8 slots, more than the tiny setup's ring holds.
         tiny->encoder.EncodeForBoostedDeflation(pt, 1, 1.0, {1, 2, 3, 4, 5}, {}, 0);
       }},
      {"CoeffsToRns: conjugate-invariant plaintexts encode real messages only",
       [&] {
         // Two values are refused on the conjugate-invariant ring, whereas the single value above
         // is accepted.
         ci->encoder.EncodeForBoostedDeflation(pt, 1, 1.0, {1, 2}, {}, 0);
       }},
      {"BitReverseInt only accepts num_bits <= sizeof(Int) * 8",
       [&] { BitReverseInt<uint32_t>(1, 33); }},
      {"BitReverseInt only accepts num_bits <= sizeof(Int) * 8",
       [&] { BitReverseInt<uint64_t>(1, 65); }},
      {"BitReverseInt: num_bits must not be negative", [&] { BitReverseInt<uint32_t>(1, -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // SCOPED_TRACE labels which case failed.
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace talvorn
