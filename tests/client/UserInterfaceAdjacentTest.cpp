// Promotion and descent keys between adjacent key holders: where they are
// filed, their row equations against secrets rebuilt from coefficients, the
// refusals in order; and the multi-ring key view over a chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "talvorn/client/UserInterface.h"
#include "tests/client/AdjacentTestUtil.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/client/KeyTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::ClientSetup;
using testing::ExpectKeyRows;
using testing::LowerRingArgs;
using testing::SecretCoefficients;
using testing::Spread;
using testing::ToNttForm;
using testing::UpperRingArgs;

template <typename T>
class UserInterfaceAdjacentTest : public ::testing::Test {};
// Every test here runs once for each word type in WordTypes.
TYPED_TEST_SUITE(UserInterfaceAdjacentTest, talvorn::testing::WordTypes);

// Residual bounds 2 (upper) and 3 (lower): levels 0, 1 and 2 get a
// promotion key (s_up -> s_low(X^2)) and a descent key (back), at
// -55555555 - 4 level - d, over the level's primes with the lower set's
// exact aux count.
TYPED_TEST(UserInterfaceAdjacentTest, StandardRingsGetSixKeysSatisfyingTheirRows) {
  using T = TypeParam;
  const auto up_args = UpperRingArgs<T>(8, kStandard, 2);
  const ClientSetup<T> upper(up_args);
  const ClientSetup<T> lower(LowerRingArgs(up_args, kStandard, 3));
  // The lower holder is made first and passed as the upper holder's last argument; each holder
  // gets different seed arguments.
  const auto low = lower.Holder(false, prng::kShake128, testing::CountingSeed(3, 1));
  const auto up = upper.Holder(false, prng::kShake128, testing::CountingSeed(5, 1), low.get());
  const SecretId id = upper.parameter->NativeSecretId();
  const SecretId low_id = lower.parameter->NativeSecretId();
  const auto s_up = SecretCoefficients(upper, *up, id);
  // s_emb is the lower secret spread into the upper ring: the s_low(X^2) side of each key's rows.
  const auto s_emb = Spread(SecretCoefficients(lower, *low, low_id));

  // Keys land only in the upper holder's map; the lower map stays empty.
  up->PrepareAdjacentRingKeys(*low);
  const EvkMap<T>& keys = up->GetEvkMap();
  // Six keys: three levels, each with one promotion key and one descent key.
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_TRUE(low->GetEvkMap().empty());
  for (int level = 0; level <= 2; ++level) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    // At level 2 these indices are -55555563 and -55555564.
    EXPECT_EQ(EvkMap<T>::PromotionKeyIndex(level, kStandard), -55555555 - 4 * level);
    EXPECT_EQ(EvkMap<T>::DescentKeyIndex(level, kStandard), -55555555 - 4 * level - 1);
    const NPInfo at = upper.parameter->LevelToNP(level, 0);
    // The key layout takes its main and terminal counts from the upper level and its aux count
    // from the lower parameter set's exact optimum for that layout and secret.
    const NPInfo np(at.num_main, at.num_ter,
                    lower.parameter->OptimalNumAuxExact(at.num_main, at.num_ter, low_id));
    const EvaluationKey<T>& promotion = keys.GetEvk({-55555555 - 4 * level, id});
    const EvaluationKey<T>& descent = keys.GetEvk({-55555555 - 4 * level - 1, id});
    ASSERT_EQ(promotion.GetNP(), np);
    ASSERT_EQ(descent.GetNP(), np);
    // Both secrets are put in NTT form over the same layout, so each key row can be checked limb
    // by limb.
    const auto up_form = ToNttForm(upper, s_up, np);
    const auto emb_form = ToNttForm(upper, s_emb, np);
    {
      SCOPED_TRACE("promotion");
      ExpectKeyRows(upper, promotion, up_form, emb_form);
    }
    {
      SCOPED_TRACE("descent");
      // The descent rows take the two secrets in the opposite roles from the promotion rows.
      ExpectKeyRows(upper, descent, emb_form, up_form);
    }
  }
}

// A conjugate-invariant lower ring under a standard one: the keys are filed
// at the conjugate-invariant indices (2 further down), one pair per level.
TYPED_TEST(UserInterfaceAdjacentTest, ConjugateInvariantLowerRingKeysAtItsIndices) {
  using T = TypeParam;
  const auto up_args = UpperRingArgs<T>(8, kStandard, 1);
  const ClientSetup<T> upper(up_args);
  const ClientSetup<T> lower(LowerRingArgs(up_args, kConjugateInvariant, 1));
  const auto low = lower.Holder();
  const auto up = upper.Holder();
  up->PrepareAdjacentRingKeys(*low);
  const SecretId id = upper.parameter->NativeSecretId();
  std::vector<int32_t> indices;
  // Every key is filed under the upper set's native secret.
  for (const auto& [index, key] : up->GetEvkMap()) {
    EXPECT_EQ(index.secret, id);
    indices.push_back(index.index);
  }
  std::sort(indices.begin(), indices.end());
  // Residual bound 1 gives levels 0 and 1. Sorted ascending, level 1's pair (-55555562, -55555561)
  // comes before level 0's pair (-55555558, -55555557).
  EXPECT_EQ(indices, (std::vector<int32_t>{-55555555 - 4 - 3, -55555555 - 4 - 2, -55555555 - 3,
                                           -55555555 - 2}));
  // Made again, the keys replace those at the same indices.
  up->PrepareAdjacentRingKeys(*low);
  // The count stays at 4, where adding would have given 8.
  EXPECT_EQ(up->GetEvkMap().size(), 4u);
}

TYPED_TEST(UserInterfaceAdjacentTest, MultiRingViewOfThreeRingsInRingOrder) {
  using T = TypeParam;
  const auto top_args = UpperRingArgs<T>(9, kStandard);
  const ClientSetup<T> top(top_args);
  const ClientSetup<T> middle(LowerRingArgs(top_args, kStandard));
  // bottom is two conjugate-invariant steps below top, and middle is one standard step below top.
  const ClientSetup<T> bottom(
      LowerRingArgs(LowerRingArgs(top_args, kConjugateInvariant), kConjugateInvariant));
  std::vector<std::unique_ptr<UserInterface<T>>> chain;
  chain.push_back(top.Holder());
  chain.push_back(bottom.Holder());
  // The chain is filled out of ring order: top, bottom, middle.
  chain.push_back(middle.Holder());
  const auto view = UserInterface<T>::GetMultiRingEvkMapView(chain);
  std::vector<RingId> rings;
  std::vector<const EvkMap<T>*> stores;
  // The view iterates by ring id, so rings come out sorted whatever the chain order.
  for (const auto& [ring, store] : view) {
    rings.push_back(ring);
    stores.push_back(store);
  }
  std::vector<RingId> sorted = {top.context->GetRingId(), bottom.context->GetRingId(),
                                middle.context->GetRingId()};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(rings, sorted);
  // Each entry points at the holder's own map, not at a copy.
  EXPECT_EQ(view.at(top.context->GetRingId()), &chain[0]->GetEvkMap());
  EXPECT_EQ(view.at(bottom.context->GetRingId()), &chain[1]->GetEvkMap());
  EXPECT_EQ(view.at(middle.context->GetRingId()), &chain[2]->GetEvkMap());
  // An empty chain yields an empty view.
  EXPECT_TRUE(UserInterface<T>::GetMultiRingEvkMapView({}).empty());
}

template <typename T>
class UserInterfaceAdjacentDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(UserInterfaceAdjacentDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(UserInterfaceAdjacentDeathTest, RefusalsInOrder) {
  using T = TypeParam;
  const auto up_args = UpperRingArgs<T>(8, kStandard, 1);
  const ClientSetup<T> upper(up_args);
  const ClientSetup<T> lower(LowerRingArgs(up_args, kStandard, 1));
  const auto up = upper.Holder();
  const auto low = lower.Holder();

  // The pool with one aux prime more; with one main prime changed.
  std::vector<uint64_t> pool;
  // Every prime of the upper set goes into pool, which the prime search for the fresh prime is
  // given.
  for (const auto* v : {&up_args.main, &up_args.aux, &up_args.terminal}) {
    pool.insert(pool.end(), v->begin(), v->end());
  }
  const T fresh = static_cast<T>(testing::FindNttPrimes(
      testing::kWidePrimeBits<T>, testing::RootOrder(8, kStandard), 1, pool)[0]);
  auto more = LowerRingArgs(up_args, kStandard, 1);
  // One extra aux prime changes the pool's shape; replacing main[2] keeps the shape but changes
  // the primes.
  more.aux.push_back(fresh);
  const ClientSetup<T> lower_more(more);
  auto other = LowerRingArgs(up_args, kStandard, 1);
  other.main[2] = fresh;
  const ClientSetup<T> lower_other(other);
  // An upper residual bound past its level table.
  auto past = up_args;
  // With both residual bounds at 7, the refusal names level 4 as outside the upper level table.
  past.max_residual_level = 7;
  const ClientSetup<T> upper_past(past);
  auto lower_deep_args = LowerRingArgs(up_args, kStandard, 7);
  const ClientSetup<T> lower_deep(lower_deep_args);
  // Level 1 with another layout below: (1 main, 3 terminal) against
  // (2 main, 3 terminal).
  auto shifted = LowerRingArgs(up_args, kStandard, 1);
  shifted.levels = {{0, 3}, {2, 3}, {3, 3}};
  const ClientSetup<T> lower_shifted(shifted);
  // An aux cap of 1 above a lower set whose keys want more aux primes.
  const ClientSetup<T> upper_capped(up_args);
  // Capping key-switch aux primes at 1 leaves this upper set unable to support the lower set's P
  // basis.
  upper_capped.parameter->SetMaxKeySwitchAux(1);

  // The checks are pinned in order: adjacency (reversed, and a holder paired with itself), pool
  // shape, pool contents, level-table reach, level layouts, then P-basis support.
  EXPECT_FAIL(low->PrepareAdjacentRingKeys(*up),
              "PrepareAdjacentRingKeys: clients must own adjacent lower/upper rings");
  EXPECT_FAIL(up->PrepareAdjacentRingKeys(*up),
              "PrepareAdjacentRingKeys: clients must own adjacent lower/upper rings");
  EXPECT_FAIL(up->PrepareAdjacentRingKeys(*lower_more.Holder()),
              "PrepareAdjacentRingKeys: full prime-pool shapes differ");
  EXPECT_FAIL(up->PrepareAdjacentRingKeys(*lower_other.Holder()),
              "PrepareAdjacentRingKeys: full prime pools differ");
  EXPECT_FAIL(upper_past.Holder()->PrepareAdjacentRingKeys(*lower_deep.Holder()),
              "PrepareAdjacentRingKeys: residual level 4 is outside the upper level table");
  EXPECT_FAIL(up->PrepareAdjacentRingKeys(*lower_shifted.Holder()),
              "PrepareAdjacentRingKeys: residual level layouts differ");
  EXPECT_FAIL(upper_capped.Holder()->PrepareAdjacentRingKeys(*low),
              "PrepareAdjacentRingKeys: lower P basis is unsupported by the upper context");
}

}  // namespace
}  // namespace talvorn
