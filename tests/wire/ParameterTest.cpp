// The parameter-set record: archive bytes and limits, the sender's packing
// and refusals, the receiver's checks in their order, and round trips that
// apply every setting and keep the identifier.
#include "talvorn/wire/Parameter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <sstream>

#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"
#include "tests/wire/ArchiveTestUtil.h"

namespace talvorn {
namespace {

using testing::Bytes;
using testing::Le;
using testing::ReportingBuf;

// Serializes a record into a string through SerializeParameterCereal, so byte layouts can be
// compared with plain string equality.
template <typename T>
std::string WriteParam(const ParameterWire<T>& wire) {
  std::ostringstream out;
  SerializeParameterCereal(out, wire);
  return out.str();
}
// Parses a record from a string; a stream that ends early throws cereal::Exception, as the prefix
// loop in BytesOfEveryField relies on.
template <typename T>
ParameterWire<T> ReadParam(const std::string& bytes) {
  std::istringstream in(bytes);
  return DeserializeParameterCereal<T>(in);
}

// N = 128 (dense weight 64, which a receiver can apply), 2 terminal, 3 main,
// 2 aux primes, budget 1000 bits.
template <typename T>
testing::ParameterArgs<T> SmallArgs(RingType ring = kStandard) {
  auto args = testing::ChainArgs<T>(7, ring, testing::kWidePrimeBits<T>, 2, 3, 2,
                                    120 / (2 * testing::kWidePrimeBits<T>));
  // ToPayload carries this budget as Q16.16, so ToPayloadFillsEveryField expects 1000 × 65536 in
  // max_log_pq.
  args.max_log_pq = 1000;
  return args;
}
template <typename T>
Parameter<T> SmallParameter(RingType ring = kStandard) {
  return SmallArgs<T>(ring).Build();
}

// Every setting a record carries, compared one by one.
template <typename T>
void ExpectSameSet(const Parameter<T>& got, const Parameter<T>& want) {
  EXPECT_EQ(ParameterSetId(got), ParameterSetId(want));
  EXPECT_EQ(got.log_degree_, want.log_degree_);
  EXPECT_EQ(got.GetRingType(), want.GetRingType());
  EXPECT_EQ(got.base_scale_, want.base_scale_);
  EXPECT_EQ(got.MaxResidualLevel(), want.MaxResidualLevel());
  EXPECT_EQ(got.level_configs_, want.level_configs_);
  EXPECT_EQ(got.main_primes_, want.main_primes_);
  EXPECT_EQ(got.terminal_primes_, want.terminal_primes_);
  EXPECT_EQ(got.aux_primes_, want.aux_primes_);
  EXPECT_EQ(got.additional_base_, want.additional_base_);
  EXPECT_EQ(got.default_num_aux_, want.default_num_aux_);
  EXPECT_EQ(got.GetMaxKeySwitchAux(), want.GetMaxKeySwitchAux());
  EXPECT_EQ(got.IsLevelSpecificKS(), want.IsLevelSpecificKS());
  // The receiver only ever sees the packed Q16.16 budget, so the expected value goes through
  // PackMaxLogPq and back. For example, 777.123456789 arrives as round(777.123456789 × 65536) /
  // 65536, not as the exact double.
  EXPECT_EQ(got.GetMaxLogPQ(got.ResidualSecretId()),
            PackMaxLogPq(want.GetMaxLogPQ(want.ResidualSecretId())) / 65536.0);
  EXPECT_EQ(got.GetDenseHammingWeight(), want.GetDenseHammingWeight());
  EXPECT_EQ(got.GetSparseHammingWeight(), want.GetSparseHammingWeight());
}

template <typename T>
class ParameterWireTest : public ::testing::Test {};
TYPED_TEST_SUITE(ParameterWireTest, testing::WordTypes);
template <typename T>
class ParameterWireDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ParameterWireDeathTest, testing::WordTypes);

// Layout of the 42 bytes: a header byte of 1, then 15 zero bytes (a 4-byte id, four one-byte
// settings, four list counts and three one-byte fields). Next come a zero i32 max_key_switch_aux,
// the level_specific_ks byte 1, a zero u32 budget and i32 dense weight, the has_level_split byte
// 0, and three zero i32 fields.
TYPED_TEST(ParameterWireTest, DefaultRecord) {
  ParameterWire<TypeParam> wire;
  EXPECT_TRUE(wire.level_specific_ks);
  EXPECT_FALSE(wire.has_level_split);
  EXPECT_EQ(wire.id, 0u);
  EXPECT_TRUE(wire.level_config.empty());
  // 42 bytes with empty lists; the flag bytes are 1 and 0.
  const std::string bytes = WriteParam(wire);
  EXPECT_EQ(bytes, Bytes({1}) + std::string(15, '\0') + Le<int32_t>(0) + Bytes({1}) +
                       std::string(8, '\0') + Bytes({0}) + std::string(12, '\0'));
  EXPECT_EQ(ReadParam<TypeParam>(bytes), wire);
}

TYPED_TEST(ParameterWireTest, BytesOfEveryField) {
  using T = TypeParam;
  ParameterWire<T> wire;
  wire.id = 0xA1B2C3D4;
  wire.log_degree = 12;
  wire.ring_type = 1;
  wire.log_default_scale = 40;
  wire.default_encryption_level = 2;
  wire.level_config = {{0, 2}, {1, 2}, {4, 2}};
  wire.main_primes = {T(11), T(12), T(13), T(14)};
  wire.terminal_primes = {T(21), T(22)};
  wire.aux_primes = {T(31), T(32), T(33)};
  wire.additional_base_main = 1;
  wire.additional_base_ter = 2;
  wire.default_num_aux = 3;
  wire.max_key_switch_aux = -2;
  wire.level_specific_ks = false;
  wire.max_log_pq = 1730u << 16;
  wire.dense_hamming_weight = 2048;
  wire.has_level_split = true;
  wire.sparse_hamming_weight = 32;
  wire.level_split_first = 5;
  wire.level_split_second = -6;
  // Each list is written as a one-byte count followed immediately by its elements. Level pairs
  // take one byte per member, and primes are little-endian words of sizeof(T) bytes.
  std::string expected = Bytes({1}) + Le<uint32_t>(0xA1B2C3D4) + Bytes({12, 1, 40, 2}) +
                         Bytes({3, 0, 2, 1, 2, 4, 2}) + Bytes({4});
  for (T p : wire.main_primes) expected += Le<T>(p);
  expected += Bytes({2});
  for (T p : wire.terminal_primes) expected += Le<T>(p);
  expected += Bytes({3});
  for (T p : wire.aux_primes) expected += Le<T>(p);
  expected += Bytes({1, 2, 3}) + Le<int32_t>(-2) + Bytes({0}) + Le<uint32_t>(1730u << 16) +
              Le<int32_t>(2048) + Bytes({1}) + Le<int32_t>(32) + Le<int32_t>(5) + Le<int32_t>(-6);
  const std::string bytes = WriteParam(wire);
  EXPECT_EQ(bytes, expected);
  // 3 levels, 4 + 2 + 3 primes: 84 bytes of u32 words, 120 of u64 words.
  EXPECT_EQ(bytes.size(), sizeof(T) == 4 ? 84u : 120u);
  EXPECT_EQ(ReadParam<T>(bytes), wire);

  // Every prefix is a short stream; bytes after the last field are ignored.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::istringstream in(bytes.substr(0, n));
    EXPECT_THROW(DeserializeParameterCereal<T>(in), cereal::Exception) << n;
  }
  EXPECT_EQ(ReadParam<T>(bytes + "tail"), wire);
}

TYPED_TEST(ParameterWireTest, BigEndianBodiesUnderEveryHeaderButOne) {
  using T = TypeParam;
  auto p = SmallParameter<T>(kConjugateInvariant);
  p.SetSparseHammingWeight(7);
  // A split of -5 and 70000 puts nonzero bytes in several positions of the i32 fields, so a wrong
  // byte order would change the values read back.
  const ParameterWire<T> wire = ToPayload(p, true, -5, 70000);
  std::ostringstream out;
  {
    cereal::PortableBinaryOutputArchive ar(
        out, cereal::PortableBinaryOutputArchive::Options::BigEndian());
    ar(wire);
  }
  std::string be = out.str();
  // The big-endian archive writes 0 as its header byte; the little-endian path in WriteParam
  // writes 1.
  ASSERT_EQ(be[0], 0);
  for (int header : {0, 2, 7, 255}) {
    SCOPED_TRACE(header);
    be[0] = static_cast<char>(header);
    // Every header byte tried here other than 1 makes the reader treat the body as big-endian, so
    // the record comes back unchanged.
    EXPECT_EQ(ReadParam<T>(be), wire);
  }
  EXPECT_EQ(ReadParam<T>(WriteParam(wire)), wire);
  // Rebuilding from the big-endian bytes gives the same set, including the sparse weight 7, which
  // is applied because the split flag is set.
  ExpectSameSet(FromPayload(ReadParam<T>(be)).parameter, p);
}

TYPED_TEST(ParameterWireTest, FlagBytesOtherThanZeroOrOneSetTheFlag) {
  using T = TypeParam;
  ParameterWire<T> wire;
  std::string bytes = WriteParam(wire);
  // With empty lists: header 1, id 4, four bytes, four count bytes, three
  // bytes and an i32 put level_specific_ks at 20 and has_level_split at 29.
  ASSERT_EQ(bytes[20], 1);
  // Byte 20 is first cleared so that only has_level_split carries the odd value b. Then byte 20 is
  // set to b to show that level_specific_ks also reads any nonzero byte as true.
  for (int b : {2, 7, 255}) {
    bytes[20] = static_cast<char>(0);
    bytes[29] = static_cast<char>(b);
    ParameterWire<T> back = ReadParam<T>(bytes);
    EXPECT_FALSE(back.level_specific_ks);
    EXPECT_TRUE(back.has_level_split);
    bytes[20] = static_cast<char>(b);
    EXPECT_TRUE(ReadParam<T>(bytes).level_specific_ks);
  }
}

TYPED_TEST(ParameterWireTest, ListsOf255AreWritten) {
  using T = TypeParam;
  ParameterWire<T> wire;
  wire.level_config.assign(255, {1, 2});
  wire.aux_primes.assign(255, T(7));
  const std::string bytes = WriteParam(wire);
  // 255 is the largest count a one-byte count can hold. The size is the 42 fixed bytes, plus 2
  // bytes per level pair, plus sizeof(T) per aux prime.
  EXPECT_EQ(bytes.size(), 42u + 2 * 255 + sizeof(T) * 255);
  EXPECT_EQ(ReadParam<T>(bytes), wire);
}

TYPED_TEST(ParameterWireDeathTest, ListsOf256EndTheWrite) {
  using T = TypeParam;
  ParameterWire<T> levels;
  levels.level_config.assign(256, {0, 0});
  ParameterWire<T> primes;
  primes.terminal_primes.assign(256, T(3));
  // Header, id and the four bytes (9 bytes); then also the level and main
  // counts (11 bytes).
  for (auto [wire, before] : {std::pair{levels, 9}, std::pair{primes, 11}}) {
    // ReportingBuf's output is expected to show exactly `before` bytes accepted and not one more.
    // So the size check fires before the oversized list's count byte is written, and the process
    // exits with code 1.
    EXPECT_EXIT(
        {
          testing::EnterDeathTestChild();
          ReportingBuf buf;
          std::ostream out(&buf);
          SerializeParameterCereal(out, wire);
        },
        ::testing::ExitedWithCode(1),
        ::testing::AllOf(
            ::testing::HasSubstr("accepted " + std::to_string(before) + "\n"),
            ::testing::Not(::testing::HasSubstr("accepted " + std::to_string(before + 1) + "\n")),
            testing::LastLineIs("ERROR: ByteCountedList: too many elements for a 1-byte count")));
  }
}

TEST(ParameterWireTest, WordTypeIsNotMarked) {
  ParameterWire<uint32_t> wire;
  wire.main_primes = {1, 2};
  wire.aux_primes = {3};
  // The 64 padding zeros let the u64 read run past the end of the shorter u32 record without a
  // short-stream throw.
  std::istringstream in(WriteParam(wire) + std::string(64, '\0'));
  ParameterWire<uint64_t> misread = DeserializeParameterCereal<uint64_t>(in);
  EXPECT_EQ(misread.main_primes.size(), 2u);
  // Nothing in the bytes marks the word width, so the u32 counts are taken as they stand. Each u64
  // prime swallows two little-endian u32 words: 1 and 2 become 1 | 2 << 32.
  EXPECT_EQ(misread.main_primes[0], 1u | (uint64_t{2} << 32));
}

TYPED_TEST(ParameterWireTest, ToPayloadFillsEveryField) {
  using T = TypeParam;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    auto p = SmallParameter<T>(ring);
    ParameterWire<T> wire = ToPayload(p, false, 3, -4);
    EXPECT_EQ(wire.id, ParameterSetId(p));
    EXPECT_EQ(wire.log_degree, 7);
    EXPECT_EQ(wire.ring_type, ring);
    EXPECT_EQ(wire.log_default_scale, testing::kWidePrimeBits<T>);
    // default_encryption_level carries the set's maximum residual level, which is 1 for SmallArgs.
    EXPECT_EQ(wire.default_encryption_level, 1);
    ASSERT_EQ(wire.level_config.size(), p.level_configs_.size());
    for (size_t i = 0; i < wire.level_config.size(); ++i) {
      EXPECT_EQ(wire.level_config[i].first, p.level_configs_[i].first);
      EXPECT_EQ(wire.level_config[i].second, p.level_configs_[i].second);
    }
    // The record's lists are cast to their vector base so they compare directly with the
    // Parameter's vectors.
    EXPECT_EQ(static_cast<const std::vector<T>&>(wire.main_primes), p.main_primes_);
    EXPECT_EQ(static_cast<const std::vector<T>&>(wire.terminal_primes), p.terminal_primes_);
    EXPECT_EQ(static_cast<const std::vector<T>&>(wire.aux_primes), p.aux_primes_);
    EXPECT_EQ(wire.additional_base_main, p.additional_base_.first);
    EXPECT_EQ(wire.additional_base_ter, p.additional_base_.second);
    // These expectations are values the built SmallParameter holds: 2 default aux primes, 30
    // key-switch aux, and a dense weight of 64 = N / 2.
    EXPECT_EQ(wire.default_num_aux, 2);
    EXPECT_EQ(wire.max_key_switch_aux, 30);
    EXPECT_TRUE(wire.level_specific_ks);
    EXPECT_EQ(wire.max_log_pq, 1000u * 65536);
    EXPECT_EQ(wire.dense_hamming_weight, 64);
    EXPECT_FALSE(wire.has_level_split);
    // The sparse weight 32 is sent even when has_level_split is false; the receiver simply does
    // not apply it then.
    EXPECT_EQ(wire.sparse_hamming_weight, 32);
    EXPECT_EQ(wire.level_split_first, 3);
    EXPECT_EQ(wire.level_split_second, -4);
  }
}

TYPED_TEST(ParameterWireTest, BaseScalesThatArePowersOfTwo) {
  using T = TypeParam;
  for (int k : {0, 1, 30, 52, 63}) {
    auto p = SmallParameter<T>();
    p.base_scale_ = std::ldexp(1.0, k);
    // The record stores the exponent k of a base scale equal to 2^k, for every k tried from 0
    // through 63.
    EXPECT_EQ(ToPayload(p, false, 0, 0).log_default_scale, k);
  }
}

TYPED_TEST(ParameterWireDeathTest, BaseScalesThatAreNot) {
  using T = TypeParam;
  // Each value here is refused: fractions, zero and negatives, NaN and infinity, powers 2^64 and
  // above, and near-powers such as 2^40 + 2^-10 that carry extra mantissa bits.
  for (double scale :
       {0.5, 3.0, 0.0, -0.0, -4.0, std::numeric_limits<double>::quiet_NaN(), 0x1p64, 0x1p70,
        std::numeric_limits<double>::infinity(), 0x1p40 + 0x1p-10, 0x1p63 + 0x1p12}) {
    SCOPED_TRACE(scale);
    auto p = SmallParameter<T>();
    p.base_scale_ = scale;
    EXPECT_FAIL(ToPayload(p, false, 0, 0), "ToPayload: base_scale_ must be a power of two");
  }
}

TEST(PackMaxLogPqTest, FixedPointPacking) {
  // Packing multiplies the bit count by 65536 into a u32, so 1730 becomes 1730 × 65536.
  EXPECT_EQ(PackMaxLogPq(1730), 1730u * 65536);
  EXPECT_EQ(PackMaxLogPq(0), 0u);
  EXPECT_EQ(PackMaxLogPq(32 * 1730), 32u * 1730 * 65536);
  EXPECT_EQ(PackMaxLogPq(1.5 / 65536), 2u);  // halves away from zero
  EXPECT_EQ(PackMaxLogPq(2.5 / 65536), 3u);
  EXPECT_EQ(PackMaxLogPq(2.49 / 65536), 2u);
  // The largest input, 65536 - 2^-16, scales to 2^32 - 1, which is UINT32_MAX exactly.
  EXPECT_EQ(PackMaxLogPq(65536 - 0x1p-16), UINT32_MAX);
}

TEST(PackMaxLogPqDeathTest, OutOfRange) {
  for (double bits :
       {65536.0, -1.0, -0x1p-30, 65536 - 0x1p-18, 1e300, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bits);
    EXPECT_FAIL(PackMaxLogPq(bits), "PackMaxLogPq: value out of Q16.16 range");
  }
}

TEST(ParameterWireDeathTest, DefaultBudgetsOfLargeRings) {
  // N x 1730 / 65536 bits: 32 x 1730 at N = 2^21 packs, 64 x 1730 at 2^22 does not.
  auto p21 = testing::ChainArgs<uint64_t>(21, kStandard, 60, 1, 1, 1, 1).Build();
  // At N = 2^21 the default budget is 2^21 × 1730 / 65536 = 55360 bits, below 65536, so it packs.
  EXPECT_EQ(ToPayload(p21, false, 0, 0).max_log_pq, 32u * 1730 * 65536);
  auto p22 = testing::ChainArgs<uint64_t>(22, kStandard, 60, 1, 1, 1, 1).Build();
  EXPECT_FAIL(ToPayload(p22, false, 0, 0), "PackMaxLogPq: value out of Q16.16 range");
}

TYPED_TEST(ParameterWireDeathTest, SenderRefusesSetsAReceiverRefuses) {
  using T = TypeParam;
  {
    auto p = SmallParameter<T>();
    p.SetSparseHammingWeight(16);
    EXPECT_FAIL(ToPayload(p, false, 0, 0),
                "ToPayload: sparse Hamming weight 16 needs a level split (a receiver applies it "
                "only with one)");
    // With a split the same set is accepted, since a receiver applies the sparse weight only in
    // that case.
    EXPECT_EQ(ToPayload(p, true, 0, 0).sparse_hamming_weight, 16);
  }
  {
    auto args = SmallArgs<T>();
    args.log_degree = 5;  // N = 32: dense weight 16
    args.sparse_hamming_weight = 8;
    auto p = args.Build();
    // The refusal fires even with a split, because a receiver applies the dense weight while the
    // sparse weight is still 32, and 16 is below that.
    EXPECT_FAIL(ToPayload(p, true, 0, 0),
                "ToPayload: dense Hamming weight 16 is below 32, the sparse weight a receiver "
                "starts from");
  }
}

// Sent, archived, read and rebuilt: the same identifier and every setting
// applied; sent again, the same record.
TYPED_TEST(ParameterWireTest, RoundTripsApplyEverySetting) {
  using T = TypeParam;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "ring " << ring << " split " << split);
      auto p = SmallParameter<T>(ring);
      // A budget that is not a multiple of 2^-16 checks that both sides compare the packed value,
      // not the exact double.
      p.SetMaxLogPQ(777.123456789);
      p.SetMaxKeySwitchAux(7);
      p.SetLevelSpecificKS(false);
      p.SetDenseHammingWeight(40);
      if (split) p.SetSparseHammingWeight(12);
      ParameterWire<T> wire = ToPayload(p, split, 1, 1);
      ParameterWire<T> read = ReadParam<T>(WriteParam(wire));
      EXPECT_EQ(read, wire);
      ParameterFile<T> file = FromPayload(read);
      ExpectSameSet(file.parameter, p);
      EXPECT_EQ(file.has_level_split, split);
      EXPECT_EQ(file.level_split_first, 1);
      EXPECT_EQ(file.level_split_second, 1);
      // Levels 0..3, max residual level 1: 3 - 1 - 1 - 1 = 0.
      EXPECT_EQ(file.level_split_rest, split ? 0 : -1);
      // The receiver fills the profile fields with fixed defaults: zero, empty text and -1.
      EXPECT_EQ(file.profile_u64, 0u);
      EXPECT_TRUE(file.profile_text_a.empty());
      EXPECT_EQ(file.profile_i32, (std::array<int32_t, 4>{-1, -1, -1, -1}));
      EXPECT_TRUE(file.profile_text_b.empty());
      EXPECT_EQ(file.profile_double, -1.0);
      EXPECT_EQ(file.profile_i32_last, -1);
      // Sending the rebuilt set again gives the same bytes, so a budget that has been packed once
      // stays stable.
      EXPECT_EQ(ToPayload(file.parameter, split, 1, 1), wire);
    }
  }
}

TYPED_TEST(ParameterWireTest, LevelSplitValuesTravelAsSent) {
  using T = TypeParam;
  auto p = SmallParameter<T>();
  // Without a split the values are handed back and no rest is computed.
  ParameterFile<T> plain = FromPayload(ToPayload(p, false, 9, -9));
  EXPECT_EQ(plain.level_split_first, 9);
  EXPECT_EQ(plain.level_split_second, -9);
  EXPECT_EQ(plain.level_split_rest, -1);
  // A split larger than the levels gives a negative rest; extreme values
  // wrap in 32 bits.
  EXPECT_EQ(FromPayload(ToPayload(p, true, 2, 3)).level_split_rest, 3 - 1 - 3 - 2);
  // 3 - 1 - INT_MIN - 0 = 2 + 2^31, which wraps to INT_MIN + 2.
  EXPECT_EQ(FromPayload(ToPayload(p, true, INT_MIN, 0)).level_split_rest, INT_MIN + 2);
  // 2 - 2 × INT_MAX = 4 - 2^32, which wraps to 4.
  EXPECT_EQ(FromPayload(ToPayload(p, true, INT_MAX, INT_MAX)).level_split_rest, 4);
}

TYPED_TEST(ParameterWireDeathTest, ReceiverChecksInOrder) {
  using T = TypeParam;
  auto p = SmallParameter<T>();
  p.SetSparseHammingWeight(16);
  // The good record has a split and sparse weight 16, so every check, including the sparse-weight
  // ones, is reached.
  const ParameterWire<T> good = ToPayload(p, true, 0, 0);
  // Copies the good record and applies one change, so each case differs from a valid record only
  // where its lambda says.
  auto with = [&](auto change) {
    ParameterWire<T> w = good;
    change(w);
    return w;
  };
  struct Case {
    ParameterWire<T> wire;
    std::string message;
  };
  // Most cases break two things, and the expected message names the one checked first, which pins
  // down the order of the checks. FromPayload's range checks come first, then construction, then
  // the setters, then the identifier comparison.
  const Case cases[] = {
      {with([](auto& w) {
         // This value is past FromPayload's own limit, so it is refused before Parameter's 1..26
         // check could run.
         w.log_degree = kLargestReceivedLogDegree + 1;
         w.ring_type = 2;
       }),
       "FromPayload: log_degree out of range"},
      {with([](auto& w) {
         w.ring_type = 2;
         w.log_default_scale = 64;
       }),
       "FromPayload: ring_type out of range"},
      {with([](auto& w) {
         w.log_default_scale = 64;
         w.level_config.clear();
       }),
       "FromPayload: log_default_scale out of range"},
      {with([](auto& w) { w.log_degree = 0; }), "Parameter: log_degree must be between 1 and 26"},
      {with([](auto& w) {
         w.level_config.clear();
         w.max_log_pq = 0;
       }),
       "Parameter: level configuration must not be empty"},
      {with([](auto& w) { w.main_primes[1] = w.aux_primes[0]; }),
       "Parameter: duplicate prime across modulus pools"},
      {with([](auto& w) { w.log_degree = 8; }), "Prime is not NTT-friendly"},
      {with([](auto& w) { w.default_num_aux = 3; }), "Invalid default number of aux primes"},
      {with([](auto& w) {
         w.max_log_pq = 0;
         w.max_key_switch_aux = 0;
       }),
       "SetMaxLogPQ: budget must be positive"},
      {with([](auto& w) {
         w.max_key_switch_aux = 31;
         w.dense_hamming_weight = 129;
       }),
       "SetMaxKeySwitchAux: value 31 out of range [1, 30] (compiled kernel ceiling; raise "
       "MAX_SRC_LEN in ModSwitch and key_switch_aux_kernel_limit_ in Parameter to go higher)"},
      {with([](auto& w) {
         // A dense weight of 129 exceeds the degree, 128.
         w.dense_hamming_weight = 129;
         w.sparse_hamming_weight = 0;
       }),
       "SetDenseHammingWeight: Dense Hamming weight must be at least the sparse Hamming weight "
       "and at most the degree"},
      // Applied while the sparse weight is still 32, even when the sent one
      // is smaller.
      {with([](auto& w) {
         w.dense_hamming_weight = 20;
         w.sparse_hamming_weight = 8;
       }),
       "SetDenseHammingWeight: Dense Hamming weight must be at least the sparse Hamming weight "
       "and at most the degree"},
      {with([](auto& w) {
         w.sparse_hamming_weight = 0;
         // Flipping the id shows that the sparse-weight check runs before the identifier
         // comparison.
         w.id ^= 1;
       }),
       "SetSparseHammingWeight: Sparse Hamming weight must be smaller than dense Hamming weight"},
      {with([](auto& w) { w.sparse_hamming_weight = 65; }),
       "SetSparseHammingWeight: Sparse Hamming weight must be smaller than dense Hamming weight"},
      {with([](auto& w) { w.id ^= 1; }),
       "FromPayload: reconstructed parameter set doesn't match wire.id"},
      // Without the split flag the sent sparse weight is not applied.
      {with([](auto& w) { w.has_level_split = false; }),
       "FromPayload: reconstructed parameter set doesn't match wire.id"},
      {with([](auto& w) { w.level_specific_ks = !w.level_specific_ks; }),
       "FromPayload: reconstructed parameter set doesn't match wire.id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(FromPayload(c.wire), c.message);
  }
}

TYPED_TEST(ParameterWireDeathTest, NarrowedFieldsArriveAsADifferentSet) {
  using T = TypeParam;
  auto args = SmallArgs<T>();
  // 300 does not fit the one-byte field and arrives as 300 - 256 = 44, which builds a different
  // set.
  args.max_residual_level = 300;  // travels as 44
  auto p = args.Build();
  ParameterWire<T> wire = ToPayload(p, false, 0, 0);
  EXPECT_EQ(wire.default_encryption_level, 44);
  EXPECT_FAIL(FromPayload(wire), "FromPayload: reconstructed parameter set doesn't match wire.id");
}

TYPED_TEST(ParameterWireTest, ReceivedBudgetIsThePackedValue) {
  using T = TypeParam;
  auto p = SmallParameter<T>();
  p.SetMaxLogPQ(1730);
  ParameterWire<T> wire = ToPayload(p, false, 0, 0);
  EXPECT_EQ(wire.max_log_pq, 1730u * 65536);
  EXPECT_EQ(FromPayload(wire).parameter.GetMaxLogPQ(0), 1730.0);
  // The budget is not part of the identifier: any positive one is accepted.
  wire.max_log_pq = 1;
  EXPECT_EQ(FromPayload(wire).parameter.GetMaxLogPQ(0), 1.0 / 65536);
  wire.max_log_pq = UINT32_MAX;
  // The largest packed value arrives as just under 65536 bits.
  EXPECT_EQ(FromPayload(wire).parameter.GetMaxLogPQ(0), UINT32_MAX / 65536.0);
}

}  // namespace
}  // namespace talvorn
