/*
 * Round-trips evaluation keys and sparse-to-dense keys through their protobuf messages and stream
 * bodies for each word type, and pins the raw fields a peer decoding the bytes would see. The
 * sample builders fill every field and alternate seeded and full A payloads. The ExpectSame
 * helpers compare records field by field, and the Body and Read helpers wrap the stream
 * serializers. The death tests break every checked field of one message at once and then mend them
 * one by one, so each refusal must name the earliest broken field. Other tests cover empty,
 * unwritable and truncated streams, and the body size limit checked before writing.
 */
#include "talvorn/transfer/ProtoEvaluationKey.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/CountingSeed.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/ProtoTestUtil.h"

namespace talvorn {
namespace {

using testing::CountingSeedInfo;

// Rows of np (2, 0, 1) over N = 8: 24 words; digit d's A goes as a seed when
// d is odd.
template <typename T>
EvaluationKeyWire<T> SampleKey(int digits) {
  EvaluationKeyWire<T> w;
  w.id = 0x0badcafe;
  w.log_degree = 3;
  w.secret_id = 1;
  w.index = -22222222;
  w.format = 0;
  w.np = NPInfo(2, 0, 1);
  for (int d = 0; d < digits; ++d) {
    EvkPartWire<T> part;
    part.bx = testing::RandomWords<T>(24, 10 + d);
    // Odd digits carry a seed and even ones a full A, so both oneof arms cross the wire. The seed
    // byte 3 * d wraps modulo 256 in the 255-digit sample, and the backend cycles with d % 4.
    if (d % 2 == 1) {
      part.ax.seed = CountingSeedInfo(static_cast<uint8_t>(3 * d), 1, prng::Backend(d % 4));
    } else {
      part.ax.full = testing::RandomWords<T>(24, 100 + d);
    }
    w.parts.push_back(std::move(part));
  }
  return w;
}

template <typename T>
SparseToDenseKeyWire<T> SampleSparseToDense(int parts) {
  SparseToDenseKeyWire<T> w;
  w.id = 0x600df00d;
  w.log_degree = 3;
  w.secret_id = 0;
  w.np = NPInfo(1, 1, 1);
  w.bx0 = testing::RandomWords<T>(24, 7);
  for (int d = 0; d < parts; ++d) {
    AxWire<T> ax;
    // Parity is the reverse of SampleKey: even parts, part 0 included, are seeded, and all of them
    // use one backend.
    if (d % 2 == 0) {
      ax.seed = CountingSeedInfo(static_cast<uint8_t>(3 * d), 1, prng::kShake256);
    } else {
      ax.full = testing::RandomWords<T>(24, 200 + d);
    }
    w.ax_parts.push_back(std::move(ax));
  }
  return w;
}

template <typename A, typename B>
void ExpectSameNp(const A& a, const B& b) {
  EXPECT_EQ(a.num_main, b.num_main);
  EXPECT_EQ(a.num_ter, b.num_ter);
  EXPECT_EQ(a.num_aux, b.num_aux);
}

template <typename T>
void ExpectSameAx(const AxWire<T>& a, const AxWire<T>& b) {
  // Both arms are compared, so a reader that filled full for a seeded A, or kept a seed beside a
  // full payload, fails here.
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.full, b.full);
}

template <typename T>
void ExpectSameRecord(const EvaluationKeyWire<T>& a, const EvaluationKeyWire<T>& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.log_degree, b.log_degree);
  EXPECT_EQ(a.secret_id, b.secret_id);
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(a.format, b.format);
  ExpectSameNp(a.np, b.np);
  // ASSERT stops before the loop when the counts differ, so the index never runs past the shorter
  // list.
  ASSERT_EQ(a.parts.size(), b.parts.size());
  for (size_t d = 0; d < a.parts.size(); ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(a.parts[d].bx, b.parts[d].bx);
    ExpectSameAx(a.parts[d].ax, b.parts[d].ax);
  }
}

template <typename T>
void ExpectSameRecord(const SparseToDenseKeyWire<T>& a, const SparseToDenseKeyWire<T>& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.log_degree, b.log_degree);
  EXPECT_EQ(a.secret_id, b.secret_id);
  ExpectSameNp(a.np, b.np);
  EXPECT_EQ(a.bx0, b.bx0);
  ASSERT_EQ(a.ax_parts.size(), b.ax_parts.size());
  for (size_t d = 0; d < a.ax_parts.size(); ++d) {
    SCOPED_TRACE(d);
    ExpectSameAx(a.ax_parts[d], b.ax_parts[d]);
  }
}

template <typename T>
std::string Body(const EvaluationKeyWire<T>& w) {
  std::ostringstream out;
  // Goes through the stream writer, so the string holds everything it emits around the message;
  // the peer-decoding test strips that with Unframe before decoding.
  SerializeEvaluationKeyProto(out, w);
  return out.str();
}

template <typename T>
std::string Body(const SparseToDenseKeyWire<T>& w) {
  std::ostringstream out;
  SerializeSparseToDenseKeyProto(out, w);
  return out.str();
}

template <typename T>
EvaluationKeyWire<T> ReadKey(const std::string& body) {
  std::istringstream in(body);
  return DeserializeEvaluationKeyProto<T>(in);
}

template <typename T>
SparseToDenseKeyWire<T> ReadSparseToDense(const std::string& body) {
  std::istringstream in(body);
  return DeserializeSparseToDenseKeyProto<T>(in);
}

size_t VarintSize(size_t n) {
  // Size of the length varint that protobuf writes before an embedded message: 1 byte below 128, 2
  // bytes up to 16383.
  return google::protobuf::io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(n));
}

template <typename T>
class ProtoEvaluationKeyTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoEvaluationKeyTest, testing::WordTypes);
template <typename T>
class ProtoEvaluationKeyDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoEvaluationKeyDeathTest, testing::WordTypes);

TYPED_TEST(ProtoEvaluationKeyTest, RoundTrip) {
  using T = TypeParam;
  // Zero digits checks that an empty parts list survives, one digit a lone full A, and four digits
  // two of each kind.
  for (int digits : {0, 1, 4}) {
    SCOPED_TRACE(digits);
    const EvaluationKeyWire<T> w = SampleKey<T>(digits);
    const EvaluationKeyWire<T> back = ReadKey<T>(Body(w));
    ExpectSameRecord(back, w);
    for (size_t d = 0; d < back.parts.size(); ++d) {
      // Confirms the reader restores which arm was set, not just equal contents.
      EXPECT_EQ(back.parts[d].ax.seed.has_value(), d % 2 == 1);
    }
  }
  // 255 digits is the most the reader accepts, since the death test refuses 256; 255 and 65535 are
  // the top log_degree and format it accepts.
  EvaluationKeyWire<T> edge = SampleKey<T>(255);
  edge.format = 65535;
  edge.log_degree = 255;
  // These fifteen pairs cover the int32 extremes and the -128..127 secret range, through ToProto
  // and FromProto only. The stream path is checked once afterwards, with the last pair INT32_MIN
  // and 127.
  for (int index : {0, -44444444, 11111111, 2147483647, -2147483647 - 1}) {
    for (int secret : {-1, -128, 127}) {
      edge.index = index;
      edge.secret_id = secret;
      const EvaluationKeyWire<T> back = FromProto<T>(ToProto(edge));
      EXPECT_EQ(back.index, index);
      EXPECT_EQ(back.secret_id, secret);
    }
  }
  ExpectSameRecord(ReadKey<T>(Body(edge)), edge);

  for (int parts : {0, 1, 3}) {
    SCOPED_TRACE(parts);
    const SparseToDenseKeyWire<T> w = SampleSparseToDense<T>(parts);
    ExpectSameRecord(ReadSparseToDense<T>(Body(w)), w);
  }
  // 255 ax_parts is the largest count accepted; the comparison relies on two calls with the same
  // count building equal records.
  ExpectSameRecord(ReadSparseToDense<T>(Body(SampleSparseToDense<T>(255))),
                   SampleSparseToDense<T>(255));
  // A message without secret_id (a sender whose secret_id was 0) reads 0.
  EXPECT_EQ(FromProto<T>(proto::EvaluationKey()).secret_id, 0);
  EXPECT_EQ(FromProto<T>(proto::SparseToDenseKey()).secret_id, 0);
}

TYPED_TEST(ProtoEvaluationKeyTest, BodiesAsAPeerDecodesThem) {
  using T = TypeParam;
  if (!testing::HaveProtoc()) GTEST_SKIP() << "protoc not installed";
  // 0x100 as one little-endian word is bytes 00 01 00 00, padded with four zero bytes when T is
  // eight bytes wide, written in protoc's octal escapes.
  const std::string words =
      sizeof(T) == 4 ? "\\000\\001\\000\\000" : "\\000\\001\\000\\000\\000\\000\\000\\000";
  EvaluationKeyWire<T> key;
  key.id = 1;
  key.log_degree = 2;
  key.secret_id = 1;
  key.index = -3;
  key.format = 4;
  // Only the first NPInfo count is nonzero, and zero fields are left out of the encoding, so the
  // np entry shows just its field 1.
  key.np = NPInfo(1, 0, 0);
  EvkPartWire<T> part;
  part.bx = {0x100};
  part.ax.seed = CountingSeedInfo(0, 1, prng::kAes128Ctr);
  key.parts.push_back(part);
  part.ax.seed.reset();
  part.ax.full = {0x100};
  key.parts.push_back(part);
  std::string seed_text;
  // The expected seed is the 32 bytes 0 through 31, spelled the way protoc prints them.
  for (int i = 0; i < 32; ++i) {
    // protoc's escaping: \t, \n and \r by name, other control bytes in octal.
    seed_text += i == 9 ? "\\t" : i == 10 ? "\\n" : i == 13 ? "\\r" : fmt::format("\\{:03o}", i);
  }
  // secret_id 1 shows as 2 and index -3 as 5, the zigzag encoding. Each digit is a field-7 entry
  // with bx as its field 1 and the A as field 2, where a seed is field 1 and a full A is field 2.
  EXPECT_EQ(testing::DecodeRaw(testing::Unframe(Body(key))),
            "1: 1\n2: 2\n3: 2\n4: 5\n5: 4\n6 {\n  1: 1\n}\n"
            "7 {\n  1: \"" +
                words + "\"\n  2 {\n    1 {\n      1: \"" + seed_text +
                "\"\n      2: 2\n    }\n  }\n}\n"
                "7 {\n  1: \"" +
                words + "\"\n  2 {\n    2: \"" + words + "\"\n  }\n}\n");

  SparseToDenseKeyWire<T> std_key;
  std_key.id = 2;
  std_key.log_degree = 3;
  // -1 zigzag-encodes to 1, seen as "3: 1" in the expected text.
  std_key.secret_id = -1;
  std_key.np = NPInfo(0, 1, 0);
  std_key.bx0 = {0x100};
  AxWire<T> ax;
  ax.full = {0x100};
  std_key.ax_parts.push_back(ax);
  std_key.ax_parts.push_back(AxWire<T>{});  // an empty full A still travels: 12 00
  EXPECT_EQ(testing::DecodeRaw(testing::Unframe(Body(std_key))),
            "1: 2\n2: 3\n3: 1\n4 {\n  2: 1\n}\n5: \"" + words +
                "\"\n"
                "6 {\n  2: \"" +
                words + "\"\n}\n6 {\n  2: \"\"\n}\n");
}

TYPED_TEST(ProtoEvaluationKeyDeathTest, KeyRefusalsInFieldOrder) {
  using T = TypeParam;
  // Every field the reader checks starts broken, so a check moved out of field order reports a
  // later message and fails the step.
  proto::EvaluationKey m = ToProto(SampleKey<T>(256));
  m.set_log_degree(256);
  m.set_secret_id(128);
  m.set_format(65536);
  m.mutable_np()->set_num_main(-1);
  m.mutable_np()->set_num_ter(-1);
  m.mutable_np()->set_num_aux(-1);
  m.mutable_parts(0)->set_bx(std::string(sizeof(T) + 1, 'b'));
  m.mutable_parts(1)->clear_ax();
  // Each entry pairs the expected message with a mend that fixes only that field, so the next
  // check becomes the first to fail.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"FromProto: log_degree out of range", [&] { m.set_log_degree(3); }},
      {"FromProto: secret_id out of range", [&] { m.set_secret_id(-1); }},
      {"FromProto: format out of range", [&] { m.set_format(0); }},
      {"Negative num_main given", [&] { m.mutable_np()->set_num_main(2); }},
      {"Negative num_ter given", [&] { m.mutable_np()->set_num_ter(0); }},
      {"Negative num_aux given", [&] { m.mutable_np()->set_num_aux(1); }},
      {"FromProto(EvaluationKey): too many parts", [&] { m.mutable_parts()->RemoveLast(); }},
      {"FromProtoBytes: byte length isn't a multiple of sizeof(word)",
       [&] { m.mutable_parts(0)->clear_bx(); }},
      {"FromProto(AxWire): payload oneof not set",
       [&] { m.mutable_parts(1)->mutable_ax()->set_full(""); }},
  };
  for (const auto& [message, mend] : steps) {
    SCOPED_TRACE(message);
    EXPECT_FAIL(FromProto<T>(m), message);
    mend();
  }
  // Once every field is mended the message reads: an empty bx is accepted, and a set but empty
  // full counts as a filled oneof.
  const EvaluationKeyWire<T> w = FromProto<T>(m);
  EXPECT_EQ(w.parts.size(), 255u);
  EXPECT_TRUE(w.parts[0].bx.empty());  // a digit without bx
  EXPECT_TRUE(w.parts[1].ax.full.empty());
  EXPECT_FALSE(w.parts[1].ax.seed.has_value());
}

TYPED_TEST(ProtoEvaluationKeyDeathTest, SparseToDenseRefusalsInFieldOrder) {
  using T = TypeParam;
  proto::SparseToDenseKey m = ToProto(SampleSparseToDense<T>(256));
  m.set_log_degree(1000);
  m.set_secret_id(-129);
  m.mutable_np()->set_num_ter(-1);
  m.set_bx0(std::string(sizeof(T) * 3 / 2, 'b'));
  m.mutable_ax_parts(0)->mutable_seed()->set_seed(std::string(33, 's'));
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"FromProto: log_degree out of range", [&] { m.set_log_degree(255); }},
      {"FromProto: secret_id out of range", [&] { m.set_secret_id(127); }},
      {"Negative num_ter given", [&] { m.mutable_np()->set_num_ter(1); }},
      {"FromProtoBytes: byte length isn't a multiple of sizeof(word)",
       [&] { m.set_bx0(std::string(sizeof(T), 'b')); }},
      {"FromProto(SparseToDenseKey): too many ax_parts",
       [&] { m.mutable_ax_parts()->RemoveLast(); }},
      {"FromProto(SeedInfo): wrong seed length",
       [&] { m.mutable_ax_parts(0)->mutable_seed()->set_seed(std::string(32, 's')); }},
  };
  // The part count is refused while part 0's 33-byte seed is still present, so the count is
  // checked before any part's contents.
  for (const auto& [message, mend] : steps) {
    SCOPED_TRACE(message);
    EXPECT_FAIL(FromProto<T>(m), message);
    mend();
  }
  // Part 3 carried a full A, so clearing it leaves its oneof unset.
  EXPECT_EQ(FromProto<T>(m).ax_parts.size(), 255u);
  m.mutable_ax_parts(3)->Clear();
  EXPECT_FAIL(FromProto<T>(m), "FromProto(AxWire): payload oneof not set");
}

TYPED_TEST(ProtoEvaluationKeyDeathTest, StreamRefusals) {
  using T = TypeParam;
  // An empty stream is refused rather than read as an all-default record.
  EXPECT_FAIL(ReadKey<T>(""), "DeserializeEvaluationKeyProto: failed to parse");
  EXPECT_FAIL(ReadSparseToDense<T>(""), "DeserializeSparseToDenseKeyProto: failed to parse");
  std::ostringstream refusing;
  // badbit makes every write fail, so the serializers must inspect the stream state instead of
  // returning quietly.
  refusing.setstate(std::ios::badbit);
  EXPECT_FAIL(SerializeEvaluationKeyProto(refusing, SampleKey<T>(2)),
              "SerializeEvaluationKeyProto: failed to serialize");
  EXPECT_FAIL(SerializeSparseToDenseKeyProto(refusing, SampleSparseToDense<T>(2)),
              "SerializeSparseToDenseKeyProto: failed to serialize");
  // Cut after the first digit: the key must not arrive with fewer digits.
  const EvaluationKeyWire<T> key = SampleKey<T>(3);
  const std::string body = Body(key);
  const std::string last = ToProto(key.parts[2]).SerializeAsString();
  // Takes off the last part's payload, its length varint and its one-byte tag, since field 7 is
  // below 16. What remains is the body up to that digit.
  const size_t cut = body.size() - last.size() - 1 - VarintSize(last.size());
  // 0x3A is 7 << 3 | 2, field 7 with the length-delimited wire type, confirming that the cut lands
  // on a tag.
  ASSERT_EQ(static_cast<unsigned char>(body[cut]), 0x3A);  // field 7
  // The prefix is itself a well-formed two-digit message, so a reader that accepted any parsable
  // prefix would wrongly pass.
  EXPECT_FAIL(ReadKey<T>(body.substr(0, cut)), "DeserializeEvaluationKeyProto: failed to parse");
  const SparseToDenseKeyWire<T> std_key = SampleSparseToDense<T>(2);
  const std::string std_body = Body(std_key);
  const std::string std_last = ToProto(std_key.ax_parts[1]).SerializeAsString();
  const size_t std_cut = std_body.size() - std_last.size() - 1 - VarintSize(std_last.size());
  // 0x32 is 6 << 3 | 2, the tag of an ax_parts entry.
  ASSERT_EQ(static_cast<unsigned char>(std_body[std_cut]), 0x32);  // field 6
  EXPECT_FAIL(ReadSparseToDense<T>(std_body.substr(0, std_cut)),
              "DeserializeSparseToDenseKeyProto: failed to parse");
}

// The body limit checked alone, before a sender writes any of its keys,
// refuses what the in-place writers refuse, with their message. Records
// whose words are views of counts only: neither reads a word.
TYPED_TEST(ProtoEvaluationKeyDeathTest, TheBodyLimitIsCheckedWithoutWriting) {
  using T = TypeParam;
  SentEvaluationKeyWire<T> key;
  key.log_degree = 3;
  key.np = NPInfo(2, 0, 1);
  key.parts.resize(2);
  // A null pointer with a count of 24 gives the size of 24 words with no storage, so these calls
  // pass only if no word is read.
  for (auto& part : key.parts) part.bx = part.ax.full = SentWords<T>(nullptr, 24);
  SentSparseToDenseKeyWire<T> std_key;
  std_key.log_degree = 3;
  std_key.np = NPInfo(2, 0, 1);
  std_key.bx0 = SentWords<T>(nullptr, 24);
  std_key.ax_parts.resize(2);
  for (auto& part : std_key.ax_parts) part.full = SentWords<T>(nullptr, 24);
  CheckEvaluationKeyProtoBodyInPlace(key);
  CheckSparseToDenseKeyProtoBodyInPlace(std_key);

  // One polynomial of the body limit's bytes.
  const SentWords<T> huge(nullptr, size_t{kProtoBodyLimit} / sizeof(T));
  // Those words alone equal the limit, so their tag and length, the other fields and the length
  // prefix push the body past it.
  key.parts[1].bx = huge;
  std_key.bx0 = huge;
  // The check and the in-place writer both name the serializer as owner, so one matcher serves
  // both paths.
  const auto refused = [](const char* owner) {
    return ::testing::ContainsRegex(fmt::format(
        "ERROR: {}: message of [0-9]+ bytes exceeds the protobuf body limit of {} bytes "
        "\\(length prefix included\\)",
        owner, kProtoBodyLimit));
  };
  std::ostringstream out;
  // Each call runs in a child that must exit with code 1 and print the matching message on stderr.
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(CheckEvaluationKeyProtoBodyInPlace(key)),
              ::testing::ExitedWithCode(1), refused("SerializeEvaluationKeyProto"));
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(SerializeEvaluationKeyProtoInPlace(out, key)),
              ::testing::ExitedWithCode(1), refused("SerializeEvaluationKeyProto"));
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(CheckSparseToDenseKeyProtoBodyInPlace(std_key)),
              ::testing::ExitedWithCode(1), refused("SerializeSparseToDenseKeyProto"));
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(SerializeSparseToDenseKeyProtoInPlace(out, std_key)),
              ::testing::ExitedWithCode(1), refused("SerializeSparseToDenseKeyProto"));
}

}  // namespace
}  // namespace talvorn
