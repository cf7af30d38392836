// Encryption round trips under each floating-point environment a caller may
// have set (DAZ and FTZ, each rounding mode): encode, encrypt, decrypt and
// decode come back within the precision of the same round trip under the
// default environment. The ring is large enough for the limbs to go to
// worker threads, the 64-bit primes small enough (40 bits) for the
// transforms in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "talvorn/client/UserInterface.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/support/FloatEnvironments.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

template <typename T>
class UserInterfaceFloatEnvironmentTest : public ::testing::Test {};
TYPED_TEST_SUITE(UserInterfaceFloatEnvironmentTest, talvorn::testing::WordTypes);

// N = 2^14, 1 terminal, 3 main and 1 aux prime of 30 (32-bit words) or 40
// bits; the message at level 3 (all four Q primes).
TYPED_TEST(UserInterfaceFloatEnvironmentTest, RoundTripKeepsTheDefaultPrecision) {
  using T = TypeParam;
  const int bits = sizeof(T) == 4 ? 30 : 40;
  const testing::ClientSetup<T> s(testing::ChainArgs<T>(14, kStandard, bits, 1, 3, 1, 1));
  const auto ui = s.Holder();
  const int slots = s.parameter->GetMaxNumSlots();
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> re(static_cast<size_t>(slots)), im(static_cast<size_t>(slots));
  for (double& v : re) v = dist(rng);
  for (double& v : im) v = dist(rng);

  // The largest slot error of one round trip, under the test's environment.
  const auto round_trip = [&] {
    Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(1, 0, 0), false);
    ui->EncryptMessage(ct, re, im, 3);
    std::vector<double> re_out, im_out;
    ui->DecryptMessage(re_out, im_out, ct);
    return std::make_pair(re_out, im_out);
  };
  const auto worst_error = [&](const std::pair<std::vector<double>, std::vector<double>>& out) {
    double worst = 0;
    for (size_t i = 0; i < re.size(); ++i) {
      worst = std::max({worst, std::abs(out.first[i] - re[i]), std::abs(out.second[i] - im[i])});
    }
    return worst;
  };
  const double reference = worst_error(round_trip());
  // A few units of the noise over the scale 2^bits.
  ASSERT_LT(reference, std::ldexp(1.0, 12 - bits));
  for (const testing::FloatEnvironment& env : testing::CallerFloatEnvironments()) {
    SCOPED_TRACE(env.name);
    // Fresh randomness each time: the error is another draw of the same
    // size, well within four times the default's.
    const double worst = worst_error(testing::RunUnder(env, round_trip));
    EXPECT_LT(worst, 4 * reference) << "default " << reference;
  }
}

}  // namespace
}  // namespace talvorn
