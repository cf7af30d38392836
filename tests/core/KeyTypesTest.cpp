// Secret expressions, physical rings, Galois inverses, and a ciphertext's
// secret expression.
#include "talvorn/core/KeyTypes.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

// A secret expression pairs a secret id with a Galois action, and equality needs both to match.
TEST(SecretExprTest, HoldsIdAndAction) {
  SecretExpr s(2, 5);
  EXPECT_EQ(s.Id(), 2);
  EXPECT_EQ(s.Action(), 5u);
  EXPECT_EQ(s, SecretExpr(2, 5));
  EXPECT_NE(s, SecretExpr(2, 1));
  EXPECT_NE(s, SecretExpr(3, 5));
  SecretExpr even(0, 2);  // the constructor leaves the action to Validate
  EXPECT_EQ(even.Action(), 2u);
}

// Only kStandard rings with a power-of-two degree from 2 to 2^29 count as physical. Rejected are
// degree 1, 2^30, non-powers such as 12 or 2^30 - 1, zero, negatives, the conjugate-invariant type
// and the out-of-enum type 2.
TEST(SecretExprTest, PhysicalRings) {
  struct Case {
    RingId ring;
    bool physical;
  } cases[] = {
      {{kStandard, 2}, true},
      {{kStandard, 1 << 16}, true},
      {{kStandard, 1 << 29}, true},
      {{kStandard, 1 << 30}, false},
      {{kStandard, 1}, false},
      {{kStandard, 3}, false},
      {{kStandard, 12}, false},
      {{kStandard, 0}, false},
      {{kStandard, -8}, false},
      {{kStandard, INT32_MIN}, false},
      {{kStandard, (1 << 30) - 1}, false},
      {{kConjugateInvariant, 1 << 16}, false},
      {{static_cast<RingType>(2), 16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ring.type << " " << c.ring.degree);
    EXPECT_EQ(IsPhysicalRing(c.ring), c.physical);
  }
}

// The constructor rejects an unset id (-1) at once but leaves the action to Validate, which checks
// the ring before the exponent.
TEST(SecretExprDeathTest, ValidateChecksInOrder) {
  const char* ring_message = "Key types: unsupported physical ring";
  const char* action_message = "GaloisElement: expected canonical odd exponent modulo 2N";
  EXPECT_FAIL(SecretExpr(-1, 1), "SecretExpr: unset secret ID");
  SecretExpr(0, 1).Validate({kStandard, 1 << 29});
  // On degree 8 the canonical exponents are the odd values in [1, 16). So 15 passes, 16, 17 and
  // the all-ones value lie outside the range, and 0 and 4 are even.
  SecretExpr(0, 15).Validate({kStandard, 8});
  struct Case {
    GaloisElement action;
    RingId ring;
    const char* message;
  } cases[] = {
      {16, {kStandard, 8}, action_message},
      {0, {kStandard, 8}, action_message},
      {4, {kStandard, 8}, action_message},
      {17, {kStandard, 8}, action_message},
      {~uint64_t{0}, {kStandard, 8}, action_message},
      {2, {kStandard, 12}, ring_message},  // ring before exponent
      {1, {kStandard, 1 << 30}, ring_message},
      {1, {kStandard, 1}, ring_message},
      {1, {kConjugateInvariant, 1 << 16}, ring_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.action << " on " << c.ring.degree);
    EXPECT_FAIL(SecretExpr(1, c.action).Validate(c.ring), c.message);
  }
}

TEST(GaloisElementTest, InverseModuloTwoN) {
  // The inverse is taken modulo 2N. On degree 8, 5 x 13 = 65 = 4 x 16 + 1, and 15 is its own
  // inverse since 225 = 14 x 16 + 1.
  EXPECT_EQ(InverseGaloisElement(5, {kStandard, 8}), 13u);
  EXPECT_EQ(InverseGaloisElement(1, {kStandard, 8}), 1u);
  EXPECT_EQ(InverseGaloisElement(15, {kStandard, 8}), 15u);
  // 2^30 - 1 is -1 modulo 2^30, so it squares to 1 on the largest physical ring.
  EXPECT_EQ(InverseGaloisElement((1u << 30) - 1, {kStandard, 1 << 29}), (1u << 30) - 1);
  // Every odd exponent of a small ring against the product rule.
  for (GaloisElement g = 1; g < 2048; g += 2) {
    GaloisElement inverse = InverseGaloisElement(g, {kStandard, 1024});
    EXPECT_LT(inverse, 2048u);
    // Both factors are below 2048, so the product is exact in 64 bits before the reduction.
    EXPECT_EQ(g * inverse % 2048, 1u) << g;
  }
  // Large exponents of the largest ring; the product fits 64 bits.
  for (GaloisElement g : {uint64_t{5}, uint64_t{3} * 3 * 3 * 3 * 3 * 3 * 3, (uint64_t{1} << 29) + 1,
                          (uint64_t{1} << 30) - 3, uint64_t{987654321}}) {
    GaloisElement inverse = InverseGaloisElement(g, {kStandard, 1 << 29});
    EXPECT_EQ(g * inverse % (uint64_t{1} << 30), 1u) << g;
  }
}

TEST(GaloisElementTest, InverseAgainstBruteForce) {
  // Every canonical exponent of every ring up to N = 256: the inverse is the
  // one odd x < 2N found by trying them all.
  for (int n = 2; n <= 256; n *= 2) {
    // Degrees 2, 4, ..., 256 give moduli 4 to 512.
    const uint64_t modulus = 2 * static_cast<uint64_t>(n);
    for (GaloisElement g = 1; g < modulus; g += 2) {
      GaloisElement expected = 0;
      // Every odd number is a unit modulo a power of two, so the search finds exactly one x below
      // the modulus and the break always fires.
      for (GaloisElement x = 0; x < modulus; ++x) {
        if (g * x % modulus == 1) {
          expected = x;
          break;
        }
      }
      ASSERT_EQ(InverseGaloisElement(g, {kStandard, n}), expected) << g << " mod " << modulus;
    }
  }
}

// InverseGaloisElement applies the same checks as Validate. An even exponent, one at or past 2N,
// or a non-physical ring stops it.
TEST(GaloisElementDeathTest, InverseRefusesWhatValidateRefuses) {
  EXPECT_FAIL(InverseGaloisElement(4, {kStandard, 8}),
              "GaloisElement: expected canonical odd exponent modulo 2N");
  EXPECT_FAIL(InverseGaloisElement(17, {kStandard, 8}),
              "GaloisElement: expected canonical odd exponent modulo 2N");
  EXPECT_FAIL(InverseGaloisElement(3, {kConjugateInvariant, 8}),
              "Key types: unsupported physical ring");
}

template <typename T>
class CiphertextSecretDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(CiphertextSecretDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(CiphertextSecretDeathTest, SecretOfACiphertext) {
  using T = TypeParam;
  Ciphertext<T> ct(NPInfo(1, 0, 0), false, 16, kStandard);
  // A new ciphertext has no secret id, so Secret() stops with the unset-id message until SetSecret
  // is called.
  EXPECT_FAIL(ct.Secret(), "SecretExpr: unset secret ID");
  ct.SetSecret(SecretExpr(2, 31));
  EXPECT_EQ(ct.GetSecretId(), 2);
  EXPECT_EQ(ct.GetSecretAction(), 31u);
  EXPECT_EQ(ct.Secret(), SecretExpr(2, 31));
  // SetSecret validates against the ciphertext's own ring. On degree 16, 2N = 32, so 31 is
  // accepted and 32 is not.
  EXPECT_FAIL(ct.SetSecret(SecretExpr(2, 32)),
              "GaloisElement: expected canonical odd exponent modulo 2N");
  Ciphertext<T> real(NPInfo(1, 0, 0), false, 16, kConjugateInvariant);
  // The conjugate-invariant type and, below, degree 0 are refused as non-physical before any
  // exponent check.
  EXPECT_FAIL(real.SetSecret(SecretExpr(0, 1)), "Key types: unsupported physical ring");
  Ciphertext<T> none(NPInfo(1, 0, 0), false, 0, kStandard);
  EXPECT_FAIL(none.SetSecret(SecretExpr(0, 1)), "Key types: unsupported physical ring");
}

}  // namespace
}  // namespace talvorn
