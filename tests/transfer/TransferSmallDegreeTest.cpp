// Parameter sets of log_degree 1 to 8 on both rings, each taken as far as it
// goes: a key holder with its basic keys, an encryption round trip, then the
// set sent and received, or the refusal that stops it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/wire/Common.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::ChainArgs;
using testing::ClientSetup;
using testing::ParameterArgs;

// 2 terminal, 2 main and 2 aux primes of the word's wide size; the short base
// fills the sparse companion's 120 bits with its aux primes. The native
// budget is raised to the whole modulus plus 10 bits, as every set this
// small needs: its default, N x 1730 / 65536 bits, holds no prime.
template <typename T>
ParameterArgs<T> SmallDegreeArgs(int log_degree, RingType ring) {
  constexpr int bits = testing::kWidePrimeBits<T>;
  ParameterArgs<T> args = ChainArgs<T>(log_degree, ring, bits, 2, 2, 2, 120 / (2 * bits));
  args.max_log_pq = 6 * bits + 10;
  return args;
}

// The key holder's basic keys, a round trip through EncryptMessage and
// DecryptMessage at the top level, every slot filled.
template <typename T>
void ExpectKeysAndRoundTrip(const ClientSetup<T>& s) {
  const Parameter<T>& p = *s.parameter;
  UserInterface<T> holder(s.context, true, prng::kShake128, true, std::nullopt);
  // The dense-sparse pair comes only where N/2 exceeds the companion's 32.
  const bool sparse = p.degree_ / 2 > 32;
  EXPECT_EQ(p.IsUsingSparseSecretEncapsulation(), sparse);
  EXPECT_TRUE(holder.HasMultiplicationKey(p.NativeSecretId()));
  EXPECT_EQ(holder.GetEvkMap().size(),
            1u + (p.IsConjugateInvariant() ? 0u : 1u) + (sparse ? 2u : 0u));

  const int slots = p.GetMaxNumSlots();
  std::vector<double> re, im;
  for (int i = 0; i < slots; ++i) {
    re.push_back(std::ldexp(i + 1, -3) - 0.5);
    if (!p.IsConjugateInvariant()) im.push_back(0.25 - std::ldexp(i, -4));
  }
  Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
  holder.EncryptMessage(ct, re, im, p.max_level_);
  std::vector<double> re_out, im_out;
  holder.DecryptMessage(re_out, im_out, ct);
  ASSERT_EQ(re_out.size(), static_cast<size_t>(slots));
  const double tolerance = sizeof(T) == 8 ? 1e-9 : 1e-4;
  for (int i = 0; i < slots; ++i) {
    EXPECT_NEAR(re_out[i], re[i], tolerance) << "slot " << i;
    EXPECT_NEAR(im_out[i], im.empty() ? 0.0 : im[i], tolerance) << "slot " << i;
  }
}

// SendParameter's refusal of a set whose dense weight is below 32.
std::string NotSent(int dense_weight) {
  return "ToPayload: dense Hamming weight " + std::to_string(dense_weight) +
         " is below 32, the sparse weight a receiver starts from";
}

template <typename T>
class TransferSmallDegreeDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(TransferSmallDegreeDeathTest, testing::WordTypes);

TYPED_TEST(TransferSmallDegreeDeathTest, EachDegreeIsUsableAsFarAsItGoesOrRefusedUpFront) {
  using T = TypeParam;
  struct Case {
    int log_degree;
    // The constructor's refusal; empty where the set builds.
    std::string refusal;
    // SendParameter's refusal; empty where the set travels.
    std::string send_refusal;
  };
  const Case cases[] = {
      {1, "", NotSent(1)},
      {2, "", NotSent(2)},
      {3, "", NotSent(4)},
      {4, "", NotSent(8)},
      {5, "", NotSent(16)},
      {6,
       "Parameter: log_degree 6 is not supported: the dense secret's Hamming weight N/2 = 32 "
       "equals the sparse companion's 32, so the companion would be no distinct secret",
       ""},
      {7, "", ""},
      {8, "", ""},
  };
  for (const Case& c : cases) {
    for (RingType ring : {kStandard, kConjugateInvariant}) {
      SCOPED_TRACE(::testing::Message() << "log_degree " << c.log_degree << " ring " << ring);
      const ParameterArgs<T> args = SmallDegreeArgs<T>(c.log_degree, ring);
      if (!c.refusal.empty()) {
        // Refused with or without the raised budget, before any setting.
        EXPECT_FAIL(args.Build(), c.refusal);
        ParameterArgs<T> plain = args;
        plain.max_log_pq = 0;
        EXPECT_FAIL(plain.Build(), c.refusal);
        continue;
      }
      const ClientSetup<T> s(args);
      ExpectKeysAndRoundTrip(s);
      const Parameter<T>& p = *s.parameter;
      for (WireSerializer serializer : {WireSerializer::kCereal, WireSerializer::kProto}) {
        if (!c.send_refusal.empty()) {
          EXPECT_FAIL(SendParameter(serializer, p, false, 0, 0), c.send_refusal);
          continue;
        }
        const ParameterFile<T> file =
            ReceiveParameter<T>(SendParameter(serializer, p, false, 0, 0));
        EXPECT_EQ(ParameterSetId(file.parameter), ParameterSetId(p));
        EXPECT_EQ(file.parameter.degree_, p.degree_);
        EXPECT_EQ(file.parameter.GetRingType(), ring);
      }
    }
  }
}

// N = 32 takes a dense weight of 32, every coefficient nonzero: then nothing
// stops the set from travelling (N = 16 cannot hold that weight).
TYPED_TEST(TransferSmallDegreeDeathTest, DegreeFiveTravelsWithItsDenseWeightRaisedTo32) {
  using T = TypeParam;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(::testing::Message() << "ring " << ring);
    ParameterArgs<T> args = SmallDegreeArgs<T>(5, ring);
    args.dense_hamming_weight = 32;
    const ClientSetup<T> s(args);
    EXPECT_EQ(s.parameter->GetDenseHammingWeight(), 32);
    ExpectKeysAndRoundTrip(s);
    const ParameterFile<T> file =
        ReceiveParameter<T>(SendParameter(WireSerializer::kProto, *s.parameter, false, 0, 0));
    EXPECT_EQ(ParameterSetId(file.parameter), ParameterSetId(*s.parameter));
    EXPECT_EQ(file.parameter.GetDenseHammingWeight(), 32);

    ParameterArgs<T> sixteen = SmallDegreeArgs<T>(4, ring);
    sixteen.dense_hamming_weight = 32;
    EXPECT_FAIL(sixteen.Build(),
                "SetDenseHammingWeight: Dense Hamming weight must be at least the sparse Hamming "
                "weight and at most the degree");
  }
}

}  // namespace
}  // namespace talvorn
