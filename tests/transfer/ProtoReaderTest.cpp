// The in-place protobuf reader against the generated classes: on bodies our
// writers produce and on thousands of damaged copies of them, whatever it
// reads in place is exactly what ParseProtoMessage and FromProto give (a body
// it reads they must accept), and everything else it leaves to them.
#include "talvorn/transfer/ProtoReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "talvorn/transfer/ProtoCiphertext.h"
#include "talvorn/transfer/ProtoEvaluationKey.h"
#include "talvorn/transfer/ProtoPlaintext.h"
#include "talvorn/wire/WireInPlaceInternal.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

// Copies the words the in-place reader still points at inside the body into a vector the record
// owns, so they outlive the body and compare with ==.
template <typename T>
HostVector<T> OwnWords(const ReceivedWords<T>& words) {
  HostVector<T> own;
  CopyWords(own, words);
  return own;
}

// The seed is taken as it is; only the full words need copying.
template <typename T>
AxWire<T> OwnAx(const AxWire<T, ReceivedWords<T>>& ax) {
  return {ax.seed, OwnWords(ax.full)};
}

// The received records with words of their own, field by field.
template <typename T>
CiphertextWire<T> Own(const ReceivedCiphertextWire<T>& w) {
  // The braces follow CiphertextWire's member order, so a member added there must be added here in
  // the same place.
  return {w.id,
          w.log_degree,
          w.num_slots,
          w.current_level,
          w.scale,
          w.secret_id,
          w.format,
          w.np,
          w.limb_count,
          w.limb_indices,
          w.coeff_start_indices,
          w.coeff_end_indices,
          w.chunk_sizes,
          OwnWords(w.bx),
          OwnAx(w.ax)};
}

template <typename T>
EvaluationKeyWire<T> Own(const ReceivedEvaluationKeyWire<T>& w) {
  // parts is left empty in the braces and filled afterwards, because each part's words must be
  // copied one part at a time.
  EvaluationKeyWire<T> own{w.id, w.log_degree, w.secret_id, w.index, w.format, w.np, {}};
  for (const auto& part : w.parts) own.parts.push_back({OwnWords(part.bx), OwnAx(part.ax)});
  return own;
}

template <typename T>
SparseToDenseKeyWire<T> Own(const ReceivedSparseToDenseKeyWire<T>& w) {
  SparseToDenseKeyWire<T> own{w.id, w.log_degree, w.secret_id, w.np, OwnWords(w.bx0), {}};
  for (const auto& ax : w.ax_parts) own.ax_parts.push_back(OwnAx(ax));
  return own;
}

template <typename T>
PlaintextWire<T> Own(const ReceivedPlaintextWire<T>& w) {
  return {w.id, w.log_degree, w.num_slots, w.current_level, w.scale, w.np, OwnWords(w.mx)};
}

// Fills n words from rng, truncating each 64-bit draw to the word type.
template <typename T>
std::vector<T> ReaderWords(std::mt19937_64& rng, size_t n) {
  std::vector<T> words(n);
  for (T& w : words) w = static_cast<T>(rng());
  return words;
}

// One kind of body: how our writer writes a record, how the generated path
// reads it, and the in-place reader.
template <typename Record, typename Message, typename Write, typename FromMessage,
          typename ReadInPlace>
void ExpectAgreementOnDamagedBodies(const Record& record, Write write, FromMessage from_message,
                                    ReadInPlace read_in_place) {
  // The writer's own body is the starting point; every damaged copy is made from it.
  std::ostringstream out;
  write(out, record);
  const std::string body = out.str();
  // check returns false when the in-place reader declines, which leaves the body to protobuf. When
  // the reader accepts, protobuf must parse the same bytes and FromProto must give the same
  // record.
  const auto check = [&](const std::string& bytes) {
    const auto in_place = read_in_place(bytes.data(), bytes.data() + bytes.size());
    if (!in_place) return false;
    std::istringstream in(bytes);
    Message message;
    EXPECT_TRUE(ParseProtoMessage(message, in)) << "read in place, refused by protobuf";
    // FromProto accepts what was read in place (a refusal would end the test).
    EXPECT_TRUE(Own(*in_place) == from_message(message)) << "another record";
    return true;
  };
  ASSERT_TRUE(check(body)) << "the writer's body is read in place";
  // Seeding with the body's length gives each kind of body a fixed, repeatable series of damage.
  std::mt19937_64 rng(body.size());
  int read = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::string damaged = body;
    const size_t at = rng() % damaged.size();
    // Trials cycle through four kinds of damage: overwrite one byte, flip one bit, insert one
    // byte, or erase one to three bytes. Near the end fewer may go, since erase stops at the
    // string's end.
    switch (trial % 4) {
      case 0:
        damaged[at] = static_cast<char>(rng());
        break;
      case 1:
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (rng() % 8)));
        break;
      case 2:
        damaged.insert(at, 1, static_cast<char>(rng()));
        break;
      default:
        damaged.erase(at, 1 + rng() % 3);
        break;
    }
    // Only bodies read in place are counted. A declined body passes, because only what the reader
    // accepts has to agree.
    if (check(damaged)) ++read;
  }
  // Damage inside the words leaves a body that is still read in place.
  EXPECT_GT(read, 0);
}

// A value of 32 bits near the edges the readers check.
uint32_t EdgeValue(std::mt19937_64& rng) {
  // Pairs on either side of the one-byte varint limit, of 8 and 16 bits and of the int32 sign. The
  // table also holds the top values, which turn negative when cast to int32: 0xFFFFFF80 and
  // 0xFFFFFF7F are -128 and -129.
  static const uint32_t kEdges[] = {0,   1,       3,          4,         127,        128,
                                    255, 256,     65535,      65536,     0x7FFFFFFF, 0x80000000,
                                    ~0u, ~0u - 1, 0xFFFFFF80, 0xFFFFFF7F};
  // Half the draws fall in 0..3, a quarter are fully random and a quarter come from the table, so
  // most messages still carry values FromProto accepts.
  switch (rng() % 4) {
    case 0:
      return static_cast<uint32_t>(rng());
    case 1:
      return kEdges[rng() % std::size(kEdges)];
    default:
      return static_cast<uint32_t>(rng() % 4);  // a value every check accepts
  }
}

std::string EdgeBytes(std::mt19937_64& rng) {
  // Lengths fall on and beside multiples of both word sizes. 32 is listed three times, so it is
  // drawn three times as often as each other length.
  static const size_t kLengths[] = {0, 1, 7, 8, 16, 31, 32, 32, 32, 33, 64};
  std::string bytes(kLengths[rng() % std::size(kLengths)], '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

void FillEdgeNPInfo(std::mt19937_64& rng, proto::NPInfo& np) {
  // Each count is cast to int32, so table values at or above 0x80000000 arrive as negative counts.
  np.set_num_main(static_cast<int32_t>(EdgeValue(rng)));
  np.set_num_ter(static_cast<int32_t>(EdgeValue(rng)));
  np.set_num_aux(static_cast<int32_t>(EdgeValue(rng)));
}

// An A part with no payload, a seed of any length and backend, or words of
// any length.
void FillEdgeAxWire(std::mt19937_64& rng, proto::AxWire& ax) {
  // The three cases are equally likely: no payload set, a seed, or full words.
  switch (rng() % 3) {
    case 0:
      break;
    case 1:
      ax.mutable_seed()->set_seed(EdgeBytes(rng));
      ax.mutable_seed()->set_backend(EdgeValue(rng) % 6);
      break;
    default:
      ax.set_full(EdgeBytes(rng));
      break;
  }
}

// Messages written by the generated classes with values at and past every
// limit FromProto checks: read in place only where FromProto accepts, and
// then to the same record.
template <typename T>
void ExpectAgreementOnEdgeValues() {
  // A fixed seed makes the 4000 trials the same on every run.
  std::mt19937_64 rng(11);
  int read = 0;
  const auto agree = [&](const google::protobuf::MessageLite& message, auto read_in_place,
                         auto from_message) {
    std::ostringstream out;
    EXPECT_TRUE(SerializeProtoMessage(message, out));
    const std::string body = out.str();
    // A body the in-place reader declines is not looked at further; protobuf and FromProto may
    // accept it or not.
    const auto in_place = read_in_place(body.data(), body.data() + body.size());
    // FromProto accepts what was read in place (a refusal would end the test).
    if (in_place) {
      EXPECT_TRUE(Own(*in_place) == from_message());
      ++read;
    }
  };
  for (int trial = 0; trial < 4000; ++trial) {
    SCOPED_TRACE(trial);
    proto::Ciphertext ct;
    ct.set_id(EdgeValue(rng));
    ct.set_log_degree(EdgeValue(rng));
    ct.set_num_slots(EdgeValue(rng));
    ct.set_current_level(EdgeValue(rng));
    // scale is an integer-valued double, and it is negative for table values at or above
    // 0x80000000.
    ct.set_scale(static_cast<double>(static_cast<int32_t>(EdgeValue(rng))));
    ct.set_secret_id(static_cast<int32_t>(EdgeValue(rng)));
    ct.set_format(EdgeValue(rng));
    // np and ax are each left unset in about a quarter of the messages, so the reader also meets
    // absent sub-messages.
    if (rng() % 4 != 0) FillEdgeNPInfo(rng, *ct.mutable_np());
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) ct.add_limb_indices(EdgeValue(rng));
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) ct.add_chunk_sizes(EdgeValue(rng));
    ct.set_bx(EdgeBytes(rng));
    if (rng() % 4 != 0) FillEdgeAxWire(rng, *ct.mutable_ax());
    agree(
        ct,
        [](const char* b, const char* e) { return detail::ReadCiphertextProtoInPlace<T>(b, e); },
        [&] { return FromProto<T>(ct); });

    proto::EvaluationKey key;
    key.set_id(EdgeValue(rng));
    key.set_log_degree(EdgeValue(rng));
    key.set_secret_id(static_cast<int32_t>(EdgeValue(rng)));
    key.set_index(static_cast<int32_t>(EdgeValue(rng)));
    key.set_format(EdgeValue(rng));
    if (rng() % 4 != 0) FillEdgeNPInfo(rng, *key.mutable_np());
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
      proto::EvkPart* part = key.add_parts();
      part->set_bx(EdgeBytes(rng));
      if (rng() % 4 != 0) FillEdgeAxWire(rng, *part->mutable_ax());
    }
    agree(
        key,
        [](const char* b, const char* e) { return detail::ReadEvaluationKeyProtoInPlace<T>(b, e); },
        [&] { return FromProto<T>(key); });
  }
  // More than 150 of the 8000 messages (two per trial) must be read in place, so the test cannot
  // pass by declining everything.
  EXPECT_GT(read, 150);
}

template <typename T>
class ProtoReaderTest : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoReaderTest, testing::WordTypes);

TYPED_TEST(ProtoReaderTest, AgreesWithTheGeneratedClasses) {
  using T = TypeParam;
  // The seeded pass puts the same seed in every A part and the other pass the same six words. Each
  // record kind is therefore tried once with each kind of A payload.
  std::mt19937_64 rng(7);
  const prng::SeedInfo seed{prng::Seed{1, 2, 3}, prng::kAes256Ctr};
  for (bool seeded : {false, true}) {
    SCOPED_TRACE(seeded);
    AxWire<T> ax;
    if (seeded) {
      ax.seed = seed;
    } else {
      ax.full = ReaderWords<T>(rng, 6);
    }
    CiphertextWire<T> ct;
    ct.id = 0x12345678;
    ct.log_degree = 3;
    ct.num_slots = 4;
    ct.current_level = 1;
    ct.scale = 1024.0;
    // secret_id here and key.index below are negative, which exercises signed fields. The schema
    // test shows both as sint32 with zigzag encoding.
    ct.secret_id = -2;
    ct.format = 16;
    ct.np = UncheckedNPInfo(1, 1, 0);
    ct.limb_count = 2;
    ct.limb_indices = {0, 1};
    ct.coeff_start_indices = {0, 0};
    ct.coeff_end_indices = {7, 7};
    ct.chunk_sizes = {8, 8};
    ct.bx = ReaderWords<T>(rng, 6);
    ct.ax = ax;
    ExpectAgreementOnDamagedBodies<CiphertextWire<T>, proto::Ciphertext>(
        ct, [](std::ostream& o, const CiphertextWire<T>& w) { SerializeCiphertextProto(o, w); },
        [](const proto::Ciphertext& m) { return FromProto<T>(m); },
        [](const char* b, const char* e) { return detail::ReadCiphertextProtoInPlace<T>(b, e); });

    EvaluationKeyWire<T> key;
    key.id = 9;
    key.log_degree = 3;
    key.secret_id = 1;
    key.index = -22222222;
    key.np = UncheckedNPInfo(1, 0, 1);
    // Two parts share one A payload, and each has its own four B words.
    key.parts = {{ReaderWords<T>(rng, 4), ax}, {ReaderWords<T>(rng, 4), ax}};
    ExpectAgreementOnDamagedBodies<EvaluationKeyWire<T>, proto::EvaluationKey>(
        key,
        [](std::ostream& o, const EvaluationKeyWire<T>& w) { SerializeEvaluationKeyProto(o, w); },
        [](const proto::EvaluationKey& m) { return FromProto<T>(m); },
        [](const char* b, const char* e) {
          return detail::ReadEvaluationKeyProtoInPlace<T>(b, e);
        });

    SparseToDenseKeyWire<T> s2d;
    s2d.id = 10;
    s2d.log_degree = 3;
    s2d.secret_id = 0;
    s2d.np = UncheckedNPInfo(2, 0, 1);
    s2d.bx0 = ReaderWords<T>(rng, 5);
    s2d.ax_parts = {ax, ax};
    ExpectAgreementOnDamagedBodies<SparseToDenseKeyWire<T>, proto::SparseToDenseKey>(
        s2d,
        [](std::ostream& o, const SparseToDenseKeyWire<T>& w) {
          SerializeSparseToDenseKeyProto(o, w);
        },
        [](const proto::SparseToDenseKey& m) { return FromProto<T>(m); },
        [](const char* b, const char* e) {
          return detail::ReadSparseToDenseKeyProtoInPlace<T>(b, e);
        });
  }
  // The plaintext has no A part, so it runs once, outside the seeded loop.
  PlaintextWire<T> pt;
  pt.id = 11;
  pt.log_degree = 3;
  pt.num_slots = 2;
  pt.current_level = 5;
  pt.scale = -3.5;
  pt.np = UncheckedNPInfo(0, 1, 1);
  pt.mx = ReaderWords<T>(rng, 7);
  ExpectAgreementOnDamagedBodies<PlaintextWire<T>, proto::Plaintext>(
      pt, [](std::ostream& o, const PlaintextWire<T>& w) { SerializePlaintextProto(o, w); },
      [](const proto::Plaintext& m) { return FromProto<T>(m); },
      [](const char* b, const char* e) { return detail::ReadPlaintextProtoInPlace<T>(b, e); });
}

TYPED_TEST(ProtoReaderTest, DeclinesWhatFromProtoRefuses) {
  ExpectAgreementOnEdgeValues<TypeParam>();
}

}  // namespace
}  // namespace talvorn
