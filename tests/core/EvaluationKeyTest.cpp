// Evaluation keys: row shapes, row windows, size checks and the per-row seeds.
#include "talvorn/core/EvaluationKey.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <stdexcept>

#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

// Fills every seed byte with tag so a test can make a row's seed present and tell two seeds apart
// (tag 7 is compared after SetFormat); the backend is always SHAKE256.
prng::SeedInfo SomeSeed(uint8_t tag) {
  prng::SeedInfo info{};
  info.seed.fill(tag);
  info.backend = prng::kShake256;
  return info;
}

template <typename T>
class EvaluationKeyTest : public ::testing::Test {};
TYPED_TEST_SUITE(EvaluationKeyTest, talvorn::testing::WordTypes);
template <typename T>
class EvaluationKeyDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(EvaluationKeyDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(EvaluationKeyTest, RowsOfANewKey) {
  using T = TypeParam;
  // NPInfo(3, 1, 2) counts 6 primes, so each of the 2 rows holds 6 x 16 = 96 words in bx_ and in
  // ax_, and a new key starts with no row seeds.
  EvaluationKey<T> key(NPInfo(3, 1, 2), 2, 16, kStandard);
  EXPECT_EQ(key.GetBeta(), 2);
  ASSERT_EQ(key.bx_.size(), 2u);
  ASSERT_EQ(key.ax_.size(), 2u);
  ASSERT_EQ(key.seed_.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(key.bx_[i].size(), 96);
    EXPECT_EQ(key.ax_[i].size(), 96);
    EXPECT_FALSE(key.seed_[i].has_value());
  }
  // The two rows do not start at the same buffer.
  EXPECT_NE(key.bx_[0].data(), key.bx_[1].data());
  EXPECT_EQ(key.GetNP(), NPInfo(3, 1, 2));
  // The key starts in NTT Montgomery form even though the ring argument is kStandard, and its
  // secret id starts unset at -1.
  EXPECT_EQ(key.GetFormat(), kNttMontgomery);
  EXPECT_EQ(key.GetSecretId(), -1);

  // No rows: GetNP looks at no buffer.
  EvaluationKey<T> none(NPInfo(5, 0, 1), 0, 1 << 20, kConjugateInvariant);
  EXPECT_EQ(none.GetBeta(), 0);
  EXPECT_EQ(none.GetNP(), NPInfo(5, 0, 1));
  // With no rows there is nothing to resize, and only the stored prime counts change.
  none.ModifyNP(NPInfo(1, 0, 0));
  EXPECT_EQ(none.GetNP(), NPInfo(1, 0, 0));
}

TYPED_TEST(EvaluationKeyTest, RowWindows) {
  using T = TypeParam;
  EvaluationKey<T> key(NPInfo(3, 1, 2), 2, 16, kStandard);
  const EvaluationKey<T>& ckey = key;
  // The second argument skips that many leading primes. Offset 1 starts 16 words in and leaves 5
  // primes, or 80 words. Of these, the last 2 primes (32 words) are aux and the other 3 (48 words)
  // are Q.
  DvView<T> b = key.BxView(1, 1);
  EXPECT_EQ(b.data(), key.bx_[1].data() + 16);
  EXPECT_EQ(b.TotalSize(), 80);
  EXPECT_EQ(b.AuxSize(), 32);
  EXPECT_EQ(b.QSize(), 48);
  // Offset 6 equals the row's prime count, so it gives an empty view at the very end of the row
  // rather than a failure.
  DvView<T> a = key.AxView(0, 6);
  EXPECT_EQ(a.data(), key.ax_[0].data() + 96);
  EXPECT_EQ(a.TotalSize(), 0);
  EXPECT_EQ(ckey.BxConstView(0, 2).data(), key.bx_[0].data() + 32);
  EXPECT_EQ(ckey.AxConstView(1, 0).TotalSize(), 96);
  EXPECT_EQ(ckey.AxConstView(1, 0).AuxSize(), 32);

  // ViewVector pairs the b and a windows of one row, with b first, at the same prime offset.
  auto views = key.ViewVector(1, 0);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].data(), key.bx_[1].data());
  EXPECT_EQ(views[1].data(), key.ax_[1].data());
  auto const_views = ckey.ConstViewVector(0, 3);
  ASSERT_EQ(const_views.size(), 2u);
  EXPECT_EQ(const_views[0].data(), key.bx_[0].data() + 48);
  EXPECT_EQ(const_views[1].data(), key.ax_[0].data() + 48);
  EXPECT_EQ(const_views[1].AuxSize(), 32);

  // A negative row index throws std::out_of_range. An index at or past beta instead ends the
  // process with a message, as the death test below shows.
  EXPECT_THROW(key.BxView(-1, 0), std::out_of_range);
  EXPECT_THROW(ckey.AxConstView(-1, 0), std::out_of_range);
}

TYPED_TEST(EvaluationKeyDeathTest, RowIndexAndBetaMessages) {
  using T = TypeParam;
  EvaluationKey<T> key(NPInfo(1, 0, 1), 2, 16, kStandard);
  const EvaluationKey<T>& ckey = key;
  // Every accessor stops with the same message for indices at or above beta, including INT_MAX. A
  // key with beta 0 refuses even index 0.
  EXPECT_FAIL(key.BxView(2, 0), "Evk index out of range");
  EXPECT_FAIL(key.AxView(INT_MAX, 0), "Evk index out of range");
  EXPECT_FAIL(ckey.BxConstView(2, 0), "Evk index out of range");
  EXPECT_FAIL(ckey.AxConstView(2, 0), "Evk index out of range");
  EXPECT_FAIL(key.ViewVector(2, 0), "Evk index out of range");
  EXPECT_FAIL(ckey.ConstViewVector(3, 0), "Evk index out of range");
  EvaluationKey<T> none(NPInfo(1, 0, 1), 0, 16, kStandard);
  EXPECT_FAIL(none.BxView(0, 0), "Evk index out of range");

  // With ax_ one row shorter than bx_, every accessor and ModifyNP reports the beta mismatch, even
  // for a row index that both lists still hold.
  key.ax_.pop_back();
  EXPECT_FAIL(key.GetBeta(), "Evk beta mismatch");
  EXPECT_FAIL(key.GetNP(), "Evk beta mismatch");
  EXPECT_FAIL(key.BxView(0, 0), "Evk beta mismatch");
  EXPECT_FAIL(key.ModifyNP(NPInfo(1, 0, 0)), "Evk beta mismatch");

  // Construction checks num_aux first, then the container degree, then beta. A later check fires
  // only when the earlier ones pass.
  EXPECT_FAIL((EvaluationKey<T>(NPInfo(1, 0, 0), -1, 16, kStandard)),
              "Negative beta given for evaluation key");
  // The container rules come first.
  EXPECT_FAIL((EvaluationKey<T>(NPInfo(1, 0, 0), -1, 12, kStandard)),
              "Container degree must be zero or a power of two");
  NPInfo negative(1, 0, 0);
  negative.num_aux = -1;
  EXPECT_FAIL((EvaluationKey<T>(negative, -1, 12, kStandard)), "Negative num_aux given");
  // 600 x 2^22 = 2,516,582,400 words per row is past INT_MAX, so the size is refused at
  // construction.
  EXPECT_FAIL((EvaluationKey<T>(NPInfo(600, 0, 0), 0, 1 << 22, kStandard)),
              "EvaluationKey: 600 primes x 4194304 words per prime exceed 2147483647 words");
  // A key with no primes is allowed at this degree. ModifyNP repeats the size check for its new
  // count: 1024 x 2^22 = 2^32 words.
  EvaluationKey<T> wide(NPInfo(0, 0, 0), 1, 1 << 22, kStandard);
  EXPECT_FAIL(wide.ModifyNP(NPInfo(0, 0, 1024)),
              "EvaluationKey::ModifyNP: 1024 primes x 4194304 words per prime exceed "
              "2147483647 words");
}

TYPED_TEST(EvaluationKeyDeathTest, RowSizeMessages) {
  using T = TypeParam;
  // Each case damages buffers of a fresh key with 2 primes and 3 rows of 32 words each, and names
  // the message GetNP then gives.
  struct Case {
    const char* name;
    void (*breakit)(EvaluationKey<T>&);
    const char* message;
  } cases[] = {
      {"a of row 0", [](EvaluationKey<T>& k) { k.ax_[0].resize(8); }, "Evk DV size mismatch"},
      {"b of row 1", [](EvaluationKey<T>& k) { k.bx_[1].resize(8); }, "Evk DV size mismatch"},
      {"a of row 2", [](EvaluationKey<T>& k) { k.ax_[2].resize(64); }, "Evk DV size mismatch"},
      {"b of row 0", [](EvaluationKey<T>& k) { k.bx_[0].resize(8); },
       "Evaluation key num primes mismatch"},
      {"all rows",
       [](EvaluationKey<T>& k) {
         for (int i = 0; i < 3; ++i) {
           k.bx_[i].resize(16);
           k.ax_[i].resize(16);
         }
       },
       "Evaluation key num primes mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvaluationKey<T> key(NPInfo(1, 1, 0), 3, 16, kStandard);
    c.breakit(key);
    // bx_[0] is checked against the key's prime count before the other rows are held to its size.
    // Shrinking bx_[0], or every row at once, gives the prime-count message. Changing any other
    // single row gives the size message.
    EXPECT_FAIL(key.GetNP(), c.message);
  }
}

TYPED_TEST(EvaluationKeyDeathTest, SeedsOfRows) {
  using T = TypeParam;
  const char* seed_message = "ModifyNP: seed_ must be cleared before resizing ax_";
  // Rows hold 2 primes x 16 = 32 words. bx_[0] gets 1..32 so that the part kept across ModifyNP
  // can be checked later.
  EvaluationKey<T> key(NPInfo(1, 0, 1), 2, 16, kStandard);
  std::iota(key.bx_[0].data(), key.bx_[0].data() + 32, T(1));
  key.seed_[1] = SomeSeed(7);
  // Any stored seed makes ModifyNP fail, even when the new counts equal the old ones.
  EXPECT_FAIL(key.ModifyNP(NPInfo(1, 0, 1)), seed_message);
  EXPECT_FAIL(key.ModifyNP(NPInfo(2, 0, 1)), seed_message);

  // None of these drop the seed: setting the format the key already has (it starts in NTT
  // Montgomery), adopting or matching the same ring, or taking mutable views.
  key.SetFormat(kNttMontgomery);
  ASSERT_TRUE(key.seed_[1].has_value());
  EXPECT_EQ(key.seed_[1]->seed, SomeSeed(7).seed);
  key.AdoptRing({kStandard, 16});
  key.MatchRing(EvaluationKey<T>(NPInfo(0, 0, 0), 0, 16, kStandard));
  key.BxView(1, 0);
  key.AxView(1, 0);
  key.ViewVector(1, 0);
  EXPECT_TRUE(key.seed_[1].has_value());

  key.seed_[0] = SomeSeed(3);
  // Moving to coefficient form clears the seed of every row, after which ModifyNP may resize.
  key.SetFormat(kCoefficient);
  EXPECT_FALSE(key.seed_[0].has_value());
  EXPECT_FALSE(key.seed_[1].has_value());
  // NPInfo(2, 1, 1) counts 4 primes, so rows grow from 32 to 64 words, and the first 32 words of
  // bx_[0] keep their values.
  key.ModifyNP(NPInfo(2, 1, 1));
  EXPECT_EQ(key.GetNP(), NPInfo(2, 1, 1));
  EXPECT_EQ(key.bx_[0].size(), 64);
  EXPECT_EQ(key.ax_[1].size(), 64);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(key.bx_[0].data()[i], T(1 + i));

  // Another ring or format through AdoptRing or MatchRing drops them too.
  key.seed_[0] = SomeSeed(1);
  key.AdoptRing({kConjugateInvariant, 16});
  EXPECT_FALSE(key.seed_[0].has_value());
  key.seed_[1] = SomeSeed(2);
  key.MatchRing(EvaluationKey<T>(NPInfo(0, 0, 0), 0, 16, kConjugateInvariant));
  EXPECT_FALSE(key.seed_[1].has_value());

  // A seed list shorter than the rows surfaces from bounds-checked access.
  key.seed_.pop_back();
  // With 2 rows but only one seed entry, ModifyNP throws std::out_of_range instead of stopping
  // with the seed message.
  EXPECT_THROW(key.ModifyNP(NPInfo(1, 0, 0)), std::out_of_range);
}

}  // namespace
}  // namespace talvorn
