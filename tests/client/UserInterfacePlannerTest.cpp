// The rotation-key planner: resolution per family, default keys sized for
// their largest request, sorting and thinning of exact keys, reuse and
// regeneration, and the two summary lines.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "talvorn/client/PlannerOrderInternal.h"
#include "talvorn/client/UserInterface.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::ClientSetup;

// Restores the calling thread's ambient mode when it goes out of scope.
class AmbientScope {
 public:
  explicit AmbientScope(KeyMode mode) : saved_(AmbientKeyMode()) { AmbientKeyMode() = mode; }
  ~AmbientScope() { AmbientKeyMode() = saved_; }

 private:
  KeyMode saved_;
};

// N = 8 (4 slots) over primes just below 2^bits: 1 terminal, 4 main and 5
// aux primes, levels (l main, 1 terminal) for l = 0..4, default key of 2 aux
// primes, budget 5.5 primes. The default key covers 2 main primes (levels
// 0 to 2); the level-specific layouts (main, terminal, aux) are
//   level 0: (0, 1, 2)   level 1: (1, 1, 3)   level 2: (2, 1, 2)
//   level 3: (3, 1, 1)
// (level 4 fits no key).
template <typename T>
testing::ParameterArgs<T> PlannerArgs(RingType ring = kStandard) {
  constexpr int bits = testing::kWidePrimeBits<T>;
  const std::vector<uint64_t> primes =
      testing::FindNttPrimes(bits, testing::RootOrder(3, ring), 10);
  testing::ParameterArgs<T> a;
  a.log_degree = 3;
  a.ring = ring;
  a.scale = std::ldexp(1.0, bits);
  a.levels = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}};
  a.terminal = {static_cast<T>(primes[0])};
  a.main.assign(primes.begin() + 1, primes.begin() + 5);
  a.aux.assign(primes.begin() + 5, primes.end());
  a.default_num_aux = 2;
  a.max_log_pq = 5.5 * bits;
  a.sparse_hamming_weight = 2;
  return a;
}

template <typename T>
class UserInterfacePlannerTest : public ::testing::Test {
 protected:
  UserInterfacePlannerTest() : s_(PlannerArgs<T>()), holder_(s_.Holder()) {}

  const Parameter<T>& P() const { return *s_.parameter; }
  SecretId Native() const { return P().NativeSecretId(); }

  // Runs the planner and returns what it printed.
  std::string Plan(const EvkRequest& request, bool regenerate = false) {
    ::testing::internal::CaptureStdout();
    holder_->PrepareRotationKey(request, Native(), regenerate);
    return ::testing::internal::GetCapturedStdout();
  }

  std::set<int> Indices() const {
    std::set<int> out;
    for (const auto& entry : holder_->GetEvkMap()) {
      EXPECT_EQ(entry.first.secret, Native());
      out.insert(entry.first.index);
    }
    return out;
  }

  const EvaluationKey<T>& Key(int index) const {
    return holder_->GetEvkMap().GetEvk(EvkIndex{index, Native()});
  }

  // The first words of every stored key's first row: which keys were made
  // again (fresh rows differ with overwhelming probability).
  std::map<int, std::vector<T>> FirstWords() const {
    std::map<int, std::vector<T>> out;
    for (const auto& entry : holder_->GetEvkMap()) {
      const T* a = entry.second.ax_[0].data();
      out[entry.first.index] = std::vector<T>(a, a + 16);
    }
    return out;
  }

  static int Rot(int r, int main, int ter, int aux) {
    return EvkMap<T>::RotationKeyIndexExact(r, aux, ter, main);
  }

  ClientSetup<T> s_;
  std::unique_ptr<UserInterface<T>> holder_;
};
TYPED_TEST_SUITE(UserInterfacePlannerTest, testing::WordTypes);

TYPED_TEST(UserInterfacePlannerTest, LayoutsOfTheSetAreAsDescribed) {
  const auto& p = this->P();
  const std::vector<KeySwitchConfig> expected = {
      {2, 1, 0, false}, {3, 1, 1, false}, {2, 1, 2, false}, {1, 1, 3, false}};
  for (int level = 0; level < 4; ++level) {
    EXPECT_EQ(p.ResolveKeySwitchConfig(level, kLevelSpecific, false, this->Native()),
              expected[size_t(level)])
        << "level " << level;
  }
  EXPECT_EQ(p.DefaultKeyMaxMain(this->Native()), 2);
  EXPECT_EQ(p.GetMaxNumSlots(), 4);
}

// Level-specific requests for rotation 1 at levels 1, 2 and 3 plan
// (3,1,1), (2,1,2), (1,1,3), taken largest first. (2,1,2) serves level 1
// in one digit with fewer aux primes than (1,1,3), which is left out;
// (3,1,1) needs more digits at levels 1 and 2 than the keys planned for
// them, which are kept. Taken smallest first, nothing would be left out.
TYPED_TEST(UserInterfacePlannerTest, ExactKeysAreSortedAndThinned) {
  EvkRequest request;
  for (int level : {1, 2, 3}) request.AddRequest(1, level, kLevelSpecific, -1);
  this->Plan(request);
  EXPECT_EQ(this->Indices(), (std::set<int>{this->Rot(1, 3, 1, 1), this->Rot(1, 2, 1, 2)}));
  EXPECT_EQ(this->Key(this->Rot(1, 3, 1, 1)).GetNP(), NPInfo(3, 1, 1));

  // Regeneration makes every planned key, the one left out included, and
  // replaces the stored ones.
  const auto before = this->FirstWords();
  ::testing::internal::CaptureStdout();
  this->holder_->RegenerateRotationKeys(request, this->Native());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(this->Indices(),
            (std::set<int>{this->Rot(1, 3, 1, 1), this->Rot(1, 2, 1, 2), this->Rot(1, 1, 1, 3)}));
  for (const auto& [index, address] : before) {
    EXPECT_NE(this->FirstWords().at(index), address) << index;
  }
}

// A required aux count restricts which keys may serve a request: with 3 aux
// primes required at level 1, (2,1,2) no longer serves it.
TYPED_TEST(UserInterfacePlannerTest, RequiredAuxCountKeepsTheExactKey) {
  EvkRequest request;
  request.AddRequest(1, 1, kLevelSpecific, 3);
  request.AddRequest(1, 2, kLevelSpecific, -1);
  this->Plan(request);
  EXPECT_EQ(this->Indices(), (std::set<int>{this->Rot(1, 2, 1, 2), this->Rot(1, 1, 1, 3)}));
}

TYPED_TEST(UserInterfacePlannerTest, DefaultKeyPerRotationSizedForItsLargestRequest) {
  EvkRequest request;
  request.AddRequest(2, 0, kPreferDefaultKey, -1);
  request.AddRequest(2, 2, kPreferDefaultKey, -1);
  request.AddRequest(2, 1, kPreferDefaultKey, -1);
  request.AddRequest(3, 1, kPreferDefaultKey, -1);
  this->Plan(request);
  EXPECT_EQ(this->Indices(), (std::set<int>{2, 3}));
  EXPECT_EQ(this->Key(2).GetNP(), NPInfo(2, 1, 2));
  EXPECT_EQ(this->Key(3).GetNP(), NPInfo(1, 1, 2));
}

TYPED_TEST(UserInterfacePlannerTest, DefaultKeySupersedesAnEqualExactKeyOnly) {
  EvkRequest request;
  request.AddRequest(3, 2, kPreferDefaultKey, -1);  // default (2,1,2)
  request.AddRequest(3, 2, kLevelSpecific, -1);     // exact (2,1,2): served
  request.AddRequest(1, 1, kPreferDefaultKey, -1);  // default (1,1,2)
  request.AddRequest(1, 3, kPreferDefaultKey, -1);  // (3,1,1): level 3 is beyond it
  this->Plan(request);
  EXPECT_EQ(this->Indices(), (std::set<int>{1, 3, this->Rot(1, 3, 1, 1)}));
}

// A stored default key found in the key store (not planned in this call)
// serves as well.
TYPED_TEST(UserInterfacePlannerTest, StoredDefaultKeySupersedesLaterExactKeys) {
  EvkRequest first;
  first.AddRequest(2, 2, kPreferDefaultKey, -1);
  this->Plan(first);
  EvkRequest second;
  second.AddRequest(2, 2, kLevelSpecific, -1);
  this->Plan(second);
  EXPECT_EQ(this->Indices(), (std::set<int>{2}));
}

TYPED_TEST(UserInterfacePlannerTest, RequestsOfOneLayoutShareOneKey) {
  AmbientScope ambient(kAmbient);  // stored as 0, resolved as level-specific
  EvkRequest request;
  request.AddRequest(1, 2, kLevelSpecific, -1);
  request.AddRequest(1, 2, kAmbient, -1);
  request.AddRequest(1, 2, kLevelSpecific, 2);
  ASSERT_EQ(request.AllRequests().size(), 3u);
  this->Plan(request);
  EXPECT_EQ(this->Indices(), (std::set<int>{this->Rot(1, 2, 1, 2)}));
}

TYPED_TEST(UserInterfacePlannerTest, StoredModeZeroFollowsTheAmbientModeWhenPlanned) {
  EvkRequest request;
  {
    AmbientScope ambient(kAmbient);
    request.AddRequest(1, 2, kAmbient, -1);
  }
  AmbientScope ambient(kPreferDefaultKey);
  this->Plan(request);
  EXPECT_EQ(this->Indices(), (std::set<int>{1}));
}

TYPED_TEST(UserInterfacePlannerTest, APlanRunAgainMakesNothing) {
  EvkRequest request;
  for (int level : {1, 2, 3}) request.AddRequest(1, level, kLevelSpecific, -1);
  request.AddRequest(2, 1, kPreferDefaultKey, -1);
  request.RequestRotatedMultiplicationKey(1, 3, kLevelSpecific, -1);
  request.RequestConjugationKey(3, kLevelSpecific, -1);
  const std::string first = this->Plan(request);
  const auto before = this->FirstWords();
  const std::string second = this->Plan(request);
  EXPECT_EQ(this->FirstWords(), before);
  EXPECT_EQ(second, first);
}

TYPED_TEST(UserInterfacePlannerTest, RotatedMultiplicationFamily) {
  using T = TypeParam;
  EvkRequest request;
  request.RequestRotatedMultiplicationKey(1, 1, kPreferDefaultKey, -1);
  request.RequestRotatedMultiplicationKey(1, 3, kLevelSpecific, -1);
  request.RequestRotatedMultiplicationKey(2, 2, kLevelSpecific, -1);
  this->Plan(request);
  EXPECT_EQ(this->Indices(),
            (std::set<int>{EvkMap<T>::RotatedMultiplicationKeyIndex(1),
                           EvkMap<T>::RotatedMultiplicationKeyIndexExact(1, 1, 1, 3),
                           EvkMap<T>::RotatedMultiplicationKeyIndexExact(2, 2, 1, 2)}));
  EXPECT_EQ(this->Key(EvkMap<T>::RotatedMultiplicationKeyIndex(1)).GetNP(), NPInfo(1, 1, 2));
}

// Without basic keys, a conjugation or multiplication request that the
// default key serves makes that key, as the basic keys would have it.
TYPED_TEST(UserInterfacePlannerTest, DefaultConjugationAndMultiplicationKeysWhenMissing) {
  using T = TypeParam;
  EvkRequest request;
  request.RequestConjugationKey(0, kPreferDefaultKey, -1);
  request.RequestMultiplicationKey(1, kPreferDefaultKey, -1);
  request.RequestMultiplicationKey(3, kLevelSpecific, -1);  // beyond the default key
  this->Plan(request);
  EXPECT_EQ(this->Indices(),
            (std::set<int>{EvkMap<T>::kConjugationKeyIndex, EvkMap<T>::kMultiplicationKeyIndex,
                           EvkMap<T>::MultiplicationKeyIndexExact(1, 1, 3)}));
  EXPECT_EQ(this->Key(EvkMap<T>::kConjugationKeyIndex).GetNP(), NPInfo(2, 1, 2));
  EXPECT_EQ(this->Key(EvkMap<T>::kMultiplicationKeyIndex).GetNP(), NPInfo(2, 1, 2));

  // An exact request that the stored default key serves is left out.
  EvkRequest exact;
  exact.RequestConjugationKey(2, kLevelSpecific, -1);
  const auto before = this->FirstWords();
  this->Plan(exact);
  EXPECT_EQ(this->FirstWords(), before);
}

// Conjugation is the identity on the conjugate-invariant ring: default and
// exact conjugation requests make nothing, with or without the basic keys,
// while the other families are planned as on the standard ring.
TYPED_TEST(UserInterfacePlannerTest, ConjugateInvariantRingMakesNoConjugationKey) {
  using T = TypeParam;
  constexpr int bits = testing::kWidePrimeBits<T>;
  EvkRequest request;
  request.RequestConjugationKey(0, kPreferDefaultKey, -1);
  request.RequestConjugationKey(3, kLevelSpecific, -1);
  request.RequestMultiplicationKey(1, kPreferDefaultKey, -1);
  request.AddRequest(2, 3, kLevelSpecific, -1);
  const auto plan = [&](const ClientSetup<T>& s, bool basic) {
    const auto holder =
        std::make_unique<UserInterface<T>>(s.context, false, prng::kShake128, basic, std::nullopt);
    ::testing::internal::CaptureStdout();
    holder->PrepareRotationKey(request, s.parameter->NativeSecretId(), false);
    ::testing::internal::GetCapturedStdout();
    std::set<int> indices;
    for (const auto& entry : holder->GetEvkMap()) {
      if (entry.first.secret == s.parameter->NativeSecretId()) indices.insert(entry.first.index);
    }
    return indices;
  };
  const auto is_conjugation = [](int index) {
    if (index == EvkMap<T>::kConjugationKeyIndex) return true;
    for (int main = 0; main <= 4; ++main) {
      for (int aux = 1; aux <= 5; ++aux) {
        if (index == EvkMap<T>::ConjugationKeyIndexExact(aux, 1, main)) return true;
      }
    }
    return false;
  };

  // Without basic keys: the relinearisation key the request resolves to and
  // the exact rotation key of level 3, nothing for conjugation.
  const ClientSetup<T> ci(PlannerArgs<T>(kConjugateInvariant));
  EXPECT_EQ(plan(ci, false), (std::set<int>{EvkMap<T>::kMultiplicationKeyIndex,
                                            EvkMap<T>::RotationKeyIndexExact(2, 1, 1, 3)}));

  // With the basic keys (a budget that lets the sparse-to-dense key fit).
  testing::ParameterArgs<T> roomy = PlannerArgs<T>(kConjugateInvariant);
  roomy.max_log_pq = 8.0 * bits;
  const ClientSetup<T> with_basic(roomy);
  const std::set<int> made = plan(with_basic, true);
  EXPECT_TRUE(made.count(EvkMap<T>::kMultiplicationKeyIndex));
  for (int index : made) EXPECT_FALSE(is_conjugation(index)) << index;

  // The requests are still checked.
  EvkRequest constrained;
  constrained.RequestConjugationKey(0, kLevelSpecific, 1);
  const auto holder = ci.Holder();
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(
                  holder->PrepareRotationKey(constrained, ci.parameter->NativeSecretId(), false)),
              ::testing::ExitedWithCode(1),
              talvorn::testing::LastLineIs(
                  "ERROR: PrepareRotationKey: planned conjugation aux count does not match "
                  "request constraint"));
}

TYPED_TEST(UserInterfacePlannerTest, SingleRotationForm) {
  // Rotation 0 makes nothing and still reports.
  ::testing::internal::CaptureStdout();
  this->holder_->PrepareRotationKey(0, this->Native(), -1, false, kAmbient);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[KSK] total key material: 0 keys, 0.00 GiB\n");
  EXPECT_TRUE(this->holder_->GetEvkMap().empty());
  // An explicit level.
  ::testing::internal::CaptureStdout();
  this->holder_->PrepareRotationKey(3, this->Native(), 2, false, kLevelSpecific);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(this->Indices(), (std::set<int>{this->Rot(3, 2, 1, 2)}));
}

TYPED_TEST(UserInterfacePlannerTest, SingleRotationFormAtTheHighestLevel) {
  ClientSetup<TypeParam> s(testing::TinyArgs<TypeParam>());
  const auto holder = s.Holder();
  const Parameter<TypeParam>& p = *s.parameter;
  ::testing::internal::CaptureStdout();
  holder->PrepareRotationKey(1, p.NativeSecretId(), -1, false, kLevelSpecific);
  ::testing::internal::GetCapturedStdout();
  const KeySwitchConfig c =
      p.ResolveKeySwitchConfig(p.max_level_, kLevelSpecific, false, p.NativeSecretId());
  ASSERT_EQ(holder->GetEvkMap().size(), 1u);
  EXPECT_EQ(holder->GetEvkMap().begin()->first.index,
            EvkMap<TypeParam>::RotationKeyIndexExact(1, c.num_aux, c.num_ter, c.num_main));
}

TEST(PlannerOrderTest, RotationThenLargerLayoutsThenFewerAuxPrimes) {
  // (rotation, terminal, main, aux) as given, and the order taken.
  struct Layout {
    int rotation, ter, main, aux;
  };
  const std::vector<Layout> given = {
      {2, 1, 1, 1}, {1, 2, 5, 3}, {1, 2, 5, 2}, {1, 3, 4, 4}, {1, 2, 6, 3}};
  const std::vector<int> taken = {3, 4, 2, 1, 0};
  std::vector<client_internal::PlannedKey> keys;
  for (size_t i = 0; i < given.size(); ++i) {
    const Layout& l = given[i];
    keys.push_back({l.rotation, l.rotation, 0, static_cast<int>(i), {l.aux, l.ter, l.main, false}});
  }
  std::sort(keys.begin(), keys.end(), client_internal::PlanOrder);
  std::vector<int> order;
  for (const auto& k : keys) order.push_back(k.index);
  EXPECT_EQ(order, taken);
}

// ---- Summary lines ------------------------------------------------------

TYPED_TEST(UserInterfacePlannerTest, SummaryOfAnEmptyStoreHasOneLine) {
  EXPECT_EQ(this->Plan(EvkRequest()), "[KSK] total key material: 0 keys, 0.00 GiB\n");
}

// Key material counts every key in the store, of every secret, in words of
// the instantiation's width: 2^22 words are 0.015625 GiB (4-byte words) or
// 0.03125 GiB (8-byte words).
TYPED_TEST(UserInterfacePlannerTest, SummaryCountsTheWholeStore) {
  using T = TypeParam;
  // 512 rows of b and a over one prime of 4096 words: 2^22 words.
  this->holder_->MutableEvkMap().emplace(EvkIndex{5, this->P().SparseSecretId()},
                                         EvaluationKey<T>(NPInfo(1, 0, 0), 512, 4096, kStandard));
  EXPECT_EQ(this->Plan(EvkRequest()), sizeof(T) == 4
                                          ? "[KSK] total key material: 1 keys, 0.02 GiB\n"
                                          : "[KSK] total key material: 1 keys, 0.03 GiB\n");
}

TYPED_TEST(UserInterfacePlannerTest, SummaryNamesTheTightestKey) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  EvkRequest request;
  request.AddRequest(1, 1, kLevelSpecific, -1);  // (1,1,3): 5 primes
  request.AddRequest(2, 3, kLevelSpecific, -1);  // (3,1,1): 5 primes, made later
  request.AddRequest(3, 0, kLevelSpecific, -1);  // (0,1,2): 3 primes
  const std::string out = this->Plan(request);
  // logPQ of (1,1,3): the terminal prime, one main prime and three aux
  // primes; (3,1,1) has a different product.
  const auto log_pq = [&](const NPInfo& np) {
    double sum = 0;
    for (T q : p.GetPrimeVector(np)) sum += std::log2(static_cast<double>(q));
    return sum;
  };
  const double a = log_pq(NPInfo(1, 1, 3)), b = log_pq(NPInfo(3, 1, 1));
  const bool first_is_tighter = a >= b;
  const double tightest = first_is_tighter ? a : b;
  const int index = first_is_tighter ? this->Rot(1, 1, 1, 3) : this->Rot(2, 3, 1, 1);
  const double budget = p.GetMaxLogPQ(this->Native());
  const size_t words = size_t(2) * 8 * (3 * 5 + 4 * 5 + 1 * 3);  // rows * limbs per key
  EXPECT_EQ(out, fmt::format("[KSK] total key material: 3 keys, {:.2f} GiB\n"
                             "[KSK] tightest KSK modulus across all keys: logPQ = {:.1f} bits "
                             "(ring budget {:.1f} bits, key {})\n",
                             double(words) * sizeof(T) / (1 << 30), tightest, budget, index));
}

// ---- Refusals -----------------------------------------------------------

template <typename T>
class UserInterfacePlannerDeathTest : public UserInterfacePlannerTest<T> {};
TYPED_TEST_SUITE(UserInterfacePlannerDeathTest, testing::WordTypes);

TYPED_TEST(UserInterfacePlannerDeathTest, RefusedRequests) {
  auto& holder = *this->holder_;
  const SecretId native = this->Native();
  const SecretId sparse = this->P().SparseSecretId();
  const auto with = [](std::function<void(EvkRequest&)> fill) {
    EvkRequest r;
    fill(r);
    return r;
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"other secret, empty request",
       [&] { holder.PrepareRotationKey(EvkRequest(), sparse, false); },
       "PrepareRotationKey: unknown secret handle"},
      {"other secret, regenerate", [&] { holder.RegenerateRotationKeys(EvkRequest(), sparse); },
       "PrepareRotationKey: unknown secret handle"},
      {"rotation aux mismatch",
       [&] {
         holder.PrepareRotationKey(
             with([](EvkRequest& r) { r.AddRequest(1, 1, kLevelSpecific, 2); }), native, false);
       },
       "PrepareRotationKey: planned key aux count does not match request constraint"},
      {"rotated mult aux mismatch",
       [&] {
         holder.PrepareRotationKey(with([](EvkRequest& r) {
                                     r.RequestRotatedMultiplicationKey(1, 0, kPreferDefaultKey, 1);
                                   }),
                                   native, false);
       },
       "PrepareRotationKey: planned rotated-mult aux count does not match request constraint"},
      {"conjugation aux mismatch",
       [&] {
         holder.PrepareRotationKey(
             with([](EvkRequest& r) { r.RequestConjugationKey(3, kLevelSpecific, 4); }), native,
             false);
       },
       "PrepareRotationKey: planned conjugation aux count does not match request constraint"},
      {"multiplication aux mismatch",
       [&] {
         holder.PrepareRotationKey(
             with([](EvkRequest& r) { r.RequestMultiplicationKey(2, kLevelSpecific, 3); }), native,
             false);
       },
       "PrepareRotationKey: planned multiplication aux count does not match request constraint"},
      {"level above the highest",
       [&] {
         holder.PrepareRotationKey(
             with([](EvkRequest& r) { r.AddRequest(1, 5, kLevelSpecific, -1); }), native, false);
       },
       "ResolveKeySwitchConfig: invalid level"},
      {"default rotation at the slot count",
       [&] {
         holder.PrepareRotationKey(
             with([](EvkRequest& r) { r.AddRequest(4, 0, kPreferDefaultKey, -1); }), native, false);
       },
       "Invalid rotation index 4"},
      {"single form rotation -1",
       [&] { holder.PrepareRotationKey(-1, native, 0, false, kLevelSpecific); },
       "Invalid rotation index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace talvorn
