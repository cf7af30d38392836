/*
 * Tests client-side sampling, encryption and decryption in UserInterface for each word type,
 * mostly by rebuilding the expected result by hand. The error is recovered on each limb as centred
 * integers, and SharedPolynomial demands that every limb hold the same polynomial, so the error
 * must be one small integer polynomial reduced modulo each prime. The a part of seeded ciphertexts
 * is re-expanded from its stored seed through ClientOps::SampleSeededPolynomial and compared word
 * for word. Message round trips run the encoding modes on both ring types against a tolerance.
 * Death tests pin the exact refusal messages of Encrypt, Decrypt and the samplers, including the
 * logQ budget and the scale bounds.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/arith/ClientOps.h"
#include "talvorn/client/UserInterface.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/client/KeyTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/HostWords.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::ClientSetup;
using testing::CountingSeed;
using testing::HostWords;

// Checks that every limb holds the same integer polynomial and returns it.
std::vector<int64_t> SharedPolynomial(const std::vector<std::vector<int64_t>>& limbs) {
  // Limb 0 is the reference and each later limb must match it. A mismatch names its limb but limb
  // 0 is still returned, so callers keep checking. A single limb is compared with nothing.
  for (size_t l = 1; l < limbs.size(); ++l) {
    EXPECT_EQ(limbs[l], limbs[0]) << "limb " << l;
  }
  return limbs[0];
}

template <typename T>
class UserInterfaceEncryptTest : public ::testing::Test {
 protected:
  // Each test gets a fresh setup built from MidArgs for its word type.
  UserInterfaceEncryptTest() : s_(testing::MidArgs<T>()) {}
  ClientSetup<T> s_;
};
TYPED_TEST_SUITE(UserInterfaceEncryptTest, talvorn::testing::WordTypes);

TYPED_TEST(UserInterfaceEncryptTest, ErrorIsOneSmallPolynomialInEveryLimb) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto ui = s.Holder();
  // The second argument asks for aux primes, so the error must also appear on the aux limbs.
  const NPInfo np = s.parameter->LevelToNP(2, 2);  // aux limbs too
  std::vector<int64_t> all;
  for (int round = 0; round < 8; ++round) {
    // One block of N words per limb, the size SampleError checks for.
    DeviceVector<T> e(s.N() * np.GetNumTotal());
    ui->SampleError(e, np);
    // CentredCoefficients turns each limb back into signed integers. Requiring one shared
    // polynomial means the same integer error was reduced modulo every prime.
    const auto limbs = testing::CentredCoefficients(s, e.data(), np);
    const std::vector<int64_t> poly = SharedPolynomial(limbs);
    all.insert(all.end(), poly.begin(), poly.end());
  }
  // Statistics run over all 8 rounds. sd is the population value sqrt(E[v^2] - mean^2), and the
  // bound of 19 is about six times the expected sd of 3.2.
  double sum = 0, sum_sq = 0;
  int64_t largest = 0;
  for (int64_t v : all) {
    sum += static_cast<double>(v);
    sum_sq += static_cast<double>(v * v);
    largest = std::max(largest, std::abs(v));
  }
  const double count = static_cast<double>(all.size());
  const double mean = sum / count;
  const double sd = std::sqrt(sum_sq / count - mean * mean);
  EXPECT_LE(largest, 19);
  EXPECT_NEAR(mean, 0.0, 0.1);
  EXPECT_NEAR(sd, 3.2, 0.1);
}

TYPED_TEST(UserInterfaceEncryptTest, UniformPolynomialFollowsSeedAndBackend) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto ui = s.Holder();
  const NPInfo np = s.parameter->LevelToNP(1, 1);
  const int words = s.N() * np.GetNumTotal();
  DeviceVector<T> a(words), b(words), c(words), d(words);
  const prng::Seed seed = CountingSeed(4, 9);
  // Same seed and backend twice must agree; another backend must differ; the unseeded call must
  // not reproduce this seed's words.
  ui->SampleRandomPolynomial(a, np, seed, prng::kShake128);
  ui->SampleRandomPolynomial(b, np, seed, prng::kShake128);
  ui->SampleRandomPolynomial(c, np, seed, prng::kShake256);
  ui->SampleRandomPolynomial(d, np);
  EXPECT_EQ(HostWords(a), HostWords(b));
  EXPECT_NE(HostWords(a), HostWords(c));
  EXPECT_NE(HostWords(a), HostWords(d));
  std::vector<T> want(static_cast<size_t>(words));
  const std::vector<T> primes = s.parameter->GetPrimeVector(np);
  // The reference expansion over the layout's primes must equal a word for word, so
  // SampleRandomPolynomial is exactly that expansion.
  ClientOps<T>(*s.parameter)
      .SampleSeededPolynomial(want.data(), primes.data(), np.GetNumTotal(), s.N(), seed,
                              prng::kShake128);
  EXPECT_EQ(HostWords(a), want);
}

TYPED_TEST(UserInterfaceEncryptTest, DecryptOfEncryptIsPlaintextPlusSmallError) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto ui = s.Holder();
  // Tests the lowest level, a middle level and the highest level.
  for (int level : {0, 3, s.parameter->max_level_}) {
    SCOPED_TRACE(level);
    const NPInfo np = s.parameter->LevelToNP(level, 0);
    const Plaintext<T> pt = testing::RandomPlaintext(s, np, 0, 100 + level);
    // The ciphertext starts with layout (1, 0, 0) and scale 77. Encrypt must reshape it to the
    // plaintext's layout and take the plaintext's scale.
    Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(1, 0, 0), true);
    ct.SetScale(77.0);
    ui->Encrypt(ct, pt);
    EXPECT_EQ(ct.GetNP(), np);
    // A fresh ciphertext from an unseeded holder has no Rx and no seed. It is tagged with secret 0
    // and the identity action 1, is in NTT Montgomery form and is bound to the set's basis.
    EXPECT_FALSE(ct.HasRx());
    EXPECT_FALSE(ct.seed_.has_value());
    EXPECT_EQ(ct.GetScale(), pt.GetScale());
    EXPECT_EQ(ct.GetSecretId(), 0);
    EXPECT_EQ(ct.GetSecretAction(), 1u);
    EXPECT_EQ(ct.GetFormat(), kNttMontgomery);
    EXPECT_EQ(ct.GetParameters(), s.parameter->GetBasisParameters());

    // The output starts empty and Decrypt resizes it to the ciphertext's layout.
    Plaintext<T> out = s.context->NewPlaintext(NPInfo(0, 0, 0));
    ui->Decrypt(out, ct);
    ASSERT_EQ(out.GetNP(), np);
    const std::vector<T> primes = s.parameter->GetPrimeVector(np);
    std::vector<T> diff(static_cast<size_t>(s.N()) * np.GetNumTotal());
    for (size_t i = 0; i < diff.size(); ++i) {
      // Word i belongs to limb i / N, so the prime changes every N words.
      const T q = primes[i / static_cast<size_t>(s.N())];
      const T m = pt.Buffer().data()[i];
      const T d = out.Buffer().data()[i];
      // Computes d - m modulo q without unsigned wrap: with q = 17, d = 3 and m = 5 this gives 3 +
      // 17 - 5 = 15, which centres to -2.
      diff[i] = d >= m ? d - m : d + q - m;
    }
    const std::vector<int64_t> e =
        SharedPolynomial(testing::CentredCoefficients(s, diff.data(), np));
    int64_t largest = 0;
    for (int64_t v : e) largest = std::max(largest, std::abs(v));
    EXPECT_LE(largest, 19);
    // A nonzero largest value shows an error was actually added.
    EXPECT_GT(largest, 0);
  }
}

// With aux primes and fewer terminal and main primes than the pool, the
// secret is read at its place for np (aux limbs past the main limbs left
// out): b + a*s - m is one small polynomial on every limb, aux limbs too.
TYPED_TEST(UserInterfaceEncryptTest, EncryptionWithAuxPrimesReadsTheSecretAtItsPlace) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto ui = s.Holder();
  const SecretId id = s.parameter->NativeSecretId();
  const auto coeffs = testing::SecretCoefficients(s, *ui, id);
  // Two layouts with aux limbs: a small one, and one using every main prime.
  for (const NPInfo& np : {NPInfo(2, 1, 2), NPInfo(s.parameter->GetMaxNumMain(), 2, 1)}) {
    SCOPED_TRACE(::testing::Message()
                 << "np (" << np.num_main << ", " << np.num_ter << ", " << np.num_aux << ")");
    const Plaintext<T> pt = testing::RandomPlaintext(s, np, id, 7);
    Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(1, 0, 0), true);
    ui->Encrypt(ct, pt);
    ASSERT_EQ(ct.GetNP(), np);
    // The secret over exactly np's primes, in the same NTT form as the ciphertext words.
    const std::vector<T> secret = testing::ToNttForm(s, coeffs, np);
    const std::vector<T> primes = s.parameter->GetPrimeVector(np);
    std::vector<T> e(secret.size());
    for (size_t k = 0; k < e.size(); ++k) {
      const T q = primes[k / static_cast<size_t>(s.N())];
      T q_inv = q;
      // Newton's iteration for the inverse of q modulo 2^(bits of T). q*q is 1 modulo 8 for odd q,
      // so the start is right to 3 bits and each step doubles that. Six steps reach 192 bits, more
      // than 64.
      for (int i = 0; i < 6; ++i) q_inv *= T(2) - q * q_inv;
      // Each of the three terms is at most q, so the 128-bit sum cannot wrap before the final % q.
      unsigned __int128 v = ct.bx_.data()[k];
      v += cpu_ntt::MontMul<T>(ct.ax_.data()[k], secret[k], q, q_inv);
      // Adding q - m instead of subtracting m keeps the sum non-negative, giving e = b + a*s - m
      // modulo q.
      v += q - pt.Buffer().data()[k];
      e[k] = static_cast<T>(v % q);
    }
    const std::vector<int64_t> poly =
        SharedPolynomial(testing::CentredCoefficients(s, e.data(), np));
    int64_t largest = 0;
    for (int64_t c : poly) largest = std::max(largest, std::abs(c));
    EXPECT_LE(largest, 19);
    EXPECT_GT(largest, 0);
  }
}

TYPED_TEST(UserInterfaceEncryptTest, SeededCiphertextCarriesTheSeedOfItsA) {
  using T = TypeParam;
  const auto& s = this->s_;
  const NPInfo np = s.parameter->LevelToNP(2, 0);
  const Plaintext<T> pt = testing::RandomPlaintext(s, np, 0, 5);
  for (prng::Backend backend : {prng::kShake256, prng::kAes128Ctr}) {
    // A seeded holder on the backend under test.
    const auto ui = s.Holder(true, backend);
    Ciphertext<T> ct = s.context->NewCiphertext(np, false);
    ui->Encrypt(ct, pt);
    ASSERT_TRUE(ct.seed_.has_value());
    EXPECT_EQ(ct.seed_->backend, backend);
    std::vector<T> want(ct.ax_.size());
    const std::vector<T> primes = s.parameter->GetPrimeVector(np);
    // Expanding the stored seed with the stored backend must reproduce a exactly.
    ClientOps<T>(*s.parameter)
        .SampleSeededPolynomial(want.data(), primes.data(), np.GetNumTotal(), s.N(), ct.seed_->seed,
                                backend);
    EXPECT_EQ(HostWords(ct.ax_), want);
    // A second encryption draws a fresh seed.
    Ciphertext<T> again = s.context->NewCiphertext(np, false);
    ui->Encrypt(again, pt);
    EXPECT_NE(again.seed_->seed, ct.seed_->seed);
  }
}

TYPED_TEST(UserInterfaceEncryptTest, SparseSecretEncryptsOncePrepared) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto ui = s.Holder();
  const SecretId sparse = s.parameter->SparseSecretId();
  // Without this call Encrypt refuses the sparse secret, as EncryptRefusals shows.
  ui->PrepareMainSecret(sparse);
  // The sparse budget is 120 bits: the short base fits.
  const NPInfo np = s.parameter->LevelToNP(-1, 0);
  const Plaintext<T> pt = testing::RandomPlaintext(s, np, sparse, 8);
  Ciphertext<T> ct = s.context->NewCiphertext(np, false);
  ui->Encrypt(ct, pt);
  // The secret id travels from the plaintext to the ciphertext and on to the decrypted plaintext.
  EXPECT_EQ(ct.GetSecretId(), sparse);
  Plaintext<T> out = s.context->NewPlaintext(np);
  ui->Decrypt(out, ct);
  EXPECT_EQ(out.GetSecretId(), sparse);
}

// Budget = logQ of a level exactly: that level encrypts, the next one fails.
TYPED_TEST(UserInterfaceEncryptTest, BudgetPassesAtEqualityAndFailsAbove) {
  using T = TypeParam;
  const auto& s = this->s_;
  const int level = 3;
  const NPInfo np = s.parameter->LevelToNP(level, 0);
  double log_q = 0;
  // log_q sums log2 of level 3's primes and is set as the budget before the holder is made;
  // equality must still pass.
  for (T q : s.parameter->GetPrimeVector(np)) log_q += std::log2(static_cast<double>(q));
  s.parameter->SetMaxLogPQ(log_q);
  const auto ui = s.Holder();
  Ciphertext<T> ct = s.context->NewCiphertext(np, false);
  ui->Encrypt(ct, testing::RandomPlaintext(s, np, 0, 1));
  EXPECT_EQ(ct.GetNP(), np);
}

template <typename T>
class UserInterfaceEncryptDeathTest : public UserInterfaceEncryptTest<T> {};
TYPED_TEST_SUITE(UserInterfaceEncryptDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(UserInterfaceEncryptDeathTest, BudgetMessagesNameLevelOrLayout) {
  using T = TypeParam;
  const auto& s = this->s_;
  const NPInfo level3 = s.parameter->LevelToNP(3, 0);
  double log_q = 0;
  for (T q : s.parameter->GetPrimeVector(level3)) log_q += std::log2(static_cast<double>(q));
  s.parameter->SetMaxLogPQ(log_q);
  const auto ui = s.Holder();
  const int h = s.parameter->GetDenseHammingWeight();
  struct Case {
    NPInfo np;
    std::string where;
  };
  // Level 4 adds a prime. (5, 1, 0) matches no level and is named by its prime counts. Level 3
  // with one aux prime counts its aux prime against the budget.
  for (const Case& c : {Case{s.parameter->LevelToNP(4, 0), "level 4"},
                        Case{NPInfo(5, 1, 0), "prime layout (5 main, 1 terminal)"},
                        Case{s.parameter->LevelToNP(3, 1), "level 3"}}) {
    double logq = 0;
    for (T q : s.parameter->GetPrimeVector(c.np)) logq += std::log2(static_cast<double>(q));
    // The expected text prints each case's own logQ and the budget to two decimals, along with the
    // dense Hamming weight h.
    const std::string message = fmt::format(
        "Encrypt: modulus too large: ciphertext on N12 at {} uses logQ = {:.2f} bits > budget "
        "{:.2f} bits of its N12 secret (h = {})",
        c.where, logq, log_q, h);
    Ciphertext<T> ct = s.context->NewCiphertext(c.np, false);
    const Plaintext<T> pt = testing::RandomPlaintext(s, c.np, 0, 1);
    EXPECT_FAIL(ui->Encrypt(ct, pt), message);
  }
}

TYPED_TEST(UserInterfaceEncryptDeathTest, EncryptRefusals) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto ui = s.Holder();
  const NPInfo np = s.parameter->LevelToNP(1, 0);
  Ciphertext<T> ct = s.context->NewCiphertext(np, false);

  // Half the degree and the conjugate-invariant type each fail the ring check.
  Plaintext<T> other_degree(np, s.N() / 2, kStandard);
  other_degree.SetSecretId(0);
  Plaintext<T> other_type(np, s.N(), kConjugateInvariant);
  other_type.SetSecretId(0);
  Plaintext<T> coefficients = testing::RandomPlaintext(s, np, 0, 2);
  coefficients.SetFormat(kCoefficient);
  // Secret handles -1 (unset) and 9 (outside the set's descriptor list) fail CheckSecret.
  const Plaintext<T> untagged = testing::RandomPlaintext(s, np, -1, 2);
  const Plaintext<T> unknown = testing::RandomPlaintext(s, np, 9, 2);
  const Plaintext<T> sparse =
      testing::RandomPlaintext(s, s.parameter->LevelToNP(-1, 0), s.parameter->SparseSecretId(), 2);
  // The ciphertext would keep these scales.
  Plaintext<T> small_scale = testing::RandomPlaintext(s, np, 0, 2);
  small_scale.SetScale(1e-300);
  Plaintext<T> zero_scale = testing::RandomPlaintext(s, np, 0, 2);
  zero_scale.SetScale(0.0);
  Plaintext<T> huge_scale = testing::RandomPlaintext(s, np, 0, 2);
  // 2^1000 is refused because the scale must be below it; the message prints it as
  // 1.0715086071862673e+301.
  huge_scale.SetScale(0x1p1000);
  struct Case {
    const Plaintext<T>* pt;
    std::string message;
  };
  const Case cases[] = {
      {&other_degree, "Object ring does not match context ring"},
      {&other_type, "Object ring does not match context ring"},
      {&coefficients, "Encrypt: the plaintext must be in NTT Montgomery form"},
      {&untagged, "CheckSecret: unset secret handle (untagged container?)"},
      {&unknown, "CheckSecret: the handle does not index this parameter set's descriptor list"},
      {&small_scale, "Encrypt: plaintext scale 1e-300 must be at least 1 and below 2^1000"},
      {&zero_scale, "Encrypt: plaintext scale 0 must be finite and positive"},
      {&huge_scale,
       "Encrypt: plaintext scale 1.0715086071862673e+301 must be at least 1 and below 2^1000"},
      {&sparse, "Encrypt: secret 1 is not prepared in this key holder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(ui->Encrypt(ct, *c.pt), c.message);
  }
  // One word short of N words per limb.
  DeviceVector<T> short_buffer(s.N() * np.GetNumTotal() - 1);
  EXPECT_FAIL(ui->SampleError(short_buffer, np), "SampleError: Invalid poly size");
  EXPECT_FAIL(ui->SampleRandomPolynomial(short_buffer, np),
              "SampleRandomPolynomial: Invalid poly size");
  DeviceVector<T> right(s.N() * np.GetNumTotal());
  // Backend value 4 is none of the known backends.
  EXPECT_FAIL(ui->SampleRandomPolynomial(right, np, prng::Seed{}, static_cast<prng::Backend>(4)),
              "Prng: unknown backend :(");
  std::vector<double> re(8, 0.5);
  // One level above max_level_ and level -2 both lie outside GetScale's range.
  EXPECT_FAIL(ui->EncryptMessage(ct, re, {}, s.parameter->max_level_ + 1),
              "GetScale: Invalid level");
  EXPECT_FAIL(ui->EncryptMessage(ct, re, {}, -2), "GetScale: Invalid level");
}

TYPED_TEST(UserInterfaceEncryptDeathTest, DecryptRefusals) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto ui = s.Holder();
  const NPInfo np = s.parameter->LevelToNP(1, 0);
  Ciphertext<T> good = s.context->NewCiphertext(np, false);
  ui->Encrypt(good, testing::RandomPlaintext(s, np, 0, 3));

  // Each case starts from a ciphertext tagged with secret 0 and filled with ones, so only the one
  // property changed afterwards can cause its refusal.
  auto fresh = [&](const NPInfo& layout) {
    Ciphertext<T> ct = s.context->NewCiphertext(layout, false);
    ct.SetSecretId(0);
    std::fill(ct.bx_.data(), ct.bx_.data() + ct.bx_.size(), T{1});
    std::fill(ct.ax_.data(), ct.ax_.data() + ct.ax_.size(), T{1});
    return ct;
  };
  Ciphertext<T> coefficients = fresh(np);
  coefficients.SetFormat(kCoefficient);
  Ciphertext<T> permuted = fresh(np);
  // Action 5 is not the identity action 1 that Encrypt produces.
  permuted.SetSecretAction(5);
  Ciphertext<T> with_aux = fresh(s.parameter->LevelToNP(1, 1));
  Ciphertext<T> with_rx = fresh(np);
  with_rx.PrepareRx();
  Ciphertext<T> sparse = fresh(np);
  sparse.SetSecretId(s.parameter->SparseSecretId());
  Ciphertext<T> untagged = fresh(np);
  untagged.SetSecretId(-1);
  Ciphertext<T> other_ring(np, false, s.N() / 2, kStandard);
  other_ring.SetSecretId(0);
  Ciphertext<T> zero_scale = fresh(np);
  zero_scale.SetScale(0.0);
  Ciphertext<T> negative_scale = fresh(np);
  negative_scale.SetScale(-4.0);
  Ciphertext<T> infinite_scale = fresh(np);
  infinite_scale.SetScale(std::numeric_limits<double>::infinity());
  Ciphertext<T> nan_scale = fresh(np);
  nan_scale.SetScale(std::numeric_limits<double>::quiet_NaN());
  // 1e-300 would decrypt to infinities, a denormal has lost bits of its own.
  Ciphertext<T> small_scale = fresh(np);
  small_scale.SetScale(1e-300);
  Ciphertext<T> denormal_scale = fresh(np);
  denormal_scale.SetScale(5e-324);
  Ciphertext<T> huge_scale = fresh(np);
  huge_scale.SetScale(0x1p1000);
  // Bound to another basis whose primes differ for this layout.
  std::vector<T> swapped = s.parameter->main_primes_;
  std::swap(swapped[0], swapped[1]);
  Ciphertext<T> other_basis = fresh(np);
  other_basis.BindParameters(std::make_shared<const ParameterBasis<T>>(
      s.context->GetRingId(), swapped, s.parameter->terminal_primes_, s.parameter->aux_primes_));
  struct Case {
    const Ciphertext<T>* ct;
    std::string message;
  };
  const Case cases[] = {
      {&other_ring, "Object ring does not match context ring"},
      {&other_basis, "Ciphertext prime basis does not match context parameters"},
      {&coefficients, "Evaluator requires an NTT/Montgomery ciphertext"},
      {&permuted, "Evaluator requires an identity secret action"},
      {&with_aux, "Decrypt: ModDown required before decryption"},
      {&with_rx, "Decrypt: Rx should be removed before decryption"},
      {&untagged, "CheckSecret: unset secret handle (untagged container?)"},
      {&sparse, "Decrypt: secret 1 is not prepared in this key holder"},
      // The decoder divides by the scale.
      {&zero_scale, "Decrypt: ciphertext scale 0 must be finite and positive"},
      {&negative_scale, "Decrypt: ciphertext scale -4 must be finite and positive"},
      {&infinite_scale, "Decrypt: ciphertext scale inf must be finite and positive"},
      {&nan_scale, "Decrypt: ciphertext scale nan must be finite and positive"},
      {&small_scale, "Decrypt: ciphertext scale 1e-300 must be at least 1 and below 2^1000"},
      {&denormal_scale, "Decrypt: ciphertext scale 5e-324 must be at least 1 and below 2^1000"},
      {&huge_scale,
       "Decrypt: ciphertext scale 1.0715086071862673e+301 must be at least 1 and below 2^1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case gets a fresh output plaintext.
    Plaintext<T> out = s.context->NewPlaintext(np);
    EXPECT_FAIL(ui->Decrypt(out, *c.ct), c.message);
  }
}

// A ciphertext over no primes (what an evaluator's empty answer becomes once
// received) would decrypt to all zeros; every decryption refuses it, in
// both encoding modes, however well it is tagged.
TYPED_TEST(UserInterfaceEncryptDeathTest, CiphertextWithoutQPrimesIsRefused) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto ui = s.Holder();
  Ciphertext<T> empty = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
  empty.SetSecretId(0);
  // Apart from having no primes, the ciphertext is fully tagged with secret 0, the top level's
  // scale and all slots, so nothing else can trigger a refusal.
  empty.SetScale(s.parameter->GetScale(s.parameter->max_level_));
  empty.SetNumSlots(s.parameter->GetMaxNumSlots());
  ASSERT_EQ(empty.bx_.size(), 0);
  const std::string message = "Decrypt: ciphertext has no Q primes";
  Plaintext<T> out = s.context->NewPlaintext(NPInfo(0, 0, 0));
  EXPECT_FAIL(ui->Decrypt(out, empty), message);
  std::vector<double> re, im;
  // DecryptBoostedDeflation, and DecryptMessage in each mode, refuse it with the same message as
  // Decrypt.
  EXPECT_FAIL(ui->DecryptBoostedDeflation(re, im, empty), message);
  for (const EncodingMode mode : {kSlots, kBoostedDeflation}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ui->SetEncodingMode(mode);
    EXPECT_FAIL(ui->DecryptMessage(re, im, empty), message);
  }
}

// A plaintext over no Q prime (none at all, or aux primes alone) would make a
// ciphertext that holds nothing.
TYPED_TEST(UserInterfaceEncryptDeathTest, PlaintextWithoutQPrimesIsNotEncrypted) {
  using T = TypeParam;
  const auto& s = this->s_;
  const auto ui = s.Holder();
  // No primes at all, and a single aux prime with no Q prime.
  for (const NPInfo& np : {NPInfo(0, 0, 0), NPInfo(0, 0, 1)}) {
    SCOPED_TRACE(np.num_aux);
    Plaintext<T> empty = s.context->NewPlaintext(np);
    empty.SetSecretId(0);
    empty.SetScale(s.parameter->GetScale(s.parameter->max_level_));
    empty.SetNumSlots(s.parameter->GetMaxNumSlots());
    Ciphertext<T> out = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
    EXPECT_FAIL(ui->Encrypt(out, empty), "Encrypt: plaintext has no Q primes");
  }
}

// Round trips through encoding, on both ring types and in both modes.
template <typename T>
void MessageRoundTrip(RingType ring) {
  const ClientSetup<T> s(testing::MidArgs<T>(ring));
  // A seeded holder on the AES-256 counter backend.
  const auto ui = s.Holder(true, prng::kAes256Ctr);
  const int slots = s.parameter->GetMaxNumSlots();
  // The standard ring carries complex slots and the conjugate-invariant ring real ones only, so im
  // stays empty there.
  const bool complex = ring == kStandard;
  // Fixed seed 11 keeps the message the same on every run.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> re(static_cast<size_t>(slots)), im;
  for (double& v : re) v = dist(rng);
  if (complex) {
    im.resize(static_cast<size_t>(slots));
    for (double& v : im) v = dist(rng);
  }
  // Scale 2^30 (32-bit words) or 2^60 against an error of a few times
  // sqrt(N) in the coefficients.
  const double tolerance = sizeof(T) == 4 ? 1e-5 : 1e-9;
  // Boosted deflation on the conjugate-invariant ring encodes only messages
  // whose values past the first vanish; it is exercised on the standard ring.
  const std::vector<EncodingMode> modes = complex
                                              ? std::vector<EncodingMode>{kSlots, kBoostedDeflation}
                                              : std::vector<EncodingMode>{kSlots};
  for (EncodingMode mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    ui->SetEncodingMode(mode);
    Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(1, 0, 0), false);
    // Encrypted at level 4.
    ui->EncryptMessage(ct, re, im, 4);
    // Boosted deflation ignores the level.
    EXPECT_EQ(ct.GetNP(), s.parameter->LevelToNP(mode == kSlots ? 4 : 0, 0));
    std::vector<double> re_out, im_out;
    ui->DecryptMessage(re_out, im_out, ct);
    ASSERT_EQ(re_out.size(), re.size());
    double worst = 0;
    for (size_t i = 0; i < re.size(); ++i) {
      worst = std::max(worst, std::abs(re_out[i] - re[i]));
      // The imaginary part is compared only on the standard ring.
      if (complex) worst = std::max(worst, std::abs(im_out[i] - im[i]));
    }
    EXPECT_LT(worst, tolerance);
  }
  if (!complex) return;
  // DecryptMessage decodes by the mode current when it runs: a
  // boosted-deflation ciphertext decoded as slots is not the message.
  {
    ui->SetEncodingMode(kBoostedDeflation);
    Ciphertext<T> boosted = s.context->NewCiphertext(NPInfo(1, 0, 0), false);
    ui->EncryptMessage(boosted, re, im, 4);
    ui->SetEncodingMode(kSlots);
    std::vector<double> re_out, im_out;
    ui->DecryptMessage(re_out, im_out, boosted);
    double worst = 0;
    for (size_t i = 0; i < re.size(); ++i) worst = std::max(worst, std::abs(re_out[i] - re[i]));
    // A worst error above 1e-3 shows the decode gives another message, not just a noisy one.
    EXPECT_GT(worst, 1e-3);
  }
  // The explicit boosted-deflation pair, whatever the mode.
  ui->SetEncodingMode(kSlots);
  Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(1, 0, 0), false);
  // This pair encodes and decodes as boosted deflation even though the current mode is kSlots.
  ui->EncryptBoostedDeflation(ct, re, im);
  std::vector<double> re_out, im_out;
  ui->DecryptBoostedDeflation(re_out, im_out, ct);
  double worst = 0;
  for (size_t i = 0; i < re.size(); ++i) worst = std::max(worst, std::abs(re_out[i] - re[i]));
  EXPECT_LT(worst, tolerance);
}

TYPED_TEST(UserInterfaceEncryptTest, MessageRoundTripStandardRing) {
  MessageRoundTrip<TypeParam>(kStandard);
}

TYPED_TEST(UserInterfaceEncryptTest, MessageRoundTripConjugateInvariantRing) {
  MessageRoundTrip<TypeParam>(kConjugateInvariant);
}

// A ring large enough for the limbs to be spread over worker threads
// (N = 2^14, 1 terminal, 3 main, 1 aux prime of 60 bits): with every limb's
// a expanded where it is used (SHAKE) or first (AES), a is its seed's
// expansion and b + a*s - m the same small polynomial on every limb, on the
// whole machine and on one CPU.
TEST(UserInterfaceEncryptLargeRingTest, LimbsOnWorkersGiveTheSeedsWordsAndOneError) {
  const ClientSetup<uint64_t> s(testing::ChainArgs<uint64_t>(14, kStandard, 60, 1, 3, 1, 1));
  // The top level, with no aux primes.
  const NPInfo np = s.parameter->LevelToNP(s.parameter->max_level_, 0);
  const Plaintext<uint64_t> pt = testing::RandomPlaintext(s, np, 0, 31);
  const std::vector<uint64_t> primes = s.parameter->GetPrimeVector(np);
  // Every combination of all CPUs or one CPU with SHAKE or AES.
  for (const bool one_cpu : {false, true}) {
    for (prng::Backend backend : {prng::kShake128, prng::kAes128Ctr}) {
      SCOPED_TRACE(::testing::Message() << "backend " << backend << " one CPU " << one_cpu);
      const auto ui = s.Holder(true, backend);
      Ciphertext<uint64_t> ct = s.context->NewCiphertext(np, false);
      // Encryption runs on its own thread so the affinity change stays on that thread and does not
      // pin the test runner.
      std::thread encrypting([&] {
        if (one_cpu) {
          cpu_set_t mask, one;
          CPU_ZERO(&mask);
          CPU_ZERO(&one);
          // Keeps only the first CPU this thread may run on, then restricts the thread to it, so
          // Encrypt starts with one CPU available.
          ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
          for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
              CPU_SET(cpu, &one);
              break;
            }
          }
          ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        }
        ui->Encrypt(ct, pt);
      });
      encrypting.join();
      ASSERT_TRUE(ct.seed_.has_value());
      std::vector<uint64_t> want(ct.ax_.size());
      ClientOps<uint64_t>(*s.parameter)
          .SampleSeededPolynomial(want.data(), primes.data(), np.GetNumTotal(), s.N(),
                                  ct.seed_->seed, backend);
      // a must equal the reference expansion of ct's seed however the limbs were spread.
      EXPECT_EQ(HostWords(ct.ax_), want);
      Plaintext<uint64_t> out = s.context->NewPlaintext(NPInfo(0, 0, 0));
      ui->Decrypt(out, ct);
      std::vector<uint64_t> diff(static_cast<size_t>(s.N()) * np.GetNumTotal());
      for (size_t i = 0; i < diff.size(); ++i) {
        const uint64_t q = primes[i / static_cast<size_t>(s.N())];
        const uint64_t m = pt.Buffer().data()[i];
        const uint64_t d = out.Buffer().data()[i];
        diff[i] = d >= m ? d - m : d + q - m;
      }
      // The same single small error must appear on every limb, as at the middle-sized ring above.
      const std::vector<int64_t> e =
          SharedPolynomial(testing::CentredCoefficients(s, diff.data(), np));
      int64_t largest = 0;
      for (int64_t v : e) largest = std::max(largest, std::abs(v));
      EXPECT_LE(largest, 19);
      EXPECT_GT(largest, 0);
    }
  }
}

}  // namespace
}  // namespace talvorn
