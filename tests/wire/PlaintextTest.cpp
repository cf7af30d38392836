// Plaintexts and plain values on the wire: round trips through the binary
// archive, the receivers' admission checks in order, the byte layouts, the
// codec's limits and short streams.
#include "talvorn/wire/Plaintext.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/client/ClientTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"
#include "tests/wire/ArchiveTestUtil.h"

namespace talvorn {
namespace {

using testing::Bytes;
using testing::ClientSetup;
using testing::Le;
using testing::ReadErrorOf;

// Serializes a plaintext record into an in-memory string, so tests can compare the exact bytes the
// archive produces and cut them at any point. ReadPlaintext below parses such a string back.
template <typename T>
std::string WritePlaintext(const PlaintextWire<T>& wire) {
  std::ostringstream out;
  SerializePlaintextCereal(out, wire);
  return out.str();
}
template <typename T>
PlaintextWire<T> ReadPlaintext(const std::string& bytes) {
  std::istringstream in(bytes);
  return DeserializePlaintextCereal<T>(in);
}
// This is the same write/read pair for plain-value records. Trailing bytes in the string are left
// in the stream unread.
std::string WriteValues(const PlainValuesWire& wire) {
  std::ostringstream out;
  SerializePlainValuesCereal(out, wire);
  return out.str();
}
PlainValuesWire ReadValues(const std::string& bytes) {
  std::istringstream in(bytes);
  return DeserializePlainValuesCereal(in);
}

// Compares two plaintext records field by field. The scale is compared by bit pattern, so a round
// trip must reproduce the double exactly. np is compared through its NPInfo base.
template <typename T>
void ExpectSameRecord(const PlaintextWire<T>& a, const PlaintextWire<T>& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.log_degree, b.log_degree);
  EXPECT_EQ(a.num_slots, b.num_slots);
  EXPECT_EQ(a.current_level, b.current_level);
  EXPECT_EQ(std::bit_cast<uint64_t>(a.scale), std::bit_cast<uint64_t>(b.scale));
  EXPECT_EQ(static_cast<const NPInfo&>(a.np), static_cast<const NPInfo&>(b.np));
  EXPECT_EQ(a.mx, b.mx);
}

void ExpectSameValues(const PlainValuesWire& a, const PlainValuesWire& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.current_level, b.current_level);
  EXPECT_EQ(a.num_aux, b.num_aux);
  EXPECT_EQ(a.slot_period, b.slot_period);
  EXPECT_EQ(a.real, b.real);
  EXPECT_EQ(a.imag, b.imag);
}

// Copies the plaintext's word buffer into a vector, so whole buffers can be compared with
// EXPECT_EQ and checked against a record's mx.
template <typename T>
std::vector<T> WordsOf(const Plaintext<T>& pt) {
  return std::vector<T>(pt.Buffer().data(), pt.Buffer().data() + pt.Buffer().size());
}

template <typename T>
class PlaintextWireTest : public ::testing::Test {
 protected:
  // Every test in the suite shares these tiny parameters. Tests that need the other ring type
  // build their own ClientSetup.
  PlaintextWireTest() : s_(testing::TinyArgs<T>()) {}

  const Parameter<T>& P() const { return *s_.parameter; }
  // An encoded plaintext at `level` with `num_aux` aux primes.
  Plaintext<T> Encoded(int level, int num_aux) const {
    // Encodes three complex values at the parameter's own scale for `level`, with slot period 0.
    // Records built from it therefore pass every receiver check unless a test spoils them.
    Plaintext<T> pt = s_.context->NewPlaintext(NPInfo(0, 0, 0));
    s_.context->GetEncoder().EncodeSlots(pt, level, P().GetScale(level), {0.5, -1.25, 3.0},
                                         {0.25, 0.0, -2.0}, num_aux, 0);
    return pt;
  }

  ClientSetup<T> s_;
};
// Each typed test runs once per type in testing::WordTypes. That is why the byte counts below are
// written in terms of sizeof(T).
TYPED_TEST_SUITE(PlaintextWireTest, testing::WordTypes);

// A separate suite name for tests whose cases are expected to fail through EXPECT_FAIL. It shares
// the fixture above.
template <typename T>
class PlaintextWireDeathTest : public PlaintextWireTest<T> {};
TYPED_TEST_SUITE(PlaintextWireDeathTest, testing::WordTypes);

// --- Plaintext records ---

TYPED_TEST(PlaintextWireTest, RoundTripKeepsWordsScaleSlotsAndCounts) {
  using T = TypeParam;
  // Both ring types must survive the round trip. With TinyArgs the log degree is 3, and four
  // values give four slots, as the expectations below assert.
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(ring);
    ClientSetup<T> s(testing::TinyArgs<T>(ring));
    const Parameter<T>& p = *s.parameter;
    for (int num_aux : {0, 2}) {
      SCOPED_TRACE(num_aux);
      Plaintext<T> pt = s.context->NewPlaintext(NPInfo(0, 0, 0));
      s.context->GetEncoder().EncodeSlots(pt, 2, p.GetScale(2), {0.5, -1.25, 3.0, 7.0}, num_aux, 0);
      // The scale is changed after encoding. The check after FromPayload therefore proves the
      // record carries pt's own scale rather than one recomputed from the level.
      pt.SetScale(std::ldexp(1.0, 40) + 1);  // kept exactly
      const PlaintextWire<T> wire = ToPayload(pt, p, 2);
      EXPECT_EQ(wire.id, ParameterSetId(p));
      EXPECT_EQ(wire.log_degree, 3);
      EXPECT_EQ(wire.num_slots, 4u);
      EXPECT_EQ(wire.current_level, 2);
      EXPECT_EQ(static_cast<const NPInfo&>(wire.np), pt.GetNP());
      EXPECT_EQ(wire.mx, WordsOf(pt));

      const std::string bytes = WritePlaintext(wire);
      // Thirty-five bytes precede the words: the archive's header byte, id (4), log_degree (1),
      // num_slots (4), current_level (1), scale (8), the three np counts (4 each) and the word
      // count (4).
      EXPECT_EQ(bytes.size(), 35 + wire.mx.size() * sizeof(T));
      const PlaintextWire<T> back = ReadPlaintext<T>(bytes);
      ExpectSameRecord(back, wire);

      // FromPayload rebuilds the plaintext from the record and the parameters alone. The result is
      // in NTT/Montgomery form, carries secret id -1 and holds no parameter pointer.
      const Plaintext<T> got = FromPayload(back, p);
      EXPECT_EQ(got.GetNP(), pt.GetNP());
      EXPECT_EQ(WordsOf(got), WordsOf(pt));
      EXPECT_EQ(got.GetScale(), std::ldexp(1.0, 40) + 1);
      EXPECT_EQ(got.GetNumSlots(), pt.GetNumSlots());
      EXPECT_EQ(got.GetRingId(), pt.GetRingId());
      EXPECT_EQ(got.GetFormat(), kNttMontgomery);
      EXPECT_EQ(got.GetSecretId(), -1);
      EXPECT_FALSE(got.GetParameters());
    }
  }
}

TYPED_TEST(PlaintextWireTest, ScalesAtTheEdgesOfTheRangeArrive) {
  using T = TypeParam;
  // Only the scale of a valid record is changed, so each case reaches the scale check. 1.0 and the
  // largest double below 2^1000 are the two ends of the accepted range.
  PlaintextWire<T> wire = ToPayload(this->Encoded(1, 0), this->P(), 1);
  for (double scale : {1.0, std::nextafter(0x1p1000, 0.0)}) {
    wire.scale = scale;
    EXPECT_EQ(FromPayload(wire, this->P()).GetScale(), scale);
  }
}

TYPED_TEST(PlaintextWireTest, DegreeAndLevelAreNarrowedSilently) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  // log_degree is the log of the ring degree: 1 << 15 gives 15, and a degree of 0 arrives as 32.
  EXPECT_EQ(ToPayload(Plaintext<T>(NPInfo(0, 0, 0), 1 << 15, kStandard), p, 0).log_degree, 15);
  EXPECT_EQ(ToPayload(Plaintext<T>(NPInfo(0, 0, 0), 0, kStandard), p, 0).log_degree, 32);
  const Plaintext<T> pt = this->Encoded(1, 0);
  // The level keeps only its low byte: 300 − 256 = 44, −1 becomes 255, and 256 wraps to 0.
  EXPECT_EQ(ToPayload(pt, p, 300).current_level, 44);
  EXPECT_EQ(ToPayload(pt, p, -1).current_level, 255);
  EXPECT_EQ(ToPayload(pt, p, 256).current_level, 0);
  // The receiver never reads the level.
  const Plaintext<T> got = FromPayload(ToPayload(pt, p, 300), p);
  EXPECT_EQ(WordsOf(got), WordsOf(pt));
}

// Decrypt tags its result with the secret; with the ciphertext, which the
// evaluator holds, its words give the secret away. Refused before the format.
TYPED_TEST(PlaintextWireDeathTest, PlaintextsTaggedWithASecretAreNotSent) {
  using T = TypeParam;
  // Every tagged id is refused, 0 included. The round trip above shows that an untagged plaintext
  // reads as −1.
  for (SecretId id : {0, 1, 9}) {
    SCOPED_TRACE(id);
    Plaintext<T> pt = this->Encoded(1, 0);
    pt.SetSecretId(id);
    pt.SetFormat(kCoefficient);
    EXPECT_FAIL(ToPayload(pt, this->P(), 1), "ToPayload: plaintext carries secret " +
                                                 std::to_string(id) +
                                                 ": a decryption result must not leave the client");
  }
}

TYPED_TEST(PlaintextWireDeathTest, OnlyTheNttFormIsSent) {
  using T = TypeParam;
  Plaintext<T> pt = this->Encoded(1, 0);
  // Only the format changes here, with no secret tag, so the format check alone decides.
  pt.SetFormat(kCoefficient);
  EXPECT_FAIL(ToPayload(pt, this->P(), 1),
              "ToPayload: plaintext wire requires NTT/Montgomery format");
}

TYPED_TEST(PlaintextWireDeathTest, ReceiverChecksInOrder) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  const PlaintextWire<T> good = ToPayload(this->Encoded(1, 0), p, 1);
  // Each case spoils one field. Where a case spoils more, the extra fields are ones checked later,
  // so the expected message proves which check runs first.
  struct Case {
    const char* name;
    std::function<void(PlaintextWire<T>&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The identifier first, whatever else is wrong.
      {"id",
       [](auto& w) {
         // Beside the flipped id, the word count, the main count and the degree are all wrong too.
         w.id ^= 1;
         w.mx.pop_back();
         w.np.num_main = 99;
         w.log_degree = 9;
       },
       "FromPayload: plaintext was sent under a different parameter set"},
      // The counts before the degree.
      {"main",
       [](auto& w) {
         w.np.num_main = 4;
         w.log_degree = 9;
       },
       "Invalid number of main primes"},
      {"negative ter", [](auto& w) { w.np.num_ter = -1; }, "Invalid number of terminal primes"},
      {"aux", [](auto& w) { w.np.num_aux = 3; }, "Invalid number of aux primes (np)"},
      {"degree",
       [](auto& w) {
         // Clearing mx as well shows that the degree is checked before the word count.
         w.log_degree = 4;
         w.mx.clear();
       },
       "FromPayload: log_degree doesn't match parameter set"},
      {"one word less",
       [](auto& w) {
         w.mx.pop_back();
         // Zero slots alongside show that the word count is checked before the slot count.
         w.num_slots = 0;
       },
       "FromPayload: mx: size doesn't match np"},
      {"one word more", [](auto& w) { w.mx.push_back(0); },
       "FromPayload: mx: size doesn't match np"},
      {"counts and words disagree", [](auto& w) { w.np.num_main = 2; },
       "FromPayload: mx: size doesn't match np"},
      // A scale the decoder could not divide out exactly, before the slots.
      {"scale 1e-300",
       [](auto& w) {
         // 1e-300 is finite and positive, so it fails the range test; 0 and infinity below fail
         // the earlier finite-and-positive test. Zero slots again place the scale ahead of the
         // slots.
         w.scale = 1e-300;
         w.num_slots = 0;
       },
       "FromPayload: plaintext scale 1e-300 must be at least 1 and below 2^1000"},
      {"denormal scale", [](auto& w) { w.scale = 5e-324; },
       "FromPayload: plaintext scale 5e-324 must be at least 1 and below 2^1000"},
      {"scale 2^1000", [](auto& w) { w.scale = 0x1p1000; },
       "FromPayload: plaintext scale 1.0715086071862673e+301 must be at least 1 and below 2^1000"},
      {"zero scale", [](auto& w) { w.scale = 0.0; },
       "FromPayload: plaintext scale 0 must be finite and positive"},
      {"infinite scale", [](auto& w) { w.scale = std::numeric_limits<double>::infinity(); },
       "FromPayload: plaintext scale inf must be finite and positive"},
      {"no slots", [](auto& w) { w.num_slots = 0; },
       "Plaintext num slots must be a positive power of two within ring capacity"},
      {"too many slots", [](auto& w) { w.num_slots = 8; },
       "Plaintext num slots must be a positive power of two within ring capacity"},
      {"slots 2^31", [](auto& w) { w.num_slots = 0x80000000u; },
       "Plaintext num slots must be a positive power of two within ring capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaintextWire<T> spoiled = good;
    c.spoil(spoiled);
    // Copies keep the counts as they are: the receiver's message is the one
    // that a peer sees.
    const PlaintextWire<T> wire = spoiled;
    EXPECT_FAIL(FromPayload(wire, p), c.message);
  }
}

// The record's own example: 43 bytes with 32-bit words, 8 more with 64-bit.
TYPED_TEST(PlaintextWireTest, ArchiveBytesOfTheExample) {
  using T = TypeParam;
  // A hand-built record with two words. Its bytes follow the field order of the 35-byte prefix
  // counted above.
  PlaintextWire<T> wire;
  wire.id = 1;
  wire.log_degree = 1;
  wire.num_slots = 1;
  wire.current_level = 0;
  wire.scale = 1.0;
  wire.np = UncheckedNPInfo(1, 0, 0);
  wire.mx = {5, 7};
  // The double 1.0 in little-endian form ends in F0 3F. The count 2 precedes the two words, each
  // written in sizeof(T) bytes.
  const std::string expected =
      Bytes({0x01, 0x01, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0x00, 0, 0, 0,    0, 0, 0, 0xF0,
             0x3F, 0x01, 0, 0, 0, 0,    0,    0, 0, 0, 0,    0, 0, 0x02, 0, 0, 0}) +
      Le<T>(5) + Le<T>(7);
  const std::string bytes = WritePlaintext(wire);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), sizeof(T) == 4 ? 43u : 51u);
  ExpectSameRecord(ReadPlaintext<T>(bytes), wire);

  // Bytes after the body are left unread.
  ExpectSameRecord(ReadPlaintext<T>(bytes + Bytes({9, 9, 9})), wire);

  // Header 0: every multi-byte item is reversed, so the word count reads as
  // 2^25; it passes the ceiling and the stream runs dry at the third word.
  std::string swapped = bytes;
  swapped[0] = 0;
  EXPECT_EQ(ReadErrorOf([&] { ReadPlaintext<T>(swapped); }),
            "Failed to read " + std::to_string(sizeof(T)) + " bytes from input stream! Read 0");
}

TYPED_TEST(PlaintextWireTest, BigEndianBodyReadsTheSameRecord) {
  using T = TypeParam;
  // Reverses a little-endian encoding to give the big-endian bytes of the same value.
  auto be = [](auto v) {
    std::string s = Le(v);
    return std::string(s.rbegin(), s.rend());
  };
  PlaintextWire<T> wire;
  wire.id = 0x01020304;
  wire.log_degree = 3;
  wire.num_slots = 4;
  wire.current_level = 7;
  wire.scale = 1099511627776.5;
  wire.np = UncheckedNPInfo(1, -2, 3);
  wire.mx = {T(0x0A0B0C0D), T(1)};
  // Headers 0, 2 and 255 all make the reader reverse every multi-byte item. Single-byte fields are
  // written as they are, because they have no byte order.
  for (int header : {0, 2, 255}) {
    const std::string body = Bytes({header}) + be(wire.id) + Bytes({3}) + be(wire.num_slots) +
                             Bytes({7}) + be(wire.scale) + be(int32_t{1}) + be(int32_t{-2}) +
                             be(int32_t{3}) + be(uint32_t{2}) + be(T(0x0A0B0C0D)) + be(T(1));
    ExpectSameRecord(ReadPlaintext<T>(body), wire);
  }
}

TYPED_TEST(PlaintextWireTest, ShortStreamsRaiseTheReadException) {
  using T = TypeParam;
  const std::string bytes = WritePlaintext(ToPayload(this->Encoded(1, 0), this->P(), 1));
  // Every prefix, the empty one included, must fail with the read exception rather than return a
  // partial record.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string what = ReadErrorOf([&] { ReadPlaintext<T>(bytes.substr(0, cut)); });
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(what.rfind("Failed to read ", 0), 0u) << what;
  }
  // The empty stream fails on the single header byte. The fixed fields before the scale take 11
  // bytes, so a 14-byte prefix leaves 3 of the scale's 8.
  EXPECT_EQ(ReadErrorOf([&] { ReadPlaintext<T>(""); }),
            "Failed to read 1 bytes from input stream! Read 0");
  // Inside the scale, and two bytes into the last word.
  EXPECT_EQ(ReadErrorOf([&] { ReadPlaintext<T>(bytes.substr(0, 14)); }),
            "Failed to read 8 bytes from input stream! Read 3");
  EXPECT_EQ(ReadErrorOf([&] { ReadPlaintext<T>(bytes.substr(0, bytes.size() - sizeof(T) + 2)); }),
            "Failed to read " + std::to_string(sizeof(T)) + " bytes from input stream! Read 2");
}

TYPED_TEST(PlaintextWireTest, RefusingOutputStreamRaisesTheWriteException) {
  using T = TypeParam;
  const PlaintextWire<T> wire = ToPayload(this->Encoded(1, 0), this->P(), 1);
  auto write = [&](std::ostream& out) { SerializePlaintextCereal(out, wire); };
  std::string written;
  // A stream that takes only 3 bytes holds the header and 2 bytes of the 4-byte id. What reached
  // it must match the start of the full encoding.
  EXPECT_EQ(testing::WriteErrorWith(3, write, &written),
            "Failed to write 4 bytes to output stream! Wrote 2");
  EXPECT_EQ(written, WritePlaintext(wire).substr(0, 3));
  // One byte into the fourth word of mx.
  EXPECT_EQ(testing::WriteErrorWith(35 + 3 * sizeof(T) + 1, write),
            "Failed to write " + std::to_string(sizeof(T)) + " bytes to output stream! Wrote 1");

  // Plain-value records have 11 fixed bytes: header, id (4), level (1), num_aux (1) and
  // slot_period (4). After real's 4-byte count and its first value, 6 bytes of the second value
  // fit.
  PlainValuesWire values = ToPayload({1.0, 2.0}, {}, this->P(), 0, 0, 0);
  EXPECT_EQ(
      testing::WriteErrorWith(11 + 4 + 8 + 6,
                              [&](std::ostream& out) { SerializePlainValuesCereal(out, values); }),
      "Failed to write 8 bytes to output stream! Wrote 6");
}

TYPED_TEST(PlaintextWireDeathTest, WordCountCeiling) {
  using T = TypeParam;
  // The first 31 bytes of an empty record are everything before mx's count, so the appended 4
  // bytes are read as the word count. 2^26 + 1 is the first count refused.
  const std::string head = WritePlaintext(PlaintextWire<T>()).substr(0, 31);
  EXPECT_FAIL(ReadPlaintext<T>(head + Le<uint32_t>((1u << 26) + 1)),
              "HostVector: size exceeds sane ceiling");
  // 2^26 passes the ceiling and then needs the words.
  EXPECT_EQ(ReadErrorOf([&] { ReadPlaintext<T>(head + Le<uint32_t>(1u << 26)); }),
            "Failed to read " + std::to_string(sizeof(T)) + " bytes from input stream! Read 0");
}

// --- Plain values ---

TYPED_TEST(PlaintextWireTest, PlainValuesAreEncodedAtTheReceiversScale) {
  using T = TypeParam;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(ring);
    ClientSetup<T> s(testing::TinyArgs<T>(ring));
    const Parameter<T>& p = *s.parameter;
    const std::vector<double> real = {0.5, -1.25, 3.0, 0.0};
    // On the conjugate-invariant ring imag is empty, so cases marked with_imag send only real
    // values there.
    const std::vector<double> imag =
        ring == kStandard ? std::vector<double>{0.25, 1.0, -2.0, 0.5} : std::vector<double>{};
    struct Case {
      int level, num_aux, period;
      bool with_imag;
    };
    for (const Case& c :
         {Case{0, 0, 0, true}, Case{3, 2, 0, true}, Case{2, 1, 2, false}, Case{1, 0, 1, true}}) {
      SCOPED_TRACE(::testing::Message() << c.level << " " << c.num_aux << " " << c.period);
      const std::vector<double>& im = c.with_imag ? imag : std::vector<double>{};
      const PlainValuesWire wire = ToPayload(real, im, p, c.level, c.num_aux, c.period);
      EXPECT_EQ(wire.id, ParameterSetId(p));
      const std::string bytes = WriteValues(wire);
      // Nineteen fixed bytes (11 header bytes plus the two 4-byte counts) come first, then 8 bytes
      // per value.
      EXPECT_EQ(bytes.size(), 19 + 8 * (real.size() + im.size()));
      const PlainValuesWire back = ReadValues(bytes);
      ExpectSameValues(back, wire);

      // The receiver encodes the values itself at p.GetScale(level). Its words must match a local
      // encoding of the same inputs, at the NP that LevelToNP gives.
      const Plaintext<T> got = FromPayload(back, *s.context);
      Plaintext<T> local = s.context->NewPlaintext(NPInfo(0, 0, 0));
      s.context->GetEncoder().EncodeSlots(local, c.level, p.GetScale(c.level), real, im, c.num_aux,
                                          c.period);
      EXPECT_EQ(got.GetNP(), local.GetNP());
      EXPECT_EQ(got.GetNP(), p.LevelToNP(c.level, c.num_aux));
      EXPECT_EQ(WordsOf(got), WordsOf(local));
      EXPECT_EQ(got.GetScale(), p.GetScale(c.level));
      EXPECT_EQ(got.GetNumSlots(), local.GetNumSlots());
      EXPECT_EQ(got.GetRingId(), p.BootSecret().ring);
      EXPECT_EQ(got.GetFormat(), kNttMontgomery);
    }
  }
}

TYPED_TEST(PlaintextWireTest, PlainValuesNarrowing) {
  // Level and aux count keep one byte each (300 becomes 44, 258 becomes 2). The period keeps 32
  // bits, so −1 becomes 0xFFFFFFFF.
  const PlainValuesWire wire = ToPayload({1.0}, {}, this->P(), 300, 258, -1);
  EXPECT_EQ(wire.current_level, 44);
  EXPECT_EQ(wire.num_aux, 2);
  EXPECT_EQ(wire.slot_period, 0xFFFFFFFFu);
  // Lengths are not compared on the sending side.
  EXPECT_EQ(ToPayload({1.0, 2.0}, {3.0}, this->P(), 0, 0, 0).imag.size(), 1u);
}

TEST(PlainValuesArchiveTest, Bytes) {
  // A default record is the header byte 1 followed by 18 zero bytes: id, level, aux, period and
  // both counts.
  EXPECT_EQ(WriteValues(PlainValuesWire()), Bytes({1}) + std::string(18, '\0'));
  PlainValuesWire wire;
  wire.id = 0xA1B2C3D4;
  wire.current_level = 3;
  wire.num_aux = 2;
  wire.slot_period = 0x01020304;
  wire.real = {1.0, -0.5};
  wire.imag = {0.25};
  // The fields follow in order: id little-endian, level, num_aux, slot_period, real's count 2 with
  // its two doubles, then imag's count 1 with its double.
  const std::string expected = Bytes({1, 0xD4, 0xC3, 0xB2, 0xA1, 3, 2, 4, 3, 2, 1, 2, 0, 0, 0}) +
                               Le(1.0) + Le(-0.5) + Bytes({1, 0, 0, 0}) + Le(0.25);
  EXPECT_EQ(WriteValues(wire), expected);
  ExpectSameValues(ReadValues(expected), wire);
  ExpectSameValues(ReadValues(expected + "trailing"), wire);

  // Header 0: id 2^24 from the bytes 01 00 00 00, everything else zero.
  const PlainValuesWire swapped = ReadValues(Bytes({0, 1, 0, 0, 0}) + std::string(14, '\0'));
  EXPECT_EQ(swapped.id, 1u << 24);
  EXPECT_EQ(swapped.slot_period, 0u);
  EXPECT_TRUE(swapped.real.empty());
  EXPECT_TRUE(swapped.imag.empty());
  // Doubles are reversed too.
  std::string be = Bytes({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::string one = Le(1.0);
  be += std::string(one.rbegin(), one.rend()) + std::string(4, '\0');
  const PlainValuesWire back = ReadValues(be);
  EXPECT_EQ(back.id, 1u);
  ASSERT_EQ(back.real.size(), 1u);
  EXPECT_EQ(back.real[0], 1.0);
}

// The block path for doubles writes and reads what cereal's own archives do
// one value at a time, over more than one block.
TEST(PlainValuesArchiveTest, BlockPathMatchesCerealsItemPath) {
  PlainValuesWire wire;
  wire.id = 77;
  // Ten thousand values spread over exponents −20 to 19 fill real. imag holds them in reverse, so
  // the two vectors differ.
  for (int i = 0; i < 10000; ++i) wire.real.push_back(std::ldexp(i - 5000.25, i % 40 - 20));
  wire.imag.assign(wire.real.rbegin(), wire.real.rend());
  std::ostringstream plain;
  {
    // cereal's own portable archive serializes the struct item by item. The codec's bytes must
    // equal its output, and each side must read the other's.
    cereal::PortableBinaryOutputArchive ar(plain);
    ar(wire);
  }
  EXPECT_EQ(WriteValues(wire), plain.str());
  std::istringstream in(plain.str());
  PlainValuesWire back;
  {
    cereal::PortableBinaryInputArchive ar(in);
    ar(back);
  }
  ExpectSameValues(back, wire);
  ExpectSameValues(ReadValues(plain.str()), wire);
  // Cut inside the second block of imag: the value that fails is named.
  const std::string cut = plain.str().substr(0, plain.str().size() - 8 * 3000 - 5);
  EXPECT_EQ(ReadErrorOf([&] { ReadValues(cut); }),
            "Failed to read 8 bytes from input stream! Read 3");
}

TEST(PlainValuesArchiveTest, ShortStreams) {
  PlainValuesWire wire;
  wire.real = {1.0, 2.0, 3.0};
  wire.imag = {4.0, 5.0, 6.0};
  const std::string bytes = WriteValues(wire);
  // Every prefix of this 67-byte record (19 fixed bytes plus six doubles) must fail with the read
  // exception.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string what = ReadErrorOf([&] { ReadValues(bytes.substr(0, cut)); });
    EXPECT_EQ(what.rfind("Failed to read ", 0), 0u) << what;
  }
  // Cut five bytes into the last imaginary value.
  EXPECT_EQ(ReadErrorOf([&] { ReadValues(bytes.substr(0, bytes.size() - 3)); }),
            "Failed to read 8 bytes from input stream! Read 5");
  // Cut inside imag's count.
  EXPECT_EQ(ReadErrorOf([&] { ReadValues(bytes.substr(0, 11 + 4 + 24 + 1)); }),
            "Failed to read 4 bytes from input stream! Read 1");
}

TEST(PlainValuesArchiveDeathTest, CountCeiling) {
  // The first 11 bytes are the fixed fields, so the next 4 bytes are read as real's count.
  const std::string head = WriteValues(PlainValuesWire()).substr(0, 11);
  EXPECT_FAIL(ReadValues(head + Le<uint32_t>((1u << 26) + 1)),
              "PlainValuesWire: size exceeds sane ceiling");
  // In imag too, after a readable real.
  EXPECT_FAIL(ReadValues(head + Le<uint32_t>(0) + Le<uint32_t>(0xFFFFFFFFu)),
              "PlainValuesWire: size exceeds sane ceiling");
  // 2^26 passes and then needs its 2^29 bytes; nothing of that size is
  // reserved ahead of them.
  EXPECT_EQ(ReadErrorOf([&] { ReadValues(head + Le<uint32_t>(1u << 26) + Le(1.0)); }),
            "Failed to read 8 bytes from input stream! Read 0");
}

TYPED_TEST(PlaintextWireDeathTest, PlainValuesReceiverChecksInOrder) {
  using T = TypeParam;
  auto& context = *this->s_.context;
  const Parameter<T>& p = this->P();
  // full fills every slot and over has one value too many. Each case starts from full real and
  // imag at level 1 with no aux primes.
  const int slots = p.GetMaxNumSlots();
  const std::vector<double> full(static_cast<size_t>(slots), 1.0);
  const std::vector<double> over(static_cast<size_t>(slots) + 1, 1.0);
  struct Case {
    const char* name;
    std::function<void(PlainValuesWire&)> spoil;
    std::string message;
  };
  // As for plaintexts, each case's extra spoils are checked later. The order is id, real's length,
  // imag's length, level, aux count, length match, emptiness, then period.
  const std::vector<Case> cases = {
      {"id",
       [&](auto& w) {
         w.id ^= 0x80000000u;
         w.real = over;
         w.current_level = 200;
       },
       "FromPayload: plain values were sent under a different parameter set"},
      {"real",
       [&](auto& w) {
         w.real = over;
         w.imag = over;
       },
       "FromPayload: real has more values than the ring has slots"},
      {"imag",
       [&](auto& w) {
         w.imag = over;
         // Level 200 alongside shows that imag's length is checked before the level.
         w.current_level = 200;
       },
       "FromPayload: imag has more values than the ring has slots"},
      {"level", [&](auto& w) { w.current_level = 4; }, "GetScale: Invalid level"},
      {"level 255", [&](auto& w) { w.current_level = 255; }, "GetScale: Invalid level"},
      {"aux", [&](auto& w) { w.num_aux = 3; }, "Invalid number of aux primes (level)"},
      {"imag shorter", [&](auto& w) { w.imag = {1.0}; },
       "EncodeSlots: the imaginary part must be empty or the same length as the real part"},
      {"no values",
       [&](auto& w) {
         w.real.clear();
         w.imag.clear();
       },
       "Log2Ceil only accepts positive values"},
      {"period", [&](auto& w) { w.slot_period = 3; },
       "slot_period must be a power of two dividing num_slots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainValuesWire spoiled = ToPayload(full, full, p, 1, 0, 0);
    c.spoil(spoiled);
    const PlainValuesWire wire = spoiled;
    EXPECT_FAIL(FromPayload(wire, context), c.message);
  }
}

TYPED_TEST(PlaintextWireTest, PlainValuesFillingTheRingPass) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  // Exactly GetMaxNumSlots values in both parts are accepted. The over cases above show that one
  // more is refused.
  const std::vector<double> full(static_cast<size_t>(p.GetMaxNumSlots()), 0.5);
  const Plaintext<T> got = FromPayload(ToPayload(full, full, p, 0, 0, 0), *this->s_.context);
  EXPECT_EQ(got.GetNumSlots(), p.GetMaxNumSlots());
}

}  // namespace
}  // namespace talvorn
