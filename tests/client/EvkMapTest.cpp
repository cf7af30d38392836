/*
 * Tests the evaluation-key map's index encoders, its {index, secret} hash and equality, its direct
 * lookups and the scans that pick a compatible key for a level. The encoders pack a key family and
 * its prime counts into one signed 32-bit index. The scan fixture files keys under chosen indices
 * in a map over a small parameter set, and compares the addresses the lookups return with those of
 * the filed keys. Death tests give each encoder and lookup bad fields and expect a message that
 * names the function and, for misses, the index or rotation, level and secret.
 */
#include "talvorn/client/EvkMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using Map64 = EvkMap<uint64_t>;

// The expected values show the packing. Rotations put the rotation index in bits 0..14, num_aux in
// 15..19, num_ter in 20..22 and num_main from bit 23, under bit 30; rotated multiplications use
// the same fields under bit 29. Multiplication and conjugation put num_aux in bits 0..4, num_ter
// in 5..7 and num_main from bit 8, under 0x60000000 or 0x70000000. For (5, 3, 2, 10) this gives 5
// | 3<<15 | 2<<20 | 10<<23 | 1<<30.
TEST(EvkMapTest, ExactIndexEncoders) {
  struct Case {
    int32_t got, want;
  };
  // The adjacent-ring values drop by 4 per level and by 1 across the four direction and ring
  // kinds. DescentKeyIndex(2, kConjugateInvariant) is -55555555 - 4*2 - 3. A standard promotion at
  // level 522982023 reaches -55555555 - 2091928092, which is INT32_MIN + 1.
  const Case cases[] = {
      {Map64::RotationKeyIndexExact(1, 1, 0, 0), 0x40000000 | 1 << 15 | 1},
      {Map64::RotationKeyIndexExact(32767, 31, 7, 63), 0x5FFFFFFF},
      {Map64::RotationKeyIndexExact(5, 3, 2, 10), 0x40000000 | 10 << 23 | 2 << 20 | 3 << 15 | 5},
      {Map64::RotatedMultiplicationKeyIndex(5), 0x20000000 | 5},
      {Map64::RotatedMultiplicationKeyIndexExact(5, 1, 0, 0), 0x20000000 | 1 << 15 | 5},
      {Map64::RotatedMultiplicationKeyIndexExact(32767, 31, 7, 63), 0x3FFFFFFF},
      {Map64::MultiplicationKeyIndexExact(3, 2, 10), 0x60000000 | 10 << 8 | 2 << 5 | 3},
      {Map64::ConjugationKeyIndexExact(3, 2, 10), 0x70000000 | 10 << 8 | 2 << 5 | 3},
      {Map64::MultiplicationKeyIndexExact(31, 7, 63), 0x60003FFF},
      {Map64::ConjugationKeyIndexExact(1, 0, 0), 0x70000001},
      {Map64::PromotionKeyIndex(0, kStandard), -55555555},
      {Map64::DescentKeyIndex(0, kStandard), -55555556},
      {Map64::PromotionKeyIndex(0, kConjugateInvariant), -55555557},
      {Map64::DescentKeyIndex(0, kConjugateInvariant), -55555558},
      {Map64::DescentKeyIndex(2, kConjugateInvariant), -55555555 - 8 - 2 - 1},
      // The largest accepted level for a promotion from a standard ring.
      {Map64::PromotionKeyIndex(522982023, kStandard), INT32_MIN + 1},
      {EvkMap<uint32_t>::MultiplicationKeyIndexExact(3, 2, 10), 0x60000000 | 10 << 8 | 2 << 5 | 3},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Tags each failure with its row in the table.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
  // Bit 30 set, bit 29 clear for the largest exact rotation index.
  const int32_t top = Map64::RotationKeyIndexExact(32767, 31, 7, 63);
  // With every field at its maximum, bits 0..28 are all set (0x1FFFFFFF under the family bit), so
  // only bits 29 and 30 can tell the families apart.
  EXPECT_NE(top & (1 << 30), 0);
  EXPECT_EQ(top & (1 << 29), 0);
}

TEST(EvkMapTest, IndexHashAndEquality) {
  // Both expectations fit the index read as an unsigned 32-bit value plus the secret shifted left
  // by 31. That gives 5 + 2^31 for {5, 1}, and 2^32 - 1 for {-1, 0}.
  EXPECT_EQ(EvkIndexHash()({5, 1}), (size_t{1} << 31) + 5);
  EXPECT_EQ(EvkIndexHash()({-1, 0}), (size_t{1} << 32) - 1);
  // Equality needs both the index and the secret to match.
  EXPECT_EQ((EvkIndex{5, 1}), (EvkIndex{5, 1}));
  EXPECT_NE((EvkIndex{5, 1}), (EvkIndex{5, 0}));
  EXPECT_NE((EvkIndex{5, 1}), (EvkIndex{6, 1}));
}

// The cases pin these ranges: rotation index 1..32767, num_aux 1..31, num_ter 0..7 and num_main
// 0..63. Promotion and descent need a level that is not negative and whose index still fits in
// int32_t. Those two report under the name AdjacentRingKeyIndex rather than their own.
TEST(EvkMapDeathTest, EncodersRefuseEachFieldOutOfRange) {
  struct Case {
    // The call is wrapped so that it runs only inside EXPECT_FAIL, where a failure is expected.
    std::function<int32_t()> call;
    std::string message;
  };
  // Descent at level 522982023 in the conjugate-invariant ring would be 3 below INT32_MIN + 1, so
  // it is refused, and INT_MAX is refused for the same reason.
  const std::vector<Case> cases = {
      {[] { return Map64::RotationKeyIndexExact(0, 1, 0, 0); },
       "RotationKeyIndexExact: rotation index out of range"},
      {[] { return Map64::RotationKeyIndexExact(32768, 1, 0, 0); },
       "RotationKeyIndexExact: rotation index out of range"},
      {[] { return Map64::RotationKeyIndexExact(-5, 1, 0, 0); },
       "RotationKeyIndexExact: rotation index out of range"},
      {[] { return Map64::RotationKeyIndexExact(1, 0, 0, 0); },
       "RotationKeyIndexExact: num_aux out of range"},
      {[] { return Map64::RotationKeyIndexExact(1, 32, 0, 0); },
       "RotationKeyIndexExact: num_aux out of range"},
      {[] { return Map64::RotationKeyIndexExact(1, 1, 8, 0); },
       "RotationKeyIndexExact: num_ter out of range"},
      {[] { return Map64::RotationKeyIndexExact(1, 1, -1, 0); },
       "RotationKeyIndexExact: num_ter out of range"},
      {[] { return Map64::RotationKeyIndexExact(1, 1, 0, 64); },
       "RotationKeyIndexExact: num_main out of range"},
      // Several bad fields report the first in argument order.
      {[] { return Map64::RotationKeyIndexExact(1, 0, 8, 64); },
       "RotationKeyIndexExact: num_aux out of range"},
      {[] { return Map64::RotationKeyIndexExact(0, 0, 8, 64); },
       "RotationKeyIndexExact: rotation index out of range"},
      {[] { return Map64::RotatedMultiplicationKeyIndex(0); },
       "RotatedMultiplicationKeyIndex: rotation index out of range"},
      {[] { return Map64::RotatedMultiplicationKeyIndex(32768); },
       "RotatedMultiplicationKeyIndex: rotation index out of range"},
      {[] { return Map64::RotatedMultiplicationKeyIndexExact(INT_MIN, 1, 0, 0); },
       "RotatedMultiplicationKeyIndexExact: rotation index out of range"},
      {[] { return Map64::RotatedMultiplicationKeyIndexExact(1, -1, 0, 0); },
       "RotatedMultiplicationKeyIndexExact: num_aux out of range"},
      {[] { return Map64::RotatedMultiplicationKeyIndexExact(1, 1, 8, 0); },
       "RotatedMultiplicationKeyIndexExact: num_ter out of range"},
      {[] { return Map64::RotatedMultiplicationKeyIndexExact(1, 1, 0, -1); },
       "RotatedMultiplicationKeyIndexExact: num_main out of range"},
      {[] { return Map64::MultiplicationKeyIndexExact(0, 0, 0); },
       "MultiplicationKeyIndexExact: num_aux out of range"},
      {[] { return Map64::MultiplicationKeyIndexExact(1, 8, 0); },
       "MultiplicationKeyIndexExact: num_ter out of range"},
      {[] { return Map64::MultiplicationKeyIndexExact(1, 0, 64); },
       "MultiplicationKeyIndexExact: num_main out of range"},
      {[] { return Map64::ConjugationKeyIndexExact(32, 0, 0); },
       "ConjugationKeyIndexExact: num_aux out of range"},
      {[] { return Map64::ConjugationKeyIndexExact(1, 8, 0); },
       "ConjugationKeyIndexExact: num_ter out of range"},
      {[] { return Map64::ConjugationKeyIndexExact(1, 0, 64); },
       "ConjugationKeyIndexExact: num_main out of range"},
      {[] { return Map64::PromotionKeyIndex(-1, kStandard); },
       "AdjacentRingKeyIndex: negative level"},
      {[] { return Map64::DescentKeyIndex(-1, kConjugateInvariant); },
       "AdjacentRingKeyIndex: negative level"},
      {[] { return Map64::DescentKeyIndex(522982023, kConjugateInvariant); },
       "AdjacentRingKeyIndex: level is too large"},
      {[] { return Map64::PromotionKeyIndex(INT_MAX, kStandard); },
       "AdjacentRingKeyIndex: level is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(c.call(), c.message);
  }
}

// A Tiny set: 2 terminal, 3 main, 2 aux primes over N = 8; level i has i main
// primes and both terminal primes (levels 0..3).
template <typename T>
class EvkMapScanTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh Tiny parameter and an empty map.
  EvkMapScanTest() : parameter_(testing::MakeTinyParameter<T>()) {}

  // Files a key of layout np (one row) under {index, secret}; returns its
  // address, by which the scans' choices are compared.
  const EvaluationKey<T>* Add(int32_t index, const NPInfo& np, SecretId secret = 0) {
    // Erasing first lets a test refile an index. It also means the emplace always inserts, which
    // the check below expects.
    map_.erase({index, secret});
    // Every filed key has one row, the parameter's degree and the standard ring; the tests vary
    // only np, the index and the secret.
    auto [it, inserted] = map_.emplace(EvkIndex{index, secret},
                                       EvaluationKey<T>(np, 1, parameter_.degree_, kStandard));
    EXPECT_TRUE(inserted);
    return &it->second;
  }

  Parameter<T> parameter_;
  EvkMap<T> map_;
};
TYPED_TEST_SUITE(EvkMapScanTest, talvorn::testing::WordTypes);

// Files nine keys under distinct {index, secret} pairs, two of them under secret 1. Each direct
// getter must return the key filed under its fixed or encoded index for the given secret.
TYPED_TEST(EvkMapScanTest, ExactLookupsFindTheirEntries) {
  using Map = EvkMap<TypeParam>;
  const NPInfo np(3, 2, 2);
  const auto* mult = this->Add(Map::kMultiplicationKeyIndex, np);
  const auto* conj = this->Add(Map::kConjugationKeyIndex, np);
  const auto* mult_exact = this->Add(Map::MultiplicationKeyIndexExact(2, 2, 3), np);
  const auto* conj_exact = this->Add(Map::ConjugationKeyIndexExact(2, 2, 3), np);
  const auto* d2s = this->Add(Map::kDenseToSparseKeyIndex, np);
  const auto* s2d = this->Add(Map::kSparseToDenseKeyIndex, np, 1);
  const auto* promotion = this->Add(Map::PromotionKeyIndex(1, kConjugateInvariant), np);
  const auto* descent = this->Add(Map::DescentKeyIndex(1, kConjugateInvariant), np);
  // Same index as mult, but under secret 1, so the lookups must keep the two secrets apart.
  const auto* other_secret = this->Add(Map::kMultiplicationKeyIndex, np, 1);
  const Map& map = this->map_;
  EXPECT_EQ(&map.GetMultiplicationKey(0), mult);
  EXPECT_EQ(&map.GetMultiplicationKey(1), other_secret);
  EXPECT_EQ(&map.GetConjugationKey(0), conj);
  EXPECT_EQ(&map.GetMultiplicationKeyExact(0, 2, 2, 3), mult_exact);
  EXPECT_EQ(&map.GetConjugationKeyExact(0, 2, 2, 3), conj_exact);
  EXPECT_EQ(&map.GetDenseToSparseKey(0), d2s);
  EXPECT_EQ(&map.GetSparseToDenseKey(1), s2d);
  EXPECT_EQ(&map.GetPromotionKey(0, 1, kConjugateInvariant), promotion);
  EXPECT_EQ(&map.GetDescentKey(0, 1, kConjugateInvariant), descent);
  // GetEvk takes the raw pair and finds the same entry as GetDenseToSparseKey.
  EXPECT_EQ(&map.GetEvk({Map::kDenseToSparseKeyIndex, 0}), d2s);
  // No Add replaced another entry, so all nine remain.
  EXPECT_EQ(map.size(), 9u);
}

// NPInfo is (main, terminal, aux). Digits are counted over the level's Q primes, not the key's. At
// level 2, (3, 2, 2) and (2, 2, 2) both need ceil(4 / 2) = 2 digits, and the key with 4 Q primes
// beats the one with 5; (3, 2, 1) needs 4 digits.
TYPED_TEST(EvkMapScanTest, ScanPrefersFewestDigitsThenAuxThenQPrimes) {
  using Map = EvkMap<TypeParam>;
  // Level 2 wants 2 main and 2 terminal primes (4 Q primes).
  this->Add(Map::kMultiplicationKeyIndex, NPInfo(3, 2, 2));  // 2 digits, 2 aux, 5 Q
  const auto* one_aux =
      this->Add(Map::MultiplicationKeyIndexExact(1, 2, 3), NPInfo(3, 2, 1));  // 4 digits, 1 aux
  const auto* tight = this->Add(Map::MultiplicationKeyIndexExact(2, 2, 2),
                                NPInfo(2, 2, 2));                            // 2 digits, 2 aux, 4 Q
  this->Add(Map::MultiplicationKeyIndexExact(2, 2, 1), NPInfo(1, 2, 2));     // too few main primes
  this->Add(Map::MultiplicationKeyIndexExact(2, 1, 3), NPInfo(3, 1, 2));     // too few terminal
  this->Add(Map::MultiplicationKeyIndexExact(2, 2, 2), NPInfo(2, 2, 2), 1);  // other secret
  const Map& map = this->map_;
  // With no aux requirement, both kAmbient and kPreferDefaultKey pick the tight exact key over the
  // default one.
  EXPECT_EQ(&map.GetMultiplicationKey(0, this->parameter_, 2, kAmbient), tight);
  EXPECT_EQ(&map.GetMultiplicationKey(0, this->parameter_, 2, kPreferDefaultKey, -1), tight);
  // A required aux count is honoured even when another key needs fewer
  // digits.
  EXPECT_EQ(&map.GetMultiplicationKey(0, this->parameter_, 2, kLevelSpecific, 1), one_aux);
}

TYPED_TEST(EvkMapScanTest, DigitCountBeatsAuxCount) {
  using Map = EvkMap<TypeParam>;
  // Level 3 wants (3, 2): 3 aux primes over (3, 2) need 2 digits, 2 aux
  // primes need 3 digits.
  const auto* three_aux = this->Add(Map::kConjugationKeyIndex, NPInfo(3, 2, 3));
  this->Add(Map::ConjugationKeyIndexExact(2, 2, 3), NPInfo(3, 2, 2));
  // The default key's 2 digits win over the exact key's 3, whatever their aux counts.
  EXPECT_EQ(&this->map_.GetConjugationKey(0, this->parameter_, 3, kAmbient), three_aux);
}

// Level 1 has 1 main and 2 terminal primes, 3 Q in all. With two aux primes, both keys need ceil(3
// / 2) = 2 digits, so the exact key's 4 Q primes beat the default's 5.
TYPED_TEST(EvkMapScanTest, DefaultAndExactKeysCompeteAlike) {
  using Map = EvkMap<TypeParam>;
  const auto* exact = this->Add(Map::ConjugationKeyIndexExact(2, 2, 2), NPInfo(2, 2, 2));
  const auto* def = this->Add(Map::kConjugationKeyIndex, NPInfo(3, 2, 2));
  const Map& map = this->map_;
  EXPECT_EQ(&map.GetConjugationKey(0, this->parameter_, 1, kAmbient), exact);
  // Only the default key covers level 3.
  EXPECT_EQ(&map.GetConjugationKey(0, this->parameter_, 3, kAmbient), def);
}

// Keys with num_aux 0 are passed over. At level 0 (2 Q primes), the default multiplication key is
// skipped and the one-aux exact key is returned, though it needs 2 digits.
TYPED_TEST(EvkMapScanTest, KeysWithoutAuxPrimesAreSkipped) {
  using Map = EvkMap<TypeParam>;
  this->Add(Map::kMultiplicationKeyIndex, NPInfo(3, 2, 0));
  // Plain index 3 is filed as the rotation-3 key. It has no aux primes either, so even a level -1
  // scan finds nothing.
  this->Add(3, NPInfo(3, 2, 0));
  const auto* usable = this->Add(Map::MultiplicationKeyIndexExact(1, 2, 3), NPInfo(3, 2, 1));
  EXPECT_EQ(&this->map_.GetMultiplicationKey(0, this->parameter_, 0, kAmbient), usable);
  EXPECT_FAIL(this->map_.GetRotationKey(3, 0, this->parameter_, -1, kAmbient),
              "GetRotationKey: no compatible key found for rotation 3 at level -1 (secret 0)");
}

// MultiplicationKeyIndexExact(3, 0, 0) is 0x60000003, the conjugation one is 0x70000003 and the
// rotated multiplication one is 0x20000003. None of them may be taken for rotation 3.
TYPED_TEST(EvkMapScanTest, RotationFamilies) {
  using Map = EvkMap<TypeParam>;
  const NPInfo np(3, 2, 2);
  // Same low 15 bits as rotation 3, but other families.
  this->Add(Map::MultiplicationKeyIndexExact(3, 0, 0), np);
  this->Add(Map::ConjugationKeyIndexExact(3, 0, 0), np);
  this->Add(Map::kMultiplicationKeyIndex, np);
  const auto* rotated_mult = this->Add(Map::RotatedMultiplicationKeyIndex(3), np);
  const auto* rotated_mult_wide =
      this->Add(Map::RotatedMultiplicationKeyIndexExact(3, 1, 2, 40), NPInfo(3, 2, 1));
  this->Add(Map::RotationKeyIndexExact(4, 2, 2, 3), np);  // another rotation
  const Map& map = this->map_;
  // No rotation-3 key is filed yet, so the scan fails and reports rotation, level and secret.
  EXPECT_FAIL(map.GetRotationKey(3, 0, this->parameter_, 1, kAmbient),
              "GetRotationKey: no compatible key found for rotation 3 at level 1 (secret 0)");
  // An exact rotation key whose main field sets bit 28 is still a rotation.
  const auto* wide = this->Add(Map::RotationKeyIndexExact(3, 2, 2, 40), np);
  // map refers to the fixture's map, so the key filed after it was bound is seen.
  EXPECT_EQ(&map.GetRotationKey(3, 0, this->parameter_, 1, kAmbient), wide);
  // At level 1 two aux primes need 2 digits, one needs 3.
  EXPECT_EQ(&map.GetRotatedMultiplicationKey(3, 0, this->parameter_, 1, -1), rotated_mult);
  // Only the wide key has one aux prime, so requiring one picks it despite its 3 digits.
  EXPECT_EQ(&map.GetRotatedMultiplicationKey(3, 0, this->parameter_, 1, 1), rotated_mult_wide);
  // Rotation 4 has only a plain rotation key, which does not serve a rotated multiplication.
  EXPECT_FAIL(map.GetRotatedMultiplicationKey(4, 0, this->parameter_, 1, -1),
              "GetRotatedMultiplicationKey: no compatible key found for rotation 4 at level 1 "
              "(secret 0)");
}

// Level -1 picks the key with the most Q primes: (3, 2, 2) has 5, against 4 and 3.
TYPED_TEST(EvkMapScanTest, RotationAtEveryLevelTakesTheMostQPrimes) {
  using Map = EvkMap<TypeParam>;
  this->Add(5, NPInfo(1, 2, 1));
  const auto* most = this->Add(Map::RotationKeyIndexExact(5, 2, 2, 3), NPInfo(3, 2, 2));
  this->Add(Map::RotationKeyIndexExact(5, 1, 2, 2), NPInfo(2, 2, 1));
  const Map& map = this->map_;
  EXPECT_EQ(&map.GetRotationKey(5, 0, this->parameter_, -1, kAmbient), most);
  // At level 1 the one-aux key over (1, 2) needs 3 digits, the others too
  // (2 aux over (3, 2): 2 digits) -- the two-aux key wins.
  EXPECT_EQ(&map.GetRotationKey(5, 0, this->parameter_, 1, kAmbient), most);
  // Requiring one aux prime leaves (1, 2, 1) and (2, 2, 1), both needing 3 digits at level 1, and
  // the one with 3 Q primes beats 4. It was filed under plain index 5 without keeping its address,
  // so its NPInfo is compared instead.
  EXPECT_EQ(map.GetRotationKey(5, 0, this->parameter_, 1, kAmbient, 1).GetNP(), NPInfo(1, 2, 1));
}

// Reuses the scan fixture under a DeathTest suite name, which googletest runs before the other
// suites.
template <typename T>
class EvkMapDeathTest : public EvkMapScanTest<T> {};
TYPED_TEST_SUITE(EvkMapDeathTest, talvorn::testing::WordTypes);

// The map holds only the default multiplication key and rotation 7, both (1, 2, 2) under secret 0.
// Any scan above level 1, or one that needs exactly one aux prime, therefore misses.
TYPED_TEST(EvkMapDeathTest, LookupAndScanRefusals) {
  using Map = EvkMap<TypeParam>;
  const Parameter<TypeParam>& p = this->parameter_;
  this->Add(Map::kMultiplicationKeyIndex, NPInfo(1, 2, 2));
  this->Add(7, NPInfo(1, 2, 2));
  const Map& map = this->map_;
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Scan levels run 0..3; rotation scans also accept -1, but rotated multiplication does not. A
  // bad rotation index is reported before a bad level. The exact getter refuses with its encoder's
  // message. Rotation 7 exists only under secret 0, and index 7 does not count as a rotated
  // multiplication key.
  const std::vector<Case> cases = {
      {[&] {
         // No conjugation key is filed, so the message carries the raw index and the secret.
         map.GetEvk({Map::kConjugationKeyIndex, 0});
       },
       "GetEvk: Key not found for index 11111111 (secret 0)"},
      {[&] { map.GetMultiplicationKey(1); },
       "GetEvk: Key not found for index -22222222 (secret 1)"},
      {[&] { map.GetSparseToDenseKey(0); }, "GetEvk: Key not found for index -44444444 (secret 0)"},
      {[&] { map.GetMultiplicationKeyExact(0, 0, 0, 0); },
       "MultiplicationKeyIndexExact: num_aux out of range"},
      {[&] { map.GetDescentKey(0, -1, kStandard); }, "AdjacentRingKeyIndex: negative level"},
      {[&] { map.GetMultiplicationKey(0, p, -1, kAmbient); },
       "GetMultiplicationKey: invalid level"},
      {[&] { map.GetMultiplicationKey(0, p, 4, kAmbient); }, "GetMultiplicationKey: invalid level"},
      {[&] { map.GetConjugationKey(0, p, 4, kAmbient, 1); }, "GetConjugationKey: invalid level"},
      {[&] { map.GetRotationKey(0, 0, p, 9, kAmbient); }, "GetRotationKey: Invalid rotation index"},
      {[&] { map.GetRotationKey(7, 0, p, -2, kAmbient); }, "GetRotationKey: invalid level"},
      {[&] { map.GetRotationKey(7, 0, p, 4, kAmbient); }, "GetRotationKey: invalid level"},
      {[&] { map.GetRotatedMultiplicationKey(-3, 0, p, 9, -1); },
       "GetRotatedMultiplicationKey: Invalid rotation index"},
      {[&] { map.GetRotatedMultiplicationKey(3, 0, p, -1, -1); },
       "GetRotatedMultiplicationKey: invalid level"},
      {[&] { map.GetMultiplicationKey(0, p, 2, kAmbient); },
       "GetMultiplicationKey: no compatible key found at level 2 (secret 0)"},
      {[&] { map.GetMultiplicationKey(0, p, 1, kAmbient, 1); },
       "GetMultiplicationKey: no compatible key found at level 1 (secret 0)"},
      {[&] { map.GetConjugationKey(2, p, 0, kAmbient); },
       "GetConjugationKey: no compatible key found at level 0 (secret 2)"},
      {[&] { map.GetRotationKey(7, 1, p, 0, kAmbient); },
       "GetRotationKey: no compatible key found for rotation 7 at level 0 (secret 1)"},
      {[&] { map.GetRotatedMultiplicationKey(7, 0, p, 0, -1); },
       "GetRotatedMultiplicationKey: no compatible key found for rotation 7 at level 0 "
       "(secret 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case expects the call to fail with its message.
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace talvorn
