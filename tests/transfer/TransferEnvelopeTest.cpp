// The wire-tag envelope: its bytes, and every refusal in check order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "talvorn/transfer/TransferInternal.h"
#include "tests/support/DeathTest.h"

namespace talvorn {
namespace {

using transfer_internal::ParseWireTag;
using transfer_internal::UnwrapWireTag;
using transfer_internal::WrapWireTag;

// Turns each int into one char, so a case can spell out an envelope byte by byte, including NUL
// and bytes above 0x7F such as 0xFF.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(WireTagTest, WrapsTheExampleBytesAndUnwrapsThem) {
  const std::string envelope =
      WrapWireTag(WireSerializer::kProto, WireKind::kCiphertext, 0x01020304u, "abc");
  // The layout is the serializer byte, then the kind byte, then the index in four little-endian
  // bytes, then the body. For example, 0x01020304 is stored as 04 03 02 01, and "abc" follows
  // unchanged.
  EXPECT_EQ(envelope, Bytes({0x01, 0x01, 0x04, 0x03, 0x02, 0x01, 0x61, 0x62, 0x63}));

  const auto unwrapped = UnwrapWireTag(WireSerializer::kProto, WireKind::kCiphertext, envelope);
  EXPECT_EQ(unwrapped.index, 0x01020304u);
  EXPECT_EQ(unwrapped.body, "abc");
}

// Serializer bytes 0 to 1 and kind bytes 0 to 5 are every value the parser accepts. The four
// indexes cover both ends of the 32-bit range and the top bit alone, so a sign or width slip in
// the index would show.
TEST(WireTagTest, EveryValidTagParsesWithTheFullIndexRange) {
  for (int serializer = 0; serializer <= 1; ++serializer) {
    for (int kind = 0; kind <= 5; ++kind) {
      for (uint32_t index : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(::testing::Message() << serializer << " " << kind << " " << index);
        const auto s = static_cast<WireSerializer>(serializer);
        const auto k = static_cast<WireKind>(kind);
        // The two-character length keeps the leading NUL; without it the literal would end at that
        // NUL and give an empty body.
        const std::string envelope = WrapWireTag(s, k, index, std::string("\0x", 2));
        // Six tag bytes plus the two body bytes.
        ASSERT_EQ(envelope.size(), 8u);
        EXPECT_EQ(static_cast<uint8_t>(envelope[0]), serializer);
        EXPECT_EQ(static_cast<uint8_t>(envelope[1]), kind);
        const auto tag = ParseWireTag(envelope);
        EXPECT_EQ(tag.serializer, s);
        EXPECT_EQ(tag.kind, k);
        EXPECT_EQ(tag.index, index);
        const auto unwrapped = UnwrapWireTag(s, k, envelope);
        EXPECT_EQ(unwrapped.index, index);
        EXPECT_EQ(unwrapped.body, std::string("\0x", 2));
      }
    }
  }
  // With an empty body the envelope is exactly the tag: serializer 0, kind 0, then the highest
  // index as four 0xFF bytes.
  EXPECT_EQ(WrapWireTag(WireSerializer::kCereal, WireKind::kParameter, 0xFFFFFFFFu, ""),
            Bytes({0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Six bytes is the shortest input the parser accepts.
TEST(WireTagTest, SixBytesAreATagWithAnEmptyBody) {
  const std::string envelope = Bytes({0, 3, 7, 0, 0, 0});
  const auto tag = ParseWireTag(envelope);
  EXPECT_EQ(tag.serializer, WireSerializer::kCereal);
  EXPECT_EQ(tag.kind, WireKind::kPlainValues);
  EXPECT_EQ(tag.index, 7u);
  const auto unwrapped = UnwrapWireTag(WireSerializer::kCereal, WireKind::kPlainValues, envelope);
  EXPECT_EQ(unwrapped.index, 7u);
  EXPECT_TRUE(unwrapped.body.empty());
}

TEST(WireTagTest, TheBodyIsNotExamined) {
  // Bytes past the tag (zeros, invalid tag bytes, a second tag) are body.
  std::string body = Bytes({0, 0xFF, 9, 1, 1, 0, 0, 0, 0, 0});
  const std::string envelope = WrapWireTag(WireSerializer::kCereal, WireKind::kPlaintext, 2, body);
  EXPECT_EQ(UnwrapWireTag(WireSerializer::kCereal, WireKind::kPlaintext, envelope).body, body);
}

// Each refusal names the first check that rejects the bytes. The unwrap side always expects
// kCereal, plus expected_kind.
struct Refusal {
  const char* name;
  std::string envelope;
  const char* parse_message;   // ParseWireTag's, or nullptr when it passes
  const char* unwrap_message;  // UnwrapWireTag(kCereal, expected kind)'s
  WireKind expected_kind = WireKind::kPlaintext;
};

TEST(WireTagDeathTest, RefusesInCheckOrder) {
  // The cases follow the order of the checks. Length is checked first, so five bytes with bad
  // serializer and kind bytes still read as too short. Next come the serializer byte and then the
  // kind byte, each against its valid range. Only then is the tag matched against the expected
  // serializer, and last against the expected kind.
  const std::vector<Refusal> cases = {
      {"empty", "", "ParseWireTag: input too short for a wire tag",
       "ParseWireTag: input too short for a wire tag"},
      {"five bytes", Bytes({0, 2, 0, 0, 0}), "ParseWireTag: input too short for a wire tag",
       "ParseWireTag: input too short for a wire tag"},
      {"five bytes, bad serializer", Bytes({9, 9, 0, 0, 0}),
       "ParseWireTag: input too short for a wire tag",
       "ParseWireTag: input too short for a wire tag"},
      {"serializer 2, kind 9", Bytes({2, 9, 0, 0, 0, 0}), "ParseWireTag: invalid serializer byte",
       "ParseWireTag: invalid serializer byte"},
      {"serializer 0xFF", Bytes({0xFF, 2, 0, 0, 0, 0, 1}), "ParseWireTag: invalid serializer byte",
       "ParseWireTag: invalid serializer byte"},
      {"serializer 1, kind 6", Bytes({1, 6, 0, 0, 0, 0}), "ParseWireTag: invalid kind byte",
       "ParseWireTag: invalid kind byte"},
      {"serializer 0, kind 0x80", Bytes({0, 0x80, 0, 0, 0, 0}), "ParseWireTag: invalid kind byte",
       "ParseWireTag: invalid kind byte"},
      // A protobuf ciphertext given to a binary plaintext receiver: the
      // serializer is named first.
      {"other serializer and kind", Bytes({1, 1, 0, 0, 0, 0}), nullptr,
       "UnwrapWireTag: serializer doesn't match"},
      {"other serializer", Bytes({1, 2, 0, 0, 0, 0}), nullptr,
       "UnwrapWireTag: serializer doesn't match"},
      {"other kind", Bytes({0, 3, 0, 0, 0, 0}), nullptr, "UnwrapWireTag: wire kind doesn't match"},
      {"kind 5 for kind 4", Bytes({0, 5, 0, 0, 0, 0}), nullptr,
       "UnwrapWireTag: wire kind doesn't match", WireKind::kEvaluationKey},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.parse_message != nullptr) {
      EXPECT_FAIL(ParseWireTag(c.envelope), c.parse_message);
    } else {
      // The call is made on its own so that these well-formed tags are seen to parse before the
      // unwrap below refuses them on a mismatch.
      ParseWireTag(c.envelope);
    }
    EXPECT_FAIL(UnwrapWireTag(WireSerializer::kCereal, c.expected_kind, c.envelope),
                c.unwrap_message);
  }
}

}  // namespace
}  // namespace talvorn
