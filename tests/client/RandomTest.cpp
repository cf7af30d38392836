#include "talvorn/client/Random.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tests/support/DeathTest.h"

namespace talvorn {
namespace {

prng::Prng ShakeStream(uint8_t first_byte) {
  prng::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<uint8_t>(first_byte + i);
  }
  return prng::Prng(prng::ShakeExpander<prng::Shake256Ops>(seed.data()));
}

TEST(RandomTest, SampleWithoutReplacementGivesDistinctValuesInRange) {
  struct Case {
    int k, lo, hi;
  };
  for (const Case& c : {Case{1, 0, 0}, Case{5, -3, 3}, Case{7, -3, 3}, Case{40, 100, 1123}}) {
    SCOPED_TRACE(::testing::Message() << c.k << " of [" << c.lo << ", " << c.hi << "]");
    prng::Prng rng = ShakeStream(0);
    std::vector<int> out(static_cast<size_t>(c.k));
    Random::SampleWithoutReplacement<int>(out.data(), c.k, c.lo, c.hi, rng);
    std::set<int> distinct(out.begin(), out.end());
    EXPECT_EQ(distinct.size(), out.size());
    EXPECT_GE(*distinct.begin(), c.lo);
    EXPECT_LE(*distinct.rbegin(), c.hi);
  }
}

TEST(RandomTest, FullDrawIsAPermutationAndNothingDrawnForZero) {
  prng::Prng rng = ShakeStream(7);
  prng::Prng twin = ShakeStream(7);
  Random::SampleWithoutReplacement<int>(nullptr, 0, 0, 9, rng);
  EXPECT_EQ(rng.SampleUniformWord<uint32_t>(0xFFFFFFFFu),
            twin.SampleUniformWord<uint32_t>(0xFFFFFFFFu));

  std::vector<int> out(10);
  Random::SampleWithoutReplacement<int>(out.data(), 10, 0, 9, rng);
  std::sort(out.begin(), out.end());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[static_cast<size_t>(i)], i);
  }
}

TEST(RandomDeathTest, SampleWithoutReplacementRefusesTooFewCandidates) {
  prng::Prng rng = ShakeStream(0);
  int out[4];
  EXPECT_FAIL(Random::SampleWithoutReplacement<int>(out, 4, 5, 7, rng),
              "SampleWithoutReplacement: cannot draw 4 distinct values from the 3 values of [5, 7]");
}

TEST(RandomTest, ExtendSecretKeepsSourceAtEvenPositions) {
  const std::vector<int8_t> source = {1, 0, -1, 0, 0, 1, 0, 0};
  for (int extra : {3, 4, 5}) {
    SCOPED_TRACE(extra);
    prng::Prng rng = ShakeStream(1);
    std::vector<int8_t> out = Random::ExtendSecret(source, extra, rng);
    ASSERT_EQ(out.size(), 16u);
    int odd_weight = 0;
    for (size_t i = 0; i < source.size(); ++i) {
      EXPECT_EQ(out[2 * i], source[i]);
      EXPECT_TRUE(out[2 * i + 1] == 0 || out[2 * i + 1] == 1 || out[2 * i + 1] == -1);
      odd_weight += out[2 * i + 1] != 0;
    }
    EXPECT_EQ(odd_weight, extra);
  }
}

TEST(RandomTest, ExtendSecretOfAnEmptySecretWithNoExtraWeight) {
  prng::Prng rng = ShakeStream(1);
  EXPECT_EQ(Random::ExtendSecret(std::vector<int8_t>{0, 0}, 0, rng),
            (std::vector<int8_t>{0, 0, 0, 0}));
}

TEST(RandomDeathTest, ExtendSecretRefusals) {
  struct Case {
    std::vector<int8_t> s;
    int extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{1, 0, 0}, 1, "ExtendSecret: degree N must be a power of two >= 2"},
      {{1}, 1, "ExtendSecret: degree N must be a power of two >= 2"},
      {{}, 0, "ExtendSecret: degree N must be a power of two >= 2"},
      {{2, 0, 0, 0}, 1, "ExtendSecret: input coefficients must be ternary"},
      {{0, -2}, 1, "ExtendSecret: input coefficients must be ternary"},
      {{1, 1, 0, 0}, 1, "ExtendSecret: total Hamming weight must satisfy 2H <= H + H' <= N"},
      {{1, 1, 0, 0}, 3, "ExtendSecret: total Hamming weight must satisfy 2H <= H + H' <= N"},
      {{1, 0, 0, 0}, -1, "ExtendSecret: total Hamming weight must satisfy 2H <= H + H' <= N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    prng::Prng rng = ShakeStream(0);
    EXPECT_FAIL(Random::ExtendSecret(c.s, c.extra, rng), c.message);
  }
}

TEST(RandomDeathTest, ExtendSecretRefusesADegreeWhoseDoubleOverflows) {
  // 2^30 zero bytes mapped lazily; the size check comes before any read.
  const size_t length = size_t{1} << 30;
  void* block =
      mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  const std::span<const int8_t> huge(static_cast<const int8_t*>(block), length);
  prng::Prng rng = ShakeStream(0);
  EXPECT_FAIL(Random::ExtendSecret(huge, 0, rng),
              "ExtendSecret: doubled degree 2N must be representable as int");
  munmap(block, length);
}

}  // namespace
}  // namespace talvorn
