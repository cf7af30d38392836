// Ciphertext transfer: the frame's bytes, round trips through both codecs
// and both word types, what the result reports, and every refusal of the
// frame.
#include <gtest/gtest.h>

#include <cereal/details/helpers.hpp>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "talvorn/transfer/ProtoCiphertext.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "talvorn/wire/Ciphertext.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/TransferTestUtil.h"

namespace talvorn {
namespace {

using testing::kCereal;
using testing::kProto;
using testing::TransferSetup;
using transfer_internal::WrapWireTag;

template <typename T>
class TransferCiphertextTest : public ::testing::Test {
 protected:
  // Each fixture builds the small parameter set from TinyArgs for its word type.
  TransferCiphertextTest() : s_(testing::TinyArgs<T>()) {}

  // The body a codec writes for the record ToPayload makes, outside the frame.
  std::string Body(WireSerializer codec, const CiphertextWire<T>& wire) const {
    std::stringstream out;
    if (codec == kCereal) {
      SerializeCiphertextCereal(out, wire);
    } else {
      SerializeCiphertextProto(out, wire);
    }
    return out.str();
  }

  TransferSetup<T> s_;
};
TYPED_TEST_SUITE(TransferCiphertextTest, testing::WordTypes);

// The DeathTest suffix makes googletest run these suites before the other tests, as it does for
// death tests.
template <typename T>
using TransferCiphertextDeathTest = TransferCiphertextTest<T>;
TYPED_TEST_SUITE(TransferCiphertextDeathTest, testing::WordTypes);

TYPED_TEST(TransferCiphertextTest, EnvelopeIsTheTagAndTheCodecsBody) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto holder = s.Holder(false);
  const int level = s.parameter->max_level_;
  const Ciphertext<T> ct = s.Encrypt(*holder, level);
  // The record is built with the same level and the same true format-marker flag that the sends
  // below pass, so its body has to match theirs.
  const CiphertextWire<T> wire = ToPayload(ct, *s.parameter, level, true);
  for (WireSerializer codec : {kCereal, kProto}) {
    SCOPED_TRACE(static_cast<int>(codec));
    const std::string sent = codec == kCereal
                                 ? SendCiphertextCereal(*s.parameter, ct, true, 0x0A0B0C0Du)
                                 : SendCiphertextProto(*s.parameter, ct, true, 0x0A0B0C0Du);
    // The envelope is six bytes long: the codec byte, kind 1 for a ciphertext, and the index
    // 0x0A0B0C0D in little-endian order, followed by the codec's body.
    EXPECT_EQ(sent, testing::Bytes({static_cast<int>(codec), 1, 0x0D, 0x0C, 0x0B, 0x0A}) +
                        this->Body(codec, wire));
  }
}

TYPED_TEST(TransferCiphertextTest, RoundTripsThroughEveryFormAndCodec) {
  using T = TypeParam;
  const auto& s = this->s_;
  for (bool seeded : {false, true}) {
    const auto holder = s.Holder(seeded);
    for (int level : {s.parameter->max_level_, 0}) {
      const Ciphertext<T> ct = s.Encrypt(*holder, level);
      ASSERT_EQ(ct.seed_.has_value(), seeded);
      // Serializer value, first tag byte, and the receivers that must read it.
      struct Road {
        int serializer;
        int byte0;
      };
      // Serializer value 7 is sent under tag byte 1, like protobuf, and both the generic receiver
      // and the protobuf receiver must read it.
      for (const Road road : {Road{0, 0}, Road{1, 1}, Road{7, 1}}) {
        SCOPED_TRACE(::testing::Message() << "seeded " << seeded << " level " << level
                                          << " serializer " << road.serializer);
        const std::string sent = SendCiphertext(static_cast<WireSerializer>(road.serializer),
                                                *s.parameter, ct, false, 5);
        ASSERT_GE(sent.size(), 6u);
        EXPECT_EQ(static_cast<uint8_t>(sent[0]), road.byte0);
        EXPECT_EQ(static_cast<uint8_t>(sent[1]), 1);
        const ReceivedCiphertext<T> generic = ReceiveCiphertext(*s.parameter, sent);
        const ReceivedCiphertext<T> fixed = road.byte0 == 0
                                                ? ReceiveCiphertextCereal(*s.parameter, sent)
                                                : ReceiveCiphertextProto(*s.parameter, sent);
        // The generic receiver and the codec-specific receiver must both give back the same
        // ciphertext and the same reported fields.
        for (const ReceivedCiphertext<T>* received : {&generic, &fixed}) {
          testing::ExpectSameCiphertext(ct, received->ciphertext);
          EXPECT_EQ(received->ax_seeded, seeded);
          // The sends above pass false, so no marker is expected.
          EXPECT_FALSE(received->format_marker);
          EXPECT_EQ(received->index, 5u);
          EXPECT_EQ(received->ciphertext.GetParameters(), s.parameter->GetBasisParameters());
        }
      }
    }
  }
}

TYPED_TEST(TransferCiphertextTest, BytesAppendedToAnEnvelopeAreIgnored) {
  // Neither codec reads past the record's end: padding is not detected.
  using T = TypeParam;
  const auto& s = this->s_;
  const Ciphertext<T> ct = s.Encrypt(*s.Holder(true), s.parameter->max_level_);
  for (WireSerializer codec : {kCereal, kProto}) {
    SCOPED_TRACE(static_cast<int>(codec));
    const std::string sent = SendCiphertext(codec, *s.parameter, ct, false, 3);
    // The padding tried includes a whole second envelope, which is read as trailing bytes rather
    // than as a second record.
    for (const std::string& padding : {std::string(1, '\0'), std::string(100, '\xff'), sent}) {
      const ReceivedCiphertext<T> received = ReceiveCiphertext(*s.parameter, sent + padding);
      testing::ExpectSameCiphertext(ct, received.ciphertext);
      EXPECT_EQ(received.index, 3u);
    }
  }
}

TYPED_TEST(TransferCiphertextTest, SeededSendsAreSmallerByAWholePolynomial) {
  using T = TypeParam;
  const auto& s = this->s_;
  const int level = s.parameter->max_level_;
  const Ciphertext<T> seeded = s.Encrypt(*s.Holder(true), level);
  const Ciphertext<T> full = s.Encrypt(*s.Holder(false), level);
  for (WireSerializer codec : {kCereal, kProto}) {
    const std::string a = SendCiphertext(codec, *s.parameter, seeded, false, 0);
    const std::string b = SendCiphertext(codec, *s.parameter, full, false, 0);
    // The seeded send leaves out A's words. The full send must be larger by A's size in bytes,
    // less up to 64 bytes for what the seeded form sends in their place.
    EXPECT_GT(b.size(), a.size() + sizeof(T) * seeded.ax_.size() - 64);
  }
}

TYPED_TEST(TransferCiphertextTest, FormatMarkerAndIndexComeBack) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto holder = s.Holder(true);
  const Ciphertext<T> ct = s.Encrypt(*holder, 1);
  for (WireSerializer codec : {kCereal, kProto}) {
    // 0xFFFFFFFF checks that the index survives across its full 32-bit range.
    for (uint32_t index : {0u, 1u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(codec) << " " << index);
      const auto received =
          ReceiveCiphertext(*s.parameter, SendCiphertext(codec, *s.parameter, ct, true, index));
      EXPECT_TRUE(received.format_marker);
      EXPECT_EQ(received.index, index);
    }
    // Only the exact value 16 is the marker.
    for (uint16_t format : {uint16_t{16}, uint16_t{17}, uint16_t{48}, uint16_t{0}}) {
      // The record is altered before wrapping, which a send cannot do, so the receiver sees
      // formats that no sender produces.
      CiphertextWire<T> wire = ToPayload(ct, *s.parameter, 1, false);
      wire.format = format;
      const std::string envelope =
          WrapWireTag(codec, WireKind::kCiphertext, 3, this->Body(codec, wire));
      EXPECT_EQ(ReceiveCiphertext(*s.parameter, envelope).format_marker, format == 16);
    }
  }
}

TYPED_TEST(TransferCiphertextTest, AShortBinaryBodyThrows) {
  using T = TypeParam;
  const auto& s = this->s_;
  const Ciphertext<T> ct = s.Encrypt(*s.Holder(false), 1);
  std::string sent = SendCiphertextCereal(*s.parameter, ct, false, 0);
  sent.resize(sent.size() - 1);
  // A cereal body that ends early throws a cereal::Exception instead of ending the process; seven
  // bytes leaves one byte after the six-byte tag.
  EXPECT_THROW(ReceiveCiphertext(*s.parameter, sent), cereal::Exception);
  EXPECT_THROW(ReceiveCiphertextCereal(*s.parameter, sent.substr(0, 7)), cereal::Exception);
}

// Nothing on the wire names the word width, and a binary body is read to its
// last field before the identifier is compared: 32-bit words read as 64-bit
// ones run short in the archive reader.
TEST(TransferCiphertextWidthTest, ABinaryBodyOfNarrowerWordsRunsShortInTheReader) {
  const TransferSetup<uint32_t> narrow(testing::TinyArgs<uint32_t>());
  const TransferSetup<uint64_t> wide(testing::TinyArgs<uint64_t>());
  const std::string sent =
      SendCiphertext(kCereal, *narrow.parameter, narrow.Encrypt(*narrow.Holder(true), 1), false, 0);
  // The receiver is given the 64-bit parameter set.
  EXPECT_THROW(ReceiveCiphertext(*wide.parameter, sent), cereal::Exception);
}

TYPED_TEST(TransferCiphertextDeathTest, RefusesTagsInCheckOrder) {
  using T = TypeParam;
  const auto& s = this->s_;
  const Ciphertext<T> ct = s.Encrypt(*s.Holder(false), 1);
  const std::string cereal = SendCiphertextCereal(*s.parameter, ct, false, 0);
  const std::string proto = SendCiphertextProto(*s.parameter, ct, false, 0);
  const Parameter<T>& p = *s.parameter;

  // Each codec-specific receiver refuses the other codec's serializer byte.
  EXPECT_FAIL(ReceiveCiphertextCereal(p, proto), "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(ReceiveCiphertextProto(p, cereal), "UnwrapWireTag: serializer doesn't match");
  // Five bytes is one byte short of the six-byte tag.
  EXPECT_FAIL(ReceiveCiphertext(p, cereal.substr(0, 5)),
              "ParseWireTag: input too short for a wire tag");
  std::string bad = proto;
  // Both bytes are invalid, but the serializer error is reported, so the serializer byte is
  // checked before the kind byte, and the protobuf receiver does the same.
  bad[0] = 2;
  bad[1] = 9;
  EXPECT_FAIL(ReceiveCiphertext(p, bad), "ParseWireTag: invalid serializer byte");
  EXPECT_FAIL(ReceiveCiphertextProto(p, bad), "ParseWireTag: invalid serializer byte");
  bad[0] = 1;
  // Serializer 1 is valid, so the failure comes from kind 6 alone.
  bad[1] = 6;
  EXPECT_FAIL(ReceiveCiphertext(p, bad), "ParseWireTag: invalid kind byte");
  // Another kind: a plaintext envelope, or this body relabelled.
  for (int kind : {0, 2, 3, 4, 5}) {
    std::string relabelled = cereal;
    relabelled[1] = static_cast<char>(kind);
    EXPECT_FAIL(ReceiveCiphertext(p, relabelled), "UnwrapWireTag: wire kind doesn't match");
  }
  // A protobuf body that ends early.
  EXPECT_FAIL(ReceiveCiphertext(p, proto.substr(0, proto.size() - 1)),
              "DeserializeCiphertextProto: failed to parse");
  // The tag passes with an empty body; the codec refuses it.
  EXPECT_FAIL(ReceiveCiphertext(p, proto.substr(0, 6)),
              "DeserializeCiphertextProto: failed to parse");
}

TYPED_TEST(TransferCiphertextDeathTest, ACiphertextAtNoLevelIsNotSent) {
  using T = TypeParam;
  const auto& s = this->s_;
  // One main and one terminal prime: no level has it, nor the short base.
  Ciphertext<T> ct(NPInfo(1, 1, 0), false, s.parameter->degree_, s.parameter->GetRingType());
  // The secret is set, so the refusal can only come from the counts.
  ct.SetSecretId(s.parameter->NativeSecretId());
  for (WireSerializer codec : {kCereal, kProto}) {
    EXPECT_FAIL(SendCiphertext(codec, *s.parameter, ct, false, 0), "NPInfo not found");
  }
}

// A ciphertext never encrypted: the one NewCiphertext(NPInfo(0, 0, 0)) makes
// has the counts of no level, and neither it nor one made on a level's
// counts names a secret.
TYPED_TEST(TransferCiphertextDeathTest, ACiphertextNeverEncryptedIsNeitherSentNorDecrypted) {
  const auto& s = this->s_;
  const auto holder = s.Holder(false);
  const auto empty = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
  const auto sized = s.context->NewCiphertext(s.parameter->LevelToNP(1, 0), false);
  const std::string unset = "CheckSecret: unset secret handle (untagged container?)";
  for (WireSerializer codec : {kCereal, kProto}) {
    // For the empty ciphertext, sending reports the counts and not the unset secret, so sending
    // checks the counts first. Decryption reports the secret for both ciphertexts, so it checks
    // the secret first.
    EXPECT_FAIL(SendCiphertext(codec, *s.parameter, empty, false, 0), "NPInfo not found");
    EXPECT_FAIL(SendCiphertext(codec, *s.parameter, sized, false, 0), unset);
  }
  std::vector<double> re, im;
  EXPECT_FAIL(holder->DecryptMessage(re, im, empty), unset);
  EXPECT_FAIL(holder->DecryptMessage(re, im, sized), unset);
}

TYPED_TEST(TransferCiphertextDeathTest, PayloadChecksRunOnBothSides) {
  using T = TypeParam;
  const auto& s = this->s_;
  const Ciphertext<T> ct = s.Encrypt(*s.Holder(false), 1);
  // Another parameter set of the same shape: another identifier.
  testing::ParameterArgs<T> args = testing::TinyArgs<T>();
  // Changing only the sparse Hamming weight keeps the shape but gives another identifier, which
  // the receiver compares against the record.
  args.sparse_hamming_weight = 3;
  const Parameter<T> other = args.Build();
  for (WireSerializer codec : {kCereal, kProto}) {
    EXPECT_FAIL(ReceiveCiphertext(other, SendCiphertext(codec, *s.parameter, ct, false, 0)),
                "FromPayload: ciphertext was sent under a different parameter set");
  }
  // The true flag is the one that distinguishes this ciphertext from ct, and ToPayload refuses it
  // before anything is written.
  Ciphertext<T> with_rx(ct.GetNP(), true, s.parameter->degree_, s.parameter->GetRingType());
  EXPECT_FAIL(SendCiphertext(kProto, *s.parameter, with_rx, false, 0),
              "ToPayload: a ciphertext should be relinearized before sending");
}

// A record over no primes (np (0, 0, 0), no words) is received, tagged and
// scaled as an answer would be; decrypting it is refused, where it would
// give all zeros.
TYPED_TEST(TransferCiphertextDeathTest, AReceivedCiphertextWithoutPrimesIsNotDecrypted) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto holder = s.Holder(false);
  // Only the identifier, degree, slots, scale and secret are set. np stays (0, 0, 0) and every
  // word list stays empty, yet the receivers accept the record.
  CiphertextWire<T> wire;
  wire.id = ParameterSetId(*s.parameter);
  wire.log_degree = static_cast<uint8_t>(s.parameter->log_degree_);
  wire.num_slots = static_cast<uint32_t>(s.parameter->GetMaxNumSlots());
  wire.scale = s.parameter->GetScale(s.parameter->max_level_);
  wire.secret_id = s.parameter->NativeSecretId();
  for (WireSerializer codec : {kCereal, kProto}) {
    SCOPED_TRACE(static_cast<int>(codec));
    const ReceivedCiphertext<T> received = ReceiveCiphertext(
        *s.parameter, WrapWireTag(codec, WireKind::kCiphertext, 0, this->Body(codec, wire)));
    ASSERT_EQ(received.ciphertext.GetNP(), NPInfo(0, 0, 0));
    std::vector<double> re, im;
    EXPECT_FAIL(holder->DecryptMessage(re, im, received.ciphertext),
                "Decrypt: ciphertext has no Q primes");
  }
}

}  // namespace
}  // namespace talvorn
