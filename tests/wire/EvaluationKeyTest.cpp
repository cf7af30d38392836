// Evaluation keys on the wire: a key holder's keys sent and received (row
// equations after receipt), the folded sparse-to-dense key and its modular
// sum, the receivers' checks in order, the byte layouts and short streams.
#include "talvorn/wire/EvaluationKey.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/client/ClientTestUtil.h"
#include "tests/client/KeyTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/HostWords.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"
#include "tests/wire/ArchiveTestUtil.h"

namespace talvorn {
namespace {

using testing::Bytes;
using testing::ClientSetup;
using testing::CountingSeedInfo;
using testing::ExpectKeyRows;
using testing::HostWords;
using testing::ExpectRowEquation;
using testing::Le;
using testing::NegacyclicProduct;
using testing::ReadErrorOf;
using testing::SecretCoefficients;
using testing::ToNttForm;

// The EvkIndex of the folded sparse-to-dense key in a holder's map. ToPayload and FromPayload
// refuse it and point to the sparse-to-dense payload functions.
constexpr int32_t kStd = -44444444;

template <typename T>
std::string WriteKey(const EvaluationKeyWire<T>& wire) {
  std::ostringstream out;
  SerializeEvaluationKeyCereal(out, wire);
  return out.str();
}
template <typename T>
EvaluationKeyWire<T> ReadKey(const std::string& bytes) {
  std::istringstream in(bytes);
  return DeserializeEvaluationKeyCereal<T>(in);
}
template <typename T>
std::string WriteStd(const SparseToDenseKeyWire<T>& wire) {
  std::ostringstream out;
  SerializeSparseToDenseKeyCereal(out, wire);
  return out.str();
}
template <typename T>
SparseToDenseKeyWire<T> ReadStd(const std::string& bytes) {
  std::istringstream in(bytes);
  return DeserializeSparseToDenseKeyCereal<T>(in);
}

// Compares every wire field, with np compared as an NPInfo; B and A are compared digit by digit so
// a mismatch names its digit.
template <typename T>
void ExpectSameKeyRecord(const EvaluationKeyWire<T>& a, const EvaluationKeyWire<T>& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.log_degree, b.log_degree);
  EXPECT_EQ(a.secret_id, b.secret_id);
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(static_cast<const NPInfo&>(a.np), static_cast<const NPInfo&>(b.np));
  ASSERT_EQ(a.parts.size(), b.parts.size());
  for (size_t i = 0; i < a.parts.size(); ++i) {
    EXPECT_EQ(a.parts[i].bx, b.parts[i].bx) << "digit " << i;
    EXPECT_EQ(a.parts[i].ax, b.parts[i].ax) << "digit " << i;
  }
}

template <typename T>
void ExpectSameStdRecord(const SparseToDenseKeyWire<T>& a, const SparseToDenseKeyWire<T>& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.log_degree, b.log_degree);
  EXPECT_EQ(a.secret_id, b.secret_id);
  EXPECT_EQ(static_cast<const NPInfo&>(a.np), static_cast<const NPInfo&>(b.np));
  EXPECT_EQ(a.bx0, b.bx0);
  EXPECT_EQ(a.ax_parts, b.ax_parts);
}

// A key holder of the tiny set with every basic key (multiplication,
// conjugation, dense-to-sparse, folded sparse-to-dense) and a rotation key.
template <typename T>
class EvaluationKeyWireTest : public ::testing::Test {
 protected:
  explicit EvaluationKeyWireTest(testing::ParameterArgs<T> args = testing::TinyArgs<T>())
      : s_(args) {}

  // Builds a key holder on the shared context, seeded or not, and adds one rotation key over
  // NPInfo(2, 2, 1). That makes four keys besides the sparse-to-dense one.
  std::unique_ptr<UserInterface<T>> Holder(bool seeded) const {
    auto holder =
        std::make_unique<UserInterface<T>>(s_.context, seeded, prng::kShake256, true, std::nullopt);
    holder->PrepareRotationKeyForNP(1, 1, NPInfo(2, 2, 1), true);
    return holder;
  }
  const Parameter<T>& P() const { return *s_.parameter; }
  int N() const { return s_.N(); }
  // map::at throws if the holder has no sparse-to-dense key under the native secret.
  EvaluationKey<T>& StdKey(UserInterface<T>& holder) const {
    return holder.MutableEvkMap().at(EvkIndex{kStd, P().NativeSecretId()});
  }

  // A valid record over np with `digits` digits, full A rows of zeros.
  EvaluationKeyWire<T> Record(const NPInfo& np, int digits) const {
    // id, degree and secret match the tiny set so only the fields a case spoils can fail. Each
    // part's B is all ones and its full A all twos, total primes × N words each.
    EvaluationKeyWire<T> wire;
    wire.id = ParameterSetId(P());
    wire.log_degree = static_cast<uint8_t>(P().log_degree_);
    wire.secret_id = P().NativeSecretId();
    wire.index = 7;
    wire.np = np;
    const size_t words = static_cast<size_t>(np.GetNumTotal()) * N();
    wire.parts.resize(static_cast<size_t>(digits));
    for (auto& part : wire.parts) {
      part.bx.assign(words, 1);
      part.ax.full.assign(words, 2);
    }
    return wire;
  }
  SparseToDenseKeyWire<T> StdRecord(const NPInfo& np, int parts) const {
    // One full zero A per part, so the received A is a sum of zeros. parts may be 0 to leave the
    // list for the caller to fill.
    SparseToDenseKeyWire<T> wire;
    wire.id = ParameterSetId(P());
    wire.log_degree = static_cast<uint8_t>(P().log_degree_);
    wire.secret_id = P().NativeSecretId();
    wire.np = np;
    const size_t words = static_cast<size_t>(np.GetNumTotal()) * N();
    wire.bx0.assign(words, 1);
    wire.ax_parts.resize(static_cast<size_t>(parts));
    for (auto& part : wire.ax_parts) part.full.assign(words, 0);
    return wire;
  }

  ClientSetup<T> s_;
};
TYPED_TEST_SUITE(EvaluationKeyWireTest, testing::WordTypes);

template <typename T>
class EvaluationKeyWireDeathTest : public EvaluationKeyWireTest<T> {};
TYPED_TEST_SUITE(EvaluationKeyWireDeathTest, testing::WordTypes);

// --- Ordinary keys ---

// Every key of a seeded and an unseeded key holder crosses the archive and
// comes back with the sender's rows; a seeded row travels as its seed alone.
TYPED_TEST(EvaluationKeyWireTest, EveryKeyOfAHolderRoundTrips) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  for (bool seeded : {false, true}) {
    SCOPED_TRACE(seeded ? "seeded" : "unseeded");
    const auto holder = this->Holder(seeded);
    int keys = 0;
    for (const auto& [index, key] : holder->GetEvkMap()) {
      // The sparse-to-dense key has its own payload and is checked separately.
      if (index.index == kStd) continue;
      SCOPED_TRACE(index.index);
      ++keys;
      const EvaluationKeyWire<T> wire = ToPayload(key, p, index.index);
      EXPECT_EQ(wire.id, ParameterSetId(p));
      // The tiny set has log degree 3, so N = 8.
      EXPECT_EQ(wire.log_degree, 3);
      EXPECT_EQ(wire.secret_id, index.secret);
      EXPECT_EQ(wire.index, index.index);
      EXPECT_EQ(wire.format, 0);
      const NPInfo np = key.GetNP();
      EXPECT_EQ(static_cast<const NPInfo&>(wire.np), np);
      // One wire part per key-switching digit.
      ASSERT_EQ(wire.parts.size(), static_cast<size_t>(key.GetBeta()));
      const size_t row_bytes = static_cast<size_t>(np.GetNumTotal()) * this->N() * sizeof(T);
      for (const auto& part : wire.parts) {
        // A seeded holder sends each A as its seed alone, an unseeded one as full words, never
        // both.
        EXPECT_EQ(part.ax.seed.has_value(), seeded);
        EXPECT_EQ(part.ax.full.empty(), seeded);
      }
      const std::string bytes = WriteKey(wire);
      // 26 header bytes, then per digit a 4-byte word count with B's words. A follows either as a
      // 34-byte seed part (flag, 32 seed bytes, backend byte) or as a flag, a 4-byte count and A's
      // words.
      EXPECT_EQ(bytes.size(),
                26 + wire.parts.size() * (4 + row_bytes + (seeded ? 34 : 5 + row_bytes)));
      const EvaluationKeyWire<T> back = ReadKey<T>(bytes);
      ExpectSameKeyRecord(back, wire);

      // The received key is in NTT Montgomery form with secret action 1 and no seeds, so every
      // seeded A has been expanded to the sender's words.
      const EvaluationKey<T> got = FromPayload(back, p);
      EXPECT_EQ(got.GetNP(), np);
      ASSERT_EQ(got.GetBeta(), key.GetBeta());
      EXPECT_EQ(got.GetSecretId(), key.GetSecretId());
      EXPECT_EQ(got.GetSecretAction(), 1u);
      EXPECT_EQ(got.GetRingId(), key.GetRingId());
      EXPECT_EQ(got.GetFormat(), kNttMontgomery);
      for (size_t i = 0; i < got.bx_.size(); ++i) {
        EXPECT_EQ(HostWords(got.bx_[i]), HostWords(key.bx_[i])) << "row " << i;
        EXPECT_EQ(HostWords(got.ax_[i]), HostWords(key.ax_[i])) << "row " << i;
        EXPECT_FALSE(got.seed_[i].has_value());
      }
    }
    // Four keys per holder once the sparse-to-dense key is skipped.
    EXPECT_EQ(keys, 4);
  }
}

// The relinearisation key received from a seeded holder still switches s^2
// to s: every row equation holds on the receiving side.
TYPED_TEST(EvaluationKeyWireTest, ReceivedKeySatisfiesItsRowEquations) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  const auto holder = this->Holder(true);
  const auto coeffs = SecretCoefficients(this->s_, *holder, p.NativeSecretId());
  // The negacyclic square of the secret is s^2 in the ring with X^N = -1, which the
  // relinearisation rows must switch to s.
  const auto square = NegacyclicProduct(coeffs, coeffs);
  for (int index : {EvkMap<T>::kMultiplicationKeyIndex, 1}) {
    SCOPED_TRACE(index);
    const EvaluationKey<T>& sent = holder->GetEvkMap().GetEvk(EvkIndex{index, p.NativeSecretId()});
    // The key takes the full path: payload, bytes, back to a payload, then to a key.
    const EvaluationKey<T> got = FromPayload(ReadKey<T>(WriteKey(ToPayload(sent, p, index))), p);
    const NPInfo np = got.GetNP();
    if (index == EvkMap<T>::kMultiplicationKeyIndex) {
      ExpectKeyRows(this->s_, got, ToNttForm(this->s_, coeffs, np),
                    ToNttForm(this->s_, square, np));
    } else {
      // Rotation by 1: s acted on by 5^(slots - 1), under s.
      const auto rotated = testing::Automorphism(
          coeffs,
          testing::PowerOfFive(p.GetMaxNumSlots() - 1, 2 * static_cast<uint64_t>(this->N())));
      ExpectKeyRows(this->s_, got, ToNttForm(this->s_, rotated, np),
                    ToNttForm(this->s_, coeffs, np));
    }
  }
}

// Only a layout without Q primes has no digits.
TYPED_TEST(EvaluationKeyWireTest, RecordWithoutDigitsGivesAKeyWithoutRows) {
  // NPInfo(0, 0, 1) has no Q primes, so zero digits is the layout's own count and the key is built
  // with no rows.
  const EvaluationKey<TypeParam> got = FromPayload(this->Record(NPInfo(0, 0, 1), 0), this->P());
  EXPECT_EQ(got.GetBeta(), 0);
  EXPECT_EQ(got.GetNP(), NPInfo(0, 0, 1));
}

TYPED_TEST(EvaluationKeyWireTest, DigitCeilingIsMainPlusTerminalPrimes) {
  // 3 main + 2 terminal primes: five digits pass.
  const EvaluationKey<TypeParam> got = FromPayload(this->Record(NPInfo(3, 2, 1), 5), this->P());
  // The ceiling is met exactly: five Q primes over one aux prime make five digits.
  EXPECT_EQ(got.GetBeta(), 5);
}

TYPED_TEST(EvaluationKeyWireDeathTest, SenderRefusals) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  const auto holder = this->Holder(false);
  const EvaluationKey<T>& mult =
      holder->GetEvkMap().GetEvk(EvkIndex{EvkMap<T>::kMultiplicationKeyIndex, p.NativeSecretId()});
  // The sparse-to-dense index is refused on the sending side too.
  EXPECT_FAIL(ToPayload(mult, p, kStd),
              "ToPayload: sparse-to-dense keys must use ToSparseToDenseKeyPayload instead");
  // A row without seed or words.
  EXPECT_FAIL(ToPayload(EvaluationKey<T>(NPInfo(0, 0, 0), 1, this->N(), kStandard), p, 1),
              "SaveAxOrSeed: exactly one of seed or full ax must be set");
  // Fewer seed entries than rows: a bounds test, not a read past the rows.
  EvaluationKey<T> short_seeds(NPInfo(1, 0, 1), 2, this->N(), kStandard);
  short_seeds.seed_.pop_back();
  EXPECT_THROW(ToPayload(short_seeds, p, 1), std::out_of_range);
  // A folded key needs row 0, so one with zero rows throws out_of_range as well.
  EXPECT_THROW(
      ToSparseToDenseKeyPayload(EvaluationKey<T>(NPInfo(1, 0, 1), 0, this->N(), kStandard), p),
      std::out_of_range);
}

TYPED_TEST(EvaluationKeyWireDeathTest, ReceiverChecksInOrder) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  // Valid baseline: 5 Q primes over 2 aux primes with the matching 3 digits. Each case spoils it
  // so that several checks would fail, and the message shows which runs first.
  const EvaluationKeyWire<T> good = this->Record(NPInfo(3, 2, 2), 3);
  struct Case {
    const char* name;
    std::function<void(EvaluationKeyWire<T>&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"id",
       [](auto& w) {
         // A wrong id is reported ahead of the other spoiled fields: the sparse-to-dense index,
         // the degree and a negative main count.
         w.id += 1;
         w.index = kStd;
         w.log_degree = 2;
         w.np.num_main = -5;
       },
       "FromPayload: evaluation key was sent under a different parameter set"},
      {"sparse-to-dense index",
       [](auto& w) {
         // The index check comes before the degree check.
         w.index = kStd;
         w.log_degree = 2;
       },
       "FromPayload: sparse-to-dense keys must use FromSparseToDenseKeyPayload instead"},
      {"degree",
       [](auto& w) {
         // The degree is checked before the secret handle.
         w.log_degree = 35;
         w.secret_id = -1;
       },
       "FromPayload: log_degree doesn't match parameter set"},
      {"unset secret",
       [](auto& w) {
         // The secret handle is checked before the prime counts.
         w.secret_id = -1;
         w.np.num_main = 9;
       },
       "CheckSecret: unset secret handle (untagged container?)"},
      {"unknown secret", [](auto& w) { w.secret_id = 9; },
       "CheckSecret: the handle does not index this parameter set's descriptor list"},
      {"main",
       [](auto& w) {
         // Four main primes exceed what the set allows, and that count is checked before the
         // missing aux primes.
         w.np.num_main = 4;
         w.np.num_aux = 0;
       },
       "Invalid number of main primes"},
      {"negative aux", [](auto& w) { w.np.num_aux = -1; }, "Invalid number of aux primes (np)"},
      {"no aux",
       [](auto& w) {
         // A layout without an aux prime is refused before the digit count, here 9, is looked at.
         w.np.num_aux = 0;
         w.parts.resize(9);
       },
       "FromPayload: evaluation key needs at least one aux prime"},
      {"six digits",
       [](auto& w) {
         // Six digits exceed the ceiling of main plus terminal primes (5), checked before any row
         // size.
         w.parts.resize(6);
         w.parts[0].bx.clear();
       },
       "FromPayload: too many key-switching digits"},
      // 5 Q primes over 2 aux primes make 3 digits, no more and no fewer.
      {"two digits",
       [](auto& w) {
         // Two digits fall short of the layout's three; the count is checked before B's size.
         w.parts.pop_back();
         w.parts[0].bx.clear();
       },
       "FromPayload: evaluation key has 2 key-switching digits but its layout has 3"},
      {"four digits", [](auto& w) { w.parts.push_back(w.parts[0]); },
       "FromPayload: evaluation key has 4 key-switching digits but its layout has 3"},
      {"no digits", [](auto& w) { w.parts.clear(); },
       "FromPayload: evaluation key has 0 key-switching digits but its layout has 3"},
      {"one aux prime", [](auto& w) { w.np.num_aux = 1; },
       "FromPayload: evaluation key has 3 key-switching digits but its layout has 5"},
      {"bx short", [](auto& w) { w.parts[0].bx.pop_back(); },
       "FromPayload: bx: size doesn't match np"},
      {"bx long", [](auto& w) { w.parts[2].bx.push_back(0); },
       "FromPayload: bx: size doesn't match np"},
      // Digit by digit: digit 0's A before digit 1's B.
      {"ax short",
       [](auto& w) {
         w.parts[0].ax.full.pop_back();
         w.parts[1].bx.clear();
       },
       "LoadAxOrSeed: ax: size doesn't match np"},
      // Every digit's sizes before any row is filled: digit 0's seed (with a
      // backend no decoder lets through) is never expanded.
      {"sizes before expansion",
       [](auto& w) {
         w.parts[0].ax.seed = prng::SeedInfo{{}, static_cast<prng::Backend>(7)};
         w.parts[2].bx.clear();
       },
       "FromPayload: bx: size doesn't match np"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the baseline.
    EvaluationKeyWire<T> spoiled = good;
    c.spoil(spoiled);
    // Copies keep the counts as they are.
    const EvaluationKeyWire<T> wire = spoiled;
    EXPECT_FAIL(FromPayload(wire, p), c.message);
  }
  // Without the size problem that seed is expanded, and refused there.
  EvaluationKeyWire<T> wire = good;
  // With every size correct this backend reaches expansion and aborts there with the Prng message
  // rather than a FromPayload one.
  wire.parts[0].ax.seed = prng::SeedInfo{{}, static_cast<prng::Backend>(7)};
  EXPECT_BARE_EXIT(FromPayload(wire, p), "ERROR: Prng: unknown backend :(");
}

// At N = 2^12 a seed expands in many chunks on worker threads: every key
// of a seeded holder, the folded sparse-to-dense key included, arrives with
// the sender's rows, and the relinearisation key still switches s^2 to s.
template <typename T>
class EvaluationKeyWireMidTest : public EvaluationKeyWireTest<T> {
 protected:
  // The same fixture over the mid-sized set, where N = 2^12.
  EvaluationKeyWireMidTest() : EvaluationKeyWireTest<T>(testing::MidArgs<T>()) {}
};
TYPED_TEST_SUITE(EvaluationKeyWireMidTest, testing::WordTypes);

TYPED_TEST(EvaluationKeyWireMidTest, SeededHolderKeysArriveIntact) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  const auto holder = std::make_unique<UserInterface<T>>(this->s_.context, true, prng::kAes256Ctr,
                                                         true, std::nullopt);
  // Precondition for the holder to carry the two sparse-secret keys counted next.
  ASSERT_TRUE(p.IsUsingSparseSecretEncapsulation());
  // Multiplication, conjugation and the two sparse-secret keys.
  ASSERT_EQ(holder->GetEvkMap().size(), 4u);
  for (const auto& [index, key] : holder->GetEvkMap()) {
    SCOPED_TRACE(index.index);
    // The folded key arrives with a single row, so only row 0 is compared.
    if (index.index == kStd) {
      const EvaluationKey<T> got =
          FromSparseToDenseKeyPayload(ReadStd<T>(WriteStd(ToSparseToDenseKeyPayload(key, p))), p);
      EXPECT_EQ(HostWords(got.bx_[0]), HostWords(key.bx_[0]));
      EXPECT_EQ(HostWords(got.ax_[0]), HostWords(key.ax_[0]));
      continue;
    }
    const EvaluationKey<T> got =
        FromPayload(ReadKey<T>(WriteKey(ToPayload(key, p, index.index))), p);
    ASSERT_EQ(got.GetBeta(), key.GetBeta());
    for (size_t i = 0; i < got.bx_.size(); ++i) {
      EXPECT_EQ(HostWords(got.bx_[i]), HostWords(key.bx_[i])) << "row " << i;
      EXPECT_EQ(HostWords(got.ax_[i]), HostWords(key.ax_[i])) << "row " << i;
    }
    // After the multi-threaded expansion the relinearisation rows must still switch s^2 to s.
    if (index.index == EvkMap<T>::kMultiplicationKeyIndex) {
      const auto coeffs = SecretCoefficients(this->s_, *holder, p.NativeSecretId());
      const NPInfo np = got.GetNP();
      ExpectKeyRows(this->s_, got, ToNttForm(this->s_, coeffs, np),
                    ToNttForm(this->s_, NegacyclicProduct(coeffs, coeffs), np));
    }
  }
}

// --- The sparse-to-dense key ---

// The holder's folded key travels as row 0's B and one seed per digit row;
// the receiver's single row equals the sender's row 0 and satisfies the
// row equation of a single digit over every Q limb.
TYPED_TEST(EvaluationKeyWireTest, FoldedSparseToDenseKeyRoundTrips) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  for (bool seeded : {true, false}) {
    SCOPED_TRACE(seeded ? "seeded" : "unseeded");
    auto holder = this->Holder(seeded);
    const EvaluationKey<T>& key = this->StdKey(*holder);
    const NPInfo np = key.GetNP();
    // The folded key has three digit rows in this layout.
    ASSERT_EQ(key.GetBeta(), 3);
    const SparseToDenseKeyWire<T> wire = ToSparseToDenseKeyPayload(key, p);
    EXPECT_EQ(wire.id, ParameterSetId(p));
    EXPECT_EQ(wire.log_degree, 3);
    EXPECT_EQ(wire.secret_id, p.NativeSecretId());
    EXPECT_EQ(static_cast<const NPInfo&>(wire.np), np);
    EXPECT_EQ(wire.bx0, HostWords(key.bx_[0]));
    const size_t row_bytes = static_cast<size_t>(np.GetNumTotal()) * this->N() * sizeof(T);
    // Seeded: one seed per digit row. The record is 24 fixed bytes, row 0's B and three 34-byte
    // seed parts.
    if (seeded) {
      ASSERT_EQ(wire.ax_parts.size(), 3u);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(wire.ax_parts[i].seed, key.seed_[i]);
      EXPECT_EQ(WriteStd(wire).size(), 24 + row_bytes + 34 * 3);
    } else {
      // Unseeded: only row 0's A is sent, in full, after 5 bytes of flag and count.
      ASSERT_EQ(wire.ax_parts.size(), 1u);
      EXPECT_FALSE(wire.ax_parts[0].seed.has_value());
      EXPECT_EQ(wire.ax_parts[0].full, HostWords(key.ax_[0]));
      EXPECT_EQ(WriteStd(wire).size(), 24 + row_bytes + 5 + row_bytes);
    }
    const SparseToDenseKeyWire<T> back = ReadStd<T>(WriteStd(wire));
    ExpectSameStdRecord(back, wire);
    const EvaluationKey<T> got = FromSparseToDenseKeyPayload(back, p);
    // However many A parts arrive, the received key has one row whose A is the sender's row 0 A.
    ASSERT_EQ(got.GetBeta(), 1);
    EXPECT_EQ(got.GetNP(), np);
    EXPECT_EQ(got.GetSecretId(), p.NativeSecretId());
    EXPECT_EQ(HostWords(got.bx_[0]), HostWords(key.bx_[0]));
    EXPECT_EQ(HostWords(got.ax_[0]), HostWords(key.ax_[0]));
    EXPECT_FALSE(got.seed_[0].has_value());

    const auto dense = SecretCoefficients(this->s_, *holder, p.NativeSecretId());
    const auto sparse = SecretCoefficients(this->s_, *holder, p.SparseSecretId());
    // Row 0 must switch the sparse secret to the dense one, with the secrets in the order
    // ExpectKeyRows takes them above.
    ExpectRowEquation(this->s_, got, 0, ToNttForm(this->s_, dense, np),
                      ToNttForm(this->s_, sparse, np), 0, np.GetNumQ(), 3 * 19);
  }
}

// Row 0's seed alone decides the form: seeded row 0 with an unseeded row 1
// sends a mixed list; unseeded row 0 sends its A in full, whatever row 1
// keeps. The receiver's A is row 0's A every time.
TYPED_TEST(EvaluationKeyWireTest, PartlySeededSparseToDenseKey) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  {
    auto holder = this->Holder(true);
    EvaluationKey<T>& key = this->StdKey(*holder);
    // Clearing row 1's seed keeps row 0 seeded, so the list stays one part per digit row, with row
    // 1 in full.
    key.seed_[1].reset();
    const SparseToDenseKeyWire<T> wire = ToSparseToDenseKeyPayload(key, p);
    ASSERT_EQ(wire.ax_parts.size(), 3u);
    EXPECT_TRUE(wire.ax_parts[0].seed.has_value());
    EXPECT_FALSE(wire.ax_parts[1].seed.has_value());
    EXPECT_EQ(wire.ax_parts[1].full, HostWords(key.ax_[1]));
    EXPECT_TRUE(wire.ax_parts[2].seed.has_value());
    const EvaluationKey<T> got = FromSparseToDenseKeyPayload(ReadStd<T>(WriteStd(wire)), p);
    // Whatever the mix of forms, the received A equals the sender's row 0 A.
    EXPECT_EQ(HostWords(got.ax_[0]), HostWords(key.ax_[0]));
  }
  {
    auto holder = this->Holder(true);
    EvaluationKey<T>& key = this->StdKey(*holder);
    // With row 0 unseeded a single full A is sent, whatever seeds the other rows keep.
    key.seed_[0].reset();
    const SparseToDenseKeyWire<T> wire = ToSparseToDenseKeyPayload(key, p);
    ASSERT_EQ(wire.ax_parts.size(), 1u);
    EXPECT_EQ(wire.ax_parts[0].full, HostWords(key.ax_[0]));
    // Passed straight to the receiver without the byte round trip.
    const EvaluationKey<T> got = FromSparseToDenseKeyPayload(wire, p);
    EXPECT_EQ(HostWords(got.ax_[0]), HostWords(key.ax_[0]));
  }
}

// One A part per digit of the layout, or a single full A, builds one row.
TYPED_TEST(EvaluationKeyWireTest, APartsOfTheLayoutGiveOneRow) {
  using T = TypeParam;
  // Three parts match (3,2,2)'s three digits and one part is the single full A. Five parts match
  // (3,2,1), and zero parts match the layout without Q primes.
  for (const auto& [np, parts] : {std::pair{NPInfo(3, 2, 2), 3}, std::pair{NPInfo(3, 2, 2), 1},
                                  std::pair{NPInfo(3, 2, 1), 5}, std::pair{NPInfo(0, 0, 1), 0}}) {
    SCOPED_TRACE(::testing::Message() << np.num_main << np.num_ter << np.num_aux << " " << parts);
    const SparseToDenseKeyWire<T> wire = this->StdRecord(np, parts);
    const EvaluationKey<T> got = FromSparseToDenseKeyPayload(wire, this->P());
    ASSERT_EQ(got.GetBeta(), 1);
    EXPECT_EQ(HostWords(got.bx_[0]), wire.bx0);
    EXPECT_EQ(HostWords(got.ax_[0]), std::vector<T>(wire.bx0.size(), 0));
  }
}

// The sum takes one conditional subtraction per addition, in the word type,
// with primes of 31 bits (just below 2^31 for 32-bit words).
template <typename T>
class SparseToDenseSumTest : public EvaluationKeyWireTest<T> {
 protected:
  static testing::ParameterArgs<T> Args() {
    testing::ParameterArgs<T> args = testing::ChainArgs<T>(3, kStandard, 31, 2, 3, 2, 1);
    args.max_log_pq = 1000;
    args.sparse_hamming_weight = 2;
    return args;
  }
  SparseToDenseSumTest() : EvaluationKeyWireTest<T>(Args()) {}
};
TYPED_TEST_SUITE(SparseToDenseSumTest, testing::WordTypes);

TYPED_TEST(SparseToDenseSumTest, OneConditionalSubtractionPerPart) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  const NPInfo np(3, 2, 2);
  const std::vector<T> primes = p.GetPrimeVector(np);
  // The first prime lies above 2^30 + 2^29, so a sum of two words near q exceeds 2^31.
  ASSERT_GT(primes[0], (T{1} << 30) + (T{1} << 29));
  const int n = this->N();
  // Every word of limb l set to f(q_l).
  auto filled = [&](const std::function<T(T)>& f) {
    HostVector<T> v;
    // Limb l is N copies of f(q_l), with limbs in the order of np's primes.
    for (T q : primes) v.insert(v.end(), static_cast<size_t>(n), f(q));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::function<T(T)>> parts;
    std::function<T(T)> expected;
  };
  // np has three digits: three parts, or one.
  const auto zero = [](T) { return T{0}; };
  // Worked sums: (q-1)+(q-1)+0 = 2q-2 gives q-2, and a single part equal to q gives 0, so even one
  // part is reduced. (q-1)+5 = q+4 becomes 4, then 4+(q-2) = q+2 becomes 2.
  const std::vector<Case> cases = {
      {"q-1 twice",
       {[](T q) { return q - 1; }, [](T q) { return q - 1; }, zero},
       [](T q) { return q - 2; }},
      {"zeros", {zero, zero, zero}, zero},
      {"unreduced q", {[](T q) { return q; }}, [](T) { return T{0}; }},
      {"three parts",
       {[](T q) { return q - 1; }, [](T) { return T{5}; }, [](T q) { return q - 2; }},
       [](T) { return T{2}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with no A parts; each case's parts are appended in order.
    SparseToDenseKeyWire<T> wire = this->StdRecord(np, 0);
    for (const auto& f : c.parts) {
      AxWire<T> ax;
      ax.full = filled(f);
      wire.ax_parts.push_back(ax);
    }
    const EvaluationKey<T> got = FromSparseToDenseKeyPayload(wire, p);
    EXPECT_EQ(HostWords(got.ax_[0]), filled(c.expected));
  }
}

TYPED_TEST(EvaluationKeyWireDeathTest, SparseToDenseReceiverChecksInOrder) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  // Baseline over (3,2,2) with three parts, part 1 a seed, so the seeded form belongs to the valid
  // record.
  SparseToDenseKeyWire<T> good = this->StdRecord(NPInfo(3, 2, 2), 3);
  good.ax_parts[1].full.clear();
  good.ax_parts[1].seed = CountingSeedInfo(1, 1, prng::kAes128Ctr);
  struct Case {
    const char* name;
    std::function<void(SparseToDenseKeyWire<T>&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"id",
       [](auto& w) {
         // A different id is reported first even with the degree and bx0 spoiled too.
         w.id ^= 0xFFFF;
         w.log_degree = 1;
         w.bx0.clear();
       },
       "FromSparseToDenseKeyPayload: key was sent under a different parameter set"},
      {"degree",
       [](auto& w) {
         // The degree is checked before the secret.
         w.log_degree = 4;
         w.secret_id = -1;
       },
       "FromSparseToDenseKeyPayload: log_degree doesn't match parameter set"},
      {"unset secret",
       [](auto& w) {
         // The secret is checked before the terminal count.
         w.secret_id = -1;
         w.np.num_ter = 3;
       },
       "CheckSecret: unset secret handle (untagged container?)"},
      {"terminal",
       [](auto& w) {
         // A terminal count the set refuses is reported before the missing aux prime.
         w.np.num_ter = 3;
         w.np.num_aux = 0;
       },
       "Invalid number of terminal primes"},
      {"no aux",
       [](auto& w) {
         // A missing aux prime is reported before the part count.
         w.np.num_aux = 0;
         w.ax_parts.resize(6);
       },
       "FromSparseToDenseKeyPayload: key needs at least one aux prime"},
      {"six parts",
       [](auto& w) {
         // Six parts exceed the ceiling of five Q primes before bx0's size is checked.
         w.ax_parts.resize(6);
         w.bx0.clear();
       },
       "FromSparseToDenseKeyPayload: too many key-switching digits"},
      // Three digit rows: three parts, or row 0's A in full.
      {"two parts",
       [](auto& w) {
         // Wrong part counts are reported before bx0's size.
         w.ax_parts.pop_back();
         w.bx0.clear();
       },
       "FromSparseToDenseKeyPayload: key has 2 A parts but its layout has 3 digits (or one full "
       "A)"},
      {"no parts", [](auto& w) { w.ax_parts.clear(); },
       "FromSparseToDenseKeyPayload: key has 0 A parts but its layout has 3 digits (or one full "
       "A)"},
      {"one seed",
       [](auto& w) {
         // Only the seeded part is left, and a lone seed is not accepted as the one full A.
         w.ax_parts.erase(w.ax_parts.begin());
         w.ax_parts.pop_back();
       },
       "FromSparseToDenseKeyPayload: key has 1 A parts but its layout has 3 digits (or one full "
       "A)"},
      {"bx0",
       [](auto& w) {
         // bx0's size is checked before any A part.
         w.bx0.pop_back();
         w.ax_parts[0].full.clear();
       },
       "FromSparseToDenseKeyPayload: bx0: size doesn't match np"},
      {"ax part", [](auto& w) { w.ax_parts[0].full.push_back(0); },
       "LoadAxOrSeed: ax: size doesn't match np"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseToDenseKeyWire<T> spoiled = good;
    c.spoil(spoiled);
    const SparseToDenseKeyWire<T> wire = spoiled;
    EXPECT_FAIL(FromSparseToDenseKeyPayload(wire, p), c.message);
  }
}

// --- Archives ---

TYPED_TEST(EvaluationKeyWireTest, ArchiveBytesOfTheExample) {
  using T = TypeParam;
  EvaluationKeyWire<T> wire;
  wire.id = 0x01020304;
  wire.log_degree = 1;
  wire.secret_id = 0;
  wire.index = 5;
  wire.format = 0;
  wire.np = UncheckedNPInfo(1, 0, 0);
  wire.parts.resize(1);
  wire.parts[0].bx = {7, 9};
  wire.parts[0].ax.full = {3, 4};
  // Reads as header byte 1, id little-endian, degree, secret byte, 4-byte index and 2 format
  // bytes. Then come three 4-byte prime counts and the digit count, followed by B's count and
  // words, then A's flag, count and words.
  const std::string expected =
      Bytes({0x01, 0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x05, 0, 0, 0,    0,    0, 0x01, 0,
             0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0x01, 0x02, 0, 0,    0}) +
      Le<T>(7) + Le<T>(9) + Bytes({0x00, 0x02, 0, 0, 0}) + Le<T>(3) + Le<T>(4);
  const std::string bytes = WriteKey(wire);
  EXPECT_EQ(bytes, expected);
  // 30 bytes up to B's word count, 5 for A's flag and count, and four words: 35 + 16 = 51 or 35 +
  // 32 = 67.
  EXPECT_EQ(bytes.size(), sizeof(T) == 4 ? 51u : 67u);
  ExpectSameKeyRecord(ReadKey<T>(bytes), wire);
  // Trailing bytes after the record are ignored.
  ExpectSameKeyRecord(ReadKey<T>(bytes + Bytes({1, 2, 3})), wire);

  // Header 0 reverses every multi-byte item: id comes back byte-reversed
  // (and the word count 2^25 then runs the stream dry).
  std::string swapped = bytes;
  swapped[0] = 0;
  // After the 30 bytes up to B's count the stream holds bytes.size() - 30 bytes. Whole words are
  // read until fewer than sizeof(T) remain; 21 bytes give five 4-byte words and 1 left over.
  EXPECT_EQ(ReadErrorOf([&] { ReadKey<T>(swapped); }),
            "Failed to read " + std::to_string(sizeof(T)) + " bytes from input stream! Read " +
                std::to_string((bytes.size() - 30) % sizeof(T)));
  // Only the first 25 bytes plus a zero digit count, so the reversed fields are read without
  // running dry.
  std::string head_only = swapped.substr(0, 25) + Bytes({0});
  const EvaluationKeyWire<T> back = ReadKey<T>(head_only);
  EXPECT_EQ(back.id, 0x04030201u);
  // The index bytes 05 00 00 00 read reversed give 0x05000000.
  EXPECT_EQ(back.index, 0x05000000);
  EXPECT_EQ(back.np.num_main, 0x01000000);
  EXPECT_TRUE(back.parts.empty());
}

TYPED_TEST(EvaluationKeyWireTest, SparseToDenseArchiveBytes) {
  using T = TypeParam;
  SparseToDenseKeyWire<T> wire;
  wire.id = 0xA0B0C0D0;
  wire.log_degree = 3;
  wire.secret_id = -1;
  wire.np = UncheckedNPInfo(2, -1, 1);
  wire.bx0 = {T(11)};
  wire.ax_parts.resize(2);
  wire.ax_parts[0].seed = CountingSeedInfo(0x40, 1, prng::kShake256);
  wire.ax_parts[0].full = {T(99)};  // not written beside a seed
  wire.ax_parts[1].full = {T(12), T(13)};
  // The sparse-to-dense layout has no index or format. It holds the header byte, id, degree,
  // secret byte, three int32 prime counts, and B's word count and words, then the part count.
  std::string expected = Bytes({1, 0xD0, 0xC0, 0xB0, 0xA0, 3, 0xFF}) + Le<int32_t>(2) +
                         Le<int32_t>(-1) + Le<int32_t>(1) + Le<uint32_t>(1) + Le<T>(11) +
                         Bytes({2, 1});
  // 32 seed bytes counting up from 0x40, then that seed's backend byte and the next part's zero
  // flag.
  for (int i = 0; i < 32; ++i) expected.push_back(static_cast<char>(0x40 + i));
  expected += Bytes({1, 0}) + Le<uint32_t>(2) + Le<T>(12) + Le<T>(13);
  const std::string bytes = WriteStd(wire);
  EXPECT_EQ(bytes, expected);
  // 24 fixed bytes, one word of B, a 34-byte seed part, and a full part of 5 bytes plus two words.
  EXPECT_EQ(bytes.size(), 24 + sizeof(T) + 34 + 5 + 2 * sizeof(T));
  const SparseToDenseKeyWire<T> back = ReadStd<T>(bytes + "extra");
  EXPECT_EQ(back.secret_id, -1);
  // The words stored beside the seed were not written, so they come back empty; clearing them lets
  // the records compare equal.
  EXPECT_TRUE(back.ax_parts[0].full.empty());
  wire.ax_parts[0].full.clear();
  ExpectSameStdRecord(back, wire);

  // Any non-zero flag reads a seed.
  std::string flag2 = bytes;
  // The first part's flag sits right after B's single word.
  flag2[24 + sizeof(T)] = 2;
  EXPECT_EQ(ReadStd<T>(flag2).ax_parts[0].seed, wire.ax_parts[0].seed);
  // A zero count is an empty list.
  EXPECT_TRUE(ReadStd<T>(bytes.substr(0, 24 + sizeof(T) - 1) + Bytes({0})).ax_parts.empty());
}

TYPED_TEST(EvaluationKeyWireTest, SecretIdTravelsAsOneSignedByte) {
  using T = TypeParam;
  struct Case {
    SecretId sent;
    int byte;
    SecretId received;
  };
  for (const Case& c : {Case{-1, 0xFF, -1}, Case{0, 0, 0}, Case{127, 0x7F, 127},
                        Case{128, 0x80, -128}, Case{200, 0xC8, -56}, Case{-129, 0x7F, 127}}) {
    SCOPED_TRACE(c.sent);
    EvaluationKeyWire<T> key;
    key.secret_id = c.sent;
    const std::string bytes = WriteKey(key);
    // The handle is byte 6 in both layouts, after the header byte, the 4-byte id and the degree.
    EXPECT_EQ(static_cast<uint8_t>(bytes[6]), c.byte);
    EXPECT_EQ(ReadKey<T>(bytes).secret_id, c.received);
    SparseToDenseKeyWire<T> std_key;
    std_key.secret_id = c.sent;
    const std::string std_bytes = WriteStd(std_key);
    EXPECT_EQ(static_cast<uint8_t>(std_bytes[6]), c.byte);
    EXPECT_EQ(ReadStd<T>(std_bytes).secret_id, c.received);
  }
}

TYPED_TEST(EvaluationKeyWireTest, ShortStreamsRaiseTheReadException) {
  using T = TypeParam;
  const auto holder = this->Holder(true);
  const Parameter<T>& p = this->P();
  // One seeded digit and one full one.
  EvaluationKeyWire<T> wire = ToPayload(
      holder->GetEvkMap().GetEvk(EvkIndex{EvkMap<T>::kMultiplicationKeyIndex, p.NativeSecretId()}),
      p, EvkMap<T>::kMultiplicationKeyIndex);
  // A second, unseeded digit reuses digit 0's B words as its A, so the stream holds both A forms.
  wire.parts.resize(2);
  wire.parts[1].bx = wire.parts[0].bx;
  wire.parts[1].ax.seed.reset();
  wire.parts[1].ax.full = wire.parts[0].bx;
  const std::string bytes = WriteKey(wire);
  // Every proper prefix, the empty one included, must end in a read error.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    const std::string what = ReadErrorOf([&] { ReadKey<T>(bytes.substr(0, cut)); });
    ASSERT_EQ(what.rfind("Failed to read ", 0), 0u) << "cut " << cut << ": " << what;
  }
  // Inside the last word of the last digit, and inside the first seed.
  EXPECT_EQ(ReadErrorOf([&] { ReadKey<T>(bytes.substr(0, bytes.size() - 1)); }),
            "Failed to read " + std::to_string(sizeof(T)) + " bytes from input stream! Read " +
                std::to_string(sizeof(T) - 1));
  // 26 header bytes, digit 0's 4-byte B count and words, and its flag byte bring seed_at to the
  // first seed byte. Cutting 10 bytes in leaves only 10 of the 32.
  const size_t seed_at = 26 + 4 + wire.parts[0].bx.size() * sizeof(T) + 1;
  EXPECT_EQ(ReadErrorOf([&] { ReadKey<T>(bytes.substr(0, seed_at + 10)); }),
            "Failed to read 32 bytes from input stream! Read 10");

  const std::string std_bytes = WriteStd(ToSparseToDenseKeyPayload(this->StdKey(*holder), p));
  for (size_t cut = 0; cut < std_bytes.size(); ++cut) {
    const std::string what = ReadErrorOf([&] { ReadStd<T>(std_bytes.substr(0, cut)); });
    ASSERT_EQ(what.rfind("Failed to read ", 0), 0u) << "cut " << cut << ": " << what;
  }
  // The record ends with the last seed's one-byte backend, so dropping the last byte leaves that
  // read empty.
  EXPECT_EQ(ReadErrorOf([&] { ReadStd<T>(std_bytes.substr(0, std_bytes.size() - 1)); }),
            "Failed to read 1 bytes from input stream! Read 0");
}

TYPED_TEST(EvaluationKeyWireDeathTest, ListLimits) {
  using T = TypeParam;
  EvaluationKeyWire<T> key;
  // 255 empty parts, each 9 bytes: B's 4-byte count, A's flag and A's 4-byte count.
  key.parts.resize(255);
  const std::string bytes = WriteKey(key);
  EXPECT_EQ(static_cast<uint8_t>(bytes[25]), 255);
  EXPECT_EQ(bytes.size(), 26 + 255 * 9u);
  EXPECT_EQ(ReadKey<T>(bytes).parts.size(), 255u);
  key.parts.resize(256);
  // 256 does not fit the one-byte count, and writing is fatal.
  EXPECT_FAIL(WriteKey(key), "ByteCountedList: too many elements for a 1-byte count");
  // The fields before the list are already in the stream.
  EXPECT_EXIT(
      {
        talvorn::testing::EnterDeathTestChild();
        testing::ReportingBuf buf;
        std::ostream out(&buf);
        SerializeEvaluationKeyCereal(out, key);
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::HasSubstr("accepted 25\n"),
                       talvorn::testing::LastLineIs(
                           "ERROR: ByteCountedList: too many elements for a 1-byte count")));

  SparseToDenseKeyWire<T> std_key;
  std_key.ax_parts.resize(255);
  const std::string std_bytes = WriteStd(std_key);
  // Without index or format fields the sparse-to-dense part count sits at byte 23.
  EXPECT_EQ(static_cast<uint8_t>(std_bytes[23]), 255);
  EXPECT_EQ(ReadStd<T>(std_bytes).ax_parts.size(), 255u);
  std_key.ax_parts.resize(256);
  EXPECT_FAIL(WriteStd(std_key), "ByteCountedList: too many elements for a 1-byte count");
}

TYPED_TEST(EvaluationKeyWireTest, RefusingOutputStreamRaisesTheWriteException) {
  using T = TypeParam;
  EvaluationKeyWire<T> key = this->Record(NPInfo(1, 2, 1), 2);
  // Digit 1 carries a seed, so the stream has a full digit and then a seeded one.
  key.parts[1].ax.full.clear();
  key.parts[1].ax.seed = CountingSeedInfo(9, 1, prng::kShake128);
  auto write = [&](std::ostream& out) { SerializeEvaluationKeyCereal(out, key); };
  std::string written;
  // Two bytes into the index.
  EXPECT_EQ(testing::WriteErrorWith(9, write, &written),
            "Failed to write 4 bytes to output stream! Wrote 2");
  // What the stream accepted matches the start of the normal output.
  EXPECT_EQ(written, WriteKey(key).substr(0, 9));
  // Inside the seed bytes of the second digit.
  const size_t row = 4 + 4 * this->N() * sizeof(T);
  // Digit 0's B and full A, then digit 1's B and its flag, bring seed_at to digit 1's first seed
  // byte. 31 accepted bytes leave the 32-byte seed one short.
  const size_t seed_at = 26 + row + 5 + 4 * this->N() * sizeof(T) + row + 1;
  EXPECT_EQ(testing::WriteErrorWith(seed_at + 31, write),
            "Failed to write 32 bytes to output stream! Wrote 31");

  const SparseToDenseKeyWire<T> std_key = this->StdRecord(NPInfo(1, 2, 1), 1);
  // The stream accepts 20 bytes: the 19 fixed bytes before B's count and one byte of that count.
  EXPECT_EQ(testing::WriteErrorWith(
                20, [&](std::ostream& out) { SerializeSparseToDenseKeyCereal(out, std_key); }),
            "Failed to write 4 bytes to output stream! Wrote 1");
}

TYPED_TEST(EvaluationKeyWireDeathTest, ReaderLimits) {
  using T = TypeParam;
  EvaluationKeyWire<T> key;
  key.parts.resize(1);
  key.parts[0].ax.seed = CountingSeedInfo(0, 1, prng::kAes256Ctr);
  std::string bytes = WriteKey(key);
  // The last byte is the seed's backend byte, and this value is refused on reading.
  bytes.back() = 4;
  EXPECT_FAIL(ReadKey<T>(bytes), "SeedInfo: backend out of range");
  // A default record's first 25 bytes with a digit count of 1, then a B word count of 2^26 + 1. It
  // is refused by size before any words are read.
  const std::string head = WriteKey(EvaluationKeyWire<T>()).substr(0, 25) + Bytes({1});
  EXPECT_FAIL(ReadKey<T>(head + Le<uint32_t>((1u << 26) + 1)),
              "HostVector: size exceeds sane ceiling");
}

}  // namespace
}  // namespace talvorn
