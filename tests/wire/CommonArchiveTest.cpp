// The archive primitives: header and byte order, the shared encodings and
// their limits, the exceptions of short streams, and the block paths for
// word vectors against cereal's one-item-per-word path.
#include "talvorn/wire/CommonArchive.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/CountingSeed.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/wire/ArchiveTestUtil.h"

namespace talvorn {
namespace {

using testing::Be;
using testing::Bytes;
using testing::CountingSeedInfo;
using testing::Le;
using testing::Read;
using testing::ReadError;
using testing::ReportingBuf;
using testing::Write;
using testing::WriteError;

// A record that holds every shared encoding once.
template <typename T>
struct Sample {
  uint16_t small = 0;
  UncheckedNPInfo np;
  ByteCountedList<uint8_t> bytes;
  ByteCountedList<uint32_t> words32;
  HostVector<T> words;
  AxWire<T> ax;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(small, np, bytes, words32, Words(words), ax);
  }
  bool operator==(const Sample&) const = default;
};

template <typename T>
class CommonArchiveTest : public ::testing::Test {};
TYPED_TEST_SUITE(CommonArchiveTest, testing::WordTypes);
template <typename T>
class CommonArchiveDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(CommonArchiveDeathTest, testing::WordTypes);

TYPED_TEST(CommonArchiveTest, BytesOfEveryEncoding) {
  using T = TypeParam;
  Sample<T> s;
  s.small = 0x0102;
  s.np = UncheckedNPInfo(4, -1, 0);
  s.bytes = {7, 255};
  s.words32 = {0x11223344};
  s.words = {T(5), T(0x0A0B0C0D)};
  std::string expected = Bytes({1, 0x02, 0x01}) + Le<int32_t>(4) + Le<int32_t>(-1) +
                         Le<int32_t>(0) + Bytes({2, 7, 255}) + Bytes({1}) +
                         Le<uint32_t>(0x11223344) + Le<uint32_t>(2) + Le<T>(5) + Le<T>(0x0A0B0C0D);
  // An A part with no seed and no words: flag, then a zero count.
  EXPECT_EQ(Write(s), expected + Bytes({0, 0, 0, 0, 0}));
  EXPECT_EQ(Read<Sample<T>>(Write(s)), s);

  // A seeded A part: flag 1, 32 seed bytes, the backend byte (34 bytes).
  s.ax.seed = CountingSeedInfo(0xA0, 1, prng::kAes256Ctr);
  std::string seeded = expected + Bytes({1});
  for (int i = 0; i < 32; ++i) seeded.push_back(static_cast<char>(0xA0 + i));
  seeded.push_back(3);
  EXPECT_EQ(Write(s), seeded);
  EXPECT_EQ(Read<Sample<T>>(seeded), s);

  // n full words: 5 + n * W bytes.
  s.ax.seed.reset();
  s.ax.full = {T(1), T(2), T(3)};
  EXPECT_EQ(Write(s), expected + Bytes({0}) + Le<uint32_t>(3) + Le<T>(1) + Le<T>(2) + Le<T>(3));
  EXPECT_EQ(Read<Sample<T>>(Write(s)), s);
}

TYPED_TEST(CommonArchiveTest, SeedWinsOverWordsOnWriting) {
  using T = TypeParam;
  Sample<T> s;
  s.ax.seed = CountingSeedInfo(0xA0, 1, prng::kShake256);
  s.ax.full = {T(1), T(2)};
  const std::string bytes = Write(s);
  // 1 header + 2 + 12 + 1 + 1 + 4 (empty vector) + 34.
  EXPECT_EQ(bytes.size(), 55u);
  Sample<T> back = Read<Sample<T>>(bytes);
  EXPECT_EQ(back.ax.seed, s.ax.seed);
  EXPECT_TRUE(back.ax.full.empty());
}

// Header 1: little-endian items. Header 0 and every other value: big-endian
// items, reversed on reading; one-byte items and seed bytes never are.
TYPED_TEST(CommonArchiveTest, HeaderChoosesTheByteOrder) {
  using T = TypeParam;
  Sample<T> s;
  s.small = 0x0102;
  s.np = UncheckedNPInfo(3, 2, -7);
  s.bytes = {1, 2, 3};
  s.words32 = {0xDEADBEEF, 7};
  s.words = {T(0x0102030405060708ull), T(9), T(0x7FFFFFFF)};
  s.ax.full = {T(0x55AA)};
  std::string body = Be<uint16_t>(s.small) + Be<int32_t>(3) + Be<int32_t>(2) + Be<int32_t>(-7) +
                     Bytes({3, 1, 2, 3}) + Bytes({2}) + Be<uint32_t>(0xDEADBEEF) + Be<uint32_t>(7) +
                     Be<uint32_t>(3);
  for (T w : s.words) body += Be<T>(w);
  body += Bytes({0}) + Be<uint32_t>(1) + Be<T>(0x55AA);
  for (int header : {0, 2, 7, 255}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(Read<Sample<T>>(Bytes({header}) + body), s);
  }
  EXPECT_EQ(Read<Sample<T>>(Write(s)), s);
  EXPECT_EQ(Write(s)[0], 1);

  Sample<T> seeded;
  seeded.ax.seed = CountingSeedInfo(0xA0, 1, prng::kAes128Ctr);
  std::string le = Write(seeded);
  std::string be = le;
  be[0] = 0;  // 16-bit zero, three zero counts, empty lists: order-free
  EXPECT_EQ(Read<Sample<T>>(be), seeded);
}

TEST(CommonArchiveTest, BigEndianCountOfAWordVector) {
  std::istringstream in(Bytes({0, 0, 0, 0, 5}) + std::string(20, '\0'));
  HostVector<uint32_t> v;
  WireInputArchive ar(in);
  EXPECT_TRUE(ar.ConvertsByteOrder());
  load(ar, v);
  EXPECT_EQ(v.size(), 5u);
}

TYPED_TEST(CommonArchiveTest, ListsOfUpTo255EntriesAndAnyCountByte) {
  using T = TypeParam;
  Sample<T> s;
  s.bytes.assign(255, 9);
  const std::string bytes = Write(s);
  EXPECT_EQ(static_cast<uint8_t>(bytes[15]), 0xFF);
  EXPECT_EQ(Read<Sample<T>>(bytes), s);
}

TYPED_TEST(CommonArchiveDeathTest, LimitsBrokenOnWriting) {
  using T = TypeParam;
  Sample<T> s;
  s.small = 0x4142;
  s.bytes.assign(256, 0);
  // The header, `small` and np (15 bytes) are in the stream when the list
  // ends the process.
  EXPECT_EXIT(
      {
        testing::EnterDeathTestChild();
        ReportingBuf buf;
        std::ostream out(&buf);
        WriteArchive(out, s);
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(
          ::testing::HasSubstr("accepted 15\n"),
          testing::LastLineIs("ERROR: ByteCountedList: too many elements for a 1-byte count")));
}

TYPED_TEST(CommonArchiveDeathTest, LimitsBrokenOnReading) {
  using T = TypeParam;
  const std::string prefix = Bytes({1, 0, 0}) + std::string(12, '\0') + Bytes({0, 0});
  // 2^26 + 1 words announced.
  EXPECT_FAIL(Read<Sample<T>>(prefix + Le<uint32_t>((1u << 26) + 1)),
              "HostVector: size exceeds sane ceiling");
  EXPECT_FAIL(Read<Sample<T>>(prefix + Le<uint32_t>(0xFFFFFFFF)),
              "HostVector: size exceeds sane ceiling");
  // A backend byte above 3.
  const std::string seeded = prefix + Le<uint32_t>(0) + Bytes({1}) + std::string(32, 'x');
  EXPECT_FAIL(Read<Sample<T>>(seeded + Bytes({4})), "SeedInfo: backend out of range");
  EXPECT_FAIL(Read<Sample<T>>(seeded + Bytes({255})), "SeedInfo: backend out of range");
}

TYPED_TEST(CommonArchiveTest, CeilingCountIsAcceptedAndReadAsTheWordsArrive) {
  using T = TypeParam;
  const std::string prefix = Bytes({1, 0, 0}) + std::string(12, '\0') + Bytes({0, 0});
  // 2^26 words announced, three and a half sent: the count passes and the
  // reader stops at the incomplete word.
  std::string body = prefix + Le<uint32_t>(1u << 26) + Le<T>(1) + Le<T>(2) + Le<T>(3) + "ab";
  EXPECT_EQ(ReadError<Sample<T>>(body),
            "Failed to read " + std::to_string(sizeof(T)) + " bytes from input stream! Read 2");
}

TYPED_TEST(CommonArchiveTest, BackendBytesAndFlags) {
  using T = TypeParam;
  const std::string prefix =
      Bytes({1, 0, 0}) + std::string(12, '\0') + Bytes({0, 0}) + Le<uint32_t>(0);
  std::string seed_bytes;
  for (int i = 0; i < 32; ++i) seed_bytes.push_back(static_cast<char>(i));
  for (int backend = 0; backend <= 3; ++backend) {
    for (int flag : {1, 2, 255}) {
      Sample<T> s = Read<Sample<T>>(prefix + Bytes({flag}) + seed_bytes + Bytes({backend}));
      ASSERT_TRUE(s.ax.seed.has_value());
      EXPECT_EQ(s.ax.seed->backend, static_cast<prng::Backend>(backend));
      EXPECT_EQ(s.ax.seed->seed[31], 31);
      EXPECT_TRUE(s.ax.full.empty());
    }
  }
}

TYPED_TEST(CommonArchiveTest, ShortStreamsNameTheItemThatFailed) {
  using T = TypeParam;
  const std::string W = std::to_string(sizeof(T));
  EXPECT_EQ(ReadError<Sample<T>>(""), "Failed to read 1 bytes from input stream! Read 0");
  EXPECT_EQ(ReadError<Sample<T>>(Bytes({1, 7})),
            "Failed to read 2 bytes from input stream! Read 1");
  EXPECT_EQ(ReadError<Sample<T>>(Bytes({1, 0, 0, 1, 2})),
            "Failed to read 4 bytes from input stream! Read 2");
  Sample<T> s;
  s.words = {T(1), T(2), T(3), T(4)};
  std::string full = Write(s);
  // 1 + 2 + 12 + 1 + 1 + 4 = 21 bytes before the first word; end two bytes
  // into the third word.
  EXPECT_EQ(ReadError<Sample<T>>(full.substr(0, 21 + 2 * sizeof(T) + 2)),
            "Failed to read " + W + " bytes from input stream! Read 2");
  // End exactly after the second word: the third word gets nothing.
  EXPECT_EQ(ReadError<Sample<T>>(full.substr(0, 21 + 2 * sizeof(T))),
            "Failed to read " + W + " bytes from input stream! Read 0");
  // Inside the seed bytes and at the backend byte.
  Sample<T> seeded;
  seeded.ax.seed = CountingSeedInfo(0xA0, 1, prng::kShake128);
  std::string sb = Write(seeded);
  EXPECT_EQ(ReadError<Sample<T>>(sb.substr(0, 22 + 10)),
            "Failed to read 32 bytes from input stream! Read 10");
  EXPECT_EQ(ReadError<Sample<T>>(sb.substr(0, sb.size() - 1)),
            "Failed to read 1 bytes from input stream! Read 0");
}

TYPED_TEST(CommonArchiveTest, RefusingOutputStreamsNameTheItemThatFailed) {
  using T = TypeParam;
  const std::string W = std::to_string(sizeof(T));
  Sample<T> s;
  s.words = {T(1), T(2), T(3), T(4)};
  EXPECT_EQ(WriteError(s, 0), "Failed to write 1 bytes to output stream! Wrote 0");
  EXPECT_EQ(WriteError(s, 2), "Failed to write 2 bytes to output stream! Wrote 1");
  std::string written;
  EXPECT_EQ(WriteError(s, 21 + sizeof(T) + 3, &written),
            "Failed to write " + W + " bytes to output stream! Wrote 3");
  EXPECT_EQ(written, Write(s).substr(0, 21 + sizeof(T) + 3));
  EXPECT_EQ(WriteError(s, 21 + 2 * sizeof(T)),
            "Failed to write " + W + " bytes to output stream! Wrote 0");
}

TYPED_TEST(CommonArchiveTest, BytesAfterTheRecordAreLeftUnread) {
  using T = TypeParam;
  Sample<T> s;
  s.words = {T(42)};
  std::istringstream in(Write(s) + "tail");
  EXPECT_EQ(ReadArchive<Sample<T>>(in), s);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");
}

// The block paths write and read exactly what cereal's own archives do one
// item at a time, in both byte orders, across several growth blocks.
TYPED_TEST(CommonArchiveTest, BlockPathsMatchOneItemPerWord) {
  using T = TypeParam;
  Sample<T> s;
  for (size_t i = 0; i < 100003; ++i) s.words.push_back(static_cast<T>(i * 0x9E3779B97F4A7C15ull));
  s.ax.full = s.words;
  std::ostringstream item_out;
  {
    cereal::PortableBinaryOutputArchive ar(item_out);
    ar(s);
  }
  const std::string bytes = Write(s);
  EXPECT_EQ(bytes, item_out.str());

  // The same archive with big-endian items, built by cereal item by item.
  std::ostringstream be_out;
  {
    cereal::PortableBinaryOutputArchive ar(
        be_out, cereal::PortableBinaryOutputArchive::Options::BigEndian());
    ar(s);
  }
  EXPECT_EQ(be_out.str()[0], 0);
  EXPECT_EQ(Read<Sample<T>>(be_out.str()), s);
  EXPECT_EQ(Read<Sample<T>>(bytes), s);
  for (const std::string& archive : {bytes, be_out.str()}) {
    std::istringstream in(archive);
    Sample<T> item_by_item;
    cereal::PortableBinaryInputArchive ar(in);
    ar(item_by_item);
    EXPECT_EQ(item_by_item, s);
  }
}

}  // namespace
}  // namespace talvorn
