/*
 * Exercises ClientContext directly: the default container degree it records, the containers its
 * factories make, and its ring, basis and evaluator checks. It also covers the direction in which
 * its element-wise permutation rotates slots, and the count checks its factories run before
 * allocating. Each test builds its own parameter set through ClientSetup and runs once per word
 * type. Death tests expect each refusal by its message. The allocation test first caps the address
 * space inside the checked statement, so a large allocation ahead of the check could not succeed.
 */
#include "talvorn/client/ClientContext.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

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
  // DefaultDegree is per-word-type state that earlier tests may already have set, so only changes
  // from the values read first are checked. A set with first argument 15 leaves it alone, 16 makes
  // it 65536, and the other word type's value never moves.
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
  // Four limbs in all, so at degree 8 the plaintext holds 4 * 8 = 32 words and the constant 2 * 4
  // = 8. Only the ciphertext comes back bound to the parameter's basis; plaintexts, constants and
  // keys are unbound.
  const NPInfo np(2, 1, 1);
  // true asks for rx. A fresh ciphertext starts at scale 1.0, with no secret id and in NTT
  // Montgomery form.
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
  // With false the format and action are not checked, so the values set above pass.
  c.AssertCiphertextCompatible(ct, false);
  // Unbound, or bound to a second basis object with the same primes.
  Ciphertext<T> unbound(np, false, 8, kStandard);
  // An unbound ciphertext of the right ring passes even for the evaluator, with no basis to
  // compare.
  c.AssertCiphertextCompatible(unbound, true);
  Ciphertext<T> twin = c.NewCiphertext(np, false);
  twin.BindParameters(std::make_shared<const ParameterBasis<T>>(
      c.GetRingId(), s.parameter->main_primes_, s.parameter->terminal_primes_,
      s.parameter->aux_primes_));
  // The twin's basis is a different object, so passing shows that bases are compared by their
  // primes, not by pointer.
  ASSERT_NE(twin.GetParameters(), s.parameter->GetBasisParameters());
  c.AssertCiphertextCompatible(twin, true);
  c.AssertContextRing(c.NewPlaintext(np));
}

// The evaluator rotates by r with X -> X^(5^r): slot j of the result holds
// slot j + r (modulo the slot count) on both rings, so a rotation to the
// right by r is the one by GetMaxNumSlots() - r.
TYPED_TEST(ClientContextTest, RotationByRBringsSlotJPlusRToSlotJ) {
  using T = TypeParam;
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    const ClientSetup<T> s(testing::MidArgs<T>(ring));
    const ClientContext<T>& c = *s.context;
    const Parameter<T>& p = *s.parameter;
    const int max_slots = p.GetMaxNumSlots();
    for (int n : {max_slots, 8}) {
      // Slot j holds j / n (and -j / n in the imaginary part): one value a slot.
      std::vector<double> re(n), im(ring == kStandard ? n : 0);
      for (int j = 0; j < n; ++j) re[j] = static_cast<double>(j) / n;
      for (int j = 0; j < static_cast<int>(im.size()); ++j) im[j] = -re[j];
      Plaintext<T> pt = c.NewPlaintext(NPInfo(0, 0, 0));
      c.GetEncoder().EncodeSlots(pt, p.max_level_, p.GetScale(p.max_level_), re, im, 0, 0);
      // With n equal to the maximum slot count, r = max_slots - 1 is a rotation to the right by
      // one.
      for (int r : {1, 3, max_slots - 1}) {
        SCOPED_TRACE(::testing::Message() << "ring " << ring << ", " << n << " slots, r " << r);
        Plaintext<T> rotated = c.NewPlaintext(pt.GetNP());
        rotated.SetScale(pt.GetScale());
        rotated.SetNumSlots(n);
        std::vector<DvView<T>> dst{rotated.View(0)};
        c.GetElementWise().Permute(dst, pt.GetNP(), r, {pt.ConstView(0)});
        std::vector<double> re_out, im_out;
        c.GetEncoder().DecodeSlots(re_out, im_out, rotated);
        ASSERT_EQ(re_out.size(), static_cast<size_t>(n));
        // A quarter of the 1/n step between neighbouring values: with n = 8 the values step by
        // 0.125 and the tolerance is 0.03125, so a slot shifted by one place cannot pass.
        const double tolerance = 0.25 / n;
        for (int j = 0; j < n; ++j) {
          // The source index wraps modulo n, not the maximum slot count: for n = 8 and r = 3, slot
          // 6 reads slot 1.
          const int from = (j + r) % n;
          EXPECT_NEAR(re_out[j], re[from], tolerance) << "slot " << j;
          if (!im.empty()) {
            EXPECT_NEAR(im_out[j], im[from], tolerance) << "slot " << j;
          }
        }
      }
    }
  }
}

template <typename T>
class ClientContextDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClientContextDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(ClientContextDeathTest, RingBasisAndEvaluatorRefusals) {
  using T = TypeParam;
  const ClientSetup<T> s(testing::TinyArgs<T>());
  const ClientContext<T>& c = *s.context;
  const NPInfo np(2, 2, 0);
  // The ring is refused by type at the right degree, then by degree 16 with the right type, then
  // for a ciphertext of degree 4.
  EXPECT_FAIL(c.AssertContextRing(Plaintext<T>(np, 8, kConjugateInvariant)),
              "Object ring does not match context ring");
  EXPECT_FAIL(c.AssertContextRing(Plaintext<T>(np, 16, kStandard)),
              "Object ring does not match context ring");
  EXPECT_FAIL(c.AssertCiphertextCompatible(Ciphertext<T>(np, false, 4, kStandard), false),
              "Object ring does not match context ring");

  Ciphertext<T> other = c.NewCiphertext(np, false);
  std::vector<T> terminal = s.parameter->terminal_primes_;
  // The same set of primes in another order still counts as a different basis.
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
  // Only the action is wrong here, so the second evaluator check is the one that fires.
  permuted.SetSecretAction(3);
  EXPECT_FAIL(c.AssertCiphertextCompatible(permuted, true),
              "Evaluator requires an identity secret action");
}

// Caps this process's address space at `bytes` (not under the address
// sanitizer, whose shadow reservation alone exceeds any such cap).
void LimitAddressSpace(rlim_t bytes) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Both the soft and the hard limit are set, so the process cannot raise the cap again
  // afterwards.
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_AS, &limit);
#else
  (void)bytes;
#endif
}

TYPED_TEST(ClientContextDeathTest, FactoriesCheckCountsBeforeAllocating) {
  using T = TypeParam;
  // One prime in each pool, N = 2^14: NPInfo(100000, 0, 0) would be 6.5 GB of
  // 32-bit or 13 GB of 64-bit words per polynomial, and a million rows of
  // NPInfo(1, 1, 1) far more; refused under a 1 GiB address space, so
  // nothing is allocated before the checks.
  const ClientSetup<T> big(ChainArgs<T>(14, kStandard, testing::kWidePrimeBits<T>, 1, 1, 1, 1));
  const std::string pools = "exceeds the parameter set's pools (1 main, 1 terminal, 1 aux)";
  const NPInfo huge(100000, 0, 0);
  // The cap is applied in the same statement, just before the factory call, so the refusal must
  // come before any allocation of that size.
  EXPECT_FAIL((LimitAddressSpace(rlim_t{1} << 30), big.context->NewCiphertext(huge, true)),
              "NewCiphertext: NPInfo (100000 main, 0 terminal, 0 aux) " + pools);
  EXPECT_FAIL((LimitAddressSpace(rlim_t{1} << 30), big.context->NewPlaintext(huge)),
              "NewPlaintext: NPInfo (100000 main, 0 terminal, 0 aux) " + pools);
  EXPECT_FAIL((LimitAddressSpace(rlim_t{1} << 30), big.context->NewEvaluationKey(huge, 1)),
              "NewEvaluationKey: NPInfo (100000 main, 0 terminal, 0 aux) " + pools);
  // NPInfo(1, 1, 1) has two Q primes, one main and one terminal, so a million rows are refused by
  // count.
  EXPECT_FAIL(
      (LimitAddressSpace(rlim_t{1} << 30), big.context->NewEvaluationKey(NPInfo(1, 1, 1), 1000000)),
      "NewEvaluationKey: 1000000 rows exceed the key's 2 Q primes");

  const ClientSetup<T> s(testing::TinyArgs<T>());
  const ClientContext<T>& c = *s.context;
  // Against pools of 3, 2 and 2, each case below exceeds exactly one pool by one: four main, three
  // terminal or three aux.
  const std::string tiny = "exceeds the parameter set's pools (3 main, 2 terminal, 2 aux)";
  struct Case {
    NPInfo np;
    std::string counts;
  };
  const Case cases[] = {
      {NPInfo(4, 0, 0), "NPInfo (4 main, 0 terminal, 0 aux) "},
      {NPInfo(0, 3, 0), "NPInfo (0 main, 3 terminal, 0 aux) "},
      {NPInfo(1, 1, 3), "NPInfo (1 main, 1 terminal, 3 aux) "},
  };
  // All five factories run the same pool check and report it under their own names.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.counts);
    EXPECT_FAIL(c.NewCiphertext(k.np, false), "NewCiphertext: " + k.counts + tiny);
    EXPECT_FAIL(c.NewPlaintext(k.np), "NewPlaintext: " + k.counts + tiny);
    EXPECT_FAIL(c.NewConstant(k.np), "NewConstant: " + k.counts + tiny);
    EXPECT_FAIL(c.NewSecret(k.np), "NewSecret: " + k.counts + tiny);
    EXPECT_FAIL(c.NewEvaluationKey(k.np, 1), "NewEvaluationKey: " + k.counts + tiny);
  }
  // Copies of an NPInfo refuse negative counts; one set in place is refused
  // here.
  NPInfo negative(1, 1, 0);
  // Setting the field in place skips the copy's own refusal, so the factory's check must catch the
  // -1.
  negative.num_ter = -1;
  EXPECT_FAIL(c.NewCiphertext(negative, false),
              "NewCiphertext: NPInfo (1 main, -1 terminal, 0 aux) " + tiny);

  // A key has at most one row per Q prime; a negative count is the key's
  // own refusal.
  EXPECT_EQ(c.NewEvaluationKey(NPInfo(3, 2, 1), 5).GetBeta(), 5);
  // With 3 main and 2 terminal primes the key has 5 Q primes, so 6 rows fail. Aux primes do not
  // count, so NPInfo(0, 0, 1) allows no rows at all.
  EXPECT_FAIL(c.NewEvaluationKey(NPInfo(3, 2, 1), 6),
              "NewEvaluationKey: 6 rows exceed the key's 5 Q primes");
  EXPECT_FAIL(c.NewEvaluationKey(NPInfo(0, 0, 1), 1),
              "NewEvaluationKey: 1 rows exceed the key's 0 Q primes");
  EXPECT_FAIL(c.NewEvaluationKey(NPInfo(1, 1, 1), -1), "Negative beta given for evaluation key");
}

}  // namespace
}  // namespace talvorn
