#include "talvorn/arith/ElementWise.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/arith/NTTInternal.h"
#include "tests/arith/NttTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::kBits;
using testing::RefMontMul;
using testing::RefMul;
using testing::RefRadix;

// 2 terminal, 3 main, 2 aux primes over N = 2^log_n (not 64, where the
// dense weight N/2 would equal the sparse companion's 32). The primes are the
// largest that are 1 mod the root order, so a standard ring of degree 2N and
// a conjugate-invariant ring of degree N get the same primes.
template <typename T>
Parameter<T> MakeParam(int log_n, RingType ring) {
  auto args = testing::ChainArgs<T>(log_n, ring, testing::kWidePrimeBits<T>, 2, 3, 2,
                                    120 / (2 * testing::kWidePrimeBits<T>));
  args.max_log_pq = 1000;
  args.sparse_hamming_weight = 2;
  return args.Build();
}

// A polynomial over `primes`, limb-major, with random residues and the
// edges 0, 1, q-1 and q/2 at the start of each limb.
template <typename T>
std::vector<T> RandomPoly(std::mt19937_64& rng, const std::vector<T>& primes, int n) {
  std::vector<T> out;
  for (const T q : primes) {
    auto limb = testing::RandomResidues<T>(rng, n, q);
    const T edges[] = {0, 1, static_cast<T>(q - 1), static_cast<T>(q / 2)};
    for (int i = 0; i < 4 && i < n; ++i) limb[i] = edges[i];
    out.insert(out.end(), limb.begin(), limb.end());
  }
  return out;
}

template <typename T>
DvView<T> View(std::vector<T>& v, int aux) {
  return DvView<T>(v.data(), static_cast<int>(v.size()), aux);
}
template <typename T>
DvConstView<T> ConstView(const std::vector<T>& v, int aux) {
  return DvConstView<T>(v.data(), static_cast<int>(v.size()), aux);
}

// Word `o` of logical limb `limb` of a source laid out over `extra_q` more Q
// limbs than the destination's num_q: the aux limbs follow its own Q part.
template <typename T>
T SourceWord(const std::vector<T>& src, int n, int num_q, int extra_q, int limb, int o) {
  const int physical = limb < num_q ? limb : limb + extra_q;
  return src[static_cast<size_t>(physical) * n + o];
}

// The shapes every kernel runs on: sources exactly like the destination, and
// sources held over the whole pool (one more main prime) with their aux
// limbs after it. The destination's terminal count equals the pool's, so its
// Q limbs are a prefix of the wide source's.
struct ShapeCase {
  const char* name;
  int extra_q;
};
constexpr ShapeCase kShapes[] = {{"same layout", 0}, {"wide source", 1}};

template <typename T>
class ElementWiseTest : public ::testing::Test {};
TYPED_TEST_SUITE(ElementWiseTest, talvorn::testing::WordTypes);

TYPED_TEST(ElementWiseTest, InvPrimesInvertModuloTheWord) {
  using T = TypeParam;
  const std::vector<T> primes = {3,
                                 5,
                                 7,
                                 17,
                                 65537,
                                 static_cast<T>((T{1} << (kBits<T> - 1)) - 1),
                                 static_cast<T>((T{1} << (kBits<T> - 2)) + 1)};
  const auto inv = cpu_ntt::detail::InvPrimes<T>(primes);
  ASSERT_EQ(inv.size(), primes.size());
  for (size_t i = 0; i < primes.size(); ++i) {
    EXPECT_EQ(static_cast<T>(primes[i] * static_cast<T>(inv[i])), T{1}) << primes[i];
  }
  EXPECT_TRUE(cpu_ntt::detail::InvPrimes<T>({}).empty());
}

// Sums of 0, 1 and 3 sources against exact arithmetic, each source with its
// own layout; the destination may be one of the sources.
TYPED_TEST(ElementWiseTest, AccumSumsSourcesWordByWord) {
  using T = TypeParam;
  std::mt19937_64 rng(1);
  const Parameter<T> param = MakeParam<T>(3, kStandard);
  const ElementWiseHandler<T> handler(param);
  const int n = param.degree_;
  const NPInfo np(2, 2, 2);
  const NPInfo wide_np(3, 2, 2);
  const std::vector<T> primes = param.GetPrimeVector(np);
  const int num_q = np.GetNumQ();
  const int size = n * np.GetNumTotal();

  // Three sources per destination, the middle one wide; two destinations.
  // Every source at q-1 in word 5 of every limb: the sum needs its reduction.
  std::vector<std::vector<T>> polys;
  for (int k = 0; k < 2; ++k) {
    for (int j = 0; j < 3; ++j) {
      const std::vector<T> own = param.GetPrimeVector(j == 1 ? wide_np : np);
      polys.push_back(RandomPoly<T>(rng, own, n));
      for (size_t l = 0; l < own.size(); ++l) polys.back()[l * n + 5] = static_cast<T>(own[l] - 1);
    }
  }
  auto poly = [&](int k, int j) -> std::vector<T>& { return polys[3 * k + j]; };
  auto extra = [](int j) { return j == 1 ? 1 : 0; };

  for (int count : {0, 1, 3}) {
    SCOPED_TRACE(::testing::Message() << count << " sources");
    std::vector<std::vector<T>> out(2, std::vector<T>(size, 7));
    std::vector<DvView<T>> dst = {View(out[0], 2 * n), View(out[1], 2 * n)};
    std::vector<std::vector<DvConstView<T>>> srcs;
    for (int j = 0; j < count; ++j) {
      srcs.push_back({ConstView(poly(0, j), 2 * n), ConstView(poly(1, j), 2 * n)});
    }
    handler.Accum(dst, np, srcs);
    for (int k = 0; k < 2; ++k) {
      for (int limb = 0; limb < np.GetNumTotal(); ++limb) {
        for (int o = 0; o < n; ++o) {
          uint64_t sum = 0;
          for (int j = 0; j < count; ++j) {
            sum += SourceWord(poly(k, j), n, num_q, extra(j), limb, o);
          }
          ASSERT_EQ(out[k][limb * n + o], sum % primes[limb])
              << "dst " << k << " limb " << limb << " word " << o;
        }
      }
    }
  }

  // In place: the destination is the last source.
  std::vector<T> expected(size);
  for (int i = 0; i < size; ++i) {
    expected[i] = static_cast<T>((uint64_t{poly(0, 0)[i]} + poly(0, 2)[i]) % primes[i / n]);
  }
  std::vector<DvView<T>> dst = {View(poly(0, 2), 2 * n)};
  handler.Accum(dst, np, {{ConstView(poly(0, 0), 2 * n)}, {ConstView(poly(0, 2), 2 * n)}});
  EXPECT_EQ(poly(0, 2), expected);
}

TYPED_TEST(ElementWiseTest, MultIsTheMontgomeryProduct) {
  using T = TypeParam;
  std::mt19937_64 rng(2);
  const Parameter<T> param = MakeParam<T>(4, kStandard);
  const ElementWiseHandler<T> handler(param);
  const int n = param.degree_;
  const NPInfo np(2, 2, 2);
  const std::vector<T> primes = param.GetPrimeVector(np);
  const int num_q = np.GetNumQ();
  const int size = n * np.GetNumTotal();
  for (const ShapeCase& a_shape : kShapes) {
    for (const ShapeCase& b_shape : kShapes) {
      SCOPED_TRACE(::testing::Message() << "a: " << a_shape.name << ", b: " << b_shape.name);
      auto source = [&](const ShapeCase& s) {
        return RandomPoly<T>(rng, param.GetPrimeVector(NPInfo(2 + s.extra_q, 2, 2)), n);
      };
      // Two destinations with different inputs each.
      std::vector<T> a0 = source(a_shape), a1 = source(a_shape);
      std::vector<T> b0 = source(b_shape), b1 = source(b_shape);
      std::vector<T> out0(size), out1(size);
      std::vector<DvView<T>> dst = {View(out0, 2 * n), View(out1, 2 * n)};
      handler.Mult(dst, np, {ConstView(a0, 2 * n), ConstView(a1, 2 * n)},
                   {ConstView(b0, 2 * n), ConstView(b1, 2 * n)});
      for (int limb = 0; limb < np.GetNumTotal(); ++limb) {
        for (int o = 0; o < n; ++o) {
          const T q = primes[limb];
          ASSERT_EQ(out0[limb * n + o],
                    RefMontMul<T>(SourceWord(a0, n, num_q, a_shape.extra_q, limb, o),
                                  SourceWord(b0, n, num_q, b_shape.extra_q, limb, o), q))
              << "limb " << limb << " word " << o;
          ASSERT_EQ(out1[limb * n + o],
                    RefMontMul<T>(SourceWord(a1, n, num_q, a_shape.extra_q, limb, o),
                                  SourceWord(b1, n, num_q, b_shape.extra_q, limb, o), q))
              << "limb " << limb << " word " << o;
        }
      }
    }
  }
}

// Squaring in place, as the key makers form s^2 from a Montgomery-form s.
TYPED_TEST(ElementWiseTest, MultInPlaceKeepsMontgomeryForm) {
  using T = TypeParam;
  std::mt19937_64 rng(3);
  const Parameter<T> param = MakeParam<T>(3, kStandard);
  const ElementWiseHandler<T> handler(param);
  const int n = param.degree_;
  const NPInfo np(3, 2, 0);
  const std::vector<T> primes = param.GetPrimeVector(np);
  const std::vector<T> plain = RandomPoly<T>(rng, primes, n);
  std::vector<T> s(plain.size());
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<T>(RefMul(plain[i], RefRadix(kBits<T>, primes[i / n]), primes[i / n]));
  }
  std::vector<DvView<T>> dst = {View(s, 0)};
  handler.Mult(dst, np, {ConstView(s, 0)}, {ConstView(s, 0)});
  for (size_t i = 0; i < s.size(); ++i) {
    const uint64_t q = primes[i / n];
    ASSERT_EQ(s[i], RefMul(RefMul(plain[i], plain[i], q), RefRadix(kBits<T>, q), q)) << i;
  }
}

// dst = b + a*s for the decryption shape; extra inner entries are ignored
// and the destination may be b itself.
TYPED_TEST(ElementWiseTest, PAccumFormsTheDecryptionSum) {
  using T = TypeParam;
  std::mt19937_64 rng(4);
  const Parameter<T> param = MakeParam<T>(4, kStandard);
  const ElementWiseHandler<T> handler(param);
  const int n = param.degree_;
  const NPInfo np(3, 2, 0);
  const std::vector<T> primes = param.GetPrimeVector(np);
  const int size = n * np.GetNumTotal();
  const std::vector<T> s = RandomPoly<T>(rng, primes, n);
  const std::vector<T> a = RandomPoly<T>(rng, primes, n);
  std::vector<T> b = RandomPoly<T>(rng, primes, n);
  const std::vector<T> ignored(size, 0);
  std::vector<T> expected(size);
  for (int i = 0; i < size; ++i) {
    const uint64_t q = primes[i / n];
    expected[i] = static_cast<T>((RefMontMul<T>(s[i], a[i], q) + b[i]) % q);
  }

  std::vector<T> out(size);
  std::vector<DvView<T>> dst = {View(out, 0)};
  handler.PAccum(dst, np, {{ConstView(a, 0), ConstView(ignored, 0)}, {ConstView(b, 0)}},
                 {ConstView(s, 0)});
  EXPECT_EQ(out, expected);

  std::vector<DvView<T>> in_place = {View(b, 0)};
  handler.PAccum(in_place, np, {{ConstView(a, 0)}, {ConstView(b, 0)}}, {ConstView(s, 0)});
  EXPECT_EQ(b, expected);
}

// --- Permute ---

struct RingCase {
  RingType ring;
  const char* name;
};
constexpr RingCase kRings[] = {{kStandard, "standard"}, {kConjugateInvariant, "conj"}};

// X -> X^g on coefficients, with the sign of X^N = -1. Standard ring: a_j
// moves to g*j mod 2N. Conjugate-invariant ring of degree N (inside
// Z[X]/(X^2N + 1), basis 1 and X^j + X^-j): X^j + X^-j becomes
// X^e + X^-e, e = g*j mod 4N, which is +-(X^f + X^-f) for the f < N it
// reduces to (f = N contributes 0).
template <typename T>
std::vector<T> RefAutomorphism(const std::vector<T>& a, uint64_t g, uint64_t q, bool conj) {
  const uint64_t n = a.size();
  std::vector<T> out(n, 0);
  auto put = [&](uint64_t idx, T v, bool negate) {
    const uint64_t add = negate ? (q - v) % q : v;
    out[idx] = static_cast<T>((out[idx] + add) % q);
  };
  if (!conj) {
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t e = (g * j) % (2 * n);
      put(e % n, a[j], e >= n);
    }
    return out;
  }
  out[0] = a[0];
  for (uint64_t j = 1; j < n; ++j) {
    uint64_t e = (g * j) % (4 * n);
    bool negate = false;
    if (e >= 2 * n) {
      e -= 2 * n;
      negate = true;
    }
    if (e == n) continue;
    if (e > n) {
      e = 2 * n - e;
      negate = !negate;
    }
    put(e, a[j], negate);
  }
  return out;
}

// Permute in NTT form equals the automorphism applied to the coefficients
// (INTT, naive permutation, NTT) on both rings, for the identity, small and
// large rotation amounts and conjugation, aux limbs included.
template <typename T>
void CheckPermuteAgainstCoefficients(int log_n, const std::vector<int>& amounts, int seed) {
  std::mt19937_64 rng(seed);
  for (const RingCase& rc : kRings) {
    const Parameter<T> param = MakeParam<T>(log_n, rc.ring);
    const ElementWiseHandler<T> handler(param);
    const NTTHandler<T> ntt(param);
    const int n = param.degree_;
    const NPInfo np(1, 2, 1);
    const std::vector<T> primes = param.GetPrimeVector(np);
    const int size = n * np.GetNumTotal();
    const std::vector<T> coeffs = RandomPoly<T>(rng, primes, n);
    std::vector<T> form(size);
    DvView<T> form_view = View(form, n);
    ntt.NTT(form_view, np, ConstView(coeffs, n), true);
    for (int amount : amounts) {
      if (amount == -1 && rc.ring == kConjugateInvariant) continue;
      const int g = handler.PermuteAmountToGaloisFactor(amount);
      SCOPED_TRACE(::testing::Message()
                   << rc.name << " N=" << n << " amount " << amount << " g=" << g);
      std::vector<T> moved(size);
      std::vector<DvView<T>> dst = {View(moved, n)};
      handler.Permute(dst, np, amount, {ConstView(form, n)});

      std::vector<T> expected_coeffs;
      for (size_t l = 0; l < primes.size(); ++l) {
        const std::vector<T> limb(coeffs.begin() + l * n, coeffs.begin() + (l + 1) * n);
        const auto image = RefAutomorphism(limb, static_cast<uint64_t>(g), primes[l],
                                           rc.ring == kConjugateInvariant);
        expected_coeffs.insert(expected_coeffs.end(), image.begin(), image.end());
      }
      std::vector<T> expected(size);
      DvView<T> expected_view = View(expected, n);
      ntt.NTT(expected_view, np, ConstView(expected_coeffs, n), true);
      ASSERT_EQ(moved, expected);
    }
  }
}

TYPED_TEST(ElementWiseTest, PermuteIsTheAutomorphismOfTheCoefficients) {
  // N = 128: every amount up to the standard ring's slot count, and
  // conjugation.
  std::vector<int> amounts = {-1};
  for (int r = 0; r <= 64; ++r) amounts.push_back(r);
  CheckPermuteAgainstCoefficients<TypeParam>(7, amounts, 5);
}

// The production degree, where the index products pass 2^32 (UBSan checks
// the index arithmetic here).
TYPED_TEST(ElementWiseTest, PermuteIsTheAutomorphismAtDegree65536) {
  CheckPermuteAgainstCoefficients<TypeParam>(16, {-1, 1, 12345, 32767, 32768}, 6);
}

TYPED_TEST(ElementWiseTest, PermuteFactorsAndPositionMaps) {
  using T = TypeParam;
  const Parameter<T> standard = MakeParam<T>(4, kStandard);
  const Parameter<T> conj = MakeParam<T>(4, kConjugateInvariant);
  const ElementWiseHandler<T> std_handler(standard);
  const ElementWiseHandler<T> conj_handler(conj);
  // 5^r mod 32 and mod 64; the slot count gives 1.
  struct FactorCase {
    const ElementWiseHandler<T>* handler;
    int amount;
    int factor;
  };
  const FactorCase cases[] = {{&std_handler, -1, 31}, {&std_handler, 0, 1},  {&std_handler, 1, 5},
                              {&std_handler, 2, 25},  {&std_handler, 3, 29}, {&std_handler, 8, 1},
                              {&conj_handler, 0, 1},  {&conj_handler, 1, 5}, {&conj_handler, 3, 61},
                              {&conj_handler, 16, 1}};
  for (const FactorCase& c : cases) {
    EXPECT_EQ(c.handler->PermuteAmountToGaloisFactor(c.amount), c.factor) << c.amount;
  }

  // Conjugation on the standard ring reverses each limb.
  std::mt19937_64 rng(7);
  const int n = standard.degree_;
  const NPInfo np(1, 1, 0);
  const std::vector<T> src = RandomPoly<T>(rng, standard.GetPrimeVector(np), n);
  std::vector<T> out(src.size());
  std::vector<DvView<T>> dst = {View(out, 0)};
  std_handler.Permute(dst, np, -1, {ConstView(src, 0)});
  for (int l = 0; l < 2; ++l) {
    for (int o = 0; o < n; ++o) ASSERT_EQ(out[l * n + o], src[l * n + n - 1 - o]) << o;
  }
}

// Rotation by r then by slots - r restores the input (5^slots = 1), on both
// rings, for two destinations and a wide source whose aux limbs come after
// its extra Q limb.
TYPED_TEST(ElementWiseTest, PermuteByInverseFactorRestoresAndHonoursShift) {
  using T = TypeParam;
  std::mt19937_64 rng(8);
  for (const RingCase& rc : kRings) {
    const Parameter<T> param = MakeParam<T>(5, rc.ring);
    const ElementWiseHandler<T> handler(param);
    const int n = param.degree_;
    const int slots = param.GetMaxNumSlots();
    const NPInfo np(2, 2, 2);
    const int size = n * np.GetNumTotal();
    const std::vector<T> narrow = RandomPoly<T>(rng, param.GetPrimeVector(np), n);
    const std::vector<T> wide = RandomPoly<T>(rng, param.GetPrimeVector(NPInfo(3, 2, 2)), n);
    // The wide source's meaning over np: its Q prefix and its aux limbs.
    std::vector<T> wide_as_np(size);
    for (int limb = 0; limb < np.GetNumTotal(); ++limb) {
      for (int o = 0; o < n; ++o) wide_as_np[limb * n + o] = SourceWord(wide, n, 4, 1, limb, o);
    }
    for (int r : {1, 3, slots / 2 + 1}) {
      SCOPED_TRACE(::testing::Message() << rc.name << " r=" << r);
      std::vector<T> there0(size), there1(size), back0(size), back1(size);
      std::vector<DvView<T>> forth = {View(there0, 2 * n), View(there1, 2 * n)};
      handler.Permute(forth, np, r, {ConstView(narrow, 2 * n), ConstView(wide, 2 * n)});
      std::vector<DvView<T>> back = {View(back0, 2 * n), View(back1, 2 * n)};
      handler.Permute(back, np, slots - r, {ConstView(there0, 2 * n), ConstView(there1, 2 * n)});
      EXPECT_EQ(back0, narrow);
      EXPECT_EQ(back1, wide_as_np);
      EXPECT_NE(there0, narrow);
    }
  }
}

// --- FoldConjugatePairs ---

// The fold of a standard-ring NTT form is the conjugate-invariant NTT form
// (ring of half the degree, same primes) of a(X) + a(X^-1), whose
// coefficients are x_0 = 2 a_0 and x_j = a_j - a_(N-j).
TYPED_TEST(ElementWiseTest, FoldIsTheConjugateInvariantFormOfTheSymmetrisation) {
  using T = TypeParam;
  std::mt19937_64 rng(9);
  const Parameter<T> standard = MakeParam<T>(8, kStandard);
  const Parameter<T> conj = MakeParam<T>(7, kConjugateInvariant);
  const NPInfo np(3, 2, 0);
  const std::vector<T> primes = standard.GetPrimeVector(np);
  ASSERT_EQ(primes, conj.GetPrimeVector(np));
  const int n = standard.degree_;
  const int half = n / 2;
  const int limbs = np.GetNumTotal();
  const ElementWiseHandler<T> handler(standard);

  const std::vector<T> coeffs = RandomPoly<T>(rng, primes, n);
  std::vector<T> form(n * limbs);
  DvView<T> form_view = View(form, 0);
  NTTHandler<T>(standard).NTT(form_view, np, ConstView(coeffs, 0), true);
  std::vector<T> folded(half * limbs);
  DvView<T> folded_view = View(folded, 0);
  handler.FoldConjugatePairs(folded_view, ConstView(form, 0), np);

  std::vector<T> sym(half * limbs);
  for (int l = 0; l < limbs; ++l) {
    const uint64_t q = primes[l];
    const T* a = coeffs.data() + l * n;
    sym[l * half] = static_cast<T>(2 * uint64_t{a[0]} % q);
    for (int j = 1; j < half; ++j) sym[l * half + j] = static_cast<T>((a[j] + q - a[n - j]) % q);
  }
  std::vector<T> expected(half * limbs);
  DvView<T> expected_view = View(expected, 0);
  NTTHandler<T>(conj).NTT(expected_view, np, ConstView(sym, 0), true);
  EXPECT_EQ(folded, expected);

  // In place: the folded limbs land at the front of the source buffer.
  DvView<T> in_place(form.data(), half * limbs, 0);
  handler.FoldConjugatePairs(in_place, ConstView(form, 0), np);
  EXPECT_EQ(std::vector<T>(form.begin(), form.begin() + half * limbs), expected);
}

// The fold doubles: a constant c folds to 2c, and a conjugate-invariant
// element x taken to the standard ring as it stands (its mirror image)
// folds to twice x's own NTT form.
TYPED_TEST(ElementWiseTest, FoldDoubles) {
  using T = TypeParam;
  std::mt19937_64 rng(10);
  const Parameter<T> standard = MakeParam<T>(5, kStandard);
  const Parameter<T> conj = MakeParam<T>(4, kConjugateInvariant);
  const ElementWiseHandler<T> handler(standard);
  const NPInfo np(2, 2, 0);
  const std::vector<T> primes = standard.GetPrimeVector(np);
  const int n = standard.degree_;
  const int half = n / 2;
  const int limbs = np.GetNumTotal();

  std::vector<T> constant(n * limbs);
  std::vector<T> doubled(half * limbs);
  for (int l = 0; l < limbs; ++l) {
    const T c = static_cast<T>(primes[l] - 1 - l);
    std::fill_n(constant.begin() + l * n, n, c);
    std::fill_n(doubled.begin() + l * half, half, static_cast<T>(2 * uint64_t{c} % primes[l]));
  }
  std::vector<T> out(half * limbs);
  DvView<T> out_view = View(out, 0);
  handler.FoldConjugatePairs(out_view, ConstView(constant, 0), np);
  EXPECT_EQ(out, doubled);

  // x over the basis 1, X^j + X^-j is, in Z[X]/(X^n + 1), the polynomial
  // with a_0 = x_0, a_j = x_j, a_(n-j) = -x_j (X^-j = -X^(n-j)), a_half = 0.
  const std::vector<T> x = RandomPoly<T>(rng, primes, half);
  std::vector<T> mirror(n * limbs, 0);
  for (int l = 0; l < limbs; ++l) {
    const T q = primes[l];
    mirror[l * n] = x[l * half];
    for (int j = 1; j < half; ++j) {
      const T v = x[l * half + j];
      mirror[l * n + j] = v;
      mirror[l * n + n - j] = static_cast<T>((q - v) % q);
    }
  }
  std::vector<T> mirror_form(n * limbs);
  DvView<T> mirror_view = View(mirror_form, 0);
  NTTHandler<T>(standard).NTT(mirror_view, np, ConstView(mirror, 0), true);
  handler.FoldConjugatePairs(out_view, ConstView(mirror_form, 0), np);

  std::vector<T> twice(half * limbs);
  for (int i = 0; i < half * limbs; ++i) {
    twice[i] = static_cast<T>(2 * uint64_t{x[i]} % primes[i / half]);
  }
  std::vector<T> twice_form(half * limbs);
  DvView<T> twice_view = View(twice_form, 0);
  NTTHandler<T>(conj).NTT(twice_view, np, ConstView(twice, 0), true);
  EXPECT_EQ(out, twice_form);
}

// --- Vector back-ends against the portable twin ---

// The two largest primes of each size at the width thresholds, up to
// max_bits bits.
template <typename T>
std::vector<T> ThresholdPrimes(int max_bits) {
  const std::vector<int> sizes =
      sizeof(T) == 4 ? std::vector<int>{31, 30, 17, 3}
                     : std::vector<int>{63, 62, 61, 60, 55, 52, 51, 50, 49, 31, 17, 3};
  std::vector<T> out;
  for (int bits : sizes) {
    if (bits > max_bits) continue;
    for (uint64_t q : testing::FindNttPrimes(bits, 2, 2)) out.push_back(static_cast<T>(q));
  }
  return out;
}

// Random residues of q with forced edges over the first words: 0, 1, q-1,
// q/2; 2^52 - 1, 2^52, 2^32 and 2^32 - 1 taken mod q; and the largest
// multiple of 2^32 below q (a low digit of zero under the largest high one),
// a taking each edge against b's, in every pairing.
template <typename T>
void RandomWithEdgePairs(std::mt19937_64& rng, int n, T q, std::vector<T>& a, std::vector<T>& b) {
  const uint64_t two52 = uint64_t{1} << 52;
  const T edges[] = {0,
                     1,
                     static_cast<T>(q - 1),
                     static_cast<T>(q / 2),
                     static_cast<T>((two52 - 1) % q),
                     static_cast<T>(two52 % q),
                     static_cast<T>((uint64_t{1} << 32) % q),
                     static_cast<T>(0xFFFFFFFFu % q),
                     static_cast<T>(uint64_t{q} >> 32 << 32)};
  constexpr int kEdges = sizeof(edges) / sizeof(edges[0]);
  a = testing::RandomResidues<T>(rng, n, q);
  b = testing::RandomResidues<T>(rng, n, q);
  for (int i = 0; i < kEdges * kEdges && i < n; ++i) {
    a[i] = edges[i % kEdges];
    b[i] = edges[i / kEdges];
  }
}

// The edge pairings and random residues at lengths that leave every
// possible tail.
template <typename T>
void CheckAgainstPortable(const char* name, int max_bits, element_wise::MultLimbFn<T> mult,
                          element_wise::MulAddLimbFn<T> mul_add) {
  std::mt19937_64 rng(11);
  for (const T q : ThresholdPrimes<T>(max_bits)) {
    const T q_inv = static_cast<T>(cpu_ntt::detail::InvPrimes<T>({q})[0]);
    for (int n : {1, 7, 8, 15, 16, 17, 33, 1001}) {
      SCOPED_TRACE(::testing::Message() << name << " q=" << q << " n=" << n);
      std::vector<T> a, b;
      RandomWithEdgePairs<T>(rng, n, q, a, b);
      const auto c = testing::RandomResidues<T>(rng, n, q);
      std::vector<T> want(n), got(n);
      element_wise::MultLimbPortable<T>(want.data(), a.data(), b.data(), n, q, q_inv);
      mult(got.data(), a.data(), b.data(), n, q, q_inv);
      ASSERT_EQ(got, want) << "mult";
      element_wise::MulAddLimbPortable<T>(want.data(), c.data(), a.data(), b.data(), n, q, q_inv);
      mul_add(got.data(), c.data(), a.data(), b.data(), n, q, q_inv);
      ASSERT_EQ(got, want) << "mul_add";
      // In place over the first input.
      std::vector<T> in_place = a;
      mult(in_place.data(), in_place.data(), b.data(), n, q, q_inv);
      element_wise::MultLimbPortable<T>(want.data(), a.data(), b.data(), n, q, q_inv);
      ASSERT_EQ(in_place, want) << "mult in place";
    }
  }
}

// The portable loops themselves against exact arithmetic at the thresholds.
TYPED_TEST(ElementWiseTest, PortableLimbLoopsMatchExactArithmetic) {
  using T = TypeParam;
  std::mt19937_64 rng(12);
  for (const T q : ThresholdPrimes<T>(kBits<T>)) {
    const T q_inv = static_cast<T>(cpu_ntt::detail::InvPrimes<T>({q})[0]);
    SCOPED_TRACE(::testing::Message() << "q=" << q);
    const int n = 160;
    std::vector<T> a, b;
    RandomWithEdgePairs<T>(rng, n, q, a, b);
    const auto c = testing::RandomResidues<T>(rng, n, q);
    std::vector<T> prod(n), sum(n);
    element_wise::MultLimbPortable<T>(prod.data(), a.data(), b.data(), n, q, q_inv);
    element_wise::MulAddLimbPortable<T>(sum.data(), c.data(), a.data(), b.data(), n, q, q_inv);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(prod[i], RefMontMul<T>(a[i], b[i], q)) << q;
      ASSERT_EQ(sum[i], (RefMontMul<T>(c[i], a[i], q) + b[i]) % q) << q;
    }
  }
}

TEST(ElementWiseBackendTest, Avx2U32MatchesPortable) {
  if (!cpu_ntt::GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  CheckAgainstPortable<uint32_t>("avx2", 32, element_wise::MultLimbAvx2U32,
                                 element_wise::MulAddLimbAvx2U32);
}

TEST(ElementWiseBackendTest, Avx2U64MatchesPortable) {
  if (!cpu_ntt::GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  CheckAgainstPortable<uint64_t>("avx2", 64, element_wise::MultLimbAvx2U64,
                                 element_wise::MulAddLimbAvx2U64);
}

TEST(ElementWiseBackendTest, Avx512U32MatchesPortable) {
  if (!cpu_ntt::GetCpuFeatures().avx512) GTEST_SKIP() << "no AVX-512";
  CheckAgainstPortable<uint32_t>("avx512", 32, element_wise::MultLimbAvx512U32,
                                 element_wise::MulAddLimbAvx512U32);
}

TEST(ElementWiseBackendTest, Avx512U64MatchesPortable) {
  if (!cpu_ntt::GetCpuFeatures().avx512) GTEST_SKIP() << "no AVX-512";
  CheckAgainstPortable<uint64_t>("avx512", 64, element_wise::MultLimbAvx512U64,
                                 element_wise::MulAddLimbAvx512U64);
}

TEST(ElementWiseBackendTest, Avx512IfmaU64MatchesPortableBelow2To50) {
  if (!cpu_ntt::GetCpuFeatures().avx512_ifma) GTEST_SKIP() << "no AVX-512 IFMA";
  CheckAgainstPortable<uint64_t>("avx512ifma", 50, element_wise::MultLimbAvx512IfmaU64,
                                 element_wise::MulAddLimbAvx512IfmaU64);
}

TEST(ElementWiseBackendTest, Avx512Ifma62U64MatchesPortableBelow2To62) {
  if (!cpu_ntt::GetCpuFeatures().avx512_ifma) GTEST_SKIP() << "no AVX-512 IFMA";
  CheckAgainstPortable<uint64_t>("avx512ifma62", 62, element_wise::MultLimbAvx512Ifma62U64,
                                 element_wise::MulAddLimbAvx512Ifma62U64);
}

// The choice follows the CPU and, for 64-bit words, the size of the prime.
TEST(ElementWiseBackendTest, ChoiceFollowsCpuAndPrime) {
  const cpu_ntt::CpuFeatures& cpu = cpu_ntt::GetCpuFeatures();
  const std::string u32 = element_wise::ActiveBackendName<uint32_t>(2147483647u);
  EXPECT_EQ(u32, cpu.avx512 ? "avx512" : cpu.avx2 ? "avx2" : "portable");
  const uint64_t below50 = (uint64_t{1} << 50) - 27;
  const uint64_t at50 = (uint64_t{1} << 50) + 55;
  const std::string wide = cpu.avx512 ? "avx512" : cpu.avx2 ? "avx2" : "portable";
  EXPECT_EQ(element_wise::ActiveBackendName<uint64_t>(below50),
            std::string(cpu.avx512_ifma ? "avx512ifma" : wide.c_str()));
  EXPECT_EQ(element_wise::ActiveBackendName<uint64_t>(at50),
            std::string(cpu.avx512_ifma ? "avx512ifma62" : wide.c_str()));
  const uint64_t below62 = (uint64_t{1} << 62) - 57;
  const uint64_t at62 = (uint64_t{1} << 62) + 135;
  EXPECT_EQ(element_wise::ActiveBackendName<uint64_t>(below62),
            std::string(cpu.avx512_ifma ? "avx512ifma62" : wide.c_str()));
  EXPECT_EQ(element_wise::ActiveBackendName<uint64_t>(at62), wide);
}

// --- Refusals ---

template <typename T>
class ElementWiseDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ElementWiseDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(ElementWiseDeathTest, PAccumRefusesAnyOtherShapeThenAux) {
  using T = TypeParam;
  const Parameter<T> param = MakeParam<T>(3, kStandard);
  const ElementWiseHandler<T> handler(param);
  const NPInfo np(1, 1, 0);
  const NPInfo with_aux(1, 1, 1);
  std::vector<T> buf(8 * 3, 0);
  const DvConstView<T> in = ConstView(buf, 0);
  const std::string shape = "CPU PAccum: only the decrypt shape is supported";
  const std::string aux = "CPU PAccum: decrypt requires num_aux == 0";
  struct Case {
    const char* name;
    int dsts;
    int consts;
    int src_lists;
    const NPInfo* np;
    const std::string* message;
  };
  const Case cases[] = {
      {"two destinations", 2, 1, 2, &np, &shape}, {"no destination", 0, 1, 2, &np, &shape},
      {"two consts", 1, 2, 2, &np, &shape},       {"three source lists", 1, 1, 3, &np, &shape},
      {"one source list", 1, 1, 1, &np, &shape},  {"bad shape and aux", 2, 1, 2, &with_aux, &shape},
      {"aux primes", 1, 1, 2, &with_aux, &aux},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DvView<T>> dst(c.dsts, View(buf, 0));
    const std::vector<DvConstView<T>> consts(c.consts, in);
    const std::vector<std::vector<DvConstView<T>>> srcs(c.src_lists, {in});
    EXPECT_FAIL(handler.PAccum(dst, *c.np, srcs, consts), *c.message);
  }
  // Two source lists, one of them empty: no a or no b to read.
  std::vector<DvView<T>> dst = {View(buf, 0)};
  EXPECT_FAIL(handler.PAccum(dst, np, {{}, {in}}, {in}), shape);
  EXPECT_FAIL(handler.PAccum(dst, np, {{in}, {}}, {in}), shape);
}

TYPED_TEST(ElementWiseDeathTest, PermuteRefusesConjugationOnConjugateInvariantRing) {
  using T = TypeParam;
  const Parameter<T> conj = MakeParam<T>(3, kConjugateInvariant);
  const Parameter<T> standard = MakeParam<T>(3, kStandard);
  const ElementWiseHandler<T> conj_handler(conj);
  const ElementWiseHandler<T> std_handler(standard);
  const NPInfo np(1, 1, 0);
  std::vector<T> in(16, 0), out(16, 0);
  std::vector<DvView<T>> dst = {View(out, 0)};
  const std::vector<DvConstView<T>> srcs = {ConstView(in, 0)};
  const std::string conj_message =
      "Permute: conjugation is the identity on the conjugate-invariant ring";
  const std::string range = "GetGaloisFactor: Invalid Galois factor index";
  EXPECT_FAIL(conj_handler.PermuteAmountToGaloisFactor(-1), conj_message);
  EXPECT_FAIL(conj_handler.Permute(dst, np, -1, srcs), conj_message);
  // Out-of-range amounts: the slot count is 8 (conj), 4 (standard).
  EXPECT_FAIL(conj_handler.Permute(dst, np, 9, srcs), range);
  EXPECT_FAIL(std_handler.Permute(dst, np, 5, srcs), range);
  EXPECT_FAIL(std_handler.Permute(dst, np, -2, srcs), range);
}

// Checked in the order aux, dst size, src size; sizes in 64 bits.
TYPED_TEST(ElementWiseDeathTest, FoldChecksAuxThenDstThenSrc) {
  using T = TypeParam;
  const Parameter<T> param = MakeParam<T>(3, kStandard);
  const ElementWiseHandler<T> handler(param);
  std::vector<T> buf(8 * 8, 0);
  auto view = [&](int size) { return DvView<T>(buf.data(), size, 0); };
  const std::string aux = "FoldConjugatePairs: aux primes are not supported";
  const std::string dst_size = "FoldConjugatePairs: invalid dst size";
  const std::string src_size = "FoldConjugatePairs: invalid src size";
  struct Case {
    const char* name;
    NPInfo np;
    int dst_words;
    int src_words;
    const std::string* message;
  };
  // N = 8: two limbs need 8 destination and 16 source words. 65536 limbs
  // need 2^18 and 2^19 words, which no buffer here has; the 2^30-limb
  // case wraps to 0 in 32-bit products.
  const Case cases[] = {
      {"aux and every size wrong", NPInfo(1, 1, 1), 1, 1, &aux},
      {"dst one short, src wrong", NPInfo(1, 1, 0), 7, 1, &dst_size},
      {"dst one long", NPInfo(1, 1, 0), 9, 16, &dst_size},
      {"src one short", NPInfo(1, 1, 0), 8, 15, &src_size},
      {"src one long", NPInfo(1, 1, 0), 8, 17, &src_size},
      {"dst words that wrap in 32 bits", NPInfo(1 << 30, 0, 0), 0, 0, &dst_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DvView<T> dst = view(c.dst_words);
    EXPECT_FAIL(handler.FoldConjugatePairs(dst, DvConstView<T>(view(c.src_words)), c.np),
                *c.message);
  }
}

}  // namespace
}  // namespace talvorn
