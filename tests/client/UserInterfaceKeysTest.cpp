// Switching-key generation: the row equation of every kind of key over
// several prime layouts, digits, seeds, the modulus budget and its record,
// the rotation makers' skip test, the basic keys and GetNPForEvk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/client/UserInterface.h"
#include "talvorn/client/UserInterfaceInternal.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/client/KeyTestUtil.h"
#include "tests/support/CpuAffinity.h"
#include "tests/support/DeathTest.h"
#include "tests/support/FloatEnvironments.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::Automorphism;
using testing::ClientSetup;
using testing::ExpectKeyRows;
using testing::NativeKey;
using testing::NegacyclicProduct;
using testing::PowerOfFive;
using testing::SecretCoefficients;
using testing::ToNttForm;

// Builds a key holder over the setup's context with the Shake256 backend, true as its fourth
// argument and no optional value; the tests below show such a holder already stores the
// multiplication key, the conjugation key (except on the conjugate-invariant ring) and the
// dense-to-sparse and sparse-to-dense keys, and that building it fails on a short base without aux
// primes.
template <typename T>
std::unique_ptr<UserInterface<T>> HolderWithBasicKeys(const ClientSetup<T>& s,
                                                      bool seeded = false) {
  return std::make_unique<UserInterface<T>>(s.context, seeded, prng::kShake256, true, std::nullopt);
}

// The set of (index, secret) pairs in a key store.
template <typename T>
std::set<std::pair<int, int>> Indices(const UserInterface<T>& holder) {
  // A set of (index, secret) pairs, so comparing it with an expected set ignores the order in
  // which the store iterates, and a pair stored twice would count once.
  std::set<std::pair<int, int>> out;
  for (const auto& entry : holder.GetEvkMap()) out.emplace(entry.first.index, entry.first.secret);
  return out;
}

// Prime layouts of the tiny set (2 terminal, 3 main, 2 aux): the whole pool
// (numQ 5, alpha 2: digits {0,1} {2,3} {4}), fewer terminal primes (the key
// starts at pool limb 1), fewer main primes (aux limbs read past skipped
// main limbs), one aux prime (one digit per limb) and a single Q prime.
const std::vector<NPInfo>& TinyLayouts() {
  // Built once and shared by every test that walks it. The sixth layout has no terminal primes, so
  // the key's Q part is main primes only. The widest layout comes first, which is why the rotation
  // makers below are called with regenerate set.
  static const std::vector<NPInfo> layouts = {NPInfo(3, 2, 2), NPInfo(3, 1, 2), NPInfo(1, 2, 2),
                                              NPInfo(2, 2, 1), NPInfo(0, 1, 1), NPInfo(2, 0, 2)};
  return layouts;
}

// Each test gets a fresh tiny setup and an unseeded holder, and reads the native secret's
// coefficients once, so every equation check uses the same secret.
template <typename T>
class UserInterfaceKeysTest : public ::testing::Test {
 protected:
  // holder_ is built from s_ and coeffs_ from both; members initialize in declaration order, so s_
  // must stay declared above holder_.
  UserInterfaceKeysTest() : s_(testing::TinyArgs<T>()), holder_(s_.Holder()) {
    coeffs_ = SecretCoefficients(s_, *holder_, s_.parameter->NativeSecretId());
  }

  int Slots() const { return s_.parameter->GetMaxNumSlots(); }
  // Widened to 64 bits before doubling, so 2N cannot overflow an int; 2N - 1 is the conjugation's
  // Galois element and the modulus for the powers of five on the standard ring.
  uint64_t TwoN() const { return 2 * static_cast<uint64_t>(s_.N()); }
  // The secret the rows of a rotation-by-r key are encrypted under: the coefficients acted on by
  // 5^(S - r) mod 2N, with S the slot count, so r = 1 uses exponent S - 1.
  std::vector<int64_t> Rotated(int rotation) const {
    return Automorphism(coeffs_, PowerOfFive(Slots() - rotation, TwoN()));
  }

  // The setup owns the parameters and context that the holder is built over.
  ClientSetup<T> s_;
  std::unique_ptr<UserInterface<T>> holder_;
  // The native secret's signed coefficients, used as the plain value in every row equation.
  std::vector<int64_t> coeffs_;
};
// Each test runs once for each word type in the list; the bit sizes chosen elsewhere depend on
// whether the word is 32 or 64 bits.
TYPED_TEST_SUITE(UserInterfaceKeysTest, testing::WordTypes);

// Every coefficient must be -1, 0 or 1, and the number of nonzero ones must equal the dense
// Hamming weight the parameters give.
TYPED_TEST(UserInterfaceKeysTest, SecretIsTernaryWithItsWeight) {
  int weight = 0;
  for (int64_t c : this->coeffs_) {
    EXPECT_LE(std::llabs(c), 1);
    weight += c != 0;
  }
  EXPECT_EQ(weight, this->s_.parameter->GetDenseHammingWeight());
}

// ExpectKeyRows takes the secret the rows are encrypted under first and the value they encrypt
// second. The multiplication key encrypts s^2 under s, the conjugation key encrypts s under
// conj(s), a rotation key encrypts s under rotated s, and a rotated-multiplication key encrypts
// s^2 under rotated s.
TYPED_TEST(UserInterfaceKeysTest, EveryKindSatisfiesItsRowEquationOnEveryLayout) {
  auto& s = this->s_;
  auto& holder = *this->holder_;
  // s * s in the negacyclic ring, reduced mod X^N + 1; this is what a multiplication key encrypts.
  const auto square = NegacyclicProduct(this->coeffs_, this->coeffs_);
  // Galois element 2N - 1 maps X to X^(2N-1), which is X^-1 modulo X^N + 1.
  const auto conjugate = Automorphism(this->coeffs_, this->TwoN() - 1);
  for (const NPInfo& np : TinyLayouts()) {
    SCOPED_TRACE(::testing::Message()
                 << "np (" << np.num_main << ", " << np.num_ter << ", " << np.num_aux << ")");
    // The secret in NTT form over exactly this layout's primes, so each layout compares against
    // its own limbs.
    const auto plain = ToNttForm(s, this->coeffs_, np);
    {
      SCOPED_TRACE("multiplication");
      // The same index is reused on every layout; making a multiplication key replaces any stored
      // one, as the remaking test shows, so NativeKey reads the new key.
      holder.PrepareMultiplicationKey(EvkMap<TypeParam>::kMultiplicationKeyIndex, np);
      ExpectKeyRows(s, NativeKey(holder, EvkMap<TypeParam>::kMultiplicationKeyIndex), plain,
                    ToNttForm(s, square, np));
    }
    {
      SCOPED_TRACE("conjugation");
      holder.PrepareConjugationKey(EvkMap<TypeParam>::kConjugationKeyIndex, np);
      ExpectKeyRows(s, NativeKey(holder, EvkMap<TypeParam>::kConjugationKeyIndex),
                    ToNttForm(s, conjugate, np), plain);
    }
    for (int rotation : {1, 2, this->Slots() - 1}) {
      SCOPED_TRACE(::testing::Message() << "rotation " << rotation);
      const auto rotated = ToNttForm(s, this->Rotated(rotation), np);
      // Regenerate must be true here: the first layout covers the later, smaller ones, and without
      // it the maker would keep the old key and the check would read the wrong layout.
      holder.PrepareRotationKeyForNP(rotation, rotation, np, true);
      ExpectKeyRows(s, NativeKey(holder, rotation), rotated, plain);
      // A separate index from the rotation key, so making this key does not overwrite the one just
      // checked.
      const int index = EvkMap<TypeParam>::RotatedMultiplicationKeyIndex(rotation);
      holder.PrepareRotatedMultiplicationKeyForNP(index, rotation, np, true);
      ExpectKeyRows(s, NativeKey(holder, index), rotated, ToNttForm(s, square, np));
    }
  }
}

// A key made for (3, 2, 2) has numQ 5 and two aux primes; the digit count is ceil(numQ / num_aux).
TYPED_TEST(UserInterfaceKeysTest, KeysCarryTheirShapeAndMetadata) {
  auto& holder = *this->holder_;
  const NPInfo np(3, 2, 2);
  // The store is empty, so regenerate false still makes the key.
  holder.PrepareRotationKeyForNP(77, 1, np, false);
  const EvaluationKey<TypeParam>& key = NativeKey(holder, 77);
  EXPECT_EQ(key.GetNP(), np);
  EXPECT_EQ(key.GetBeta(), 3);  // ceil(5 / 2), the last digit a single limb
  EXPECT_EQ(key.GetSecretId(), this->s_.parameter->NativeSecretId());
  EXPECT_EQ(key.GetSecretAction(), 1u);
  EXPECT_EQ(key.GetScale(), 1.0);
  EXPECT_EQ(key.GetFormat(), kNttMontgomery);
  EXPECT_EQ(key.GetRingId(), this->s_.parameter->BootSecret().ring);
  // Keys made by the holder carry no parameter pointer.
  EXPECT_EQ(key.GetParameters(), nullptr);
  // numQ 4 over alpha 2: two full digits.
  holder.PrepareMultiplicationKey(5, NPInfo(2, 2, 2));
  // Four Q limbs over two aux primes give exactly two digits, with no short last digit.
  EXPECT_EQ(NativeKey(holder, 5).GetBeta(), 2);
}

// Only a seeded holder records a seed per row, and each recorded seed must expand back to exactly
// that row's uniform part.
TYPED_TEST(UserInterfaceKeysTest, SeedsAreKeptOnlyBySeededHolders) {
  auto& s = this->s_;
  const NPInfo np(3, 1, 2);
  // Unseeded: no seed is kept.
  this->holder_->PrepareMultiplicationKey(1, np);
  // The fixture's holder is unseeded, so every seed slot of its key stays empty.
  for (const auto& seed : NativeKey(*this->holder_, 1).seed_) EXPECT_FALSE(seed.has_value());

  for (prng::Backend backend :
       {prng::kShake128, prng::kShake256, prng::kAes128Ctr, prng::kAes256Ctr}) {
    SCOPED_TRACE(::testing::Message() << "backend " << backend);
    // A fresh holder per backend, so index 2 is empty each time and the key is made rather than
    // kept.
    const auto seeded = s.Holder(true, backend);
    seeded->PrepareRotationKeyForNP(2, 2, np, false);
    const EvaluationKey<TypeParam>& key = NativeKey(*seeded, 2);
    // Collecting the seeds in a set: if its size equals beta, no two rows share a seed.
    std::set<prng::Seed> distinct;
    for (int i = 0; i < key.GetBeta(); ++i) {
      const auto& info = key.seed_[static_cast<size_t>(i)];
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->backend, backend);
      distinct.insert(info->seed);
      // The buffer spans N times every prime of the layout, Q and aux together, matching the size
      // of a row's a part.
      DeviceVector<TypeParam> a(s.N() * np.GetNumTotal());
      // Re-expanding the recorded seed must give the stored a words exactly, so the seed alone is
      // enough to rebuild each row's uniform part.
      seeded->SampleRandomPolynomial(a, np, info->seed, info->backend);
      EXPECT_TRUE(std::equal(a.data(), a.data() + a.size(), key.ax_[static_cast<size_t>(i)].data()))
          << "row " << i;
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(key.GetBeta()));
  }
}

// Remaking the key at the same index keeps a single entry and draws new randomness, so its first
// words differ from the old key's.
TYPED_TEST(UserInterfaceKeysTest, RemakingAKeyReplacesItWithFreshRows) {
  auto& holder = *this->holder_;
  const NPInfo np(3, 2, 2);
  holder.PrepareMultiplicationKey(EvkMap<TypeParam>::kMultiplicationKeyIndex, np);
  // Copies eight words rather than keeping a pointer, because remaking the key may replace the
  // storage the pointer would refer to.
  const std::vector<TypeParam> first(
      NativeKey(holder, EvkMap<TypeParam>::kMultiplicationKeyIndex).ax_[0].data(),
      NativeKey(holder, EvkMap<TypeParam>::kMultiplicationKeyIndex).ax_[0].data() + 8);
  holder.PrepareMultiplicationKey(EvkMap<TypeParam>::kMultiplicationKeyIndex, np);
  // Still one entry: the second key takes the first one's place rather than being added beside it.
  EXPECT_EQ(holder.GetEvkMap().size(), 1u);
  const auto* again = NativeKey(holder, EvkMap<TypeParam>::kMultiplicationKeyIndex).ax_[0].data();
  EXPECT_FALSE(std::equal(first.begin(), first.end(), again));

  // A stored key changed by the application is remade whole: fields reset,
  // no stale seed, and the rows satisfy their equations.
  EvaluationKey<TypeParam>& stored = holder.MutableEvkMap().at(
      EvkIndex{EvkMap<TypeParam>::kMultiplicationKeyIndex, this->s_.parameter->NativeSecretId()});
  // Tampers with the stored key's scale and gives one row a seed on this unseeded holder, so that
  // stale fields would show after the remake.
  stored.SetScale(5.0);
  stored.seed_[1] = prng::SeedInfo{prng::Seed{}, prng::kShake128};
  // The remake must reset the scale to 1, leave every seed slot empty and still satisfy the
  // multiplication equation.
  holder.PrepareMultiplicationKey(EvkMap<TypeParam>::kMultiplicationKeyIndex, np);
  const EvaluationKey<TypeParam>& remade =
      NativeKey(holder, EvkMap<TypeParam>::kMultiplicationKeyIndex);
  EXPECT_EQ(remade.GetScale(), 1.0);
  for (const auto& seed : remade.seed_) EXPECT_FALSE(seed.has_value());
  ExpectKeyRows(this->s_, remade, ToNttForm(this->s_, this->coeffs_, np),
                ToNttForm(this->s_, NegacyclicProduct(this->coeffs_, this->coeffs_), np));
}

// A rotation maker skips the call when the stored key's layout covers the request, unless
// regenerate is set; a request beyond the stored layout, or a regenerate, replaces the key with
// one of exactly the requested layout.
TYPED_TEST(UserInterfaceKeysTest, RotationMakersKeepACoveringKeyUnlessRegenerating) {
  auto& holder = *this->holder_;
  const int index = 3;
  holder.PrepareRotationKeyForNP(index, 3, NPInfo(2, 2, 2), false);
  // Copies the first 16 words of row 0's a part, to tell a kept key from a remade one.
  const auto first_words = [&](int at) {
    const TypeParam* a = NativeKey(holder, at).ax_[0].data();
    return std::vector<TypeParam>(a, a + 16);
  };
  const std::vector<TypeParam> before = first_words(index);
  // Contained layouts: nothing happens.
  for (const NPInfo& np : {NPInfo(2, 2, 2), NPInfo(1, 2, 2), NPInfo(2, 1, 1)}) {
    holder.PrepareRotationKeyForNP(index, 3, np, false);
    EXPECT_EQ(NativeKey(holder, index).GetNP(), NPInfo(2, 2, 2));
    EXPECT_EQ(first_words(index), before);
  }
  // The same layout regenerated: fresh rows.
  holder.PrepareRotationKeyForNP(index, 3, NPInfo(2, 2, 2), true);
  EXPECT_NE(first_words(index), before);
  // More main primes: replaced.
  holder.PrepareRotationKeyForNP(index, 3, NPInfo(3, 2, 2), false);
  EXPECT_EQ(NativeKey(holder, index).GetNP(), NPInfo(3, 2, 2));
  // Regenerate: replaced even when covered.
  holder.PrepareRotationKeyForNP(index, 3, NPInfo(1, 1, 1), true);
  EXPECT_EQ(NativeKey(holder, index).GetNP(), NPInfo(1, 1, 1));
  // The rotated-multiplication maker has the same test.
  const int rm = EvkMap<TypeParam>::RotatedMultiplicationKeyIndex(3);
  holder.PrepareRotatedMultiplicationKeyForNP(rm, 3, NPInfo(3, 2, 2), false);
  const std::vector<TypeParam> rm_before = first_words(rm);
  // (3, 1, 2) is covered by the stored (3, 2, 2), so the rotated-multiplication maker keeps its
  // key too.
  holder.PrepareRotatedMultiplicationKeyForNP(rm, 3, NPInfo(3, 1, 2), false);
  EXPECT_EQ(first_words(rm), rm_before);
  EXPECT_EQ(NativeKey(holder, rm).GetNP(), NPInfo(3, 2, 2));
}

TYPED_TEST(UserInterfaceKeysTest, BasicKeysAreTheDefaultKeysAndTheDenseSparsePair) {
  auto& s = this->s_;
  const auto holder = HolderWithBasicKeys(s);
  const Parameter<TypeParam>& p = *s.parameter;
  const SecretId native = p.NativeSecretId();
  // Exactly four keys, all filed under the native secret, including the dense-to-sparse and
  // sparse-to-dense ones.
  EXPECT_EQ(Indices(*holder),
            (std::set<std::pair<int, int>>{{EvkMap<TypeParam>::kMultiplicationKeyIndex, native},
                                           {EvkMap<TypeParam>::kConjugationKeyIndex, native},
                                           {EvkMap<TypeParam>::kDenseToSparseKeyIndex, native},
                                           {EvkMap<TypeParam>::kSparseToDenseKeyIndex, native}}));
  // The basic keys use the default layout for the largest main count a default key allows for the
  // native secret.
  const KeySwitchConfig c = p.DefaultKeySwitchConfigForMain(p.DefaultKeyMaxMain(native), native);
  const NPInfo np(c.num_main, c.num_ter, c.num_aux);
  EXPECT_EQ(NativeKey(*holder, EvkMap<TypeParam>::kMultiplicationKeyIndex).GetNP(), np);
  EXPECT_EQ(NativeKey(*holder, EvkMap<TypeParam>::kConjugationKeyIndex).GetNP(), np);
  // Making the basic keys also leaves the holder with the sparse secret.
  EXPECT_TRUE(holder->HasSecret(p.SparseSecretId()));
  EXPECT_TRUE(holder->HasMultiplicationKey(native));

  // Regeneration replaces every basic key and keeps the others.
  holder->PrepareRotationKeyForNP(1, 1, NPInfo(1, 1, 1), false);
  // Snapshots eight words of row 0 of every stored key, keyed by index.
  std::map<int, std::vector<TypeParam>> before;
  for (const auto& entry : holder->GetEvkMap()) {
    const TypeParam* a = entry.second.ax_[0].data();
    before[entry.first.index] = std::vector<TypeParam>(a, a + 8);
  }
  holder->RegenerateSwitchingKeys(native);
  // Five entries, the four basic keys and the rotation key, which also shows that index 1 is not
  // one of the basic indices.
  EXPECT_EQ(holder->GetEvkMap().size(), 5u);
  for (const auto& entry : holder->GetEvkMap()) {
    const TypeParam* a = entry.second.ax_[0].data();
    // Words equal to the snapshot exactly when the index is 1: every basic key got fresh rows and
    // the rotation key was kept as it was.
    EXPECT_EQ(std::vector<TypeParam>(a, a + 8) == before.at(entry.first.index),
              entry.first.index == 1)
        << entry.first.index;
  }
  // The secret is read again after regeneration, and the new multiplication key must still satisfy
  // its equation against it.
  const auto coeffs = SecretCoefficients(s, *holder, native);
  ExpectKeyRows(s, NativeKey(*holder, EvkMap<TypeParam>::kMultiplicationKeyIndex),
                ToNttForm(s, coeffs, np), ToNttForm(s, NegacyclicProduct(coeffs, coeffs), np));
}

// On the conjugate-invariant ring the basic keys leave out the conjugation key, leaving three
// entries.
TYPED_TEST(UserInterfaceKeysTest, ConjugateInvariantBasicKeysHaveNoConjugationKey) {
  ClientSetup<TypeParam> s(testing::TinyArgs<TypeParam>(kConjugateInvariant));
  const auto holder = HolderWithBasicKeys(s);
  const SecretId native = s.parameter->NativeSecretId();
  EXPECT_EQ(Indices(*holder),
            (std::set<std::pair<int, int>>{{EvkMap<TypeParam>::kMultiplicationKeyIndex, native},
                                           {EvkMap<TypeParam>::kDenseToSparseKeyIndex, native},
                                           {EvkMap<TypeParam>::kSparseToDenseKeyIndex, native}}));
  const auto coeffs = SecretCoefficients(s, *holder, native);
  const NPInfo np = NativeKey(*holder, EvkMap<TypeParam>::kMultiplicationKeyIndex).GetNP();
  const auto plain = ToNttForm(s, coeffs, np);
  // The square is taken in NTT form by NttSquare rather than by the negacyclic product used on the
  // standard ring.
  ExpectKeyRows(s, NativeKey(*holder, EvkMap<TypeParam>::kMultiplicationKeyIndex), plain,
                testing::NttSquare(s, plain, np));
}

// Rotation keys on the conjugate-invariant ring against the automorphism
// X -> X^g, g = 5^(N - r) mod 4N, applied to the secret's coefficients; the
// rotated multiplication key switches from the rotated secret to the
// ring's own square.
TYPED_TEST(UserInterfaceKeysTest, ConjugateInvariantRotationKeysRowEquation) {
  ClientSetup<TypeParam> s(testing::TinyArgs<TypeParam>(kConjugateInvariant));
  const auto holder = s.Holder();
  const auto coeffs = SecretCoefficients(s, *holder, s.parameter->NativeSecretId());
  const int slots = s.parameter->GetMaxNumSlots();
  // On this ring the slot count equals N, so the rotation exponents below run up to N - 1.
  ASSERT_EQ(slots, s.N());
  // The powers of five are taken mod 4N on this ring, not mod 2N as on the standard ring.
  const uint64_t order = 4 * static_cast<uint64_t>(s.N());
  for (const NPInfo& np : {NPInfo(3, 2, 2), NPInfo(2, 2, 1), NPInfo(1, 2, 2)}) {
    SCOPED_TRACE(::testing::Message()
                 << "np (" << np.num_main << ", " << np.num_ter << ", " << np.num_aux << ")");
    const auto plain = ToNttForm(s, coeffs, np);
    for (int rotation : {1, 2, 5, slots - 1}) {
      SCOPED_TRACE(::testing::Message() << "rotation " << rotation);
      const uint64_t g = PowerOfFive(slots - rotation, order);
      const auto rotated = ToNttForm(s, testing::ConjugateInvariantAutomorphism(coeffs, g), np);
      // Regenerate is true for the same reason as on the standard ring: the first layout covers
      // the later ones.
      holder->PrepareRotationKeyForNP(rotation, rotation, np, true);
      ExpectKeyRows(s, NativeKey(*holder, rotation), rotated, plain);
      const int index = EvkMap<TypeParam>::RotatedMultiplicationKeyIndex(rotation);
      holder->PrepareRotatedMultiplicationKeyForNP(index, rotation, np, true);
      ExpectKeyRows(s, NativeKey(*holder, index), rotated, testing::NttSquare(s, plain, np));
    }
  }
}

// Level -1 gives the layout of level -1 with the SSE aux count. Each level from 0 to the top gives
// the default key-switch layout for the most main primes up to that level.
TYPED_TEST(UserInterfaceKeysTest, GetNPForEvkGivesTheDefaultLayoutOfALevel) {
  const Parameter<TypeParam>& p = *this->s_.parameter;
  const auto& holder = *this->holder_;
  EXPECT_EQ(holder.GetNPForEvk(-1), p.LevelToNP(-1, p.GetSSENumAux()));
  for (int level = 0; level <= p.max_level_; ++level) {
    const KeySwitchConfig c =
        p.DefaultKeySwitchConfigForMain(p.MaxMainUpToLevel(level), p.NativeSecretId());
    EXPECT_EQ(holder.GetNPForEvk(level), NPInfo(c.num_main, c.num_ter, c.num_aux));
  }
}

// Mid-sized ring: the equations hold with real transforms and more digits.
TYPED_TEST(UserInterfaceKeysTest, MidRingRotationKeyRowEquation) {
  // A larger ring with an AES-128-CTR seeded holder, so the check runs the real transforms and
  // more digits.
  ClientSetup<TypeParam> s(testing::MidArgs<TypeParam>());
  const auto holder = s.Holder(true, prng::kAes128Ctr);
  const auto coeffs = SecretCoefficients(s, *holder, s.parameter->NativeSecretId());
  const NPInfo np(5, 2, 2);  // numQ 7 over 2 aux primes: 4 digits
  const int slots = s.parameter->GetMaxNumSlots();
  const int rotation = 37;
  // Rotation 37 is checked against the secret acted on by 5^(S - 37) mod 2N, as in the fixture's
  // Rotated.
  holder->PrepareRotationKeyForNP(rotation, rotation, np, false);
  ExpectKeyRows(s, NativeKey(*holder, rotation),
                ToNttForm(s, Automorphism(coeffs, PowerOfFive(slots - rotation, 2 * s.N())), np),
                ToNttForm(s, coeffs, np));
}

// ---- Modulus budget and the tightest-key record -------------------------

template <typename T>
double LogPQ(const Parameter<T>& p, const NPInfo& np) {
  // log2 of the layout's Q primes, which GetPrimeVector gives with the aux count set to zero, plus
  // log2 of its first num_aux aux primes, summed in double in the current floating-point
  // environment.
  double log_q = 0;
  for (T q : p.GetPrimeVector(NPInfo(np.num_main, np.num_ter, 0))) log_q += std::log2(double(q));
  double log_p = 0;
  for (int k = 0; k < np.num_aux; ++k) log_p += std::log2(double(p.aux_primes_[size_t(k)]));
  return log_q + log_p;
}

// The budget check and the record, on a set whose native budget is exactly
// the logPQ of the (3, 2, 2) layout.
template <typename T>
class KeyBudgetTest : public ::testing::Test {
 protected:
  // Builds the tiny parameters once only to read their primes, then sets the budget to the
  // layout's logPQ plus the offset: 0 puts the budget exactly at the key's size, and -0.01 puts it
  // 0.01 bits below.
  static testing::ParameterArgs<T> Args(double offset, const NPInfo& np = NPInfo(3, 2, 2)) {
    testing::ParameterArgs<T> args = testing::TinyArgs<T>();
    const Parameter<T> probe = args.Build();
    args.max_log_pq = LogPQ(probe, np) + offset;
    return args;
  }
};
TYPED_TEST_SUITE(KeyBudgetTest, testing::WordTypes);

// The budget check refuses only a logPQ strictly above the budget, so a key of exactly the
// budget's size is made.
TYPED_TEST(KeyBudgetTest, ExactEqualityPasses) {
  ClientSetup<TypeParam> s(this->Args(0.0));
  const auto holder = s.Holder();
  holder->PrepareMultiplicationKey(1, NPInfo(3, 2, 2));
  EXPECT_EQ(holder->GetEvkMap().size(), 1u);
}

TYPED_TEST(KeyBudgetTest, RecordReplacesOnlyOnStrictlyLessHeadroom) {
  ClientSetup<TypeParam> s(this->Args(0.0));
  const Parameter<TypeParam>& p = *s.parameter;
  const auto holder = s.Holder();
  const double budget = p.GetMaxLogPQ(p.NativeSecretId());
  // Captures what an empty rotation request prints and drops everything up to the first newline.
  // With no newline, find returns npos and npos + 1 wraps to 0, so the whole output is kept and
  // empty output stays empty.
  const auto record = [&]() {
    ::testing::internal::CaptureStdout();
    holder->PrepareRotationKey(EvkRequest(), p.NativeSecretId(), false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    return out.substr(out.find('\n') + 1);
  };
  // The record line prints logPQ and the budget with one decimal and names the index of the
  // tightest key.
  const auto line = [&](const NPInfo& np, int index) {
    return fmt::format(
        "[KSK] tightest KSK modulus across all keys: logPQ = {:.1f} bits (ring budget {:.1f} "
        "bits, key {})\n",
        LogPQ(p, np), budget, index);
  };
  EXPECT_EQ(record(), "");  // nothing recorded yet
  // The first key made becomes the record, since nothing was recorded before it.
  holder->PrepareRotationKeyForNP(1, 1, NPInfo(1, 1, 1), false);
  EXPECT_EQ(record(), line(NPInfo(1, 1, 1), 1));
  // (3, 1, 2) has a larger logPQ than (1, 1, 1), so less headroom, and it replaces the record.
  holder->PrepareMultiplicationKey(-22222222, NPInfo(3, 1, 2));  // less headroom
  EXPECT_EQ(record(), line(NPInfo(3, 1, 2), -22222222));
  // Fewer primes mean more headroom, so the record is kept.
  holder->PrepareRotationKeyForNP(2, 2, NPInfo(2, 1, 1), false);  // more headroom
  EXPECT_EQ(record(), line(NPInfo(3, 1, 2), -22222222));
  // The same layout gives equal headroom; the record changes only on strictly less, so the earlier
  // key stays.
  holder->PrepareConjugationKey(7, NPInfo(3, 1, 2));  // equal headroom
  EXPECT_EQ(record(), line(NPInfo(3, 1, 2), -22222222));
  // The budget equals this layout's logPQ, so the headroom is zero, which is less than any other
  // layout's, and it becomes the record.
  holder->PrepareConjugationKey(8, NPInfo(3, 2, 2));  // exactly at the budget
  EXPECT_EQ(record(), line(NPInfo(3, 2, 2), 8));
}

TYPED_TEST(KeyBudgetTest, JustAboveTheBudgetFailsWithBothValues) {
  // The budget is 0.01 bits below the (3, 2, 2) key's logPQ, so making that key must fail.
  ClientSetup<TypeParam> s(this->Args(-0.01));
  const Parameter<TypeParam>& p = *s.parameter;
  const auto holder = s.Holder();
  const SecretDescriptor& d = p.GetSecret(p.NativeSecretId());
  // The message names the ring by N and the log of its degree.
  const std::string ring = fmt::format("N{}", p.log_degree_);
  // The whole pool is the top level; a layout of no level is named by its
  // counts.
  const int top = p.NPToLevelNoFail(NPInfo(3, 2, 0));
  ASSERT_EQ(top, p.max_level_);
  // num_q is 3 main plus 2 terminal = 5, num_aux is 2 and beta is ceil(5 / 2) = 3; both bit counts
  // are printed to two decimals.
  EXPECT_FAIL(
      holder->PrepareMultiplicationKey(1, NPInfo(3, 2, 2)),
      fmt::format("KSK modulus too large: key for multiplication on {} at level {} uses "
                  "logPQ = {:.2f} bits > budget {:.2f} bits of its {} encryption secret "
                  "(h = {}) (num_q = 5, num_aux = 2, beta = 3)",
                  ring, top, LogPQ(p, NPInfo(3, 2, 2)), d.max_log_pq, ring, d.hamming_weight));
}

TYPED_TEST(KeyBudgetTest, LayoutOfNoLevelIsNamedByItsCounts) {
  // No terminal primes, so no level has this Q part; the budget is set 0.01 bits below this
  // layout's own logPQ.
  const NPInfo np(3, 0, 2);
  ClientSetup<TypeParam> s(this->Args(-0.01, np));
  const Parameter<TypeParam>& p = *s.parameter;
  ASSERT_LT(p.NPToLevelNoFail(np), 0);
  const SecretDescriptor& d = p.GetSecret(p.NativeSecretId());
  const std::string ring = fmt::format("N{}", p.log_degree_);
  const auto holder = s.Holder();
  // With no level to name, the message gives "3 main, 0 terminal"; num_q is 3 and beta is ceil(3 /
  // 2) = 2.
  EXPECT_FAIL(holder->PrepareRotationKeyForNP(3, 3, np, false),
              fmt::format("KSK modulus too large: key for rotation 3 on {} at prime layout (3 "
                          "main, 0 terminal) uses logPQ = {:.2f} bits > budget {:.2f} bits of its "
                          "{} encryption secret (h = {}) (num_q = 3, num_aux = 2, beta = 2)",
                          ring, LogPQ(p, np), d.max_log_pq, ring, d.hamming_weight));
}

// ---- Refusals -----------------------------------------------------------

template <typename T>
class UserInterfaceKeysDeathTest : public UserInterfaceKeysTest<T> {};
// The death tests derive from the keys fixture, so each gets the same tiny setup, unseeded holder
// and secret.
TYPED_TEST_SUITE(UserInterfaceKeysDeathTest, testing::WordTypes);

TYPED_TEST(UserInterfaceKeysDeathTest, RefusedArguments) {
  using T = TypeParam;
  auto& holder = *this->holder_;
  const Parameter<T>& p = *this->s_.parameter;
  const SecretId native = p.NativeSecretId();
  const int slots = p.GetMaxNumSlots();
  const NPInfo np(3, 2, 2);
  // The layout (3, 2, 2) has 7 primes, so np_buffer has the size PrepareEvk expects and
  // short_buffer is one limb short.
  DeviceVector<T> short_buffer(this->s_.N() * 6);
  DeviceVector<T> np_buffer(this->s_.N() * 7);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"num_aux 0", [&] { holder.PrepareMultiplicationKey(1, NPInfo(3, 2, 0)); },
       "PrepareEvk: num_aux must be positive"},
      {"num_aux 0 rotation", [&] { holder.PrepareRotationKeyForNP(1, 0, NPInfo(1, 1, 0), false); },
       "PrepareEvk: num_aux must be positive"},
      {"num_aux 0 direct",
       [&] {
         // Called with no aux primes and a buffer too large for the two-limb layout, this reports
         // the aux count, so that check comes before the size checks.
         holder.PrepareEvk(1, NPInfo(1, 1, 0), np_buffer, np_buffer, native, p.GetSecret(native),
                           "x");
       },
       "PrepareEvk: num_aux must be positive"},
      {"too many main", [&] { holder.PrepareConjugationKey(1, NPInfo(4, 2, 2)); },
       "Invalid number of main primes"},
      {"too many aux", [&] { holder.PrepareRotationKeyForNP(1, 1, NPInfo(1, 1, 3), false); },
       "Invalid number of aux primes (np)"},
      {"rotation 0", [&] { holder.PrepareRotationKeyForNP(1, 0, np, false); },
       "Invalid rotation index 0"},
      {"rotation S", [&] { holder.PrepareRotationKeyForNP(1, slots, np, true); },
       fmt::format("Invalid rotation index {}", slots)},
      {"rotated mult rotation -1",
       [&] { holder.PrepareRotatedMultiplicationKeyForNP(1, -1, np, false); },
       "Invalid rotation index -1"},
      {"encryption secret size",
       [&] { holder.PrepareEvk(1, np, short_buffer, np_buffer, native, p.GetSecret(native), "x"); },
       "PrepareEvk: encryption secret is not sized correctly"},
      {"both sizes wrong",
       [&] {
         // With both buffers wrong only the encryption secret is named, so it is checked before
         // the target secret.
         holder.PrepareEvk(1, np, short_buffer, short_buffer, native, p.GetSecret(native), "x");
       },
       "PrepareEvk: encryption secret is not sized correctly"},
      {"target secret size",
       [&] { holder.PrepareEvk(1, np, np_buffer, short_buffer, native, p.GetSecret(native), "x"); },
       "PrepareEvk: target secret is not sized correctly"},
      {"regenerate sparse", [&] { holder.RegenerateSwitchingKeys(p.SparseSecretId()); },
       "RegenerateSwitchingKeys: unknown secret handle"},
  };
  // Each case must fail with exactly its message; the trace names which case failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.call(), c.message);
  }
}

TYPED_TEST(UserInterfaceKeysDeathTest, ConjugationOnTheConjugateInvariantRing) {
  ClientSetup<TypeParam> s(testing::TinyArgs<TypeParam>(kConjugateInvariant));
  const auto holder = s.Holder();
  // Conjugation is refused on this ring with the Permute message.
  EXPECT_FAIL(holder->PrepareConjugationKey(1, NPInfo(1, 1, 1)),
              "Permute: conjugation is the identity on the conjugate-invariant ring");
}

TYPED_TEST(UserInterfaceKeysDeathTest, GetNPForEvkBeyondTheDefaultBudget) {
  // A budget for the terminal primes, the default aux primes and one main
  // prime only.
  testing::ParameterArgs<TypeParam> args = testing::TinyArgs<TypeParam>();
  const Parameter<TypeParam> probe = args.Build();
  // The budget fits the terminal primes, the default aux primes and one main prime, plus 0.5 bits,
  // which is less than a second main prime needs, so the top level cannot get its default key.
  args.max_log_pq = LogPQ(probe, NPInfo(1, 2, probe.default_num_aux_)) + 0.5;
  ClientSetup<TypeParam> s(args);
  const auto holder = s.Holder();
  const int level = s.parameter->max_level_;
  EXPECT_FAIL(holder->GetNPForEvk(level),
              fmt::format("GetNPForEvk: level {} needs {} main primes but the default-key budget "
                          "allows 1",
                          level, s.parameter->MaxMainUpToLevel(level)));
}

// A short base without aux primes cannot carry a dense-to-sparse key: the
// key holder refuses it when it makes its basic keys.
TYPED_TEST(UserInterfaceKeysDeathTest, ShortBaseWithoutAuxPrimes) {
  testing::ParameterArgs<TypeParam> args = testing::TinyArgs<TypeParam>();
  // A short base equal to the first level leaves the SSE layout with no aux primes, which the
  // assertion below confirms.
  args.additional_base = args.levels[0];
  ClientSetup<TypeParam> s(args);
  ASSERT_EQ(s.parameter->GetSSENumAux(), 0);
  // Building the holder with its basic keys reaches the dense-to-sparse key and fails on the aux
  // count.
  EXPECT_FAIL(HolderWithBasicKeys(s), "PrepareEvk: num_aux must be positive");
}

// The key maker's schedule: every row expanded once (alone while whole
// rounds of rows remain, over all workers after), every limb made once and
// only after its row's expansion, and no worker index used by two threads
// at once.
TEST(KeyRowScheduleTest, EveryLimbOnceAfterItsRowAndWorkersExclusive) {
  // The cases include zero workers, zero limbs, zero rows and more workers than rows, so each edge
  // of the split is exercised.
  struct Case {
    int rows, limbs, workers;
  };
  const Case cases[] = {{23, 24, 8}, {3, 24, 8}, {8, 3, 8}, {17, 2, 4}, {5, 7, 1},
                        {1, 5, 0},   {4, 0, 2},  {0, 3, 4}, {9, 1, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "rows " << c.rows << " limbs " << c.limbs << " workers " << c.workers);
    // A worker count below 1 is expected to behave as 1.
    const int workers = std::max(1, c.workers);
    const int rows = std::max(0, c.rows);
    std::mutex mutex;
    std::vector<int> expand_threads(static_cast<size_t>(rows), 0);
    std::vector<int> expanded(static_cast<size_t>(rows), 0);
    // One counter per (row, limb) pair, at row * limbs + limb, so each limb made twice or not at
    // all shows up.
    std::vector<int> made(static_cast<size_t>(rows * std::max(0, c.limbs)), 0);
    // One flag per worker index; exchange(1) returns 1 when another thread already holds that
    // index, which is how sharing is caught.
    std::vector<std::atomic<int>> busy(static_cast<size_t>(workers));
    bool early = false, shared = false, out_of_range = false;
    client_internal::ForEachKeyRowLimb(
        c.rows, c.limbs, c.workers,
        [&](int row, int threads) {
          const std::lock_guard<std::mutex> lock(mutex);
          expand_threads[static_cast<size_t>(row)] = threads;
          ++expanded[static_cast<size_t>(row)];
        },
        [&](int row, int limb, int worker) {
          // An out-of-range worker is flagged and returns before it could index past busy.
          if (worker < 0 || worker >= workers) {
            out_of_range = true;
            return;
          }
          if (busy[static_cast<size_t>(worker)].exchange(1) != 0) shared = true;
          {
            const std::lock_guard<std::mutex> lock(mutex);
            // At the moment a limb is made, its row must have been expanded exactly once.
            if (expanded[static_cast<size_t>(row)] != 1) early = true;
            ++made[static_cast<size_t>(row * c.limbs + limb)];
          }
          busy[static_cast<size_t>(worker)].store(0);
        });
    EXPECT_FALSE(early);
    EXPECT_FALSE(shared);
    EXPECT_FALSE(out_of_range);
    // Rows rounded down to a whole number of rounds. With 23 rows and 8 workers whole is 16: rows
    // 0 to 15 expand alone and rows 16 to 22 get all 8 workers. With 3 rows and 8 workers whole is
    // 0, so every row gets 8.
    const int whole = rows / workers * workers;
    for (int row = 0; row < rows; ++row) {
      EXPECT_EQ(expanded[static_cast<size_t>(row)], 1) << "row " << row;
      EXPECT_EQ(expand_threads[static_cast<size_t>(row)], row < whole ? 1 : workers)
          << "row " << row;
    }
    for (size_t k = 0; k < made.size(); ++k) EXPECT_EQ(made[k], 1) << "limb call " << k;
  }
}

// Without an expansion the schedule is one pool of (row, limb) tasks: every
// limb once, worker indices in range and never shared at once, and no
// thread beyond the workers (at most min(workers, tasks) indices in use).
TEST(KeyRowScheduleTest, WithoutExpansionEveryLimbOnceFromOnePool) {
  struct Case {
    int rows, limbs, workers;
  };
  const Case cases[] = {{23, 24, 8}, {3, 24, 8}, {8, 3, 2}, {1, 5, 0},
                        {2, 1, 16},  {4, 0, 2},  {0, 3, 4}, {5, 7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "rows " << c.rows << " limbs " << c.limbs << " workers " << c.workers);
    const int workers = std::max(1, c.workers);
    const int rows = std::max(0, c.rows);
    const int limbs = std::max(0, c.limbs);
    std::mutex mutex;
    std::vector<int> made(static_cast<size_t>(rows * limbs), 0);
    std::vector<std::atomic<int>> busy(static_cast<size_t>(workers));
    std::set<int> used;
    bool shared = false, out_of_range = false;
    // A null expansion callback gives one pool of (row, limb) tasks.
    client_internal::ForEachKeyRowLimb(c.rows, c.limbs, c.workers, nullptr,
                                       [&](int row, int limb, int worker) {
                                         // Rows and limbs are range-checked here too, since no
                                         // expansion callback vouches for them.
                                         if (worker < 0 || worker >= workers || row < 0 ||
                                             row >= rows || limb < 0 || limb >= limbs) {
                                           out_of_range = true;
                                           return;
                                         }
                                         if (busy[static_cast<size_t>(worker)].exchange(1) != 0) {
                                           shared = true;
                                         }
                                         {
                                           const std::lock_guard<std::mutex> lock(mutex);
                                           ++made[static_cast<size_t>(row * limbs + limb)];
                                           used.insert(worker);
                                         }
                                         busy[static_cast<size_t>(worker)].store(0);
                                       });
    EXPECT_FALSE(shared);
    EXPECT_FALSE(out_of_range);
    // No more worker indices than there are workers or tasks: 2 rows of 1 limb with 16 workers use
    // at most 2, and zero tasks allow 1 through the max.
    EXPECT_LE(used.size(), static_cast<size_t>(std::min(workers, std::max(1, rows * limbs))));
    for (size_t k = 0; k < made.size(); ++k) EXPECT_EQ(made[k], 1) << "limb call " << k;
  }
}

// The Box-Muller step of the error sampler on draw pairs whose values were
// computed once with Python's math module: the clamp at both ends of u1, a
// zero cosine, both signs.
TEST(ErrorDrawsTest, BoxMullerOfKnownPairs) {
  struct Case {
    uint64_t r1, r2;
    int32_t error;
  } cases[] = {
      {0, 0, 19},  // 19.200000000000003, the clamp
      {~uint64_t{0} - 1, 0, 0},
      {uint64_t{1} << 63, uint64_t{1} << 63, -4},  // -3.7677...
      {uint64_t{1} << 62, uint64_t{1} << 61, 4},   // 3.7677...
      {12345678901234567u, ~uint64_t{0} - 1, 12},  // 12.2349...
      {6148914691236517205u, 3689348814741910323u, 1},
      {uint64_t{1} << 60, uint64_t{3} << 62, 0},  // -1.38e-15
  };
  std::vector<uint64_t> draws;
  for (const Case& c : cases) {
    draws.push_back(c.r1);
    draws.push_back(c.r2);
  }
  // Filled with 99, a value no case expects, so an output that was never written fails.
  std::vector<int32_t> got(std::size(cases), 99);
  // Consecutive draws pair up as (r1, r2) for one error each, with sigma 3.2; the expected values
  // round to nearest with both signs, so -3.77 gives -4 and -1.38e-15 gives 0.
  client_internal::ErrorsFromDraws(draws.data(), static_cast<int>(std::size(cases)), 3.2,
                                   got.data());
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(got[k], cases[k].error) << k;
}

// One worker a CPU; the error draws share them.
TEST(KeyRowScheduleTest, OneWorkerPerCpu) {
  // Counts below 1, including -1 for an unknown count, give one worker; any other count gives that
  // many.
  const std::pair<int, int> cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {8, 8}, {64, 64}};
  for (const auto& [cpus, workers] : cases) {
    EXPECT_EQ(client_internal::KeyRowWorkers(cpus), workers) << cpus << " CPUs";
  }
}

// A key made on a thread allowed on two CPUs only (as under taskset -c 0,1)
// runs two workers beside the error draws, and its rows satisfy the
// equation as on the whole machine. Under a mask of one CPU there are not
// two to allow: the key maker then runs one worker, which the schedule's own
// tests cover with any count given.
TEST(KeyRowScheduleTest, KeyOnTwoCpusSatisfiesItsRowEquation) {
  const std::vector<int> two = testing::FirstCpus(2);
  // Skipped rather than failed when the affinity mask allows fewer than two CPUs.
  if (two.size() < 2) GTEST_SKIP() << "the affinity mask allows one CPU: no two to run the key on";
  ClientSetup<uint64_t> s(testing::MidArgs<uint64_t>());
  const auto holder = s.Holder(true, prng::kShake128);
  const auto coeffs = SecretCoefficients(s, *holder, s.parameter->NativeSecretId());
  const NPInfo np(5, 2, 2);
  testing::OnCpus(two, [&] {
    // Inside the two-CPU thread the hardware count is 2, so the key maker runs two workers.
    EXPECT_EQ(client_internal::KeyRowWorkers(prng::HardwareThreads()), 2);
    holder->PrepareMultiplicationKey(EvkMap<uint64_t>::kMultiplicationKeyIndex, np);
  });
  // The rows' uniform parts are their seeds' expansions.
  const EvaluationKey<uint64_t>& key =
      NativeKey(*holder, EvkMap<uint64_t>::kMultiplicationKeyIndex);
  // As in the seeded-holder test, each row's recorded seed must expand to exactly its a part.
  for (int i = 0; i < key.GetBeta(); ++i) {
    const auto& info = key.seed_[static_cast<size_t>(i)];
    ASSERT_TRUE(info.has_value());
    DeviceVector<uint64_t> a(s.N() * np.GetNumTotal());
    holder->SampleRandomPolynomial(a, np, info->seed, info->backend);
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.size(), key.ax_[static_cast<size_t>(i)].data()))
        << "row " << i;
  }
  ExpectKeyRows(s, NativeKey(*holder, EvkMap<uint64_t>::kMultiplicationKeyIndex),
                ToNttForm(s, coeffs, np), ToNttForm(s, NegacyclicProduct(coeffs, coeffs), np));
}

// The error draws: in row order on one thread other than the caller's, each
// row's writes visible once WaitFor returns, all finished when destroyed.
TEST(OrderedDrawsTest, RowsInOrderOnOneThreadVisibleAfterWaiting) {
  // Zero rows checks that construction and destruction work with nothing to draw.
  for (int rows : {0, 1, 23}) {
    SCOPED_TRACE(rows);
    std::vector<int> order;
    std::vector<uint64_t> values(static_cast<size_t>(rows), 0);
    std::set<std::thread::id> threads;
    {
      // A lead equal to the row count lets every row be drawn without any Release, which this test
      // never calls.
      client_internal::OrderedDraws draws(rows, rows, [&](int row) {
        order.push_back(row);
        threads.insert(std::this_thread::get_id());
        // The drawing thread writes these values without a lock; the waiters read them after
        // WaitFor, so a stale read means WaitFor does not make the write visible.
        values[static_cast<size_t>(row)] = 1000003u * static_cast<uint64_t>(row + 1);
      });
      // Waiters on other threads, each checking the rows it waited for.
      std::atomic<bool> stale{false};
      std::vector<std::thread> waiters;
      for (int w = 0; w < 4; ++w) {
        // Waiter w checks rows w % 2, w % 2 + 2 and so on, so every row is waited on by two
        // threads at once.
        waiters.emplace_back([&, w] {
          for (int row = w % 2; row < rows; row += 2) {
            draws.WaitFor(row);
            if (values[static_cast<size_t>(row)] != 1000003u * static_cast<uint64_t>(row + 1)) {
              stale = true;
            }
          }
        });
      }
      // The waiters are joined before the draws object goes out of scope; its destructor then
      // finishes any rows left.
      for (std::thread& t : waiters) t.join();
      EXPECT_FALSE(stale);
    }
    std::vector<int> expected(static_cast<size_t>(rows));
    for (int row = 0; row < rows; ++row) expected[static_cast<size_t>(row)] = row;
    EXPECT_EQ(order, expected);
    // At most one drawing thread, and none at all for zero rows, since the callback then never
    // runs.
    EXPECT_LE(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
}

// The draws run in the default floating-point environment whatever the
// constructing thread has set; that thread keeps its own.
TEST(OrderedDrawsTest, DrawsRunInTheDefaultFloatEnvironment) {
  for (const testing::FloatEnvironment& env : testing::CallerFloatEnvironments()) {
    SCOPED_TRACE(env.name);
    // The control word the caller has under this environment, to compare with after the draws.
    const uint32_t callers = testing::RunUnder(env, testing::MxcsrControl);
    std::vector<uint32_t> seen(3, 0);
    const uint32_t after = testing::RunUnder(env, [&] {
      {
        // The destructor waits for all three rows, so seen is complete once the inner scope
        // closes.
        client_internal::OrderedDraws draws(
            3, 3, [&](int row) { seen[static_cast<size_t>(row)] = testing::MxcsrControl(); });
      }
      return testing::MxcsrControl();
    });
    // Every row saw the default control word whatever environment the constructing thread had set.
    EXPECT_EQ(seen, std::vector<uint32_t>(3, prng::kMxcsrDefaultControl));
    // The caller's own control word is unchanged after the draws ran and finished.
    EXPECT_EQ(after, callers);
  }
}

// With a lead of L the draws stay at most L rows past the releases, reach
// every row as the consumer releases them one by one, and a consumer that
// stops releasing does not hold up the destructor.
TEST(OrderedDrawsTest, DrawsStayWithinTheirLeadOfTheReleases) {
  for (const int lead : {1, 3}) {
    SCOPED_TRACE(lead);
    constexpr int kRows = 12;
    std::atomic<int> released{0};
    std::atomic<int> widest{0};
    std::atomic<int> drawn{0};
    {
      client_internal::OrderedDraws draws(kRows, lead, [&](int row) {
        // How far a drawn row is ahead of the releases. Only the drawing thread writes widest, so
        // the load followed by a store is enough.
        widest = std::max(widest.load(), row + 1 - released.load());
        drawn = row + 1;
      });
      for (int row = 0; row < kRows; ++row) {
        draws.WaitFor(row);
        // Give the drawing thread time to run ahead if it may.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // With lead 3 and 4 rows released, at most 7 rows may be drawn; the minimum caps the bound
        // at the 12 rows there are.
        EXPECT_LE(drawn.load(), std::min(kRows, released.load() + lead)) << "row " << row;
        // Incremented before Release, so the drawing thread never sees a release that released
        // does not yet count, which would overstate widest.
        ++released;
        draws.Release();
      }
    }
    // Releasing the rows one by one reaches every row.
    EXPECT_EQ(drawn.load(), kRows);
    EXPECT_LE(widest.load(), lead);
  }
  // Nothing released: the destructor lets the draws finish.
  int drawn = 0;
  {
    // With lead 1 and nothing released, only row 0 may be drawn before destruction; the other four
    // are drawn while the destructor runs, so drawn reaches 5.
    client_internal::OrderedDraws draws(5, 1, [&](int row) { drawn = row + 1; });
    draws.WaitFor(0);
  }
  EXPECT_EQ(drawn, 5);
}

}  // namespace
}  // namespace talvorn
