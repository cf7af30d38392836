#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "talvorn/prng/CpuSupportInternal.h"
#include "talvorn/prng/RejectionSampleInternal.h"
#include "talvorn/prng/ShakeExpanders.h"
#include "talvorn/prng/ShakeLaneExpansionInternal.h"
#include "tests/prng/ExpansionChecks.h"
#include "tests/prng/LaneBackends.h"

namespace talvorn::prng {
namespace {

using testing::LaneBackendCase;

class ShakeLaneExpansionTest : public ::testing::TestWithParam<LaneBackendCase> {
 protected:
  void SetUp() override {
    if (!GetParam().runs_here()) GTEST_SKIP() << "no " << GetParam().name << " on this processor";
  }
};

// Primes chosen for their rejection rates and attempt widths: about half
// rejected (just above a power of two, bound exactly 2^k), none rejected
// (bound 2^k - 1, bound of all ones from q = 0), tiny bounds (0, 1, 2, 255,
// 256), and attempt widths that do not divide the rate, so that attempts
// straddle blocks and the shared squeezes.
template <typename T>
std::vector<T> RejectionPrimes();

template <>
std::vector<uint64_t> RejectionPrimes<uint64_t>() {
  return {
      (uint64_t{1} << 59) + 27,  // L = 60, about half rejected
      (uint64_t{1} << 56) + 1,   // bound 2^56: 8-byte attempts of 57 bits
      (uint64_t{1} << 61),       // bound 2^61 - 1: none rejected
      (uint64_t{1} << 60) - 93,  // a 60-bit prime
      0,                         // bound 2^64 - 1
      (uint64_t{1} << 40) + 1,   // 6-byte attempts, half rejected
      (uint64_t{1} << 52) + 1,   // 7-byte attempts
      (uint64_t{1} << 36) + 1,   // 5-byte attempts
      1,
      2,
      3,
      256,
      257,
      4294967291,
  };
}

template <>
std::vector<uint32_t> RejectionPrimes<uint32_t>() {
  return {
      (uint32_t{1} << 31) + 11,  // L = 32, about half rejected
      (uint32_t{1} << 24) + 1,   // bound 2^24: 4-byte attempts of 25 bits
      uint32_t{1} << 31,         // bound 2^31 - 1
      0,                         // bound 2^32 - 1
      (uint32_t{1} << 20) + 1,   // 3-byte attempts
      (uint32_t{1} << 16) + 1,   // bound 2^16: 3-byte attempts
      1,
      2,
      3,
      256,
      257,
      4294967291,
      998244353,
  };
}

template <typename Ops, typename T>
void CheckAgainstChunkByChunk(const KeccakLanesBackend& backend) {
  const Seed seed = testing::CountingSeed();
  const std::vector<T> primes = RejectionPrimes<T>();
  const auto limbs = static_cast<int32_t>(primes.size());
  for (int32_t n : {1, 7, 256, 300, 4096}) {
    std::vector<T> expected(primes.size() * n);
    ExpandShakeChunkByChunk<Ops>(seed.data(), expected.data(), primes.data(), limbs, n, 1);
    // Planned squeezes rarely leave a lane short; unplanned ones make most
    // lanes of the rejecting primes continue alone.
    for (auto [plan, threads] : {std::pair{true, 1}, {true, 3}, {false, 1}, {false, 8}}) {
      SCOPED_TRACE(::testing::Message()
                   << "n " << n << " threads " << threads << (plan ? " planned" : " unplanned"));
      std::vector<T> got(primes.size() * n, 0xAB);
      ExpandShakeInLanes<Ops>(seed.data(), got.data(), primes.data(), limbs, n, threads, backend,
                              plan);
      for (int32_t limb = 0; limb < limbs; ++limb) {
        ASSERT_EQ(std::vector<T>(got.begin() + limb * n, got.begin() + (limb + 1) * n),
                  std::vector<T>(expected.begin() + limb * n, expected.begin() + (limb + 1) * n))
            << "limb " << limb << " prime " << primes[limb];
      }
    }
  }
}

TEST_P(ShakeLaneExpansionTest, Shake128MatchesChunkByChunk) {
  CheckAgainstChunkByChunk<Shake128Ops, uint32_t>(GetParam().backend);
  CheckAgainstChunkByChunk<Shake128Ops, uint64_t>(GetParam().backend);
}

TEST_P(ShakeLaneExpansionTest, Shake256MatchesChunkByChunk) {
  CheckAgainstChunkByChunk<Shake256Ops, uint32_t>(GetParam().backend);
  CheckAgainstChunkByChunk<Shake256Ops, uint64_t>(GetParam().backend);
}

// The pasted model expansion, through each back-end.
TEST_P(ShakeLaneExpansionTest, MatchesReferenceExpansion) {
  const Seed seed = testing::CountingSeed();
  for (int set = 0; set < 2; ++set) {
    const testing::ReferenceExpansion& ref = testing::kReference[kShake128][set];
    std::vector<uint64_t> words(900);
    ExpandShakeInLanes<Shake128Ops>(seed.data(), words.data(), ref.primes.data(), 3, 300, 2,
                                    GetParam().backend);
    EXPECT_EQ(testing::Checksum(words), ref.checksum);
    const testing::ReferenceExpansion& ref256 = testing::kReference[kShake256][set];
    ExpandShakeInLanes<Shake256Ops>(seed.data(), words.data(), ref256.primes.data(), 3, 300, 2,
                                    GetParam().backend);
    EXPECT_EQ(testing::Checksum(words), ref256.checksum);
  }
}

// The expander's own entry point runs the back-end of this processor.
TEST(ShakeLaneExpansionTest, ExpanderMatchesChunkByChunk) {
  const Seed seed = testing::CountingSeed();
  const ShakeExpander<Shake128Ops> expander(seed.data());
  const std::vector<uint64_t> primes = RejectionPrimes<uint64_t>();
  const auto limbs = static_cast<int32_t>(primes.size());
  std::vector<uint64_t> got(primes.size() * 300), expected(primes.size() * 300);
  expander.ExpandSeededPolynomial<uint64_t>(got.data(), primes.data(), limbs, 300);
  ExpandShakeChunkByChunk<Shake128Ops>(seed.data(), expected.data(), primes.data(), limbs, 300, 1);
  EXPECT_EQ(got, expected) << ActiveKeccakLanes().name;
}

// Attempts narrower than a word: every back-end against the portable twin
// (itself against the one-attempt rule of SampleUniformRangeWith) over every
// width, bounds that reject about half, none or almost all attempts, output
// counts that end inside a vector step and runs that end on the attempts.
template <typename T>
void CheckNarrowSamplers(SampleNarrowFn<T> sampler) {
  std::mt19937_64 rng(19);
  std::vector<uint8_t> bytes(4000);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  for (uint32_t width = 1; width < sizeof(T); ++width) {
    const int top = static_cast<int>(8 * width);
    std::vector<T> bounds = {T{0}, T{1}, static_cast<T>((T{1} << (top - 1)) + 3),
                             static_cast<T>((T{1} << top) - 1),
                             static_cast<T>((T{1} << (top - 1)) - 1)};
    if (top > 9) bounds.push_back(static_cast<T>((T{1} << (top - 2)) + 1));
    for (const T bound : bounds) {
      const UniformRule<T> rule(bound);
      if (rule.bytes != width) continue;
      for (const auto& [n, attempts] :
           std::vector<std::pair<int32_t, int32_t>>{{0, 10},
                                                    {5, 0},
                                                    {1, 1},
                                                    {17, 40},
                                                    {300, 3000 / width},
                                                    {2000, 3999 / width},
                                                    {64, 64},
                                                    {7, 300}}) {
        SCOPED_TRACE(::testing::Message() << "width " << width << " bound " << uint64_t{bound}
                                          << " n " << n << " attempts " << attempts);
        std::vector<T> want(static_cast<size_t>(n) + 1), got(static_cast<size_t>(n) + 1);
        int32_t want_used = -1, got_used = -1;
        // The attempts end their own allocation, so that the sanitized build
        // reports a read past them.
        const std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + int64_t{attempts} * width);
        const int32_t want_kept = SampleNarrowPortable<T>(want.data(), n, bound, rule.mask, width,
                                                          exact.data(), attempts, &want_used);
        const int32_t got_kept =
            sampler(got.data(), n, bound, rule.mask, width, exact.data(), attempts, &got_used);
        ASSERT_EQ(got_kept, want_kept);
        ASSERT_EQ(got_used, want_used);
        want.resize(static_cast<size_t>(want_kept));
        got.resize(static_cast<size_t>(got_kept));
        EXPECT_EQ(got, want);
        // The twin against the one-attempt rule on the same bytes.
        std::vector<T> rule_words(static_cast<size_t>(want_kept));
        uint64_t at = 0;
        SampleUniformRangeWith<T>(rule_words.data(), want_kept, bound,
                                  [&](uint8_t* out, uint64_t len) {
                                    std::memcpy(out, bytes.data() + at, len);
                                    at += len;
                                  });
        EXPECT_EQ(want, rule_words);
        if (want_kept == n) {
          EXPECT_EQ(at, uint64_t{width} * static_cast<uint64_t>(want_used));
        }
      }
    }
  }
}

TEST(NarrowSamplerTest, EveryBackEndMatchesThePortableTwin) {
  CheckNarrowSamplers<uint32_t>(SampleNarrowPortable<uint32_t>);
  CheckNarrowSamplers<uint64_t>(SampleNarrowPortable<uint64_t>);
  if (CpuSupports(CpuFeature::kAvx512f) && CpuSupports(CpuFeature::kAvx512bw) &&
      CpuSupports(CpuFeature::kAvx512vbmi)) {
    CheckNarrowSamplers<uint32_t>(SampleNarrowAvx512VbmiU32);
    CheckNarrowSamplers<uint64_t>(SampleNarrowAvx512VbmiU64);
    EXPECT_STREQ(ChooseNarrowSamplers().name, "avx512vbmi");
  } else {
    EXPECT_STREQ(ChooseNarrowSamplers().name, CpuSupports(CpuFeature::kAvx2) ? "avx2" : "portable");
  }
  if (CpuSupports(CpuFeature::kAvx2)) CheckNarrowSamplers<uint64_t>(SampleNarrowAvx2U64);
}

INSTANTIATE_TEST_SUITE_P(Backend, ShakeLaneExpansionTest,
                         ::testing::ValuesIn(testing::LaneBackendCases()),
                         testing::LaneBackendName);

}  // namespace
}  // namespace talvorn::prng
