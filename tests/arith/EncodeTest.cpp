/*
 * Checks the slot encoder of a Parameter end to end. SpecialIFFT turns slot values into real
 * coefficients, optionally repeating a period. CoeffsToRns scales, rounds and writes each
 * coefficient as a residue at strided positions of every prime's limb. EncodeSlots, EncodeCoeffs
 * and FinishEncodeOnDevice finish a plaintext in NTT-Montgomery format, and DecodeSlots,
 * DecodeCoeffs, PlaintextToCoeffs and SpecialFFT run the path backwards. Results are compared with
 * the naive slot mapping and 128-bit residue arithmetic from EncodeTestUtil, for each word type
 * and both ring types. The death tests pin the refusal message for bad sizes, non-finite input,
 * scales outside [1, 2^1000) and coefficients reaching half the modulus.
 */
#include "talvorn/arith/Encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/arith/EncodeInternal.h"
#include "talvorn/core/Container.h"
#include "tests/arith/EncodeTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::EncoderSetup;
using testing::MakeMidSetup;
using testing::MakeTinySetup;
using testing::NaiveInverseSlots;
using testing::NaiveSlots;
using testing::RoundedResidue;

// The scale shared by the round-trip and overload tests. With at most 4096 slots, n/scale stays
// below 4e-9.
const double kScale40 = std::ldexp(1.0, 40);

// Log2Ceil(x) is the bit length of x - 1. For example, 5 gives 4 = 100b, which is 3 bits, and 1025
// gives 1024, which is 11 bits. INT_MAX gives 31.
TEST(Log2CeilTest, BitLengthOfPredecessor) {
  const struct {
    int x;
    int want;
  } cases[] = {{1, 0},
               {2, 1},
               {3, 2},
               {4, 2},
               {5, 3},
               {8, 3},
               {9, 4},
               {1024, 10},
               {1025, 11},
               {1 << 30, 30},
               {(1 << 30) + 1, 31},
               {INT_MAX, 31}};
  // Log2Ceil(1) = 0 means a single value occupies one slot, n = 1.
  for (const auto& c : cases) EXPECT_EQ(Log2Ceil(c.x), c.want) << c.x;
}

// Draws n uniform values in [lo, hi). Because rng is passed by reference, successive calls give
// different vectors.
std::vector<double> RandomValues(std::mt19937_64& rng, int n, double lo = -1.0, double hi = 1.0) {
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

template <typename T>
class EncoderTest : public ::testing::Test {};
TYPED_TEST_SUITE(EncoderTest, talvorn::testing::WordTypes);

// The FFT step against the slot mapping written out, for every size up to 256.
TYPED_TEST(EncoderTest, SpecialTransformsMatchTheSlotMapping) {
  using T = TypeParam;
  // The mid setup is used here because the loop reaches 256 slots, more than the tiny setup's 4.
  auto s = MakeMidSetup<T>(kStandard);
  std::mt19937_64 rng(1);
  for (int n = 1; n <= 256; n *= 2) {
    SCOPED_TRACE(n);
    const std::vector<double> re = RandomValues(rng, n);
    const std::vector<double> im = RandomValues(rng, n);
    std::vector<std::complex<double>> z(n);
    for (int j = 0; j < n; ++j) z[j] = {re[j], im[j]};
    std::vector<double> coeffs;
    // A slot_period of 0 means no packing. The output holds 2n coefficients, which is checked
    // against the naive inverse below.
    s->encoder.SpecialIFFT(re.data(), im.data(), n, coeffs, 0);
    const std::vector<double> want = NaiveInverseSlots(z);
    ASSERT_EQ(coeffs.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(coeffs[k], want[k], 1e-14) << k;

    std::vector<double> out_re;
    std::vector<double> out_im;
    // The forward transform starts from the naive coefficients, so the check against re also
    // confirms that SpecialIFFT and SpecialFFT invert each other.
    s->encoder.SpecialFFT(want, out_re, &out_im);
    const std::vector<std::complex<double>> slots = NaiveSlots(want);
    ASSERT_EQ(out_re.size(), static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
      EXPECT_NEAR(out_re[j], slots[j].real(), 1e-13) << j;
      EXPECT_NEAR(out_im[j], slots[j].imag(), 1e-13) << j;
      EXPECT_NEAR(out_re[j], re[j], 1e-13) << j;
    }
    // A null imaginary part reads as zeros; the FFT without im gives re only.
    s->encoder.SpecialIFFT(re.data(), nullptr, n, coeffs, 0);
    for (int j = 0; j < n; ++j) z[j] = {re[j], 0.0};
    const std::vector<double> real_want = NaiveInverseSlots(z);
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(coeffs[k], real_want[k], 1e-14) << k;
    std::vector<double> only_re;
    s->encoder.SpecialFFT(want, only_re, nullptr);
    // Exact equality: leaving out im must not change a single bit of the real output.
    EXPECT_EQ(only_re, out_re);
  }
  // Two coefficients are the single slot unchanged.
  std::vector<double> re;
  std::vector<double> im;
  // Two coefficients mean n = 1, and the single slot equals the coefficient pair unchanged.
  s->encoder.SpecialFFT({0.25, -3.5}, re, &im);
  EXPECT_EQ(re, std::vector<double>{0.25});
  EXPECT_EQ(im, std::vector<double>{-3.5});
}

// slot_period p packs p values repeated n/p times; 0, negative or >= n do
// not pack.
TYPED_TEST(EncoderTest, SlotPeriodRepeatsTheFirstValues) {
  using T = TypeParam;
  auto s = MakeMidSetup<T>(kStandard);
  std::mt19937_64 rng(2);
  const int n = 64;
  const std::vector<double> re = RandomValues(rng, n);
  const std::vector<double> im = RandomValues(rng, n);
  std::vector<double> plain;
  // The unpacked coefficients serve as the reference for the periods that must not pack.
  s->encoder.SpecialIFFT(re.data(), im.data(), n, plain, 0);
  for (int period : {1, 2, 8, 32}) {
    SCOPED_TRACE(period);
    std::vector<double> coeffs;
    s->encoder.SpecialIFFT(re.data(), im.data(), n, coeffs, period);
    std::vector<double> out_re;
    std::vector<double> out_im;
    s->encoder.SpecialFFT(coeffs, out_re, &out_im);
    for (int t = 0; t < n; ++t) {
      // Slot t reads value t mod period; for example, with period 8, slot 19 holds value 3.
      EXPECT_NEAR(out_re[t], re[t % period], 1e-13) << t;
      EXPECT_NEAR(out_im[t], im[t % period], 1e-13) << t;
    }
  }
  // Each of these periods must give exactly the unpacked coefficients, with no packing and no
  // refusal.
  for (int period : {0, -1, -64, 64, 65, 3 * 64}) {
    std::vector<double> coeffs;
    s->encoder.SpecialIFFT(re.data(), im.data(), n, coeffs, period);
    EXPECT_EQ(coeffs, plain) << period;
  }
  // 3 >= n = 2: not packing, accepted.
  std::vector<double> coeffs;
  // Two slots give 2n = 4 coefficients even though the period is ignored.
  s->encoder.SpecialIFFT(re.data(), im.data(), 2, coeffs, 3);
  EXPECT_EQ(coeffs.size(), 4u);
}

// Residue layout: round(scale * c[k]) at X^(k * stride), the imaginary half
// at X^(M + k * stride) on the standard ring, zeros elsewhere, every limb of
// the level's primes, aux limbs included.
TYPED_TEST(EncoderTest, CoeffsToRnsPlacesRoundedResidues) {
  using T = TypeParam;
  std::mt19937_64 rng(3);
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    auto s = MakeTinySetup<T>(ring);
    const Parameter<T>& p = s->param;
    const int degree = p.degree_;
    const int max_slots = p.GetMaxNumSlots();
    for (int n = 1; n <= max_slots; n *= 2) {
      for (int num_aux : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << "ring " << ring << " n " << n << " aux " << num_aux);
        std::vector<double> c = RandomValues(rng, 2 * n, -1e6, 1e6);
        // On the conjugate-invariant ring, only an imaginary half that mirrors the real half is
        // accepted: c[n] = 0 and c[n + k] = -c[n - k]. Without this, CoeffsToRns refuses the
        // vector.
        if (ring == kConjugateInvariant) {
          c[n] = 0.0;
          for (int k = 1; k < n; ++k) c[n + k] = -c[n - k];
        }
        const double scale = 1024.0;
        EncodedCoeffs<T> ec;
        // Encodes at level 2, with num_aux extra primes appended to the limbs.
        s->encoder.CoeffsToRns(ec, 2, scale, c, num_aux);
        const NPInfo np = p.LevelToNP(2, num_aux);
        EXPECT_EQ(ec.np, np);
        EXPECT_EQ(ec.num_slots, n);
        EXPECT_EQ(ec.scale, scale);
        const std::vector<T> primes = p.GetPrimeVector(np);
        // There is one limb of degree words per prime of the level, aux primes included.
        ASSERT_EQ(ec.residues.size(), primes.size() * degree);
        // With the tiny setup's 4 standard slots, n = 1 gives stride 4, so only positions 0 and 4
        // (the imaginary half) are nonzero.
        const int stride = max_slots / n;
        for (size_t i = 0; i < primes.size(); ++i) {
          for (int pos = 0; pos < degree; ++pos) {
            uint64_t want = 0;
            // On the conjugate-invariant ring max_slots equals the degree, so every position falls
            // in this branch and no imaginary half is written.
            if (pos < max_slots && pos % stride == 0) {
              want = RoundedResidue(scale * c[pos / stride], primes[i]);
            } else if (ring == kStandard && pos >= max_slots && (pos - max_slots) % stride == 0) {
              want = RoundedResidue(scale * c[n + (pos - max_slots) / stride], primes[i]);
            }
            // Every other position must be exactly zero.
            ASSERT_EQ(ec.residues[i * degree + pos], want) << "limb " << i << " pos " << pos;
          }
        }
      }
    }
  }
}

// Rounding half away from zero, -0.0, the 2^52 edge of the narrow kernels,
// and scaled values at 2^63 and beyond (the big-integer road), each checked
// against 128-bit arithmetic.
TYPED_TEST(EncoderTest, QuantisationEdgesGiveExactResidues) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  const Parameter<T>& p = s->param;
  const double two52 = std::ldexp(1.0, 52);
  const double two63 = std::ldexp(1.0, 63);
  const struct {
    const char* name;
    std::vector<double> values;  // 8 values: 4 real, 4 imaginary parts
  } cases[] = {
      {"halves", {2.5, -2.5, -0.0, 0.5, -0.5, 1.5, -1e-9, 3.0}},
      {"just below 2^52", {two52 - 1, -(two52 - 1), 7, -7, 1, 0, -1, 2}},
      {"rounds up to 2^52", {two52 - 0.5, -(two52 - 0.5), 7, -7, 1, 0, -1, 2}},
      {"largest below 2^63", {two63 - 1024, -(two63 - 1024), 5, -5, 0, 1, 2, 3}},
      {"2^63", {two63, -3, 5, -5, 0, 1, 2, 3}},
      {"far beyond 2^63",
       {-std::ldexp(1.0, 100) - std::ldexp(1.0, 48), 1, 2, -2, std::ldexp(1.0, 120), 0, -0.0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedCoeffs<T> ec;
    // With scale 1.0 the raw value is the scaled value. Eight values give n = 4: four real and
    // four imaginary coefficients.
    s->encoder.CoeffsToRns(ec, 3, 1.0, c.values, 0);
    const std::vector<T> primes = p.GetPrimeVector(ec.np);
    // Stride between consecutive coefficients of one half of the limb.
    const int stride = p.GetMaxNumSlots() / 4;
    for (size_t i = 0; i < primes.size(); ++i) {
      for (int k = 0; k < 4; ++k) {
        // For the "rounds up to 2^52" case, 2^52 - 0.5 rounds half away from zero to 2^52, and the
        // residue must match that.
        EXPECT_EQ(ec.residues[i * p.degree_ + k * stride], RoundedResidue(c.values[k], primes[i]))
            << i << " " << k;
        EXPECT_EQ(ec.residues[i * p.degree_ + p.GetMaxNumSlots() + k * stride],
                  RoundedResidue(c.values[4 + k], primes[i]))
            << i << " " << k;
      }
    }
  }
}

// One round-trip configuration.
struct RoundTripCase {
  const char* name;
  bool mid;  // Mid (N = 2^12) or Tiny (N = 8) set
  int level;
  int count;  // values given; n = next power of two
  // A period of 0 encodes without packing.
  int slot_period;
  // Only honoured on the standard ring; the conjugate-invariant ring forces real values.
  bool complex;
};

// Covers one value, a non-power-of-two count, full and sparse slot sets, level 0 and packed
// periods on both setups.
const RoundTripCase kRoundTrips[] = {
    {"tiny one value", false, 3, 1, 0, true}, {"tiny three values", false, 1, 3, 0, true},
    {"tiny full", false, 3, 4, 0, true},      {"tiny level 0", false, 0, 4, 0, false},
    {"mid full", true, 6, 2048, 0, true},     {"mid full real", true, 2, 2048, 0, false},
    {"mid sparse", true, 6, 256, 0, true},    {"mid odd count", true, 4, 100, 0, true},
    {"mid period 2", true, 6, 8, 2, true},    {"mid period 16 of 1024", true, 3, 1024, 16, false},
    {"mid level 0", true, 0, 2048, 0, true},
};

// Encoding then decoding returns the slots within what the scale allows:
// each coefficient is off by at most 1/(2 scale), so a slot by at most
// n/scale (plus floating-point noise of the transforms).
TYPED_TEST(EncoderTest, EncodeDecodeRoundTrip) {
  using T = TypeParam;
  std::mt19937_64 rng(4);
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    auto tiny = MakeTinySetup<T>(ring);
    auto mid = MakeMidSetup<T>(ring);
    for (const RoundTripCase& c : kRoundTrips) {
      EncoderSetup<T>& s = c.mid ? *mid : *tiny;
      // The conjugate-invariant ring encodes real messages only, so these cases drop im there.
      const bool complex = c.complex && ring == kStandard;
      int count = c.count;
      // Conjugate-invariant max slots is N, twice the standard N/2. So the standard "full" count
      // is doubled to fill the ring: mid full 2048 becomes 4096, while "mid period 16 of 1024"
      // stays at 1024.
      if (ring == kConjugateInvariant && count == s.param.GetMaxNumSlots() / 2) {
        count *= 2;  // the conjugate-invariant ring has N real slots
      }
      SCOPED_TRACE(::testing::Message() << c.name << " ring " << ring << " count " << count);
      const std::vector<double> re = RandomValues(rng, count);
      const std::vector<double> im = complex ? RandomValues(rng, count) : std::vector<double>();
      Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
      s.encoder.EncodeSlots(pt, c.level, kScale40, re, im, 0, c.slot_period);
      // "mid odd count" has 100 values, which round up to 128 slots, with the last 28 expected to
      // decode as zero.
      const int n = 1 << Log2Ceil(count);
      EXPECT_EQ(pt.GetNumSlots(), n);
      EXPECT_EQ(pt.GetScale(), kScale40);
      EXPECT_EQ(pt.GetNP(), s.param.LevelToNP(c.level, 0));
      EXPECT_EQ(pt.GetRingId(), s.param.BootSecret().ring);
      EXPECT_EQ(pt.GetFormat(), kNttMontgomery);

      std::vector<double> out_re;
      std::vector<double> out_im;
      s.encoder.DecodeSlots(out_re, out_im, pt);
      ASSERT_EQ(out_re.size(), static_cast<size_t>(n));
      ASSERT_EQ(out_im.size(), static_cast<size_t>(n));
      // For n = 4096 this is 4096/2^40, about 3.7e-9, plus 1e-12 for transform noise.
      const double tol = n / kScale40 + 1e-12;
      double worst = 0;
      for (int t = 0; t < n; ++t) {
        // With packing (0 < period < n), slot t repeats value t mod period; otherwise it reads its
        // own value or zero past count.
        const int src = c.slot_period > 0 && c.slot_period < n ? t % c.slot_period : t;
        const double want_re = src < count ? re[src] : 0.0;
        const double want_im = complex && src < count ? im[src] : 0.0;
        worst = std::max({worst, std::fabs(out_re[t] - want_re), std::fabs(out_im[t] - want_im)});
      }
      EXPECT_LE(worst, tol);

      std::vector<double> only_re;
      s.encoder.DecodeSlots(only_re, pt);
      // The real-only overload must give bit-identical real output.
      EXPECT_EQ(only_re, out_re);
    }
  }
}

// The EncodedCoeffs road and the plaintext road agree, and the plaintext
// overload without im equals an empty im.
TYPED_TEST(EncoderTest, PlaintextOverloadsAgree) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  std::mt19937_64 rng(5);
  const std::vector<double> re = RandomValues(rng, 4);
  Plaintext<T> a(NPInfo(0, 0, 0), 0, kStandard);
  // b starts with another NP and degree; encoding must replace them.
  Plaintext<T> b(NPInfo(1, 1, 1), 8, kStandard);
  // A plaintext left in coefficient format is relabelled with what it holds.
  b.SetFormat(kCoefficient);
  // Both plaintexts are encoded at level 2 with one aux prime.
  s->encoder.EncodeSlots(a, 2, kScale40, re, {}, 1, 0);
  // The overload without im must give exactly the words of an empty im.
  s->encoder.EncodeSlots(b, 2, kScale40, re, 1, 0);
  EXPECT_EQ(a.GetNP(), s->param.LevelToNP(2, 1));
  EXPECT_EQ(b.GetFormat(), kNttMontgomery);
  ASSERT_EQ(a.Buffer().size(), b.Buffer().size());
  for (int k = 0; k < a.Buffer().size(); ++k) EXPECT_EQ(a.Buffer().data()[k], b.Buffer().data()[k]);

  EncodedCoeffs<T> ec;
  s->encoder.EncodeSlots(ec, 2, kScale40, re, {}, 1, 0);
  Plaintext<T> c(NPInfo(0, 0, 0), 0, kStandard);
  c.SetFormat(kCoefficient);
  // FinishEncodeOnDevice turns the residues into the same NTT-Montgomery words as direct plaintext
  // encoding, and relabels the format.
  s->encoder.FinishEncodeOnDevice(c, ec);
  EXPECT_EQ(c.GetFormat(), kNttMontgomery);
  for (int k = 0; k < a.Buffer().size(); ++k) EXPECT_EQ(a.Buffer().data()[k], c.Buffer().data()[k]);

  // EncodeCoeffs is CoeffsToRns plus the transform.
  std::vector<double> coeffs;
  // nullptr im matches the empty im used for a, so d must equal a word for word.
  s->encoder.SpecialIFFT(re.data(), nullptr, 4, coeffs, 0);
  Plaintext<T> d(NPInfo(0, 0, 0), 0, kStandard);
  s->encoder.EncodeCoeffs(d, 2, kScale40, coeffs, 1);
  for (int k = 0; k < a.Buffer().size(); ++k) EXPECT_EQ(a.Buffer().data()[k], d.Buffer().data()[k]);
}

// Decoding reads only the slot positions of a sparse plaintext: words
// elsewhere do not matter. The coefficient-form input holds
// x * (Q / q_i)^-1 mod q_i for chosen small x.
TYPED_TEST(EncoderTest, PlaintextToCoeffsReadsOnlySlotPositions) {
  using T = TypeParam;
  using testing::RoundedResidue;
  std::mt19937_64 rng(6);
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(ring);
    auto s = MakeMidSetup<T>(ring);
    const Parameter<T>& p = s->param;
    const int degree = p.degree_;
    const int max_slots = p.GetMaxNumSlots();
    // With 16 slots, only every stride-th position of each half holds a coefficient.
    const int n = 16;
    const int stride = max_slots / n;
    for (int level : {0, 5}) {
      const NPInfo np = p.LevelToNP(level, 0);
      const std::vector<T> primes = p.GetPrimeVector(np);
      Plaintext<T> y(np, degree, ring);
      y.SetNumSlots(n);
      // With scale 256, decoding returns x / 256, which is an exact double for |x| up to 1e6.
      y.SetScale(256.0);
      for (size_t i = 0; i < primes.size(); ++i) {
        for (int pos = 0; pos < degree; ++pos) {
          // Random words everywhere, so a decoder reading any non-slot position would return wrong
          // values.
          y.Buffer().data()[i * degree + pos] = static_cast<T>(rng() % primes[i]);
        }
      }
      std::vector<int64_t> x(2 * n);
      // x is uniform over [-1000000, 1000000].
      for (int64_t& v : x) v = static_cast<int64_t>(rng() % 2000001) - 1000000;
      for (size_t i = 0; i < primes.size(); ++i) {
        const uint64_t q = primes[i];
        // hat is the product of the other primes reduced mod q, that is (Q / q_i) mod q_i.
        uint64_t hat = 1;
        for (size_t j = 0; j < primes.size(); ++j) {
          if (j != i)
            hat = static_cast<uint64_t>(static_cast<unsigned __int128>(hat) * primes[j] % q);
        }
        // hat^-1 by Fermat.
        uint64_t inv = 1;
        uint64_t base = hat;
        // Square-and-multiply with exponent q - 2 gives hat^(q-2) = hat^-1 mod the prime q.
        for (uint64_t e = q - 2; e != 0; e >>= 1) {
          if (e & 1) inv = static_cast<uint64_t>(static_cast<unsigned __int128>(inv) * base % q);
          base = static_cast<uint64_t>(static_cast<unsigned __int128>(base) * base % q);
        }
        const int halves = ring == kStandard ? 2 : 1;
        for (int half = 0; half < halves; ++half) {
          for (int k = 0; k < n; ++k) {
            const uint64_t xr = RoundedResidue(static_cast<double>(x[half * n + k]), q);
            // Storing x * hat^-1 in each limb makes CRT reconstruction sum to exactly x mod Q, so
            // the decoder must return x.
            y.Buffer().data()[i * degree + half * max_slots + k * stride] =
                static_cast<T>(static_cast<unsigned __int128>(xr) * inv % q);
          }
        }
      }
      std::vector<double> out;
      s->encoder.PlaintextToCoeffs(out, y);
      ASSERT_EQ(out.size(), static_cast<size_t>(2 * n));
      // The comparison is exact, not near, because no FFT is involved.
      for (int k = 0; k < n; ++k) EXPECT_EQ(out[k], static_cast<double>(x[k]) / 256.0) << k;
      for (int k = 0; k < n; ++k) {
        // The conjugate-invariant ring stores only one half; the second half is expected to be the
        // antisymmetric reflection of the first: 0 at k = 0, then -out[n - k].
        const double want = ring == kStandard ? static_cast<double>(x[n + k]) / 256.0
                            : k == 0          ? 0.0
                                              : -out[n - k];
        EXPECT_EQ(out[n + k], want) << k;
      }
    }
  }
}

// Concurrent first requests build one table; both threads get the same one.
TYPED_TEST(EncoderTest, TablesAreBuiltOnceAcrossThreads) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  const reim::ReimIFFTTable* a = nullptr;
  const reim::ReimIFFTTable* b = nullptr;
  const reim::ReimFFTTable* fa = nullptr;
  const reim::ReimFFTTable* fb = nullptr;
  std::thread t1([&] {
    // Both threads ask for the m = 512 tables at once.
    a = &s->encoder.GetIFFTTable(512);
    fa = &s->encoder.GetFFTTable(512);
  });
  std::thread t2([&] {
    b = &s->encoder.GetIFFTTable(512);
    fb = &s->encoder.GetFFTTable(512);
  });
  t1.join();
  t2.join();
  // Same address: one table per size, shared by both callers.
  EXPECT_EQ(a, b);
  EXPECT_EQ(fa, fb);
  EXPECT_EQ(a->m, 512);
  // A later request returns the cached table instead of building a new one.
  EXPECT_EQ(&s->encoder.GetIFFTTable(512), a);
  // The encoder's per-level scale equals the parameter's.
  EXPECT_EQ(s->encoder.GetScale(2), s->param.GetScale(2));
}

// The portable twins of the FFT, the CRT reduction and the NTT give the
// same plaintext words as the dispatched back-ends (coefficient encoding
// has no FFT, so the words must be identical) and the same slots.
TYPED_TEST(EncoderTest, PortableKernelsMatchTheDispatchedOnes) {
  using T = TypeParam;
  std::mt19937_64 rng(8);
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(ring);
    auto s = MakeMidSetup<T>(ring);
    const int slots = s->param.GetMaxNumSlots();
    const std::vector<double> re = RandomValues(rng, slots);
    std::vector<double> coeffs;
    s->encoder.SpecialIFFT(re.data(), nullptr, slots, coeffs, 0);
    Plaintext<T> fast(NPInfo(0, 0, 0), 0, kStandard);
    Plaintext<T> portable(NPInfo(0, 0, 0), 0, kStandard);
    // The fast and portable encodings start from the same coefficients, so any difference must
    // come from the CRT reduction or the NTT.
    s->encoder.EncodeCoeffs(fast, 6, kScale40, coeffs, 2);
    std::vector<double> portable_coeffs;
    {
      const detail::PortableKernelsScope scope;
      EXPECT_TRUE(detail::PortableKernelsActive());
      s->encoder.SpecialIFFT(re.data(), nullptr, slots, portable_coeffs, 0);
      s->encoder.EncodeCoeffs(portable, 6, kScale40, coeffs, 2);
    }
    EXPECT_FALSE(detail::PortableKernelsActive());
    // The IFFT results may differ slightly in floating point, hence the near comparison.
    for (size_t k = 0; k < coeffs.size(); ++k) ASSERT_NEAR(portable_coeffs[k], coeffs[k], 1e-15);
    ASSERT_EQ(fast.Buffer().size(), portable.Buffer().size());
    for (int k = 0; k < fast.Buffer().size(); ++k) {
      // Integer kernels must agree bit for bit.
      ASSERT_EQ(fast.Buffer().data()[k], portable.Buffer().data()[k]) << k;
    }

    Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
    s->encoder.EncodeSlots(pt, 6, kScale40, re, 0, 0);
    std::vector<double> fast_re;
    std::vector<double> portable_re;
    s->encoder.DecodeSlots(fast_re, pt);
    {
      const detail::PortableKernelsScope scope;
      // Decoding the same plaintext through the portable FFT must agree within 1e-13.
      s->encoder.DecodeSlots(portable_re, pt);
    }
    ASSERT_EQ(fast_re.size(), portable_re.size());
    for (size_t j = 0; j < fast_re.size(); ++j) ASSERT_NEAR(fast_re[j], portable_re[j], 1e-13);
  }
}

// ---- Refusals ----

template <typename T>
class EncoderDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(EncoderDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(EncoderDeathTest, SlotEncodingRefusals) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  const Encoder<T>& e = s->encoder;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  EncodedCoeffs<T> ec;
  const std::vector<double> four = {1, 2, 3, 4};
  const std::vector<double> three = {1, 2, 3};
  const struct {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"Log2Ceil only accepts positive values", [&] { e.EncodeSlots(pt, 1, 1.0, {}, {}, 0, 0); }},
      {"Log2Ceil only accepts positive values", [&] { Log2Ceil(0); }},
      {"Log2Ceil only accepts positive values", [&] { Log2Ceil(-5); }},
      {"EncodeSlots: the imaginary part must be empty or the same length as the real part",
       [&] { e.EncodeSlots(pt, 1, 1.0, four, three, 0, 0); }},
      {"EncodeSlots: the imaginary part must be empty or the same length as the real part",
       [&] { e.EncodeSlots(ec, 1, 1.0, three, four, 0, 0); }},
      {"EncodeSlots: the scale must be finite", [&] { e.EncodeSlots(pt, 1, nan, four, 0, 0); }},
      {"EncodeSlots: the scale must be finite", [&] { e.EncodeSlots(pt, 1, -inf, four, 0, 0); }},
      {"EncodeSlots: slot values must be finite",
       [&] {
         // NaN in the real part.
         e.EncodeSlots(pt, 1, 1.0, {1, nan}, 0, 0);
       }},
      {"EncodeSlots: slot values must be finite",
       [&] {
         // Infinity in the imaginary part is refused just like a non-finite real part.
         e.EncodeSlots(pt, 1, 1.0, {1, 2}, {inf, 0}, 0, 0);
       }},
      {"Power of 2 num slots only",
       [&] {
         std::vector<double> out;
         // SpecialIFFT itself insists on a power-of-two size.
         e.SpecialIFFT(three.data(), nullptr, 3, out, 0);
       }},
      {"slot_period must be a power of two dividing num_slots",
       [&] {
         // A period of 3 does not divide 8 slots, and unlike periods of 0 or >= n it is not
         // silently ignored.
         e.EncodeSlots(pt, 1, 1.0, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(c.call(), c.message);
  }
}

TYPED_TEST(EncoderDeathTest, CoefficientRefusals) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  auto ci = MakeTinySetup<T>(kConjugateInvariant);
  const Encoder<T>& e = s->encoder;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  EncodedCoeffs<T> ec;
  const std::vector<double> four = {1, 2, 3, 4};
  const std::vector<double> x = {0.5};
  const struct {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"CoeffsToRns: Empty coefficient vector", [&] { e.CoeffsToRns(ec, 1, 1.0, x, 0); }},
      {"CoeffsToRns: Empty coefficient vector", [&] { e.CoeffsToRns(ec, 1, 1.0, {}, 0); }},
      {"CoeffsToRns: Power of 2 num slots only",
       [&] {
         // Six coefficients give three slots, which is not a power of two.
         e.CoeffsToRns(ec, 1, 1.0, {1, 2, 3, 4, 5, 6}, 0);
       }},
      {"CoeffsToRns: Too many slots",
       [&] {
         // Five values round up to 8 slots, more than the tiny standard ring's 4.
         e.EncodeSlots(pt, 1, 1.0, {1, 2, 3, 4, 5}, 0, 0);
       }},
      {"CoeffsToRns: the scale must be finite", [&] { e.CoeffsToRns(ec, 1, inf, four, 0); }},
      {"CoeffsToRns: coefficients must be finite",
       [&] {
         // A NaN with its sign bit set is still caught.
         e.CoeffsToRns(ec, 1, 1.0, {1, 2, -nan, 4}, 0);
       }},
      {"CoeffsToRns: conjugate-invariant plaintexts encode real messages only",
       [&] {
         // Any imaginary part is refused on the conjugate-invariant ring at the CoeffsToRns step.
         ci->encoder.EncodeSlots(pt, 1, 1.0, {1, 2}, {0.5, 0.25}, 0, 0);
       }},
      {"CoeffsToRns: conjugate-invariant plaintexts encode real messages only",
       [&] {
         // With n = 2 the mirror rule demands c[3] = -c[1] = -2; 0 breaks it.
         ci->encoder.CoeffsToRns(ec, 1, 1.0, {1, 2, 0, 0}, 0);
       }},
      {"EncodeCoeffs: need at least two coefficients", [&] { e.EncodeCoeffs(pt, 1, 1.0, x, 0); }},
      {"EncodeCoeffs: the coefficient count must be a power of two",
       [&] {
         // Six coefficients: even, but not a power of two.
         e.EncodeCoeffs(pt, 1, 1.0, {1, 2, 3, 4, 5, 6}, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(c.call(), c.message);
  }
}

// N = 8 over small primes, so half of each modulus is exact: level 0 has
// Q = 577, level 1 Q = 577 * 641; the aux pool is {353}.
template <typename T>
Parameter<T> SmallPrimeParameter() {
  return Parameter<T>(3, 1.0, 0, {{0, 1}, {0, 2}, {1, 2}}, {97}, {353}, {577, 641}, {0, 0}, 1,
                      kStandard);
}

// A rounded scaled coefficient of magnitude Q/2 or more would wrap modulo Q
// and decode to another value.
TYPED_TEST(EncoderDeathTest, CoefficientsReachingHalfTheModulus) {
  using T = TypeParam;
  // Built from the small-prime set so the half-modulus edges are small integers.
  const testing::EncoderSetup<T> s(SmallPrimeParameter<T>());
  const Encoder<T>& e = s.encoder;
  // The largest magnitudes that fit decode to themselves.
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  // At level 0, 288 fits below 288.5, and 288.49 rounds down to 288.
  e.EncodeCoeffs(pt, 0, 1.0, {288, -288, 0, 288.49}, 0);
  std::vector<double> out;
  e.DecodeCoeffs(out, pt);
  EXPECT_EQ(out, (std::vector<double>{288, -288, 0, 288}));
  // At level 1, Q = 577 * 641 = 369857, half of which is 184928.5, so 184928 still fits.
  e.EncodeCoeffs(pt, 1, 1.0, {0, 184928, -184928, 0}, 0);
  e.DecodeCoeffs(out, pt);
  EXPECT_EQ(out, (std::vector<double>{0, 184928, -184928, 0}));

  EncodedCoeffs<T> ec;
  Constant<T> c(NPInfo(0, 0, 0), 0, kStandard);
  const std::string level0 = "half the modulus (288.5) of NPInfo (0 main, 1 terminal, 0 aux)";
  const std::string level1 = "half the modulus (184928.5) of NPInfo (0 main, 2 terminal, 0 aux)";
  const struct {
    std::string message;
    std::function<void()> call;
  } cases[] = {
      {"CoeffsToRns: scaled coefficient 289 reaches " + level0,
       [&] {
         // 289 exceeds half of 577.
         e.CoeffsToRns(ec, 0, 1.0, {289, 0, 0, 0}, 0);
       }},
      {"CoeffsToRns: scaled coefficient 289 reaches " + level0,
       [&] {
         // -288.5 rounds half away from zero to -289, whose magnitude reaches the bound.
         e.CoeffsToRns(ec, 0, 1.0, {0, 0, -288.5, 0}, 0);
       }},
      {"CoeffsToRns: scaled coefficient 289 reaches " + level0,
       [&] {
         // Scale 289 times coefficient 1 gives 289.
         e.EncodeCoeffs(pt, 0, 289.0, {0, 1}, 0);
       }},
      {"CoeffsToRns: scaled coefficient 184929 reaches " + level1,
       [&] {
         // At level 1 the bound is 184928.5; -184929 reaches it.
         e.EncodeCoeffs(pt, 1, 1.0, {0, 0, 0, -184929}, 0);
       }},
      // Aux primes widen the plaintext's modulus: 577 * 353 / 2.
      {"CoeffsToRns: scaled coefficient 101841 reaches half the modulus (101840.5) of NPInfo "
       "(0 main, 1 terminal, 1 aux)",
       [&] {
         // With one aux prime, 577 * 353 = 203681, so the bound is 101840.5.
         e.CoeffsToRns(ec, 0, 1.0, {101841, 0}, 1);
       }},
      // One slot of value v is the coefficient v.
      {"CoeffsToRns: scaled coefficient 300 reaches " + level0,
       [&] { e.EncodeSlots(pt, 0, 300.0, {1.0}, 0, 0); }},
      // A finite scale and finite values whose product overflows.
      {"CoeffsToRns: scaled coefficient inf reaches " + level0,
       [&] { e.EncodeSlots(ec, 0, 1e300, {1e300}, {}, 0, 0); }},
      {"EncodeConstant: scaled value 289 reaches " + level0,
       [&] {
         // The constant encoder applies the same bound to scale times value.
         e.EncodeConstant(c, 0, 289.0, {1.0, 0.0}, 0);
       }},
      {"EncodeConstant: scaled value 289 reaches " + level0,
       [&] {
         // The imaginary part is bounded too; -288.5 rounds to -289.
         e.EncodeConstant(c, 0, 1.0, {0.0, -288.5}, 0);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_FAIL(k.call(), k.message);
  }
}

// Decoding divides by the scale: below 1 it magnifies the rounding error.
TYPED_TEST(EncoderDeathTest, DecodingRefusesScalesOutsideTheRange) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  const Encoder<T>& e = s->encoder;
  std::vector<double> out;
  std::vector<double> im;
  const std::string positive = " must be finite and positive";
  const std::string range = " must be at least 1 and below 2^1000";
  const struct {
    // A scale to plant in an encoded plaintext and the tail of the refusal it should produce.
    double scale;
    std::string refusal;
  } cases[] = {
      {0.0, "0" + positive},
      {-0.0, "-0" + positive},
      {-1.5, "-1.5" + positive},
      {std::numeric_limits<double>::infinity(), "inf" + positive},
      {std::numeric_limits<double>::quiet_NaN(), "nan" + positive},
      {1e-300, "1e-300" + range},
      {5e-324, "5e-324" + range},
      {0.5, "0.5" + range},
      {0x1p1000, "1.0715086071862673e+301" + range},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.refusal);
    Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
    // Encoding at scale 1 is valid; overwriting the scale afterwards makes only the decode check
    // fire.
    e.EncodeSlots(pt, 1, 1.0, {1.0, 2.0}, 0, 0);
    pt.SetScale(k.scale);
    const std::string tail = ": plaintext scale " + k.refusal;
    // DecodeSlots reports with the DecodeCoeffs prefix.
    EXPECT_FAIL(e.DecodeSlots(out, im, pt), "DecodeCoeffs" + tail);
    EXPECT_FAIL(e.DecodeCoeffs(out, pt), "DecodeCoeffs" + tail);
    EXPECT_FAIL(e.PlaintextToCoeffs(out, pt), "PlaintextToCoeffs" + tail);
  }
}

// The plaintext keeps the scale it is encoded at, so every encoding refuses
// one outside [1, 2^1000); the edges encode.
TYPED_TEST(EncoderDeathTest, EncodingRefusesScalesOutsideTheRange) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  const Encoder<T>& e = s->encoder;
  Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
  EncodedCoeffs<T> ec;
  const struct {
    std::string message;
    std::function<void()> call;
  } cases[] = {
      {"CoeffsToRns: scale 0.5 must be at least 1 and below 2^1000",
       [&] {
         // Scales below 1 are refused when encoding as well as when decoding.
         e.EncodeSlots(pt, 1, 0.5, {1.0, 2.0}, 0, 0);
       }},
      {"CoeffsToRns: scale 1e-300 must be at least 1 and below 2^1000",
       [&] {
         e.EncodeCoeffs(pt, 1, 1e-300, {0.0, 1.0}, 0);
       }},
      {"CoeffsToRns: scale 1.0715086071862673e+301 must be at least 1 and below 2^1000",
       [&] {
         e.CoeffsToRns(ec, 1, 0x1p1000, {0.0, 0.0}, 0);
       }},
      {"CoeffsToRns: scale 0 must be finite and positive",
       [&] { e.EncodeSlots(ec, 1, 0.0, {1.0}, {}, 0, 0); }},
      {"CoeffsToRns: scale -2 must be finite and positive",
       [&] { e.EncodeForBoostedDeflation(pt, 1, -2.0, {0.5}, {}, 0); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_FAIL(k.call(), k.message);
  }
  // Both edges of [1, 2^1000) encode, and the plaintext keeps the scale unchanged.
  for (double scale : {1.0, std::nextafter(0x1p1000, 0.0)}) {
    e.EncodeCoeffs(pt, 1, scale, {0.0, 0.0}, 0);
    EXPECT_EQ(pt.GetScale(), scale);
  }
}

TYPED_TEST(EncoderDeathTest, DecodingRefusals) {
  using T = TypeParam;
  auto s = MakeTinySetup<T>(kStandard);
  const Encoder<T>& e = s->encoder;
  Plaintext<T> good(NPInfo(0, 0, 0), 0, kStandard);
  e.EncodeSlots(good, 1, 1.0, {1.0}, 0, 0);
  // Degree 8 but the conjugate-invariant ring: a ring mismatch for this standard encoder.
  Plaintext<T> other_type(s->param.LevelToNP(1, 0), 8, kConjugateInvariant);
  other_type.SetNumSlots(4);
  // A standard ring of degree 16, twice this encoder's degree.
  Plaintext<T> other_degree(s->param.LevelToNP(1, 0), 16, kStandard);
  other_degree.SetNumSlots(8);  // above this encoder's 4 slots
  Plaintext<T> with_aux(NPInfo(0, 0, 0), 0, kStandard);
  // One aux prime; decoding refuses any plaintext carrying aux limbs.
  e.EncodeSlots(with_aux, 1, 1.0, {1.0}, 1, 0);
  // Default-constructed with no slots, so PlaintextToCoeffs reaches Log2Ceil(0).
  Plaintext<T> no_ring(NPInfo(0, 0, 0), 0, kStandard);
  // Of the ring, slots and scale of a level, over no primes: every
  // coefficient would come back 0.
  Plaintext<T> no_primes(NPInfo(0, 0, 0), s->param.degree_, kStandard);
  no_primes.SetNumSlots(s->param.GetMaxNumSlots());
  no_primes.SetScale(s->param.GetScale(1));
  std::vector<double> out;
  std::vector<double> im;
  const struct {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"DecodeCoeffs: plaintext ring does not match encoder",
       [&] { e.DecodeCoeffs(out, other_type); }},
      {"DecodeCoeffs: plaintext ring does not match encoder",
       [&] { e.DecodeSlots(out, im, other_degree); }},
      {"DecodeCoeffs: Aux primes not supported", [&] { e.DecodeSlots(out, with_aux); }},
      {"PlaintextToCoeffs: Too many slots", [&] { e.PlaintextToCoeffs(out, other_degree); }},
      {"PlaintextToCoeffs: plaintext ring does not match encoder",
       [&] { e.PlaintextToCoeffs(out, other_type); }},
      {"Log2Ceil only accepts positive values", [&] { e.PlaintextToCoeffs(out, no_ring); }},
      {"DecodeCoeffs: plaintext has no Q primes", [&] { e.DecodeCoeffs(out, no_primes); }},
      {"DecodeCoeffs: plaintext has no Q primes", [&] { e.DecodeSlots(out, no_primes); }},
      {"DecodeCoeffs: plaintext has no Q primes", [&] { e.DecodeSlots(out, im, no_primes); }},
      {"DecodeCoeffs: plaintext has no Q primes",
       [&] { e.DecodeForBoostedDeflation(out, im, no_primes); }},
      {"PlaintextToCoeffs: plaintext has no Q primes",
       [&] { e.PlaintextToCoeffs(out, no_primes); }},
      {"Power of 2 num slots only",
       [&] {
         // Six coefficients give 3 slots, not a power of two.
         e.SpecialFFT({1, 2, 3, 4, 5, 6}, out, &im);
       }},
      {"Log2Ceil only accepts positive values", [&] { e.SpecialFFT({1}, out, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace talvorn
