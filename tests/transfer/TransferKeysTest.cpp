// Evaluation-key and key-map transfer: single keys and the folded
// sparse-to-dense key through both codecs and word types, a key holder's
// whole map sent and received with every row equation holding on the
// receiving side, the entries' sizes, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/transfer/ProtoEvaluationKey.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "tests/client/KeyTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/TransferTestUtil.h"

namespace talvorn {
namespace {

using testing::ClientSetup;
using testing::kCereal;
using testing::kProto;

template <typename T>
class TransferKeysTest : public ::testing::Test {
 protected:
  // The index under which an EvkMap files the sparse-to-dense key. That key has its own sender and
  // receiver, so the tests skip it or handle it in a branch of its own.
  static constexpr int32_t kStd = EvkMap<T>::kSparseToDenseKeyIndex;

  // Both holders share s_'s context, so they work from one parameter set and one secret layout and
  // differ only in the seed flag.
  TransferKeysTest() : s_(testing::TinyArgs<T>()) {
    seeded_ = MakeHolder(true);
    full_ = MakeHolder(false);
  }

  // Basic keys (multiplication, conjugation, dense-to-sparse, folded
  // sparse-to-dense on this set) and planned rotations.
  std::unique_ptr<UserInterface<T>> MakeHolder(bool seeded) const {
    // The second argument selects seeded generation; SingleKeysRoundTripWithTheirIndexAndSeedFlags
    // checks that it arrives as an ax_seeded flag on every digit of every received key.
    auto holder =
        std::make_unique<UserInterface<T>>(s_.context, seeded, prng::kShake256, true, std::nullopt);
    EvkRequest request;
    // Rotation steps 1 and 3 at the top level, so each holder's map has rotation keys that reach
    // the last branch of ExpectValidKey.
    for (int rotation : {1, 3}) {
      request.AddRequest(rotation, s_.parameter->max_level_, KeyMode::kPreferDefaultKey, -1);
    }
    holder->PrepareRotationKey(request, s_.parameter->NativeSecretId(), false);
    return holder;
  }

  // Checks every row equation of a received key with the sender's secrets.
  // The received sparse-to-dense key is one digit over every Q limb, its
  // error the sum of the original digits' errors.
  void ExpectValidKey(const UserInterface<T>& sender, const EvkIndex& index,
                      const EvaluationKey<T>& key) const {
    SCOPED_TRACE(::testing::Message() << "key " << index.index);
    const Parameter<T>& p = *s_.parameter;
    const NPInfo np = key.GetNP();
    const auto dense = testing::SecretCoefficients(s_, sender, p.NativeSecretId());
    const auto plain = testing::ToNttForm(s_, dense, np);
    // Automorphism exponents are taken modulo 2N. Conjugation uses 2N−1; with N = 16 that is 31.
    const uint64_t two_n = 2 * static_cast<uint64_t>(s_.N());
    const int slots = p.GetMaxNumSlots();
    // The multiplication key pairs the secret with its negacyclic square, both put in NTT form
    // over the key's own primes.
    if (index.index == EvkMap<T>::kMultiplicationKeyIndex) {
      testing::ExpectKeyRows(s_, key, plain,
                             testing::ToNttForm(s_, testing::NegacyclicProduct(dense, dense), np));
    } else if (index.index == EvkMap<T>::kConjugationKeyIndex) {
      testing::ExpectKeyRows(
          s_, key, testing::ToNttForm(s_, testing::Automorphism(dense, two_n - 1), np), plain);
    } else if (index.index == EvkMap<T>::kDenseToSparseKeyIndex) {
      const auto sparse = testing::SecretCoefficients(s_, sender, p.SparseSecretId());
      testing::ExpectKeyRows(s_, key, testing::ToNttForm(s_, sparse, np), plain);
    } else if (index.index == kStd) {
      const auto sparse = testing::SecretCoefficients(s_, sender, p.SparseSecretId());
      ASSERT_EQ(key.GetBeta(), 1);
      // The number of original digits is ceil(numQ / num_aux). With 5 Q limbs and 2 aux primes
      // that is 3, so the error bound is 19 * 3 = 57 over row 0 and limbs 0 to numQ. The bound
      // grows with the digit count because the folded digits' errors add up.
      const int digits = (np.GetNumQ() + np.num_aux - 1) / np.num_aux;
      testing::ExpectRowEquation(s_, key, 0, plain, testing::ToNttForm(s_, sparse, np), 0,
                                 np.GetNumQ(), 19 * digits);
    } else {
      // Only the low 15 bits of the index are read as the rotation step. The step must then lie
      // strictly between 0 and the slot count.
      const int rotation = index.index & 0x7FFF;
      ASSERT_TRUE(rotation >= 1 && rotation < slots);
      // A rotation by r is checked through the exponent 5^(slots − r) mod 2N. For example, 8 slots
      // and r = 1 give 5^7 mod 2N.
      const auto rotated =
          testing::Automorphism(dense, testing::PowerOfFive(slots - rotation, two_n));
      testing::ExpectKeyRows(s_, key, testing::ToNttForm(s_, rotated, np), plain);
    }
  }

  ClientSetup<T> s_;
  std::unique_ptr<UserInterface<T>> seeded_, full_;
};
TYPED_TEST_SUITE(TransferKeysTest, testing::WordTypes);

template <typename T>
using TransferKeysDeathTest = TransferKeysTest<T>;
TYPED_TEST_SUITE(TransferKeysDeathTest, testing::WordTypes);

// Covers every key except the sparse-to-dense one, from both holders and through three serializer
// values.
TYPED_TEST(TransferKeysTest, SingleKeysRoundTripWithTheirIndexAndSeedFlags) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  for (const UserInterface<T>* holder : {this->seeded_.get(), this->full_.get()}) {
    const bool seeded = holder == this->seeded_.get();
    for (const auto& [index, key] : holder->GetEvkMap()) {
      if (index.index == this->kStd) continue;
      // Serializer 0 is cereal. Both 1 and 7 produce a tag whose first byte is 1, and their output
      // equals the proto sender's, so any nonzero value selects proto.
      for (int serializer : {0, 1, 7}) {
        SCOPED_TRACE(::testing::Message() << "seeded " << seeded << " key " << index.index
                                          << " serializer " << serializer);
        std::string sent =
            SendEvaluationKey(static_cast<WireSerializer>(serializer), p, key, index.index);
        const int byte0 = serializer == 0 ? 0 : 1;
        // The tag starts with the serializer byte, then kind 4 for an evaluation key, then four
        // zero bytes.
        EXPECT_EQ(sent.substr(0, 6), testing::Bytes({byte0, 4, 0, 0, 0, 0}));
        EXPECT_EQ(sent, byte0 == 0 ? SendEvaluationKeyCereal(p, key, index.index)
                                   : SendEvaluationKeyProto(p, key, index.index));
        // The tag index is not examined.
        sent[3] = 0x55;
        // The generic receiver and the codec-specific receiver must agree on the index, the secret
        // id, the per-digit seed flags and the rows.
        for (const auto& received :
             {ReceiveEvaluationKey(p, sent), byte0 == 0 ? ReceiveEvaluationKeyCereal(p, sent)
                                                        : ReceiveEvaluationKeyProto(p, sent)}) {
          EXPECT_EQ(received.index, (EvkIndex{index.index, key.GetSecretId()}));
          EXPECT_EQ(received.ax_seeded, std::vector<bool>(key.GetBeta(), seeded));
          testing::ExpectSameKeyRows(key, received.key);
        }
      }
    }
  }
}

TYPED_TEST(TransferKeysTest, TheFoldedSparseToDenseKeyArrivesAsOneDigit) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  for (const UserInterface<T>* holder : {this->seeded_.get(), this->full_.get()}) {
    const EvaluationKey<T>& key = holder->GetSparseToDenseKey();
    // The stored key has several digits, so the one-digit result after the round trip shows that
    // the sender folded them.
    ASSERT_GT(key.GetBeta(), 1);
    for (WireSerializer codec : {kCereal, kProto}) {
      const std::string sent = SendSparseToDenseKey(codec, p, key);
      // Kind byte 5 marks a sparse-to-dense key.
      EXPECT_EQ(sent.substr(0, 6), testing::Bytes({static_cast<int>(codec), 5, 0, 0, 0, 0}));
      EXPECT_EQ(sent, codec == kCereal ? SendSparseToDenseKeyCereal(p, key)
                                       : SendSparseToDenseKeyProto(p, key));
      if (codec == kProto) {
        // An unknown serializer value falls back to proto, as it does for ordinary keys.
        EXPECT_EQ(SendSparseToDenseKey(static_cast<WireSerializer>(7), p, key), sent);
      }
      for (const EvaluationKey<T>& received :
           {ReceiveSparseToDenseKey(p, sent), codec == kCereal
                                                  ? ReceiveSparseToDenseKeyCereal(p, sent)
                                                  : ReceiveSparseToDenseKeyProto(p, sent)}) {
        ASSERT_EQ(received.GetBeta(), 1);
        EXPECT_EQ(received.GetSecretId(), key.GetSecretId());
        // Word for word, the received single digit's first B and A rows equal the stored key's
        // first rows. The received key also carries no seed.
        EXPECT_TRUE(testing::HostWords(received.bx_[0]) == testing::HostWords(key.bx_[0]));
        EXPECT_TRUE(testing::HostWords(received.ax_[0]) == testing::HostWords(key.ax_[0]));
        EXPECT_FALSE(received.seed_[0].has_value());
      }
    }
  }
}

TYPED_TEST(TransferKeysTest, AWholeKeyMapTravelsAndValidatesOnTheReceivingSide) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  for (const UserInterface<T>* holder : {this->seeded_.get(), this->full_.get()}) {
    const EvkMap<T>& map = holder->GetEvkMap();
    for (WireSerializer codec : {kCereal, kProto}) {
      SCOPED_TRACE(::testing::Message()
                   << "seeded " << holder->IsSeeded() << " codec " << static_cast<int>(codec));
      const std::vector<EvkWireEntry<T>> entries = SendEvkMap(codec, p, map);
      const std::vector<EvkWireEntry<T>> flavour =
          codec == kCereal ? SendEvkMapCereal(p, map) : SendEvkMapProto(p, map);
      const std::vector<EvkWireEntry<T>> seven =
          SendEvkMap(static_cast<WireSerializer>(codec == kCereal ? 0 : 7), p, map);
      ASSERT_EQ(flavour.size(), entries.size());
      ASSERT_EQ(seven.size(), entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        // An unchanged map iterates in one order, and a stored key sends the
        // same bytes every time.
        EXPECT_EQ(flavour[i].wire, entries[i].wire);
        EXPECT_EQ(seven[i].wire, entries[i].wire);
      }
      ASSERT_EQ(entries.size(), map.size());
      std::vector<std::string> wires;
      for (const EvkWireEntry<T>& entry : entries) {
        ASSERT_TRUE(map.contains(entry.index));
        const EvaluationKey<T>& key = map.at(entry.index);
        const bool std_key = entry.index.index == this->kStd;
        // Every entry carries its own tag, so the receiver can tell ordinary keys (kind 4) from
        // the sparse-to-dense key (kind 5) one string at a time.
        EXPECT_EQ(static_cast<uint8_t>(entry.wire[0]), static_cast<uint8_t>(codec));
        EXPECT_EQ(static_cast<uint8_t>(entry.wire[1]), std_key ? 5 : 4);
        const uint64_t row = static_cast<uint64_t>(key.bx_[0].size()) * sizeof(T);
        const uint64_t beta = static_cast<uint64_t>(key.GetBeta());
        // An ordinary key counts an A row and a B row per digit; the sparse-to-dense key counts
        // beta + 1 rows. With rows of 10 eight-byte words and beta 3, that is 480 bytes against
        // 320.
        EXPECT_EQ(entry.full_bytes, std_key ? (beta + 1) * row : 2 * beta * row);
        EXPECT_EQ(entry.ring, p.BootSecret().ring);
        wires.push_back(entry.wire);
      }
      const EvkMap<T> generic = ReceiveEvkMap(p, wires);
      const EvkMap<T> fixed =
          codec == kCereal ? ReceiveEvkMapCereal(p, wires) : ReceiveEvkMapProto(p, wires);
      for (const EvkMap<T>* received : {&generic, &fixed}) {
        ASSERT_EQ(received->size(), map.size());
        for (const auto& [index, key] : *received) {
          ASSERT_TRUE(map.contains(index));
          // The folded sparse-to-dense key no longer matches the stored rows, so only its row
          // equation is checked. Every other key is checked both ways.
          if (index.index != this->kStd) testing::ExpectSameKeyRows(map.at(index), key);
          this->ExpectValidKey(*holder, index, key);
        }
      }
    }
  }
}

TYPED_TEST(TransferKeysTest, MixedCodecsEmptyListsAndLaterKeysWin) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  // An empty map sends no entries, and an empty list receives an empty map.
  EXPECT_TRUE(SendEvkMap(kProto, p, EvkMap<T>()).empty());
  EXPECT_TRUE(ReceiveEvkMap(p, {}).empty());

  const EvaluationKey<T>& mult = this->seeded_->GetEvkMap().at(
      EvkIndex{EvkMap<T>::kMultiplicationKeyIndex, p.NativeSecretId()});
  const EvaluationKey<T>& conj =
      this->seeded_->GetEvkMap().at(EvkIndex{EvkMap<T>::kConjugationKeyIndex, p.NativeSecretId()});
  // Two keys under one index, in both codecs, and the sparse-to-dense key.
  const std::vector<std::string> wires = {
      SendEvaluationKeyCereal(p, mult, 77), SendEvaluationKeyProto(p, conj, 77),
      SendSparseToDenseKeyProto(p, this->seeded_->GetSparseToDenseKey())};
  const EvkMap<T> received = ReceiveEvkMap(p, wires);
  // Three strings produce two entries: the proto conjugation key replaces the cereal
  // multiplication key under index 77, and the sparse-to-dense key is the second entry.
  ASSERT_EQ(received.size(), 2u);
  testing::ExpectSameKeyRows(conj, received.at(EvkIndex{77, conj.GetSecretId()}));
  const EvaluationKey<T>& std_key =
      received.at(EvkIndex{this->kStd, this->seeded_->GetSparseToDenseKey().GetSecretId()});
  // Even a seeded holder's sparse-to-dense key arrives with one digit.
  EXPECT_EQ(std_key.GetBeta(), 1);
}

TYPED_TEST(TransferKeysDeathTest, RefusesWhatIsNotItsKind) {
  using T = TypeParam;
  const Parameter<T>& p = *this->s_.parameter;
  const EvaluationKey<T>& mult =
      this->full_->GetEvkMap().at(EvkIndex{EvkMap<T>::kMultiplicationKeyIndex, p.NativeSecretId()});
  const EvaluationKey<T>& std_key = this->full_->GetSparseToDenseKey();
  const std::string key_cereal = SendEvaluationKeyCereal(p, mult, 5);
  const std::string key_proto = SendEvaluationKeyProto(p, mult, 5);
  const std::string std_proto = SendSparseToDenseKeyProto(p, std_key);

  // The ordinary sender refuses the sparse-to-dense key even when it is given that key's index.
  EXPECT_FAIL(SendEvaluationKey(kCereal, p, std_key, this->kStd),
              "ToPayload: sparse-to-dense keys must use ToSparseToDenseKeyPayload instead");
  EXPECT_FAIL(ReceiveEvaluationKey(p, std_proto), "UnwrapWireTag: wire kind doesn't match");
  EXPECT_FAIL(ReceiveSparseToDenseKey(p, key_proto), "UnwrapWireTag: wire kind doesn't match");
  // A codec-specific receiver checks the serializer byte before the kind.
  EXPECT_FAIL(ReceiveEvaluationKeyCereal(p, key_proto), "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(ReceiveSparseToDenseKeyCereal(p, std_proto),
              "UnwrapWireTag: serializer doesn't match");
  // Five bytes are too few for a tag, so the refusal comes from parsing the tag, before the body
  // is read.
  EXPECT_FAIL(ReceiveEvaluationKey(p, key_proto.substr(0, 5)),
              "ParseWireTag: input too short for a wire tag");
  EXPECT_FAIL(ReceiveEvaluationKey(p, key_proto.substr(0, key_proto.size() - 1)),
              "DeserializeEvaluationKeyProto: failed to parse");

  // Key maps: another kind, and a fixed codec given the other one.
  std::string ciphertext_like = key_cereal;
  // Kind byte 1 makes the second string a non-key, and the whole map is refused because of it.
  ciphertext_like[1] = 1;
  EXPECT_FAIL(ReceiveEvkMap(p, {key_cereal, ciphertext_like}),
              "UnwrapWireTag: wire kind doesn't match");
  EXPECT_FAIL(ReceiveEvkMapProto(p, {key_proto, key_cereal}),
              "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(ReceiveEvkMapCereal(p, {std_proto}), "UnwrapWireTag: serializer doesn't match");
  // The generic receiver accepts mixed codecs in one list. Both strings use index 5, so one key
  // remains.
  EXPECT_EQ(ReceiveEvkMap(p, {key_proto, key_cereal}).size(), 1u);
}

// A key whose record lost digits (a lowered count byte in the archive turns
// the last digit into ignored trailing bytes; a protobuf message with fewer
// parts parses) is refused by every key receiver, before anything is built.
TYPED_TEST(TransferKeysDeathTest, KeysMissingDigitsAreRefused) {
  using T = TypeParam;
  using transfer_internal::WrapWireTag;
  const Parameter<T>& p = *this->s_.parameter;
  const EvaluationKey<T>& mult =
      this->full_->GetEvkMap().at(EvkIndex{EvkMap<T>::kMultiplicationKeyIndex, p.NativeSecretId()});
  const int beta = mult.GetBeta();
  ASSERT_GT(beta, 1);
  const std::string key_message = "FromPayload: evaluation key has " + std::to_string(beta - 1) +
                                  " key-switching digits but its layout has " +
                                  std::to_string(beta);

  // Header, id, log_degree, secret, index, format and np come first.
  std::string lowered = SendEvaluationKeyCereal(p, mult, 5);
  constexpr size_t kCountAt = kWireTagBytes + 25;
  // Confirms that the byte at this offset really holds the digit count before it is edited.
  ASSERT_EQ(static_cast<int>(lowered[kCountAt]), beta);
  // With beta 3 the count becomes 2. The archive reads two digits and ignores the third as
  // trailing bytes, and FromPayload then refuses 2 digits against a layout of 3.
  lowered[kCountAt] = static_cast<char>(beta - 1);
  EXPECT_FAIL(ReceiveEvaluationKey(p, lowered), key_message);
  EXPECT_FAIL(ReceiveEvkMapCereal(p, {lowered}), key_message);

  // The payload is built and shortened by hand because the sender would refuse a key that is
  // missing a digit.
  EvaluationKeyWire<T> short_key = ToPayload(mult, p, 5);
  short_key.parts.pop_back();
  const EvaluationKey<T>& seeded_std = this->seeded_->GetSparseToDenseKey();
  const int std_beta = seeded_std.GetBeta();
  SparseToDenseKeyWire<T> short_std = ToSparseToDenseKeyPayload(seeded_std, p);
  // The seeded key's payload has one A part per digit. Dropping one leaves neither the layout's
  // digit count nor a single full A, which the message names as the two accepted shapes.
  ASSERT_EQ(short_std.ax_parts.size(), static_cast<size_t>(std_beta));
  short_std.ax_parts.pop_back();
  const std::string std_message = "FromSparseToDenseKeyPayload: key has " +
                                  std::to_string(std_beta - 1) + " A parts but its layout has " +
                                  std::to_string(std_beta) + " digits (or one full A)";
  for (WireSerializer codec : {kCereal, kProto}) {
    SCOPED_TRACE(static_cast<int>(codec));
    std::ostringstream key_body, std_body;
    if (codec == kCereal) {
      SerializeEvaluationKeyCereal(key_body, short_key);
      SerializeSparseToDenseKeyCereal(std_body, short_std);
    } else {
      SerializeEvaluationKeyProto(key_body, short_key);
      SerializeSparseToDenseKeyProto(std_body, short_std);
    }
    // Wrapped with tag index 0, since receivers don't examine the tag index.
    const std::string key_wire = WrapWireTag(codec, WireKind::kEvaluationKey, 0, key_body.str());
    EXPECT_FAIL(ReceiveEvaluationKey(p, key_wire), key_message);
    // The map receiver reports the same message as the single-key receiver, so the check runs
    // before any map is built.
    EXPECT_FAIL(ReceiveEvkMap(p, {key_wire}), key_message);
    EXPECT_FAIL(ReceiveSparseToDenseKey(
                    p, WrapWireTag(codec, WireKind::kSparseToDenseKey, 0, std_body.str())),
                std_message);
  }
}

}  // namespace
}  // namespace talvorn
