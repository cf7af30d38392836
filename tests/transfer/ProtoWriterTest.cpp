// The direct writer against the generated classes: every kind's serialize
// function must write exactly SerializeProtoMessage(ToProto(record)), for
// records at the edges of every field (zero and absent, negative counts, -0.0
// and NaN, one- to three-byte lengths, blocks larger than the writer's
// buffer) and for many random ones.
#include "talvorn/transfer/ProtoWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "talvorn/transfer/ProtoCiphertext.h"
#include "talvorn/transfer/ProtoEvaluationKey.h"
#include "talvorn/transfer/ProtoParameter.h"
#include "talvorn/transfer/ProtoPlaintext.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/ProtoTestUtil.h"

namespace talvorn {
namespace {

using testing::Frame;
using testing::Hex;

// Values at the varint and sign boundaries, drawn with their neighbours and
// with uniform ones.
class Draw {
 public:
  // The generator is seeded, so one seed always yields the same records; a failing random case is
  // replayed by rerunning with the seed and the iteration number the trace reports.
  explicit Draw(uint64_t seed) : rng_(seed) {}

  // The bound must not be zero, since the result is a remainder of the raw 64-bit draw; Below(4),
  // for example, gives 0 to 3.
  uint64_t Below(uint64_t bound) { return rng_() % bound; }
  bool Coin() { return (rng_() & 1) != 0; }

  // Half the time this returns a varint boundary value: 127/128, 16383/16384, 2097151/2097152 and
  // 268435455/268435456 are the last one-, two-, three- and four-byte values and the first of the
  // next length (2^7, 2^14, 2^21, 2^28). Otherwise it returns a uniform 32-bit value.
  uint32_t U32() {
    static constexpr uint32_t kEdges[] = {0,         1,         127,      128,
                                          16383,     16384,     2097151,  2097152,
                                          268435455, 268435456, 1u << 31, 0xffffffffu};
    return Coin() ? kEdges[Below(std::size(kEdges))] : static_cast<uint32_t>(rng_());
  }
  // Under zigzag, 63 and -64 map to 126 and 127, the last one-byte codes, while 64 and -65 map to
  // 128 and 129. 8191 maps to 16382 (two bytes) and -8193 to 16385 (three bytes). As a plain
  // int32, any negative value here takes ten bytes.
  int32_t I32() {
    static constexpr int32_t kEdges[] = {0,
                                         1,
                                         -1,
                                         63,
                                         64,
                                         -64,
                                         -65,
                                         127,
                                         -128,
                                         8191,
                                         -8193,
                                         std::numeric_limits<int32_t>::max(),
                                         std::numeric_limits<int32_t>::min()};
    return Coin() ? kEdges[Below(std::size(kEdges))] : static_cast<int32_t>(rng_());
  }
  // A boundary value from U32 is truncated here rather than redrawn. For example, 0xffffffff
  // becomes 0xff and 16384 becomes 0, so small widths still see their own maximum and zero.
  uint8_t U8() { return static_cast<uint8_t>(Coin() ? U32() : rng_()); }
  uint16_t U16() { return static_cast<uint16_t>(Coin() ? U32() : rng_()); }
  // -0.0 equals 0.0 but has a nonzero bit pattern. NaN, infinity and the smallest subnormal are
  // the bit patterns a value-based comparison or a conversion could mishandle.
  double F64() {
    const double kEdges[] = {0.0,
                             -0.0,
                             1.0,
                             0x1p40,
                             -2.5,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min()};
    if (Coin()) return kEdges[Below(std::size(kEdges))];
    // Reinterpreting 64 random bits reaches every NaN payload and subnormal, not only the values
    // that arithmetic produces.
    return std::bit_cast<double>(static_cast<uint64_t>(rng_()));
  }
  // Counts with one-, two- and three-byte lengths in either word width, and
  // blocks past the writer's buffer.
  size_t Count() {
    // Pairs such as 15/16, 31/32, 255/256 and 1023/1024 put the block's byte length on both sides
    // of a prefix-size step for either word width. 5000 words take at least 5000 bytes in any
    // encoding, which is past the writer's 4096-byte buffer.
    static constexpr size_t kCounts[] = {0,  1,  2,   3,   15,   16,   17,
                                         31, 32, 255, 256, 1023, 1024, 5000};
    return kCounts[Below(std::size(kCounts))];
  }
  template <typename T>
  HostVector<T> Words() {
    HostVector<T> words(Count());
    // Half of the words are small (below 200, on both sides of 128) and half are full width, so
    // both short and long values are written in the same block.
    for (T& w : words) w = static_cast<T>(Coin() ? rng_() : Below(200));
    return words;
  }
  UncheckedNPInfo Np() {
    // Records hold counts unchecked: negative ones take ten bytes.
    return UncheckedNPInfo(Coin() ? I32() : static_cast<int>(Below(30)),
                           Coin() ? I32() : static_cast<int>(Below(3)),
                           Coin() ? I32() : static_cast<int>(Below(5)));
  }
  // Each seed byte is zero half the time, so runs of zeros are mixed with random bytes; the
  // backend is one of four values.
  prng::SeedInfo Seed() {
    prng::SeedInfo seed;
    for (auto& b : seed.seed) b = static_cast<uint8_t>(Coin() ? 0 : rng_());
    seed.backend = static_cast<prng::Backend>(Below(4));
    return seed;
  }
  // The record takes one of two forms, chosen at random: a seed in place of the words, or the full
  // words.
  template <typename T>
  AxWire<T> Ax() {
    AxWire<T> ax;
    if (Coin()) {
      ax.seed = Seed();
    } else {
      ax.full = Words<T>();
    }
    return ax;
  }
  // Each entry is a U32 draw truncated to the list's element type, so a ByteCountedList<uint8_t>
  // receives 128 as 128 and 256 as 0.
  template <typename List>
  List Small(size_t count) {
    List list(count);
    for (auto& entry : list) entry = static_cast<typename List::value_type>(U32());
    return list;
  }

 private:
  std::mt19937_64 rng_;
};

template <typename T>
CiphertextWire<T> RandomCiphertext(Draw& d) {
  CiphertextWire<T> w;
  w.id = d.U32();
  w.log_degree = d.U8();
  w.num_slots = d.U32();
  w.current_level = d.U8();
  w.scale = d.F64();
  w.secret_id = d.I32();
  w.format = d.U16();
  w.np = d.Np();
  // limb_count is a uint8_t, so a count of 5000 is stored as 136 (5000 mod 256) while the lists
  // keep 5000 entries. The record is deliberately inconsistent, and the writer must copy it as it
  // stands.
  const size_t limbs = d.Coin() ? d.Below(4) : d.Count();
  w.limb_count = static_cast<uint8_t>(limbs);
  w.limb_indices = d.Small<ByteCountedList<uint8_t>>(limbs);
  // The start-index list sometimes has a length unrelated to limbs, and chunk_sizes is sometimes
  // empty. This checks that each list is written with its own length.
  w.coeff_start_indices = d.Small<ByteCountedList<uint32_t>>(d.Coin() ? limbs : d.Count());
  w.coeff_end_indices = d.Small<ByteCountedList<uint32_t>>(limbs);
  w.chunk_sizes = d.Small<ByteCountedList<uint32_t>>(d.Coin() ? limbs : 0);
  w.bx = d.Words<T>();
  w.ax = d.Ax<T>();
  return w;
}

template <typename T>
ParameterWire<T> RandomParameter(Draw& d) {
  ParameterWire<T> w;
  w.id = d.U32();
  w.log_degree = d.U8();
  w.ring_type = d.U8();
  w.log_default_scale = d.U8();
  w.default_encryption_level = d.U8();
  // Taking the count modulo 300 keeps counts up to 256 and turns 1023, 1024 and 5000 into 123, 124
  // and 200.
  w.level_config.resize(d.Count() % 300);
  for (auto& [main, ter] : w.level_config) {
    main = d.U8();
    ter = d.U8();
  }
  // Each call draws fresh words, so the three prime lists differ in both length and content.
  const auto primes = [&] {
    ByteCountedList<T> list;
    const HostVector<T> words = d.Words<T>();
    list.assign(words.begin(), words.end());
    return list;
  };
  w.main_primes = primes();
  w.terminal_primes = primes();
  w.aux_primes = primes();
  w.additional_base_main = d.U8();
  w.additional_base_ter = d.U8();
  w.default_num_aux = d.U8();
  w.max_key_switch_aux = d.I32();
  w.level_specific_ks = d.Coin();
  w.max_log_pq = d.U32();
  w.dense_hamming_weight = d.I32();
  w.has_level_split = d.Coin();
  w.sparse_hamming_weight = d.I32();
  w.level_split_first = d.I32();
  w.level_split_second = d.I32();
  return w;
}

template <typename T>
PlaintextWire<T> RandomPlaintext(Draw& d) {
  PlaintextWire<T> w;
  w.id = d.U32();
  w.log_degree = d.U8();
  w.num_slots = d.U32();
  w.current_level = d.U8();
  w.scale = d.F64();
  w.np = d.Np();
  w.mx = d.Words<T>();
  return w;
}

PlainValuesWire RandomPlainValues(Draw& d) {
  PlainValuesWire w;
  w.id = d.U32();
  w.current_level = d.U8();
  w.num_aux = d.U8();
  w.slot_period = d.U32();
  w.real.resize(d.Count());
  for (double& v : w.real) v = d.F64();
  // The imaginary part is either as long as the real part or empty; both shapes are written.
  w.imag.resize(d.Coin() ? w.real.size() : 0);
  for (double& v : w.imag) v = d.F64();
  return w;
}

template <typename T>
EvaluationKeyWire<T> RandomEvaluationKey(Draw& d) {
  EvaluationKeyWire<T> w;
  w.id = d.U32();
  w.log_degree = d.U8();
  w.secret_id = d.I32();
  w.index = d.I32();
  w.format = d.U16();
  w.np = d.Np();
  // Between zero and three parts; each part carries its own bx and its own A in either form.
  w.parts.resize(d.Below(4));
  for (EvkPartWire<T>& part : w.parts) {
    part.bx = d.Words<T>();
    part.ax = d.Ax<T>();
  }
  return w;
}

template <typename T>
SparseToDenseKeyWire<T> RandomSparseToDenseKey(Draw& d) {
  SparseToDenseKeyWire<T> w;
  w.id = d.U32();
  w.log_degree = d.U8();
  w.secret_id = d.I32();
  w.np = d.Np();
  w.bx0 = d.Words<T>();
  // Between zero and three A parts, each independently seeded or full.
  w.ax_parts.resize(d.Below(4));
  for (AxWire<T>& ax : w.ax_parts) ax = d.Ax<T>();
  return w;
}

// The serialize function's bytes, which must be the generated class's.
template <typename Record, typename Write>
void ExpectGeneratedBytes(const Record& record, Write write) {
  // The record is written by the direct writer, then compared with the generated class's encoding
  // of ToProto(record), framed by SerializeProtoMessage.
  std::ostringstream out;
  write(out, record);
  const std::string generated = Frame(ToProto(record));
  // The sizes are asserted first, so the scan below stays in range: with equal lengths and
  // different contents, some byte before the end must differ.
  ASSERT_EQ(out.str().size(), generated.size());
  if (out.str() != generated) {
    size_t at = 0;
    while (out.str()[at] == generated[at]) ++at;
    FAIL() << "first difference at byte " << at << " of " << generated.size();
  }
}

template <typename T>
class ProtoWriterTest : public ::testing::Test {};
// Every test in the suite runs once per word type in testing::WordTypes.
TYPED_TEST_SUITE(ProtoWriterTest, testing::WordTypes);

TYPED_TEST(ProtoWriterTest, EdgeRecordsOfEveryKind) {
  using T = TypeParam;
  // Defaults: the embedded messages that ToProto always sets, an empty
  // full A (12 00) and nothing else.
  std::ostringstream out;
  SerializeCiphertextProto(out, CiphertextWire<T>{});
  // The default ciphertext is pinned as literal bytes, so a change that altered the writer and the
  // generated class alike would still show here.
  EXPECT_EQ(Hex(out.str()), "11 29 00 00 00 00 00 00 F0 3F 30 01 42 00 72 02 12 00");
  ExpectGeneratedBytes(CiphertextWire<T>{}, SerializeCiphertextProto<T>);
  ExpectGeneratedBytes(ParameterWire<T>{}, SerializeParameterProto<T>);
  ExpectGeneratedBytes(PlaintextWire<T>{}, SerializePlaintextProto<T>);
  ExpectGeneratedBytes(PlainValuesWire{}, SerializePlainValuesProto);
  ExpectGeneratedBytes(EvaluationKeyWire<T>{}, SerializeEvaluationKeyProto<T>);
  ExpectGeneratedBytes(SparseToDenseKeyWire<T>{}, SerializeSparseToDenseKeyProto<T>);

  // Zero scale and secret id (absent), negative counts, an empty digit.
  CiphertextWire<T> ct;
  ct.scale = 0.0;
  ct.secret_id = 0;
  // -1 and INT_MIN are negative counts, which the record keeps unchecked. Assigning a default
  // SeedInfo switches A to the seeded form.
  ct.np = UncheckedNPInfo(-1, 0, std::numeric_limits<int>::min());
  ct.ax.seed = prng::SeedInfo{};
  ExpectGeneratedBytes(ct, SerializeCiphertextProto<T>);
  // -0.0 has to be written even though it compares equal to the absent 0.0.
  ct.scale = -0.0;
  ct.bx.assign(4096 / sizeof(T) + 1, T{0x5a});  // one word past the buffer
  ExpectGeneratedBytes(ct, SerializeCiphertextProto<T>);

  EvaluationKeyWire<T> key;
  // Two parts: the first keeps the full, empty A and the second is seeded, so both forms appear in
  // one repeated field.
  key.parts.resize(2);
  key.parts[1].ax.seed = prng::SeedInfo{};
  ExpectGeneratedBytes(key, SerializeEvaluationKeyProto<T>);
  SparseToDenseKeyWire<T> s2d;
  s2d.ax_parts.resize(3);
  s2d.ax_parts[0].seed = prng::SeedInfo{};
  ExpectGeneratedBytes(s2d, SerializeSparseToDenseKeyProto<T>);

  // Both flags and the two-byte tags of fields 16 to 20.
  ParameterWire<T> p;
  // Tags of fields 16 and up are at least 16 << 3 = 128, which takes two varint bytes.
  p.level_specific_ks = false;
  p.has_level_split = true;
  p.sparse_hamming_weight = -1;
  p.ring_type = 1;
  ExpectGeneratedBytes(p, SerializeParameterProto<T>);
}

TYPED_TEST(ProtoWriterTest, RandomRecordsOfEveryKind) {
  using T = TypeParam;
  // Seeding with the word size gives each width its own fixed sequence. Records depend on the
  // order of the six calls below, since all of them draw from the same Draw.
  Draw d(sizeof(T));
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    ExpectGeneratedBytes(RandomCiphertext<T>(d), SerializeCiphertextProto<T>);
    ExpectGeneratedBytes(RandomParameter<T>(d), SerializeParameterProto<T>);
    ExpectGeneratedBytes(RandomPlaintext<T>(d), SerializePlaintextProto<T>);
    ExpectGeneratedBytes(RandomPlainValues(d), SerializePlainValuesProto);
    ExpectGeneratedBytes(RandomEvaluationKey<T>(d), SerializeEvaluationKeyProto<T>);
    ExpectGeneratedBytes(RandomSparseToDenseKey<T>(d), SerializeSparseToDenseKeyProto<T>);
  }
}

// For example, 300 is 0b1_0010_1100: its low seven bits 0x2C, with the continuation bit set, give
// AC, and 300 >> 7 = 2 gives 02. All 64 bits take ten bytes, because 9 × 7 = 63 leaves one bit for
// the last byte.
TEST(ProtoWriterTest, VarintsAndTags) {
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16384, "80 80 01"},
      {0xffffffff, "FF FF FF FF 0F"},
      {~uint64_t{0}, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::ostringstream out;
    detail::ProtoWriter writer(out);
    writer.Varint(c.value);
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(Hex(out.str()), c.hex);
    // ProtoVarintBytes has to agree with the bytes actually written, since it predicts lengths
    // before they are written.
    EXPECT_EQ(detail::ProtoVarintBytes(c.value), out.str().size());
  }
  EXPECT_EQ(detail::ProtoZigZag(-1), 1u);
  EXPECT_EQ(detail::ProtoZigZag(1), 2u);
  // (n << 1) ^ (n >> 31) for INT_MIN is 0 ^ 0xffffffff, the largest zigzag code.
  EXPECT_EQ(detail::ProtoZigZag(std::numeric_limits<int32_t>::min()), 0xffffffffu);
  // (20 << 3) | 0 = 160 = 0xA0.
  EXPECT_EQ(detail::ProtoTag(20, detail::kProtoVarint), 0xA0u);
}

TEST(ProtoWriterDeathTest, BodyPastTheReceiverLimitIsRefusedBeforeWriting) {
  // 2^26 - 1 doubles: a message of 1 + 5 + 2^29 - 8 bytes, whose body with
  // its five-byte prefix is 3 bytes past the limit. Built in the child.
  auto send = [] {
    PlainValuesWire w;
    w.real.resize((size_t{1} << 26) - 1);
    std::ostringstream out;
    SerializePlainValuesProto(out, w);
  };
  // The reported size, 536870910 = 2^29 − 2, leaves out the prefix, while the limit, 2^29, counts
  // it.
  EXPECT_FAIL(send(),
              "SerializePlainValuesProto: message of 536870910 bytes exceeds the protobuf body "
              "limit of 536870912 bytes (length prefix included)");
}

}  // namespace
}  // namespace talvorn
