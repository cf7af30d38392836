// Ciphertext shapes, views, resizing with and without a basis, slot rules and
// the life cycle of the seed of a.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "talvorn/core/Container.h"
#include "talvorn/core/Parameter.h"
#include "tests/core/SmallBasis.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::SmallBasis;

// Sets two seed bytes and a non-default backend so that later checks can tell a kept seed from a
// cleared or altered one.
prng::SeedInfo SomeSeed() {
  prng::SeedInfo info{};
  info.seed[0] = 0x5a;
  info.seed[31] = 0xa5;
  info.backend = prng::kAes256Ctr;
  return info;
}

template <typename T>
class CiphertextTest : public ::testing::Test {};
TYPED_TEST_SUITE(CiphertextTest, talvorn::testing::WordTypes);
template <typename T>
class CiphertextDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(CiphertextDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(CiphertextTest, ShapesOfANewCiphertext) {
  using T = TypeParam;
  // NPInfo counts main, terminal and aux primes, so (2, 1, 0) gives 3 limbs of N = 16 = 48 words,
  // and the standard ring gives N / 2 = 8 slots.
  Ciphertext<T> ct(NPInfo(2, 1, 0), false, 16, kStandard);
  EXPECT_EQ(ct.bx_.size(), 48);
  EXPECT_EQ(ct.ax_.size(), 48);
  EXPECT_FALSE(ct.HasRx());
  EXPECT_EQ(ct.rx_.size(), 0);
  EXPECT_FALSE(ct.seed_.has_value());
  EXPECT_EQ(ct.GetNumSlots(), 8);
  EXPECT_EQ(ct.GetNP(), NPInfo(2, 1, 0));
  EXPECT_EQ(ct.GetFormat(), kNttMontgomery);
  // Defaults are secret id -1, action 1 and no bound parameters.
  EXPECT_EQ(ct.GetSecretId(), -1);
  EXPECT_EQ(ct.GetSecretAction(), 1u);
  EXPECT_EQ(ct.GetParameters(), nullptr);

  // The conjugate-invariant ring gives all 16 slots, and true requests rx, a separate buffer of
  // the same size.
  Ciphertext<T> real(NPInfo(2, 1, 0), true, 16, kConjugateInvariant);
  EXPECT_EQ(real.GetNumSlots(), 16);
  EXPECT_TRUE(real.HasRx());
  EXPECT_EQ(real.rx_.size(), 48);
  EXPECT_NE(real.rx_.data(), real.bx_.data());

  Ciphertext<T> empty(NPInfo(0, 0, 0), true, 16, kStandard);
  EXPECT_FALSE(empty.HasRx());  // a zero-word third component counts as absent
}

TYPED_TEST(CiphertextTest, ComponentWindows) {
  using T = TypeParam;
  // np (2, 1, 2), N = 16: five limbs of which the last two are auxiliary.
  Ciphertext<T> ct(NPInfo(2, 1, 2), true, 16, kStandard);
  const Ciphertext<T>& cct = ct;
  struct Window {
    DvView<T> view;
    DvConstView<T> const_view;
    const DeviceVector<T>& buffer;
  };
  // Limb 5 lies past the end of the 5 limbs, so that window is empty.
  for (int first : {0, 1, 4, 5}) {
    SCOPED_TRACE(first);
    Window windows[] = {{ct.BxView(first), cct.BxConstView(first), ct.bx_},
                        {ct.AxView(first), cct.AxConstView(first), ct.ax_},
                        {ct.RxView(first), cct.RxConstView(first), ct.rx_}};
    for (const Window& w : windows) {
      // A window from limb first starts 16 * first words in and covers the rest; for example,
      // first = 4 covers 16 words. Its aux size stays at 32 for every start tested.
      EXPECT_EQ(w.view.data(), w.buffer.data() + 16 * first);
      EXPECT_EQ(w.view.TotalSize(), 80 - 16 * first);
      EXPECT_EQ(w.view.AuxSize(), 32);
      EXPECT_EQ(w.const_view.data(), w.view.data());
      EXPECT_EQ(w.const_view.TotalSize(), w.view.TotalSize());
      EXPECT_EQ(w.const_view.AuxSize(), 32);
    }
  }

  // Gives bx, ax and rx views from limb 1. With the second argument true, or once rx is gone, only
  // bx and ax are returned.
  auto with_rx = ct.ViewVector(1, false);
  ASSERT_EQ(with_rx.size(), 3u);
  EXPECT_EQ(with_rx[0].data(), ct.bx_.data() + 16);
  EXPECT_EQ(with_rx[1].data(), ct.ax_.data() + 16);
  EXPECT_EQ(with_rx[2].data(), ct.rx_.data() + 16);
  EXPECT_EQ(ct.ViewVector(0, true).size(), 2u);
  auto const_with_rx = cct.ConstViewVector(2, false);
  ASSERT_EQ(const_with_rx.size(), 3u);
  EXPECT_EQ(const_with_rx[2].data(), ct.rx_.data() + 32);
  EXPECT_EQ(cct.ConstViewVector(0, true).size(), 2u);

  // RemoveRx releases rx, leaving a null buffer and two-component view vectors.
  ct.RemoveRx();
  EXPECT_FALSE(ct.HasRx());
  EXPECT_EQ(ct.rx_.data(), nullptr);
  EXPECT_EQ(ct.ViewVector(0, false).size(), 2u);
  EXPECT_EQ(cct.ConstViewVector(0, false).size(), 2u);
}

TYPED_TEST(CiphertextDeathTest, ModifyNPResizesEveryComponent) {
  using T = TypeParam;
  Ciphertext<T> ct(NPInfo(1, 0, 0), false, 16, kStandard);
  std::iota(ct.bx_.data(), ct.bx_.data() + 16, T(1));
  std::iota(ct.ax_.data(), ct.ax_.data() + 16, T(101));
  // Growing keeps the existing first-limb words in place, as the loop below checks.
  ct.ModifyNP(NPInfo(2, 1, 0));
  EXPECT_EQ(ct.GetNP(), NPInfo(2, 1, 0));
  EXPECT_EQ(ct.bx_.size(), 48);
  EXPECT_EQ(ct.ax_.size(), 48);
  EXPECT_FALSE(ct.HasRx());  // an absent rx stays absent
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(ct.bx_.data()[i], T(1 + i));
    EXPECT_EQ(ct.ax_.data()[i], T(101 + i));
  }
  ct.PrepareRx();
  EXPECT_EQ(ct.rx_.size(), 48);
  // Shrinking to 2 limbs also shrinks rx to 32 words.
  ct.ModifyNP(NPInfo(1, 0, 1));
  EXPECT_EQ(ct.rx_.size(), 32);
  EXPECT_EQ(ct.GetNP(), NPInfo(1, 0, 1));

  // Unbound: counts beyond any pool are taken as they are.
  ct.ModifyNP(NPInfo(9, 9, 0));
  // 9 + 9 + 0 = 18 limbs of 16 words.
  EXPECT_EQ(ct.bx_.size(), 18 * 16);

  // Bound: counts are checked against the pools.
  Ciphertext<T> bound(NPInfo(1, 0, 0), false, 16, kStandard);
  bound.BindParameters(SmallBasis<T>());
  // 3 + 2 + 2 = 7 limbs fit the pools of SmallBasis, but a third terminal prime does not.
  bound.ModifyNP(NPInfo(3, 2, 2));
  EXPECT_EQ(bound.bx_.size(), 7 * 16);
  EXPECT_FAIL(bound.ModifyNP(NPInfo(3, 3, 2)), "Invalid number of terminal primes");
}

TYPED_TEST(CiphertextTest, RebindingModifyNP) {
  using T = TypeParam;
  auto first = SmallBasis<T>();
  auto second = SmallBasis<T>();
  Ciphertext<T> ct(NPInfo(1, 0, 0), true, 16, kStandard);
  // The two-argument form binds to the given basis and resizes in one step, and may later rebind
  // to another basis.
  ct.ModifyNP(NPInfo(2, 2, 1), first);
  EXPECT_EQ(ct.GetParameters(), first);
  EXPECT_EQ(ct.GetNP(), NPInfo(2, 2, 1));
  // 2 + 2 + 1 = 5 limbs of 16 words gives 80 words in rx.
  EXPECT_EQ(ct.rx_.size(), 80);
  ct.ModifyNP(NPInfo(1, 0, 0), second);
  EXPECT_EQ(ct.GetParameters(), second);
  EXPECT_EQ(ct.bx_.size(), 16);
}

TYPED_TEST(CiphertextDeathTest, BindsThroughAParameterSet) {
  using T = TypeParam;
  // N = 8; 3 main, 2 terminal, 2 aux primes.
  Parameter<T> parameter = talvorn::testing::MakeTinyParameter<T>();
  Ciphertext<T> ct(NPInfo(3, 2, 2), false, 8, kStandard);
  ct.BindParameters(parameter);
  EXPECT_EQ(ct.GetParameters(), parameter.GetBasisParameters());
  ct.ClearParameters();
  // After ClearParameters, ModifyNP with a parameter binds again.
  ct.ModifyNP(NPInfo(1, 1, 0), parameter);
  EXPECT_EQ(ct.GetParameters(), parameter.GetBasisParameters());
  EXPECT_EQ(ct.GetNP(), NPInfo(1, 1, 0));
  // 1 + 1 + 0 = 2 limbs of N = 8 gives 16 words.
  EXPECT_EQ(ct.bx_.size(), 16);
  EXPECT_FAIL(ct.ModifyNP(NPInfo(4, 0, 0), parameter), "Invalid number of main primes");
  // The one-argument form checks against the bound basis, whose aux pool here takes 2 primes but
  // not 3.
  EXPECT_FAIL(ct.ModifyNP(NPInfo(3, 2, 3)), "Invalid number of aux primes (np)");

  Plaintext<T> pt(NPInfo(3, 2, 2), 8, kStandard);
  pt.BindParameters(parameter);
  EXPECT_EQ(pt.GetParameters(), parameter.GetBasisParameters());
  Ciphertext<T> other_degree(NPInfo(1, 0, 0), false, 16, kStandard);
  // Degree 16 against the parameter's N = 8 is refused, both when binding and when resizing.
  EXPECT_FAIL(other_degree.BindParameters(parameter),
              "BindParameters: parameter ring differs from container");
  EXPECT_FAIL(other_degree.ModifyNP(NPInfo(1, 0, 0), parameter),
              "ModifyNP: parameter ring differs from ciphertext");
  Parameter<T> real = talvorn::testing::MakeTinyParameter<T>(kConjugateInvariant);
  // The same degree on another ring type is refused as well.
  EXPECT_FAIL(ct.BindParameters(real), "BindParameters: parameter ring differs from container");
}

TYPED_TEST(CiphertextDeathTest, ModifyNPChecksInOrder) {
  using T = TypeParam;
  auto basis = SmallBasis<T>();
  const char* seed_message = "ModifyNP: seed_ must be cleared before resizing ax_";
  NPInfo too_many_ter(1, 3, 0);
  {
    Ciphertext<T> ct(NPInfo(1, 0, 0), false, 16, kStandard);
    ct.BindParameters(basis);
    ct.seed_ = SomeSeed();
    // The virtual form refuses a seed before looking at the counts, even for
    // the current counts.
    EXPECT_FAIL(ct.ModifyNP(NPInfo(1, 0, 0)), seed_message);
    EXPECT_FAIL(ct.ModifyNP(too_many_ter), seed_message);
    // The rebinding form checks the basis and counts first.
    EXPECT_FAIL(ct.ModifyNP(too_many_ter, nullptr), "ModifyNP: missing basis parameters");
    // Both the ring type and the degree must match the ciphertext.
    EXPECT_FAIL(ct.ModifyNP(too_many_ter, SmallBasis<T>({kConjugateInvariant, 16})),
                "ModifyNP: parameter ring differs from ciphertext");
    EXPECT_FAIL(ct.ModifyNP(too_many_ter, SmallBasis<T>({kStandard, 32})),
                "ModifyNP: parameter ring differs from ciphertext");
    EXPECT_FAIL(ct.ModifyNP(too_many_ter, basis), "Invalid number of terminal primes");
    // With a matching basis and valid counts, the seed check is still reached and refuses.
    EXPECT_FAIL(ct.ModifyNP(NPInfo(1, 0, 0), basis), seed_message);
  }
  {
    Ciphertext<T> ct(NPInfo(1, 0, 0), false, 16, kStandard);
    NPInfo negative(1, 0, 0);
    negative.num_main = -1;
    // The unbound forms report the sign of a negative count, while the bound form reports it as an
    // invalid main count.
    EXPECT_FAIL(ct.ModifyNP(negative), "Negative num_main given");
    EXPECT_FAIL(ct.ResizePolynomials(negative), "Negative num_main given");
    EXPECT_FAIL(ct.ModifyNP(negative, basis), "Invalid number of main primes");
    const int big_n = 1 << 22;
    Ciphertext<T> wide(NPInfo(0, 0, 0), false, big_n, kStandard);
    // 1024 × 2^22 = 2^32 words and 600 × 4194304 = 2516582400 words both exceed INT_MAX.
    EXPECT_FAIL(wide.ModifyNP(NPInfo(1024, 0, 0)),
                "Ciphertext::ModifyNP: 1024 primes x 4194304 words per prime exceed "
                "2147483647 words");
    EXPECT_FAIL(wide.ResizePolynomials(NPInfo(0, 600, 0)),
                "Ciphertext::ResizePolynomials: 600 primes x 4194304 words per prime exceed "
                "2147483647 words");
  }
}

TYPED_TEST(CiphertextDeathTest, SizeMismatchMessages) {
  using T = TypeParam;
  struct Case {
    const char* name;
    void (*breakit)(Ciphertext<T>&);
    const char* message;
  } cases[] = {
      {"rx alone", [](Ciphertext<T>& ct) { ct.rx_.resize(20); }, "Ciphertext DV size mismatch"},
      {"ax alone", [](Ciphertext<T>& ct) { ct.ax_.resize(20); }, "Ciphertext DV size mismatch"},
      {"ax before rx",
       [](Ciphertext<T>& ct) {
         ct.ax_.resize(20);
         ct.rx_.resize(20);
       },
       "Ciphertext DV size mismatch"},
      {"all three",
       [](Ciphertext<T>& ct) {
         ct.bx_.resize(20);
         ct.ax_.resize(20);
         ct.rx_.resize(20);
       },
       "Ciphertext num primes mismatch"},
      {"b and a without r",
       [](Ciphertext<T>& ct) {
         ct.RemoveRx();
         ct.bx_.resize(32);
         ct.ax_.resize(32);
       },
       "Ciphertext num primes mismatch"},
  };
  // Each case resizes buffers directly on a fresh three-component ciphertext of 48 words each.
  // Unequal component sizes give the DV size message. Equal sizes give the num primes message,
  // whether the size is not whole 16-word limbs (20) or does not cover the 3 recorded primes (32).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ciphertext<T> ct(NPInfo(2, 1, 0), true, 16, kStandard);
    c.breakit(ct);
    EXPECT_FAIL(ct.GetNP(), c.message);
    // Binding looks at the buffers through GetNP as well.
    EXPECT_FAIL(ct.BindParameters(SmallBasis<T>()), c.message);
  }
}

TYPED_TEST(CiphertextDeathTest, SlotsOfBothRingsAndNoRing) {
  using T = TypeParam;
  Ciphertext<T> ct(NPInfo(1, 0, 0), false, 16, kStandard);
  // Sparsity is the slot capacity of N / 2 = 8 divided by the slot count, so 8 slots give 1 and 1
  // slot gives 8.
  ct.SetNumSlots(8);
  EXPECT_EQ(ct.GetSparsity(), 1);
  ct.SetNumSlots(1);
  EXPECT_EQ(ct.GetNumSlots(), 1);
  EXPECT_EQ(ct.GetSparsity(), 8);
  Ciphertext<T> real(NPInfo(1, 0, 0), false, 16, kConjugateInvariant);
  real.SetNumSlots(16);
  EXPECT_EQ(real.GetSparsity(), 1);
  // With N = 0 there is no capacity bound, so any positive power of two such as 2^30 is accepted,
  // but 0 is still refused.
  Ciphertext<T> none(NPInfo(1, 0, 0), false, 0, kStandard);
  EXPECT_EQ(none.GetNumSlots(), 0);
  none.SetNumSlots(1 << 30);
  EXPECT_EQ(none.GetNumSlots(), 1 << 30);

  const char* message = "Ciphertext num slots must be a positive power of two within ring capacity";
  // 0, 3 (not a power of two), 16 (above the 8 standard slots) and -16 are all refused.
  for (int n : {0, 3, 16, -16}) {
    SCOPED_TRACE(n);
    EXPECT_FAIL(ct.SetNumSlots(n), message);
  }
  EXPECT_FAIL(real.SetNumSlots(32), message);
  EXPECT_FAIL(none.SetNumSlots(0), message);
  Ciphertext<T> fresh_none(NPInfo(1, 0, 0), false, 0, kStandard);
  // A fresh N = 0 ciphertext has 0 slots, so it has no sparsity to report.
  EXPECT_FAIL(fresh_none.GetSparsity(), "Ciphertext GetSparsity requires a positive slot count");
}

// The seed stands for a; every path that changes a, its format or its prime
// layout must drop the seed or refuse to run.
TYPED_TEST(CiphertextTest, SeedLifeCycle) {
  using T = TypeParam;
  // Each fresh ciphertext holds SomeSeed and 3 limbs of N = 16.
  auto fresh = [] {
    Ciphertext<T> ct(NPInfo(2, 1, 0), false, 16, kStandard);
    ct.seed_ = SomeSeed();
    return ct;
  };

  {  // Same format, same ring, component views, rx and metadata keep it.
    Ciphertext<T> ct = fresh();
    // Setting the current format, adopting the same ring and matching a container of the same ring
    // and format leave a untouched, so the seed must survive.
    ct.SetFormat(kNttMontgomery);
    ct.AdoptRing({kStandard, 16});
    ct.MatchRing(Plaintext<T>(NPInfo(0, 0, 0), 16, kStandard));
    ct.AxView(0);
    ct.ViewVector(0, false);
    ct.PrepareRx();
    ct.RemoveRx();
    ct.SetScale(2.0);
    ct.SetSecretId(0);
    ct.SetSecretAction(3);
    ct.SetNumSlots(4);
    ct.BindParameters(SmallBasis<T>());
    ct.ClearParameters();
    ASSERT_TRUE(ct.seed_.has_value());
    EXPECT_EQ(ct.seed_->seed, SomeSeed().seed);
    EXPECT_EQ(ct.seed_->backend, prng::kAes256Ctr);
    // A move carries it along.
    Ciphertext<T> moved(std::move(ct));
    EXPECT_TRUE(moved.seed_.has_value());
  }
  {  // A change of format drops it; then ModifyNP runs.
    Ciphertext<T> ct = fresh();
    // With the seed gone, ModifyNP no longer refuses.
    ct.SetFormat(kCoefficient);
    EXPECT_FALSE(ct.seed_.has_value());
    ct.ModifyNP(NPInfo(2, 1, 0));
    EXPECT_EQ(ct.GetNP(), NPInfo(2, 1, 0));
  }
  {  // ResizePolynomials drops it, even for the current counts.
    Ciphertext<T> ct = fresh();
    // ModifyNP refuses while a seed is set, but ResizePolynomials drops the seed and proceeds.
    ct.ResizePolynomials(NPInfo(2, 1, 0));
    EXPECT_FALSE(ct.seed_.has_value());
    ct = fresh();
    ct.BindParameters(SmallBasis<T>());
    ct.ResizePolynomials(NPInfo(9, 0, 0));  // no pool check here
    EXPECT_FALSE(ct.seed_.has_value());
    EXPECT_EQ(ct.bx_.size(), 9 * 16);
    EXPECT_EQ(ct.GetNP(), NPInfo(9, 0, 0));
  }
  {  // Another ring, or matching a container of another format, drops it.
    Ciphertext<T> ct = fresh();
    // Only the ring type changes here, and that alone drops the seed.
    ct.AdoptRing({kConjugateInvariant, 16});
    EXPECT_FALSE(ct.seed_.has_value());
    ct = fresh();
    Plaintext<T> coefficient(NPInfo(0, 0, 0), 16, kStandard);
    coefficient.SetFormat(kCoefficient);
    ct.MatchRing(coefficient);
    EXPECT_FALSE(ct.seed_.has_value());
    EXPECT_EQ(ct.GetFormat(), kCoefficient);
    ct = fresh();
    // A container of degree 32 changes the ring, which drops the seed.
    ct.MatchRing(Plaintext<T>(NPInfo(0, 0, 0), 32, kStandard));
    EXPECT_FALSE(ct.seed_.has_value());
  }
}

TYPED_TEST(CiphertextDeathTest, FormatChecksAfterDroppingTheSeed) {
  using T = TypeParam;
  Ciphertext<T> ct(NPInfo(1, 0, 0), false, 16, kStandard);
  ct.seed_ = SomeSeed();
  // Value 2 must fail with the format message, not the seed message, so the seed is dropped before
  // the format is rejected.
  EXPECT_FAIL(ct.SetFormat(static_cast<PolynomialFormat>(2)),
              "SetFormat: unsupported polynomial format");
}

}  // namespace
}  // namespace talvorn
