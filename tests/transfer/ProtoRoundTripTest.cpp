// Live objects through their records and protobuf bodies: what a peer that
// reads these messages receives is what the binary archive would carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "talvorn/transfer/ProtoCiphertext.h"
#include "talvorn/transfer/ProtoEvaluationKey.h"
#include "talvorn/transfer/ProtoParameter.h"
#include "talvorn/transfer/ProtoPlaintext.h"
#include "talvorn/wire/Common.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

// Writes the record into a string stream and reads it back from those exact bytes, which is what
// the receiver gets from the sender's body.
template <typename Record, typename Write, typename Read>
Record ThroughProto(const Record& record, Write write, Read read) {
  std::ostringstream out;
  write(out, record);
  std::istringstream in(out.str());
  return read(in);
}

template <typename T>
class ProtoRoundTripTest : public ::testing::Test {
 protected:
  // Every test shares one client setup built from MidArgs for the word type, and P() is its
  // parameter set.
  ProtoRoundTripTest() : s_(testing::MidArgs<T>()) {}
  const Parameter<T>& P() const { return *s_.parameter; }
  testing::ClientSetup<T> s_;
};
TYPED_TEST_SUITE(ProtoRoundTripTest, testing::WordTypes);

TYPED_TEST(ProtoRoundTripTest, ParameterSetArrivesWithItsIdentifier) {
  using T = TypeParam;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(ring);
    const Parameter<T> sent = testing::MidArgs<T>(ring).Build();
    const ParameterWire<T> record = ToPayload(sent, false, 0, 0);
    const ParameterWire<T> back =
        ThroughProto(record, SerializeParameterProto<T>, DeserializeParameterProto<T>);
    EXPECT_EQ(back, record);
    // Equal records are not enough. The parameter rebuilt from the received record must carry the
    // same set identifier and must encode back to the same record.
    const ParameterFile<T> file = FromPayload(back);
    EXPECT_EQ(ParameterSetId(file.parameter), ParameterSetId(sent));
    EXPECT_EQ(ToPayload(file.parameter, false, 0, 0), record);
  }
}

TYPED_TEST(ProtoRoundTripTest, CiphertextDecryptsAfterReceipt) {
  using T = TypeParam;
  const std::vector<double> re = {0.5, -0.25, 0.125, 1.0}, im = {0.0, 0.75, -0.5, 0.25};
  for (bool seeded : {false, true}) {
    SCOPED_TRACE(seeded);
    const auto holder = this->s_.Holder(seeded, prng::kAes128Ctr);
    Ciphertext<T> ct = this->s_.context->NewCiphertext(NPInfo(1, 0, 0), false);
    holder->EncryptMessage(ct, re, im, 2);
    const CiphertextWire<T> record =
        ToPayload(ct, this->P(), this->P().NPToLevel(ct.GetNP()), false);
    // Only the seeded holder sends the A part as a seed.
    EXPECT_EQ(record.ax.seed.has_value(), seeded);
    const CiphertextWire<T> back =
        ThroughProto(record, SerializeCiphertextProto<T>, DeserializeCiphertextProto<T>);
    EXPECT_EQ(back, record);
    const Ciphertext<T> received = FromPayload(back, this->P());
    std::vector<double> out_re, out_im;
    holder->DecryptMessage(out_re, out_im, received);
    // Decryption is approximate, so 1e-3 leaves room for its error, while a lost or altered word
    // would land far outside it.
    for (size_t i = 0; i < re.size(); ++i) {
      EXPECT_NEAR(out_re[i], re[i], 1e-3) << i;
      EXPECT_NEAR(out_im[i], im[i], 1e-3) << i;
    }
  }
}

TYPED_TEST(ProtoRoundTripTest, PlaintextAndPlainValues) {
  using T = TypeParam;
  const std::vector<double> re = {0.5, -0.25, 3.0}, im = {1.5, 0.0, -2.0};
  const int level = 2;
  // Plain values are encoded on receipt; the plaintext then travels too.
  const PlainValuesWire values = ToPayload(re, im, this->P(), level, 0, 1);
  const PlainValuesWire values_back =
      ThroughProto(values, SerializePlainValuesProto, DeserializePlainValuesProto);
  EXPECT_EQ(values_back, values);
  // The plaintext record below is built from these received, encoded values, so it depends on the
  // plain-values body arriving intact.
  const Plaintext<T> encoded = FromPayload<T>(values_back, *this->s_.context);

  const PlaintextWire<T> record = ToPayload(encoded, this->P(), level);
  const PlaintextWire<T> back =
      ThroughProto(record, SerializePlaintextProto<T>, DeserializePlaintextProto<T>);
  EXPECT_EQ(back, record);
  const Plaintext<T> received = FromPayload(back, this->P());
  // Encoding the received plaintext again must give the sent record back, field for field.
  EXPECT_EQ(ToPayload(received, this->P(), level), record);
}

TYPED_TEST(ProtoRoundTripTest, EveryKeyOfAHolder) {
  using T = TypeParam;
  for (bool seeded : {false, true}) {
    SCOPED_TRACE(seeded);
    auto holder = std::make_unique<UserInterface<T>>(this->s_.context, seeded, prng::kShake256,
                                                     true, std::nullopt);
    int keys = 0;
    for (const auto& [index, key] : holder->GetEvkMap()) {
      SCOPED_TRACE(index.index);
      ++keys;
      // The sparse-to-dense key travels as its own record and message, and after receipt only its
      // np is compared.
      if (index.index == EvkMap<T>::kSparseToDenseKeyIndex) {
        const SparseToDenseKeyWire<T> record = ToSparseToDenseKeyPayload(key, this->P());
        const SparseToDenseKeyWire<T> back = ThroughProto(record, SerializeSparseToDenseKeyProto<T>,
                                                          DeserializeSparseToDenseKeyProto<T>);
        EXPECT_EQ(back, record);
        const EvaluationKey<T> received = FromSparseToDenseKeyPayload(back, this->P());
        EXPECT_EQ(received.GetNP(), key.GetNP());
        continue;
      }
      const EvaluationKeyWire<T> record = ToPayload(key, this->P(), index.index);
      const EvaluationKeyWire<T> back =
          ThroughProto(record, SerializeEvaluationKeyProto<T>, DeserializeEvaluationKeyProto<T>);
      EXPECT_EQ(back, record);
      const EvaluationKey<T> received = FromPayload(back, this->P());
      // The received key's rows are the sent key's (a seed expanded again).
      const EvaluationKeyWire<T> again = ToPayload(received, this->P(), index.index);
      ASSERT_EQ(again.parts.size(), record.parts.size());
      for (size_t d = 0; d < record.parts.size(); ++d) {
        EXPECT_EQ(again.parts[d].bx, record.parts[d].bx);
        // A received key is encoded again with full words, never a seed. Its words are compared
        // with the sent ones only when the sent record carried full words rather than a seed.
        EXPECT_FALSE(again.parts[d].ax.seed.has_value());
        if (!seeded) {
          EXPECT_EQ(again.parts[d].ax.full, record.parts[d].ax.full);
        }
      }
    }
    // At least four keys must be seen, so an empty key map cannot pass.
    EXPECT_GE(keys, 4);
  }
}

}  // namespace
}  // namespace talvorn
