#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "talvorn/prng/CpuSupportInternal.h"
#include "talvorn/prng/Fips202.h"
#include "talvorn/prng/Fips202Internal.h"
#include "talvorn/prng/KeccakLanesInternal.h"
#include "tests/prng/Hex.h"
#include "tests/prng/LaneBackends.h"

namespace talvorn::prng {
namespace {

using testing::LaneBackendCase;
using testing::ToHex;

class KeccakLanesTest : public ::testing::TestWithParam<LaneBackendCase> {
 protected:
  void SetUp() override {
    if (!GetParam().runs_here()) GTEST_SKIP() << "no " << GetParam().name << " on this processor";
  }
  const KeccakLanesBackend& backend() const { return GetParam().backend; }
};

// 64-byte-aligned room for 25 words of 8 lanes.
struct alignas(64) LaneStates {
  uint64_t words[25 * 8] = {};
};

// Three permutations in a row of random states equal the portable twin's.
TEST_P(KeccakLanesTest, PermutationMatchesPortableTwin) {
  const int lanes = backend().lanes;
  std::mt19937_64 rng(lanes);
  for (int trial = 0; trial < 20; ++trial) {
    LaneStates got, expected;
    // Trial 0 starts from zeros, trial 1 from all ones.
    for (int i = 0; i < 25 * lanes; ++i) {
      got.words[i] = expected.words[i] = trial == 0 ? 0 : trial == 1 ? ~uint64_t{0} : rng();
    }
    for (int r = 0; r < 3; ++r) {
      backend().permute(got.words);
      KeccakF1600LanesPortable(expected.words, lanes);
    }
    ASSERT_EQ(std::vector<uint64_t>(got.words, got.words + 25 * lanes),
              std::vector<uint64_t>(expected.words, expected.words + 25 * lanes))
        << "trial " << trial;
  }
}

// The single-state AVX-512 permutation: three in a row of zeros, ones and
// random states equal the portable twin's, and the sponge chooses it where
// the CPU has AVX-512F. (The FIPS 202 examples of the sponge run through
// the chosen form.)
TEST(KeccakF1600Test, Avx512MatchesPortableTwin) {
  const bool avx512 = CpuSupports(CpuFeature::kAvx512f);
  EXPECT_STREQ(KeccakF1600BackendName(), avx512 ? "avx512" : "portable");
  if (!avx512) GTEST_SKIP() << "no AVX-512";
  std::mt19937_64 rng(25);
  for (int trial = 0; trial < 200; ++trial) {
    uint64_t got[25], expected[25];
    for (int i = 0; i < 25; ++i) {
      got[i] = expected[i] = trial == 0 ? 0 : trial == 1 ? ~uint64_t{0} : rng();
    }
    for (int r = 0; r < 3; ++r) {
      KeccakF1600Avx512(got);
      KeccakF1600Portable(expected);
    }
    ASSERT_EQ(std::vector<uint64_t>(got, got + 25), std::vector<uint64_t>(expected, expected + 25))
        << "trial " << trial;
  }
}

// The transposing copy of eight states' words equals the word-by-word twin
// for every width up to the whole state, and writes nothing past `words`.
TEST(KeccakLanesSqueezeTest, Avx512MatchesPortableTwin) {
  if (!CpuSupports(CpuFeature::kAvx512f)) GTEST_SKIP() << "no AVX-512";
  LaneStates states;
  std::mt19937_64 rng(8);
  for (uint64_t& w : states.words) w = rng();
  constexpr int64_t kStride = 8 * 25 + 24;
  for (int words : {0, 1, 5, 8, 9, 16, 17, 21, 25}) {
    SCOPED_TRACE(words);
    std::vector<uint8_t> got(8 * kStride, 0xA5), expected(8 * kStride, 0xA5);
    SqueezeLanes8Avx512(states.words, got.data(), kStride, words);
    SqueezeLanes8Portable(states.words, expected.data(), kStride, words);
    ASSERT_EQ(got, expected);
  }
}

// Each lane, absorbed with its own input, gives the first two output blocks of
// the single-lane sponge for that input; lane 1 holds the empty message, whose
// FIPS 202 example output starts 7f9c2ba4 (SHAKE128) and 46b9dd2b (SHAKE256).
TEST_P(KeccakLanesTest, EachLaneIsItsOwnShakeStream) {
  const int lanes = backend().lanes;
  for (int bits : {128, 256}) {
    SCOPED_TRACE(bits);
    const uint32_t rate = bits == 128 ? kShake128Rate : kShake256Rate;
    LaneStates states;
    std::vector<std::vector<uint8_t>> inputs(lanes);
    for (int j = 0; j < lanes; ++j) {
      if (j != 1) {
        for (int i = 0; i < 40 + j; ++i) inputs[j].push_back(static_cast<uint8_t>(31 * j + i));
      }
      KeccakState one;
      if (bits == 128) {
        Shake128Absorb(one, inputs[j].data(), inputs[j].size());
      } else {
        Shake256Absorb(one, inputs[j].data(), inputs[j].size());
      }
      for (int w = 0; w < 25; ++w) states.words[w * lanes + j] = one.lanes[w];
    }
    std::vector<std::vector<uint8_t>> got(lanes, std::vector<uint8_t>(2 * rate));
    for (int b = 0; b < 2; ++b) {
      backend().permute(states.words);
      for (int j = 0; j < lanes; ++j) {
        for (uint32_t w = 0; w < rate / 8; ++w) {
          std::memcpy(got[j].data() + b * rate + 8 * w, &states.words[w * lanes + j], 8);
        }
      }
    }
    for (int j = 0; j < lanes; ++j) {
      std::vector<uint8_t> expected(2 * rate);
      if (bits == 128) {
        Shake128(expected.data(), expected.size(), inputs[j].data(), inputs[j].size());
      } else {
        Shake256(expected.data(), expected.size(), inputs[j].data(), inputs[j].size());
      }
      EXPECT_EQ(got[j], expected) << "lane " << j;
    }
    if (lanes > 1) {
      EXPECT_EQ(ToHex(got[1].data(), 4), bits == 128 ? "7f9c2ba4" : "46b9dd2b");
    }
  }
}

// The word samplers against the portable one on random bytes: counts kept
// and used, and the kept values, for odd word counts, outputs that run out
// before the words and words that run out before the outputs, and bounds from
// all-kept to about half rejected.
template <typename T>
void CheckWordSampler(const KeccakLanesBackend& backend) {
  constexpr int kBits = 8 * sizeof(T);
  const T top = T{1} << (kBits - 1);
  struct Bound {
    T bound;
    T mask;
  };
  const std::vector<Bound> bounds = {
      {static_cast<T>(~T{0}), static_cast<T>(~T{0})},  // all kept
      {top, static_cast<T>(~T{0})},                    // about half rejected
      {static_cast<T>(top + 12345), static_cast<T>(~T{0})},
      {static_cast<T>(~T{0} - 1), static_cast<T>(~T{0})},  // one value rejected
      {static_cast<T>(T{1} << (kBits - 8)), static_cast<T>((T{1} << (kBits - 7)) - 1)},
      {static_cast<T>((T{1} << (kBits - 4)) - 59), static_cast<T>((T{1} << (kBits - 4)) - 1)},
  };
  std::mt19937_64 rng(kBits);
  std::vector<uint8_t> bytes(8 * 300);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  // Forced edges: the largest word and the bound itself.
  std::memset(bytes.data() + 8, 0xFF, 3 * sizeof(T));
  for (const Bound& b : bounds) {
    std::memcpy(bytes.data() + 40, &b.bound, sizeof(T));
    for (int32_t n : {0, 1, 7, 8, 9, 17, 100, 300}) {
      for (int32_t words : {0, 1, 15, 16, 33, 257, 300}) {
        SCOPED_TRACE(::testing::Message()
                     << "bound " << b.bound << " n " << n << " words " << words);
        std::vector<T> got(n + 1, 7), expected(n + 1, 7);
        int32_t used_got = -1, used_expected = -1;
        int32_t kept_got, kept_expected;
        if constexpr (sizeof(T) == 4) {
          kept_got = backend.sample_words32(got.data(), n, b.bound, b.mask, bytes.data(), words,
                                            &used_got);
        } else {
          kept_got = backend.sample_words64(got.data(), n, b.bound, b.mask, bytes.data(), words,
                                            &used_got);
        }
        kept_expected = SampleWordsPortable<T>(expected.data(), n, b.bound, b.mask, bytes.data(),
                                               words, &used_expected);
        ASSERT_EQ(kept_got, kept_expected);
        ASSERT_EQ(used_got, used_expected);
        ASSERT_EQ(std::vector<T>(got.begin(), got.begin() + kept_got),
                  std::vector<T>(expected.begin(), expected.begin() + kept_expected));
        ASSERT_EQ(got[n], T{7}) << "wrote past n";
        for (int32_t i = 0; i < kept_got; ++i) ASSERT_LE(got[i], b.bound);
      }
    }
  }
}

TEST_P(KeccakLanesTest, WordSamplersMatchPortable) {
  CheckWordSampler<uint32_t>(backend());
  CheckWordSampler<uint64_t>(backend());
}

INSTANTIATE_TEST_SUITE_P(Backend, KeccakLanesTest, ::testing::ValuesIn(testing::LaneBackendCases()),
                         testing::LaneBackendName);

// The portable word sampler itself, on a hand-made stream: attempts are
// masked words, rejected ones are consumed and skipped.
TEST(KeccakLanesTest, PortableWordSamplerRule) {
  const uint32_t words[6] = {5, 0xFFFFFFF0, 9, 0x100000A, 3, 1};
  uint8_t bytes[sizeof(words)];
  std::memcpy(bytes, words, sizeof(words));
  uint32_t out[4] = {};
  int32_t used = 0;
  // mask 2^25 - 1, bound 2^24 + 3: 0xFFFFFFF0 -> 0x1FFFFF0 rejected,
  // 0x100000A -> 0x100000A rejected.
  const int32_t kept =
      SampleWordsPortable<uint32_t>(out, 3, (1u << 24) + 3, (1u << 25) - 1, bytes, 6, &used);
  EXPECT_EQ(kept, 3);
  EXPECT_EQ(used, 5);
  EXPECT_EQ(out[0], 5u);
  EXPECT_EQ(out[1], 9u);
  EXPECT_EQ(out[2], 3u);
}

TEST(KeccakLanesTest, ChoiceFollowsFeatures) {
  struct Case {
    KeccakCpuFeatures features;
    const char* name;
    int lanes;
  };
  const Case cases[] = {
      {{false, false}, "portable", 1},
      {{true, false}, "avx2", 4},
      {{true, true}, "avx512", 8},
      {{false, true}, "avx512", 8},
  };
  for (const Case& c : cases) {
    const KeccakLanesBackend& chosen = ChooseKeccakLanes(c.features);
    EXPECT_STREQ(chosen.name, c.name);
    EXPECT_EQ(chosen.lanes, c.lanes);
  }
  EXPECT_EQ(&ActiveKeccakLanes(), &ChooseKeccakLanes(QueryKeccakCpuFeatures()));
}

}  // namespace
}  // namespace talvorn::prng
