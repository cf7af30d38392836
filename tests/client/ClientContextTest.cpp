#include "talvorn/client/ClientContext.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/client/ClientTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::ChainArgs;
using testing::ClientSetup;

template <typename T>
class ClientContextTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClientContextTest, talvorn::testing::WordTypes);

TYPED_TEST(ClientContextTest, OnlyDegree65536RecordsTheDefaultContainerDegree) {
  using T = TypeParam;
  using Other = std::conditional_t<std::is_same_v<T, uint32_t>, uint64_t, uint32_t>;
  const int before = Container<T>::DefaultDegree();
  const int other_before = Container<Other>::DefaultDegree();
  const ClientSetup<T> small(ChainArgs<T>(15, kStandard, 30, 1, 1, 1, 1));
  EXPECT_EQ(Container<T>::DefaultDegree(), before);
  const ClientSetup<T> large(ChainArgs<T>(16, kStandard, 30, 1, 1, 1, 1));
  EXPECT_EQ(Container<T>::DefaultDegree(), 65536);
  const ClientSetup<T> again(ChainArgs<T>(16, kConjugateInvariant, 30, 1, 1, 1, 1));
  EXPECT_EQ(Container<T>::DefaultDegree(), 65536);
  EXPECT_EQ(Container<Other>::DefaultDegree(), other_before);
}

TYPED_TEST(ClientContextTest, FactoriesMakeContainersOfTheContextRing) {
  using T = TypeParam;
  const ClientSetup<T> s(testing::TinyArgs<T>(kConjugateInvariant));
  const ClientContext<T>& c = *s.context;
  EXPECT_EQ(c.GetRingId(), (RingId{kConjugateInvariant, 8}));
  EXPECT_EQ(c.NativeSecretId(), s.parameter->NativeSecretId());
  EXPECT_EQ(&c.GetParameter(), s.parameter.get());
  const NPInfo np(2, 1, 1);
  const Ciphertext<T> ct = c.NewCiphertext(np, true);
  EXPECT_TRUE(ct.HasRx());
  EXPECT_EQ(ct.GetNP(), np);
  EXPECT_EQ(ct.GetParameters(), s.parameter->GetBasisParameters());
  EXPECT_EQ(ct.GetRingId(), c.GetRingId());
  EXPECT_EQ(ct.GetScale(), 1.0);
  EXPECT_EQ(ct.GetSecretId(), -1);
  EXPECT_EQ(ct.GetFormat(), kNttMontgomery);
  const Plaintext<T> pt = c.NewPlaintext(np);
  EXPECT_EQ(pt.GetParameters(), nullptr);
  EXPECT_EQ(pt.GetRingId(), c.GetRingId());
  EXPECT_EQ(pt.Buffer().size(), 4 * 8);
  EXPECT_EQ(c.NewConstant(np).GetParameters(), nullptr);
  EXPECT_EQ(c.NewConstant(np).Buffer().size(), 2 * 4);
  EXPECT_EQ(c.NewSecret(np).GetNP(), np);
  const EvaluationKey<T> evk = c.NewEvaluationKey(np, 3);
  EXPECT_EQ(evk.GetBeta(), 3);
  EXPECT_EQ(evk.GetParameters(), nullptr);
  EXPECT_EQ(evk.GetRingId(), c.GetRingId());
}

TYPED_TEST(ClientContextTest, CompatibilityChecksThatPass) {
  using T = TypeParam;
  const ClientSetup<T> s(testing::TinyArgs<T>());
  const ClientContext<T>& c = *s.context;
  const NPInfo np(2, 2, 0);
  // Coefficient form and a non-identity action pass when not for the
  // evaluator.
  Ciphertext<T> ct = c.NewCiphertext(np, false);
  ct.SetFormat(kCoefficient);
  ct.SetSecretAction(3);
  c.AssertCiphertextCompatible(ct, false);
  // Unbound, or bound to a second basis object with the same primes.
  Ciphertext<T> unbound(np, false, 8, kStandard);
  c.AssertCiphertextCompatible(unbound, true);
  Ciphertext<T> twin = c.NewCiphertext(np, false);
  twin.BindParameters(std::make_shared<const ParameterBasis<T>>(
      c.GetRingId(), s.parameter->main_primes_, s.parameter->terminal_primes_,
      s.parameter->aux_primes_));
  ASSERT_NE(twin.GetParameters(), s.parameter->GetBasisParameters());
  c.AssertCiphertextCompatible(twin, true);
  c.AssertContextRing(c.NewPlaintext(np));
}

template <typename T>
class ClientContextDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClientContextDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(ClientContextDeathTest, RingBasisAndEvaluatorRefusals) {
  using T = TypeParam;
  const ClientSetup<T> s(testing::TinyArgs<T>());
  const ClientContext<T>& c = *s.context;
  const NPInfo np(2, 2, 0);
  EXPECT_FAIL(c.AssertContextRing(Plaintext<T>(np, 8, kConjugateInvariant)),
              "Object ring does not match context ring");
  EXPECT_FAIL(c.AssertContextRing(Plaintext<T>(np, 16, kStandard)),
              "Object ring does not match context ring");
  EXPECT_FAIL(c.AssertCiphertextCompatible(Ciphertext<T>(np, false, 4, kStandard), false),
              "Object ring does not match context ring");

  Ciphertext<T> other = c.NewCiphertext(np, false);
  std::vector<T> terminal = s.parameter->terminal_primes_;
  std::swap(terminal[0], terminal[1]);
  other.BindParameters(std::make_shared<const ParameterBasis<T>>(
      c.GetRingId(), s.parameter->main_primes_, terminal, s.parameter->aux_primes_));
  EXPECT_FAIL(c.AssertCiphertextCompatible(other, false),
              "Ciphertext prime basis does not match context parameters");

  // The format is refused before the action.
  Ciphertext<T> both = c.NewCiphertext(np, false);
  both.SetFormat(kCoefficient);
  both.SetSecretAction(3);
  EXPECT_FAIL(c.AssertCiphertextCompatible(both, true),
              "Evaluator requires an NTT/Montgomery ciphertext");
  Ciphertext<T> permuted = c.NewCiphertext(np, false);
  permuted.SetSecretAction(3);
  EXPECT_FAIL(c.AssertCiphertextCompatible(permuted, true),
              "Evaluator requires an identity secret action");
}

}  // namespace
}  // namespace talvorn
