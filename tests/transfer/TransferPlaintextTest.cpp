// Plaintext and plain-values transfer: round trips through both codecs and
// word types, plain values encoded on receipt like a local encoding, the
// record-only receivers, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "talvorn/transfer/ProtoPlaintext.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "talvorn/wire/Plaintext.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/TransferTestUtil.h"

namespace talvorn {
namespace {

using testing::kCereal;
using testing::kProto;
using testing::TransferSetup;

// Every test shares one TransferSetup built from TinyArgs, which supplies the parameter set and
// the context.
template <typename T>
class TransferPlaintextTest : public ::testing::Test {
 protected:
  TransferPlaintextTest() : s_(testing::TinyArgs<T>()) {}

  // Draws values from seed, then encodes them at level with the encoder's scale for that level.
  // The plain-values test compares this with what a receiver encodes from values drawn with the
  // same seed.
  Plaintext<T> Encode(int level, int num_aux, int slot_period, uint64_t seed) const {
    std::vector<double> re, im;
    s_.Values(seed, re, im);
    Plaintext<T> pt = s_.context->NewPlaintext(NPInfo(0, 0, 0));
    const Encoder<T>& encoder = s_.context->GetEncoder();
    encoder.EncodeSlots(pt, level, encoder.GetScale(level), re, im, num_aux, slot_period);
    return pt;
  }

  // b must be in NTT Montgomery form whatever a's form is; after scale, slot count, prime counts
  // and degree agree, the buffers are compared as host words.
  static void ExpectSamePlaintext(const Plaintext<T>& a, const Plaintext<T>& b) {
    EXPECT_EQ(b.GetScale(), a.GetScale());
    EXPECT_EQ(b.GetNumSlots(), a.GetNumSlots());
    EXPECT_EQ(b.GetNP().num_main, a.GetNP().num_main);
    EXPECT_EQ(b.GetNP().num_ter, a.GetNP().num_ter);
    EXPECT_EQ(b.GetNP().num_aux, a.GetNP().num_aux);
    EXPECT_EQ(b.GetRingDegree(), a.GetRingDegree());
    EXPECT_EQ(b.GetFormat(), kNttMontgomery);
    EXPECT_TRUE(testing::HostWords(b.Buffer()) == testing::HostWords(a.Buffer()));
  }

  TransferSetup<T> s_;
};
TYPED_TEST_SUITE(TransferPlaintextTest, testing::WordTypes);

template <typename T>
using TransferPlaintextDeathTest = TransferPlaintextTest<T>;
TYPED_TEST_SUITE(TransferPlaintextDeathTest, testing::WordTypes);

TYPED_TEST(TransferPlaintextTest, PlaintextsRoundTripWithTheirIndex) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  // Both the top level and level 1, each with zero and with two auxiliary primes.
  for (int level : {p.max_level_, 1}) {
    for (int num_aux : {0, 2}) {
      const Plaintext<T> pt = this->Encode(level, num_aux, 0, 3);
      // Index 0xFFFFFFFF, the largest 32-bit value, shows up as four 0xFF bytes after the codec
      // byte and the plaintext kind 2.
      const std::string cereal = SendPlaintext(kCereal, p, pt, level, 0xFFFFFFFFu);
      const std::string proto = SendPlaintext(static_cast<WireSerializer>(7), p, pt, level, 0);
      EXPECT_EQ(cereal.substr(0, 6), testing::Bytes({0, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
      EXPECT_EQ(proto.substr(0, 6), testing::Bytes({1, 2, 0, 0, 0, 0}));
      EXPECT_EQ(proto, SendPlaintextProto(p, pt, level, 0));
      EXPECT_EQ(cereal, SendPlaintextCereal(p, pt, level, 0xFFFFFFFFu));
      // The generic and the codec-specific receivers must agree on the index and on the contents.
      for (const auto& received :
           {ReceivePlaintext(p, cereal), ReceivePlaintextCereal(p, cereal)}) {
        EXPECT_EQ(received.index, 0xFFFFFFFFu);
        this->ExpectSamePlaintext(pt, received.value);
      }
      for (const auto& received : {ReceivePlaintext(p, proto), ReceivePlaintextProto(p, proto)}) {
        EXPECT_EQ(received.index, 0u);
        this->ExpectSamePlaintext(pt, received.value);
      }
    }
  }
}

// A plaintext's level is informational: no value is refused, the record
// keeps its low 8 bits, and the receiver does not use it.
TYPED_TEST(TransferPlaintextTest, AnyLevelIsSentAsItsLowByte) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  const Plaintext<T> pt = this->Encode(1, 0, 0, 5);
  // Unwraps the tag and decodes the bare record, so the level field is read as written rather than
  // through the receiver.
  const auto body = [](WireSerializer codec, const std::string& envelope) {
    std::stringstream in(
        transfer_internal::UnwrapWireTag(codec, WireKind::kPlaintext, envelope).body);
    return codec == kCereal ? DeserializePlaintextCereal<T>(in) : DeserializePlaintextProto<T>(in);
  };
  for (WireSerializer codec : {kCereal, kProto}) {
    SCOPED_TRACE(static_cast<int>(codec));
    // For example, 300 & 0xFF is 44, -1 & 0xFF is 255 and (1 << 20) & 0xFF is 0.
    for (const int level : {300, -1, 1 << 20}) {
      SCOPED_TRACE(level);
      const std::string sent = SendPlaintext(codec, p, pt, level, 4);
      EXPECT_EQ(body(codec, sent).current_level, level & 0xFF);
      // The received plaintext is the same whatever level byte was stored.
      this->ExpectSamePlaintext(pt, ReceivePlaintext(p, sent).value);
    }
  }
}

// A 64-bit plaintext's binary body read with 32-bit words is read as a whole
// record (the first half of its words), which only the identifier refuses.
TEST(TransferPlaintextWidthDeathTest, ABinaryBodyOfWiderWordsMeetsTheIdentifier) {
  // The same TinyArgs shape at both word widths; the 64-bit setup sends and the 32-bit one
  // receives.
  const TransferSetup<uint64_t> wide(testing::TinyArgs<uint64_t>());
  const TransferSetup<uint32_t> narrow(testing::TinyArgs<uint32_t>());
  Plaintext<uint64_t> pt = wide.context->NewPlaintext(NPInfo(0, 0, 0));
  wide.context->GetEncoder().EncodeSlots(pt, 1, wide.parameter->GetScale(1), {0.5, 0.25}, {}, 0, 0);
  EXPECT_FAIL(
      ReceivePlaintext(*narrow.parameter, SendPlaintext(kCereal, *wide.parameter, pt, 1, 0)),
      "FromPayload: plaintext was sent under a different parameter set");
}

TYPED_TEST(TransferPlaintextTest, PlainValuesAreEncodedOnReceiptLikeALocalEncoding) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  std::vector<double> re, im;
  this->s_.Values(9, re, im);
  // Levels max_level_ and 0, each with slot periods 0 and 2 and one auxiliary prime throughout.
  for (int level : {p.max_level_, 0}) {
    for (int slot_period : {0, 2}) {
      SCOPED_TRACE(::testing::Message() << "level " << level << " period " << slot_period);
      const Plaintext<T> local = this->Encode(level, 1, slot_period, 9);
      // The local encoding uses the parameter's own scale at this level, which a receiver can
      // rebuild.
      EXPECT_EQ(local.GetScale(), p.GetScale(level));
      const std::string cereal = SendPlainValues(kCereal, p, re, im, level, 1, slot_period, 4);
      const std::string proto = SendPlainValues(kProto, p, re, im, level, 1, slot_period, 4);
      EXPECT_EQ(
          SendPlainValues(static_cast<WireSerializer>(7), p, re, im, level, 1, slot_period, 4),
          SendPlainValuesProto(p, re, im, level, 1, slot_period, 4));
      EXPECT_EQ(cereal, SendPlainValuesCereal(p, re, im, level, 1, slot_period, 4));
      // The tag is the codec byte, then kind 3 for plain values, then index 4 written low byte
      // first.
      EXPECT_EQ(cereal.substr(0, 6), testing::Bytes({0, 3, 4, 0, 0, 0}));
      EXPECT_EQ(proto.substr(0, 6), testing::Bytes({1, 3, 4, 0, 0, 0}));
      // These receivers take the context rather than just the parameter because they encode the
      // values on arrival, and the result must equal the local encoding.
      for (const auto& received : {ReceivePlainValuesCereal(*this->s_.context, cereal),
                                   ReceivePlainValuesProto(*this->s_.context, proto)}) {
        EXPECT_EQ(received.index, 4u);
        this->ExpectSamePlaintext(local, received.value);
      }
      for (const std::string* sent : {&cereal, &proto}) {
        // ReceivePlainValuesWire reads either codec from the tag and returns the record as sent,
        // without encoding it.
        const Indexed<PlainValuesWire> record = ReceivePlainValuesWire(*sent);
        EXPECT_EQ(record.index, 4u);
        EXPECT_EQ(record.value.real, re);
        EXPECT_EQ(record.value.imag, im);
        EXPECT_EQ(record.value.current_level, level);
        EXPECT_EQ(record.value.num_aux, 1);
        // slot_period is stored unsigned, so the comparison casts the loop value.
        EXPECT_EQ(record.value.slot_period, static_cast<uint32_t>(slot_period));
      }
      EXPECT_EQ(ReceivePlainValuesWireCereal(cereal).value.real, re);
      EXPECT_EQ(ReceivePlainValuesWireProto(proto).value.imag, im);
    }
  }
}

// The record-only receiver returns both a foreign record and an oversized one, while the context
// receivers refuse each.
TYPED_TEST(TransferPlaintextDeathTest, TheRecordOnlyReceiverChecksNothingTheOthersDo) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  // One value more than the ring's slot count.
  std::vector<double> too_many(static_cast<size_t>(p.GetMaxNumSlots()) + 1, 0.5);
  testing::ParameterArgs<T> args = testing::TinyArgs<T>();
  // A different sparse weight gives a different parameter set identifier.
  args.sparse_hamming_weight = 3;
  const Parameter<T> other = args.Build();
  for (WireSerializer codec : {kCereal, kProto}) {
    SCOPED_TRACE(static_cast<int>(codec));
    const std::string foreign = SendPlainValues(codec, other, {0.5}, {}, 0, 0, 0, 1);
    // Made without the sender, which refuses it.
    std::stringstream body;
    // ToPayload builds the oversized record directly, and WrapWireTag adds a plain-values tag with
    // index 1, which skips the sender's refusal.
    const PlainValuesWire record = ToPayload(too_many, std::vector<double>(), p, 0, 0, 0);
    if (codec == kCereal) {
      SerializePlainValuesCereal(body, record);
    } else {
      SerializePlainValuesProto(body, record);
    }
    const std::string large =
        transfer_internal::WrapWireTag(codec, WireKind::kPlainValues, 1, body.str());
    // Both records come back from the record-only receiver, the foreign one with its own
    // identifier.
    EXPECT_EQ(ReceivePlainValuesWire(foreign).value.id, ParameterSetId(other));
    EXPECT_EQ(ReceivePlainValuesWire(large).value.real.size(), too_many.size());
    const auto receive = [&](const std::string& bytes) {
      return codec == kCereal ? ReceivePlainValuesCereal(*this->s_.context, bytes)
                              : ReceivePlainValuesProto(*this->s_.context, bytes);
    };
    // The context receivers refuse the foreign values on the identifier and the large record on
    // its slot count.
    EXPECT_FAIL(receive(foreign),
                "FromPayload: plain values were sent under a different parameter set");
    EXPECT_FAIL(receive(large), "FromPayload: real has more values than the ring has slots");
  }
}

TYPED_TEST(TransferPlaintextDeathTest, RefusesTagsAndForms) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  const Plaintext<T> pt = this->Encode(1, 0, 0, 1);
  const std::string plaintext = SendPlaintextCereal(p, pt, 1, 0);
  const std::string values = SendPlainValuesProto(p, {0.25}, {}, 1, 0, 0, 0);
  // Each receiver refuses the other's kind, the wrong codec, and any input shorter than the 6-byte
  // tag.
  EXPECT_FAIL(ReceivePlaintext(p, values), "UnwrapWireTag: wire kind doesn't match");
  EXPECT_FAIL(ReceivePlainValuesWire(plaintext), "UnwrapWireTag: wire kind doesn't match");
  EXPECT_FAIL(ReceivePlainValuesCereal(*this->s_.context, values),
              "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(ReceivePlaintextProto(p, plaintext), "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(ReceivePlainValuesWireCereal(values), "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(ReceivePlaintext(p, plaintext.substr(0, 5)),
              "ParseWireTag: input too short for a wire tag");
  EXPECT_FAIL(ReceivePlainValuesWire(values.substr(0, 5)),
              "ParseWireTag: input too short for a wire tag");
  // Only the NTT form travels.
  Plaintext<T> coefficients = this->Encode(1, 0, 0, 1);
  // A plaintext switched to coefficient form is refused by the sender itself.
  coefficients.SetFormat(kCoefficient);
  EXPECT_FAIL(SendPlaintext(kProto, p, coefficients, 1, 0),
              "ToPayload: plaintext wire requires NTT/Montgomery format");
}

// A decryption's words with the ciphertext they came from give the secret
// away word by word, and the evaluator holds every ciphertext: no sender lets
// one out, whatever the codec.
TYPED_TEST(TransferPlaintextDeathTest, DecryptionResultsDoNotLeaveTheClient) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  const auto holder = this->s_.Holder(false);
  Plaintext<T> decrypted = this->s_.context->NewPlaintext(NPInfo(0, 0, 0));
  // Decrypting tags the plaintext with the holder's native secret id, which the assert below
  // confirms.
  holder->Decrypt(decrypted, this->s_.Encrypt(*holder, 1));
  ASSERT_EQ(decrypted.GetSecretId(), p.NativeSecretId());
  // Each sender, generic or codec-specific, fails with the same ToPayload message naming that id.
  const std::string message = "ToPayload: plaintext carries secret " +
                              std::to_string(p.NativeSecretId()) +
                              ": a decryption result must not leave the client";
  EXPECT_FAIL(SendPlaintext(kCereal, p, decrypted, 1, 0), message);
  EXPECT_FAIL(SendPlaintext(kProto, p, decrypted, 1, 0), message);
  EXPECT_FAIL(SendPlaintextCereal(p, decrypted, 1, 0), message);
  EXPECT_FAIL(SendPlaintextProto(p, decrypted, 1, 0), message);
}

// An encoder writes into a plaintext without touching its secret id: a
// decryption result encoded over stays tagged, and the senders still refuse
// it.
TYPED_TEST(TransferPlaintextDeathTest, EncodingOverADecryptionKeepsItsTag) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  const auto holder = this->s_.Holder(false);
  const Encoder<T>& encoder = this->s_.context->GetEncoder();
  const std::string message = "ToPayload: plaintext carries secret " +
                              std::to_string(p.NativeSecretId()) +
                              ": a decryption result must not leave the client";
  // Both encoders are tried, each over a fresh decryption.
  for (const bool slots : {true, false}) {
    SCOPED_TRACE(slots ? "EncodeSlots" : "EncodeCoeffs");
    Plaintext<T> pt = this->s_.context->NewPlaintext(NPInfo(0, 0, 0));
    holder->Decrypt(pt, this->s_.Encrypt(*holder, 1));
    if (slots) {
      encoder.EncodeSlots(pt, 0, encoder.GetScale(0), {0.25, -0.5}, {0.0, 1.0}, 0, 0);
    } else {
      encoder.EncodeCoeffs(pt, 0, encoder.GetScale(0), {0.25, -0.5}, 0);
    }
    // The id survives encoding, so each send still fails.
    EXPECT_EQ(pt.GetSecretId(), p.NativeSecretId());
    EXPECT_FAIL(SendPlaintext(kCereal, p, pt, 0, 0), message);
    EXPECT_FAIL(SendPlaintext(kProto, p, pt, 0, 0), message);
  }
}

}  // namespace
}  // namespace talvorn
