/*
 * Tests the reim transform and its twiddle tables, using the reim layout: m complex values stored
 * as m real parts followed by m imaginary parts. Helpers build long double references by
 * evaluating the polynomial directly at powers of a primitive 4m-th root of unity. Table tests
 * compare twiddle contents and slot permutations with fixed expected values. Transform tests run
 * every backend the CPU supports against those references, with error bounds that grow with
 * log2(m). A parameterized suite checks each vector pass, base loop and 16-point kernel against
 * its scalar counterpart, and skips a backend the CPU lacks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/arith/ReimInternal.h"
#include "talvorn/arith/ReimReference.h"
#include "tests/support/DeathTest.h"

namespace talvorn::reim {
namespace {

using Complex = std::complex<long double>;

// Pi to long double precision, so the reference roots are not limited to double rounding.
constexpr long double kPi = 3.141592653589793238462643383279502884L;

// Returns the smallest k with 2^k >= m, which is the exact log for powers of two: m = 8 gives 3,
// and m = 1 (or any m <= 1) gives 0.
int Log2(int m) {
  int k = 0;
  while ((1 << k) < m) ++k;
  return k;
}

// Reverses the low `bits` bits of x and ignores higher bits. For x = 1 and bits = 3, r goes 1, 2,
// 4, so the result is 4.
unsigned Reverse(unsigned x, int bits) {
  unsigned r = 0;
  for (int b = 0; b < bits; ++b) r = (r << 1) | ((x >> b) & 1u);
  return r;
}

// A fixed seed makes each input reproducible across runs and backends. Values are uniform on [lo,
// hi).
std::vector<double> RandomValues(size_t n, uint64_t seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

// e^(2*pi*i*t/(4m)) for t < 4m.
std::vector<Complex> RootsOf4m(int m) {
  // The size is computed in size_t so that 4m cannot overflow int.
  std::vector<Complex> roots(4 * size_t(m));
  for (size_t t = 0; t < roots.size(); ++t) {
    // The angle is formed in long double. Index t = m gives pi/2, so roots[m] is i.
    const long double angle = 2 * kPi * (long double)t / (long double)(4 * m);
    roots[t] = Complex(std::cos(angle), std::sin(angle));
  }
  return roots;
}

// sum over k of z_k * root^(e*k), root = e^(2*pi*i/(4m)): the polynomial with
// coefficients z (reim layout) at the e-th power of that root.
Complex Evaluate(const std::vector<double>& data, int m, const std::vector<Complex>& roots,
                 uint64_t e) {
  // Builds the exponent e*k incrementally modulo 4m instead of calling pow, so t always indexes
  // inside roots. For m = 2 and e = 5, t goes 0 then 5, giving z0 + z1 * root^5.
  Complex sum = 0;
  uint64_t t = 0;
  const uint64_t four_m = 4 * uint64_t(m);
  for (int k = 0; k < m; ++k) {
    // Reim layout: element k has its real part at k and its imaginary part at m + k.
    sum += Complex(data[k], data[m + k]) * roots[t];
    t = (t + e) % four_m;
  }
  return sum;
}

// Direct evaluation of the forward transform: position p holds the value at
// root^(4*brv(p) + 1).
std::vector<Complex> DirectForward(const std::vector<double>& data, int m) {
  // Quadratic in m, which is acceptable only because it runs once per size. For m = 2, p = 0 uses
  // exponent 1 and p = 1 uses exponent 4*1+1 = 5, the same two eighth roots the two-point test
  // uses.
  const auto roots = RootsOf4m(m);
  std::vector<Complex> out(m);
  for (int p = 0; p < m; ++p) {
    out[p] = Evaluate(data, m, roots, 4 * uint64_t(Reverse(p, Log2(m))) + 1);
  }
  return out;
}

// Largest |got - want| over the m complex values of a reim array.
long double MaxError(const std::vector<double>& got, const std::vector<Complex>& want) {
  // `got` is a reim array of 2m doubles, read pairwise as complex values.
  const size_t m = want.size();
  long double worst = 0;
  for (size_t k = 0; k < m; ++k) {
    worst = std::max(worst, std::abs(Complex(got[k], got[m + k]) - want[k]));
  }
  return worst;
}

// The scalar backend is always included. A vector backend is added only when the CPU reports its
// features, so the loops below never run instructions the machine lacks.
std::vector<const ReimBackend*> AvailableBackends() {
  std::vector<const ReimBackend*> backends = {&kScalarBackend};
  if (CpuHasAvx2Fma()) backends.push_back(&kAvx2Backend);
  if (CpuHasAvx512F()) backends.push_back(&kAvx512Backend);
  return backends;
}

// ---------------------------------------------------------------- tables

TEST(ReimTableTest, SmallTablesHoldTheirConstantsExactly) {
  // Only the expected nonzero prefix is listed; it is padded with zeros up to 2m below, so m = 1
  // expects two zeros.
  struct Case {
    int m;
    std::vector<double> forward, inverse;
  } cases[] = {
      {1, {}, {}},
      {2, {0.7071067811865476, 0.7071067811865475}, {0.7071067811865476, -0.7071067811865475}},
      {4,
       {0.7071067811865476, 0.7071067811865475, 0.9238795325112867, 0.3826834323650898},
       {0.9238795325112867, -0.3826834323650898, 0.7071067811865476, -0.7071067811865475}},
      {8,
       {0.7071067811865476, 0.7071067811865475, 0.9238795325112867, 0.3826834323650898,
        0.9807852804032304, 0.5555702330196023, 0.19509032201612825, 0.8314696123025452},
       {0.9807852804032304, 0.5555702330196023, -0.19509032201612825, -0.8314696123025452,
        0.9238795325112867, -0.3826834323650898, 0.7071067811865476, -0.7071067811865475}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    // Tables are built fresh for each size. Their vectors are compared with EXPECT_EQ, so the
    // constants must match bit for bit.
    ReimFFTTable fwd(c.m);
    ReimIFFTTable inv(c.m);
    EXPECT_EQ(fwd.m, c.m);
    EXPECT_EQ(inv.m, c.m);
    ASSERT_EQ(fwd.twiddles.size(), 2u * c.m);
    ASSERT_EQ(inv.twiddles.size(), 2u * c.m);
    std::vector<double> want_fwd = c.forward, want_inv = c.inverse;
    want_fwd.resize(2 * c.m, 0.0);
    want_inv.resize(2 * c.m, 0.0);
    EXPECT_EQ(fwd.twiddles, want_fwd);
    EXPECT_EQ(inv.twiddles, want_inv);
  }
}

// The 16-point kernel block with y = 1/4 (values from an independent model of
// the block layout, using the same sine and cosine).
TEST(ReimTableTest, SixteenPointBlock) {
  // Only the first 16 of the 32 entries are written; the other 16 must stay exactly zero.
  const std::vector<double> forward = {
      0.7071067811865476, 0.7071067811865475,  0.9238795325112867,  0.3826834323650898,
      0.9807852804032304, 0.19509032201612825, 0.5555702330196023,  0.8314696123025452,
      0.9951847266721969, 0.6343932841636455,  0.881921264348355,   0.29028467725446233,
      0.0980171403295606, 0.773010453362737,   0.47139673682599764, 0.9569403357322089};
  const std::vector<double> inverse = {
      0.9951847266721969,  0.6343932841636455,   0.881921264348355,    0.29028467725446233,
      -0.0980171403295606, -0.773010453362737,   -0.47139673682599764, -0.9569403357322089,
      0.9807852804032304,  -0.19509032201612825, 0.5555702330196023,   -0.8314696123025452,
      0.9238795325112867,  -0.3826834323650898,  0.7071067811865476,   -0.7071067811865475};
  ReimFFTTable fwd(16);
  ReimIFFTTable inv(16);
  for (int k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    EXPECT_DOUBLE_EQ(fwd.twiddles[k], forward[k]);
    EXPECT_DOUBLE_EQ(inv.twiddles[k], inverse[k]);
    EXPECT_EQ(fwd.twiddles[16 + k], 0.0);
    EXPECT_EQ(inv.twiddles[16 + k], 0.0);
  }
}

// Every written twiddle is nonzero (no node angle is a multiple of pi/2), so
// the written prefix is the layout's length; the rest of the 2m stays 0. The
// weighted sums sum (k+1) * twiddles[k] and the spot values come from an
// independent model of the breadth-first and recursive layouts.
TEST(ReimTableTest, LayoutLengthsAndPlacement) {
  // `length` is the count of written entries. It equals m at 16 but exceeds m from 32 on (34 at m
  // = 32), so the recursive layout uses more than m slots.
  struct Case {
    int m;
    int length;
    double forward_sum, inverse_sum;
  } cases[] = {
      {16, 16, 86.00242054626395, -1.05701386099968},
      {32, 34, 367.46109544974263, -62.98786526456142},
      {64, 68, 1409.9921074365147, -201.4927093462002},
      {128, 138, 5705.585590190807, -807.5709401372005},
      {256, 276, 22687.47249475829, -2722.9735952886012},
      {512, 554, 91292.44160418193, -10363.975345758054},
      {1024, 1108, 365251.56036201096, -38409.684471012566},
      {2048, 2218, 1464395.4126921433, -149516.84622071075},
      {4096, 4438, 5821702.843008033, -558228.1726764746},
      {8192, 8878, 23213657.269468833, -2119862.976869288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    ReimFFTTable fwd(c.m);
    ReimIFFTTable inv(c.m);
    for (const std::vector<double>* tw : {&fwd.twiddles, &inv.twiddles}) {
      ASSERT_EQ(tw->size(), 2u * c.m);
      int written = 0;
      while (written < 2 * c.m && (*tw)[written] != 0.0) ++written;
      EXPECT_EQ(written, c.length);
      // ASSERT ends the case at the first nonzero entry in the tail.
      for (int k = written; k < 2 * c.m; ++k) ASSERT_EQ((*tw)[k], 0.0) << k;
    }
    // Each entry is weighted by its position, so two distinct values placed in each other's slots
    // also shift the sum, not only a changed value.
    double fsum = 0, isum = 0;
    for (int k = 0; k < c.length; ++k) {
      fsum += (k + 1) * fwd.twiddles[k];
      isum += (k + 1) * inv.twiddles[k];
    }
    // The tolerance is relative, 1e-9 of the expected sum, because the sums range from about 86 to
    // 2.3e7.
    EXPECT_NEAR(fsum, c.forward_sum, 1e-9 * std::abs(c.forward_sum));
    EXPECT_NEAR(isum, c.inverse_sum, 1e-9 * std::abs(c.inverse_sum));
  }

  // Spot checks of single entries at layout boundaries, where a misplaced block would show.
  struct Spot {
    int m;
    bool forward;
    int position;
    double value;
  } spots[] = {
      // m = 32: the radix-2 root, then the blocks of fractions 1/8 and 5/8.
      {32, true, 0, 0.7071067811865476},
      {32, true, 2, 0.9238795325112867},
      {32, true, 17, 0.9415440651830208},
      {32, true, 18, -0.3826834323650897},
      {32, true, 19, 0.9238795325112867},
      {32, true, 33, 0.989176509964781},
      {32, false, 0, 0.9987954562051724},
      {32, false, 15, -0.3826834323650898},
      {32, false, 16, 0.970031253194544},
      {32, false, 31, -0.9238795325112867},
      {32, false, 32, 0.7071067811865476},
      {32, false, 33, -0.7071067811865475},
      // m = 4096: pre-order forward (root, first half, second half's root
      // at 2 + 2218), post-order inverse (root last).
      {4096, true, 0, 0.7071067811865476},
      {4096, true, 2, 0.9238795325112867},
      {4096, true, 4, 0.9807852804032304},
      {4096, true, 5, 0.19509032201612825},
      {4096, true, 2219, 0.9999963968222944},
      {4096, true, 2220, -0.3826834323650897},
      {4096, true, 2221, 0.9238795325112867},
      {4096, true, 2222, 0.5555702330196023},
      {4096, true, 4437, 0.9999993381915255},
      {4096, false, 0, 0.9999999264657179},
      {4096, false, 2217, -0.3826834323650898},
      {4096, false, 2218, 0.999998161643487},
      {4096, false, 4435, -0.9238795325112867},
      {4096, false, 4436, 0.7071067811865476},
      {4096, false, 4437, -0.7071067811865475},
  };
  // Each table is built once and shared by all spots of its size.
  ReimFFTTable fwd32(32), fwd4096(4096);
  ReimIFFTTable inv32(32), inv4096(4096);
  for (const Spot& s : spots) {
    SCOPED_TRACE(::testing::Message()
                 << "m " << s.m << " forward " << s.forward << " at " << s.position);
    // Chooses the table from the spot's size and direction. Only m = 32 and m = 4096 appear.
    const std::vector<double>& tw = s.m == 32 ? (s.forward ? fwd32.twiddles : inv32.twiddles)
                                              : (s.forward ? fwd4096.twiddles : inv4096.twiddles);
    EXPECT_DOUBLE_EQ(tw[s.position], s.value);
  }
}

// idx[j] is the position that holds slot j. For m = 4, slot 2 has exponent 5^2 mod 16 = 9 = 4*2+1,
// so it sits where brv(p) = 2, which is p = 1, matching idx[2] = 1.
TEST(ReimTableTest, SlotPositions) {
  struct Case {
    int m;
    std::vector<int> idx;
  } cases[] = {
      {1, {0}},
      {2, {0, 1}},
      {4, {0, 2, 1, 3}},
      {8, {0, 4, 3, 7, 1, 5, 2, 6}},
      {16, {0, 8, 6, 15, 3, 11, 4, 13, 1, 9, 7, 14, 2, 10, 5, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    // Both directions must use the same permutation for each listed size.
    EXPECT_EQ(ReimFFTTable(c.m).idx, c.idx);
    EXPECT_EQ(ReimIFFTTable(c.m).idx, c.idx);
  }
  // A permutation of 0 .. m-1 for every size, the same in both tables.
  for (int m = 1; m <= 8192; m *= 2) {
    SCOPED_TRACE(m);
    const ReimFFTTable fwd(m);
    ASSERT_EQ(fwd.idx.size(), size_t(m));
    EXPECT_EQ(ReimIFFTTable(m).idx, fwd.idx);
    // Size m, every value in range, and no value seen twice together prove a permutation.
    std::vector<bool> seen(m, false);
    for (int p : fwd.idx) {
      ASSERT_TRUE(p >= 0 && p < m) << p;
      EXPECT_FALSE(seen[p]) << p;
      seen[p] = true;
    }
  }
}

// Zero, a negative size and non-powers of two must each make both constructors fail with their own
// message.
TEST(ReimTableDeathTest, SizesThatAreNotPowersOfTwo) {
  for (int m : {0, 3, 12, -4}) {
    SCOPED_TRACE(m);
    EXPECT_FAIL(ReimFFTTable table(m), "ReimFFTTable: m must be a power of two");
    EXPECT_FAIL(ReimIFFTTable table(m), "ReimIFFTTable: m must be a power of two");
  }
}

// ---------------------------------------------------------------- transforms

TEST(ReimFftTest, OnePointIsTheIdentity) {
  // With one point there is one root and no butterfly, and the inverse applies no scaling, so the
  // values must come back exactly.
  for (const ReimBackend* be : AvailableBackends()) {
    SCOPED_TRACE(be->name);
    std::vector<double> data = {0.25, -3.5};
    ReimFFTExecuteWith(*be, ReimFFTTable(1), data.data());
    EXPECT_EQ(data, (std::vector<double>{0.25, -3.5}));
    ReimIFFTExecuteWith(*be, ReimIFFTTable(1), data.data());
    EXPECT_EQ(data, (std::vector<double>{0.25, -3.5}));
  }
}

// Layout for m = 2 is {re0, re1, im0, im1}. w = e^(i pi/4) is the primitive 4m = 8th root, and
// since w^4 = -1, z0 - w*z1 equals the value at w^5.
TEST(ReimFftTest, TwoPointsEvaluateAtTheEighthRoots) {
  const std::complex<double> z0(0.5, -1.25), z1(2.0, 0.75);
  const std::complex<double> w = std::polar(1.0, std::numbers::pi / 4);
  std::vector<double> data = {z0.real(), z1.real(), z0.imag(), z1.imag()};
  ReimFFTExecute(ReimFFTTable(2), data.data());
  const std::complex<double> at0 = z0 + w * z1, at1 = z0 - w * z1;  // e^(i pi/4), e^(5i pi/4)
  // Position 0's real part is at data[0] and its imaginary part at data[m] = data[2].
  EXPECT_NEAR(data[0], at0.real(), 1e-15);
  EXPECT_NEAR(data[2], at0.imag(), 1e-15);
  EXPECT_NEAR(data[1], at1.real(), 1e-15);
  EXPECT_NEAR(data[3], at1.imag(), 1e-15);
}

// Rounding grows like log2(m) units of the output size; a wrong twiddle or
// a misplaced value is off by the size of the values themselves.
long double Tolerance(int m, long double magnitude) { return 4e-16L * (Log2(m) + 1) * magnitude; }

// Forward against direct evaluation in long double; the inverse of the
// (rounded) exact values against m*z; and forward then inverse.
TEST(ReimFftTest, EveryBackendMatchesDirectEvaluation) {
  for (int m = 1; m <= 8192; m *= 2) {
    SCOPED_TRACE(m);
    // The seed depends on m, so each size gets its own input, with each part in [-1, 1).
    const std::vector<double> z = RandomValues(2 * size_t(m), 1000 + m);
    const std::vector<Complex> exact = DirectForward(z, m);
    std::vector<double> exact_values(2 * size_t(m));
    // The inverse is unnormalized: forward then inverse returns m*z, not z.
    std::vector<Complex> m_times_z(m);
    for (int k = 0; k < m; ++k) {
      exact_values[k] = double(exact[k].real());
      exact_values[m + k] = double(exact[k].imag());
      m_times_z[k] = Complex(z[k], z[m + k]) * (long double)m;
    }
    const ReimFFTTable fwd(m);
    const ReimIFFTTable inv(m);
    for (const ReimBackend* be : AvailableBackends()) {
      SCOPED_TRACE(be->name);
      std::vector<double> data = z;
      ReimFFTExecuteWith(*be, fwd, data.data());
      // Output size grows like sqrt(m) for random inputs. At m = 1024 the bound is 4e-16 * 11 *
      // 32, about 1.4e-13.
      EXPECT_LE(MaxError(data, exact), Tolerance(m, std::sqrt((long double)m)));

      ReimIFFTExecuteWith(*be, inv, data.data());
      // The bound uses magnitude m because the output is m*z. At m = 8192 that is about 4e-16 * 14
      // * 8192, roughly 4.6e-11.
      EXPECT_LE(MaxError(data, m_times_z), Tolerance(m, m));

      // Starting from the rounded exact forward values measures the inverse's own error, apart
      // from the forward's.
      data = exact_values;
      ReimIFFTExecuteWith(*be, inv, data.data());
      EXPECT_LE(MaxError(data, m_times_z), Tolerance(m, m));
    }
  }
}

// The encoder's reading: position idx[j] holds slot j, the value at
// e^(2*pi*i*(5^j mod 4m)/(4m)).
TEST(ReimFftTest, SlotPositionsHoldTheSlotValues) {
  for (int m : {2, 4, 16, 32, 128, 4096}) {
    SCOPED_TRACE(m);
    const std::vector<double> z = RandomValues(2 * size_t(m), 7 * m);
    std::vector<double> data = z;
    const ReimFFTTable table(m);
    ReimFFTExecute(table, data.data());
    const auto roots = RootsOf4m(m);
    // Tracks 5^j mod 4m, starting from 5^0 = 1. The product stays far below uint64 overflow for
    // these sizes.
    uint64_t power = 1;
    long double worst = 0;
    // Each reference value costs O(m), so at most 64 slots are checked per size.
    const int slots_checked = std::min(m, 64);
    for (int j = 0; j < slots_checked; ++j) {
      const Complex want = Evaluate(z, m, roots, power);
      // This is the encoder's lookup: slot j is read from position idx[j], in both halves.
      const int p = table.idx[j];
      worst = std::max(worst, std::abs(Complex(data[p], data[m + p]) - want));
      power = power * 5 % (4 * uint64_t(m));
    }
    EXPECT_LE(worst, Tolerance(m, std::sqrt((long double)m)));
  }
}

TEST(ReimFftTest, DispatchedExecutionIsTheActiveBackend) {
  // The dispatched calls must give bit-for-bit the same result as calling the active backend
  // directly, in both directions.
  for (int m : {32, 2048, 8192}) {
    SCOPED_TRACE(m);
    const std::vector<double> z = RandomValues(2 * size_t(m), 3 * m);
    std::vector<double> a = z, b = z;
    ReimFFTExecute(ReimFFTTable(m), a.data());
    ReimFFTExecuteWith(ActiveBackend(), ReimFFTTable(m), b.data());
    EXPECT_EQ(a, b);
    ReimIFFTExecute(ReimIFFTTable(m), a.data());
    ReimIFFTExecuteWith(ActiveBackend(), ReimIFFTTable(m), b.data());
    EXPECT_EQ(a, b);
  }
}

// Runs as its own process under ctest, so the threads race on the first use.
TEST(ReimFftTest, BackendChoiceIsOneNameForEveryThread) {
  // Expected priority: AVX-512 first, then AVX2 with FMA, then scalar.
  const char* expected = CpuHasAvx512F() ? "avx512" : CpuHasAvx2Fma() ? "avx2" : "scalar";
  std::vector<const char*> names(8, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread writes only its own element of `names`, so the threads share no written memory.
    threads.emplace_back([&names, t] { names[t] = ReimBackendName(); });
  }
  for (std::thread& th : threads) th.join();
  // Compares pointers, not strings, so every thread must receive the same name object.
  for (const char* name : names) EXPECT_EQ(name, ReimBackendName());
  EXPECT_STREQ(ReimBackendName(), expected);
  // The chosen backend must be the same global constant the priority above picks.
  EXPECT_EQ(&ActiveBackend(), CpuHasAvx512F()   ? &kAvx512Backend
                              : CpuHasAvx2Fma() ? &kAvx2Backend
                                                : &kScalarBackend);
}

TEST(ReimFftTest, ConcurrentExecutionsOnDistinctArrays) {
  const int m = 4096;
  // One table is built once and then shared read-only by all threads.
  const ReimFFTTable fwd(m);
  const std::vector<double> z = RandomValues(2 * m, 99);
  std::vector<double> serial = z;
  ReimFFTExecute(fwd, serial.data());
  // Four independent copies of z, one per thread.
  std::vector<std::vector<double>> outputs(4, z);
  std::vector<std::thread> threads;
  for (auto& out : outputs) {
    threads.emplace_back([&fwd, &out] { ReimFFTExecute(fwd, out.data()); });
  }
  for (std::thread& th : threads) th.join();
  // Each concurrent result must equal the serial one bit for bit.
  for (const auto& out : outputs) EXPECT_EQ(out, serial);
}

// ---------------------------------------------------------------- passes

// Each vector pass, base loop and 16-point kernel against its scalar twin on
// random values and random (not unit) twiddles, at lengths that leave tails.
struct VectorBackend {
  // The backend whose pass and loop members are tested.
  const ReimBackend* backend;
  // Whether the CPU can run this backend; false skips its tests in SetUp.
  bool available;
  // The vector forward 16-point kernel over (re, im, twiddles).
  void (*fwd16)(double*, double*, const double*);
  void (*inv16)(double*, double*, const double*);
  // The number of 16-point blocks one kernel call processes: 1 for AVX2 and 2 for AVX-512 in the
  // instantiation below.
  int blocks_per_kernel;
};

// Lets gtest print a parameter as its backend name.
void PrintTo(const VectorBackend& v, std::ostream* os) { *os << v.backend->name; }

class ReimPassTest : public ::testing::TestWithParam<VectorBackend> {
 protected:
  void SetUp() override {
    // Both backends are always instantiated, so an unsupported one must be skipped here before any
    // vector code runs.
    if (!GetParam().available) GTEST_SKIP() << "no " << GetParam().backend->name;
  }
};

// The tolerance is 1e-13 of (1 + |want|): for want = 100 it allows 1.01e-11. ASSERT stops at the
// first mismatch.
void ExpectClose(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    ASSERT_NEAR(got[k], want[k], 1e-13 * (1 + std::abs(want[k]))) << "at " << k;
  }
}

// Runs `pass` and `reference` on the same random array of `values` reim
// pairs (re and im split halves, with guards after each) and compares.
template <typename Run>
void CompareOnRandom(int values, int tw_count, uint64_t seed, Run run_vector, Run run_scalar) {
  // The array holds two halves of values + guard doubles each: the real half comes first and the
  // imaginary half starts at values + guard.
  const int guard = 8;
  const std::vector<double> start = RandomValues(2 * size_t(values + guard), seed);
  const std::vector<double> tw = RandomValues(tw_count, seed + 1, -1.5, 1.5);
  std::vector<double> a = start, b = start;
  // Both runs receive the same twiddles and start from the same array.
  run_vector(a.data(), a.data() + values + guard, tw.data());
  run_scalar(b.data(), b.data() + values + guard, tw.data());
  ExpectClose(a, b);
  // The guards are the last 8 doubles of each half. For values = 4, the array has 24 doubles, with
  // guards at 4..11 and 16..23, and the pass must leave all of them unchanged.
  for (int k = 0; k < guard; ++k) {
    EXPECT_EQ(a[values + k], start[values + k]);
    EXPECT_EQ(a[2 * (values + guard) - guard + k], start[2 * (values + guard) - guard + k]);
  }
}

TEST_P(ReimPassTest, PassesMatchTheScalarDefinition) {
  const ReimBackend& be = *GetParam().backend;
  struct Pass {
    const char* name;
    PassFn vector, scalar;
    int quarters;  // the pass covers quarters * h values
  } passes[] = {
      {"forward radix-2", be.fwd_twpass, FwdTwiddlePassScalar, 2},
      {"inverse radix-2", be.twpass, InvTwiddlePassScalar, 2},
      {"forward radix-4", be.fwd_bitpass, FwdBitwiddleScalar, 4},
      {"inverse radix-4", be.bitpass, InvBitwiddleScalar, 4},
  };
  for (const Pass& p : passes) {
    // h = 0 checks that an empty pass changes nothing. Odd and off-by-one sizes leave tails that
    // are not a whole number of vector lanes.
    for (int h : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 129, 1024}) {
      SCOPED_TRACE(::testing::Message() << p.name << " h " << h);
      using Fn = std::function<void(double*, double*, const double*)>;
      // Each pass gets 4 twiddle doubles. The seed varies with both h and the pass kind, so the
      // passes see different inputs.
      CompareOnRandom<Fn>(
          p.quarters * h, 4, 17 * h + p.quarters,
          [&](double* re, double* im, const double* tw) { p.vector(h, re, im, tw); },
          [&](double* re, double* im, const double* tw) { p.scalar(h, re, im, tw); });
    }
  }
}

TEST_P(ReimPassTest, BaseLoopsMatchTheScalarDefinition) {
  const ReimBackend& be = *GetParam().backend;
  // L is a multiple of 16. Offset 6 checks that twiddles are read from a nonzero start, and
  // tw_count = offset + L makes the array long enough.
  for (int L : {16, 32, 48, 64, 80, 256, 2048}) {
    for (int offset : {0, 6}) {
      SCOPED_TRACE(::testing::Message() << "L " << L << " offset " << offset);
      using Fn = std::function<void(double*, double*, const double*)>;
      // Only the vector runs record their return values; the scalar loops' results are not
      // compared.
      int got_fwd = -1, got_inv = -1;
      CompareOnRandom<Fn>(
          L, offset + L, 5 * L + offset,
          [&](double* re, double* im, const double* tw) {
            got_fwd = be.fwd_baseloop(L, re, im, tw, offset);
          },
          [&](double* re, double* im, const double* tw) {
            BaseLoopFwdScalar(L, re, im, tw, offset);
          });
      CompareOnRandom<Fn>(
          L, offset + L, 7 * L + offset,
          [&](double* re, double* im, const double* tw) {
            got_inv = be.baseloop(L, re, im, tw, offset);
          },
          [&](double* re, double* im, const double* tw) { BaseLoopScalar(L, re, im, tw, offset); });
      // Each base loop must return offset + L, the twiddle index just past the L entries it used.
      EXPECT_EQ(got_fwd, offset + L);
      EXPECT_EQ(got_inv, offset + L);
    }
  }
}

TEST_P(ReimPassTest, SixteenPointKernelsMatchTheScalarKernels) {
  const VectorBackend& v = GetParam();
  // The scalar reference loops Fft16 or Ifft16 over `blocks` consecutive 16-value blocks, each
  // block with its own 16 twiddles.
  const int blocks = v.blocks_per_kernel;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    using Fn = std::function<void(double*, double*, const double*)>;
    CompareOnRandom<Fn>(16 * blocks, 16 * blocks, seed, v.fwd16,
                        [&](double* re, double* im, const double* tw) {
                          for (int b = 0; b < blocks; ++b)
                            Fft16(re + 16 * b, im + 16 * b, tw + 16 * b);
                        });
    // The seed is offset by 100, so the inverse kernel does not reuse the forward's inputs.
    CompareOnRandom<Fn>(16 * blocks, 16 * blocks, seed + 100, v.inv16,
                        [&](double* re, double* im, const double* tw) {
                          for (int b = 0; b < blocks; ++b)
                            Ifft16(re + 16 * b, im + 16 * b, tw + 16 * b);
                        });
  }
}

// Whole transforms of each vector back-end against the scalar one, over
// the breadth-first and recursive sizes.
TEST_P(ReimPassTest, WholeTransformsMatchTheScalarBackend) {
  const ReimBackend& be = *GetParam().backend;
  for (int m = 32; m <= 16384; m *= 2) {
    SCOPED_TRACE(m);
    const std::vector<double> z = RandomValues(2 * size_t(m), 11 * m);
    std::vector<double> a = z, b = z;
    ReimFFTExecuteWith(be, ReimFFTTable(m), a.data());
    ReimFFTExecuteWith(kScalarBackend, ReimFFTTable(m), b.data());
    long double worst = 0;
    // Compares the doubles one by one across both halves rather than as complex values.
    for (size_t k = 0; k < a.size(); ++k)
      worst = std::max<long double>(worst, std::abs(a[k] - b[k]));
    EXPECT_LE(worst, Tolerance(m, std::sqrt((long double)m)));
    ReimIFFTExecuteWith(be, ReimIFFTTable(m), a.data());
    ReimIFFTExecuteWith(kScalarBackend, ReimIFFTTable(m), b.data());
    worst = 0;
    for (size_t k = 0; k < a.size(); ++k)
      worst = std::max<long double>(worst, std::abs(a[k] - b[k]));
    // The bound uses magnitude m because the inverse output is about m times the input.
    EXPECT_LE(worst, Tolerance(m, m));
  }
}

// Test names carry the backend's name, so results for the two backends stay apart.
INSTANTIATE_TEST_SUITE_P(
    Backends, ReimPassTest,
    ::testing::Values(VectorBackend{&kAvx2Backend, CpuHasAvx2Fma(), fft16_avx2_fma_asm,
                                    ifft16_avx2_fma_asm, 1},
                      VectorBackend{&kAvx512Backend, CpuHasAvx512F(), fft16x2_avx512_asm,
                                    ifft16x2_avx512_asm, 2}),
    [](const ::testing::TestParamInfo<VectorBackend>& info) {
      return std::string(info.param.backend->name);
    });

}  // namespace
}  // namespace talvorn::reim
