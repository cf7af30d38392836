/*
 * Tests the length-prefixed protobuf framing and the converters between protobuf messages and the
 * library's own records. A framed body is a varint length followed by that many message bytes,
 * capped at 2^29 bytes in all. The tests build such bodies by hand with the Varint, Tag, Delimited
 * and Prefixed helpers, parse them through ParseProtoMessage or ParseProtoBody, and compare the
 * verdicts with BareParse, a plain protobuf parse under the same limits. Bodies that announce far
 * more bytes than they hold are parsed under a capped address space to show that nothing that
 * large is reserved. The remaining tests pin the byte layout and refusal messages of NPInfo,
 * SeedInfo, AxWire, packed word fields and narrowing casts, with death tests matching the exact
 * failure line.
 */
#include "talvorn/transfer/ProtoCommon.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/transfer/ProtoCommonInternal.h"
#include "talvorn/transfer/proto/ciphertext.pb.h"
#include "talvorn/transfer/proto/evaluation_key.pb.h"
#include "talvorn/transfer/proto/parameter.pb.h"
#include "talvorn/transfer/proto/plaintext.pb.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/ProtoTestUtil.h"

namespace talvorn {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::Hex;
using testing::Unframe;

// Wraps the body in a fresh input string stream for each call and returns the framing's boolean
// verdict.
bool Parse(google::protobuf::MessageLite& message, const std::string& body) {
  std::istringstream in(body);
  return ParseProtoMessage(message, in);
}

// A ciphertext message with a field of every wire type.
proto::Ciphertext SampleCiphertext() {
  proto::Ciphertext m;
  // 0xdeadbeef uses all 32 bits, so its varint takes five bytes, which the layout arithmetic in
  // ParseResults counts on.
  m.set_id(0xdeadbeef);
  m.set_log_degree(12);
  m.set_num_slots(2048);
  // 2^40, stored as a fixed eight-byte double (the "29 +8" entry in the ParseResults layout), so
  // it must come back bit-exact.
  m.set_scale(1099511627776.0);
  m.set_secret_id(-1);
  *m.mutable_np() = ToProto(NPInfo(3, 1, 0));
  for (uint32_t i = 0; i < 4; ++i) m.add_limb_indices(i);
  m.set_bx(std::string(32, 'b'));
  m.mutable_ax()->set_full(std::string(32, 'a'));
  return m;
}

// The ASSERT keeps the message under 128 bytes, where the length prefix is a single byte equal to
// the size; the expected body is built from that.
TEST(ProtoFramingTest, BodyIsVarintLengthThenMessage) {
  const proto::Ciphertext m = SampleCiphertext();
  const std::string encoded = m.SerializeAsString();
  ASSERT_LT(encoded.size(), 128u);
  const std::string body = Frame(m);
  EXPECT_EQ(body, std::string(1, static_cast<char>(encoded.size())) + encoded);

  proto::Ciphertext back;
  ASSERT_TRUE(Parse(back, body));
  // Comparing re-serialized bytes checks every field at once; the double and the negative
  // secret_id are also checked on their own.
  EXPECT_EQ(back.SerializeAsString(), encoded);
  EXPECT_EQ(back.scale(), m.scale());
  EXPECT_EQ(back.secret_id(), -1);
}

TEST(ProtoFramingTest, PrefixOfAThreeHundredByteMessageAndOfAnEmptyOne) {
  proto::Ciphertext m;
  m.set_bx(std::string(297, 'x'));  // tag 6A, length 0xA9 0x02, 297 bytes
  // One tag byte plus two length bytes plus 297 bytes of content gives 300.
  ASSERT_EQ(m.ByteSizeLong(), 300u);
  const std::string body = Frame(m);
  // 300 = 2 × 128 + 44, so its varint is 0x2C with the continuation bit (0xAC), then 0x02; the
  // body is those two bytes plus the 300.
  EXPECT_EQ(Hex(body.substr(0, 2)), "AC 02");
  EXPECT_EQ(body.size(), 302u);

  // An empty message serializes to no bytes, so its frame is only the zero length.
  EXPECT_EQ(Hex(Frame(proto::Ciphertext())), "00");
  EXPECT_EQ(Hex(Frame(proto::PlainValues())), "00");
}

TEST(ProtoFramingTest, ParseResults) {
  const std::string body = Frame(SampleCiphertext());
  // Where the sample's fields begin, for cuts between and inside fields.
  // Layout: prefix, 08 id(5 bytes), 10 0C, 18 80 10, 29 +8, 30 01, 42 ...
  const size_t after_id = 1 + 6;
  // The prefix takes 1 byte, the id field 6, log_degree 2 and num_slots 3, then the cut falls 4
  // bytes into the nine-byte scale field.
  const size_t inside_scale = 1 + 6 + 2 + 3 + 4;
  // Guards the offset arithmetic: byte 7 must be the tag of field 2.
  ASSERT_EQ(static_cast<unsigned char>(body[after_id]), 0x10);

  // In the hand-made bodies, "80" is a prefix whose continuation byte never comes, "02 00 00"
  // announces two bytes that begin with the invalid tag 0, "01 0C" holds an end-group tag for
  // field 1 with no group open, "02 0A 05" has a length-delimited field announcing 5 bytes with
  // none after it, and "05 08 01" announces five bytes but supplies two.
  struct Case {
    const char* name;
    std::string body;
    bool parses;
  } cases[] = {
      {"empty stream", "", false},
      {"prefix cut", Bytes("80"), false},
      {"zero length", Bytes("00"), true},
      {"whole body", body, true},
      {"trailing bytes ignored", body + Bytes("FF FF FF"), true},
      {"zero tag inside", Bytes("02 00 00"), false},
      {"end-group tag inside", Bytes("01 0C"), false},
      {"malformed field", Bytes("02 0A 05"), false},
      // Cut short: at a field boundary the parser would stop happily; the
      // announced length must be read whole.
      {"cut between fields", body.substr(0, after_id), false},
      {"cut after the last field", body.substr(0, body.size() - 1), false},
      {"cut inside a field", body.substr(0, inside_scale), false},
      {"announced length past the stream", Bytes("05 08 01"), false},
  };
  // Each case starts from a fresh message preset with id 7, so a successful parse of zero bytes
  // can be told apart from one that left the message untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Ciphertext m;
    m.set_id(7);  // cleared by every parse that reads a length
    EXPECT_EQ(Parse(m, c.body), c.parses);
    // Only the zero-length body must leave a wholly empty message; the preset id vanishing shows
    // the parse cleared the message rather than merging into it.
    if (c.parses && c.body == Bytes("00")) {
      EXPECT_EQ(m.ByteSizeLong(), 0u);
      EXPECT_FALSE(m.has_np());
      EXPECT_FALSE(m.has_ax());
    }
  }
}

// Every malformed input must end in the owner's one-line failure: a cut prefix, cuts at several
// depths (7 is after the id, 16 is inside the scale), prefixes of 2^29 - 4 and 2^32 - 1, and an
// eleven-byte run of continuation bytes too long to be a varint.
TEST(ProtoFramingDeathTest, MalformedBodiesPrintOnlyTheErrorLine) {
  const std::string body = Frame(SampleCiphertext());
  for (const std::string& input :
       {std::string(), Bytes("80"), Bytes("02 00 00"), Bytes("01 0C"), Bytes("02 0A 05"),
        body.substr(0, 7), body.substr(0, 16), body.substr(0, body.size() - 1), Bytes("05 08 01"),
        Bytes("FC FF FF FF 01 08 01"), Bytes("FF FF FF FF 0F 08 01"),
        Bytes("FF FF FF FF FF FF FF FF FF FF FF")}) {
    SCOPED_TRACE(Hex(input));
    std::istringstream in(input);
    proto::Ciphertext m;
    // The owner name passed in becomes the prefix of the failure line.
    EXPECT_FAIL_ALONE(ParseProtoBody(m, in, "DeserializeCiphertextProto"),
                      "DeserializeCiphertextProto: failed to parse");
  }
}

TEST(ProtoFramingTest, LengthBeyondTheTotalLimitFailsBeforeReading) {
  // Prefix of 2^29 - 5 takes five bytes: exactly the limit, and this stream
  // holds two bytes of it, so it fails on the early end.
  // 2^29 - 4 would end one byte past the limit: refused outright.
  const std::string at_limit = Bytes("FB FF FF FF 01") + Bytes("08 01");
  const std::string past_limit = Bytes("FC FF FF FF 01") + Bytes("08 01");
  const std::string huge = Bytes("FF FF FF FF 0F") + Bytes("08 01");
  // All three are refused; the ProtoBodyBytes checks below show why the first is still within the
  // limit while the second is not.
  for (const std::string& body : {at_limit, past_limit, huge}) {
    proto::Ciphertext m;
    EXPECT_FALSE(Parse(m, body));
  }
  // ProtoBodyBytes adds the prefix's own length. Lengths from 2^28 up need five varint bytes, so
  // 2^29 - 5 totals exactly 2^29 and 2^29 - 4 totals one byte more.
  EXPECT_EQ(detail::ProtoBodyBytes((uint64_t{1} << 29) - 5), uint64_t{1} << 29);
  EXPECT_EQ(detail::ProtoBodyBytes((uint64_t{1} << 29) - 4), (uint64_t{1} << 29) + 1);
}

// Covers failing and succeeding parses, each followed by a serialize, including serializing
// whatever a failed parse left behind; any protobuf diagnostic printed to stderr would show up in
// the capture.
TEST(ProtoFramingTest, NothingReachesStandardError) {
  const std::string body = Frame(SampleCiphertext());
  const std::string inputs[] = {
      "",
      Bytes("80"),
      Bytes("02 00 00"),
      Bytes("FC FF FF FF 01 08 01"),
      body.substr(0, 5),
      Bytes("FF FF FF FF FF FF FF FF FF FF FF"),
      body,
  };
  ::testing::internal::CaptureStderr();
  for (const std::string& input : inputs) {
    proto::Ciphertext m;
    // The verdict is ignored here; only stderr output is checked.
    Parse(m, input);
    std::ostringstream out;
    SerializeProtoMessage(m, out);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A string buffer that logs through protobuf whenever it is asked to seek or
// to take bytes, as an application's own stream may while a framing call
// runs on it.
class ProtoLoggingBuf : public std::stringbuf {
 public:
  using std::stringbuf::stringbuf;

 protected:
  // Logs a warning on every seek before delegating, so any seek made on the input stream reaches
  // the installed log handler.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    GOOGLE_LOG(WARNING) << "the application's stream seeks";
    return std::stringbuf::seekoff(off, dir, which);
  }
  // Does the same for bulk writes; the check after serializing expects at least one of these.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    GOOGLE_LOG(WARNING) << "the application's stream takes bytes";
    return std::stringbuf::xsputn(s, n);
  }
};

// A global, because protobuf's log handler is a plain function pointer with no user context.
std::vector<std::string> g_proto_log_lines;
// Keeps only the message text; the level, file and line are dropped.
void RecordProtoLogLine(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  g_proto_log_lines.push_back(message);
}

TEST(ProtoFramingTest, TheApplicationsProtobufLogIsLeftAlone) {
  // The framing calls change no process-wide protobuf state: what the
  // application logs meanwhile reaches its handler.
  google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(RecordProtoLogLine);
  // Cleared after the handler is installed, so only lines from this test are counted.
  g_proto_log_lines.clear();
  ProtoLoggingBuf in_buf(Frame(SampleCiphertext()), std::ios::in);
  std::istream in(&in_buf);
  proto::Ciphertext m;
  EXPECT_TRUE(ParseProtoMessage(m, in));
  // The count is taken between the two calls, so the lines from the parse and those from the
  // serialize can be told apart.
  const size_t after_parse = g_proto_log_lines.size();
  ProtoLoggingBuf out_buf(std::ios::out);
  std::ostream out(&out_buf);
  EXPECT_TRUE(SerializeProtoMessage(m, out));
  // The previous handler is restored before any check, so later tests log to whatever handler was
  // there before.
  google::protobuf::SetLogHandler(previous);
  // Shows that the parse did seek the application's stream and that the warning reached this
  // handler while the framing ran.
  EXPECT_GT(after_parse, 0u);
  // Likewise, the serialize wrote through xsputn and its warning got through.
  EXPECT_GT(g_proto_log_lines.size(), after_parse);
  // Every recorded line is one the application's buffer logged; none came from anywhere else.
  for (const std::string& line : g_proto_log_lines) {
    EXPECT_TRUE(line == "the application's stream seeks" ||
                line == "the application's stream takes bytes")
        << line;
  }
  // Writing through the logging buffer still yields the exact framed bytes.
  EXPECT_EQ(out_buf.str(), Frame(SampleCiphertext()));
}

TEST(ProtoFramingTest, BodySizeLimit) {
  // The prefix grows by one byte at each power of 128: 127 fits in one byte and 128 needs two, so
  // 128 gives 130 and 300 gives 302.
  EXPECT_EQ(detail::ProtoBodyBytes(0), 1u);
  EXPECT_EQ(detail::ProtoBodyBytes(127), 128u);
  EXPECT_EQ(detail::ProtoBodyBytes(128), 130u);
  EXPECT_EQ(detail::ProtoBodyBytes(300), 302u);
  // Exactly at the limit, so this must return without failing.
  detail::CheckProtoBodySize((uint64_t{1} << 29) - 5, "SerializeCiphertextProto");
}

TEST(ProtoFramingDeathTest, SenderRefusesABodyItsReceiverCannotRead) {
  // The message states the message size without its prefix and the limit with it; 2^29 - 4 plus a
  // five-byte prefix is 2^29 + 1.
  EXPECT_FAIL(detail::CheckProtoBodySize((uint64_t{1} << 29) - 4, "SerializeCiphertextProto"),
              "SerializeCiphertextProto: message of 536870908 bytes exceeds the protobuf body "
              "limit of 536870912 bytes (length prefix included)");
  // 3 × 2^30 lies above the signed 32-bit range and must still be reported in full.
  EXPECT_FAIL(detail::CheckProtoBodySize(uint64_t{3} << 30, "SerializePlainValuesProto"),
              "SerializePlainValuesProto: message of 3221225472 bytes exceeds the protobuf body "
              "limit of 536870912 bytes (length prefix included)");
}

TEST(ProtoFramingDeathTest, PerRecordFramingMessages) {
  // An empty stream has no prefix to read, so the parse fails.
  std::istringstream empty("");
  proto::Ciphertext m;
  EXPECT_FAIL(ParseProtoBody(m, empty, "DeserializeCiphertextProto"),
              "DeserializeCiphertextProto: failed to parse");
  std::ostringstream bad;
  // A stream with badbit set refuses every write, which makes serializing fail.
  bad.setstate(std::ios::badbit);
  EXPECT_FAIL(SerializeProtoBody(SampleCiphertext(), bad, "SerializeCiphertextProto"),
              "SerializeCiphertextProto: failed to serialize");
}

TEST(ProtoCommonTest, NPInfoBytesAndRoundTrip) {
  // Field 1 holds varint 2 and field 2 holds varint 1; the zero third count is a default and is
  // omitted.
  EXPECT_EQ(Hex(ToProto(NPInfo(2, 1, 0)).SerializeAsString()), "08 02 10 01");
  EXPECT_EQ(ToProto(NPInfo(0, 0, 0)).SerializeAsString(), "");
  proto::Ciphertext ct;
  *ct.mutable_np() = ToProto(NPInfo(0, 0, 0));
  // An empty np submessage is still written, as field 8 with length 0, so its presence survives
  // the wire.
  EXPECT_EQ(Hex(ct.SerializeAsString()), "42 00");
  EXPECT_EQ(FromProto(ToProto(NPInfo(24, 3, 7))), NPInfo(24, 3, 7));
  EXPECT_EQ(FromProto(proto::NPInfo()), NPInfo(0, 0, 0));

  // A peer's negative count takes ten bytes and parses; the converter refuses it.
  proto::NPInfo negative;
  // protobuf accepts the sign-extended negative int32; only FromProto refuses it.
  ASSERT_TRUE(negative.ParseFromString(Bytes("08 FF FF FF FF FF FF FF FF FF 01")));
  EXPECT_EQ(negative.num_main(), -1);
}

TEST(ProtoCommonDeathTest, NegativeCountsInFieldOrder) {
  // Each case also makes the later counts negative, so the expected message shows that the first
  // negative count in the order main, ter, aux is the one reported.
  struct Case {
    int main, ter, aux;
    const char* message;
  } cases[] = {
      {-1, -1, -1, "Negative num_main given"},
      {0, -5, -1, "Negative num_ter given"},
      {0, 0, std::numeric_limits<int>::min(), "Negative num_aux given"},
  };
  for (const Case& c : cases) {
    proto::NPInfo m;
    m.set_num_main(c.main);
    m.set_num_ter(c.ter);
    m.set_num_aux(c.aux);
    EXPECT_FAIL(FromProto(m), c.message);
  }
}

// The seed bytes run 1, 2, 3 and so on, a pattern whose serialized form is easy to predict and
// contains no zero byte.
prng::SeedInfo CountingSeed(prng::Backend backend) {
  prng::SeedInfo seed;
  for (size_t i = 0; i < seed.seed.size(); ++i) seed.seed[i] = static_cast<uint8_t>(i + 1);
  seed.backend = backend;
  return seed;
}

// "0A 20" is field 1 with length 32, followed by the seed. kShake128 is written as the default
// backend and leaves field 2 out, giving 34 bytes, while kAes256Ctr adds field 2 with value 3.
TEST(ProtoCommonTest, SeedInfoBytesAndRoundTrip) {
  std::string seed_bytes;
  for (int i = 1; i <= 32; ++i) seed_bytes += static_cast<char>(i);
  const std::string shake = ToProto(CountingSeed(prng::kShake128)).SerializeAsString();
  EXPECT_EQ(shake, Bytes("0A 20") + seed_bytes);
  EXPECT_EQ(shake.size(), 34u);
  EXPECT_EQ(ToProto(CountingSeed(prng::kAes256Ctr)).SerializeAsString(),
            Bytes("0A 20") + seed_bytes + Bytes("10 03"));
  // Each of the four backends survives the round trip.
  for (prng::Backend b : {prng::kShake128, prng::kShake256, prng::kAes128Ctr, prng::kAes256Ctr}) {
    EXPECT_EQ(FromProto(ToProto(CountingSeed(b))), CountingSeed(b));
  }
  // A message with a seed but no backend field reads back as kShake128.
  proto::SeedInfo zero;
  zero.set_seed(std::string(32, '\0'));
  const prng::SeedInfo back = FromProto(zero);
  EXPECT_EQ(back.seed, prng::Seed{});
  EXPECT_EQ(back.backend, prng::kShake128);
}

TEST(ProtoCommonDeathTest, SeedInfoRefusals) {
  // Zero bytes and lengths one on either side of 32 are each refused.
  for (size_t length : {0, 31, 33}) {
    proto::SeedInfo m;
    m.set_seed(std::string(length, 'x'));
    m.set_backend(9);  // the length is tested first
    EXPECT_FAIL(FromProto(m), "FromProto(SeedInfo): wrong seed length");
  }
  // Backend 4, one past the four values accepted above, is refused, and so is the largest uint32.
  for (uint32_t backend : {4u, 0xffffffffu}) {
    proto::SeedInfo m = ToProto(CountingSeed(prng::kShake128));
    m.set_backend(backend);
    EXPECT_FAIL(FromProto(m), "FromProto(SeedInfo): backend out of range");
  }
}

// Wire-format pieces for hand-made bodies.
std::string Varint(uint64_t value) {
  // A base-128 varint: seven bits per byte, lowest group first, with the high bit set on every
  // byte but the last; the cast keeps the low eight bits. For example, 300 gives 0xAC 0x02.
  std::string out;
  for (; value >= 0x80; value >>= 7) out += static_cast<char>(value | 0x80);
  return out + static_cast<char>(value);
}
// A tag is the field number shifted left by three, with the wire type in the low bits; Tag(13, 2)
// is 0x6A, the bx tag in the 300-byte test.
std::string Tag(uint32_t field, int wire_type) { return Varint(uint64_t{field} << 3 | wire_type); }
// A length-delimited field holding `bytes` and announcing `announced` bytes
// (by default their true length).
std::string Delimited(uint32_t field, const std::string& bytes,
                      uint64_t announced = std::numeric_limits<uint64_t>::max()) {
  // The maximum uint64 means "use the true length", so a caller can announce any smaller value
  // instead, such as kHuge.
  return Tag(field, 2) +
         Varint(announced == std::numeric_limits<uint64_t>::max() ? bytes.size() : announced) +
         bytes;
}
// Frames serialized bytes as the framing does, with their exact length as the prefix.
std::string Prefixed(const std::string& message) { return Varint(message.size()) + message; }

// The framing's parse as the protobuf parser alone does it, without the walk
// over the announced lengths that ParseProtoMessage makes first.
bool BareParse(google::protobuf::MessageLite& message, const std::string& body) {
  // Silences protobuf's own error logs, so the stderr capture around the fuzz loop stays empty.
  google::protobuf::LogSilencer silence;
  google::protobuf::io::ArrayInputStream raw(body.data(), static_cast<int>(body.size()));
  google::protobuf::io::CodedInputStream coded(&raw);
  // Applies the same total cap the framing uses, so a prefix plus body running past 2^29 is cut
  // off here too.
  coded.SetTotalBytesLimit(static_cast<int>(kProtoBodyLimit));
  uint32_t length = 0;
  // A longer varint keeps only its low 32 bits, which the ten-byte padded-prefix check relies on.
  if (!coded.ReadVarint32(&length)) return false;
  // Refuses a length that would end beyond the limit, counting the prefix bytes already read.
  if (static_cast<uint64_t>(coded.CurrentPosition()) + length > kProtoBodyLimit) return false;
  // Confines the message parse to the announced length.
  const auto limit = coded.PushLimit(static_cast<int>(length));
  // ConsumedEntireMessage is false when an end-group tag stopped the parse early, and
  // BytesUntilLimit must be zero so that a body shorter than its announced length is refused.
  const bool parsed = message.ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage() &&
                      coded.BytesUntilLimit() == 0;
  coded.PopLimit(limit);
  return parsed;
}

// A stream buffer that hands out its bytes in small blocks and cannot seek,
// as a pipe's would.
class UnseekableBuf : public std::streambuf {
 public:
  explicit UnseekableBuf(std::string bytes) : bytes_(std::move(bytes)) {}

 protected:
  // Serves at most three bytes per refill, so prefixes and fields get split across refills. No
  // seekoff override is given, so seeks fall to std::streambuf's default, which reports failure.
  int_type underflow() override {
    if (pos_ >= bytes_.size()) return traits_type::eof();
    const size_t n = std::min<size_t>(3, bytes_.size() - pos_);
    char* p = bytes_.data() + pos_;
    // The get area points into bytes_ itself and covers the next n bytes, and pos_ moves past
    // them; the first of those bytes is returned without being consumed.
    setg(p, p, p + n);
    pos_ += n;
    return traits_type::to_int_type(*p);
  }

 private:
  std::string bytes_;
  // The offset of the first byte not yet handed to the get area.
  size_t pos_ = 0;
};

// Caps this process's address space a little above what it maps now (not
// under the address sanitizer, whose shadow reservation the cap would cut).
void LimitAddressSpaceToHeadroom(uint64_t headroom) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The first number in /proc/self/statm is the process's total mapped size, in pages.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  // Pages times the page size plus the headroom; with 16 MiB of headroom, a 47,000,000-byte
  // reservation cannot fit.
  const uint64_t bytes = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
  const rlimit limit{bytes, bytes};
  // The soft and hard limits are both set to the same value.
  setrlimit(RLIMIT_AS, &limit);
#else
  (void)headroom;
#endif
}

// Bodies of a few bytes whose lengths announce 47,000,000 bytes at some
// level, each refused under an address space of 16 MiB more than the process
// maps: the parser alone reserves the announced length of a bytes or unknown
// field before its bytes come whenever the message around it announces as
// much (all but the last two cases, which it refuses without reserving).
struct HostileBody {
  const char* name;
  // Passed to ParseProtoBody; it also picks the message type through MessageOf and begins the
  // expected failure line.
  const char* owner;
  std::string body;
};
std::vector<HostileBody> HostileBodies() {
  // Far above the 16 MiB headroom, so reserving this many bytes would break the address space cap.
  constexpr uint64_t kHuge = 47000000;
  const std::string some = "abc";
  // Inner field 1, holding the seed bytes, announces kHuge; the outer field 1 wrapping it
  // announces kHuge + 10 so that it covers the inner claim.
  const std::string seed = Delimited(1, Delimited(1, some, kHuge), kHuge + 10);  // SeedInfo
  const std::string full = Delimited(2, some, kHuge);                            // AxWire.full
  const std::string unknown = Delimited(99, some, kHuge);
  const char* ct = "DeserializeCiphertextProto";
  const char* evk = "DeserializeEvaluationKeyProto";
  const char* s2d = "DeserializeSparseToDenseKeyProto";
  const char* pt = "DeserializePlaintextProto";
  // Each body is only a few bytes long; the case name says which field overstates its length, and
  // at what depth.
  return {
      {"ciphertext bx", ct, Prefixed(Delimited(13, some, kHuge))},
      {"ciphertext bx, prefix announcing as much", ct,
       Varint(kHuge + 10) + Delimited(13, some, kHuge)},
      {"ciphertext unknown field", ct, Prefixed(Tag(1, 0) + Varint(5) + unknown)},
      {"ciphertext unknown field in a group", ct, Prefixed(Tag(50, 3) + unknown + Tag(50, 4))},
      {"ciphertext np past the body, unknown inside", ct,
       Prefixed(Delimited(8, unknown, kHuge + 10))},
      {"ciphertext ax past the body, full inside", ct, Prefixed(Delimited(14, full, kHuge + 10))},
      {"ciphertext ax within, its seed past it", ct, Prefixed(Delimited(14, seed))},
      {"evaluation key np past the body, unknown inside", evk,
       Prefixed(Delimited(6, unknown, kHuge + 10))},
      {"evaluation key part past the body, bx inside", evk,
       Prefixed(Delimited(7, Delimited(1, some, kHuge), kHuge + 10))},
      {"evaluation key part within, its ax past it", evk,
       Prefixed(Delimited(7, Delimited(2, full, kHuge + 10)))},
      {"evaluation key part and ax within, seed past them", evk,
       Prefixed(Delimited(7, Delimited(2, seed)))},
      {"sparse-to-dense key bx0", s2d, Prefixed(Delimited(5, some, kHuge))},
      {"sparse-to-dense key np past the body, unknown inside", s2d,
       Prefixed(Delimited(4, unknown, kHuge + 10))},
      {"sparse-to-dense key ax part, seed inside", s2d, Prefixed(Delimited(6, seed))},
      {"plaintext mx", pt, Prefixed(Delimited(7, some, kHuge))},
      {"plaintext np past the body, unknown inside", pt,
       Prefixed(Delimited(6, unknown, kHuge + 10))},
      {"parameter main primes", "DeserializeParameterProto", Prefixed(Delimited(6, some, kHuge))},
      {"plain values, packed real parts", "DeserializePlainValuesProto",
       Prefixed(Delimited(5, some, kHuge))},
      {"ciphertext ax within, full past it", ct, Prefixed(Delimited(14, full))},
  };
}

// Any owner not matched gets a PlainValues message; among the hostile bodies, that is only
// "DeserializePlainValuesProto".
std::unique_ptr<google::protobuf::MessageLite> MessageOf(const std::string& owner) {
  if (owner == "DeserializeCiphertextProto") return std::make_unique<proto::Ciphertext>();
  if (owner == "DeserializeEvaluationKeyProto") return std::make_unique<proto::EvaluationKey>();
  if (owner == "DeserializeSparseToDenseKeyProto") {
    return std::make_unique<proto::SparseToDenseKey>();
  }
  if (owner == "DeserializePlaintextProto") return std::make_unique<proto::Plaintext>();
  if (owner == "DeserializeParameterProto") return std::make_unique<proto::Parameter>();
  return std::make_unique<proto::PlainValues>();
}

TEST(ProtoFramingDeathTest, AnnouncedLengthsBeyondTheBytesAreRefusedBeforeReserving) {
  // Each body is parsed twice into the same message, once from a string stream and once from an
  // UnseekableBuf, so the refusal must not depend on the stream being able to seek.
  for (const HostileBody& h : HostileBodies()) {
    SCOPED_TRACE(h.name);
    auto message = MessageOf(h.owner);
    std::istringstream in(h.body);
    // Refused with the one line of Fail and nothing from protobuf.
    EXPECT_FAIL_ALONE(
        (LimitAddressSpaceToHeadroom(uint64_t{16} << 20), ParseProtoBody(*message, in, h.owner)),
        std::string(h.owner) + ": failed to parse");
    // The same bodies from a stream that cannot seek.
    UnseekableBuf buf(h.body);
    std::istream pipe(&buf);
    // The comma expression applies the cap and then parses, both inside the statement under test.
    EXPECT_FAIL_ALONE(
        (LimitAddressSpaceToHeadroom(uint64_t{16} << 20), ParseProtoBody(*message, pipe, h.owner)),
        std::string(h.owner) + ": failed to parse");
  }
}

// Real bodies of every message, with unknown fields and a group of them.
std::vector<std::pair<std::unique_ptr<google::protobuf::MessageLite>, std::string>> RealBodies() {
  // Each entry pairs an empty message of the right type with a framed body for it.
  std::vector<std::pair<std::unique_ptr<google::protobuf::MessageLite>, std::string>> bodies;
  // A serialized SeedInfo, reused below as the content of an unknown field.
  const std::string seed = ToProto(CountingSeed(prng::kAes256Ctr)).SerializeAsString();
  {
    proto::Ciphertext m = SampleCiphertext();
    bodies.emplace_back(std::make_unique<proto::Ciphertext>(), Frame(m));
    *m.mutable_ax()->mutable_seed() = ToProto(CountingSeed(prng::kShake256));
    // Field 40 opens and closes a group around a length-delimited field 2, and field 41 carries
    // the seed bytes; together they are the unknown fields and the group of this set.
    bodies.emplace_back(std::make_unique<proto::Ciphertext>(),
                        Prefixed(m.SerializeAsString() + Tag(40, 3) + Delimited(2, "xy") +
                                 Tag(40, 4) + Delimited(41, seed)));
  }
  {
    proto::EvaluationKey m;
    m.set_id(5);
    m.set_index(-3);
    *m.mutable_np() = ToProto(NPInfo(2, 1, 1));
    // One part has its ax in seed form and the other in full words, so both oneof branches appear
    // inside a repeated field.
    proto::EvkPart* seeded = m.add_parts();
    seeded->set_bx(std::string(24, 'b'));
    *seeded->mutable_ax()->mutable_seed() = ToProto(CountingSeed(prng::kShake128));
    proto::EvkPart* full = m.add_parts();
    full->set_bx(std::string(16, 'c'));
    full->mutable_ax()->set_full(std::string(16, 'd'));
    bodies.emplace_back(std::make_unique<proto::EvaluationKey>(), Frame(m));
  }
  {
    proto::SparseToDenseKey m;
    m.set_secret_id(3);
    *m.mutable_np() = ToProto(NPInfo(1, 1, 0));
    m.set_bx0(std::string(16, 'e'));
    // The two ax_parts take the two oneof branches.
    m.add_ax_parts()->set_full(std::string(16, 'f'));
    *m.add_ax_parts()->mutable_seed() = ToProto(CountingSeed(prng::kAes128Ctr));
    bodies.emplace_back(std::make_unique<proto::SparseToDenseKey>(), Frame(m));
  }
  {
    proto::Plaintext m;
    m.set_scale(3.5);
    *m.mutable_np() = ToProto(NPInfo(2, 0, 0));
    m.set_mx(std::string(32, 'g'));
    bodies.emplace_back(std::make_unique<proto::Plaintext>(), Frame(m));
  }
  {
    proto::PlainValues m;
    for (double v : {0.5, -1.0, 2.25}) m.add_real(v);
    m.add_imag(0.125);
    bodies.emplace_back(std::make_unique<proto::PlainValues>(), Frame(m));
  }
  {
    proto::Parameter m;
    m.set_log_degree(7);
    m.set_level_config(Bytes("01 00 02 00"));
    m.set_main_primes(std::string(24, 'p'));
    m.set_ring_type(1);
    bodies.emplace_back(std::make_unique<proto::Parameter>(), Frame(m));
  }
  return bodies;
}

TEST(ProtoFramingTest, WalkRefusesNothingTheParserAccepts) {
  // Every real body parses, also from a stream that cannot seek and with its
  // prefix padded to ten bytes (the coded stream keeps the low 32 bits).
  for (auto& [message, body] : RealBodies()) {
    SCOPED_TRACE(message->GetTypeName());
    EXPECT_TRUE(Parse(*message, body));
    // Trailing bytes after the body must not make the parse fail.
    UnseekableBuf buf(body + "trailing");
    std::istream pipe(&buf);
    EXPECT_TRUE(ParseProtoMessage(*message, pipe));
    // Unframe returns the message bytes without their prefix.
    const std::string encoded = Unframe(body);
    std::string padded;
    // Nine bytes carry successive seven-bit groups of the size, each with the continuation bit
    // set; the 00 that follows ends it, making a ten-byte varint for the same value.
    for (int i = 0; i < 9; ++i)
      padded += static_cast<char>(((encoded.size() >> (7 * i)) & 0x7f) | 0x80);
    EXPECT_TRUE(Parse(*message, padded + Bytes("00") + encoded));
  }
  // Mutated bodies (bytes replaced, inserted, removed, cut; prefix kept or
  // made to match the new length) get the verdict of the parser alone.
  // Nothing of it reaches standard error (the bare parses silence their own).
  ::testing::internal::CaptureStderr();
  // A fixed seed gives the same mutated bodies on every run.
  std::mt19937 rng(20261216);
  // 0x0A and 0x12 are the length-delimited tags of fields 1 and 2, 0x1B and 0x1C open and close a
  // group for field 3, and 0x7F and 0x80 sit on either side of the varint continuation bit.
  const unsigned char interesting[] = {0x00, 0x01, 0x02, 0x0A, 0x12, 0x1B, 0x1C, 0x7F, 0x80, 0xFF};
  int accepted = 0, refused = 0;
  for (auto& [message, body] : RealBodies()) {
    SCOPED_TRACE(message->GetTypeName());
    for (int round = 0; round < 2000; ++round) {
      std::string encoded = Unframe(body);
      // One to three edits per round.
      const int edits = 1 + static_cast<int>(rng() % 3);
      // Stops once the bytes are gone, since no position is left to pick.
      for (int e = 0; e < edits && !encoded.empty(); ++e) {
        const size_t at = rng() % encoded.size();
        const char byte = rng() % 2 ? static_cast<char>(interesting[rng() % sizeof interesting])
                                    : static_cast<char>(rng());
        // Each edit replaces a byte, inserts one, removes one, or cuts everything from the
        // position on.
        switch (rng() % 4) {
          case 0:
            encoded[at] = byte;
            break;
          case 1:
            encoded.insert(at, 1, byte);
            break;
          case 2:
            encoded.erase(at, 1);
            break;
          default:
            encoded.resize(at);
            break;
        }
      }
      // One time in four the original prefix is kept, which usually no longer matches the edited
      // length; otherwise a fresh exact prefix is used.
      const std::string mutated = rng() % 4 == 0
                                      ? body.substr(0, body.size() - Unframe(body).size()) + encoded
                                      : Prefixed(encoded);
      // BareParse's verdict is the reference, and the framing must agree with it on every body.
      const bool bare = BareParse(*message, mutated);
      EXPECT_EQ(Parse(*message, mutated), bare) << Hex(mutated);
      (bare ? accepted : refused)++;
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Both outcomes were reached.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

template <typename T>
class ProtoBytesTest : public ::testing::Test {};
// Runs each typed test once per type in testing::WordTypes; the bodies branch on words of four
// bytes and otherwise assume eight.
TYPED_TEST_SUITE(ProtoBytesTest, testing::WordTypes);
template <typename T>
class ProtoBytesDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoBytesDeathTest, testing::WordTypes);

TYPED_TEST(ProtoBytesTest, LittleEndianWordsBackToBack) {
  using T = TypeParam;
  // For a 32-bit T, the first constant truncates to 0x04030201; the last word has every bit set.
  const HostVector<T> words = {static_cast<T>(0x0807060504030201ull), 1, static_cast<T>(~T{0})};
  // ToProtoBytes writes each word's bytes lowest first, with nothing between words, so the size is
  // the count times sizeof(T).
  const std::string bytes = ToProtoBytes(words);
  ASSERT_EQ(bytes.size(), 3 * sizeof(T));
  // Independent little-endian reading of every word.
  for (size_t i = 0; i < words.size(); ++i) {
    T w = 0;
    for (size_t b = 0; b < sizeof(T); ++b) {
      w |= static_cast<T>(static_cast<unsigned char>(bytes[i * sizeof(T) + b])) << (8 * b);
    }
    EXPECT_EQ(w, words[i]);
  }
  // So the first word starts 01 02 03 04 at either width.
  EXPECT_EQ(Hex(bytes.substr(0, sizeof(T))),
            sizeof(T) == 4 ? "01 02 03 04" : "01 02 03 04 05 06 07 08");

  // The third argument of FromProtoBytes is the largest element count accepted.
  HostVector<T> back = {9, 9, 9, 9, 9};  // replaced, not appended to
  FromProtoBytes(back, bytes, 3);
  EXPECT_EQ(back, words);
  // Empty bytes with a ceiling of zero give an empty vector.
  FromProtoBytes(back, "", 0);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(ToProtoBytes(HostVector<T>()), "");

  const HostVector<T> many = testing::RandomWords<T>(1001, 5);
  // 1001 words stays under the polynomial ceiling.
  FromProtoBytes(back, ToProtoBytes(many), kProtoPolynomialCeiling);
  EXPECT_EQ(back, many);
}

TYPED_TEST(ProtoBytesTest, SwappedTwinsReverseEveryWord) {
  using T = TypeParam;
  const HostVector<T> words = testing::RandomWords<T>(37, 11);
  std::string big(words.size() * sizeof(T), '\0');
  // The swapped writer puts each word's bytes in reverse of the little-endian order.
  detail::WordsToBytesSwapped(big.data(), words.data(), words.size());
  const std::string little = ToProtoBytes(words);
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t b = 0; b < sizeof(T); ++b) {
      // Byte b of the swapped form must equal byte sizeof(T) - 1 - b of the little-endian form.
      ASSERT_EQ(big[i * sizeof(T) + b], little[i * sizeof(T) + sizeof(T) - 1 - b]);
    }
  }
  HostVector<T> back(words.size());
  // Each reader recovers the original words from its own layout.
  detail::WordsFromBytesSwapped(back.data(), big.data(), back.size());
  EXPECT_EQ(back, words);
  detail::WordsFromLittleEndian(back.data(), little.data(), back.size());
  EXPECT_EQ(back, words);
}

TYPED_TEST(ProtoBytesDeathTest, WriteLimitIsTheLargestWordMultipleBelowTwoGigabytes) {
  using T = TypeParam;
  // 0x1fffffff × 4 = 0x7ffffffc and 0x0fffffff × 8 = 0x7ffffff8, each the largest multiple of the
  // word size not above 2^31 - 1.
  const uint64_t limit_words = sizeof(T) == 4 ? 0x1fffffff : 0x0fffffff;
  EXPECT_EQ(kProtoBytesFieldLimit<T>, sizeof(T) == 4 ? 0x7ffffffcu : 0x7ffffff8u);
  // The largest allowed count passes, and one word more fails.
  detail::CheckProtoBytesFits<T>(limit_words);
  EXPECT_FAIL(detail::CheckProtoBytesFits<T>(limit_words + 1),
              "ToProtoBytes: vector too large for a protobuf bytes field");
}

TYPED_TEST(ProtoBytesDeathTest, ReadChecksInOrder) {
  using T = TypeParam;
  HostVector<T> out;
  // 255 words pass the prime-list ceiling and 256 do not, so the ceiling admits exactly 255.
  FromProtoBytes(out, std::string(255 * sizeof(T), 'p'), kProtoPrimeListCeiling);
  EXPECT_EQ(out.size(), 255u);
  EXPECT_FAIL(FromProtoBytes(out, std::string(256 * sizeof(T), 'p'), kProtoPrimeListCeiling),
              "FromProtoBytes: element count exceeds ceiling");
  // The length test comes first, also when the count would exceed the ceiling.
  for (size_t bytes : {sizeof(T) + 2, 3 * sizeof(T) / 2, 1000 * sizeof(T) + 1}) {
    EXPECT_FAIL(FromProtoBytes(out, std::string(bytes, 'p'), 2),
                "FromProtoBytes: byte length isn't a multiple of sizeof(word)");
  }
}

TEST(ProtoBytesCeilingDeathTest, PolynomialCeilingAtFullSize) {
  // 2^26 32-bit words: 256 MiB, the largest polynomial field a receiver takes.
  std::string bytes(std::size_t{kProtoPolynomialCeiling} * 4, '\x01');
  HostVector<uint32_t> out;
  FromProtoBytes(out, bytes, kProtoPolynomialCeiling);
  EXPECT_EQ(out.size(), kProtoPolynomialCeiling);
  // Each group of four 0x01 bytes reads as 0x01010101.
  EXPECT_EQ(out.back(), 0x01010101u);
  // Reset, so the failing call starts from an empty vector.
  out = {};
  // One more word puts the count at 2^26 + 1.
  bytes.append(4, '\x01');
  EXPECT_FAIL(FromProtoBytes(out, bytes, kProtoPolynomialCeiling),
              "FromProtoBytes: element count exceeds ceiling");
}

TYPED_TEST(ProtoBytesTest, AxWireSeedOrFull) {
  using T = TypeParam;
  // A seed goes alone, whatever words the record also holds.
  AxWire<T> both;
  both.seed = CountingSeed(prng::kAes128Ctr);
  both.full = {1, 2, 3};
  // With both a seed and words present, ToProto writes only the seed branch.
  const proto::AxWire seeded = ToProto(both);
  ASSERT_EQ(seeded.payload_case(), proto::AxWire::kSeed);
  // Field 1 with length 36: the 34 bytes of seed field plus two for the non-default backend.
  EXPECT_EQ(seeded.SerializeAsString(),
            Bytes("0A 24") + ToProto(CountingSeed(prng::kAes128Ctr)).SerializeAsString());
  const AxWire<T> from_seed = FromProto<T>(seeded);
  EXPECT_EQ(from_seed.seed, CountingSeed(prng::kAes128Ctr));
  // The words are not carried, so they come back empty.
  EXPECT_TRUE(from_seed.full.empty());

  // Full words, also none: 12 00 reads back as no seed and no words.
  AxWire<T> full;
  // Without a seed, the words travel in the full branch.
  full.full = testing::RandomWords<T>(20, 3);
  const AxWire<T> back = FromProto<T>(ToProto(full));
  EXPECT_FALSE(back.seed.has_value());
  EXPECT_EQ(back.full, full.full);
  // Even with no words, the full branch is selected: field 2 with length 0.
  EXPECT_EQ(Hex(ToProto(AxWire<T>()).SerializeAsString()), "12 00");
  const AxWire<T> none = FromProto<T>(ToProto(AxWire<T>()));
  EXPECT_FALSE(none.seed.has_value());
  EXPECT_TRUE(none.full.empty());
}

TYPED_TEST(ProtoBytesDeathTest, AxWireRefusals) {
  using T = TypeParam;
  // A message with neither branch set is refused.
  EXPECT_FAIL(FromProto<T>(proto::AxWire()), "FromProto(AxWire): payload oneof not set");
  proto::AxWire m;
  // sizeof(T) + 1 bytes is not a multiple of the word size; the expected message is the one
  // FromProtoBytes gives, since the words are read through it.
  m.set_full(std::string(sizeof(T) + 1, 'w'));
  EXPECT_FAIL(FromProto<T>(m), "FromProtoBytes: byte length isn't a multiple of sizeof(word)");
  // Setting the seed switches the oneof away from full, and backend 4 then fails SeedInfo's range
  // check.
  m.mutable_seed()->set_seed(std::string(32, 's'));
  m.mutable_seed()->set_backend(4);
  EXPECT_FAIL(FromProto<T>(m), "FromProto(SeedInfo): backend out of range");
}

TEST(ProtoNarrowTest, InstancesAcceptTheirRanges) {
  // NarrowCast<To, From> returns the value when it fits in To, and these cases sit at the bounds
  // of each pair; the second argument names the field for the failure message.
  EXPECT_EQ((NarrowCast<unsigned char, unsigned int>(255, "x")), 255);
  EXPECT_EQ((NarrowCast<signed char, int>(-128, "x")), -128);
  EXPECT_EQ((NarrowCast<signed char, int>(127, "x")), 127);
  EXPECT_EQ((NarrowCast<unsigned short, unsigned int>(65535, "x")), 65535);
  EXPECT_EQ((NarrowCast<unsigned char, int>(0, "x")), 0);
  EXPECT_EQ((NarrowCast<unsigned char, int>(255, "x")), 255);

  google::protobuf::RepeatedField<unsigned int> field;
  for (unsigned int v : {0u, 255u, 7u}) field.Add(v);
  // ToNarrowVector narrows each entry of a repeated field into a std::vector.
  EXPECT_EQ((ToNarrowVector<unsigned char, unsigned int>(field, "limb_indices")),
            (std::vector<unsigned char>{0, 255, 7}));
  field.Set(1, 0xffffffffu);
  // Narrowing to the same type accepts any value, including the largest unsigned int.
  EXPECT_EQ((ToNarrowVector<unsigned int, unsigned int>(field, "chunk_sizes")),
            (std::vector<unsigned int>{0, 0xffffffffu, 7}));
  field.Clear();
  for (int i = 0; i < 255; ++i) field.Add(static_cast<unsigned int>(i));
  // 255 entries are accepted.
  EXPECT_EQ((ToNarrowVector<unsigned char, unsigned int>(field, "limb_indices")).size(), 255u);
  // An empty field gives an empty vector.
  EXPECT_TRUE((ToNarrowVector<unsigned int, unsigned int>({}, "chunk_sizes")).empty());
}

TEST(ProtoNarrowDeathTest, OutOfRangeMessages) {
  // The failure line is "FromProto: " followed by the given field name.
  EXPECT_FAIL((NarrowCast<unsigned char, unsigned int>(256, "log_degree")),
              "FromProto: log_degree out of range");
  EXPECT_FAIL((NarrowCast<signed char, int>(-129, "secret_id")),
              "FromProto: secret_id out of range");
  EXPECT_FAIL((NarrowCast<signed char, int>(128, "secret_id")),
              "FromProto: secret_id out of range");
  EXPECT_FAIL((NarrowCast<unsigned short, unsigned int>(65536, "format")),
              "FromProto: format out of range");
  // From an int source, both negative values and values past 255 are out of range for unsigned
  // char.
  EXPECT_FAIL((NarrowCast<unsigned char, int>(-1, "limb_count")),
              "FromProto: limb_count out of range");
  EXPECT_FAIL((NarrowCast<unsigned char, int>(256, "limb_count")),
              "FromProto: limb_count out of range");

  google::protobuf::RepeatedField<unsigned int> field;
  for (int i = 0; i < 256; ++i) field.Add(1000);  // the count is tested before any entry
  // Refused on the count of 256 even though every entry would also fail to narrow; the cap also
  // holds for an unsigned int target, where no entry would fail.
  EXPECT_FAIL((ToNarrowVector<unsigned char, unsigned int>(field, "limb_indices")),
              "limb_indices: entry count exceeds Cereal's 1-byte count cap");
  EXPECT_FAIL((ToNarrowVector<unsigned int, unsigned int>(field, "coeff_end_indices")),
              "coeff_end_indices: entry count exceeds Cereal's 1-byte count cap");
  field.Clear();
  // 300 is the first entry that doesn't fit in a byte, and the message names the field.
  for (unsigned int v : {1u, 300u, 400u}) field.Add(v);
  EXPECT_FAIL((ToNarrowVector<unsigned char, unsigned int>(field, "limb_indices")),
              "FromProto: limb_indices out of range");
}

}  // namespace
}  // namespace talvorn
