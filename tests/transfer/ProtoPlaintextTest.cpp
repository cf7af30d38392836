/*
 * Round trips plaintext and plain-value records through their protobuf bodies for each word type,
 * and pins down which bodies and fields the readers refuse. Records go out through the Serialize
 * functions into a string stream and come back through the Deserialize functions, or are converted
 * straight from generated messages with FromProto. Doubles are compared by bit pattern, so signed
 * zeros and NaN payloads must survive unchanged. Peer-decoding tests check the bytes against
 * protoc's raw decoding and are skipped when protoc is missing. Death tests expect a named failure
 * for out-of-range fields, truncated bodies, failing streams and lists past the size ceiling.
 */
#include "talvorn/transfer/ProtoPlaintext.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/ProtoTestUtil.h"

namespace talvorn {
namespace {

// A record with every field nonzero, so that no field is dropped as a proto3 default. mx holds 48
// words, a count StreamRefusals relies on when it cuts the body.
template <typename T>
PlaintextWire<T> SamplePlaintext() {
  PlaintextWire<T> w;
  w.id = 0xfedcba98;
  w.log_degree = 4;
  w.num_slots = 8;
  w.current_level = 1;
  w.scale = 0x1p30;
  w.np = NPInfo(2, 0, 1);
  w.mx = testing::RandomWords<T>(48, 3);
  return w;
}

template <typename T>
void ExpectSameRecord(const PlaintextWire<T>& a, const PlaintextWire<T>& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.log_degree, b.log_degree);
  EXPECT_EQ(a.num_slots, b.num_slots);
  EXPECT_EQ(a.current_level, b.current_level);
  EXPECT_EQ(std::bit_cast<uint64_t>(a.scale), std::bit_cast<uint64_t>(b.scale));
  EXPECT_EQ(a.np.num_main, b.np.num_main);
  EXPECT_EQ(a.np.num_ter, b.np.num_ter);
  EXPECT_EQ(a.np.num_aux, b.np.num_aux);
  EXPECT_EQ(a.mx, b.mx);
}

// Turns doubles into their bit patterns, so that vector equality tells -0.0 from 0.0 and compares
// NaNs by payload.
std::vector<uint64_t> Bits(const std::vector<double>& values) {
  std::vector<uint64_t> bits;
  for (double v : values) bits.push_back(std::bit_cast<uint64_t>(v));
  return bits;
}

void ExpectSameRecord(const PlainValuesWire& a, const PlainValuesWire& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.current_level, b.current_level);
  EXPECT_EQ(a.num_aux, b.num_aux);
  EXPECT_EQ(a.slot_period, b.slot_period);
  EXPECT_EQ(Bits(a.real), Bits(b.real));
  EXPECT_EQ(Bits(a.imag), Bits(b.imag));
}

// Serializes a record into the whole body the sender writes. BodyAsAPeerDecodesIt passes it
// through Unframe before decoding it raw.
template <typename T>
std::string Body(const PlaintextWire<T>& w) {
  std::ostringstream out;
  SerializePlaintextProto(out, w);
  return out.str();
}

std::string Body(const PlainValuesWire& w) {
  std::ostringstream out;
  SerializePlainValuesProto(out, w);
  return out.str();
}

template <typename T>
PlaintextWire<T> ReadPlaintext(const std::string& body) {
  std::istringstream in(body);
  return DeserializePlaintextProto<T>(in);
}

PlainValuesWire ReadPlainValues(const std::string& body) {
  std::istringstream in(body);
  return DeserializePlainValuesProto(in);
}

// Values chosen so a lossy path shows: both signed zeros, infinities, a NaN with a payload, the
// smallest negative subnormal, a value near the double maximum, and slot_period at the uint32
// maximum.
PlainValuesWire SampleValues() {
  PlainValuesWire w;
  w.id = 77;
  w.current_level = 3;
  w.num_aux = 1;
  w.slot_period = 0xffffffffu;
  const double nan_payload = std::bit_cast<double>(uint64_t{0x7ff4000000000123});
  w.real = {1.5,         -0.0,
            0.0,         std::numeric_limits<double>::infinity(),
            nan_payload, -std::numeric_limits<double>::denorm_min(),
            1e308};
  w.imag = {-2.25, -std::numeric_limits<double>::infinity(),
            std::bit_cast<double>(uint64_t{0xfff8000000000001})};
  return w;
}

template <typename T>
class ProtoPlaintextTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoPlaintextTest, testing::WordTypes);
template <typename T>
class ProtoPlaintextDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoPlaintextDeathTest, testing::WordTypes);

TYPED_TEST(ProtoPlaintextTest, RoundTrip) {
  using T = TypeParam;
  PlaintextWire<T> w = SamplePlaintext<T>();
  ExpectSameRecord(ReadPlaintext<T>(Body(w)), w);
  // The second pass puts both byte-sized fields at 255; RefusalsInFieldOrder shows 256 refused. It
  // also sends -0.0, whose nonzero bit pattern protobuf still writes, together with an empty mx.
  w.log_degree = 255;
  w.current_level = 255;
  w.scale = -0.0;
  w.mx.clear();
  ExpectSameRecord(ReadPlaintext<T>(Body(w)), w);

  // Absent fields: zero counts, an empty mx, scale 0.0 (not the default 1.0).
  const PlaintextWire<T> empty = FromProto<T>(proto::Plaintext());
  EXPECT_EQ(empty.scale, 0.0);
  EXPECT_EQ(empty.np.num_main + empty.np.num_ter + empty.np.num_aux, 0);
  EXPECT_TRUE(empty.mx.empty());
}

TYPED_TEST(ProtoPlaintextTest, BodyAsAPeerDecodesIt) {
  using T = TypeParam;
  if (!testing::HaveProtoc()) GTEST_SKIP() << "protoc not installed";
  PlaintextWire<T> w;
  w.id = 3;
  w.log_degree = 1;
  w.num_slots = 1;
  w.current_level = 0;
  w.scale = 1.0;
  w.np = NPInfo(1, 0, 0);
  w.mx = {0x100, 0x200};
  // mx is each word's bytes in little-endian order, sizeof(T) bytes per word. So 0x100 becomes 00
  // 01 followed by zeros, and 0x200 becomes 00 02 followed by zeros.
  const std::string mx = sizeof(T) == 4 ? "\\000\\001\\000\\000\\000\\002\\000\\000"
                                        : "\\000\\001\\000\\000\\000\\000\\000\\000"
                                          "\\000\\002\\000\\000\\000\\000\\000\\000";
  // current_level is 0, the proto3 default, so field 4 is missing from the decoding. scale 1.0
  // appears as its fixed64 bit pattern, and np shows only num_main, its one nonzero count.
  EXPECT_EQ(testing::DecodeRaw(testing::Unframe(Body(w))),
            "1: 3\n2: 1\n3: 1\n5: 0x3ff0000000000000\n6 {\n  1: 1\n}\n7: \"" + mx + "\"\n");
}

TYPED_TEST(ProtoPlaintextDeathTest, RefusalsInFieldOrder) {
  using T = TypeParam;
  // The message starts with every checked field invalid. Each step expects the refusal of the
  // earliest bad field and then mends it, so any change in the order of FromProto's checks fails
  // here.
  proto::Plaintext m;
  m.set_log_degree(256);
  m.set_current_level(256);
  m.mutable_np()->set_num_main(-1);
  m.mutable_np()->set_num_ter(-1);
  m.mutable_np()->set_num_aux(-1);
  // sizeof(T) - 1 bytes is one byte short of a whole word for either word type.
  m.set_mx(std::string(sizeof(T) - 1, 'm'));
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"FromProto: log_degree out of range", [&] { m.set_log_degree(0); }},
      {"FromProto: current_level out of range", [&] { m.set_current_level(255); }},
      {"Negative num_main given", [&] { m.mutable_np()->set_num_main(1); }},
      {"Negative num_ter given", [&] { m.mutable_np()->set_num_ter(1); }},
      {"Negative num_aux given", [&] { m.mutable_np()->set_num_aux(1); }},
      {"FromProtoBytes: byte length isn't a multiple of sizeof(word)",
       [&] { m.set_mx(std::string(sizeof(T), 'm')); }},
  };
  for (const auto& [message, mend] : steps) {
    SCOPED_TRACE(message);
    EXPECT_FAIL(FromProto<T>(m), message);
    mend();
  }
  // With every field mended, sizeof(T) bytes of mx convert to exactly one word.
  EXPECT_EQ(FromProto<T>(m).mx.size(), 1u);
}

TYPED_TEST(ProtoPlaintextDeathTest, StreamRefusals) {
  using T = TypeParam;
  // An empty body is refused rather than read as an all-default record.
  EXPECT_FAIL(ReadPlaintext<T>(""), "DeserializePlaintextProto: failed to parse");
  std::ostringstream refusing;
  // badbit makes every write to the stream fail, so both serializers must report the failure
  // rather than return quietly.
  refusing.setstate(std::ios::badbit);
  EXPECT_FAIL(SerializePlaintextProto(refusing, SamplePlaintext<T>()),
              "SerializePlaintextProto: failed to serialize");
  EXPECT_FAIL(SerializePlainValuesProto(refusing, SampleValues()),
              "SerializePlainValuesProto: failed to serialize");
  const std::string body = Body(SamplePlaintext<T>());
  // Cut before mx (tag 3A, a two-byte length, 48 words): the words of the
  // plaintext must not silently vanish.
  const std::string head = body.substr(0, body.size() - (3 + 48 * sizeof(T)));
  // The byte at the cut must be mx's tag. 0x3A is field 7 with wire type 2 (7 << 3 | 2). The
  // length takes two varint bytes because 48 words make 192 or 384 bytes, both between 128 and
  // 16383.
  ASSERT_EQ(static_cast<unsigned char>(body[head.size()]), 0x3A);
  EXPECT_FAIL(ReadPlaintext<T>(head), "DeserializePlaintextProto: failed to parse");
}

TEST(ProtoPlainValuesTest, RoundTripBitForBit) {
  PlainValuesWire w = SampleValues();
  ExpectSameRecord(ReadPlainValues(Body(w)), w);
  // Clearing imag checks that an empty list comes back empty rather than absent or defaulted.
  w.imag.clear();
  ExpectSameRecord(ReadPlainValues(Body(w)), w);
  // The last pass empties real instead, with both byte-sized fields at their largest accepted
  // value.
  w.current_level = 255;
  w.num_aux = 255;
  w.real.clear();
  w.imag = {1.0, 2.0};
  ExpectSameRecord(ReadPlainValues(Body(w)), w);
  // A message with no field set converts to a default-constructed record.
  ExpectSameRecord(FromProto(proto::PlainValues()), PlainValuesWire());
}

TEST(ProtoPlainValuesTest, BodyAsAPeerDecodesIt) {
  if (!testing::HaveProtoc()) GTEST_SKIP() << "protoc not installed";
  PlainValuesWire w;
  w.id = 9;
  w.current_level = 4;
  w.num_aux = 1;
  w.slot_period = 8;
  w.real = {1.5, -0.0};
  w.imag = {2.0};
  // Fields 5 and 6 are the packed doubles, eight little-endian bytes each. -0.0 is all zero except
  // its last byte, which holds the sign.
  EXPECT_EQ(testing::DecodeRaw(testing::Unframe(Body(w))),
            "1: 9\n2: 4\n3: 1\n4: 8\n"
            "5: \"\\000\\000\\000\\000\\000\\000\\370?\\000\\000\\000\\000\\000\\000\\000\\200\"\n"
            "6: \"\\000\\000\\000\\000\\000\\000\\000@\"\n");
}

TEST(ProtoPlainValuesDeathTest, Refusals) {
  // current_level is checked before num_aux. With both at 256 the first refusal names
  // current_level, and only after it is mended to 255 does num_aux's refusal show.
  proto::PlainValues m;
  m.set_current_level(256);
  m.set_num_aux(256);
  EXPECT_FAIL(FromProto(m), "FromProto: current_level out of range");
  m.set_current_level(255);
  EXPECT_FAIL(FromProto(m), "FromProto: num_aux out of range");
  m.set_num_aux(255);
  EXPECT_EQ(FromProto(m).num_aux, 255);

  EXPECT_FAIL(ReadPlainValues(""), "DeserializePlainValuesProto: failed to parse");
  // Cut before imag: the imaginary parts must not silently vanish.
  PlainValuesWire w = SampleValues();
  const std::string body = Body(w);
  // The cut removes field 6 whole: one tag byte, a one-byte length (3 doubles are 24 bytes) and
  // the 24 bytes themselves.
  EXPECT_FAIL(ReadPlainValues(body.substr(0, body.size() - (2 + 8 * w.imag.size()))),
              "DeserializePlainValuesProto: failed to parse");
}

TEST(ProtoPlainValuesDeathTest, CeilingOfEachList) {
  // 2^26 + 1 values in one list: refused by the converter, before either
  // list is copied. (Such a message is past the body limit: no sender makes
  // it and no parse accepts it.)
  auto with = [](bool real) {
    proto::PlainValues m;
    auto* list = real ? m.mutable_real() : m.mutable_imag();
    // One value past 2^26 in a single list while the other list stays empty, so the count alone is
    // what gets refused.
    list->Resize((1 << 26) + 1, 0.5);
    FromProto(m);
  };
  EXPECT_FAIL(with(true), "FromProto(PlainValues): real exceeds sane ceiling");
  EXPECT_FAIL(with(false), "FromProto(PlainValues): imag exceeds sane ceiling");
}

TEST(ProtoPlainValuesDeathTest, SenderRefusesABodyPastTheReadersLimit) {
  // 2^26 doubles are 512 MiB: the packed field alone passes 2^29 bytes.
  auto send = [] {
    PlainValuesWire w;
    w.real.assign(std::size_t{1} << 26, 0.25);
    std::ostringstream out;
    SerializePlainValuesProto(out, w);
  };
  // 2^26 doubles × 8 bytes = 2^29 = 536870912 bytes of packed data. One tag byte and a five-byte
  // length varint bring the total to 536870918; every other field is zero and omitted.
  EXPECT_FAIL(send(),
              "SerializePlainValuesProto: message of 536870918 bytes exceeds the protobuf body "
              "limit of 536870912 bytes (length prefix included)");
}

}  // namespace
}  // namespace talvorn
