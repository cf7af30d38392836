// Error statistics of a round trip, as precisions in bits, and their table.
#include "talvorn/arith/PrecisionStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "talvorn/core/Fail.h"

namespace talvorn {
namespace {

// NaN counts as the worst error, so it sorts after every number.
bool ErrorLess(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Median of a non-empty column: the middle element of a sorted copy, or the
// mean of the two middle elements for an even count (two included).
double Median(const std::vector<double>& errors) {
  std::vector<double> sorted = errors;
  std::sort(sorted.begin(), sorted.end(), ErrorLess);
  const size_t mid = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[mid];
  return (sorted[mid - 1] + sorted[mid]) / 2;
}

// Precision of one statistic: cap for a statistic that is zero or negative,
// 0 for one that is NaN, else -log2.
double ToBits(double statistic, double cap) {
  if (std::isnan(statistic)) return 0.0;
  if (!(statistic > 0)) return cap;
  return -std::log2(statistic);
}

// Fills column c of stats from a non-empty error column.
void SummarizeColumn(const std::vector<double>& errors, double cap, int c, PrecisionStats& stats) {
  // Scans in index order; a NaN makes the largest error NaN, and is the
  // smallest only when every error is NaN.
  double largest = errors[0];
  double smallest = errors[0];
  double sum = 0;
  for (double e : errors) {
    if (std::isnan(e) || e > largest) largest = e;
    if (std::isnan(smallest) || e < smallest) smallest = e;
    sum += e;
  }
  const double count = static_cast<double>(errors.size());
  const double mean = sum / count;
  double squares = 0;
  for (double e : errors) squares += (e - mean) * (e - mean);
  const double deviation = std::sqrt(squares / count);

  stats.bits[PrecisionStats::kMin][c] = ToBits(largest, cap);
  stats.bits[PrecisionStats::kMax][c] = ToBits(smallest, cap);
  stats.bits[PrecisionStats::kAvg][c] = ToBits(mean, cap);
  stats.bits[PrecisionStats::kMed][c] = ToBits(Median(errors), cap);
  stats.bits[PrecisionStats::kStd][c] = ToBits(deviation, cap);
}

PrecisionStats Summarize(const std::vector<double>& real, const std::vector<double>& imag,
                         const std::vector<double>& l2, double cap) {
  if (real.empty()) Fail("ComputePrecisionStats: nothing to summarize");
  PrecisionStats stats;
  SummarizeColumn(real, cap, PrecisionStats::kReal, stats);
  SummarizeColumn(imag, cap, PrecisionStats::kImag, stats);
  SummarizeColumn(l2, cap, PrecisionStats::kL2, stats);
  return stats;
}

void CheckSizes(size_t a, size_t b) {
  if (a != b) Fail("ComputePrecisionStats: mismatched vector sizes");
}

constexpr char kTableTemplate[] =
    "\n"
    "┌─────────┬───────┬───────┬───────┐\n"
    "│    Log2 │ REAL  │ IMAG  │ L2    │\n"
    "├─────────┼───────┼───────┼───────┤\n"
    "│MIN Prec │ %5.2f │ %5.2f │ %5.2f │\n"
    "│MAX Prec │ %5.2f │ %5.2f │ %5.2f │\n"
    "│AVG Prec │ %5.2f │ %5.2f │ %5.2f │\n"
    "│MED Prec │ %5.2f │ %5.2f │ %5.2f │\n"
    "│STD Prec │ %5.2f │ %5.2f │ %5.2f │\n"
    "├─────────┼───────┼───────┼───────┤\n"
    "│MIN Err  │ %5.2f │ %5.2f │ %5.2f │\n"
    "│MAX Err  │ %5.2f │ %5.2f │ %5.2f │\n"
    "│AVG Err  │ %5.2f │ %5.2f │ %5.2f │\n"
    "│MED Err  │ %5.2f │ %5.2f │ %5.2f │\n"
    "│STD Err  │ %5.2f │ %5.2f │ %5.2f │\n"
    "└─────────┴───────┴───────┴───────┘\n";
static_assert(sizeof(kTableTemplate) - 1 == 931, "precision table template is 931 bytes");

constexpr size_t kTableBufferBytes = 1600;

}  // namespace

std::string PrecisionStats::String(double x) const {
  const auto& p = bits;
  char buffer[kTableBufferBytes];
  std::snprintf(buffer, sizeof(buffer), kTableTemplate, p[kMin][0], p[kMin][1], p[kMin][2],
                p[kMax][0], p[kMax][1], p[kMax][2], p[kAvg][0], p[kAvg][1], p[kAvg][2], p[kMed][0],
                p[kMed][1], p[kMed][2], p[kStd][0], p[kStd][1], p[kStd][2], x - p[kMax][0],
                x - p[kMax][1], x - p[kMax][2], x - p[kMin][0], x - p[kMin][1], x - p[kMin][2],
                x - p[kAvg][0], x - p[kAvg][1], x - p[kAvg][2], x - p[kMed][0], x - p[kMed][1],
                x - p[kMed][2], x - p[kStd][0], x - p[kStd][1], x - p[kStd][2]);
  return std::string(buffer);
}

PrecisionStats ComputePrecisionStats(const std::vector<std::complex<double>>& a,
                                     const std::vector<std::complex<double>>& b, double cap) {
  CheckSizes(a.size(), b.size());
  std::vector<double> real(a.size()), imag(a.size()), l2(a.size());
  for (size_t k = 0; k < a.size(); ++k) {
    real[k] = std::abs(b[k].real() - a[k].real());
    imag[k] = std::abs(b[k].imag() - a[k].imag());
    l2[k] = std::abs(b[k] - a[k]);
  }
  return Summarize(real, imag, l2, cap);
}

PrecisionStats ComputePrecisionStats(const std::vector<double>& a, const std::vector<double>& b,
                                     double cap) {
  CheckSizes(a.size(), b.size());
  std::vector<double> errors(a.size());
  for (size_t k = 0; k < a.size(); ++k) errors[k] = std::abs(a[k] - b[k]);
  return Summarize(errors, errors, errors, cap);
}

double MinPrecisionBound(double d, int n, RingType ring) {
  const double c = ring == kConjugateInvariant ? 1.0 : 0.0;
  // n + c in double: an int sum could overflow for n near INT_MAX.
  const double v = d - (static_cast<double>(n) + c) - 2;
  return v > 0 ? v : 0.0;
}

}  // namespace talvorn
