// The Box-Muller errors: the AVX-512 loop against its portable twin on
// random draws, on draws placed next to every rounding boundary and at the
// ends of the draw range, for several deviations and lengths; and the choice.
#include "talvorn/arith/GaussianErrors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/GaussianErrorsInternal.h"
#include "talvorn/prng/CpuSupportInternal.h"
#include "tests/arith/GaussianErrorsTestUtil.h"

namespace talvorn {
namespace {

using client_ops::ErrorsFromDrawsAvx512;
using client_ops::ErrorsFromDrawsPortable;
using testing::BoundaryDraws;
using testing::XOf;

constexpr uint64_t kBound = ~uint64_t{0} - 1;

bool HasAvx512() {
  return prng::CpuSupports(prng::CpuFeature::kAvx512f) &&
         prng::CpuSupports(prng::CpuFeature::kAvx512dq);
}

// Random pairs, a quarter of each kind: uniform words; r1 of every size
// (large |x|, the clamp); r1 near the top (u1 near 1, x near 0); r2 near
// the quarter turns, where the cosine changes sign or form.
std::vector<uint64_t> RandomDraws(int pairs, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> draws(2 * static_cast<size_t>(pairs));
  for (int k = 0; k < pairs; ++k) {
    uint64_t r1 = gen() % (kBound + 1), r2 = gen() % (kBound + 1);
    switch (k % 4) {
      case 1:
        r1 >>= gen() % 64;
        break;
      case 2:
        r1 = kBound - (r1 >> (gen() % 64));
        break;
      case 3:
        r2 = ((gen() % 4) << 62) + (r2 >> (20 + gen() % 44)) - (gen() % 2 ? 0 : r2 >> 50);
        r2 = std::min(r2, kBound);
        break;
    }
    draws[2 * static_cast<size_t>(k)] = r1;
    draws[2 * static_cast<size_t>(k) + 1] = r2;
  }
  return draws;
}

void ExpectTwinsAgree(const std::vector<uint64_t>& draws, int pairs, double sigma) {
  std::vector<int32_t> want(static_cast<size_t>(pairs) + 1, 77);
  std::vector<int32_t> got(static_cast<size_t>(pairs) + 1, 77);
  ErrorsFromDrawsPortable(draws.data(), pairs, sigma, want.data());
  ErrorsFromDrawsAvx512(draws.data(), pairs, sigma, got.data());
  int wrong = 0;
  for (int k = 0; k <= pairs; ++k) {
    if (got[static_cast<size_t>(k)] != want[static_cast<size_t>(k)] && ++wrong <= 5) {
      ADD_FAILURE() << "pair " << k << " (" << draws[2 * static_cast<size_t>(k)] << ", "
                    << draws[2 * static_cast<size_t>(k) + 1] << "): " << got[static_cast<size_t>(k)]
                    << " vs " << want[static_cast<size_t>(k)];
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(got[static_cast<size_t>(pairs)], 77) << "wrote past the end";
}

// 3.2 is the sampler's; 2.75 puts the clamp (16.5) on a boundary; 10.5 on an
// integer; 1e6 lies outside the vector loop's range.
constexpr double kSigmas[] = {3.2, 1.0, 2.75, 10.5, 0.01, 1e6};

TEST(GaussianErrorsTest, Avx512MatchesPortableOnRandomDraws) {
  if (!HasAvx512()) GTEST_SKIP() << "no AVX-512";
  for (const double sigma : kSigmas) {
    for (const int pairs : {0, 1, 7, 8, 9, 23, (1 << 18) + 5}) {
      SCOPED_TRACE("sigma " + std::to_string(sigma) + ", " + std::to_string(pairs) + " pairs");
      const std::vector<uint64_t> draws = RandomDraws(pairs + 1, 17 + static_cast<uint64_t>(pairs));
      ExpectTwinsAgree(draws, pairs, sigma);
    }
  }
}

TEST(GaussianErrorsTest, Avx512MatchesPortableNextToRoundingBoundaries) {
  if (!HasAvx512()) GTEST_SKIP() << "no AVX-512";
  for (const double sigma : {3.2, 1.0, 2.75, 10.5}) {
    SCOPED_TRACE("sigma " + std::to_string(sigma));
    std::vector<uint64_t> draws = BoundaryDraws(sigma);
    const int pairs = static_cast<int>(draws.size() / 2);
    draws.resize(draws.size() + 2);
    // Some pairs must fall inside the margin, or the deferral goes untested.
    int near = 0;
    for (int k = 0; k < pairs; ++k) {
      const double x = std::fabs(
          XOf(draws[2 * static_cast<size_t>(k)], draws[2 * static_cast<size_t>(k) + 1], sigma));
      near += std::fabs(x - std::floor(x) - 0.5) < client_ops::ErrorsFromDrawsMargin(sigma);
    }
    EXPECT_GT(near, 50);
    ExpectTwinsAgree(draws, pairs, sigma);
  }
}

TEST(GaussianErrorsTest, ChoiceFollowsTheCpu) {
  EXPECT_EQ(std::string(client_ops::ErrorsFromDrawsBackendName()),
            HasAvx512() ? "avx512" : "portable");
}

}  // namespace
}  // namespace talvorn
