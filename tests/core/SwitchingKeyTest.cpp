// Switching keys and automorphism keys: fresh and adopted storage, row views,
// filling rows, the automorphism endpoints, conversions between the two
// kinds, and every check in its order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "talvorn/core/KeyTypes.h"
#include "talvorn/core/Parameter.h"
#include "tests/core/KeyTypesTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::MakePools;
using testing::SomeSeed;

// The words of a key's rows, b then a per row.
template <typename T>
std::vector<std::vector<T>> RowWords(const EvaluationKey<T>& key) {
  // Flattens rows in the order b0, a0, b1, a1, and so on, so row r lands at indices 2r and 2r + 1.
  // Tests compare these vectors to show that moves and conversions keep every word.
  std::vector<std::vector<T>> words;
  for (size_t i = 0; i < key.bx_.size(); ++i) {
    words.emplace_back(key.bx_[i].data(), key.bx_[i].data() + key.bx_[i].size());
    words.emplace_back(key.ax_[i].data(), key.ax_[i].data() + key.ax_[i].size());
  }
  return words;
}

template <typename T>
class SwitchingKeyTest : public ::testing::Test {
 protected:
  // N = 8; Q = 5 data primes in digits of 2 and 2 special primes: 3 rows of
  // 56 words.
  std::shared_ptr<const ParameterBasis<T>> pools_ = MakePools<T>();
  // The third argument is the digit size. FreshStorage passes 7, which covers all 5 data primes
  // and yields one digit.
  KeySwitchLayout<T> layout_{pools_, NPInfo(3, 2, 2), 2, kNttMontgomery};
  SecretExpr from_{0, 1};
  // Paired with from_ = {0, 1}, these are the endpoints an automorphism key for p = 5 accepts,
  // since 5 × 13 = 65 = 4 × 16 + 1.
  SecretExpr to_{0, 13};  // 5^-1 mod 16

  // Unbound storage of the layout's shape, every word distinct.
  EvaluationKey<T> Storage(int rows, const NPInfo& np = NPInfo(3, 2, 2)) const {
    // Unbound storage with rows rows of np at N = 8. Adoption by a SwitchingKey overwrites
    // whatever secret it carries.
    EvaluationKey<T> key(np, rows, 8, kStandard);
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < key.bx_[r].size(); ++i) {
        // B gets 1000·r + i and A gets 1000·r + 500 + i. With at most 56 words per row nothing
        // collides, for example row 2 word 3 is 2003 in B and 2503 in A.
        key.bx_[r].data()[i] = static_cast<T>(1000 * r + i);
        key.ax_[r].data()[i] = static_cast<T>(1000 * r + 500 + i);
      }
    }
    return key;
  }

  // A bound ciphertext over the layout's basis under to_, words from tag.
  Ciphertext<T> Row(T tag, const SecretExpr& secret) const {
    // Uses the layout's own basis, so SetRow's basis, ring and format comparison passes and only
    // the secret decides acceptance.
    Ciphertext<T> ct(layout_.Basis(), secret);
    for (int i = 0; i < ct.bx_.size(); ++i) {
      // B gets tag + i and A gets tag + 100 + i, so Row(300) has 304 at word 4 of B and Row(8000)
      // has 8003 at word 3.
      ct.bx_.data()[i] = static_cast<T>(tag + i);
      ct.ax_.data()[i] = static_cast<T>(tag + 100 + i);
    }
    return ct;
  }
  // The default secret is to_, the secret every row of these keys must be encrypted under.
  Ciphertext<T> Row(T tag) const { return Row(tag, to_); }
};
TYPED_TEST_SUITE(SwitchingKeyTest, talvorn::testing::WordTypes);
template <typename T>
class SwitchingKeyDeathTest : public SwitchingKeyTest<T> {};
TYPED_TEST_SUITE(SwitchingKeyDeathTest, talvorn::testing::WordTypes);
template <typename T>
class AutomorphismKeyTest : public SwitchingKeyTest<T> {};
TYPED_TEST_SUITE(AutomorphismKeyTest, talvorn::testing::WordTypes);
template <typename T>
class AutomorphismKeyDeathTest : public SwitchingKeyTest<T> {};
TYPED_TEST_SUITE(AutomorphismKeyDeathTest, talvorn::testing::WordTypes);

// A key built from a layout alone gets unbound storage of the layout's shape: 3 rows of 56 words
// and one empty seed slot per row. Its secret is filed as {to's id, 1}, not as to itself.
TYPED_TEST(SwitchingKeyTest, FreshStorage) {
  using T = TypeParam;
  for (PolynomialFormat format : {kCoefficient, kNttMontgomery}) {
    SCOPED_TRACE(format);
    KeySwitchLayout<T> layout(this->pools_, NPInfo(3, 2, 2), 2, format);
    SwitchingKey<T> key(layout, SecretExpr(2, 3), SecretExpr(4, 7));
    const EvaluationKey<T>& storage = key.Storage();
    EXPECT_EQ(storage.GetBeta(), 3);
    EXPECT_EQ(storage.seed_.size(), 3u);
    EXPECT_EQ(storage.GetNP(), NPInfo(3, 2, 2));
    EXPECT_EQ(storage.GetRingId(), (RingId{kStandard, 8}));
    EXPECT_EQ(storage.GetFormat(), format);
    // The storage stays unbound although the layout carries pools. Row views take their basis from
    // the layout, as RowViews checks.
    EXPECT_FALSE(storage.GetParameters());
    EXPECT_EQ(storage.GetSecretId(), 4);
    EXPECT_EQ(storage.GetSecretAction(), 1u);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(storage.bx_[r].size(), 56);
      EXPECT_EQ(storage.ax_[r].size(), 56);
      EXPECT_FALSE(storage.seed_[r].has_value());
    }
    EXPECT_TRUE(key.Layout() == layout);
    EXPECT_EQ(key.From(), SecretExpr(2, 3));
    EXPECT_EQ(key.To(), SecretExpr(4, 7));
    key.Validate();
  }
  // One digit when d covers Q.
  SwitchingKey<T> single(KeySwitchLayout<T>(this->pools_, NPInfo(3, 2, 2), 7, kNttMontgomery),
                         this->from_, this->to_);
  // A digit of 7 primes covers all 5 data primes, so ceil(5 / 7) = 1 row.
  EXPECT_EQ(single.Storage().GetBeta(), 1);
}

TYPED_TEST(SwitchingKeyTest, AdoptedStorage) {
  using T = TypeParam;
  // Unbound storage keeps its words and stays unbound; its secret becomes
  // {to's id, 1}.
  EvaluationKey<T> storage = this->Storage(3);
  // These values are overwritten on adoption. Since to_ has id 0, the storage ends up as {0, 1}.
  storage.SetSecretId(9);
  storage.SetSecretAction(5);
  const auto words = RowWords(storage);
  // The saved pointer is compared after adoption to show the row buffers were moved.
  const T* row1 = storage.bx_[1].data();
  SwitchingKey<T> key(this->layout_, this->from_, this->to_, std::move(storage));
  EXPECT_EQ(RowWords(key.Storage()), words);
  EXPECT_EQ(key.Storage().bx_[1].data(), row1);  // moved, not copied
  EXPECT_FALSE(key.Storage().GetParameters());
  EXPECT_EQ(key.Storage().GetSecretId(), 0);
  EXPECT_EQ(key.Storage().GetSecretAction(), 1u);

  // Bound storage describing the same basis, through the same or identical
  // pools, is accepted and unbound.
  for (auto pools : {this->pools_, MakePools<T>()}) {
    // This runs once with the fixture's pool object and once with a separate object of the same
    // primes. Both are accepted, and the adopted storage comes out unbound.
    EvaluationKey<T> bound = this->Storage(3);
    bound.BindParameters(pools);
    SwitchingKey<T> adopted(this->layout_, this->from_, this->to_, std::move(bound));
    EXPECT_FALSE(adopted.Storage().GetParameters());
  }

  // Unbound storage in another format is not compared.
  EvaluationKey<T> coefficient = this->Storage(3);
  // Unbound storage has no basis to compare, so its format is not checked against the layout and
  // stays kCoefficient.
  coefficient.SetFormat(kCoefficient);
  SwitchingKey<T> unchecked(this->layout_, this->from_, this->to_, std::move(coefficient));
  EXPECT_EQ(unchecked.Storage().GetFormat(), kCoefficient);

  // Seeded rows are fine in format 1.
  EvaluationKey<T> seeded = this->Storage(3);
  // The layout is in format 1, so a seeded row is accepted and its seed is kept.
  seeded.seed_[2] = SomeSeed(4);
  SwitchingKey<T> with_seed(this->layout_, this->from_, this->to_, std::move(seeded));
  EXPECT_EQ(with_seed.Storage().seed_[2], SomeSeed(4));
}

// Row views reach the storage's buffers and report the key's to as their secret and the layout's
// basis, although the storage records action 1. Taking views of either kind leaves every seed set.
TYPED_TEST(SwitchingKeyTest, RowViews) {
  using T = TypeParam;
  EvaluationKey<T> storage = this->Storage(3);
  // Seeds 1, 2 and 3, so each row's slot can be told apart afterwards.
  for (int r = 0; r < 3; ++r) storage.seed_[r] = SomeSeed(static_cast<uint8_t>(r + 1));
  SwitchingKey<T> key(this->layout_, this->from_, this->to_, std::move(storage));
  const SwitchingKey<T>& ckey = key;
  for (uint64_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    RlweCiphertextConstView<T> cview = ckey.RowAsCiphertext(r);
    EXPECT_EQ(&cview.Bx(), &key.Storage().bx_[r]);
    EXPECT_EQ(&cview.Ax(), &key.Storage().ax_[r]);
    EXPECT_EQ(cview.Secret(), this->to_);
    EXPECT_EQ(cview.Basis(), this->layout_.Basis());
    RlweCiphertextView<T> view = key.RowAsCiphertext(r);
    EXPECT_EQ(&view.Bx(), &key.Storage().bx_[r]);
    EXPECT_EQ(view.Secret(), this->to_);
    EXPECT_TRUE(key.Storage().seed_[r].has_value());
  }
  // Writing through row 1 drops only row 1's seed.
  key.RowAsCiphertext(1).AxMutable().data()[0] = 42;
  EXPECT_EQ(key.Storage().ax_[1].data()[0], 42u);
  EXPECT_TRUE(key.Storage().seed_[0].has_value());
  EXPECT_FALSE(key.Storage().seed_[1].has_value());
  EXPECT_TRUE(key.Storage().seed_[2].has_value());
  key.Validate();
}

// SetRow moves the ciphertext's buffers and seed into the row. Pointers saved before the move show
// that the key now holds the same storage.
TYPED_TEST(SwitchingKeyTest, SetRowTakesTheCiphertext) {
  using T = TypeParam;
  SwitchingKey<T> key(this->layout_, this->from_, this->to_, this->Storage(3));
  const auto before = RowWords(key.Storage());

  Ciphertext<T> row = this->Row(7000);
  row.seed_ = SomeSeed(9);
  const T* b = row.bx_.data();
  const T* a = row.ax_.data();
  // Word copies taken before the move, used to show that the contents did not change.
  const std::vector<T> b_words(b, b + 56), a_words(a, a + 56);
  key.SetRow(1, std::move(row));
  EXPECT_EQ(key.Storage().bx_[1].data(), b);
  EXPECT_EQ(key.Storage().ax_[1].data(), a);
  EXPECT_EQ(std::vector<T>(b, b + 56), b_words);
  EXPECT_EQ(std::vector<T>(a, a + 56), a_words);
  EXPECT_EQ(key.Storage().seed_[1], SomeSeed(9));
  // The moved-from ciphertext is left with empty buffers.
  EXPECT_EQ(row.bx_.size(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(row.ax_.size(), 0);
  // The other rows are untouched.
  const auto after = RowWords(key.Storage());
  // Indices 0 and 1 are row 0, and indices 4 and 5 are row 2.
  for (size_t i : {0u, 1u, 4u, 5u}) EXPECT_EQ(after[i], before[i]) << i;

  // An unseeded ciphertext empties the slot; the key stays valid.
  key.SetRow(1, this->Row(8000));
  // Row(8000) carries no seed, so seed 9 in slot 1 is cleared. Word 3 of B is 8000 + 3.
  EXPECT_FALSE(key.Storage().seed_[1].has_value());
  EXPECT_EQ(key.Storage().bx_[1].data()[3], 8003u);
  key.Validate();
}

// Each case breaks construction or Validate. Cases with several faults show which check is
// reported first.
TYPED_TEST(SwitchingKeyDeathTest, ConstructionAndValidateChecks) {
  using T = TypeParam;
  const char* counts = "SwitchingKey: storage ring or prime counts differ from layout";
  const char* rows = "SwitchingKey: row count differs from gadget digit count";
  const char* basis = "SwitchingKey: storage basis or format differs from layout";
  const char* seeded = "SwitchingKey: seeded A requires the original NTT representation";
  const KeySwitchLayout<T>& layout = this->layout_;
  const KeySwitchLayout<T> coefficient_layout(this->pools_, NPInfo(3, 2, 2), 2, kCoefficient);
  const SecretExpr& from = this->from_;
  const SecretExpr& to = this->to_;
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {"invalid from", [&] { SwitchingKey<T>(layout, SecretExpr(0, 16), to); },
       "GaloisElement: expected canonical odd exponent modulo 2N"},
      {"invalid to", [&] { SwitchingKey<T>(layout, from, SecretExpr(0, 4), this->Storage(3)); },
       "GaloisElement: expected canonical odd exponent modulo 2N"},
      {"four rows for three digits", [&] { SwitchingKey<T>(layout, from, to, this->Storage(4)); },
       rows},
      {"no rows", [&] { SwitchingKey<T>(layout, from, to, this->Storage(0)); }, rows},
      {"an extra seed slot",
       [&] {
         // Three rows with a fourth seed slot fail with the row count message, so the seed slots
         // must match the digit count too.
         EvaluationKey<T> storage = this->Storage(3);
         storage.seed_.emplace_back();
         SwitchingKey<T>(layout, from, to, std::move(storage));
       },
       rows},
      {"other counts before the row count",
       [&] { SwitchingKey<T>(layout, from, to, this->Storage(4, NPInfo(3, 1, 3))); }, counts},
      {"other degree",
       [&] {
         // Degree 16 instead of 8 falls under the counts message, not a separate degree check.
         SwitchingKey<T>(layout, from, to, EvaluationKey<T>(NPInfo(3, 2, 2), 3, 16, kStandard));
       },
       counts},
      {"other ring type",
       [&] {
         SwitchingKey<T>(layout, from, to,
                         EvaluationKey<T>(NPInfo(3, 2, 2), 3, 8, kConjugateInvariant));
       },
       counts},
      {"row buffers of another size",
       [&] {
         EvaluationKey<T> storage = this->Storage(3);
         // One A buffer of 55 words instead of 56 trips the storage's own size check.
         storage.ax_[2].resize(55);
         SwitchingKey<T>(layout, from, to, std::move(storage));
       },
       "Evk DV size mismatch"},
      {"bound to other primes",
       [&] {
         EvaluationKey<T> storage = this->Storage(3);
         // The storage is bound to pools that differ from the layout's, and the basis comparison
         // catches it.
         storage.BindParameters(MakePools<T>({kStandard, 8}, 10));
         SwitchingKey<T>(layout, from, to, std::move(storage));
       },
       basis},
      {"bound, in another format",
       [&] {
         EvaluationKey<T> storage = this->Storage(3);
         storage.BindParameters(this->pools_);
         // Bound storage has its format compared, unlike the unbound storage in AdoptedStorage.
         storage.SetFormat(kCoefficient);
         SwitchingKey<T>(layout, from, to, std::move(storage));
       },
       basis},
      {"bound, other counts: basis before shape",
       [&] {
         // Four rows with NPInfo(3, 1, 2) would fail both counts and rows, but for bound storage
         // the basis message is reported first.
         EvaluationKey<T> storage = this->Storage(4, NPInfo(3, 1, 2));
         storage.BindParameters(this->pools_);
         SwitchingKey<T>(layout, from, to, std::move(storage));
       },
       basis},
      {"bound to a non-physical ring",
       [&] {
         EvaluationKey<T> storage(NPInfo(3, 2, 2), 3, 8, kConjugateInvariant);
         // Conjugate-invariant pools fail the physical-ring check, which is reported in place of
         // the counts message the ring type would otherwise give.
         storage.BindParameters(MakePools<T>({kConjugateInvariant, 8}));
         SwitchingKey<T>(layout, from, to, std::move(storage));
       },
       "Key types: unsupported physical ring"},
      {"unbound seeded row under format 0",
       [&] {
         EvaluationKey<T> storage = this->Storage(3);
         // The layout is in coefficient form, so a seeded row is refused even in unbound storage.
         storage.seed_[1] = SomeSeed(1);
         SwitchingKey<T>(coefficient_layout, from, to, std::move(storage));
       },
       seeded},
      {"moved-from key",
       [&] {
         SwitchingKey<T> key(layout, from, to);
         // After the move the old key's storage has no rows, so Validate reports the row count.
         SwitchingKey<T> taken = std::move(key);
         key.Validate();  // NOLINT(bugprone-use-after-move)
       },
       rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.run(), c.message);
  }
}

TYPED_TEST(SwitchingKeyDeathTest, RowChecks) {
  using T = TypeParam;
  const char* index = "SwitchingKey: row index out of range";
  SwitchingKey<T> key(this->layout_, this->from_, this->to_, this->Storage(3));
  const SwitchingKey<T>& ckey = key;
  // Rows run from 0 to 2. Index 3 is the first one out of range, and UINT64_MAX is refused too
  // rather than wrapping.
  EXPECT_FAIL(key.RowAsCiphertext(3), index);
  EXPECT_FAIL(ckey.RowAsCiphertext(3), index);
  EXPECT_FAIL(ckey.RowAsCiphertext(UINT64_MAX), index);

  // Each case gives SetRow a row index and a newly made ciphertext. The first case shows that the
  // index is checked before anything in the ciphertext.
  struct Case {
    const char* name;
    uint64_t row;
    std::function<Ciphertext<T>()> make;
    const char* message;
  } cases[] = {
      {"row index first", 3, [&] { return Ciphertext<T>(NPInfo(3, 2, 2), true, 8, kStandard); },
       index},
      {"unbound ciphertext", 0,
       [&] {
         // SetRow needs the ciphertext's basis, so an unbound row is refused before its shape is
         // compared.
         Ciphertext<T> ct(NPInfo(3, 2, 2), false, 8, kStandard);
         ct.SetSecret(this->to_);
         return ct;
       },
       "Ciphertext: explicit basis requires bound parameters"},
      {"three components", 0,
       [&] {
         Ciphertext<T> ct = this->Row(0);
         ct.PrepareRx();
         return ct;
       },
       "RLWE view: expected two components"},
      {"unset secret", 0,
       [&] {
         Ciphertext<T> ct = this->Row(0);
         ct.SetSecretId(-1);
         return ct;
       },
       "SecretExpr: unset secret ID"},
      {"seeded in coefficient form", 0,
       [&] {
         // The seed in coefficient form is caught by the ciphertext's own check before SetRow
         // compares formats.
         Ciphertext<T> ct(RingBasis<T>(this->pools_, NPInfo(3, 2, 2), kCoefficient), this->to_);
         ct.seed_ = SomeSeed(2);
         return ct;
       },
       "RLWE ciphertext: seeded A requires the original NTT representation"},
      {"other format", 0,
       [&] {
         // Coefficient format with the wrong secret {5, 5}: the format comparison is reported
         // before the secret comparison.
         return Ciphertext<T>(RingBasis<T>(this->pools_, NPInfo(3, 2, 2), kCoefficient),
                              SecretExpr(5, 5));
       },
       "SetRow: ciphertext basis, ring or format mismatch"},
      {"other counts", 2,
       [&] {
         // NPInfo(3, 2, 1) has 6 primes against the layout's 7.
         return Ciphertext<T>(RingBasis<T>(this->pools_, NPInfo(3, 2, 1), kNttMontgomery),
                              this->to_);
       },
       "SetRow: ciphertext basis, ring or format mismatch"},
      {"other primes", 2,
       [&] {
         // Only the primes differ. Counts, format and secret match.
         return Ciphertext<T>(
             RingBasis<T>(MakePools<T>({kStandard, 8}, 10), NPInfo(3, 2, 2), kNttMontgomery),
             this->to_);
       },
       "SetRow: ciphertext basis, ring or format mismatch"},
      {"other secret action", 1, [&] { return this->Row(0, SecretExpr(0, 5)); },
       "SetRow: ciphertext encryption secret mismatch"},
      {"other secret id", 1, [&] { return this->Row(0, SecretExpr(1, 13)); },
       "SetRow: ciphertext encryption secret mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(key.SetRow(c.row, c.make()), c.message);
  }
}

// An automorphism key for p requires from = {s, 1} and to = {s, p^-1 mod 2N} with the same s.
TYPED_TEST(AutomorphismKeyTest, EndpointsOfTheAutomorphism) {
  using T = TypeParam;
  // p = 5 on N = 8: from {s, 1}, to {s, 13}.
  AutomorphismKey<T> five(SwitchingKey<T>(this->layout_, SecretExpr(3, 1), SecretExpr(3, 13)), 5);
  EXPECT_EQ(five.P(), 5u);
  EXPECT_EQ(five.Key().To(), SecretExpr(3, 13));
  five.Validate();
  // p = 1: from = to = {s, 1}; p = 2N - 1 is its own inverse.
  AutomorphismKey<T>(SwitchingKey<T>(this->layout_, SecretExpr(0, 1), SecretExpr(0, 1)), 1);
  // 15 × 15 = 225 = 14 × 16 + 1, so from and to share action 1 only when p = 1.
  AutomorphismKey<T>(SwitchingKey<T>(this->layout_, SecretExpr(0, 1), SecretExpr(0, 15)), 15);
  // Every canonical p with its inverse, against the product rule.
  for (GaloisElement p = 1; p < 16; p += 2) {
    // The loop below searches for the inverse. For p = 3 it stops at 11, since 33 = 2 × 16 + 1.
    // Every odd p has an inverse mod 16, so the loop ends.
    GaloisElement inverse = 0;
    while (p * inverse % 16 != 1) ++inverse;
    // Construction must pass for each of the 8 odd exponents when given its true inverse.
    AutomorphismKey<T>(SwitchingKey<T>(this->layout_, SecretExpr(2, 1), SecretExpr(2, inverse)), p);
  }
}

// The free functions SetRow and RowAsCiphertext reach the wrapped key's rows. Views report to_,
// and writes land in the stored buffers.
TYPED_TEST(AutomorphismKeyTest, RowsThroughTheAutomorphismKey) {
  using T = TypeParam;
  AutomorphismKey<T> key(SwitchingKey<T>(this->layout_, this->from_, this->to_), 5);
  SetRow(key, 2, this->Row(300));
  const AutomorphismKey<T>& ckey = key;
  RlweCiphertextConstView<T> cview = RowAsCiphertext(ckey, 2);
  // Word 4 of Row(300)'s B is 300 + 4.
  EXPECT_EQ(cview.Bx().data()[4], 304u);
  EXPECT_EQ(cview.Secret(), this->to_);
  RlweCiphertextView<T> view = RowAsCiphertext(key, 2);
  view.BxMutable().data()[4] = 1;
  EXPECT_EQ(key.Key().Storage().bx_[2].data()[4], 1u);
}

// Both conversions take their argument by rvalue and hand the storage on. Row 2's A keeps its
// address through both, and the words and seeds return unchanged.
TYPED_TEST(AutomorphismKeyTest, ConversionsMoveTheRows) {
  using T = TypeParam;
  EvaluationKey<T> storage = this->Storage(3);
  storage.seed_[0] = SomeSeed(5);
  const auto words = RowWords(storage);
  const T* a2 = storage.ax_[2].data();
  SwitchingKey<T> key(this->layout_, this->from_, this->to_, std::move(storage));

  AutomorphismKey<T> automorphism = TakeAutomorphismKey(std::move(key), 5);
  EXPECT_EQ(automorphism.P(), 5u);
  EXPECT_EQ(automorphism.Key().Storage().ax_[2].data(), a2);
  SwitchingKey<T> back = TakeSwitchingKey(std::move(automorphism));
  EXPECT_TRUE(back.Layout() == this->layout_);
  EXPECT_EQ(back.From(), this->from_);
  EXPECT_EQ(back.To(), this->to_);
  EXPECT_EQ(back.Storage().ax_[2].data(), a2);
  EXPECT_EQ(RowWords(back.Storage()), words);
  EXPECT_EQ(back.Storage().seed_[0], SomeSeed(5));
  EXPECT_FALSE(back.Storage().seed_[1].has_value());
  back.Validate();
}

// A key holder keeps a rotation or conjugation key as an unbound evaluation
// key over a level's primes with the aux primes as the special modulus:
// ceil(Q / num_aux) rows, filed under its native secret with action 1, seeded
// rows when it is seeded. Such a key wraps as the automorphism key of its
// Galois element and comes back unchanged.
TYPED_TEST(AutomorphismKeyTest, WrapsKeysShapedLikeTheKeyHolders) {
  using T = TypeParam;
  Parameter<T> param = testing::MakeTinyParameter<T>();
  const RingId ring{kStandard, 8};
  const SecretId s = param.NativeSecretId();
  struct Case {
    const char* name;
    NPInfo np;
    GaloisElement p;
  } cases[] = {
      {"rotation by 1 at the top level", NPInfo(3, 2, 2),
       static_cast<GaloisElement>(param.GetGaloisFactor(1))},
      {"rotation by 3 at level 1", NPInfo(1, 2, 1),
       static_cast<GaloisElement>(param.GetGaloisFactor(3))},
      {"conjugation", NPInfo(3, 2, 2), 2 * 8 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are ceil(Q / num_aux). NPInfo(3, 2, 2) gives (5 + 1) / 2 = 3, and NPInfo(1, 2, 1) gives
    // (3 + 0) / 1 = 3.
    const int rows = (c.np.GetNumQ() + c.np.num_aux - 1) / c.np.num_aux;
    EvaluationKey<T> evk(c.np, rows, 8, kStandard);
    evk.SetSecretId(s);
    evk.SetSecretAction(1);
    // Seeded with p, so each case fills its rows with different but repeatable words.
    std::mt19937_64 rng(c.p);
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < evk.bx_[r].size(); ++i) {
        evk.bx_[r].data()[i] = static_cast<T>(rng());
        evk.ax_[r].data()[i] = static_cast<T>(rng());
      }
      evk.seed_[r] = SomeSeed(static_cast<uint8_t>(r));
    }
    const auto words = RowWords(evk);
    const T* b0 = evk.bx_[0].data();

    // Digit size 0 is passed, and the next line asserts that the layout's digit count equals the
    // rows computed above, so storage of this shape can be adopted.
    KeySwitchLayout<T> layout(param, c.np, 0, kNttMontgomery);
    ASSERT_EQ(layout.NumDigits(), static_cast<uint64_t>(rows));
    // to must be the inverse of p on the ring. Conjugation, 2 × 8 − 1 = 15, is its own inverse.
    const SecretExpr to(s, InverseGaloisElement(c.p, ring));
    AutomorphismKey<T> key(SwitchingKey<T>(layout, SecretExpr(s, 1), to, std::move(evk)), c.p);
    key.Validate();
    for (uint64_t r = 0; r < static_cast<uint64_t>(rows); ++r) {
      // Every row view reports to, although the storage keeps action 1.
      EXPECT_EQ(RowAsCiphertext(static_cast<const AutomorphismKey<T>&>(key), r).Secret(), to);
    }
    // Unwrapping must give back the same buffers, words, seeds, counts, secret, format and unbound
    // state.
    SwitchingKey<T> back = TakeSwitchingKey(std::move(key));
    const EvaluationKey<T>& storage = back.Storage();
    EXPECT_EQ(storage.bx_[0].data(), b0);
    EXPECT_EQ(RowWords(storage), words);
    for (int r = 0; r < rows; ++r) EXPECT_EQ(storage.seed_[r], SomeSeed(static_cast<uint8_t>(r)));
    EXPECT_EQ(storage.GetNP(), c.np);
    EXPECT_EQ(storage.GetSecretId(), s);
    EXPECT_EQ(storage.GetSecretAction(), 1u);
    EXPECT_EQ(storage.GetFormat(), kNttMontgomery);
    EXPECT_FALSE(storage.GetParameters());
  }
}

// The exponent check comes before the endpoint check, and a moved-from key is refused by the
// switching key's checks before p is looked at.
TYPED_TEST(AutomorphismKeyDeathTest, ChecksInOrder) {
  using T = TypeParam;
  const char* endpoints = "AutomorphismKey: endpoints do not match the requested automorphism";
  const char* exponent = "AutomorphismKey::p: expected canonical odd exponent modulo 2N";
  const KeySwitchLayout<T>& layout = this->layout_;
  // Builds a new switching key with the given endpoints and wraps it with p, so each case tests
  // only the wrapping.
  auto make = [&](SecretExpr from, SecretExpr to, GaloisElement p) {
    AutomorphismKey<T>(SwitchingKey<T>(layout, from, to), p);
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {"to = {s, p} instead of {s, p^-1}",
       [&] {
         // to holds p itself, 5, where the inverse 13 is required.
         make({0, 1}, {0, 5}, 5);
       },
       endpoints},
      {"from acted on",
       [&] {
         // from must carry action 1.
         make({0, 3}, {0, 13}, 5);
       },
       endpoints},
      {"to under another secret",
       [&] {
         // from and to must use the same secret id.
         make({0, 1}, {1, 13}, 5);
       },
       endpoints},
      {"p = 1 with a permuted to",
       [&] {
         // For p = 1 the inverse is 1, so to must be {0, 1}.
         make({0, 1}, {0, 13}, 1);
       },
       endpoints},
      {"even p before the endpoints",
       [&] {
         // p = 4 is even and the endpoints are wrong too, yet the exponent message wins.
         make({0, 3}, {0, 5}, 4);
       },
       exponent},
      {"p = 0",
       [&] {
         // p = 0 is even.
         make({0, 1}, {0, 1}, 0);
       },
       exponent},
      {"p = 2N",
       [&] {
         // 16 equals 2N and lies outside the canonical range.
         make({0, 1}, {0, 1}, 16);
       },
       exponent},
      {"p = 2N + 5",
       [&] {
         // 21 ≡ 5 mod 16 and to is right for 5, but p must already be below 2N.
         make({0, 1}, {0, 13}, 21);
       },
       exponent},
      {"TakeAutomorphismKey with the wrong p",
       [&] {
         // The inverse of 3 mod 16 is 11, not 13.
         TakeAutomorphismKey(SwitchingKey<T>(layout, {0, 1}, {0, 13}), 3);
       },
       endpoints},
      {"TakeAutomorphismKey with an even p",
       [&] {
         // The conversion runs the exponent check as well.
         TakeAutomorphismKey(SwitchingKey<T>(layout, {0, 1}, {0, 13}), 2);
       },
       exponent},
      {"a moved-from key is refused before its element",
       [&] {
         AutomorphismKey<T> key(SwitchingKey<T>(layout, {0, 1}, {0, 13}), 5);
         // The first take leaves key without rows, so the second is refused by the row count
         // check.
         TakeSwitchingKey(std::move(key));
         TakeSwitchingKey(std::move(key));  // NOLINT(bugprone-use-after-move)
       },
       "SwitchingKey: row count differs from gadget digit count"},
      {"row view of a moved-from key: its rows are gone",
       [&] {
         AutomorphismKey<T> key(SwitchingKey<T>(layout, {0, 1}, {0, 13}), 5);
         SwitchingKey<T> taken = TakeSwitchingKey(std::move(key));
         // The moved-from key has zero rows, so even index 0 is out of range.
         RowAsCiphertext(key, 0);  // NOLINT(bugprone-use-after-move)
       },
       "SwitchingKey: row index out of range"},
      {"row index",
       [&] {
         AutomorphismKey<T> key(SwitchingKey<T>(layout, {0, 1}, {0, 13}), 5);
         const AutomorphismKey<T>& ckey = key;
         // The key has 3 rows, so index 3 is the first invalid one.
         RowAsCiphertext(ckey, 3);
       },
       "SwitchingKey: row index out of range"},
      {"SetRow under the wrong secret",
       [&] {
         AutomorphismKey<T> key(SwitchingKey<T>(layout, {0, 1}, {0, 13}), 5);
         // The row is encrypted under {0, 5}, but the key's to is {0, 13}.
         SetRow(key, 0, this->Row(0, SecretExpr(0, 5)));
       },
       "SetRow: ciphertext encryption secret mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.run(), c.message);
  }
}

}  // namespace
}  // namespace talvorn
