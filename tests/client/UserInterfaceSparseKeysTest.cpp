// The dense-to-sparse and sparse-to-dense keys: row equations between the
// two secrets, the folded row 0 of the sparse-to-dense key and the refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "talvorn/client/UserInterface.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/client/KeyTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::ClientSetup;
using testing::ExpectKeyRows;
using testing::ExpectRowEquation;
using testing::NativeKey;
using testing::SecretCoefficients;
using testing::ToNttForm;

template <typename T>
class UserInterfaceSparseKeysTest : public ::testing::Test {
 protected:
  // Seeded, so that every row's a can be rebuilt from its seed.
  explicit UserInterfaceSparseKeysTest(testing::ParameterArgs<T> args = testing::TinyArgs<T>())
      : s_(args), holder_(s_.Holder(true, prng::kShake256)) {
    const Parameter<T>& p = *s_.parameter;
    holder_->PrepareMainSecret(p.SparseSecretId());
    holder_->PrepareDenseSparseKeys();
    dense_ = SecretCoefficients(s_, *holder_, p.NativeSecretId());
    sparse_ = SecretCoefficients(s_, *holder_, p.SparseSecretId());
  }

  ClientSetup<T> s_;
  std::unique_ptr<UserInterface<T>> holder_;
  std::vector<int64_t> dense_, sparse_;
};
TYPED_TEST_SUITE(UserInterfaceSparseKeysTest, testing::WordTypes);

TYPED_TEST(UserInterfaceSparseKeysTest, SparseSecretHasItsWeight) {
  int weight = 0;
  for (int64_t c : this->sparse_) weight += c != 0;
  EXPECT_EQ(weight, this->s_.parameter->GetSparseHammingWeight());
}

TYPED_TEST(UserInterfaceSparseKeysTest, DenseToSparseKeyOverTheShortBase) {
  const Parameter<TypeParam>& p = *this->s_.parameter;
  const EvaluationKey<TypeParam>& key =
      NativeKey(*this->holder_, EvkMap<TypeParam>::kDenseToSparseKeyIndex);
  const NPInfo np = p.LevelToNP(-1, p.GetSSENumAux());
  ASSERT_EQ(key.GetNP(), np);
  EXPECT_EQ(key.GetSecretId(), p.NativeSecretId());
  // Encrypted under the sparse secret, carrying the dense one; not folded.
  ExpectKeyRows(this->s_, key, ToNttForm(this->s_, this->sparse_, np),
                ToNttForm(this->s_, this->dense_, np));
}

// The tiny set's pool has 5 Q primes and its sparse-to-dense key 2 aux
// primes: 3 digits, folded into row 0.
TYPED_TEST(UserInterfaceSparseKeysTest, SparseToDenseRowZeroIsTheSumOfTheRowsAsMade) {
  const auto& s = this->s_;
  const Parameter<TypeParam>& p = *s.parameter;
  const EvaluationKey<TypeParam>& key =
      NativeKey(*this->holder_, EvkMap<TypeParam>::kSparseToDenseKeyIndex);
  const NPInfo np = p.LevelToNP(p.max_level_, p.GetStDNumAux());
  ASSERT_EQ(key.GetNP(), np);
  ASSERT_EQ(p.GetStDNumAux(), 2);
  ASSERT_EQ(key.GetBeta(), 3);
  const auto enc = ToNttForm(s, this->dense_, np);
  const auto tgt = ToNttForm(s, this->sparse_, np);

  // Rows 1 and up are as made: their own digits, their own seeds.
  std::vector<std::vector<TypeParam>> made_a;
  for (int i = 0; i < key.GetBeta(); ++i) {
    DeviceVector<TypeParam> a(s.N() * np.GetNumTotal());
    const auto& info = key.seed_[static_cast<size_t>(i)];
    ASSERT_TRUE(info.has_value());
    this->holder_->SampleRandomPolynomial(a, np, info->seed, info->backend);
    made_a.emplace_back(a.data(), a.data() + a.size());
  }
  for (int i = 1; i < key.GetBeta(); ++i) {
    EXPECT_TRUE(std::equal(made_a[i].begin(), made_a[i].end(), key.ax_[size_t(i)].data()));
    ExpectRowEquation(s, key, i, enc, tgt, i * np.num_aux, np.num_aux, 19);
  }
  // Row 0's a is the modular sum of every row's a as made (its seed still
  // describes the a before the sum) ...
  const std::vector<TypeParam> primes = p.GetPrimeVector(np);
  for (size_t k = 0; k < made_a[0].size(); ++k) {
    const TypeParam q = primes[k / static_cast<size_t>(s.N())];
    unsigned __int128 sum = 0;
    for (const auto& a : made_a) sum += a[k];
    ASSERT_EQ(key.ax_[0].data()[k], static_cast<TypeParam>(sum % q)) << "word " << k;
  }
  // ... and its b the sum of the rows' b: a single-digit key over every Q
  // limb whose error is the sum of three errors.
  ExpectRowEquation(s, key, 0, enc, tgt, 0, np.GetNumQ(), 3 * 19);
}

TYPED_TEST(UserInterfaceSparseKeysTest, MakingThemAgainReplacesBothKeys) {
  const size_t entries = this->holder_->GetEvkMap().size();
  const auto first = NativeKey(*this->holder_, EvkMap<TypeParam>::kDenseToSparseKeyIndex).seed_[0]->seed;
  this->holder_->PrepareDenseSparseKeys();
  EXPECT_EQ(this->holder_->GetEvkMap().size(), entries);
  EXPECT_NE(NativeKey(*this->holder_, EvkMap<TypeParam>::kDenseToSparseKeyIndex).seed_[0]->seed, first);
}

// With enough aux primes for one digit the sparse-to-dense key keeps its
// single row as made.
template <typename T>
class SingleDigitSparseKeysTest : public UserInterfaceSparseKeysTest<T> {
 protected:
  static testing::ParameterArgs<T> Args() {
    constexpr int bits = testing::kWidePrimeBits<T>;
    testing::ParameterArgs<T> args =
        testing::ChainArgs<T>(3, kStandard, bits, 2, 1, 4, 120 / (2 * bits));
    args.max_log_pq = 1000;
    args.sparse_hamming_weight = 2;
    return args;
  }
  SingleDigitSparseKeysTest() : UserInterfaceSparseKeysTest<T>(Args()) {}
};
TYPED_TEST_SUITE(SingleDigitSparseKeysTest, testing::WordTypes);

TYPED_TEST(SingleDigitSparseKeysTest, SingleRowIsLeftAsMade) {
  const auto& s = this->s_;
  const Parameter<TypeParam>& p = *s.parameter;
  const EvaluationKey<TypeParam>& key =
      NativeKey(*this->holder_, EvkMap<TypeParam>::kSparseToDenseKeyIndex);
  const NPInfo np = key.GetNP();
  ASSERT_GE(p.GetStDNumAux(), p.GetMaxNumQ());
  ASSERT_EQ(key.GetBeta(), 1);
  DeviceVector<TypeParam> a(s.N() * np.GetNumTotal());
  this->holder_->SampleRandomPolynomial(a, np, key.seed_[0]->seed, key.seed_[0]->backend);
  EXPECT_TRUE(std::equal(a.data(), a.data() + a.size(), key.ax_[0].data()));
  ExpectKeyRows(s, key, ToNttForm(s, this->dense_, np), ToNttForm(s, this->sparse_, np));
}

template <typename T>
class UserInterfaceSparseKeysDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(UserInterfaceSparseKeysDeathTest, testing::WordTypes);

TYPED_TEST(UserInterfaceSparseKeysDeathTest, SparseSecretNeverPrepared) {
  ClientSetup<TypeParam> s(testing::TinyArgs<TypeParam>());
  const auto holder = s.Holder();
  EXPECT_THROW(holder->PrepareDenseSparseKeys(), std::out_of_range);
}

TYPED_TEST(UserInterfaceSparseKeysDeathTest, DenseToSparseKeyOverTheSparseBudget) {
  // The short base of the 64-bit tiny set (one 60-bit terminal prime and one
  // aux prime) is exactly the sparse budget of 120 bits; a 32-bit set with a
  // short base of three 30-bit terminal primes and three aux primes is not.
  ClientSetup<TypeParam> s = [] {
    constexpr int bits = testing::kWidePrimeBits<TypeParam>;
    testing::ParameterArgs<TypeParam> args =
        testing::ChainArgs<TypeParam>(3, kStandard, bits, 3, 3, 3, 3);
    args.max_log_pq = 1000;
    args.sparse_hamming_weight = 2;
    return ClientSetup<TypeParam>(args);
  }();
  const Parameter<TypeParam>& p = *s.parameter;
  const auto holder = s.Holder();
  holder->PrepareMainSecret(p.SparseSecretId());
  const NPInfo np = p.LevelToNP(-1, p.GetSSENumAux());
  double log_pq = 0;
  for (TypeParam q : p.GetPrimeVector(np)) log_pq += std::log2(static_cast<double>(q));
  const SecretDescriptor& d = p.GetSecret(p.SparseSecretId());
  ASSERT_GT(log_pq, d.max_log_pq);
  const int level = p.NPToLevelNoFail(np);
  const std::string where =
      level >= 0 ? fmt::format("level {}", level)
                 : fmt::format("prime layout ({} main, {} terminal)", np.num_main, np.num_ter);
  EXPECT_FAIL(holder->PrepareDenseSparseKeys(),
              fmt::format("KSK modulus too large: key for dense-to-sparse on N3 at {} uses logPQ "
                          "= {:.2f} bits > budget {:.2f} bits of its N3 encryption secret (h = 2) "
                          "(num_q = {}, num_aux = {}, beta = {})",
                          where, log_pq, d.max_log_pq, np.GetNumQ(), np.num_aux,
                          (np.GetNumQ() + np.num_aux - 1) / np.num_aux));
}

}  // namespace
}  // namespace talvorn
