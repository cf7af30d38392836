// Shuffles between adjacent rings against the transforms they stand for:
// duplicating an NTT form is the NTT of a(X^2) on either ring type,
// mirroring a conjugate-invariant NTT form is the standard NTT of the same
// element in twice the degree, lowering through the even coefficients
// undoes duplication, and the fold back is the conjugate-invariant NTT of
// a(X) + a(X^-1), so mirror then fold doubles. Plus the size checks in their
// order.
#include "talvorn/arith/NTTShuffles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "talvorn/arith/ElementWise.h"
#include "talvorn/arith/NTT.h"
#include "tests/arith/NttTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/HostWords.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::HostWords;

// 2 terminal, 2 main and 1 aux prime in every polynomial (of 2 in the pool).
const NPInfo kNp(2, 2, 1);
constexpr int kLimbs = 5;

// A parameter set of degree 2^log_degree on ring over primes that are 1 mod
// 8 x 2^log_lower, so the sets of degree 2^log_lower and twice that, of
// either ring type, share them. (At N = 64 the dense weight N/2 would equal
// the sparse default of 32, which a parameter set refuses; the tests skip it.)
template <typename T>
Parameter<T> MakeSet(int log_lower, int log_degree, RingType ring) {
  constexpr int bits = testing::kWidePrimeBits<T>;
  auto args =
      testing::ChainArgs<T>(log_lower + 1, kConjugateInvariant, bits, 2, 2, 2, 120 / (2 * bits));
  args.log_degree = log_degree;
  args.ring = ring;
  args.max_log_pq = 1000;
  args.sparse_hamming_weight = 2;  // below the dense weight N/2 from N = 8
  return args.Build();
}

template <typename T>
DeviceVector<T> ToBuffer(const std::vector<T>& words) {
  DeviceVector<T> v(static_cast<int>(words.size()));
  for (size_t i = 0; i < words.size(); ++i) v.data()[i] = words[i];
  return v;
}

// NTT form (Montgomery) or back to coefficients of every limb of np.
template <typename T>
std::vector<T> Forward(const Parameter<T>& param, int n, const std::vector<T>& coeffs,
                       const NPInfo& np = kNp) {
  DeviceVector<T> in = ToBuffer(coeffs);
  DeviceVector<T> out(static_cast<int>(coeffs.size()));
  DvView<T> dst = out.View(np.num_aux * n, 0);
  NTTHandler<T>(param).NTT(dst, np, in.ConstView(np.num_aux * n, 0), true);
  return HostWords(out);
}
template <typename T>
std::vector<T> Inverse(const Parameter<T>& param, int n, const std::vector<T>& ntt,
                       const NPInfo& np = kNp) {
  DeviceVector<T> in = ToBuffer(ntt);
  DeviceVector<T> out(static_cast<int>(ntt.size()));
  DvView<T> dst = out.View(np.num_aux * n, 0);
  NTTHandler<T>(param).INTT(dst, np, in.ConstView(np.num_aux * n, 0), true);
  return HostWords(out);
}

// kLimbs limbs of n coefficients, limb l below primes[l].
template <typename T>
std::vector<T> RandomPolynomial(std::mt19937_64& rng, const std::vector<T>& primes, int n) {
  std::vector<T> words;
  for (T q : primes) {
    auto limb = testing::RandomResidues<T>(rng, static_cast<size_t>(n), q);
    words.insert(words.end(), limb.begin(), limb.end());
  }
  return words;
}

template <typename T>
class NTTShufflesTest : public ::testing::Test {};
TYPED_TEST_SUITE(NTTShufflesTest, talvorn::testing::WordTypes);
template <typename T>
class NTTShufflesDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(NTTShufflesDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(NTTShufflesTest, DuplicateIsTheTransformOfASquaredArgument) {
  using T = TypeParam;
  std::mt19937_64 rng(11);
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    for (int log_lower : {3, 4, 7}) {
      SCOPED_TRACE(::testing::Message() << "ring " << ring << " n = 2^" << log_lower);
      const int n = 1 << log_lower;
      Parameter<T> lower = MakeSet<T>(log_lower, log_lower, ring);
      Parameter<T> upper = MakeSet<T>(log_lower, log_lower + 1, ring);
      const std::vector<T> primes = lower.GetPrimeVector(kNp);
      ASSERT_EQ(primes, upper.GetPrimeVector(kNp));
      const std::vector<T> a = RandomPolynomial(rng, primes, n);
      // a(X^2): coefficient j moves to 2j; on the conjugate-invariant ring
      // x_j (X^j + X^-j) likewise becomes x_j (X^2j + X^-2j).
      std::vector<T> squared(a.size() * 2, 0);
      for (int l = 0; l < kLimbs; ++l) {
        for (int j = 0; j < n; ++j) squared[l * 2 * n + 2 * j] = a[l * n + j];
      }
      DeviceVector<T> src = ToBuffer(Forward(lower, n, a));
      DeviceVector<T> dst(2 * src.size());
      DuplicateNTTEntries(dst, src);
      EXPECT_EQ(HostWords(dst), Forward(upper, 2 * n, squared));

      // Back down: inverse transform above, even coefficients, transform
      // below give the lower NTT form again.
      std::vector<T> upper_coeffs = Inverse(upper, 2 * n, HostWords(dst));
      EXPECT_EQ(upper_coeffs, squared);
      DeviceVector<T> coeffs = ToBuffer(upper_coeffs);
      DeviceVector<T> even(src.size());
      ExtractEvenCoefficients(even, coeffs);
      EXPECT_EQ(HostWords(even), a);
      EXPECT_EQ(Forward(lower, n, HostWords(even)), HostWords(src));
    }
  }
}

TYPED_TEST(NTTShufflesTest, MirrorIsTheStandardTransformOfTheConjugateInvariantElement) {
  using T = TypeParam;
  std::mt19937_64 rng(12);
  for (int log_lower : {3, 4, 7}) {
    SCOPED_TRACE(::testing::Message() << "n = 2^" << log_lower);
    const int n = 1 << log_lower;
    Parameter<T> lower = MakeSet<T>(log_lower, log_lower, kConjugateInvariant);
    Parameter<T> upper = MakeSet<T>(log_lower, log_lower + 1, kStandard);
    const std::vector<T> primes = lower.GetPrimeVector(kNp);
    const std::vector<T> x = RandomPolynomial(rng, primes, n);
    // x_0 + sum_j x_j (X^j + X^-j) in Z[X]/(X^2n + 1): X^-j = -X^(2n-j),
    // and X^n keeps 0.
    std::vector<T> element(x.size() * 2, 0);
    for (int l = 0; l < kLimbs; ++l) {
      const T q = primes[l];
      T* y = element.data() + l * 2 * n;
      y[0] = x[l * n];
      for (int j = 1; j < n; ++j) {
        y[j] = x[l * n + j];
        y[2 * n - j] = x[l * n + j] == 0 ? 0 : q - x[l * n + j];
      }
    }
    DeviceVector<T> src = ToBuffer(Forward(lower, n, x));
    DeviceVector<T> dst(2 * src.size());
    MirrorNTTEntries(dst, src, n);
    EXPECT_EQ(HostWords(dst), Forward(upper, 2 * n, element));
  }
}

// The fold back to the conjugate-invariant ring of half the degree:
// a(X) + a(X^-1), so it doubles, and mirror then fold is twice the identity.
TYPED_TEST(NTTShufflesTest, FoldIsTheConjugateInvariantTransformOfTheSymmetrisedElement) {
  using T = TypeParam;
  const NPInfo np(2, 2, 0);  // the fold takes no aux primes
  const int limbs = np.GetNumTotal();
  std::mt19937_64 rng(13);
  for (int log_lower : {3, 4, 7}) {
    SCOPED_TRACE(::testing::Message() << "n = 2^" << log_lower);
    const int n = 1 << log_lower;
    Parameter<T> lower = MakeSet<T>(log_lower, log_lower, kConjugateInvariant);
    Parameter<T> upper = MakeSet<T>(log_lower, log_lower + 1, kStandard);
    const std::vector<T> primes = upper.GetPrimeVector(np);
    const std::vector<T> a = RandomPolynomial(rng, primes, 2 * n);
    // a(X) + a(X^-1) = 2 a_0 + sum_{0<j<n} (a_j - a_{2n-j}) (X^j + X^-j).
    std::vector<T> symmetric(static_cast<size_t>(limbs) * n);
    for (int l = 0; l < limbs; ++l) {
      const uint64_t q = primes[l];
      const T* al = a.data() + l * 2 * n;
      T* z = symmetric.data() + l * n;
      z[0] = static_cast<T>(2 * uint64_t{al[0]} % q);
      for (int j = 1; j < n; ++j) z[j] = static_cast<T>((al[j] + q - al[2 * n - j]) % q);
    }
    DeviceVector<T> src = ToBuffer(Forward(upper, 2 * n, a, np));
    DeviceVector<T> dst(src.size() / 2);
    DvView<T> out = dst.View(0, 0);
    ElementWiseHandler<T>(upper).FoldConjugatePairs(out, src.ConstView(0, 0), np);
    EXPECT_EQ(HostWords(dst), Forward(lower, n, symmetric, np));

    // Mirror, then fold: every word doubled.
    const std::vector<T> x = RandomPolynomial(rng, primes, n);
    DeviceVector<T> lifted(2 * static_cast<int>(x.size()));
    MirrorNTTEntries(lifted, ToBuffer(x), n);
    DeviceVector<T> folded(static_cast<int>(x.size()));
    DvView<T> folded_view = folded.View(0, 0);
    ElementWiseHandler<T>(upper).FoldConjugatePairs(folded_view, lifted.ConstView(0, 0), np);
    for (size_t i = 0; i < x.size(); ++i) {
      const uint64_t q = primes[i / n];
      ASSERT_EQ(folded.data()[i], static_cast<T>(2 * uint64_t{x[i]} % q)) << i;
    }
  }
}

TYPED_TEST(NTTShufflesTest, WordPlacement) {
  using T = TypeParam;
  DeviceVector<T> src = ToBuffer<T>({1, 2, 3, 4, 5, 6});
  DeviceVector<T> dst(12);
  MirrorNTTEntries(dst, src, 6);  // the whole source as one limb
  EXPECT_EQ(HostWords(dst), (std::vector<T>{1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1}));
  MirrorNTTEntries(dst, src, 3);
  EXPECT_EQ(HostWords(dst), (std::vector<T>{1, 2, 3, 3, 2, 1, 4, 5, 6, 6, 5, 4}));
  MirrorNTTEntries(dst, src, 1);
  EXPECT_EQ(HostWords(dst), (std::vector<T>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}));
  DuplicateNTTEntries(dst, src);
  EXPECT_EQ(HostWords(dst), (std::vector<T>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}));
  // Extracting after duplicating returns the source, for any words.
  const T top = ~T{0};
  DeviceVector<T> wide = ToBuffer<T>({top, 0, top - 1, 7, 9});
  DeviceVector<T> twice(10), back(5);
  DuplicateNTTEntries(twice, wide);
  ExtractEvenCoefficients(back, twice);
  EXPECT_EQ(HostWords(back), HostWords(wide));

  // Empty buffers: nothing written, nothing refused.
  DeviceVector<T> none, none_too;
  DuplicateNTTEntries(none, none_too);
  ExtractEvenCoefficients(none, none_too);
  MirrorNTTEntries(none, none_too, 1);
  MirrorNTTEntries(none, none_too, 1 << 20);
}

// Each shuffle on fresh buffers of the given sizes.
template <typename T>
void Duplicate(int dst_size, int src_size) {
  DeviceVector<T> dst(dst_size);
  DeviceVector<T> src(src_size);
  DuplicateNTTEntries(dst, src);
}
template <typename T>
void Extract(int dst_size, int src_size) {
  DeviceVector<T> dst(dst_size);
  DeviceVector<T> src(src_size);
  ExtractEvenCoefficients(dst, src);
}
template <typename T>
void Mirror(int dst_size, int src_size, int n_lower) {
  DeviceVector<T> dst(dst_size);
  DeviceVector<T> src(src_size);
  MirrorNTTEntries(dst, src, n_lower);
}

TYPED_TEST(NTTShufflesDeathTest, SizeChecksInOrder) {
  using T = TypeParam;
  const char* duplicate = "DuplicateNTTEntries: invalid destination size";
  const char* extract = "ExtractEvenCoefficients: invalid source size";
  const char* mirror_size = "MirrorNTTEntries: invalid destination size";
  const char* mirror_degree = "MirrorNTTEntries: invalid lower degree";
  // (larger, smaller) pairs where larger is not twice smaller.
  const std::pair<int, int> not_twice[] = {{7, 4}, {9, 4}, {4, 4}, {0, 4}, {8, 0}, {2, 4}};
  for (auto [big, small] : not_twice) {
    SCOPED_TRACE(::testing::Message() << big << " " << small);
    EXPECT_FAIL(Duplicate<T>(big, small), duplicate);
    EXPECT_FAIL(Extract<T>(small, big), extract);
    // The destination size is checked before the lower degree.
    EXPECT_FAIL(Mirror<T>(big, small, 0), mirror_size);
  }
  for (int n_lower : {0, -1, -4, 3, 8, INT32_MIN}) {
    SCOPED_TRACE(n_lower);
    EXPECT_FAIL(Mirror<T>(8, 4, n_lower), mirror_degree);
  }
  // Empty buffers still need a positive lower degree.
  EXPECT_FAIL(Mirror<T>(0, 0, 0), mirror_degree);
}

}  // namespace
}  // namespace talvorn
