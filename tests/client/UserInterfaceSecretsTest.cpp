/*
 * Tests the ternary secret samplers: independent sampling of a given Hamming weight, and extension
 * of a smaller source secret to a larger degree. Known-answer vectors pin the exact output for a
 * fixed SHAKE256 seed. The extension tests check that source coefficients land at every (n /
 * source_n)-th position and that the total weight is exact. Death tests check each refusal message
 * of the validator, which prepends the caller's prefix. Every test runs for both word types.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvorn/client/UserInterface.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::Ternary;

// Builds a SHAKE256 stream whose seed bytes count up from first_byte, wrapping modulo 256 through
// the uint8_t cast, so two calls with the same byte give identical twin streams.
prng::Prng ShakeStream(uint8_t first_byte) {
  prng::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<uint8_t>(first_byte + i);
  }
  return prng::Prng(prng::ShakeExpander<prng::Shake256Ops>(seed.data()));
}

// Copies the sensitive buffer into an ordinary vector so gtest can compare and print it.
std::vector<int8_t> Plain(const SensitiveBuffer<std::vector<int8_t>>& buffer) {
  return std::vector<int8_t>(buffer.begin(), buffer.end());
}

// Hamming weight: the number of nonzero coefficients.
int Weight(const std::vector<int8_t>& c) {
  int w = 0;
  for (int8_t x : c) {
    w += x != 0;
  }
  return w;
}

// Computed once by a separate model of the sampling order (partial
// Fisher-Yates over SHAKE256 of seed bytes 0..31, positions before signs,
// rejection sampling of each draw), not by this library.
const char* const kIndependent32Weight7 = "0000-0+00+0-00000-0+0000000000-0";
// The same secret extended to degree 128 and weight 30 from the stream of
// seed bytes 32..63.
const char* const kExtended128Weight30 =
    "0000000-0+-+0000-0000000+0+000000000+00000-0-00+000000000-0000+000+0-0-00000++000+000-0+"
    "0+00000+0-0000000+-0000000000+00-00+0+00";

template <typename T>
class UserInterfaceSecretsTest : public ::testing::Test {};
TYPED_TEST_SUITE(UserInterfaceSecretsTest, talvorn::testing::WordTypes);

TYPED_TEST(UserInterfaceSecretsTest, IndependentSecretMatchesKnownAnswer) {
  prng::Prng rng = ShakeStream(0);
  auto secret = UserInterface<TypeParam>::SampleIndependentSecretCoefficients(32, 7, rng);
  EXPECT_EQ(Plain(secret), Ternary<int8_t>(kIndependent32Weight7));
  // A fresh stream from the same seed shows that an empty source span falls back to independent
  // sampling with the same draws.
  prng::Prng again = ShakeStream(0);
  auto empty_source =
      UserInterface<TypeParam>::SampleSecretCoefficients(32, 7, std::span<const int8_t>(), again);
  EXPECT_EQ(Plain(empty_source), Ternary<int8_t>(kIndependent32Weight7));
}

TYPED_TEST(UserInterfaceSecretsTest, ExtendedSecretMatchesKnownAnswer) {
  const std::vector<int8_t> source = Ternary<int8_t>(kIndependent32Weight7);
  prng::Prng rng = ShakeStream(32);
  auto secret = UserInterface<TypeParam>::SampleSecretCoefficients(128, 30, source, rng);
  const std::vector<int8_t> plain = Plain(secret);
  EXPECT_EQ(plain, Ternary<int8_t>(kExtended128Weight30));
  EXPECT_EQ(Weight(plain), 30);
  // Degree 128 over a degree-32 source puts each source coefficient at every fourth position. The
  // other 23 nonzero coefficients (30 minus the source's 7) come from the stream.
  for (size_t i = 0; i < source.size(); ++i) {
    EXPECT_EQ(plain[4 * i], source[i]);
  }
}

TYPED_TEST(UserInterfaceSecretsTest, WeightZeroDrawsNothing) {
  prng::Prng rng = ShakeStream(3);
  prng::Prng twin = ShakeStream(3);
  auto secret = UserInterface<TypeParam>::SampleIndependentSecretCoefficients(64, 0, rng);
  EXPECT_EQ(Plain(secret), std::vector<int8_t>(64, 0));
  // Weight zero must leave the stream untouched: its next word equals the twin's first word.
  EXPECT_EQ(rng.SampleUniformWord<uint64_t>(~uint64_t{0}),
            twin.SampleUniformWord<uint64_t>(~uint64_t{0}));
}

TYPED_TEST(UserInterfaceSecretsTest, ExtensionStepsAndWeights) {
  // One doubling with the minimum and the maximum weight, three doublings
  // with a weight in between.
  struct Case {
    int source_n, source_h, n, h;
  };
  // An extended weight may range from source_h * (n / source_n) up to n / 2. From 16/3 to 32 that
  // is 6 to 16. From 8/2 to 64, three doublings, it is 16 to 32, and 21 lies in between.
  for (const Case& c : {Case{16, 3, 32, 6}, Case{16, 3, 32, 16}, Case{8, 2, 64, 21}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.source_n << "/" << c.source_h << " -> " << c.n << "/" << c.h);
    prng::Prng source_rng = ShakeStream(9);
    auto source = UserInterface<TypeParam>::SampleIndependentSecretCoefficients(
        c.source_n, c.source_h, source_rng);
    prng::Prng rng = ShakeStream(10);
    auto secret = UserInterface<TypeParam>::SampleSecretCoefficients(c.n, c.h, source, rng);
    const std::vector<int8_t> plain = Plain(secret);
    ASSERT_EQ(plain.size(), static_cast<size_t>(c.n));
    EXPECT_EQ(Weight(plain), c.h);
    // Source coefficients keep their positions scaled by the degree ratio, e.g. 64 / 8 = 8.
    const int stride = c.n / c.source_n;
    for (int i = 0; i < c.source_n; ++i) {
      EXPECT_EQ(plain[static_cast<size_t>(stride * i)], source[static_cast<size_t>(i)]);
    }
  }
}

TYPED_TEST(UserInterfaceSecretsTest, ValidSamplingRequestsPass) {
  using UI = UserInterface<TypeParam>;
  // A source degree of 0 means no source, so degree 2 may take any weight from 0 to 2. Extending
  // 1024 from 512 with weight 3 accepts 6 up to 512. From 256 the minimum is 3 * 4 = 12.
  UI::ValidateSecretSampling("x: ", 2, 0, 0, 0);
  UI::ValidateSecretSampling("x: ", 2, 2, 0, 0);
  UI::ValidateSecretSampling("x: ", 1024, 6, 512, 3);
  UI::ValidateSecretSampling("x: ", 1024, 512, 512, 3);
  UI::ValidateSecretSampling("x: ", 1024, 12, 256, 3);
}

template <typename T>
class UserInterfaceSecretsDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(UserInterfaceSecretsDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(UserInterfaceSecretsDeathTest, ValidateSecretSamplingMessages) {
  struct Case {
    int n, h, source_n, source_h;
    std::string message;
  };
  // Each case breaks one rule. Weight 33 exceeds 64 / 2 when extended. A source degree of 64, 24,
  // 1 or -32 is refused. Weight 4 from degree 32 needs at least 8 at degree 64, and from degree 16
  // at least 16.
  const std::vector<Case> cases = {
      {1, 0, 0, 0, "secret degree must be a power of two at least 2"},
      {0, 0, 0, 0, "secret degree must be a power of two at least 2"},
      {-4, 0, 0, 0, "secret degree must be a power of two at least 2"},
      {48, 1, 0, 0, "secret degree must be a power of two at least 2"},
      {64, 65, 0, 0, "Hamming weight 65 must be between zero and 64 for degree 64"},
      {64, -1, 0, 0, "Hamming weight -1 must be between zero and 64 for degree 64"},
      {64, 33, 32, 4, "Hamming weight 33 must be between zero and 32 for degree 64 when extended"},
      {64, 8, 64, 4,
       "source degree must be a power of two at least 2 and below the destination degree"},
      {64, 8, 24, 4,
       "source degree must be a power of two at least 2 and below the destination degree"},
      {64, 8, 1, 0,
       "source degree must be a power of two at least 2 and below the destination degree"},
      {64, 8, -32, 4,
       "source degree must be a power of two at least 2 and below the destination degree"},
      {64, 7, 32, 4,
       "Hamming weight 7 at degree 64 must be at least 8 for source degree 32 with weight 4; "
       "native weights must at least double at every extension"},
      {64, 15, 16, 4,
       "Hamming weight 15 at degree 64 must be at least 16 for source degree 16 with weight 4; "
       "native weights must at least double at every extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The validator puts the caller's prefix in front of every message, so the expected text is
    // the prefix plus the case's message.
    EXPECT_FAIL(UserInterface<TypeParam>::ValidateSecretSampling(
                    "UserInterface: native secret: ", c.n, c.h, c.source_n, c.source_h),
                "UserInterface: native secret: " + c.message);
  }
}

TYPED_TEST(UserInterfaceSecretsDeathTest, SamplersCheckWithTheirOwnPrefix) {
  prng::Prng rng = ShakeStream(0);
  // The samplers validate with their own "UserInterface: " prefix; weight 33 exceeds degree 32.
  EXPECT_FAIL(UserInterface<TypeParam>::SampleIndependentSecretCoefficients(32, 33, rng),
              "UserInterface: Hamming weight 33 must be between zero and 32 for degree 32");
  // The source has weight 3, and degree 16 over degree 8 is one doubling, so at least 6 is
  // required and 5 is refused.
  const std::vector<int8_t> source = Ternary<int8_t>("+-0+0000");  // weight 3
  EXPECT_FAIL(UserInterface<TypeParam>::SampleSecretCoefficients(16, 5, source, rng),
              "UserInterface: Hamming weight 5 at degree 16 must be at least 6 for source "
              "degree 8 with weight 3; native weights must at least double at every extension");
}

}  // namespace
}  // namespace talvorn
