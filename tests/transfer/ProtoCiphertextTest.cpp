/*
 * Tests the ciphertext protobuf transfer. Records go through SerializeCiphertextProto and
 * DeserializeCiphertextProto in string streams and must come back field for field. A peer's view
 * of the bytes is checked through protoc's raw decoding. FromProto is driven straight from proto
 * messages to check that absent fields read as zero and that every refusal comes in field order.
 * The death tests run each failing call in a forked child and compare the last line the failure
 * prints.
 */
#include "talvorn/transfer/ProtoCiphertext.h"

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

using testing::Bytes;
using testing::CountingSeedInfo;

// A record as ToPayload makes it: L = 3 Q limbs of N = 16 words.
template <typename T>
CiphertextWire<T> SampleCiphertext(bool seeded) {
  CiphertextWire<T> w;
  w.id = 0x89abcdef;
  w.log_degree = 4;
  w.num_slots = 8;
  w.current_level = 2;
  w.scale = 0x1p40;
  w.secret_id = 1;
  w.format = 16;
  w.np = NPInfo(2, 1, 0);
  w.limb_count = 3;
  // Three limbs each span coefficients 0 to 15 in one chunk of 16 words, so bx holds 3 * 16 = 48
  // words.
  for (uint32_t i = 0; i < 3; ++i) {
    w.limb_indices.push_back(static_cast<uint8_t>(i));
    w.coeff_start_indices.push_back(0);
    w.coeff_end_indices.push_back(15);
    w.chunk_sizes.push_back(16);
  }
  w.bx = testing::RandomWords<T>(48, 1);
  if (seeded) {
    // A seeded record carries only the seed and its back-end in place of the A words.
    w.ax.seed = CountingSeedInfo(7, 1, prng::kAes256Ctr);
  } else {
    w.ax.full = testing::RandomWords<T>(48, 2);
  }
  return w;
}

template <typename T>
void ExpectSameRecord(const CiphertextWire<T>& a, const CiphertextWire<T>& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.log_degree, b.log_degree);
  EXPECT_EQ(a.num_slots, b.num_slots);
  EXPECT_EQ(a.current_level, b.current_level);
  // Comparing the bits asks the round trip to keep the double's exact encoding, which a
  // floating-point comparison would not.
  EXPECT_EQ(std::bit_cast<uint64_t>(a.scale), std::bit_cast<uint64_t>(b.scale));
  EXPECT_EQ(a.secret_id, b.secret_id);
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.np.num_main, b.np.num_main);
  EXPECT_EQ(a.np.num_ter, b.np.num_ter);
  EXPECT_EQ(a.np.num_aux, b.np.num_aux);
  EXPECT_EQ(a.limb_count, b.limb_count);
  EXPECT_EQ(a.limb_indices, b.limb_indices);
  EXPECT_EQ(a.coeff_start_indices, b.coeff_start_indices);
  EXPECT_EQ(a.coeff_end_indices, b.coeff_end_indices);
  EXPECT_EQ(a.chunk_sizes, b.chunk_sizes);
  EXPECT_EQ(a.bx, b.bx);
  // Both alternatives of ax are compared, so a seeded record that comes back with words, or a full
  // one that comes back with a seed, fails.
  EXPECT_EQ(a.ax.seed, b.ax.seed);
  EXPECT_EQ(a.ax.full, b.ax.full);
}

template <typename T>
std::string Body(const CiphertextWire<T>& w) {
  std::ostringstream out;
  SerializeCiphertextProto(out, w);
  return out.str();
}

template <typename T>
CiphertextWire<T> ReadCiphertext(const std::string& body) {
  std::istringstream in(body);
  return DeserializeCiphertextProto<T>(in);
}

template <typename T>
class ProtoCiphertextTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoCiphertextTest, testing::WordTypes);
template <typename T>
class ProtoCiphertextDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoCiphertextDeathTest, testing::WordTypes);

TYPED_TEST(ProtoCiphertextTest, RoundTripFullAndSeeded) {
  using T = TypeParam;
  for (bool seeded : {false, true}) {
    SCOPED_TRACE(seeded);
    const CiphertextWire<T> sent = SampleCiphertext<T>(seeded);
    const CiphertextWire<T> back = ReadCiphertext<T>(Body(sent));
    ExpectSameRecord(back, sent);
    EXPECT_EQ(back.ax.seed.has_value(), seeded);
  }
  // limb_count does not travel: it comes back as the number of limb indices.
  CiphertextWire<T> odd = SampleCiphertext<T>(false);
  odd.limb_count = 9;
  // The count read back is the length of limb_indices, 3, whatever count was sent.
  EXPECT_EQ(ReadCiphertext<T>(Body(odd)).limb_count, 3);

  // The extremes each narrow field takes.
  CiphertextWire<T> edge = SampleCiphertext<T>(true);
  edge.log_degree = 255;
  edge.current_level = 255;
  edge.num_slots = 0xffffffffu;
  edge.format = 65535;
  edge.bx.clear();
  // The extremes of a signed byte plus -1 and 0. The refusal test shows that 128 and -129 are
  // rejected.
  for (int secret : {-1, -128, 127, 0}) {
    edge.secret_id = secret;
    ExpectSameRecord(ReadCiphertext<T>(Body(edge)), edge);
  }
  // 255 entries is the most a list may hold; the refusal test shows that 256 fails.
  // coeff_end_indices stays empty, so the lists need not agree in length.
  edge.limb_indices.assign(255, 255);
  edge.coeff_start_indices.assign(255, 0xffffffffu);
  edge.coeff_end_indices.clear();
  edge.chunk_sizes.assign(255, 1);
  edge.limb_count = 255;
  ExpectSameRecord(ReadCiphertext<T>(Body(edge)), edge);
}

TYPED_TEST(ProtoCiphertextTest, BodyAsAPeerDecodesIt) {
  using T = TypeParam;
  if (!testing::HaveProtoc()) GTEST_SKIP() << "protoc not installed";
  CiphertextWire<T> w;
  w.id = 5;
  w.log_degree = 1;
  w.num_slots = 1;
  w.current_level = 3;
  // 2.0 is 0x4000000000000000 as an IEEE double, the value that field 5 shows.
  w.scale = 2.0;
  w.secret_id = -1;
  w.format = 16;
  w.np = NPInfo(1, 0, 0);
  w.limb_count = 1;
  w.limb_indices = {0};
  w.coeff_start_indices = {0};
  w.coeff_end_indices = {1};
  w.chunk_sizes = {2};
  w.bx = {0x100, 0x200};
  w.ax.full = {3, 4};
  const std::string body = Body(w);
  // Words travel little-endian. 0x100 in a 32-bit word is the bytes 00 01 00 00, and a 64-bit word
  // adds four more zero bytes.
  const std::string bx = sizeof(T) == 4 ? "\\000\\001\\000\\000\\000\\002\\000\\000"
                                        : "\\000\\001\\000\\000\\000\\000\\000\\000"
                                          "\\000\\002\\000\\000\\000\\000\\000\\000";
  const std::string ax = sizeof(T) == 4 ? "\\003\\000\\000\\000\\004\\000\\000\\000"
                                        : "\\003\\000\\000\\000\\000\\000\\000\\000"
                                          "\\004\\000\\000\\000\\000\\000\\000\\000";
  EXPECT_EQ(testing::DecodeRaw(testing::Unframe(body)),
            "1: 5\n2: 1\n3: 1\n4: 3\n5: 0x4000000000000000\n6: 1\n7: 16\n8 {\n  1: 1\n}\n"
            "9: \"\\000\"\n10: \"\\000\"\n11: \"\\001\"\n12: \"\\002\"\n13: \"" +
                bx +
                "\"\n"
                "14 {\n  2: \"" +
                ax + "\"\n}\n");
}

TYPED_TEST(ProtoCiphertextTest, AbsentFieldsReadAsZero) {
  using T = TypeParam;
  proto::Ciphertext m;
  // Setting an empty full A fills the ax oneof, since an unset oneof is refused later in this
  // file. Every other field stays absent.
  m.mutable_ax()->set_full("");
  const CiphertextWire<T> w = FromProto<T>(m);
  EXPECT_EQ(w.scale, 0.0);  // not the record default 1.0
  EXPECT_EQ(w.secret_id, 0);
  EXPECT_EQ(w.np.num_main, 0);
  EXPECT_EQ(w.np.num_ter, 0);
  EXPECT_EQ(w.np.num_aux, 0);
  EXPECT_EQ(w.limb_count, 0);
  EXPECT_TRUE(w.bx.empty());
  EXPECT_FALSE(w.ax.seed.has_value());
  EXPECT_TRUE(w.ax.full.empty());
}

// Every refusal of FromProto in its order: start from a message in which
// every field is bad and mend one field after each expected message.
TYPED_TEST(ProtoCiphertextDeathTest, RefusalsInFieldOrder) {
  using T = TypeParam;
  proto::Ciphertext m;
  m.set_log_degree(256);
  m.set_current_level(256);
  m.set_secret_id(128);
  m.set_format(65536);
  m.mutable_np()->set_num_main(-1);
  m.mutable_np()->set_num_ter(-1);
  m.mutable_np()->set_num_aux(-1);
  // 256 entries per list, one past the cap of 255.
  for (int i = 0; i < 256; ++i) {
    m.add_limb_indices(1000);
    m.add_coeff_start_indices(0);
    m.add_coeff_end_indices(0);
    m.add_chunk_sizes(0);
  }
  // sizeof(T) + 2 bytes is not a whole number of words for either word type.
  m.set_bx(std::string(sizeof(T) + 2, 'x'));
  m.mutable_ax()->mutable_seed()->set_seed(std::string(31, 's'));
  m.mutable_ax()->mutable_seed()->set_backend(4);

  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"FromProto: log_degree out of range", [&] { m.set_log_degree(255); }},
      {"FromProto: current_level out of range", [&] { m.set_current_level(255); }},
      {"FromProto: secret_id out of range", [&] { m.set_secret_id(-129); }},
      {"FromProto: secret_id out of range", [&] { m.set_secret_id(-128); }},
      {"FromProto: format out of range", [&] { m.set_format(65535); }},
      {"Negative num_main given", [&] { m.mutable_np()->set_num_main(0); }},
      {"Negative num_ter given", [&] { m.mutable_np()->set_num_ter(0); }},
      {"Negative num_aux given", [&] { m.mutable_np()->set_num_aux(0); }},
      // 256 limb indices: the count is narrowed before the list is looked at.
      {"FromProto: limb_count out of range", [&] { m.mutable_limb_indices()->RemoveLast(); }},
      {"FromProto: limb_indices out of range", [&] { m.mutable_limb_indices()->Set(0, 0); }},
      {"FromProto: limb_indices out of range",
       [&] {
         for (auto& v : *m.mutable_limb_indices()) v = 255;
       }},
      {"coeff_start_indices: entry count exceeds Cereal's 1-byte count cap",
       [&] { m.mutable_coeff_start_indices()->RemoveLast(); }},
      {"coeff_end_indices: entry count exceeds Cereal's 1-byte count cap",
       [&] { m.mutable_coeff_end_indices()->RemoveLast(); }},
      {"chunk_sizes: entry count exceeds Cereal's 1-byte count cap",
       [&] { m.mutable_chunk_sizes()->RemoveLast(); }},
      {"FromProtoBytes: byte length isn't a multiple of sizeof(word)",
       [&] { m.set_bx(std::string(2 * sizeof(T), 'x')); }},
      {"FromProto(SeedInfo): wrong seed length",
       [&] { m.mutable_ax()->mutable_seed()->set_seed(std::string(32, 's')); }},
      {"FromProto(SeedInfo): backend out of range",
       [&] { m.mutable_ax()->mutable_seed()->set_backend(3); }},
  };
  // Each call dies in a forked child, and the mend then runs in this process. The next call
  // therefore meets the next bad field, which shows the order in which FromProto checks its
  // fields.
  for (const auto& [message, mend] : steps) {
    SCOPED_TRACE(message);
    EXPECT_FAIL(FromProto<T>(m), message);
    mend();
  }
  // With every field mended, the values on the edge pass: secret_id -128, 255 limb indices all
  // 255, and a bx of two words.
  const CiphertextWire<T> w = FromProto<T>(m);
  EXPECT_EQ(w.secret_id, -128);
  EXPECT_EQ(w.limb_count, 255);
  EXPECT_EQ(w.bx.size(), 2u);

  // Clearing ax leaves its oneof unset. The 3-byte full A that follows is not a multiple of 4 or 8
  // bytes.
  m.clear_ax();
  EXPECT_FAIL(FromProto<T>(m), "FromProto(AxWire): payload oneof not set");
  m.mutable_ax()->set_full(std::string(3, 'x'));
  EXPECT_FAIL(FromProto<T>(m), "FromProtoBytes: byte length isn't a multiple of sizeof(word)");
}

TYPED_TEST(ProtoCiphertextDeathTest, StreamRefusals) {
  using T = TypeParam;
  EXPECT_FAIL(ReadCiphertext<T>(""), "DeserializeCiphertextProto: failed to parse");
  std::ostringstream refusing;
  // A stream already in a failed state makes the write report a failure instead of producing a
  // short body.
  refusing.setstate(std::ios::badbit);
  EXPECT_FAIL(SerializeCiphertextProto(refusing, SampleCiphertext<T>(false)),
              "SerializeCiphertextProto: failed to serialize");
  // A body cut at a field boundary (here before ax) must not parse as a
  // ciphertext without its A part.
  const CiphertextWire<T> w = SampleCiphertext<T>(true);
  const std::string body = Body(w);
  const std::string ax_field = ToProto(w.ax).SerializeAsString();
  // ax is the last field. Its key is (14 << 3) | 2 = 0x72, and its payload of a 32-byte seed and a
  // back-end fits a one-byte length, so the key sits ax_field.size() + 2 bytes before the end.
  const size_t cut = body.size() - ax_field.size() - 2;  // tag 72 and a one-byte length
  ASSERT_EQ(static_cast<unsigned char>(body[cut]), 0x72);
  EXPECT_FAIL(ReadCiphertext<T>(body.substr(0, cut)), "DeserializeCiphertextProto: failed to parse");
  EXPECT_FAIL(ReadCiphertext<T>(body.substr(0, body.size() - 1)),
              "DeserializeCiphertextProto: failed to parse");
  // Anything after the body is left alone.
  ExpectSameRecord(ReadCiphertext<T>(body + Bytes("FF 00 12")), w);
}

TEST(ProtoCiphertextLimitDeathTest, PolynomialCeilingOfBxAndAx) {
  // 2^26 + 1 32-bit words in bx or in a full A: one word past the ceiling
  // (2^26 itself passes FromProtoBytes, see its test). Built in the child.
  auto convert = [](bool in_bx) {
    proto::Ciphertext m;
    // (4 << 26) + 4 bytes is 2^26 + 1 words of 4 bytes. The empty full A in the bx case keeps the
    // oneof set while bx's size is being checked.
    std::string words((std::size_t{4} << 26) + 4, '\x02');
    if (in_bx) {
      m.set_bx(std::move(words));
      m.mutable_ax()->set_full("");
    } else {
      m.mutable_ax()->set_full(std::move(words));
    }
    // The lambda runs only inside the death-test child, so the 256 MiB strings are built there and
    // not in the test process.
    FromProto<uint32_t>(m);
  };
  EXPECT_FAIL(convert(true), "FromProtoBytes: element count exceeds ceiling");
  EXPECT_FAIL(convert(false), "FromProtoBytes: element count exceeds ceiling");
}

}  // namespace
}  // namespace talvorn
