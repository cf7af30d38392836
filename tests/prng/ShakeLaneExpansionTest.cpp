#include "talvorn/prng/ShakeLaneExpansionInternal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "talvorn/prng/ShakeExpanders.h"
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
      (uint64_t{1} << 59) + 27,      // L = 60, about half rejected
      (uint64_t{1} << 56) + 1,       // bound 2^56: 8-byte attempts of 57 bits
      (uint64_t{1} << 61),           // bound 2^61 - 1: none rejected
      (uint64_t{1} << 60) - 93,      // a 60-bit prime
      0,                             // bound 2^64 - 1
      (uint64_t{1} << 40) + 1,       // 6-byte attempts, half rejected
      (uint64_t{1} << 52) + 1,       // 7-byte attempts
      (uint64_t{1} << 36) + 1,       // 5-byte attempts
      1, 2, 3, 256, 257, 4294967291,
  };
}

template <>
std::vector<uint32_t> RejectionPrimes<uint32_t>() {
  return {
      (uint32_t{1} << 31) + 11,      // L = 32, about half rejected
      (uint32_t{1} << 24) + 1,       // bound 2^24: 4-byte attempts of 25 bits
      uint32_t{1} << 31,             // bound 2^31 - 1
      0,                             // bound 2^32 - 1
      (uint32_t{1} << 20) + 1,       // 3-byte attempts
      (uint32_t{1} << 16) + 1,       // bound 2^16: 3-byte attempts
      1, 2, 3, 256, 257, 4294967291, 998244353,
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
      SCOPED_TRACE(::testing::Message() << "n " << n << " threads " << threads
                                        << (plan ? " planned" : " unplanned"));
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
  ExpandShakeChunkByChunk<Shake128Ops>(seed.data(), expected.data(), primes.data(), limbs, 300,
                                       1);
  EXPECT_EQ(got, expected) << ActiveKeccakLanes().name;
}

INSTANTIATE_TEST_SUITE_P(Backend, ShakeLaneExpansionTest,
                         ::testing::ValuesIn(testing::LaneBackendCases()),
                         testing::LaneBackendName);

}  // namespace
}  // namespace talvorn::prng
