// How many bits of a vector survived a round trip: error statistics of an
// expected and an obtained vector, expressed as precisions in bits.
#pragma once

#include <complex>
#include <string>
#include <vector>

#include "talvorn/core/ParameterBasis.h"

namespace talvorn {

// Each value is a precision in bits, -log2 of an error statistic of its
// column. kMin holds the precision of the largest error and kMax that of the
// smallest, so bits[kMin][c] <= bits[kMax][c]; kAvg, kMed and kStd those of
// the mean, the median and the population standard deviation of the errors.
struct PrecisionStats {
  enum Row { kMin = 0, kMax = 1, kAvg = 2, kMed = 3, kStd = 4 };
  enum Column { kReal = 0, kImag = 1, kL2 = 2 };

  double bits[5][3];

  // The summary as a fixed box-drawn table: the five precision rows, then five
  // error rows holding x minus a precision (MIN Err from the MAX precisions,
  // MAX Err from the MIN precisions, then AVG, MED, STD). Every number is
  // printed as "%5.2f"; text past 1599 bytes is cut.
  std::string String(double x) const;
};

// Statistics of the errors between a (expected) and b (obtained). Complex
// vectors: REAL |b.re - a.re|, IMAG |b.im - a.im|, L2 |b - a|; real vectors:
// |a - b| in all three columns. The median of an even count (two included) is
// the mean of the two middle errors; the deviation is the population one.
// A statistic that is zero or negative counts as cap bits; one that comes out
// NaN (a NaN error enters it: a NaN value, infinities that cancel, or the
// deviation of an infinite error) counts as 0 bits. Fails when the sizes differ
// ("ComputePrecisionStats: mismatched vector sizes"), then when the vectors
// are empty ("ComputePrecisionStats: nothing to summarize").
PrecisionStats ComputePrecisionStats(const std::vector<std::complex<double>>& a,
                                     const std::vector<std::complex<double>>& b, double cap);
PrecisionStats ComputePrecisionStats(const std::vector<double>& a, const std::vector<double>& b,
                                     double cap);

// A simple lower bound on the bits to expect: max(0, d - (n + c) - 2) with
// c = 1 on the conjugate-invariant ring and 0 otherwise; 0 for a NaN d.
double MinPrecisionBound(double d, int n, RingType ring);

}  // namespace talvorn
