/*
 * Checks the single-limb negacyclic NTT kernels against the independent reference arithmetic of
 * NttTestUtil.h. Twiddle and fold records are built from reference roots. The dispatched and
 * portable forward and inverse kernels, MontMul, the conjugate-invariant fold and the two
 * final-reduction modes are then compared with evaluation at the roots, textbook butterflies and
 * schoolbook products. Most typed tests loop over the TestPrimes list of each word type. The last
 * tests check three things: the library's own builders pick the smallest-generator roots, the
 * caches hand out one shared record per key even under concurrent first use, and degrees too large
 * for the prime end the process.
 */
#include "talvorn/arith/NTT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/arith/NTTInternal.h"
#include "tests/arith/NttTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using cpu_ntt::ConjFoldConstants;
using cpu_ntt::FinalReduce;
using cpu_ntt::PrimeTwiddles;
using testing::kBits;
using testing::RefBitReverse;
using testing::RefEvaluate;
using testing::RefLog2;
using testing::RefMul;
using testing::RefPow;
using testing::RefRadix;
using testing::RefRootOfUnity;

// Primes on both sides of the thresholds of the lazy forms: 2^30 (32-bit
// words), 2^50 (52-bit multiplier), 2^62 (64-bit words), and the largest
// allowed widths. Each has q = 1 mod 2^14 at least and a smooth q - 1.
template <typename T>
struct TestPrimes;
template <>
struct TestPrimes<uint32_t> {
  // Listed in ascending order: tests take front() as the small prime and indices 1, 2 and 3 as
  // fixed mid-range keys.
  static std::vector<uint32_t> Get() {
    return {65537u, 263454721u, 1073692673u, 1073872897u, 2146959361u};
  }
};
template <>
struct TestPrimes<uint64_t> {
  static std::vector<uint64_t> Get() {
    return {65537ull,
            1125899862016001ull,      // just below 2^50
            1125899915231233ull,      // just above 2^50
            1152921504606584833ull,   // 60 bits
            4611686018422669313ull,   // just below 2^62
            4611686018480865281ull,   // just above 2^62
            9223372036791336961ull};  // just below 2^63
  }
};

// Builds the record from the reference's primitive 2n-th root rather than the library's root
// search, so the kernel tests do not depend on BuildTwiddles, which
// RootsComeFromTheSmallestGenerator checks on its own.
template <typename T>
PrimeTwiddles<T> RefTwiddles(T q, int n) {
  return cpu_ntt::TwiddlesFromRoot<T>(q, n, static_cast<T>(RefRootOfUnity(2 * n, q)));
}

// The fold constants need a primitive 4n-th root zeta instead.
template <typename T>
ConjFoldConstants<T> RefConjFold(T q, int n) {
  return cpu_ntt::ConjFoldFromRoot<T>(q, n, static_cast<T>(RefRootOfUnity(4 * n, q)));
}

// The standard-ring NTT form by evaluation: position k holds
// a(psi^(2*brv(k)+1)), times R when montgomery.
template <typename T>
std::vector<T> RefForward(const std::vector<T>& a, uint64_t q, bool montgomery) {
  const int n = static_cast<int>(a.size());
  // psi is a primitive 2n-th root, so the n odd powers psi^(2*brv(k)+1) are the n roots of X^n +
  // 1; bit reversal over log2 n bits sets the library's order, e.g. n = 4 gives exponents 1, 5, 3,
  // 7.
  const uint64_t psi = RefRootOfUnity(2 * n, q);
  // R = 2^w mod q for the word width w of T; multiplying by it gives the Montgomery form the
  // kernels produce when montgomery is set.
  const uint64_t r = montgomery ? RefRadix(kBits<T>, q) : 1;
  std::vector<T> out(n);
  for (int k = 0; k < n; ++k) {
    const uint64_t x = RefPow(psi, 2 * RefBitReverse(k, RefLog2(n)) + 1, q);
    out[k] = static_cast<T>(RefMul(RefEvaluate(a, x, q), r, q));
  }
  return out;
}

// The conjugate-invariant NTT form: x_0 + sum_j x_j (X^j + X^-j) at
// X = zeta^(4*brv(k)+1).
template <typename T>
std::vector<T> RefConjForward(const std::vector<T>& a, uint64_t q, bool montgomery) {
  const int n = static_cast<int>(a.size());
  const uint64_t zeta = RefRootOfUnity(4 * n, q);
  const uint64_t r = montgomery ? RefRadix(kBits<T>, q) : 1;
  std::vector<T> out(n);
  for (int k = 0; k < n; ++k) {
    const uint64_t x = RefPow(zeta, 4 * RefBitReverse(k, RefLog2(n)) + 1, q);
    // x is a power of zeta, so x^(4n) = 1 and x^(4n-1) is its inverse, found without a modular
    // inversion.
    const uint64_t x_inv = RefPow(x, 4 * static_cast<uint64_t>(n) - 1, q);
    // a[0] is counted once; every other coefficient pairs with both X^j and X^-j, built up step by
    // step in xj and xj_inv.
    uint64_t acc = a[0] % q;
    uint64_t xj = 1;
    uint64_t xj_inv = 1;
    for (int j = 1; j < n; ++j) {
      xj = RefMul(xj, x, q);
      xj_inv = RefMul(xj_inv, x_inv, q);
      acc = (acc + RefMul(a[j], (xj + xj_inv) % q, q)) % q;
    }
    out[k] = static_cast<T>(RefMul(acc, r, q));
  }
  return out;
}

template <typename T>
T Centered(T v, T q) {
  // Maps the upper half of [0, q) to negatives in two's complement, the kCentered output
  // convention: for q = 17, 8 stays 8 while 9 becomes 9 - 17, which wraps to 2^w - 8.
  return v > q / 2 ? static_cast<T>(v - q) : v;
}

// Every type in WordTypes needs a TestPrimes specialization for these typed tests to compile.
template <typename T>
class NTTTest : public ::testing::Test {};
TYPED_TEST_SUITE(NTTTest, talvorn::testing::WordTypes);

TYPED_TEST(NTTTest, MontMulIsProductTimesInverseRadix) {
  using T = TypeParam;
  // Fixed seeds keep every random input reproducible across runs.
  std::mt19937_64 rng(1);
  for (T q : TestPrimes<T>::Get()) {
    SCOPED_TRACE(q);
    // Degree 2 is just the smallest record to build; only its q_inv is used.
    const auto tw = RefTwiddles<T>(q, 2);
    const uint64_t r = RefRadix(kBits<T>, q);
    // Zero, one, the top two residues and both sides of q/2, plus 20 random residues; every
    // ordered pair is multiplied.
    std::vector<T> values = {0,
                             1,
                             2,
                             static_cast<T>(q - 1),
                             static_cast<T>(q - 2),
                             static_cast<T>(q / 2),
                             static_cast<T>(q / 2 + 1)};
    for (int i = 0; i < 20; ++i) values.push_back(static_cast<T>(rng() % q));
    for (T a : values) {
      for (T b : values) {
        const T m = cpu_ntt::MontMul<T>(a, b, q, tw.q_inv);
        ASSERT_LT(m, q);
        // MontMul returns a * b * R^-1, so its result times R must be the plain product mod q; it
        // must also be fully reduced below q.
        ASSERT_EQ(RefMul(m, r, q), RefMul(a, b, q)) << a << " * " << b;
      }
    }
  }
}

TYPED_TEST(NTTTest, RecordHoldsTheContractValues) {
  using T = TypeParam;
  for (T q : TestPrimes<T>::Get()) {
    // With n = 1 the reference root is x^((q-1)/2) = -1, so psi = q - 1 and the tables have one
    // entry.
    for (int n : {1, 2, 8, 64}) {
      SCOPED_TRACE(::testing::Message() << "q=" << q << " n=" << n);
      const auto tw = RefTwiddles<T>(q, n);
      const uint64_t psi = RefRootOfUnity(2 * n, q);
      const uint64_t r = RefRadix(kBits<T>, q);
      EXPECT_EQ(tw.q, q);
      // q_inv is the inverse of q modulo 2^w: the product truncated to the word must be 1.
      EXPECT_EQ(static_cast<T>(q * tw.q_inv), T{1});
      EXPECT_EQ(RefMul(tw.n_inv, n, q), 1u);
      // n_inv_mont is n^-1 times R and r2 is R^2, both mod q.
      EXPECT_EQ(tw.n_inv_mont, RefMul(tw.n_inv, r, q));
      EXPECT_EQ(tw.r2, RefMul(r, r, q));
      ASSERT_EQ(tw.psi_rev.size(), static_cast<size_t>(n));
      ASSERT_EQ(tw.inv_psi_rev.size(), static_cast<size_t>(n));
      // psi_rev holds psi^brv(k) times R; inv_psi_rev holds psi^(2n - brv(k)), which is
      // psi^-brv(k) because psi^(2n) = 1, so at k = 0 both are R.
      for (int k = 0; k < n; ++k) {
        const uint64_t e = RefBitReverse(k, RefLog2(n));
        EXPECT_EQ(tw.psi_rev[k], RefMul(RefPow(psi, e, q), r, q)) << k;
        EXPECT_EQ(tw.inv_psi_rev[k], RefMul(RefPow(psi, 2 * n - e, q), r, q)) << k;
      }
    }
  }
}

TYPED_TEST(NTTTest, ConjFoldRecordHoldsTheContractValues) {
  using T = TypeParam;
  for (T q : TestPrimes<T>::Get()) {
    for (int n : {2, 4, 32}) {
      SCOPED_TRACE(::testing::Message() << "q=" << q << " n=" << n);
      const auto cf = RefConjFold<T>(q, n);
      const uint64_t zeta = RefRootOfUnity(4 * n, q);
      // iota = zeta^n is a primitive 4th root, so its square is -1, checked as q - 1.
      const uint64_t iota = RefPow(zeta, n, q);
      EXPECT_EQ(cf.q, q);
      EXPECT_EQ(cf.iota, iota);
      EXPECT_EQ(RefMul(cf.iota, cf.iota, q), q - 1);
      // half is the inverse of 2, and iota_half is iota times it.
      EXPECT_EQ(RefMul(cf.half, 2, q), 1u);
      EXPECT_EQ(cf.iota_half, RefMul(iota, cf.half, q));
      // mid * (1 - iota) = zeta^(n/2)
      EXPECT_EQ(RefMul(cf.mid, (q + 1 - iota) % q, q), RefPow(zeta, n / 2, q));
      // zeta_pows and zeta_inv_pows hold plain residues, not the Montgomery form that psi_rev
      // uses.
      for (int j = 0; j < n; ++j) {
        EXPECT_EQ(cf.zeta_pows[j], RefPow(zeta, j, q)) << j;
        EXPECT_EQ(cf.zeta_inv_pows[j], RefPow(zeta, 4 * n - j, q) % q) << j;
      }
    }
  }
}

// Forward positions equal evaluation at the roots, both ways of calling the
// forward kernel, with and without the Montgomery factor.
TYPED_TEST(NTTTest, ForwardEqualsEvaluationAtTheRoots) {
  using T = TypeParam;
  std::mt19937_64 rng(2);
  for (T q : TestPrimes<T>::Get()) {
    for (int n : {1, 2, 4, 16, 64, 256}) {
      const auto tw = RefTwiddles<T>(q, n);
      const auto a = testing::RandomResidues<T>(rng, n, q);
      for (bool mont : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "q=" << q << " n=" << n << " mont=" << mont);
        const auto expected = RefForward(a, q, mont);
        auto dispatched = a;
        // Both entry points run on copies of the same input and are held to the same fully reduced
        // expected vector.
        cpu_ntt::NttOneLimb<T>(dispatched.data(), tw, n, mont);
        EXPECT_EQ(dispatched, expected);
        auto portable = a;
        cpu_ntt::NttForwardPortable<T>(portable.data(), tw, n, mont);
        EXPECT_EQ(portable, expected);
      }
    }
  }
}

TYPED_TEST(NTTTest, ConstantOneTransformsToOneOrRadix) {
  using T = TypeParam;
  for (T q : TestPrimes<T>::Get()) {
    // The constant 1 evaluates to 1 at every root, so all n positions are 1, or R in Montgomery
    // form; n = 1024 runs many stages over mostly zero input.
    const int n = 1024;
    const auto tw = RefTwiddles<T>(q, n);
    for (bool mont : {false, true}) {
      std::vector<T> a(n, 0);
      a[0] = 1;
      cpu_ntt::NttOneLimb<T>(a.data(), tw, n, mont);
      const T expected = mont ? static_cast<T>(RefRadix(kBits<T>, q)) : T{1};
      EXPECT_EQ(a, std::vector<T>(n, expected)) << q << " mont=" << mont;
    }
  }
}

// Inverse after forward gives the input back, with either Montgomery
// convention and in both output ranges.
TYPED_TEST(NTTTest, InverseUndoesForward) {
  using T = TypeParam;
  std::mt19937_64 rng(3);
  for (T q : TestPrimes<T>::Get()) {
    for (int n : {1, 2, 8, 32, 512, 4096}) {
      const auto tw = RefTwiddles<T>(q, n);
      auto a = testing::RandomResidues<T>(rng, n, q);
      // Fixed edge values at the front: q - 1, 0, and q/2 and q/2 + 1, which fall on opposite
      // sides of the kCentered threshold.
      a[0] = static_cast<T>(q - 1);
      if (n > 1) a[1] = 0;
      if (n > 2) a[2] = static_cast<T>(q / 2);
      if (n > 3) a[3] = static_cast<T>(q / 2 + 1);
      for (bool mont : {false, true}) {
        for (FinalReduce mode : {cpu_ntt::kNonNegative, cpu_ntt::kCentered}) {
          SCOPED_TRACE(::testing::Message()
                       << "q=" << q << " n=" << n << " mont=" << mont << " mode=" << mode);
          auto b = a;
          cpu_ntt::NttOneLimb<T>(b.data(), tw, n, mont);
          // Montgomery-form input carries an extra R, so it takes the plain n_inv while plain
          // input takes n_inv_mont; the inverse's scale step must remove one R either way to
          // return the original residues.
          cpu_ntt::InttOneLimb<T>(b.data(), tw, n, mont ? tw.n_inv : tw.n_inv_mont, mode);
          std::vector<T> expected = a;
          // kCentered output is compared with the input mapped through Centered.
          if (mode == cpu_ntt::kCentered) {
            for (T& x : expected) x = Centered<T>(x, q);
          }
          EXPECT_EQ(b, expected);
        }
      }
    }
  }
}

// Pointwise Montgomery products of Montgomery-form transforms give the
// negacyclic product.
TYPED_TEST(NTTTest, PointwiseProductIsNegacyclicConvolution) {
  using T = TypeParam;
  std::mt19937_64 rng(4);
  for (T q : TestPrimes<T>::Get()) {
    for (int n : {2, 16, 128}) {
      SCOPED_TRACE(::testing::Message() << "q=" << q << " n=" << n);
      const auto tw = RefTwiddles<T>(q, n);
      const auto a = testing::RandomResidues<T>(rng, n, q);
      const auto b = testing::RandomResidues<T>(rng, n, q);
      auto fa = a;
      auto fb = b;
      // Both transforms are in Montgomery form, A*R and B*R; their MontMul is A*B*R, and the
      // inverse with plain n_inv removes that R, giving a * b mod (X^n + 1, q).
      cpu_ntt::NttOneLimb<T>(fa.data(), tw, n, true);
      cpu_ntt::NttOneLimb<T>(fb.data(), tw, n, true);
      std::vector<T> prod(n);
      for (int k = 0; k < n; ++k) prod[k] = cpu_ntt::MontMul<T>(fa[k], fb[k], q, tw.q_inv);
      cpu_ntt::InttOneLimb<T>(prod.data(), tw, n, tw.n_inv, cpu_ntt::kNonNegative);
      EXPECT_EQ(prod, testing::RefNegacyclicProduct(a, b, q));
    }
  }
}

// The twist plus the forward transform gives the conjugate-invariant NTT
// form; the inverse transform plus the inverse fold undo it.
TYPED_TEST(NTTTest, ConjugateInvariantFormAndItsInverse) {
  using T = TypeParam;
  std::mt19937_64 rng(5);
  for (T q : TestPrimes<T>::Get()) {
    for (int n : {2, 4, 8, 64, 256}) {
      const auto tw = RefTwiddles<T>(q, n);
      const auto cf = RefConjFold<T>(q, n);
      auto a = testing::RandomResidues<T>(rng, n, q);
      // The top coefficient is pinned at q - 1 to reach the largest value the fold sees.
      a[n - 1] = static_cast<T>(q - 1);
      for (bool mont : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "q=" << q << " n=" << n << " mont=" << mont);
        auto b = a;
        // The fold runs before the forward transform; together they must equal RefConjForward.
        cpu_ntt::ConjugateFoldForward<T>(b.data(), cf, n);
        cpu_ntt::NttOneLimb<T>(b.data(), tw, n, mont);
        EXPECT_EQ(b, RefConjForward(a, q, mont));
        for (FinalReduce mode : {cpu_ntt::kNonNegative, cpu_ntt::kCentered}) {
          auto c = b;
          // The inverse transform always returns non-negative words because the inverse fold,
          // which runs last, applies the chosen output range.
          cpu_ntt::InttOneLimb<T>(c.data(), tw, n, mont ? tw.n_inv : tw.n_inv_mont,
                                  cpu_ntt::kNonNegative);
          cpu_ntt::ConjugateFoldInverse<T>(c.data(), cf, n, mode);
          std::vector<T> expected = a;
          if (mode == cpu_ntt::kCentered) {
            for (T& x : expected) x = Centered<T>(x, q);
          }
          EXPECT_EQ(c, expected) << "mode=" << mode;
        }
      }
    }
  }
}

// With n = 2 the inverse fold centres a[0] and multiplies a[1] by mid.
TYPED_TEST(NTTTest, InverseFoldOfDegreeTwo) {
  using T = TypeParam;
  for (T q : TestPrimes<T>::Get()) {
    // With n = 2 the fold constants come from a primitive 8th root.
    const auto cf = RefConjFold<T>(q, 2);
    for (FinalReduce mode : {cpu_ntt::kNonNegative, cpu_ntt::kCentered}) {
      // q - 3 lies above q/2, so kCentered must turn a[0] into -3.
      std::vector<T> a = {static_cast<T>(q - 3), static_cast<T>(q - 5)};
      cpu_ntt::ConjugateFoldInverse<T>(a.data(), cf, 2, mode);
      T a0 = static_cast<T>(q - 3);
      T a1 = static_cast<T>(RefMul(q - 5, cf.mid, q));
      if (mode == cpu_ntt::kCentered) {
        a0 = Centered<T>(a0, q);
        a1 = Centered<T>(a1, q);
      }
      EXPECT_EQ(a, (std::vector<T>{a0, a1})) << q << " mode=" << mode;
    }
  }
}

// Every degree up to 2^13, so each stage count, odd ones (a stage left over
// beside the pairs) included, and degrees past the blocks of the stage order,
// against the textbook butterflies; primes just below 2^(w-2) and 2^(w-1),
// where the lazy ranges are tightest, and inputs at q - 1 everywhere.
TYPED_TEST(NTTTest, EveryDegreeMatchesTheTextbookTransform) {
  using T = TypeParam;
  // A small prime and the largest ones below 2^(w-2) and below 2^(w-1).
  std::vector<T> primes = {TestPrimes<T>::Get().front(), 0, 0};
  // primes[1] keeps the largest prime below 2^(w-2) and primes[2] the largest overall; for 32-bit
  // words these are 1073692673 and 2146959361.
  for (T q : TestPrimes<T>::Get()) {
    if (q < (T{1} << (kBits<T> - 2))) primes[1] = std::max(primes[1], q);
    primes[2] = std::max(primes[2], q);
  }
  std::mt19937_64 rng(8);
  for (T q : primes) {
    const uint64_t r = RefRadix(kBits<T>, q);
    // log_n from 0 to 13 covers n = 1, where no butterfly runs, up to 8192.
    for (int log_n = 0; log_n <= 13; ++log_n) {
      const int n = 1 << log_n;
      const auto tw = RefTwiddles<T>(q, n);
      // A random input and one with q - 1, the largest residue, in every position.
      const std::vector<std::vector<T>> inputs = {testing::RandomResidues<T>(rng, n, q),
                                                  std::vector<T>(n, static_cast<T>(q - 1))};
      for (size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "q=" << q << " n=" << n << " input=" << k);
        const auto& a = inputs[k];
        const auto transformed = testing::RefNtt(a, q);
        for (bool mont : {false, true}) {
          // RefNtt works on plain residues, so the Montgomery expectation is each position times
          // R.
          std::vector<T> expected = transformed;
          if (mont) {
            for (T& x : expected) x = static_cast<T>(RefMul(x, r, q));
          }
          auto portable = a;
          cpu_ntt::NttForwardPortable<T>(portable.data(), tw, n, mont);
          ASSERT_EQ(portable, expected) << "portable forward mont=" << mont;
          auto dispatched = a;
          cpu_ntt::NttOneLimb<T>(dispatched.data(), tw, n, mont);
          ASSERT_EQ(dispatched, expected) << "forward mont=" << mont;
        }
        // The same words as NTT-form input: the inverse gives the textbook
        // coefficients, in both output ranges.
        const auto coefficients = testing::RefIntt(a, q);
        for (FinalReduce mode : {cpu_ntt::kNonNegative, cpu_ntt::kCentered}) {
          std::vector<T> expected = coefficients;
          if (mode == cpu_ntt::kCentered) {
            for (T& x : expected) x = Centered<T>(x, q);
          }
          auto portable = a;
          cpu_ntt::NttInversePortable<T>(portable.data(), tw, n, tw.n_inv_mont, mode);
          ASSERT_EQ(portable, expected) << "portable inverse mode=" << mode;
          auto dispatched = a;
          cpu_ntt::InttOneLimb<T>(dispatched.data(), tw, n, tw.n_inv_mont, mode);
          ASSERT_EQ(dispatched, expected) << "inverse mode=" << mode;
        }
      }
    }
  }
}

// The textbook pair itself: evaluation at the roots, and each undoes the
// other.
TYPED_TEST(NTTTest, TextbookTransformIsEvaluationAtTheRoots) {
  using T = TypeParam;
  std::mt19937_64 rng(9);
  for (T q : TestPrimes<T>::Get()) {
    for (int n : {1, 2, 8, 32}) {
      SCOPED_TRACE(::testing::Message() << "q=" << q << " n=" << n);
      const auto a = testing::RandomResidues<T>(rng, n, q);
      EXPECT_EQ(testing::RefNtt(a, q), RefForward(a, q, false));
      // RefIntt must undo RefNtt exactly, since the degree sweep relies on both.
      EXPECT_EQ(testing::RefIntt(testing::RefNtt(a, q), q), a);
    }
  }
}

// Modes other than kCentered give the non-negative range.
TYPED_TEST(NTTTest, UnknownModeIsNonNegative) {
  using T = TypeParam;
  // The type's second prime, one of the mid-sized ones.
  const T q = TestPrimes<T>::Get()[1];
  const int n = 64;
  const auto tw = RefTwiddles<T>(q, n);
  std::mt19937_64 rng(6);
  const auto a = testing::RandomResidues<T>(rng, n, q);
  auto b = a;
  cpu_ntt::NttOneLimb<T>(b.data(), tw, n, false);
  // 7 is not a named mode; it must fall back to the non-negative range like kNonNegative.
  cpu_ntt::InttOneLimb<T>(b.data(), tw, n, tw.n_inv_mont, static_cast<FinalReduce>(7));
  EXPECT_EQ(b, a);
}

// The built records use the smallest generator g: psi = g^((q-1)/2N) and
// zeta = g^((q-1)/4N). Generators and roots computed once with an
// independent script.
TEST(NTTBuildTest, RootsComeFromTheSmallestGenerator) {
  // A degree-4 record needs a primitive 8th root psi and a primitive 16th root zeta, both given
  // here for the smallest generator.
  struct Case {
    uint64_t q;
    uint64_t psi_n4;   // g^((q-1)/8)
    uint64_t zeta_n4;  // g^((q-1)/16)
  };
  const Case cases[] = {
      {17, 9, 3},
      {12289, 8246, 4134},
      {65537, 4096, 64},
      {1073692673, 412890215, 787681580},
      {2146959361, 1118720762, 1795606249},
      {1125899862016001, 204931864021435, 494848528921605},
      {1152921504606584833, 748001537669050592, 832696047376176062},
  };
  // Compares every field of two twiddle records; generic so it serves either word type.
  auto same_twiddles = [](const auto& a, const auto& b) {
    return a.q == b.q && a.q_inv == b.q_inv && a.n_inv == b.n_inv && a.n_inv_mont == b.n_inv_mont &&
           a.r2 == b.r2 && a.psi_rev == b.psi_rev && a.inv_psi_rev == b.inv_psi_rev;
  };
  auto same_fold = [](const auto& a, const auto& b) {
    return a.q == b.q && a.iota == b.iota && a.half == b.half && a.iota_half == b.iota_half &&
           a.mid == b.mid && a.zeta_pows == b.zeta_pows && a.zeta_inv_pows == b.zeta_inv_pows;
  };
  // Building through the library's root search must equal building from the given root, which pins
  // down which root is chosen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    // Only primes below 2^31 are tried with 32-bit words.
    if (c.q < (uint64_t{1} << 31)) {
      const auto q = static_cast<uint32_t>(c.q);
      EXPECT_TRUE(same_twiddles(cpu_ntt::BuildTwiddles<uint32_t>(q, 4),
                                cpu_ntt::TwiddlesFromRoot<uint32_t>(q, 4, c.psi_n4)));
      EXPECT_TRUE(same_fold(cpu_ntt::BuildConjFold<uint32_t>(q, 4),
                            cpu_ntt::ConjFoldFromRoot<uint32_t>(q, 4, c.zeta_n4)));
    }
    EXPECT_TRUE(same_twiddles(cpu_ntt::BuildTwiddles<uint64_t>(c.q, 4),
                              cpu_ntt::TwiddlesFromRoot<uint64_t>(c.q, 4, c.psi_n4)));
    EXPECT_TRUE(same_fold(cpu_ntt::BuildConjFold<uint64_t>(c.q, 4),
                          cpu_ntt::ConjFoldFromRoot<uint64_t>(c.q, 4, c.zeta_n4)));
  }
  // q = 17, N = 4: psi = 9, psi_rev = psi^{0,2,1,3} * 2^32 mod 17.
  const auto tw = cpu_ntt::BuildTwiddles<uint32_t>(17, 4);
  // 2^32 mod 17 is 1 because 2^4 = -1 mod 17, so the expected entries are the bare powers 1, 13,
  // 9, 15.
  const uint64_t r = RefRadix(32, 17);
  EXPECT_EQ(tw.psi_rev, (std::vector<uint32_t>{static_cast<uint32_t>(r),
                                               static_cast<uint32_t>(RefMul(81 % 17, r, 17)),
                                               static_cast<uint32_t>(RefMul(9, r, 17)),
                                               static_cast<uint32_t>(RefMul(729 % 17, r, 17))}));
}

template <typename T>
class NTTCacheTest : public ::testing::Test {};
TYPED_TEST_SUITE(NTTCacheTest, talvorn::testing::WordTypes);

// One record per (prime, degree, word type), built once and shared.
TYPED_TEST(NTTCacheTest, OneRecordPerPrimeAndDegree) {
  using T = TypeParam;
  // Equal keys must return the same object address; changing the degree or the prime must return a
  // different one.
  const T q1 = TestPrimes<T>::Get()[1];
  const T q2 = TestPrimes<T>::Get()[2];
  const auto& a = cpu_ntt::CachedTwiddles<T>(q1, 64);
  EXPECT_EQ(&a, &cpu_ntt::CachedTwiddles<T>(q1, 64));
  EXPECT_NE(&a, &cpu_ntt::CachedTwiddles<T>(q1, 128));
  EXPECT_NE(&a, &cpu_ntt::CachedTwiddles<T>(q2, 64));
  // The cached record's contents equal a fresh build.
  EXPECT_EQ(a.psi_rev, cpu_ntt::BuildTwiddles<T>(q1, 64).psi_rev);
  const auto& f = cpu_ntt::CachedConjFold<T>(q1, 64);
  EXPECT_EQ(&f, &cpu_ntt::CachedConjFold<T>(q1, 64));
  EXPECT_NE(&f, &cpu_ntt::CachedConjFold<T>(q1, 32));
  EXPECT_EQ(f.zeta_pows, cpu_ntt::BuildConjFold<T>(q1, 64).zeta_pows);
}

TYPED_TEST(NTTCacheTest, EightThreadsGetTheSameRecord) {
  using T = TypeParam;
  constexpr int kThreads = 8;
  const T q = TestPrimes<T>::Get()[3];
  const int n = 2048;  // a key no other test asks for
  // Each thread writes only its own slot; the slots are read after join, which orders those writes
  // before the reads.
  std::vector<const void*> twiddles(kThreads);
  std::vector<const void*> folds(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // All eight threads race to request the same key first, and every caller must receive the same
    // object.
    threads.emplace_back([&, i] {
      twiddles[i] = &cpu_ntt::CachedTwiddles<T>(q, n);
      folds[i] = &cpu_ntt::CachedConjFold<T>(q, n);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(twiddles[i], twiddles[0]);
    EXPECT_EQ(folds[i], folds[0]);
  }
  // The shared record also equals a fresh build.
  EXPECT_EQ(cpu_ntt::CachedTwiddles<T>(q, n).psi_rev, cpu_ntt::BuildTwiddles<T>(q, n).psi_rev);
}

using NTTDeathTest = ::testing::Test;

// A prime without the root of unity of the degree: the root search's bare
// message, for both record kinds and through the caches.
TEST(NTTDeathTest, PrimeWithoutTheRootOfUnity) {
  // 17 - 1 = 16 has no factor 2n = 32, so no primitive 32nd root exists; BuildConjFold(17, 8)
  // fails the same way with 4n = 32, and 65537 - 1 = 2^16 cannot hold 2^17 for either cached call.
  EXPECT_BARE_EXIT(cpu_ntt::BuildTwiddles<uint32_t>(17, 16), "Prime number is not NTT-friendly");
  EXPECT_BARE_EXIT(cpu_ntt::BuildConjFold<uint64_t>(17, 8), "Prime number is not NTT-friendly");
  EXPECT_BARE_EXIT(cpu_ntt::CachedTwiddles<uint64_t>(65537, 1 << 16),
                   "Prime number is not NTT-friendly");
  EXPECT_BARE_EXIT(cpu_ntt::CachedConjFold<uint32_t>(65537, 1 << 15),
                   "Prime number is not NTT-friendly");
}

}  // namespace
}  // namespace talvorn
