/*
 * Checks Random's two sampling helpers against references built independently in this file.
 * SampleWithoutReplacement must return exactly what a partial shuffle over the whole pool lo..hi
 * returns, element by element and in order. It must also leave its generator where that shuffle
 * leaves a twin made from the same seed. ExtendSecret must place the input secret at the even
 * positions of a result twice as long and fill the odd positions with exactly the requested number
 * of nonzero ternary values. Death tests pin each refusal message and show that two draws from the
 * whole int range fit under a 1 GiB address-space cap.
 */
#include "talvorn/client/Random.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tests/support/DeathTest.h"

namespace talvorn {
namespace {

// Seed byte i is first_byte + i, wrapped modulo 256 by the cast: 7 gives 7, 8, 9 and so on. Two
// calls with the same byte therefore give generators with identical streams, which every twin
// comparison below relies on.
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
  // Cases: the single value of [0, 0]; 5 of the 7 values of [-3, 3]; all 7 of them; and 40 of the
  // 1024 values of [100, 1123].
  for (const Case& c : {Case{1, 0, 0}, Case{5, -3, 3}, Case{7, -3, 3}, Case{40, 100, 1123}}) {
    SCOPED_TRACE(::testing::Message() << c.k << " of [" << c.lo << ", " << c.hi << "]");
    prng::Prng rng = ShakeStream(0);
    std::vector<int> out(static_cast<size_t>(c.k));
    Random::SampleWithoutReplacement<int>(out.data(), c.k, c.lo, c.hi, rng);
    // The draws are distinct exactly when the set loses nothing, and the set's smallest and
    // largest members bound every value.
    std::set<int> distinct(out.begin(), out.end());
    EXPECT_EQ(distinct.size(), out.size());
    EXPECT_GE(*distinct.begin(), c.lo);
    EXPECT_LE(*distinct.rbegin(), c.hi);
  }
}

TEST(RandomTest, FullDrawIsAPermutationAndNothingDrawnForZero) {
  prng::Prng rng = ShakeStream(7);
  prng::Prng twin = ShakeStream(7);
  // A count of zero with a null output must neither write nor draw, so the next full-range word of
  // rng still equals the first word of its twin.
  Random::SampleWithoutReplacement<int>(nullptr, 0, 0, 9, rng);
  EXPECT_EQ(rng.SampleUniformWord<uint32_t>(0xFFFFFFFFu),
            twin.SampleUniformWord<uint32_t>(0xFFFFFFFFu));

  std::vector<int> out(10);
  // Drawing all 10 values of [0, 9] and sorting them must give 0..9 exactly, so a full draw is a
  // permutation.
  Random::SampleWithoutReplacement<int>(out.data(), 10, 0, 9, rng);
  std::sort(out.begin(), out.end());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[static_cast<size_t>(i)], i);
  }
}

// The shuffle as its header defines it, over the whole pool lo..hi.
std::vector<int> ShuffleWholePool(int k, int lo, int hi, prng::Prng& rng) {
  std::vector<int> pool;
  for (int v = lo; v <= hi; ++v) pool.push_back(v);
  for (int i = 0; i < k; ++i) {
    // The bound is inclusive, so i + r covers the not-yet-drawn tail i..size-1: with a pool of 7
    // and i = 2, r lies in 0..4 and position 2 swaps with one of positions 2..6.
    const uint32_t r = rng.SampleUniformWord<uint32_t>(static_cast<uint32_t>(pool.size() - 1) - i);
    std::swap(pool[static_cast<size_t>(i)], pool[static_cast<size_t>(i) + r]);
  }
  // The first k positions hold the draws in the order they were made.
  pool.resize(static_cast<size_t>(k));
  return pool;
}

TEST(RandomTest, SampleWithoutReplacementDrawsAsTheWholePoolShuffle) {
  struct Case {
    int k, lo, hi;
  };
  // Single values, every value of small ranges, few of a large one, and
  // ranges where most positions get moved.
  for (const Case& c : {Case{1, 4, 4}, Case{2, 0, 1}, Case{7, -3, 3}, Case{5, -3, 3},
                        Case{64, 0, 63}, Case{100, 0, 199}, Case{3, -50000, 50000},
                        Case{4096, 0, 8191}, Case{8192, 0, 8191}}) {
    for (uint8_t seed = 0; seed < 4; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.k << " of [" << c.lo << ", " << c.hi << "], seed "
                                        << int{seed});
      prng::Prng rng = ShakeStream(seed);
      prng::Prng twin = ShakeStream(seed);
      std::vector<int> out(static_cast<size_t>(c.k));
      Random::SampleWithoutReplacement<int>(out.data(), c.k, c.lo, c.hi, rng);
      // Equality covers order too, so the sampler must draw with the same bounds in the same
      // sequence as the reference.
      EXPECT_EQ(out, ShuffleWholePool(c.k, c.lo, c.hi, twin));
      // Both consumed the same stream.
      EXPECT_EQ(rng.SampleUniformWord<uint32_t>(0xFFFFFFFFu),
                twin.SampleUniformWord<uint32_t>(0xFFFFFFFFu));
    }
  }
}

// Two values of the whole int range, with the address space capped at 1 GiB
// (a pool of the range would take 16 GiB): the first draw takes position r0,
// the second position 1 + r1, which holds offset 0 when the first draw moved
// it there.
TEST(RandomDeathTest, TwoOfTheWholeIntRangeTakeLittleMemory) {
  const auto draw_two = [] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers reserve far more address space than any cap allows.
    const rlimit cap{size_t{1} << 30, size_t{1} << 30};
    // Exit code 2 marks a failed cap, apart from wrong values (3) and success (0).
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
#endif
    for (uint8_t seed = 0; seed < 8; ++seed) {
      prng::Prng rng = ShakeStream(seed);
      prng::Prng twin = ShakeStream(seed);
      int out[2];
      Random::SampleWithoutReplacement<int>(out, 2, INT_MIN, INT_MAX, rng);
      // Replays the reference: r0 picks position 0's swap partner among all 2^32 offsets, and r1
      // picks position 1 + r1 among the remaining 2^32 - 1.
      const uint32_t r0 = twin.SampleUniformWord<uint32_t>(0xFFFFFFFFu);
      const uint32_t r1 = twin.SampleUniformWord<uint32_t>(0xFFFFFFFEu);
      // Position 1 + r1 still holds its own offset unless it equals r0, where the first swap left
      // offset 0. For example, r0 = 5 and r1 = 4 give a second value at offset 0. The sum is taken
      // in 64 bits.
      const int64_t second = uint64_t{r1} + 1 == r0 ? 0 : int64_t{r1} + 1;
      // Offsets map to values as INT_MIN + offset, formed in int64_t: offset 0 is INT_MIN and
      // offset 2^32 - 1 is INT_MAX.
      if (out[0] != static_cast<int>(INT_MIN + int64_t{r0}) ||
          out[1] != static_cast<int>(INT_MIN + second)) {
        std::_Exit(3);
      }
    }
    std::_Exit(0);
  };
  // The lambda runs in a child process, so the address-space cap never reaches the rest of the
  // test binary; only exit code 0 passes.
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(draw_two()), ::testing::ExitedWithCode(0), "");
}

TEST(RandomDeathTest, SampleWithoutReplacementRefusesTooFewCandidates) {
  prng::Prng rng = ShakeStream(0);
  int out[4];
  // [5, 7] holds 3 values, one fewer than the 4 asked for.
  EXPECT_FAIL(Random::SampleWithoutReplacement<int>(out, 4, 5, 7, rng),
              "SampleWithoutReplacement: cannot draw 4 distinct values from the 3 values of [5, 7]");
}

TEST(RandomTest, ExtendSecretKeepsSourceAtEvenPositions) {
  // Degree N = 8 with weight H = 2: extras of 3, 4 and 5 give totals of 5, 6 and 7, all within 2H
  // = 4 and N = 8.
  const std::vector<int8_t> source = {1, 0, -1, 0, 0, 1, 0, 0};
  for (int extra : {3, 4, 5}) {
    SCOPED_TRACE(extra);
    prng::Prng rng = ShakeStream(1);
    std::vector<int8_t> out = Random::ExtendSecret(source, extra, rng);
    // The result has degree 2N = 16.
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
  // N = 2 and H = 0 with no extra weight satisfy 0 <= 0 <= 2, so the call succeeds and returns
  // four zeros.
  EXPECT_EQ(Random::ExtendSecret(std::vector<int8_t>{0, 0}, 0, rng),
            (std::vector<int8_t>{0, 0, 0, 0}));
}

TEST(RandomDeathTest, ExtendSecretRefusals) {
  struct Case {
    std::vector<int8_t> s;
    int extra;
    std::string message;
  };
  // Degrees 3, 1 and 0 fail the power-of-two check, and 2 and -2 are not ternary. {1, 1, 0, 0} has
  // H = 2, so an extra of 1 totals 3 < 2H = 4 and an extra of 3 totals 5 > N = 4. An extra of -1
  // on H = 1 totals 0 < 2.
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
  // Doubling 2^30 gives 2^31, one past INT_MAX.
  EXPECT_FAIL(Random::ExtendSecret(huge, 0, rng),
              "ExtendSecret: doubled degree 2N must be representable as int");
  munmap(block, length);
}

}  // namespace
}  // namespace talvorn
