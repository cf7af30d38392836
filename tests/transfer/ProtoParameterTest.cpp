/*
 * Checks that the scheme parameter record survives its protobuf message and stream body for each
 * word type, and pins the raw bytes a peer sees. SampleParameter fills every field with mixed
 * signs and prime sizes, ExpectSameRecord compares each field, and Body and ReadParameter wrap the
 * stream serializer and deserializer. The level-config packing is tested on its own. The death
 * tests break every checked field of one message and mend them in turn, so each refusal must name
 * the earliest broken field.
 */
#include "talvorn/transfer/ProtoParameter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/ProtoTestUtil.h"

namespace talvorn {
namespace {

using testing::Bytes;
using testing::Hex;

template <typename T>
ParameterWire<T> SampleParameter() {
  ParameterWire<T> w;
  w.id = 0x12345678;
  w.log_degree = 13;
  w.ring_type = 1;
  w.log_default_scale = 40;
  w.default_encryption_level = 2;
  w.level_config = {{1, 0}, {2, 0}, {3, 1}};
  // The small primes 97 and 193 sit beside ones just under 2^31, so words with zero high bytes
  // also round-trip.
  w.main_primes = {static_cast<T>(0x7fffd801), static_cast<T>(0x7fffc001), 97};
  w.terminal_primes = {static_cast<T>(0x3fffb001)};
  w.aux_primes = {static_cast<T>(0x7fff4001), 193};
  w.additional_base_main = 1;
  w.additional_base_ter = 0;
  w.default_num_aux = 2;
  // Negative settings sit among positive ones, so each signed field's sign survives the trip.
  w.max_key_switch_aux = -3;
  w.level_specific_ks = false;
  // 218 << 16 | 0x8000 is 14319616, a value that needs more than 16 bits.
  w.max_log_pq = 218 << 16 | 0x8000;
  w.dense_hamming_weight = 192;
  w.has_level_split = true;
  w.sparse_hamming_weight = 32;
  w.level_split_first = -1;
  w.level_split_second = 2;
  return w;
}

template <typename T>
void ExpectSameRecord(const ParameterWire<T>& a, const ParameterWire<T>& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.log_degree, b.log_degree);
  EXPECT_EQ(a.ring_type, b.ring_type);
  EXPECT_EQ(a.log_default_scale, b.log_default_scale);
  EXPECT_EQ(a.default_encryption_level, b.default_encryption_level);
  EXPECT_EQ(a.level_config, b.level_config);
  EXPECT_EQ(a.main_primes, b.main_primes);
  EXPECT_EQ(a.terminal_primes, b.terminal_primes);
  EXPECT_EQ(a.aux_primes, b.aux_primes);
  EXPECT_EQ(a.additional_base_main, b.additional_base_main);
  EXPECT_EQ(a.additional_base_ter, b.additional_base_ter);
  EXPECT_EQ(a.default_num_aux, b.default_num_aux);
  EXPECT_EQ(a.max_key_switch_aux, b.max_key_switch_aux);
  EXPECT_EQ(a.level_specific_ks, b.level_specific_ks);
  EXPECT_EQ(a.max_log_pq, b.max_log_pq);
  EXPECT_EQ(a.dense_hamming_weight, b.dense_hamming_weight);
  EXPECT_EQ(a.has_level_split, b.has_level_split);
  EXPECT_EQ(a.sparse_hamming_weight, b.sparse_hamming_weight);
  EXPECT_EQ(a.level_split_first, b.level_split_first);
  EXPECT_EQ(a.level_split_second, b.level_split_second);
}

template <typename T>
std::string Body(const ParameterWire<T>& w) {
  std::ostringstream out;
  SerializeParameterProto(out, w);
  return out.str();
}

template <typename T>
ParameterWire<T> ReadParameter(const std::string& body) {
  std::istringstream in(body);
  return DeserializeParameterProto<T>(in);
}

template <typename T>
class ProtoParameterTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoParameterTest, testing::WordTypes);
template <typename T>
class ProtoParameterDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoParameterDeathTest, testing::WordTypes);

TYPED_TEST(ProtoParameterTest, RoundTrip) {
  using T = TypeParam;
  ParameterWire<T> w = SampleParameter<T>();
  ExpectSameRecord(ReadParameter<T>(Body(w)), w);
  // Flags both ways, negative settings unchanged, an empty level list.
  w.level_specific_ks = true;
  w.has_level_split = false;
  w.dense_hamming_weight = -7;
  w.sparse_hamming_weight = -1;
  // -2147483647 - 1 spells INT32_MIN without an out-of-range literal.
  w.level_split_second = -2147483647 - 1;
  w.level_config.clear();
  w.aux_primes.clear();
  // 255 is the largest ring_type the reader accepts.
  w.ring_type = 255;
  ExpectSameRecord(ReadParameter<T>(Body(w)), w);
  // A message without level_specific_ks (a sender whose flag was false)
  // reads false, not the record default true.
  EXPECT_FALSE(FromProto<T>(proto::Parameter()).level_specific_ks);
}

TYPED_TEST(ProtoParameterTest, FieldsAsAPeerDecodesThem) {
  using T = TypeParam;
  ParameterWire<T> w;
  w.id = 1;
  w.log_degree = 12;
  w.ring_type = 1;
  w.level_config = {{1, 0}, {2, 1}};
  w.main_primes = {static_cast<T>(0x04030201)};
  w.level_specific_ks = false;
  w.has_level_split = true;
  w.level_split_first = -1;
  const proto::Parameter m = ToProto(w);
  // level_config pair by pair; primes as raw little-endian words; ring_type
  // the last field, with a two-byte tag.
  EXPECT_EQ(Hex(m.level_config()), "01 00 02 01");
  // 0x04030201 is written low byte first, and zero-padded to eight bytes when T is 64-bit.
  EXPECT_EQ(Hex(m.main_primes()), sizeof(T) == 4 ? "01 02 03 04" : "01 02 03 04 00 00 00 00");
  const std::string encoded = m.SerializeAsString();
  // 0xA0 0x01 is the varint of tag 20 << 3 = 160, field 20 with the varint wire type, followed by
  // ring_type's value 1.
  EXPECT_EQ(Hex(encoded.substr(encoded.size() - 3)), "A0 01 01");
  if (!testing::HaveProtoc()) GTEST_SKIP() << "protoc not installed";
  const std::string prime =
      sizeof(T) == 4 ? "\\001\\002\\003\\004" : "\\001\\002\\003\\004\\000\\000\\000\\000";
  // Zero fields are omitted, so level_specific_ks false leaves no trace. The only other nonzero
  // settings, has_level_split and level_split_first, appear as fields 16 and 18, and -1 reads as 1
  // there by zigzag encoding.
  EXPECT_EQ(testing::DecodeRaw(encoded), "1: 1\n2: 12\n5: \"\\001\\000\\002\\001\"\n6: \"" + prime +
                                             "\"\n16: 1\n18: 1\n20: 1\n");
}

TEST(ProtoLevelConfigDeathTest, LevelConfigBytes) {
  EXPECT_TRUE(UnpackLevelConfigBytes("").empty());
  EXPECT_EQ(UnpackLevelConfigBytes(Bytes("05 FF")),
            (ByteCountedList<std::pair<uint8_t, uint8_t>>{{5, 255}}));
  std::string full;
  // Pair i is (i, 255 - i), so the last of the 255 pairs is (254, 1).
  for (int i = 0; i < 255; ++i) full += {static_cast<char>(i), static_cast<char>(255 - i)};
  const auto levels = UnpackLevelConfigBytes(full);
  ASSERT_EQ(levels.size(), 255u);
  EXPECT_EQ(levels[254], (std::pair<uint8_t, uint8_t>{254, 1}));
  // 511 bytes is odd, 512 bytes is 256 pairs (one past the 255 cap), and a single byte is the
  // shortest odd input.
  EXPECT_FAIL(UnpackLevelConfigBytes(std::string(511, '\0')),
              "UnpackLevelConfigBytes: byte length isn't a multiple of 2");
  EXPECT_FAIL(UnpackLevelConfigBytes(std::string(512, '\0')),
              "UnpackLevelConfigBytes: entry count exceeds Cereal's 1-byte count cap");
  EXPECT_FAIL(UnpackLevelConfigBytes(std::string(1, '\0')),
              "UnpackLevelConfigBytes: byte length isn't a multiple of 2");
}

TYPED_TEST(ProtoParameterDeathTest, RefusalsInFieldOrder) {
  using T = TypeParam;
  // Every checked field starts out of range, and the steps below mend them in the order the reader
  // checks them.
  proto::Parameter m;
  m.set_log_degree(256);
  m.set_log_default_scale(256);
  m.set_default_encryption_level(1000);
  // 513 bytes fails the odd-length check first. Popping a byte leaves 256 pairs for the cap check,
  // and resizing to 510 bytes gives 255 pairs.
  m.set_level_config(std::string(513, '\1'));
  // 256 words plus a byte fails the length check. After pop_back, 256 words trips the ceiling, and
  // 255 words passes. terminal_primes starts directly at 256 words, and aux_primes at one and a
  // half words.
  m.set_main_primes(std::string(sizeof(T) * 256 + 1, 'p'));
  m.set_terminal_primes(std::string(sizeof(T) * 256, 'p'));
  m.set_aux_primes(std::string(sizeof(T) * 3 / 2, 'p'));
  // 256 is one past what these three fields and ring_type accept; each mend sets 255.
  m.set_additional_base_main(256);
  m.set_additional_base_ter(256);
  m.set_default_num_aux(256);
  m.set_ring_type(256);
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"FromProto: log_degree out of range", [&] { m.set_log_degree(255); }},
      {"FromProto: log_default_scale out of range", [&] { m.set_log_default_scale(255); }},
      {"FromProto: default_encryption_level out of range",
       [&] { m.set_default_encryption_level(255); }},
      {"UnpackLevelConfigBytes: byte length isn't a multiple of 2",
       [&] { m.mutable_level_config()->pop_back(); }},
      {"UnpackLevelConfigBytes: entry count exceeds Cereal's 1-byte count cap",
       [&] { m.mutable_level_config()->resize(510); }},
      {"FromProtoBytes: byte length isn't a multiple of sizeof(word)",
       [&] { m.mutable_main_primes()->pop_back(); }},
      {"FromProtoBytes: element count exceeds ceiling",
       [&] { m.mutable_main_primes()->resize(255 * sizeof(T)); }},
      {"FromProtoBytes: element count exceeds ceiling",
       [&] { m.mutable_terminal_primes()->resize(255 * sizeof(T)); }},
      {"FromProtoBytes: byte length isn't a multiple of sizeof(word)",
       [&] { m.mutable_aux_primes()->resize(sizeof(T)); }},
      {"FromProto: additional_base_main out of range", [&] { m.set_additional_base_main(255); }},
      {"FromProto: additional_base_ter out of range", [&] { m.set_additional_base_ter(255); }},
      {"FromProto: default_num_aux out of range", [&] { m.set_default_num_aux(255); }},
      {"FromProto: ring_type out of range", [&] { m.set_ring_type(255); }},
  };
  for (const auto& [message, mend] : steps) {
    SCOPED_TRACE(message);
    EXPECT_FAIL(FromProto<T>(m), message);
    mend();
  }
  // With every mend applied, the reader takes the upper limits: 255 level pairs, 255 main primes
  // and ring_type 255.
  const ParameterWire<T> w = FromProto<T>(m);
  EXPECT_EQ(w.level_config.size(), 255u);
  EXPECT_EQ(w.main_primes.size(), 255u);
  EXPECT_EQ(w.ring_type, 255);
  // A level list too long for the receiver is still sent.
  ParameterWire<T> long_list;
  long_list.level_config.assign(256, {1, 0});
  // 256 pairs pack to 512 bytes, which UnpackLevelConfigBytes refuses on the receiving side.
  EXPECT_EQ(ToProto(long_list).level_config().size(), 512u);
}

TYPED_TEST(ProtoParameterDeathTest, StreamRefusals) {
  using T = TypeParam;
  // Empty input is refused, not taken as a parameter record with every field at its default.
  EXPECT_FAIL(ReadParameter<T>(""), "DeserializeParameterProto: failed to parse");
  std::ostringstream refusing;
  refusing.setstate(std::ios::badbit);
  EXPECT_FAIL(SerializeParameterProto(refusing, SampleParameter<T>()),
              "SerializeParameterProto: failed to serialize");
  const std::string body = Body(SampleParameter<T>());
  // Cut before ring_type (its three bytes): a field boundary.
  EXPECT_FAIL(ReadParameter<T>(body.substr(0, body.size() - 3)),
              "DeserializeParameterProto: failed to parse");
}

}  // namespace
}  // namespace talvorn
