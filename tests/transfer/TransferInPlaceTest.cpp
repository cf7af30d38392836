// The send and receive functions move the words in place: their bytes are
// those of ToPayload's record through the codec, and what they build is what
// FromPayload builds from the codec's record. Protobuf bodies in the form our
// writers produce are read in place; every other form, and every refused
// value, goes through the generated classes and ends as they end.
#include <gtest/gtest.h>

#include <cereal/archives/portable_binary.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/transfer/ProtoCiphertext.h"
#include "talvorn/transfer/ProtoEvaluationKey.h"
#include "talvorn/transfer/ProtoPlaintext.h"
#include "talvorn/transfer/ProtoReader.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/ProtoTestUtil.h"
#include "tests/transfer/TransferTestUtil.h"

namespace talvorn {
namespace {

using testing::kCereal;
using testing::kProto;
using testing::TransferSetup;
using transfer_internal::WrapWireTag;

// Encodes `value` as a protobuf base-128 varint: seven bits per byte, low bits first, with the
// high bit set on every byte but the last. For example, 300 gives 0xAC then 0x02, since 300 | 0x80
// keeps the low byte 0xAC and 300 >> 7 is 2.
std::string InPlaceVarint(uint64_t value) {
  std::string out;
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
  return out;
}

// Reads a varint of `bytes` at `at`, moving past it.
uint64_t InPlaceReadVarint(const std::string& bytes, size_t& at) {
  // Each byte adds its low seven bits at the next shift. bytes.at throws std::out_of_range when
  // the string ends inside a varint, so a cut message fails rather than reading past its end.
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<uint8_t>(bytes.at(at++));
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

// A message's top-level fields: number and bytes (tag and value).
std::vector<std::pair<int, std::string>> InPlaceFields(const std::string& message) {
  // Each entry keeps the field's whole bytes, tag and value, so joining the entries in order gives
  // back the message byte for byte. Only wire types 0, 1, 2 and 5 move `at` past a value.
  std::vector<std::pair<int, std::string>> fields;
  size_t at = 0;
  while (at < message.size()) {
    const size_t start = at;
    const uint64_t tag = InPlaceReadVarint(message, at);
    // The tag's low three bits are the wire type and the rest is the field number. For example,
    // tag 0x42 is field 8 with wire type 2.
    if ((tag & 7) == 0) InPlaceReadVarint(message, at);
    if ((tag & 7) == 1) at += 8;
    // Reads the length varint first, then skips that many bytes, so `at` lands just past the
    // value.
    if ((tag & 7) == 2) at += InPlaceReadVarint(message, at);
    if ((tag & 7) == 5) at += 4;
    // `start` was taken before the tag, so the substring runs from the tag to the value's end.
    fields.emplace_back(static_cast<int>(tag >> 3), message.substr(start, at - start));
  }
  return fields;
}

// The value of a length-delimited field's bytes.
std::string InPlaceDelimited(const std::string& field) {
  // Skips the tag varint and then the length varint, and returns the rest. The field must be one
  // length-delimited field as InPlaceFields splits it. For example, 0x42 0x03 'a' 'b' 'c' gives
  // "abc".
  size_t at = 0;
  InPlaceReadVarint(field, at);
  InPlaceReadVarint(field, at);
  return field.substr(at);
}

// Concatenates the fields' bytes in the given order, which is the inverse of InPlaceFields.
std::string InPlaceJoin(const std::vector<std::pair<int, std::string>>& fields) {
  std::string out;
  for (const auto& field : fields) out += field.second;
  return out;
}

// The body of a message: its length, then the message.
std::string InPlaceBody(const std::string& message) {
  // A length prefix followed by the message. Bytes appended after this lie outside the length,
  // which is how the trailing-bytes case is built.
  return InPlaceVarint(message.size()) + message;
}

template <typename T>
class TransferInPlaceTest : public ::testing::Test {
 protected:
  // Builds two holders, seeded first and then unseeded. Each prepares the rotation key of index 1
  // at the maximum level, preferring the default key. The tests rely on this order: holders_[0] is
  // seeded and holders_[1] is not.
  TransferInPlaceTest() : s_(testing::TinyArgs<T>()) {
    for (bool seeded : {true, false}) {
      auto holder = std::make_unique<UserInterface<T>>(s_.context, seeded, prng::kShake128, true,
                                                       std::nullopt);
      EvkRequest request;
      request.AddRequest(1, s_.parameter->max_level_, KeyMode::kPreferDefaultKey, -1);
      holder->PrepareRotationKey(request, s_.parameter->NativeSecretId(), false);
      holders_.push_back(std::move(holder));
    }
  }

  // The setup's parameter, dereferenced.
  const Parameter<T>& P() const { return *s_.parameter; }

  // A body read back the way the codecs' records are: from a stream.
  template <typename Read>
  static auto ReadBody(const std::string& envelope, Read read) {
    // Drops the envelope's kWireTagBytes header and hands the rest to `read` as a stream, so the
    // record is read exactly as a codec reads its own bytes.
    std::istringstream in(envelope.substr(kWireTagBytes));
    return read(in);
  }

  TransferSetup<T> s_;
  // Each holder owns its keys for the whole test, and the tests iterate its key map.
  std::vector<std::unique_ptr<UserInterface<T>>> holders_;  // seeded, then not
};
TYPED_TEST_SUITE(TransferInPlaceTest, testing::WordTypes);

// A second suite name ending in DeathTest, which gtest runs before the other suites.
template <typename T>
using TransferInPlaceDeathTest = TransferInPlaceTest<T>;
TYPED_TEST_SUITE(TransferInPlaceDeathTest, testing::WordTypes);

// Every key of a seeded and an unseeded holder: the envelope carries the
// codec's bytes of ToPayload's record, is read in place when it is a
// protobuf body, and gives the key FromPayload gives from the record.
TYPED_TEST(TransferInPlaceTest, KeysTravelAsTheirRecords) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  // Only the key at this index goes through the sparse-to-dense functions; every other index goes
  // through the evaluation-key ones.
  constexpr int32_t kStd = EvkMap<T>::kSparseToDenseKeyIndex;
  // Runs every key of both holders through both codecs, so each key is checked twice per holder.
  for (const auto& holder : this->holders_) {
    for (const auto& [index, key] : holder->GetEvkMap()) {
      for (WireSerializer codec : {kCereal, kProto}) {
        SCOPED_TRACE(::testing::Message() << "seeded " << key.seed_.at(0).has_value() << " key "
                                          << index.index << " codec " << static_cast<int>(codec));
        // Receives the codec's own serialization of ToPayload's record, which is the bytes the
        // send must reproduce.
        std::ostringstream body;
        if (index.index == kStd) {
          const SparseToDenseKeyWire<T> wire = ToSparseToDenseKeyPayload(key, p);
          codec == kCereal ? SerializeSparseToDenseKeyCereal(body, wire)
                           : SerializeSparseToDenseKeyProto(body, wire);
          const std::string sent = SendSparseToDenseKey(codec, p, key);
          // Byte-for-byte equality with the record path, with the envelope's index 0, so the
          // sender may not build different bytes.
          ASSERT_EQ(sent, WrapWireTag(codec, WireKind::kSparseToDenseKey, 0, body.str()));
          // The record is read back from the sent bytes themselves. FromPayload of that record is
          // the key the receiver must build.
          const auto record = this->ReadBody(sent, [&](std::istream& in) {
            return codec == kCereal ? DeserializeSparseToDenseKeyCereal<T>(in)
                                    : DeserializeSparseToDenseKeyProto<T>(in);
          });
          testing::ExpectSameKeyRows(FromSparseToDenseKeyPayload(record, p),
                                     ReceiveSparseToDenseKey(p, sent));
          // The writers' protobuf form must be accepted by the in-place reader; an empty optional
          // would mean it declined.
          if (codec == kProto) {
            EXPECT_TRUE(detail::ReadSparseToDenseKeyProtoInPlace<T>(sent.data() + kWireTagBytes,
                                                                    sent.data() + sent.size())
                            .has_value());
          }
        } else {
          const EvaluationKeyWire<T> wire = ToPayload(key, p, index.index);
          codec == kCereal ? SerializeEvaluationKeyCereal(body, wire)
                           : SerializeEvaluationKeyProto(body, wire);
          const std::string sent = SendEvaluationKey(codec, p, key, index.index);
          ASSERT_EQ(sent, WrapWireTag(codec, WireKind::kEvaluationKey, 0, body.str()));
          const auto record = this->ReadBody(sent, [&](std::istream& in) {
            return codec == kCereal ? DeserializeEvaluationKeyCereal<T>(in)
                                    : DeserializeEvaluationKeyProto<T>(in);
          });
          testing::ExpectSameKeyRows(FromPayload(record, p), ReceiveEvaluationKey(p, sent).key);
          if (codec == kProto) {
            EXPECT_TRUE(detail::ReadEvaluationKeyProtoInPlace<T>(sent.data() + kWireTagBytes,
                                                                 sent.data() + sent.size())
                            .has_value());
          }
        }
      }
    }
  }
}

// Seeded and full ciphertexts, little- and big-endian archives: the object
// FromPayload builds from the codec's record, with the same flags.
TYPED_TEST(TransferInPlaceTest, CiphertextsAreBuiltAsFromTheirRecords) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  for (const auto& holder : this->holders_) {
    const Ciphertext<T> ct = this->s_.Encrypt(*holder, p.max_level_);
    // The same true flag is given to both senders below, so their bodies should read back to this
    // record.
    const CiphertextWire<T> wire = ToPayload(ct, p, p.max_level_, true);
    // A third body, written by hand as a big-endian portable archive and wrapped under the cereal
    // tag. It must read to the same record and the same ciphertext.
    std::ostringstream big_endian;
    {
      cereal::PortableBinaryOutputArchive ar(
          big_endian, cereal::PortableBinaryOutputArchive::Options::BigEndian());
      ar(wire);
    }
    // All three envelopes carry index 5, which the receiver must report.
    const std::string envelopes[] = {
        SendCiphertextCereal(p, ct, true, 5), SendCiphertextProto(p, ct, true, 5),
        WrapWireTag(kCereal, WireKind::kCiphertext, 5, big_endian.str())};
    for (const std::string& sent : envelopes) {
      // The envelope's first byte is the codec: 0 for cereal and 1 for protobuf, as the reads
      // below choose.
      SCOPED_TRACE(::testing::Message()
                   << "seeded " << ct.seed_.has_value() << " codec " << static_cast<int>(sent[0])
                   << " header " << static_cast<int>(sent[6]));
      const auto record = this->ReadBody(sent, [&](std::istream& in) {
        // Picks the record reader from that codec byte, so the hand-wrapped big-endian envelope is
        // read by the cereal reader.
        return sent[0] == 0 ? DeserializeCiphertextCereal<T>(in)
                            : DeserializeCiphertextProto<T>(in);
      });
      // Holds for the big-endian body too, because the portable archive records its own byte
      // order.
      EXPECT_EQ(record, wire);
      if (sent[0] == 1) {
        EXPECT_TRUE(detail::ReadCiphertextProtoInPlace<T>(sent.data() + kWireTagBytes,
                                                          sent.data() + sent.size())
                        .has_value());
      }
      // The received ciphertext must match what FromPayload builds from the record.
      const ReceivedCiphertext<T> received = ReceiveCiphertext(p, sent);
      testing::ExpectSameCiphertext(FromPayload(record, p), received.ciphertext);
      // The flags come from the envelope and body: the marker from the true flag, the A part's
      // seed from the ciphertext, and the index 5.
      EXPECT_TRUE(received.format_marker);
      EXPECT_EQ(received.ax_seeded, ct.seed_.has_value());
      EXPECT_EQ(received.index, 5u);
    }
  }
}

// A plaintext with aux limbs, both codecs: the record path's bytes, and the
// plaintext FromPayload builds from the codec's record.
TYPED_TEST(TransferInPlaceTest, PlaintextsTravelAsTheirRecords) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  std::vector<double> re, im;
  this->s_.Values(4, re, im);
  // Encodes at the maximum level with that level's scale, so the record carries every limb the
  // level has.
  Plaintext<T> pt = this->s_.context->NewPlaintext(NPInfo(0, 0, 0));
  const Encoder<T>& encoder = this->s_.context->GetEncoder();
  encoder.EncodeSlots(pt, p.max_level_, encoder.GetScale(p.max_level_), re, im, 1, 0);
  const PlaintextWire<T> wire = ToPayload(pt, p, p.max_level_);
  for (WireSerializer codec : {kCereal, kProto}) {
    SCOPED_TRACE(static_cast<int>(codec));
    std::ostringstream body;
    codec == kCereal ? SerializePlaintextCereal(body, wire) : SerializePlaintextProto(body, wire);
    // Index 9 differs from the key tests' 0, so the envelope's index is seen to travel.
    const std::string sent = SendPlaintext(codec, p, pt, p.max_level_, 9);
    ASSERT_EQ(sent, WrapWireTag(codec, WireKind::kPlaintext, 9, body.str()));
    const auto record = this->ReadBody(sent, [&](std::istream& in) {
      return codec == kCereal ? DeserializePlaintextCereal<T>(in)
                              : DeserializePlaintextProto<T>(in);
    });
    EXPECT_EQ(record, wire);
    const Plaintext<T> expected = FromPayload(record, p);
    const Indexed<Plaintext<T>> received = ReceivePlaintext(p, sent);
    EXPECT_EQ(received.index, 9u);
    // Compares scale, slot count and host words one by one rather than whole objects.
    EXPECT_EQ(received.value.GetScale(), expected.GetScale());
    EXPECT_EQ(received.value.GetNumSlots(), expected.GetNumSlots());
    EXPECT_TRUE(testing::HostWords(received.value.Buffer()) ==
                testing::HostWords(expected.Buffer()));
    if (codec == kProto) {
      EXPECT_TRUE(detail::ReadPlaintextProtoInPlace<T>(sent.data() + kWireTagBytes,
                                                       sent.data() + sent.size())
                      .has_value());
    }
  }
}

// An archive read in place from a stream that cannot lend its bytes reads
// its words into storage of its own: the same ciphertext, and a short body
// raises the same exception as the record's reader.
TYPED_TEST(TransferInPlaceTest, ArchivesReadInPlaceFromAnyStream) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  const Ciphertext<T> ct = this->s_.Encrypt(*this->holders_[1], p.max_level_);
  // An unseeded sender body without its envelope tag. An istringstream cannot hand out its buffer,
  // so the in-place reader must copy the words.
  const std::string body = SendCiphertextCereal(p, ct, false, 0).substr(kWireTagBytes);
  std::istringstream in(body);
  // The words read into its own storage must rebuild the encrypted ciphertext.
  testing::ExpectSameCiphertext(ct, FromPayload(DeserializeCiphertextCerealInPlace<T>(in), p));
  // Returns the what() of a cereal::Exception, or "no exception". Any other exception escapes and
  // fails the test.
  const auto error = [](const std::string& bytes, auto read) {
    std::istringstream cut(bytes);
    try {
      read(cut);
    } catch (const cereal::Exception& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  // Three cuts: one byte short, one word short, and half. For example, a body of 1000 bytes with
  // an 8-byte word is cut to 999, 992 and 500 bytes.
  for (size_t cut : {body.size() - 1, body.size() - sizeof(T), body.size() / 2}) {
    SCOPED_TRACE(cut);
    const std::string shorter = body.substr(0, cut);
    // The record reader's message is the reference. The in-place reader and the receiver must
    // raise the identical text.
    const std::string expected =
        error(shorter, [](std::istream& s) { DeserializeCiphertextCereal<T>(s); });
    EXPECT_EQ(error(shorter, [](std::istream& s) { DeserializeCiphertextCerealInPlace<T>(s); }),
              expected);
    // The receiver reads from the envelope's own bytes. If it does not throw, `lent` stays empty
    // and cannot equal `expected`.
    std::string lent;
    try {
      ReceiveCiphertextCereal(p, WrapWireTag(kCereal, WireKind::kCiphertext, 0, shorter));
    } catch (const cereal::Exception& e) {
      lent = e.what();
    }
    EXPECT_EQ(lent, expected);
  }
}

// Forms of the same ciphertext that the generated classes accept but our
// writers never produce: the in-place reader declines each, and the
// receiver still builds the sent ciphertext.
TYPED_TEST(TransferInPlaceTest, OtherProtobufFormsGoThroughTheGeneratedClasses) {
  using T = TypeParam;
  // Every case below encodes this one unseeded ciphertext, so each must receive as `ct`.
  const Parameter<T>& p = this->P();
  const Ciphertext<T> ct = this->s_.Encrypt(*this->holders_[1], p.max_level_);
  const std::string sent = SendCiphertextProto(p, ct, false, 0);
  // Strips the envelope tag and the body's framing, leaving the message's top-level fields.
  const auto fields = InPlaceFields(testing::Unframe(sent.substr(kWireTagBytes)));
  // The fields with number `number` replaced by `replacement`.
  const auto with = [&](int number, const std::vector<std::string>& replacement) {
    std::string out;
    for (const auto& [n, bytes] : fields) {
      if (n != number) out += bytes;
      if (n == number) {
        for (const std::string& r : replacement) out += r;
      }
    }
    return out;
  };
  // Returns the first field with `number`. If there is none, it records a failure and returns an
  // empty string.
  const auto field = [&](int number) {
    for (const auto& [n, bytes] : fields) {
      if (n == number) return bytes;
    }
    ADD_FAILURE() << "no field " << number;
    return std::string();
  };
  // A field number times eight plus the wire type. For example, tag(9, 0) is 72 and tag(15, 0) is
  // 120.
  const auto tag = [](int number, int type) { return InPlaceVarint(number * 8 + type); };
  const auto delimited = [&](int number, const std::string& value) {
    return tag(number, 2) + InPlaceVarint(value.size()) + value;
  };
  // id, log_degree and num_slots are never zero here, so always written.
  std::string longer_id = field(1);
  // Sets the continuation bit on the varint's last byte and appends a zero byte. The value is
  // unchanged but takes one byte more: 0x05 becomes 0x85 0x00, which still reads as 5.
  longer_id.back() = static_cast<char>(longer_id.back() | 0x80);
  longer_id += '\0';
  std::string unpacked;
  // Writes the values 0 to GetNumQ() - 1 as one varint field per element, where the writers pack
  // them into one length-delimited field.
  for (int i = 0; i < ct.GetNP().GetNumQ(); ++i) unpacked += tag(9, 0) + InPlaceVarint(i);
  // The fields inside field 8. At least two are needed to split it into two pieces, which the
  // generated parser merges back into one message.
  const auto np = InPlaceFields(InPlaceDelimited(field(8)));
  ASSERT_GE(np.size(), 2u);
  // A seed member wrapped twice in field 1, and the A part's original member after it. The
  // generated parser keeps the last oneof member it reads, which is the original.
  const std::string seed = delimited(1, delimited(1, std::string(32, '\x11')));
  const std::string both_members = seed + InPlaceDelimited(field(14));
  struct Case {
    const char* name;
    std::string message;
    std::string trailing;
  };
  // Each message carries the same values as the writers' form in another protobuf layout. A field
  // with a known number but another wire type is kept by the generated classes as an unknown
  // field, and the original field 3 follows it.
  const Case cases[] = {
      {"fields out of order", with(1, {}) + field(1), ""},
      {"a field twice", with(1, {field(1), field(1)}), ""},
      {"an unknown field", InPlaceJoin(fields) + tag(15, 0) + InPlaceVarint(7), ""},
      {"a longer varint", with(1, {longer_id}), ""},
      {"a known number with another wire type", with(3, {tag(3, 5) + "abcd", field(3)}), ""},
      {"an unpacked list", with(9, {unpacked}), ""},
      {"np in two pieces",
       with(8, {delimited(8, np[0].second), delimited(8, InPlaceJoin({np.begin() + 1, np.end()}))}),
       ""},
      {"both members of the A part", with(14, {delimited(14, both_members)}), ""},
      {"bytes after the body", InPlaceJoin(fields), std::string("\x08\x01", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing bytes follow the length-prefixed message and are not counted in its length.
    const std::string body = InPlaceBody(c.message) + c.trailing;
    // Every case is declined in place, then received through the generated classes as the original
    // ciphertext.
    EXPECT_FALSE(
        detail::ReadCiphertextProtoInPlace<T>(body.data(), body.data() + body.size()).has_value());
    const ReceivedCiphertext<T> received =
        ReceiveCiphertextProto(p, WrapWireTag(kProto, WireKind::kCiphertext, 0, body));
    testing::ExpectSameCiphertext(ct, received.ciphertext);
  }
}

// Bodies in the writers' form whose values FromProto refuses: the in-place
// reader declines them, and the receiver fails with FromProto's message.
TYPED_TEST(TransferInPlaceDeathTest, RefusedValuesEndAsInTheGeneratedPath) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  const Ciphertext<T> ct = this->s_.Encrypt(*this->holders_[0], p.max_level_);
  // A seeded ciphertext in its generated-class form; each case below changes one field of a copy.
  const proto::Ciphertext good = ToProto(ToPayload(ct, p, p.max_level_, false));
  struct Case {
    const char* name;
    void (*change)(proto::Ciphertext&);
    const char* message;
  };
  // Each change sets a value that FromProto refuses, paired with the message it fails with.
  const Case cases[] = {
      {"log_degree", [](proto::Ciphertext& m) { m.set_log_degree(256); },
       "FromProto: log_degree out of range"},
      {"secret_id", [](proto::Ciphertext& m) { m.set_secret_id(128); },
       "FromProto: secret_id out of range"},
      {"format", [](proto::Ciphertext& m) { m.set_format(1 << 16); },
       "FromProto: format out of range"},
      {"limb index", [](proto::Ciphertext& m) { m.set_limb_indices(0, 256); },
       "FromProto: limb_indices out of range"},
      {"negative count", [](proto::Ciphertext& m) { m.mutable_np()->set_num_ter(-1); },
       "Negative num_ter given"},
      {"bx bytes", [](proto::Ciphertext& m) { m.mutable_bx()->push_back('x'); },
       "FromProtoBytes: byte length isn't a multiple of sizeof(word)"},
      {"no A part", [](proto::Ciphertext& m) { m.clear_ax(); },
       "FromProto(AxWire): payload oneof not set"},
      {"seed length", [](proto::Ciphertext& m) { m.mutable_ax()->mutable_seed()->set_seed("x"); },
       "FromProto(SeedInfo): wrong seed length"},
      {"backend", [](proto::Ciphertext& m) { m.mutable_ax()->mutable_seed()->set_backend(4); },
       "FromProto(SeedInfo): backend out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so only that case's change is present.
    proto::Ciphertext m = good;
    c.change(m);
    // Frames the message in the writers' form, so only the value is what gets it refused.
    const std::string body = testing::Frame(m);
    EXPECT_FALSE(
        detail::ReadCiphertextProtoInPlace<T>(body.data(), body.data() + body.size()).has_value());
    // The receive must fail with FromProto's own message, as it does when the generated classes
    // read the body.
    EXPECT_FAIL(ReceiveCiphertext(p, WrapWireTag(kProto, WireKind::kCiphertext, 0, body)),
                c.message);
  }
  // The key readers decline in the same way.
  const EvaluationKey<T>& key = this->holders_[0]->GetEvkMap().at(
      EvkIndex{EvkMap<T>::kMultiplicationKeyIndex, p.NativeSecretId()});
  // The multiplication key of the native secret, read from the seeded holder.
  proto::EvaluationKey m = ToProto(ToPayload(key, p, EvkMap<T>::kMultiplicationKeyIndex));
  // A secret_id out of range on the negative side; the in-place key reader must decline it too.
  m.set_secret_id(-129);
  const std::string body = testing::Frame(m);
  EXPECT_FALSE(
      detail::ReadEvaluationKeyProtoInPlace<T>(body.data(), body.data() + body.size()).has_value());
  EXPECT_FAIL(ReceiveEvaluationKey(p, WrapWireTag(kProto, WireKind::kEvaluationKey, 0, body)),
              "FromProto: secret_id out of range");
}

}  // namespace
}  // namespace talvorn
