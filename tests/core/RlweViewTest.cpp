// RLWE ciphertext views and the ciphertext members of the key-type
// interface: what a view reaches, the checks in their order, and the seed
// of A, which only opening for writing drops.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "talvorn/core/KeyTypes.h"
#include "tests/core/KeyTypesTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::MakePools;
using testing::SomeSeed;

// Typed fixture: each test runs once for every word type in WordTypes, and googletest builds a new
// fixture for each test, so a test may change basis_, secret_ or a Fresh ciphertext without
// affecting other tests.
template <typename T>
class RlweViewTest : public ::testing::Test {
 protected:
  // N = 8 over 2 main, 1 terminal and 1 aux prime: 32 words per polynomial.
  std::shared_ptr<const ParameterBasis<T>> pools_ = MakePools<T>();
  // The descriptor basis that these tests check views against. Fresh ciphertexts are bound to it,
  // so their views pass the basis comparison.
  RingBasis<T> basis_{pools_, NPInfo(2, 1, 1), kNttMontgomery};
  // Secret id 1 with action 3. The action 3 is odd and below 2N = 16, so it passes the Galois
  // exponent check that actions 16, 2 and 17 fail below.
  SecretExpr secret_{1, 3};

  // Bound, in format 1, under secret_, with words 0, 1, 2, ... in b and
  // 100, 101, ... in a.
  Ciphertext<T> Fresh() const {
    Ciphertext<T> ct(basis_, secret_);
    // Distinct values let the tests tell B from A and find any word written through a view. B
    // holds 0..31 and A holds 100..131.
    for (int i = 0; i < ct.bx_.size(); ++i) {
      ct.bx_.data()[i] = static_cast<T>(i);
      ct.ax_.data()[i] = static_cast<T>(100 + i);
    }
    return ct;
  }
};
TYPED_TEST_SUITE(RlweViewTest, talvorn::testing::WordTypes);
template <typename T>
class RlweViewDeathTest : public RlweViewTest<T> {};
TYPED_TEST_SUITE(RlweViewDeathTest, talvorn::testing::WordTypes);

// Construction from a basis takes its prime counts, ring, format and pools, and sets the secret.
// There is no third component and no seed. NPInfo(3, 2, 1) is 6 primes of N = 8 words, which gives
// 48 words per component.
TYPED_TEST(RlweViewTest, CiphertextFromBasis) {
  using T = TypeParam;
  for (PolynomialFormat format : {kCoefficient, kNttMontgomery}) {
    SCOPED_TRACE(format);
    RingBasis<T> basis(this->pools_, NPInfo(3, 2, 1), format);
    Ciphertext<T> ct(basis, SecretExpr(4, 15));
    EXPECT_EQ(ct.GetNP(), NPInfo(3, 2, 1));
    EXPECT_EQ(ct.GetRingId(), (RingId{kStandard, 8}));
    EXPECT_EQ(ct.GetFormat(), format);
    // shared_ptr equality compares addresses, so the ciphertext holds the very pool object of the
    // basis, not an equal one.
    EXPECT_EQ(ct.GetParameters(), this->pools_);
    EXPECT_EQ(ct.GetSecretId(), 4);
    EXPECT_EQ(ct.GetSecretAction(), 15u);
    EXPECT_EQ(ct.Secret(), SecretExpr(4, 15));
    EXPECT_FALSE(ct.HasRx());
    EXPECT_FALSE(ct.seed_.has_value());
    EXPECT_EQ(ct.bx_.size(), 48);
    EXPECT_EQ(ct.ax_.size(), 48);
    EXPECT_EQ(ct.Basis(), basis);
    // Validate passes in both formats because no seed is set. A seed would require format 1, as
    // CiphertextMembers shows.
    ct.Validate();
  }
}

// A view refers to the ciphertext's buffers. Its accessors return the ciphertext's own buffers,
// which is checked by address, and writes through the mutable accessors land in the ciphertext.
TYPED_TEST(RlweViewTest, ViewsReachTheCiphertext) {
  using T = TypeParam;
  Ciphertext<T> ct = this->Fresh();
  RlweCiphertextView<T> view = ct.View();
  EXPECT_EQ(&view.Bx(), &ct.bx_);
  EXPECT_EQ(&view.Ax(), &ct.ax_);
  EXPECT_EQ(view.Basis(), this->basis_);
  EXPECT_EQ(view.Secret(), this->secret_);
  // Word 5 of A was 105 from Fresh, and afterwards the ciphertext itself reads 77.
  view.AxMutable().data()[5] = 77;
  EXPECT_EQ(ct.ax_.data()[5], 77u);
  view.BxMutable().data()[31] = 78;
  EXPECT_EQ(ct.bx_.data()[31], 78u);

  // The const reference makes the const overload of ConstView the one under test.
  const Ciphertext<T>& cct = ct;
  RlweCiphertextConstView<T> cview = cct.ConstView();
  EXPECT_EQ(&cview.Bx(), &ct.bx_);
  EXPECT_EQ(&cview.Ax(), &ct.ax_);
  EXPECT_EQ(cview.Basis(), this->basis_);
  EXPECT_EQ(cview.Secret(), this->secret_);
  // Turning a mutable view into a const view keeps the same buffers and secret.
  RlweCiphertextConstView<T> from_view = view.ConstView();
  EXPECT_EQ(&from_view.Ax(), &ct.ax_);
  EXPECT_EQ(from_view.Secret(), this->secret_);

  // An unbound ciphertext with an explicit basis skips the basis comparison.
  Ciphertext<T> unbound(NPInfo(2, 1, 1), false, 8, kStandard);
  // The view compares the ciphertext's secret with the descriptor's, so the unbound ciphertext is
  // given the same secret.
  unbound.SetSecret(this->secret_);
  RlweCiphertextView<T> explicit_view(unbound, this->basis_, this->secret_);
  EXPECT_EQ(&explicit_view.Bx(), &unbound.bx_);
  RlweCiphertextConstView<T> explicit_const(static_cast<const Ciphertext<T>&>(unbound),
                                            this->basis_, this->secret_);
  EXPECT_EQ(&explicit_const.Ax(), &unbound.ax_);
  // As is a bound one whose pools are another object with the same primes.
  Ciphertext<T> twin(RingBasis<T>(MakePools<T>(), NPInfo(2, 1, 1), kNttMontgomery), this->secret_);
  // The temporary is discarded. The only check is that its construction does not fail, because
  // equal primes in a separate pool object count as the same basis.
  RlweCiphertextConstView<T>(static_cast<const Ciphertext<T>&>(twin), this->basis_, this->secret_);

  // Buffer views over any owner.
  DeviceVector<T> b(32), a(32);
  // An empty seed slot. The mutable buffer view takes the owner's seed so that writing can empty
  // it, while the const buffer view takes no seed at all.
  std::optional<prng::SeedInfo> seed;
  RlweCiphertextView<T> raw(b, a, seed, this->basis_, this->secret_);
  EXPECT_EQ(&raw.Bx(), &b);
  EXPECT_EQ(&raw.AxMutable(), &a);
  RlweCiphertextConstView<T> raw_const(b, a, this->basis_, this->secret_);
  EXPECT_EQ(&raw_const.Bx(), &b);
}

// Reads through a view, including Validate and ConstView, keep the ciphertext's seed of A. A
// mutable accessor or InvalidateSeed empties it, even BxMutable and even when nothing is written.
TYPED_TEST(RlweViewTest, OnlyWritingDropsTheSeed) {
  using T = TypeParam;
  // Each lambda takes the view by const reference. The view only refers to the ciphertext, so its
  // constness does not block the mutable accessors in writes.
  const std::function<void(const RlweCiphertextView<T>&)> reads[] = {
      [](const RlweCiphertextView<T>&) {},  // taking the view itself
      [](const RlweCiphertextView<T>& v) { (void)v.Bx().data(); },
      [](const RlweCiphertextView<T>& v) { (void)v.Ax().data(); },
      [](const RlweCiphertextView<T>& v) { v.ConstView(); },
      [](const RlweCiphertextView<T>& v) { v.Validate(); },
  };
  const std::function<void(const RlweCiphertextView<T>&)> writes[] = {
      [](const RlweCiphertextView<T>& v) { v.BxMutable(); },  // B only, nothing written
      [](const RlweCiphertextView<T>& v) { v.AxMutable(); },
      [](const RlweCiphertextView<T>& v) { v.InvalidateSeed(); },
  };
  for (size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(::testing::Message() << "read " << i);
    // Each case gets a new ciphertext with seed 7, so a seed dropped in one case cannot carry over
    // into the next.
    Ciphertext<T> ct = this->Fresh();
    ct.seed_ = SomeSeed(7);
    RlweCiphertextView<T> view = ct.View();
    reads[i](view);
    ct.Validate();
    const Ciphertext<T>& cct = ct;
    cct.ConstView();
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(ct.seed_.has_value());
    EXPECT_EQ(*ct.seed_, SomeSeed(7));
  }
  for (size_t i = 0; i < std::size(writes); ++i) {
    SCOPED_TRACE(::testing::Message() << "write " << i);
    Ciphertext<T> ct = this->Fresh();
    ct.seed_ = SomeSeed(7);
    // The view is taken while the seed is set, so the drop can only come from the write call.
    RlweCiphertextView<T> view = ct.View();
    writes[i](view);
    EXPECT_FALSE(ct.seed_.has_value());
    // Reading afterwards does not bring it back, and later seeds are again
    // dropped by the same view.
    view.Ax();
    EXPECT_FALSE(ct.seed_.has_value());
    // A seed set after the view was taken is dropped as well. So the view reaches the ciphertext's
    // seed slot itself and does not record its state when it was created.
    ct.seed_ = SomeSeed(8);
    writes[i](view);
    EXPECT_FALSE(ct.seed_.has_value());
  }
  // A buffer view empties the seed it was given.
  DeviceVector<T> b(32), a(32);
  // The buffer view keeps this optional as its seed slot, so its changes are visible here.
  std::optional<prng::SeedInfo> seed = SomeSeed(9);
  RlweCiphertextView<T> raw(b, a, seed, this->basis_, this->secret_);
  raw.ConstView();
  EXPECT_TRUE(seed.has_value());
  raw.AxMutable();
  EXPECT_FALSE(seed.has_value());
}

// Validate re-reads the buffer sizes on each call. Shrinking A to 31 words after taking the view
// makes Validate and ConstView fail, and restoring 32 words makes Validate pass again.
TYPED_TEST(RlweViewDeathTest, ValidateSeesLaterChanges) {
  using T = TypeParam;
  Ciphertext<T> ct = this->Fresh();
  RlweCiphertextView<T> view = ct.View();
  ct.ax_.resize(31);
  EXPECT_FAIL(view.Validate(), "RLWE view: component size differs from basis");
  EXPECT_FAIL(view.ConstView(), "RLWE view: component size differs from basis");
  ct.ax_.resize(32);
  view.Validate();
}

// Each case gives a buffer view one or more faults, and the expected message shows which check
// runs first: the secret, then the component sizes, then whether B and A share one buffer.
TYPED_TEST(RlweViewDeathTest, ViewChecksInOrder) {
  using T = TypeParam;
  const RingBasis<T>& basis = this->basis_;
  const SecretExpr& secret = this->secret_;
  const char* size = "RLWE view: component size differs from basis";
  const char* same = "RLWE view: B and A must be separate polynomial buffers";
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {"secret before sizes",
       [&] {
         // Action 16 equals 2N for N = 8, so it is not a canonical odd exponent. The one-word
         // buffers would also fail the size check, but the secret message is reported.
         DeviceVector<T> b(1), a(1);
         RlweCiphertextConstView<T>(b, a, basis, SecretExpr(1, 16));
       },
       "GaloisElement: expected canonical odd exponent modulo 2N"},
      {"short B",
       [&] {
         // B is one word short of the 32 the basis needs.
         DeviceVector<T> b(31), a(32);
         RlweCiphertextConstView<T>(b, a, basis, secret);
       },
       size},
      {"long A",
       [&] {
         DeviceVector<T> b(32), a(33);
         std::optional<prng::SeedInfo> seed;
         RlweCiphertextView<T>(b, a, seed, basis, secret);
       },
       size},
      {"one buffer, wrong size, size first",
       [&] {
         // One 8-word buffer serves as both B and A. The size message wins over the shared-buffer
         // one.
         DeviceVector<T> b(8);
         RlweCiphertextConstView<T>(b, b, basis, secret);
       },
       size},
      {"one buffer for B and A",
       [&] {
         // The size is right at 32, so only the shared buffer is left to refuse.
         DeviceVector<T> b(32);
         RlweCiphertextConstView<T>(b, b, basis, secret);
       },
       same},
      {"one buffer, mutable",
       [&] {
         // The mutable view refuses a shared buffer as well.
         DeviceVector<T> b(32);
         std::optional<prng::SeedInfo> seed;
         RlweCiphertextView<T>(b, b, seed, basis, secret);
       },
       same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.run(), c.message);
  }
}

// Each case breaks a fresh ciphertext; both view kinds must refuse it alike.
TYPED_TEST(RlweViewDeathTest, CiphertextChecksInOrder) {
  using T = TypeParam;
  const char* components = "RLWE view: expected two components";
  const char* shape = "RLWE view: ciphertext ring or prime counts differ from basis";
  const char* format = "RLWE view: ciphertext format differs from descriptor";
  const char* bound = "RLWE view: ciphertext basis differs from descriptor";
  const char* secret = "RLWE view: ciphertext secret differs from descriptor";
  // Action 5 differs from the descriptor's 3 but is itself a valid exponent, so only the secret
  // comparison catches it.
  auto wrong_secret = [](Ciphertext<T>& ct) { ct.SetSecretAction(5); };
  auto to_coefficient = [](Ciphertext<T>& ct) { ct.SetFormat(kCoefficient); };
  // Rebinds to pools that the "other bound primes" case shows are taken as different primes from
  // basis_.
  auto other_pools = [](Ciphertext<T>& ct) { ct.BindParameters(MakePools<T>({kStandard, 8}, 10)); };
  struct Case {
    const char* name;
    std::function<Ciphertext<T>()> make;
    const char* message;
  } cases[] = {
      {"third component",
       [&] {
         // PrepareRx adds a third component. Format and secret are also wrong, yet the component
         // count is reported first.
         Ciphertext<T> ct = this->Fresh();
         ct.PrepareRx();
         to_coefficient(ct);
         wrong_secret(ct);
         return ct;
       },
       components},
      {"three components over an unbound ciphertext",
       [&] {
         // The true flag gives this unbound ciphertext a third component, and it is refused even
         // though the explicit-basis path skips the basis comparison.
         Ciphertext<T> ct(NPInfo(2, 1, 1), true, 8, kStandard);
         ct.SetSecret(this->secret_);
         return ct;
       },
       components},
      {"other counts, same size",
       [&] {
         // NPInfo(1, 2, 1) has 4 primes, like basis_'s (2, 1, 1), so both buffers are 32 words and
         // the counts must be compared directly. The secret {2, 1} is also wrong, yet the shape
         // message comes first.
         Ciphertext<T> ct(RingBasis<T>(this->pools_, NPInfo(1, 2, 1), kCoefficient),
                          SecretExpr(2, 1));
         return ct;
       },
       shape},
      {"other degree, same size",
       [&] {
         // At N = 16, NPInfo(1, 1, 0) is 2 × 16 = 32 words, the same as 4 × 8, so a size check
         // cannot see the degree change.
         Ciphertext<T> ct(NPInfo(1, 1, 0), false, 16, kStandard);
         ct.SetSecret(this->secret_);
         return ct;
       },
       shape},
      {"other ring type",
       [&] {
         // Only the ring type differs. Counts, degree and secret all match the descriptor.
         Ciphertext<T> ct(NPInfo(2, 1, 1), false, 8, kConjugateInvariant);
         ct.SetSecretId(1);
         ct.SetSecretAction(3);
         return ct;
       },
       shape},
      {"format before basis and secret",
       [&] {
         // Format, pools and secret are all wrong, and the format message is the one reported.
         Ciphertext<T> ct = this->Fresh();
         to_coefficient(ct);
         other_pools(ct);
         wrong_secret(ct);
         return ct;
       },
       format},
      {"other bound primes before secret",
       [&] {
         // Other pools with a wrong secret: the basis comparison runs before the secret
         // comparison.
         Ciphertext<T> ct = this->Fresh();
         other_pools(ct);
         wrong_secret(ct);
         return ct;
       },
       bound},
      {"other action",
       [&] {
         Ciphertext<T> ct = this->Fresh();
         wrong_secret(ct);
         return ct;
       },
       secret},
      {"other id",
       [&] {
         // The id differs while the action matches, and the secret comparison still refuses it.
         Ciphertext<T> ct = this->Fresh();
         ct.SetSecretId(2);
         ct.SetSecretAction(3);
         return ct;
       },
       secret},
      {"unset id",
       [&] {
         // An id of -1 is refused by SecretExpr's own check, so the message is not the view's
         // secret comparison.
         Ciphertext<T> ct = this->Fresh();
         ct.SetSecretId(-1);
         return ct;
       },
       "SecretExpr: unset secret ID"},
  };
  // Each broken ciphertext goes through both the const and the mutable view constructor, and both
  // must report the same first failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(
        {
          const Ciphertext<T> ct = c.make();
          RlweCiphertextConstView<T>(ct, this->basis_, this->secret_);
        },
        c.message);
    EXPECT_FAIL(
        {
          Ciphertext<T> ct = c.make();
          RlweCiphertextView<T>(ct, this->basis_, this->secret_);
        },
        c.message);
  }
}

// Ciphertext members that need a basis refuse an unbound ciphertext. Construction from a basis
// checks the secret.
TYPED_TEST(RlweViewDeathTest, CiphertextMembers) {
  using T = TypeParam;
  const char* unbound_message = "Ciphertext: explicit basis requires bound parameters";
  const char* seeded = "RLWE ciphertext: seeded A requires the original NTT representation";
  Ciphertext<T> unbound(NPInfo(2, 1, 1), false, 8, kStandard);
  unbound.SetSecret(this->secret_);
  EXPECT_FAIL(unbound.Basis(), unbound_message);
  EXPECT_FAIL(unbound.View(), unbound_message);
  EXPECT_FAIL(static_cast<const Ciphertext<T>&>(unbound).ConstView(), unbound_message);
  EXPECT_FAIL(unbound.Validate(), unbound_message);

  // The basis is taken before the secret.
  Ciphertext<T> no_secret(NPInfo(2, 1, 1), false, 8, kStandard);
  // With neither pools nor secret, the basis failure is reported. Binding then exposes the secret
  // failure.
  EXPECT_FAIL(no_secret.View(), unbound_message);
  no_secret.BindParameters(this->pools_);
  EXPECT_FAIL(no_secret.View(), "SecretExpr: unset secret ID");

  // Basis() runs the buffer checks and the basis checks.
  Ciphertext<T> resized = this->Fresh();
  // B is cut to 8 words of the 32 the counts need. Basis() reports the ciphertext's own size
  // message, not a view message.
  resized.bx_.resize(8);
  EXPECT_FAIL(resized.Basis(), "Ciphertext DV size mismatch");

  // A seed needs format 1; the format change itself drops a seed, so set it
  // afterwards.
  Ciphertext<T> coefficient(RingBasis<T>(this->pools_, NPInfo(2, 1, 1), kCoefficient),
                            this->secret_);
  // Coefficient form passes while there is no seed.
  coefficient.Validate();
  coefficient.seed_ = SomeSeed(3);
  EXPECT_FAIL(coefficient.Validate(), seeded);
  // The same seed on a Fresh ciphertext in format 1 passes.
  Ciphertext<T> ntt = this->Fresh();
  ntt.seed_ = SomeSeed(3);
  ntt.Validate();

  // Construction from a basis sets and checks the secret.
  EXPECT_FAIL(Ciphertext<T>(this->basis_, SecretExpr(0, 2)),
              "GaloisElement: expected canonical odd exponent modulo 2N");
  // Action 2 is even, and action 17 is odd but above 2N = 16. Both are refused, so the exponent
  // must already be reduced and is not taken modulo 2N.
  EXPECT_FAIL(Ciphertext<T>(this->basis_, SecretExpr(0, 17)),
              "GaloisElement: expected canonical odd exponent modulo 2N");
}

}  // namespace
}  // namespace talvorn
