/*
 * Tests ComputePrecisionStats. It reduces the element-wise errors between an expected and a
 * computed vector, real or complex, to a 5 by 3 table of -log2 of each error statistic, with a
 * caller-given cap for zero error and 0 bits for NaN results. Rows are MIN, MAX, AVG, MED and STD;
 * columns are REAL, IMAG and L2, and real inputs fill all three columns alike. Further tests pin
 * the exact text of String, its length limit, MinPrecisionBound and the fatal messages for bad
 * inputs.
 */
#include "talvorn/arith/PrecisionStats.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/DeathTest.h"

namespace talvorn {
namespace {

using Complex = std::complex<double>;
using Reals = std::vector<double>;
using Stats = PrecisionStats;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Column c as {MIN, MAX, AVG, MED, STD}.
std::vector<double> Column(const Stats& s, int c) {
  return {s.bits[Stats::kMin][c], s.bits[Stats::kMax][c], s.bits[Stats::kAvg][c],
          s.bits[Stats::kMed][c], s.bits[Stats::kStd][c]};
}

void ExpectColumnNear(const Stats& s, int c, const std::vector<double>& want) {
  const std::vector<double> got = Column(s, c);
  // A tolerance of 1e-12 absorbs the last digits of model values written in decimal.
  for (int r = 0; r < 5; ++r) EXPECT_NEAR(got[r], want[r], 1e-12) << "row " << r;
}

TEST(PrecisionStatsTest, IdenticalVectorsGiveTheCapEverywhere) {
  const std::vector<Complex> z = {{1, 2}, {-3, 0.5}, {0, 0}};
  const std::vector<double> r = {1, -2, 0, 4};
  // Zero errors give -log2(0) = +inf, which every cell reports as the cap 50.
  for (const Stats& s : {ComputePrecisionStats(z, z, 50.0), ComputePrecisionStats(r, r, 50.0)}) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Column(s, c), std::vector<double>(5, 50.0));
  }
}

TEST(PrecisionStatsTest, OneErrorHasZeroDeviation) {
  const std::vector<double> a = {1.0}, b = {1.0 + std::ldexp(1.0, -20)};
  const Stats s = ComputePrecisionStats(a, b, 50.0);
  // An error of 2^-20 gives 20 bits in the first four rows; the deviation of one error is 0, so
  // STD takes the cap.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(Column(s, c), (std::vector<double>{20, 20, 20, 20, 50}));
}

// Expected values from a short independent model (max, min, mean, median and
// population deviation of the absolute errors, then -log2; zero gives the cap).
TEST(PrecisionStatsTest, RealColumnsAgreeWithModel) {
  const std::vector<double> a = {0, 0, 0, 0}, b = {0.5, -0.25, 0.125, 1};
  // Errors {0.5, 0.25, 0.125, 1}: MIN precision comes from the largest error, -log2 1 = 0, and MAX
  // from the smallest, 3; the mean 0.46875 gives 1.0931, and the median (0.25 + 0.5) / 2 = 0.375
  // gives 1.4150.
  const Stats s = ComputePrecisionStats(a, b, 60.0);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    ExpectColumnNear(s, c, {0.0, 3.0, 1.0931094043914815, 1.415037499278844, 1.5772549745278124});
  }
}

TEST(PrecisionStatsTest, ComplexColumnsAgreeWithModel) {
  const std::vector<Complex> a = {{1, 2}, {-3, 0.5}, {0.25, -1}, {8, 8}};
  const std::vector<Complex> b = {
      {1 + 3e-3, 2 + 4e-3}, {-3 - 1e-4, 0.5}, {0.25, -1 - std::ldexp(1.0, -12)}, {8, 8}};
  // The first element's error (3e-3, 4e-3) gives REAL and IMAG minima of 8.38 and 7.97 bits, and
  // its modulus 5e-3 gives the L2 minimum 7.64; the exact fourth element makes every maximum the
  // cap 60.
  const Stats s = ComputePrecisionStats(a, b, 60.0);
  ExpectColumnNear(
      s, Stats::kReal,
      {8.3808217839409824, 60, 10.333516069162526, 14.287712379546404, 9.6037320247287479});
  ExpectColumnNear(s, Stats::kImag,
                   {7.9657842846620861, 60, 9.8803118254808027, 13, 9.2004728265683067});
  ExpectColumnNear(
      s, Stats::kL2,
      {7.643856189774743, 60, 9.5478263134666914, 12.504714170628151, 8.8836467798066678});
}

TEST(PrecisionStatsTest, MedianTakesMiddleOrMeanOfMiddles) {
  struct Case {
    std::vector<double> errors;
    double median;
  } cases[] = {
      {{0.25}, 0.25},        {{0.5, 0.125}, 0.3125},  // two values: the mean of both
      {{1, 0.25, 0.5}, 0.5}, {{0.5, 1, 0.125, 0.25}, 0.375}, {{2, 0.5, 1, 0.25, 0.125}, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors.size());
    const std::vector<double> zero(c.errors.size(), 0.0);
    // The expected vector is all zeros, so each error is the listed value.
    const Stats s = ComputePrecisionStats(zero, c.errors, 60.0);
    EXPECT_DOUBLE_EQ(s.bits[Stats::kMed][0], -std::log2(c.median));
  }
}

TEST(PrecisionStatsTest, HugeErrorsGiveNegativePrecision) {
  const std::vector<double> a = {0, 0}, b = {1024, 4};
  // Errors 1024 and 4 give -10 and -2 bits; mean and median are both 514 and the population
  // deviation is (1024 - 4) / 2 = 510, so every precision is negative.
  const Stats s = ComputePrecisionStats(a, b, 60.0);
  EXPECT_EQ(Column(s, 0), (std::vector<double>{-10, -2, -std::log2(514.0), -std::log2(514.0),
                                               -std::log2(510.0)}));
}

// A NaN error never counts as full precision: every statistic it enters is
// 0 bits, wherever the NaN sits; statistics it does not reach are unchanged.
TEST(PrecisionStatsTest, NaNErrorsCountAsZeroBits) {
  const double e10 = std::ldexp(1.0, -10), e20 = std::ldexp(1.0, -20);
  // {MIN, MAX, AVG, MED, STD}: the largest, mean and deviation are NaN; the
  // smallest ignores it; the median sorts it last.
  const std::vector<double> one_nan = {0, 20, 0, 10, 0};
  // A NaN in the expected vector, or inf minus inf, makes the error NaN just like a NaN in the
  // computed one; with NaNs sorted last, {NaN, 2^-20, NaN} has a NaN median.
  const struct {
    const char* what;
    Reals a, b;
    std::vector<double> want;
  } cases[] = {
      {"NaN first", {1, 1, 1}, {kNaN, 1 + e10, 1 + e20}, one_nan},
      {"NaN in the middle", {1, 1, 1}, {1 + e10, kNaN, 1 + e20}, one_nan},
      {"NaN last", {1, 1, 1}, {1 + e20, 1 + e10, kNaN}, one_nan},
      {"NaN expected value", {kNaN, 1, 1}, {1, 1 + e10, 1 + e20}, one_nan},
      {"median on a NaN", {0, 0, 0}, {kNaN, e20, kNaN}, {0, 20, 0, 0, 0}},
      {"every error NaN", {kNaN, kNaN}, {kNaN, 0}, {0, 0, 0, 0, 0}},
      {"infinities cancel", {kInf}, {kInf}, {0, 0, 0, 0, 0}},
  };
  // Every case is real, so all three columns must equal want.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Stats s = ComputePrecisionStats(c.a, c.b, 50.0);
    for (int col = 0; col < 3; ++col) EXPECT_EQ(Column(s, col), c.want);
  }
}

TEST(PrecisionStatsTest, NaNInOneComplexPartSparesTheOtherColumn) {
  const std::vector<Complex> a = {{1, 1}, {1, 1}}, b = {{1, kNaN}, {1, 1}};
  const Stats s = ComputePrecisionStats(a, b, 50.0);
  // The real parts match, so REAL is all cap; L2 takes the NaN through the first element's
  // modulus.
  EXPECT_EQ(Column(s, Stats::kReal), std::vector<double>(5, 50.0));
  // IMAG errors {NaN, 0}: the smallest is 0 (cap), the median is the mean of
  // a NaN and 0, so NaN.
  EXPECT_EQ(Column(s, Stats::kImag), (std::vector<double>{0, 50, 0, 0, 0}));
  EXPECT_EQ(Column(s, Stats::kL2), (std::vector<double>{0, 50, 0, 0, 0}));
}

// An infinite error gives -inf bits; its deviation is undefined, so 0 bits.
TEST(PrecisionStatsTest, InfiniteErrorNeverReportsTheCap) {
  // Errors inf and 0.25: the mean and the median, the mean of both, are infinite and give -inf,
  // while MAX comes from 0.25 as 2 bits.
  const Stats s = ComputePrecisionStats(Reals{kInf, 0.0}, Reals{0.0, 0.25}, 50.0);
  EXPECT_EQ(Column(s, 0), (std::vector<double>{-kInf, 2, -kInf, -kInf, 0}));
}

// Expected tables, formatted once by an independent printf-style model.
constexpr char kMixedTableX30[] = R"(
┌─────────┬───────┬───────┬───────┐
│    Log2 │ REAL  │ IMAG  │ L2    │
├─────────┼───────┼───────┼───────┤
│MIN Prec │ 20.00 │  7.25 │ -1.50 │
│MAX Prec │ 123.46 │ 50.00 │  0.00 │
│AVG Prec │ 21.12 │ 10.00 │  3.14 │
│MED Prec │ 22.00 │  5.50 │  1.00 │
│STD Prec │ 50.00 │ 40.50 │  2.00 │
├─────────┼───────┼───────┼───────┤
│MIN Err  │ -93.46 │ -20.00 │ 30.00 │
│MAX Err  │ 10.00 │ 22.75 │ 31.50 │
│AVG Err  │  8.88 │ 20.00 │ 26.86 │
│MED Err  │  8.00 │ 24.50 │ 29.00 │
│STD Err  │ -20.00 │ -10.50 │ 28.00 │
└─────────┴───────┴───────┴───────┘
)";
// The argument of String sets the Err rows to that value minus the Prec rows, with MIN and MAX
// swapped: with 30, MIN Err is 30 - 123.46 = -93.46 and STD Err is 30 - 50 = -20; with 0 they are
// plain negations.
constexpr char kMixedTableX0[] = R"(
┌─────────┬───────┬───────┬───────┐
│    Log2 │ REAL  │ IMAG  │ L2    │
├─────────┼───────┼───────┼───────┤
│MIN Prec │ 20.00 │  7.25 │ -1.50 │
│MAX Prec │ 123.46 │ 50.00 │  0.00 │
│AVG Prec │ 21.12 │ 10.00 │  3.14 │
│MED Prec │ 22.00 │  5.50 │  1.00 │
│STD Prec │ 50.00 │ 40.50 │  2.00 │
├─────────┼───────┼───────┼───────┤
│MIN Err  │ -123.46 │ -50.00 │  0.00 │
│MAX Err  │ -20.00 │ -7.25 │  1.50 │
│AVG Err  │ -21.12 │ -10.00 │ -3.14 │
│MED Err  │ -22.00 │ -5.50 │ -1.00 │
│STD Err  │ -50.00 │ -40.50 │ -2.00 │
└─────────┴───────┴───────┴───────┘
)";
constexpr char kOneErrorTableX30[] = R"(
┌─────────┬───────┬───────┬───────┐
│    Log2 │ REAL  │ IMAG  │ L2    │
├─────────┼───────┼───────┼───────┤
│MIN Prec │ 20.00 │ 20.00 │ 20.00 │
│MAX Prec │ 20.00 │ 20.00 │ 20.00 │
│AVG Prec │ 20.00 │ 20.00 │ 20.00 │
│MED Prec │ 20.00 │ 20.00 │ 20.00 │
│STD Prec │ 50.00 │ 50.00 │ 50.00 │
├─────────┼───────┼───────┼───────┤
│MIN Err  │ 10.00 │ 10.00 │ 10.00 │
│MAX Err  │ 10.00 │ 10.00 │ 10.00 │
│AVG Err  │ 10.00 │ 10.00 │ 10.00 │
│MED Err  │ 10.00 │ 10.00 │ 10.00 │
│STD Err  │ -20.00 │ -20.00 │ -20.00 │
└─────────┴───────┴───────┴───────┘
)";

TEST(PrecisionStatsTest, StringPrintsTheTableByteForByte) {
  Stats s;
  // Cells are set directly; two-decimal printing turns 21.125 into 21.12 and 9.999 into 10.00.
  const double rows[5][3] = {
      {20, 7.25, -1.5}, {123.456, 50, 0}, {21.125, 9.999, 3.14159}, {22, 5.5, 1}, {50, 40.5, 2}};
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 3; ++c) s.bits[r][c] = rows[r][c];
  EXPECT_EQ(s.String(30.0), std::string(kMixedTableX30));
  EXPECT_EQ(s.String(0.0), std::string(kMixedTableX0));

  // One error gives 20 bits and a capped deviation of 50, so with 30 the Err rows are 10 and -20.
  const Stats one = ComputePrecisionStats(Reals{1.0}, Reals{1.0 + std::ldexp(1.0, -20)}, 50.0);
  EXPECT_EQ(one.String(30.0), std::string(kOneErrorTableX30));
}

TEST(PrecisionStatsTest, StringCutsTextPast1599Bytes) {
  Stats s;
  // Values of 1e300 print with hundreds of digits each, so the text is cut to 1599 bytes; the kept
  // prefix must still start with a newline, the top border and the header.
  for (auto& row : s.bits)
    for (double& v : row) v = 1e300;
  const std::string text = s.String(0.0);
  EXPECT_EQ(text.size(), 1599u);
  EXPECT_EQ(text.rfind("\n┌─────────┬───────┬───────┬───────┐\n│    Log2 │", 0), 0u);
}

// The cases fit d - n - 2 for kStandard and d - n - 3 for kConjugateInvariant, floored at 0: 30 -
// 10 - 2 = 18, 12.5 - 12 = 0.5, 3 + 5 - 2 = 6 for negative n, NaN gives 0, and n = INT_MAX is
// checked against an exact double result.
TEST(PrecisionStatsTest, MinPrecisionBound) {
  struct Case {
    double d;
    int n;
    RingType ring;
    double want;
  } cases[] = {
      {30.0, 10, kStandard, 18.0},
      {30.0, 10, kConjugateInvariant, 17.0},
      {5.0, 10, kStandard, 0.0},
      {5.0, 10, kConjugateInvariant, 0.0},
      {12.5, 10, kStandard, 0.5},
      {12.0, 10, kStandard, 0.0},
      {3.0, -5, kStandard, 6.0},
      {kNaN, 0, kStandard, 0.0},
      {1e10, INT_MAX, kConjugateInvariant, 1e10 - 2147483648.0 - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.d << " " << c.n << " " << c.ring);
    EXPECT_EQ(MinPrecisionBound(c.d, c.n, c.ring), c.want);
  }
}

TEST(PrecisionStatsDeathTest, RefusesMismatchedOrEmptyInputs) {
  // The two messages tell a size mismatch apart from empty input.
  const std::string mismatched = "ComputePrecisionStats: mismatched vector sizes";
  const std::string empty = "ComputePrecisionStats: nothing to summarize";
  const Reals r0, r1 = {1.0}, r2 = {1.0, 2.0};
  const std::vector<Complex> z0, z1 = {{1, 1}}, z2 = {{1, 1}, {2, 2}};
  // The size check comes first, so an empty and a non-empty vector mismatch.
  const struct {
    const char* what;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"real 1 vs 2", [&] { ComputePrecisionStats(r1, r2, 50.0); }, mismatched},
      {"real 0 vs 1", [&] { ComputePrecisionStats(r0, r1, 50.0); }, mismatched},
      {"complex 2 vs 1", [&] { ComputePrecisionStats(z2, z1, 50.0); }, mismatched},
      {"complex 1 vs 0", [&] { ComputePrecisionStats(z1, z0, 50.0); }, mismatched},
      {"real empty", [&] { ComputePrecisionStats(r0, r0, 50.0); }, empty},
      {"complex empty", [&] { ComputePrecisionStats(z0, z0, 50.0); }, empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace talvorn
