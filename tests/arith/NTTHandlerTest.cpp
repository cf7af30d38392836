/*
 * Tests NTTHandler for both word types on one small parameter set against schoolbook references.
 * The forward transform is compared with evaluation at each prime's roots on both ring types, with
 * or without the Montgomery factor, batched or one limb at a time. Inverse is checked against
 * forward in place and into a second buffer, along with the constant polynomial 1,
 * INTTAndMultConst with n^-1 and with arbitrary constants, and sharing of cached twiddle records
 * between handlers of different parameter sets. The death tests cover refused destination sizes
 * and aux primes. Every random input comes from a fixed seed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "talvorn/arith/NTT.h"
#include "talvorn/arith/NTTInternal.h"
#include "talvorn/core/PrimeUtil.h"
#include "tests/arith/NttTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::kBits;
using testing::RefBitReverse;
using testing::RefEvaluate;
using testing::RefLog2;
using testing::RefMul;
using testing::RefPow;
using testing::RefRadix;

// N = 128, 2 terminal, 2 main, 2 aux primes: small enough for schoolbook
// evaluation, large enough for every vector path.
template <typename T>
Parameter<T> MakeSmallParameter(RingType ring) {
  auto args = testing::ChainArgs<T>(7, ring, testing::kWidePrimeBits<T>, 2, 2, 2,
                                    120 / (2 * testing::kWidePrimeBits<T>));
  args.max_log_pq = 1000;
  args.sparse_hamming_weight = 2;
  return args.Build();
}

// Position k of a limb, by evaluation at the roots of the smallest
// generator: a(psi^(2*brv(k)+1)) on the standard ring, x_0 + sum_j
// x_j (X^j + X^-j) at X = zeta^(4*brv(k)+1) on the conjugate-invariant one;
// times R when montgomery.
template <typename T>
std::vector<T> RefLimbForward(const std::vector<T>& a, uint64_t q, bool conjugate_invariant,
                              bool montgomery) {
  // The root order is 2n on the standard ring and 4n on the conjugate-invariant one. For n = 128
  // on the standard ring and k = 1, the 7-bit reversal of 1 is 64, so e = 129 and position 1 is
  // a(psi^129).
  const int n = static_cast<int>(a.size());
  const uint64_t order = (conjugate_invariant ? 4 : 2) * static_cast<uint64_t>(n);
  const uint64_t root =
      primeutil::FindPrimitiveMthRoot<T>(static_cast<int>(order), static_cast<T>(q));
  // A Montgomery-form result is the plain value times r, which is RefRadix(kBits<T>, q).
  const uint64_t r = montgomery ? RefRadix(kBits<T>, q) : 1;
  std::vector<T> out(n);
  for (int k = 0; k < n; ++k) {
    const uint64_t e = (conjugate_invariant ? 4 : 2) * uint64_t{RefBitReverse(k, RefLog2(n))} + 1;
    const uint64_t x = RefPow(root, e, q);
    uint64_t v;
    if (!conjugate_invariant) {
      v = RefEvaluate(a, x, q);
    } else {
      // x is a power of an order-th root, so x^order = 1 and x^(order-1) is its inverse.
      const uint64_t x_inv = RefPow(x, order - 1, q);
      v = a[0] % q;
      uint64_t xj = 1;
      uint64_t xj_inv = 1;
      // The powers x^j and x^-j are advanced one step per coefficient instead of being recomputed
      // with RefPow, and every sum is reduced mod q.
      for (int j = 1; j < n; ++j) {
        xj = RefMul(xj, x, q);
        xj_inv = RefMul(xj_inv, x_inv, q);
        v = (v + RefMul(a[j], (xj + xj_inv) % q, q)) % q;
      }
    }
    out[k] = static_cast<T>(RefMul(v, r, q));
  }
  return out;
}

template <typename T>
class NTTHandlerTest : public ::testing::Test {};
TYPED_TEST_SUITE(NTTHandlerTest, talvorn::testing::WordTypes);

struct RingCase {
  RingType ring;
  const char* name;
};
constexpr RingCase kRings[] = {{kStandard, "standard"}, {kConjugateInvariant, "conj"}};

// Every limb, aux limbs included, equals evaluation at its prime's roots,
// whether transformed with the whole polynomial or alone.
TYPED_TEST(NTTHandlerTest, ForwardEqualsEvaluationOnBothRings) {
  using T = TypeParam;
  std::mt19937_64 rng(21);
  for (const RingCase& rc : kRings) {
    const Parameter<T> param = MakeSmallParameter<T>(rc.ring);
    // np includes one aux prime, so the aux limbs are checked against the reference as well.
    const NTTHandler<T> handler(param);
    const int n = param.degree_;
    const NPInfo np(2, 2, 1);
    const std::vector<T> primes = param.GetPrimeVector(np);
    std::vector<T> coeffs;
    for (T q : primes) {
      const auto limb = testing::RandomResidues<T>(rng, n, q);
      coeffs.insert(coeffs.end(), limb.begin(), limb.end());
    }
    for (bool mont : {false, true}) {
      SCOPED_TRACE(::testing::Message() << rc.name << " mont=" << mont);
      std::vector<T> out(coeffs.size());
      DvView<T> dst(out.data(), static_cast<int>(out.size()), n);
      handler.NTT(dst, np, DvConstView<T>(coeffs.data(), static_cast<int>(coeffs.size()), n), mont);
      for (size_t l = 0; l < primes.size(); ++l) {
        const std::vector<T> limb(coeffs.begin() + l * n, coeffs.begin() + (l + 1) * n);
        const std::vector<T> got(out.begin() + l * n, out.begin() + (l + 1) * n);
        EXPECT_EQ(got, RefLimbForward(limb, primes[l], rc.ring == kConjugateInvariant, mont))
            << "limb " << l;
        // The one-limb transform gives the same words in place.
        std::vector<T> alone = limb;
        // NTTLimb gets only the prime, not the limb index, and must reproduce the batched call's
        // words for limb l.
        handler.NTTLimb(alone.data(), primes[l], mont);
        EXPECT_EQ(alone, got) << "NTTLimb, limb " << l;
      }
    }
  }
}

// NTT then INTT with the same flag is the identity, in place and into a
// second buffer; INTT never centres.
TYPED_TEST(NTTHandlerTest, InverseUndoesForward) {
  using T = TypeParam;
  std::mt19937_64 rng(22);
  for (const RingCase& rc : kRings) {
    const Parameter<T> param = MakeSmallParameter<T>(rc.ring);
    const NTTHandler<T> handler(param);
    const int n = param.degree_;
    const NPInfo np(2, 1, 1);
    const std::vector<T> primes = param.GetPrimeVector(np);
    std::vector<T> coeffs;
    for (T q : primes) {
      auto limb = testing::RandomResidues<T>(rng, n, q);
      limb[0] = static_cast<T>(q - 1);  // would be negative if centred
      coeffs.insert(coeffs.end(), limb.begin(), limb.end());
    }
    const int size = static_cast<int>(coeffs.size());
    for (bool mont : {false, true}) {
      SCOPED_TRACE(::testing::Message() << rc.name << " mont=" << mont);
      std::vector<T> a = coeffs;
      DvView<T> in_place(a.data(), size, n);
      // In place, the source view aliases the destination.
      handler.NTT(in_place, np, DvConstView<T>(in_place), mont);
      handler.INTT(in_place, np, DvConstView<T>(in_place), mont);
      EXPECT_EQ(a, coeffs);

      std::vector<T> forward(size);
      std::vector<T> back(size);
      DvView<T> fwd(forward.data(), size, n);
      DvView<T> bck(back.data(), size, n);
      handler.NTT(fwd, np, DvConstView<T>(coeffs.data(), size, n), mont);
      // Out of place, the forward result is the source and coeffs is left untouched for the
      // comparison.
      handler.INTT(bck, np, DvConstView<T>(fwd), mont);
      EXPECT_EQ(back, coeffs);
    }
  }
}

// For the constant polynomial 1, a(x) = 1 at every root, so each position holds 1, or RefRadix mod
// q in Montgomery form. Setting a[0] and a[n] to 1 makes the constant coefficient 1 in each of the
// two limbs.
TYPED_TEST(NTTHandlerTest, ConstantOneIsOneOrRadixEverywhere) {
  using T = TypeParam;
  const Parameter<T> param = MakeSmallParameter<T>(kStandard);
  const NTTHandler<T> handler(param);
  const int n = param.degree_;
  const NPInfo np(1, 1, 0);
  const std::vector<T> primes = param.GetPrimeVector(np);
  for (bool mont : {false, true}) {
    std::vector<T> a(2 * n, 0);
    a[0] = a[n] = 1;
    DvView<T> v(a.data(), 2 * n, 0);
    handler.NTT(v, np, DvConstView<T>(v), mont);
    for (int l = 0; l < 2; ++l) {
      const T expected = mont ? static_cast<T>(RefRadix(kBits<T>, primes[l])) : T{1};
      EXPECT_EQ(std::vector<T>(a.begin() + l * n, a.begin() + (l + 1) * n),
                std::vector<T>(n, expected))
          << "mont=" << mont << " limb " << l;
    }
  }
}

// consts = n_inv of each prime on Montgomery-form input gives INTT's plain
// coefficients, centred on request (both rings); a general constant c gives
// N * x * c on the standard ring.
TYPED_TEST(NTTHandlerTest, InverseTimesConstants) {
  using T = TypeParam;
  std::mt19937_64 rng(23);
  for (const RingCase& rc : kRings) {
    const Parameter<T> param = MakeSmallParameter<T>(rc.ring);
    const NTTHandler<T> handler(param);
    const int n = param.degree_;
    const NPInfo np(2, 2, 0);
    const std::vector<T> primes = param.GetPrimeVector(np);
    const int size = n * np.GetNumTotal();
    std::vector<T> coeffs;
    std::vector<T> n_inv;
    for (T q : primes) {
      auto limb = testing::RandomResidues<T>(rng, n, q);
      // q is odd, so q / 2 equals (q - 1) / 2 and stays positive when centred, while q / 2 + 1
      // becomes -(q - 1) / 2. Both ends of the centred range are hit, as well as q - 1, which
      // becomes -1.
      limb[1] = static_cast<T>(q - 1);
      limb[2] = static_cast<T>(q / 2);
      limb[3] = static_cast<T>(q / 2 + 1);
      coeffs.insert(coeffs.end(), limb.begin(), limb.end());
      n_inv.push_back(cpu_ntt::CachedTwiddles<T>(q, n).n_inv);
    }
    std::vector<T> form(size);
    DvView<T> form_view(form.data(), size, 0);
    // The constants are applied to the Montgomery-form transform of coeffs.
    handler.NTT(form_view, np, DvConstView<T>(coeffs.data(), size, 0), true);
    const DvConstView<T> consts(n_inv.data(), static_cast<int>(n_inv.size()), 0);
    for (bool centered : {false, true}) {
      SCOPED_TRACE(::testing::Message() << rc.name << " centered=" << centered);
      std::vector<T> out(size);
      DvView<T> dst(out.data(), size, 0);
      handler.INTTAndMultConst(dst, np, DvConstView<T>(form_view), consts, centered);
      std::vector<T> expected = coeffs;
      for (int i = 0; i < size; ++i) {
        const T q = primes[i / n];
        // The expected words are centred by wrapping values above q / 2 to negative, stored as
        // unsigned T, so out is compared word for word.
        if (centered && expected[i] > q / 2) expected[i] -= q;
        if (centered) {
          using S = std::make_signed_t<T>;
          // Reinterpreting the output as signed checks that every centred word lies within (q - 1)
          // / 2 of zero.
          const S s = static_cast<S>(out[i]);
          ASSERT_LE(s, static_cast<S>((q - 1) / 2));
          ASSERT_GE(s, -static_cast<S>((q - 1) / 2));
        }
      }
      EXPECT_EQ(out, expected);
    }
    // Arbitrary constants are checked on the standard ring only.
    if (rc.ring == kStandard) {
      std::vector<T> c;
      for (T q : primes) c.push_back(static_cast<T>(rng() % q));
      std::vector<T> out(size);
      DvView<T> dst(out.data(), size, 0);
      handler.INTTAndMultConst(dst, np, DvConstView<T>(form_view),
                               DvConstView<T>(c.data(), static_cast<int>(c.size()), 0), false);
      for (int i = 0; i < size; ++i) {
        // q is taken as uint64_t so RefMul serves both word widths.
        const uint64_t q = primes[i / n];
        ASSERT_EQ(out[i], RefMul(RefMul(coeffs[i], n, q), c[i / n], q)) << i;
      }
    }
  }
}

// Handlers of two parameter sets over the same primes share the records and
// give the same words.
TYPED_TEST(NTTHandlerTest, HandlersOfDifferentSetsShareRecords) {
  using T = TypeParam;
  auto args = testing::ChainArgs<T>(7, kStandard, testing::kWidePrimeBits<T>, 2, 2, 2,
                                    120 / (2 * testing::kWidePrimeBits<T>));
  args.max_log_pq = 1000;
  args.sparse_hamming_weight = 2;
  const Parameter<T> first = args.Build();
  // Only scale changes between the two builds. The record comparison below fails if the two sets
  // end up with different first primes.
  args.scale *= 2;
  const Parameter<T> second = args.Build();
  const int n = first.degree_;
  const NPInfo np(2, 2, 1);
  std::mt19937_64 rng(24);
  std::vector<T> coeffs;
  for (T q : first.GetPrimeVector(np)) {
    const auto limb = testing::RandomResidues<T>(rng, n, q);
    coeffs.insert(coeffs.end(), limb.begin(), limb.end());
  }
  const int size = static_cast<int>(coeffs.size());
  std::vector<T> a = coeffs;
  std::vector<T> b = coeffs;
  DvView<T> va(a.data(), size, n);
  DvView<T> vb(b.data(), size, n);
  // The handler is a temporary, yet the record address taken afterwards must match the one reached
  // through the second handler, so the cache entry outlives both handlers.
  NTTHandler<T>(first).NTT(va, np, DvConstView<T>(va), true);
  const T q0 = first.GetPrimeVector(np)[0];
  const auto* record = &cpu_ntt::CachedTwiddles<T>(q0, n);
  NTTHandler<T>(second).NTT(vb, np, DvConstView<T>(vb), true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(record, &cpu_ntt::CachedTwiddles<T>(second.GetPrimeVector(np)[0], n));
}

// Google Test runs suites whose names end in DeathTest before the others, so these refusals get
// their own typed suite.
template <typename T>
class NTTHandlerDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(NTTHandlerDeathTest, talvorn::testing::WordTypes);

// A destination one word short or long fails with the operation's message;
// aux primes fail INTTAndMultConst after the size check.
TYPED_TEST(NTTHandlerDeathTest, RefusedShapes) {
  using T = TypeParam;
  const Parameter<T> param = MakeSmallParameter<T>(kStandard);
  const NTTHandler<T> handler(param);
  const int n = param.degree_;
  const NPInfo np(2, 1, 0);
  const NPInfo with_aux(2, 1, 1);
  // buf has room for src's 5n words. np has 3 limbs and needs exactly 3n; with_aux has 4 limbs and
  // needs 4n, so both 3n - 1 and 3n + 1 are wrong for either.
  std::vector<T> buf(5 * n + 1, 0);
  const DvConstView<T> src(buf.data(), 5 * n, 0);
  // The four constants give one per limb of with_aux.
  const std::vector<T> c(4, 1);
  const DvConstView<T> consts(c.data(), 4, 0);
  for (int size : {3 * n - 1, 3 * n + 1}) {
    SCOPED_TRACE(size);
    DvView<T> dst(buf.data(), size, 0);
    EXPECT_FAIL(handler.NTT(dst, np, src, true), "NTT: invalid dst size");
    EXPECT_FAIL(handler.INTT(dst, np, src, true), "INTT: invalid dst size");
    EXPECT_FAIL(handler.INTTAndMultConst(dst, np, src, consts, false),
                "INTTAndMultConst: invalid dst size");
    EXPECT_FAIL(handler.INTTAndMultConst(dst, with_aux, src, consts, false),
                "INTTAndMultConst: invalid dst size");
  }
  // Exactly 4n words matches with_aux, so the size check passes and only the aux-prime refusal is
  // left.
  DvView<T> exact(buf.data(), 4 * n, n);
  EXPECT_FAIL(handler.INTTAndMultConst(exact, with_aux, src, consts, true),
              "INTTAndMultConst: aux primes not supported on the CPU");
}

}  // namespace
}  // namespace talvorn
