// The ciphertext record: its archive bytes, the sender's and the receiver's
// checks in their order, and round trips through the archive of seeded and
// full ciphertexts on both rings and both word types.
#include "talvorn/wire/Ciphertext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "tests/support/CountingSeed.h"
#include "tests/support/DeathTest.h"
#include "tests/support/HostWords.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"
#include "tests/wire/ArchiveTestUtil.h"

namespace talvorn {
namespace {

using testing::Bytes;
using testing::CountingSeedInfo;
using testing::HostWords;
using testing::Le;
using testing::MakeTinyParameter;
using testing::ReportingBuf;

// Writes a record through the library's ciphertext serializer into a string; ReadCt reads one back
// the same way, so each test can compare bytes and check round trips without handling streams.
template <typename T>
std::string WriteCt(const CiphertextWire<T>& wire) {
  std::ostringstream out;
  SerializeCiphertextCereal(out, wire);
  return out.str();
}
template <typename T>
CiphertextWire<T> ReadCt(const std::string& bytes) {
  std::istringstream in(bytes);
  return DeserializeCiphertextCereal<T>(in);
}

// A ciphertext over np of param with words reduced modulo their limbs'
// primes, bound to param, under the residual secret, optionally seeded (A is
// then the seed's expansion).
template <typename T>
Ciphertext<T> MakeCiphertext(const Parameter<T>& param, const NPInfo& np, bool seeded,
                             prng::Backend backend = prng::kShake128) {
  // Each limb takes n consecutive words of bx_ and ax_, so primes[i / n] is the prime of word i's
  // limb; with log_degree 3, n = 8 and word 17 falls in limb 2.
  const int n = 1 << param.log_degree_;
  Ciphertext<T> ct(np, false, n, param.GetRingType());
  ct.BindParameters(param);
  ct.SetScale(0x1p30);
  ct.SetSecretId(param.ResidualSecretId());
  ct.SetNumSlots(ct.GetMaxSlots() / 2);
  const std::vector<T> primes = param.GetPrimeVector(np);
  // The seed depends only on the limb count and the seeded flag, so a given shape always gets the
  // same words; NPInfo(3, 2, 0) unseeded starts from 5 * 31 + 0 = 155.
  std::mt19937_64 rng(np.GetNumTotal() * 31 + seeded);
  for (int i = 0; i < ct.bx_.size(); ++i) {
    ct.bx_.data()[i] = static_cast<T>(rng() % primes[i / n]);
    ct.ax_.data()[i] = static_cast<T>(rng() % primes[i / n]);
  }
  // The random A from the loop is overwritten by the seed's expansion, so A holds exactly what a
  // receiver rebuilds from the seed.
  if (seeded) {
    ct.seed_ = CountingSeedInfo(1, 3, backend);
    ClientOps<T>(param).SampleSeededPolynomial(ct.ax_.data(), primes.data(), np.GetNumTotal(), n,
                                               ct.seed_->seed, backend);
  }
  return ct;
}

template <typename T>
class CiphertextWireTest : public ::testing::Test {};
TYPED_TEST_SUITE(CiphertextWireTest, testing::WordTypes);
template <typename T>
class CiphertextWireDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(CiphertextWireDeathTest, testing::WordTypes);

// The 35 bytes run from the header byte through limb_count; the round trip then shows every head
// field comes back unchanged.
TYPED_TEST(CiphertextWireTest, HeadBytesOfTheExample) {
  using T = TypeParam;
  CiphertextWire<T> wire;
  wire.id = 7;
  wire.log_degree = 12;
  wire.num_slots = 2048;
  wire.current_level = 3;
  wire.scale = 0x1p40;
  wire.secret_id = 0;
  wire.format = 16;
  wire.np = UncheckedNPInfo(4, 1, 0);
  wire.limb_count = 5;
  const std::string head =
      Bytes({0x01, 0x07, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x42, 0x00, 0x10, 0x00, 0x04, 0x00,
             0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05});
  const std::string bytes = WriteCt(wire);
  ASSERT_GE(bytes.size(), 35u);
  EXPECT_EQ(bytes.substr(0, 35), head);
  EXPECT_EQ(ReadCt<T>(bytes), wire);
}

// The field is one signed byte at offset 19, so values outside -128..127 wrap: 200 is written as
// 0xC8 and read back as 200 - 256 = -56.
TYPED_TEST(CiphertextWireTest, SecretIdTravelsAsOneSignedByte) {
  using T = TypeParam;
  struct Case {
    int32_t sent;
    int byte;
    int32_t received;
  } cases[] = {{-1, 0xFF, -1}, {127, 0x7F, 127}, {200, 0xC8, -56}, {-128, 0x80, -128}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    CiphertextWire<T> wire;
    wire.secret_id = c.sent;
    const std::string bytes = WriteCt(wire);
    EXPECT_EQ(static_cast<uint8_t>(bytes[19]), c.byte);
    EXPECT_EQ(ReadCt<T>(bytes).secret_id, c.received);
  }
}

TYPED_TEST(CiphertextWireTest, SizesOfTheBody) {
  using T = TypeParam;
  constexpr size_t W = sizeof(T);
  CiphertextWire<T> wire;
  wire.ax.seed = CountingSeedInfo(1, 3, prng::kShake128);
  // An empty seeded record is 77 bytes and an empty full one 48: the seed part is flag, 32 seed
  // bytes and backend byte (34), while the full part is flag plus a zero 4-byte count (5), a
  // difference of 29.
  EXPECT_EQ(WriteCt(wire).size(), 77u);
  wire.ax.seed.reset();
  EXPECT_EQ(WriteCt(wire).size(), 48u);

  // L limbs of degree N as ToPayload fills them: 77 + 13L + W L N seeded,
  // 48 + 13L + 2 W L N in full.
  auto param = MakeTinyParameter<T>();
  const NPInfo np(2, 2, 0);
  // NPInfo(2, 2, 0) gives 4 limbs and the tiny set has degree 8. Each limb adds 13 bytes (one
  // index byte and three 4-byte list entries). A seeded record carries only bx's words, a full one
  // carries bx and ax.
  const size_t L = 4, N = 8;
  auto seeded = ToPayload(MakeCiphertext(param, np, true), param, 2, false);
  EXPECT_EQ(WriteCt(seeded).size(), 77 + 13 * L + W * L * N);
  auto full = ToPayload(MakeCiphertext(param, np, false), param, 2, false);
  EXPECT_EQ(WriteCt(full).size(), 48 + 13 * L + 2 * W * L * N);

  // The tail after np: limb_count, the four lists, bx, then the A part.
  std::string expected = Bytes({4, 4, 0, 1, 2, 3, 4}) + Le<uint32_t>(0) + Le<uint32_t>(0) +
                         Le<uint32_t>(0) + Le<uint32_t>(0) + Bytes({4});
  for (int i = 0; i < 4; ++i) expected += Le<uint32_t>(7);
  expected += Bytes({4});
  for (int i = 0; i < 4; ++i) expected += Le<uint32_t>(8);
  expected += Le<uint32_t>(32);
  for (T w : seeded.bx) expected += Le<T>(w);
  expected += Bytes({1});
  for (uint8_t b : seeded.ax.seed->seed) expected.push_back(static_cast<char>(b));
  expected += Bytes({0});
  EXPECT_EQ(WriteCt(seeded).substr(34), expected);
}

// A body with big-endian items (written by cereal's own archive with the
// big-endian option) reads back the same record under header 0 and every
// header value but 1.
TYPED_TEST(CiphertextWireTest, BigEndianBodiesUnderEveryHeaderButOne) {
  using T = TypeParam;
  auto param = MakeTinyParameter<T>();
  for (bool seeded : {false, true}) {
    CiphertextWire<T> wire =
        ToPayload(MakeCiphertext(param, NPInfo(3, 1, 0), seeded), param, 2, true);
    // A negative secret id checks that the one-byte signed field, which has no byte order,
    // survives the big-endian body too.
    wire.secret_id = -3;
    std::ostringstream out;
    {
      cereal::PortableBinaryOutputArchive ar(
          out, cereal::PortableBinaryOutputArchive::Options::BigEndian());
      ar(wire);
    }
    std::string be = out.str();
    // cereal writes header 0 for big-endian output, and the identifier that follows is in
    // big-endian order.
    ASSERT_EQ(be[0], 0);
    ASSERT_EQ(be.substr(1, 4), testing::Be<uint32_t>(wire.id));
    for (int header : {0, 2, 7, 255}) {
      SCOPED_TRACE(header);
      // Only the header byte changes; the body stays big-endian, so every value other than 1 must
      // make the reader reverse the items.
      be[0] = static_cast<char>(header);
      EXPECT_EQ(ReadCt<T>(be), wire);
    }
  }
}

TYPED_TEST(CiphertextWireTest, InconsistentRecordsPassTheArchiveUnchanged) {
  using T = TypeParam;
  CiphertextWire<T> wire;
  // None of these fields agree with each other or with any parameter set: negative and huge
  // counts, 9 limbs against one index, lists of different lengths and a log_degree of 250. The
  // archive carries them as they are, and checks come only in FromPayload.
  wire.np = UncheckedNPInfo(-3, 5, 1 << 30);
  wire.limb_count = 9;
  wire.limb_indices = {200};
  wire.chunk_sizes = {1, 2, 3};
  wire.bx = {T(1), T(2), T(3)};
  wire.ax.full = {T(4)};
  wire.log_degree = 250;
  wire.scale = -0.0;
  const CiphertextWire<T> back = ReadCt<T>(WriteCt(wire));
  EXPECT_EQ(back, wire);
  const CiphertextWire<T> copy = back;  // copies keep the counts unchecked
  EXPECT_EQ(copy.np.num_main, -3);
}

TYPED_TEST(CiphertextWireTest, ShortAndLongBodies) {
  using T = TypeParam;
  auto param = MakeTinyParameter<T>();
  // NPInfo(1, 2, 0) gives 3 limbs of 8 words, so bx holds 24 words.
  auto wire = ToPayload(MakeCiphertext(param, NPInfo(1, 2, 0), false), param, 1, false);
  const std::string bytes = WriteCt(wire);
  // bx starts after 35 + 4 * (1 + 3 * 4) + ... : find it by the count.
  const size_t bx_words_at = 35 + (1 + 3) + 3 * (1 + 4 * 3) + 4;
  ASSERT_EQ(bytes.substr(bx_words_at - 4, 4), Le<uint32_t>(24));
  // The cut keeps five whole words and 3 bytes of the sixth, so the read of that word fails after
  // 3 bytes.
  const std::string cut = bytes.substr(0, bx_words_at + 5 * sizeof(T) + 3);
  EXPECT_EQ(
      testing::ReadErrorWith(cut, [](std::istream& in) { DeserializeCiphertextCereal<T>(in); }),
      "Failed to read " + std::to_string(sizeof(T)) + " bytes from input stream! Read 3");
  // Bytes after the A part are left in the stream.
  std::istringstream in(bytes + "xyz");
  EXPECT_EQ(DeserializeCiphertextCereal<T>(in), wire);
  // Reading the remaining text shows the deserializer stopped exactly at the end of the A part.
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "xyz");
}

TYPED_TEST(CiphertextWireDeathTest, ListOf256EntriesEndsTheWrite) {
  using T = TypeParam;
  CiphertextWire<T> wire;
  // 256 entries are one more than a one-byte count can hold; chunk_sizes is the fourth list, so
  // the three empty lists before it are already written.
  wire.chunk_sizes.assign(256, 1);
  // Header and fields up to coeff_end_indices (three empty lists): 38 bytes.
  EXPECT_EXIT(
      {
        testing::EnterDeathTestChild();
        ReportingBuf buf;
        std::ostream out(&buf);
        SerializeCiphertextCereal(out, wire);
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(
          ::testing::HasSubstr("accepted 38\n"),
          testing::LastLineIs("ERROR: ByteCountedList: too many elements for a 1-byte count")));
}

TYPED_TEST(CiphertextWireTest, ToPayloadFillsEveryField) {
  using T = TypeParam;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    auto param = MakeTinyParameter<T>(ring);
    const NPInfo np(3, 2, 0);
    Ciphertext<T> ct = MakeCiphertext(param, np, false);
    for (bool marker : {false, true}) {
      // The third argument becomes current_level and the fourth chooses format 16 (true) or 0
      // (false); an unseeded ciphertext always yields ax.full and no seed.
      CiphertextWire<T> wire = ToPayload(ct, param, -1, marker);
      EXPECT_EQ(wire.id, ParameterSetId(param));
      EXPECT_EQ(wire.log_degree, 3);
      EXPECT_EQ(wire.num_slots, static_cast<uint32_t>(ct.GetNumSlots()));
      // current_level is one byte, so level -1 arrives as 255, and level 300 below arrives as 300
      // - 256 = 44.
      EXPECT_EQ(wire.current_level, 255);
      EXPECT_EQ(wire.scale, 0x1p30);
      EXPECT_EQ(wire.secret_id, param.ResidualSecretId());
      EXPECT_EQ(wire.format, marker ? 16 : 0);
      EXPECT_EQ(wire.np, np);
      EXPECT_EQ(wire.limb_count, 5);
      EXPECT_EQ(wire.limb_indices, (ByteCountedList<uint8_t>{0, 1, 2, 3, 4}));
      // Every limb is described in full: start 0, end 7 and chunk 8 for degree 8.
      EXPECT_EQ(wire.coeff_start_indices, ByteCountedList<uint32_t>(5, 0));
      EXPECT_EQ(wire.coeff_end_indices, ByteCountedList<uint32_t>(5, 7));
      EXPECT_EQ(wire.chunk_sizes, ByteCountedList<uint32_t>(5, 8));
      EXPECT_EQ(wire.bx, HostWords(ct.bx_));
      EXPECT_FALSE(wire.ax.seed.has_value());
      EXPECT_EQ(wire.ax.full, HostWords(ct.ax_));
    }
    EXPECT_EQ(ToPayload(ct, param, 300, false).current_level, 44);
  }
}

// Sent, archived, read and received: equal in B, A, scale, secret, slots and
// counts, bound to the receiver's set, never seeded.
TYPED_TEST(CiphertextWireTest, RoundTripsSeededAndFullOnBothRings) {
  using T = TypeParam;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    auto param = MakeTinyParameter<T>(ring);
    // The shapes include a ciphertext with no main primes and one with no terminal primes.
    for (const NPInfo& np : {NPInfo(3, 2, 0), NPInfo(0, 1, 0), NPInfo(1, 0, 0)}) {
      for (bool seeded : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "ring " << ring << " limbs " << np.GetNumTotal() << " seeded " << seeded);
        Ciphertext<T> ct = MakeCiphertext(param, np, seeded, prng::kAes128Ctr);
        // NPToLevelNoFail supplies the level, though the receiver ignores it (see
        // FieldsNotReadOnReceipt).
        CiphertextWire<T> wire = ToPayload(ct, param, param.NPToLevelNoFail(np), false);
        EXPECT_EQ(wire.ax.seed.has_value(), seeded);
        EXPECT_EQ(wire.ax.full.empty(), seeded);
        CiphertextWire<T> back = ReadCt<T>(WriteCt(wire));
        EXPECT_EQ(back, wire);
        // A seeded record is expanded into full words on receipt, so got.ax_ must equal the
        // sender's expansion and got carries no seed.
        Ciphertext<T> got = FromPayload(back, param);
        EXPECT_EQ(HostWords(got.bx_), HostWords(ct.bx_));
        EXPECT_EQ(HostWords(got.ax_), HostWords(ct.ax_));
        EXPECT_FALSE(got.seed_.has_value());
        EXPECT_FALSE(got.HasRx());
        EXPECT_EQ(got.GetScale(), ct.GetScale());
        EXPECT_EQ(got.GetSecretId(), ct.GetSecretId());
        EXPECT_EQ(got.GetNumSlots(), ct.GetNumSlots());
        EXPECT_EQ(got.GetNP(), np);
        EXPECT_EQ(got.GetRingType(), ring);
        EXPECT_EQ(got.GetRingDegree(), 8);
        EXPECT_EQ(got.GetFormat(), kNttMontgomery);
        EXPECT_EQ(got.GetSecretAction(), 1u);
        // The receiver binds to the parameter set's own basis object, compared here by pointer.
        EXPECT_EQ(got.GetParameters().get(), param.GetBasisParameters().get());
      }
    }
  }
}

// A received seed becomes the words the evaluator's expansion gives, for
// every backend.
TYPED_TEST(CiphertextWireTest, ReceivedSeedIsExpandedOverTheRecordsPrimes) {
  using T = TypeParam;
  auto param = MakeTinyParameter<T>();
  const NPInfo np(2, 1, 0);
  const std::vector<T> primes = param.GetPrimeVector(np);
  for (prng::Backend backend :
       {prng::kShake128, prng::kShake256, prng::kAes128Ctr, prng::kAes256Ctr}) {
    SCOPED_TRACE(backend);
    CiphertextWire<T> wire = ToPayload(MakeCiphertext(param, np, false), param, 2, false);
    // The record is switched from full words to a seed, since exactly one of them may be set.
    wire.ax.full.clear();
    wire.ax.seed = CountingSeedInfo(1, 3, backend);
    // 3 limbs of degree 8; the expected words come from the same expansion call the sender uses in
    // MakeCiphertext.
    std::vector<T> expected(3 * 8);
    ClientOps<T>(param).SampleSeededPolynomial(expected.data(), primes.data(), 3, 8,
                                               wire.ax.seed->seed, backend);
    Ciphertext<T> got = FromPayload(ReadCt<T>(WriteCt(wire)), param);
    EXPECT_EQ(HostWords(got.ax_), expected);
    EXPECT_FALSE(got.seed_.has_value());
  }
}

TYPED_TEST(CiphertextWireTest, FieldsNotReadOnReceipt) {
  using T = TypeParam;
  auto param = MakeTinyParameter<T>();
  const NPInfo np(3, 2, 0);
  // The marker true sets format 16 in the record, which the receiver must still ignore.
  CiphertextWire<T> wire = ToPayload(MakeCiphertext(param, np, false), param, 3, true);
  CiphertextWire<T> altered = wire;
  altered.current_level = 99;
  altered.format = 0xFFFF;
  altered.limb_count = 0;
  altered.limb_indices = {9, 9};
  altered.coeff_start_indices.clear();
  altered.coeff_end_indices = {1};
  // 255 entries is the most a one-byte count holds, so this list is well-formed but inconsistent
  // with the others.
  altered.chunk_sizes.assign(255, 3);
  Ciphertext<T> a = FromPayload(wire, param);
  Ciphertext<T> b = FromPayload(altered, param);
  EXPECT_EQ(HostWords(a.bx_), HostWords(b.bx_));
  EXPECT_EQ(HostWords(a.ax_), HostWords(b.ax_));
  EXPECT_EQ(a.GetNP(), b.GetNP());
  EXPECT_EQ(a.GetNumSlots(), b.GetNumSlots());
  // The received format is NTT/Montgomery whatever the record's format field says.
  EXPECT_EQ(b.GetFormat(), kNttMontgomery);
}

TYPED_TEST(CiphertextWireTest, BasisOfEqualPrimesIsAccepted) {
  using T = TypeParam;
  auto param = MakeTinyParameter<T>();
  const NPInfo np(3, 2, 0);
  Ciphertext<T> ct = MakeCiphertext(param, np, false);
  // A separately built basis with the same primes passes, so the sender compares prime values, not
  // basis objects; an unbound ciphertext passes too.
  ct.BindParameters(std::make_shared<const ParameterBasis<T>>(
      RingId{kStandard, 8}, param.main_primes_, param.terminal_primes_, param.aux_primes_));
  EXPECT_EQ(ToPayload(ct, param, 3, false).bx, HostWords(ct.bx_));
  ct.ClearParameters();
  EXPECT_EQ(ToPayload(ct, param, 3, false).bx, HostWords(ct.bx_));
}

TYPED_TEST(CiphertextWireDeathTest, SenderChecksInOrder) {
  using T = TypeParam;
  auto param = MakeTinyParameter<T>();
  const NPInfo np(3, 2, 0);
  {
    // Coefficient format wins over a third component.
    Ciphertext<T> ct(np, true, 8, kStandard);
    ct.SetFormat(kCoefficient);
    EXPECT_FAIL(ToPayload(ct, param, 3, false),
                "ToPayload: ciphertext wire requires NTT/Montgomery format");
  }
  {
    Ciphertext<T> ct = MakeCiphertext(param, np, false);
    ct.SetSecretAction(3);
    EXPECT_FAIL(ToPayload(ct, param, 3, false),
                "ToPayload: ciphertext wire requires an identity secret action");
  }
  {
    Ciphertext<T> ct = MakeCiphertext(param, np, false);
    std::vector<T> main = param.main_primes_;
    // Putting an aux prime in a main slot changes one prime and nothing else.
    main[2] = param.aux_primes_[1];  // one word differs
    ct.BindParameters(std::make_shared<const ParameterBasis<T>>(
        RingId{kStandard, 8}, main, param.terminal_primes_, param.aux_primes_));
    EXPECT_FAIL(ToPayload(ct, param, 3, false),
                "ToPayload: ciphertext prime basis does not match parameter set");
  }
  {
    // One aux limb is the only rule broken here; the format is NTT/Montgomery and there is no
    // third component.
    Ciphertext<T> ct(NPInfo(3, 2, 1), false, 8, kStandard);
    EXPECT_FAIL(ToPayload(ct, param, 3, false),
                "ToPayload: a ciphertext should never carry aux/P limbs");
  }
  {
    Ciphertext<T> ct(np, false, 8, kConjugateInvariant);
    EXPECT_FAIL(ToPayload(ct, param, 3, false),
                "ToPayload: ciphertext ring type does not match parameter set");
  }
  {
    Ciphertext<T> ct(np, true, 8, kStandard);
    EXPECT_FAIL(ToPayload(ct, param, 3, false),
                "ToPayload: a ciphertext should be relinearized before sending");
  }
  {
    // With zero limbs and no seed, the full A words are empty, which counts as neither seed nor
    // words.
    Ciphertext<T> ct(NPInfo(0, 0, 0), false, 8, kStandard);
    EXPECT_FAIL(ToPayload(ct, param, 0, false),
                "SaveAxOrSeed: exactly one of seed or full ax must be set");
  }
}

TYPED_TEST(CiphertextWireDeathTest, ReceiverChecksInOrder) {
  using T = TypeParam;
  auto param = MakeTinyParameter<T>();
  const CiphertextWire<T> good =
      ToPayload(MakeCiphertext(param, NPInfo(3, 2, 0), false), param, 3, false);
  // Each case copies a valid record and changes only the named fields, so exactly the intended
  // checks can fail.
  auto with = [&](auto change) {
    CiphertextWire<T> w = good;
    change(w);
    return w;
  };
  struct Case {
    CiphertextWire<T> wire;
    std::string message;
  };
  // Cases that break two rules show which check fires first: identifier, aux limbs, main count,
  // terminal count, log_degree, secret, bx size, scale, slots, ax size.
  const Case cases[] = {
      // The identifier comes first, even with invalid counts.
      {with([](auto& w) {
         // Flipping the lowest bit guarantees a different identifier while np is also invalid.
         w.id ^= 1;
         w.np = UncheckedNPInfo(-1, 0, 4);
       }),
       "FromPayload: ciphertext was sent under a different parameter set"},
      {with([](auto& w) { w.np = UncheckedNPInfo(-1, 9, 1); }),
       "FromPayload: a ciphertext should never carry aux/P limbs"},
      {with([](auto& w) { w.np = UncheckedNPInfo(-1, 2, 0); }), "Invalid number of main primes"},
      {with([](auto& w) { w.np = UncheckedNPInfo(4, 2, 0); }), "Invalid number of main primes"},
      {with([](auto& w) { w.np = UncheckedNPInfo(3, 3, 0); }), "Invalid number of terminal primes"},
      {with([](auto& w) { w.np = UncheckedNPInfo(3, -1, 0); }),
       "Invalid number of terminal primes"},
      {with([](auto& w) {
         w.log_degree = 4;
         w.secret_id = -1;
       }),
       "FromPayload: log_degree doesn't match parameter set"},
      {with([](auto& w) {
         w.secret_id = -1;
         w.bx.clear();
       }),
       "CheckSecret: unset secret handle (untagged container?)"},
      {with([](auto& w) { w.secret_id = 100; }),
       "CheckSecret: the handle does not index this parameter set's descriptor list"},
      {with([](auto& w) {
         w.bx.pop_back();
         w.num_slots = 0;
       }),
       "FromPayload: bx: size doesn't match np"},
      // A scale the decoder could not divide out exactly, before the slots.
      {with([](auto& w) {
         // Scales must be finite and positive, at least 1 and below 2^1000; -0 and NaN get the
         // first message, while tiny positive values and 2^1000 itself get the range message.
         w.scale = 1e-300;
         w.num_slots = 0;
       }),
       "FromPayload: ciphertext scale 1e-300 must be at least 1 and below 2^1000"},
      {with([](auto& w) { w.scale = 5e-324; }),
       "FromPayload: ciphertext scale 5e-324 must be at least 1 and below 2^1000"},
      {with([](auto& w) { w.scale = 0x1p1000; }),
       "FromPayload: ciphertext scale 1.0715086071862673e+301 must be at least 1 and below "
       "2^1000"},
      {with([](auto& w) { w.scale = -0.0; }),
       "FromPayload: ciphertext scale -0 must be finite and positive"},
      {with([](auto& w) { w.scale = std::numeric_limits<double>::quiet_NaN(); }),
       "FromPayload: ciphertext scale nan must be finite and positive"},
      {with([](auto& w) {
         w.num_slots = 0;
         w.ax.full.clear();
       }),
       "Ciphertext num slots must be a positive power of two within ring capacity"},
      {with([](auto& w) { w.num_slots = 8; }),
       "Ciphertext num slots must be a positive power of two within ring capacity"},
      {with([](auto& w) { w.num_slots = 0x80000000u; }),
       "Ciphertext num slots must be a positive power of two within ring capacity"},
      {with([](auto& w) { w.ax.full.pop_back(); }), "LoadAxOrSeed: ax: size doesn't match np"},
      {with([](auto& w) { w.ax.full.clear(); }), "LoadAxOrSeed: ax: size doesn't match np"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(FromPayload(c.wire, param), c.message);
  }
}

TYPED_TEST(CiphertextWireTest, ScalesAtTheEdgesOfTheRangeArrive) {
  using T = TypeParam;
  auto param = MakeTinyParameter<T>();
  CiphertextWire<T> wire =
      ToPayload(MakeCiphertext(param, NPInfo(3, 2, 0), false), param, 3, false);
  // Both ends of the range, 1 and the largest double below 2^1000, are accepted and kept exactly.
  for (double scale : {1.0, std::nextafter(0x1p1000, 0.0)}) {
    wire.scale = scale;
    EXPECT_EQ(FromPayload(wire, param).GetScale(), scale);
  }
}

TYPED_TEST(CiphertextWireDeathTest, RecordWithoutLimbs) {
  using T = TypeParam;
  auto param = MakeTinyParameter<T>();
  // A default record with the set's identifier, log_degree 3, 4 slots and secret 0 has zero limbs
  // and empty B and A, which the receiver accepts as an empty ciphertext.
  CiphertextWire<T> wire;
  wire.id = ParameterSetId(param);
  wire.log_degree = 3;
  wire.num_slots = 4;
  wire.secret_id = 0;
  Ciphertext<T> ct = FromPayload(wire, param);
  EXPECT_EQ(ct.GetNP(), NPInfo(0, 0, 0));
  EXPECT_EQ(ct.bx_.size(), 0);
  // A seed over zero limbs has nothing to expand into and is refused.
  wire.ax.seed = CountingSeedInfo(1, 3, prng::kShake128);
  EXPECT_FAIL(FromPayload(wire, param), "LoadAxOrSeed: invalid shape for seed expansion");
}

}  // namespace
}  // namespace talvorn
