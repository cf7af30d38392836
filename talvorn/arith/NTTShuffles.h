// Word shuffles between a ring of degree n and the adjacent ring of degree 2n
// on the same primes, without arithmetic. Polynomials are limb-major: L limbs
// of n words below, L limbs of 2n words above. The size checks run before
// anything is written; dst and src must be different buffers (they can only
// be the same one when both are empty, which the size checks ensure).
#pragma once

#include <cstdint>

#include "talvorn/core/DeviceVector.h"

namespace talvorn {

// dst[2i] = dst[2i+1] = src[i] for i < src.size(); dst.size() must be
// 2 x src.size(), else "DuplicateNTTEntries: invalid destination size".
// Works limb by limb without knowing n, since upper limbs have even length.
// On NTT-form input (either ring type: the upper ring's root squared is the
// lower ring's) the result is the NTT form of a(X^2) in the ring of degree 2n.
template <typename T>
void DuplicateNTTEntries(DeviceVector<T>& dst, const DeviceVector<T>& src);

// dst[i] = src[2i] for i < dst.size(); src.size() must be 2 x dst.size(),
// else "ExtractEvenCoefficients: invalid source size". On coefficient form
// it keeps the even coefficients of each upper limb as the lower limb.
template <typename T>
void ExtractEvenCoefficients(DeviceVector<T>& dst, const DeviceVector<T>& src);

// Per limb of n_lower words: the limb, then the same limb reversed. Checks,
// in order: dst.size() = 2 x src.size() ("MirrorNTTEntries: invalid
// destination size"); n_lower > 0 dividing src.size() ("MirrorNTTEntries:
// invalid lower degree").
// On the NTT form of a conjugate-invariant element x_0 + sum_j x_j (X^j +
// X^-j) of degree n_lower, the result is the standard-ring NTT form of the
// same element in degree 2 n_lower: the upper half of a limb holds the
// values at the conjugate points, equal to those at the mirrored positions.
// The fold back (ElementWiseHandler::FoldConjugatePairs, which adds the two
// conjugate positions) doubles, so mirror then fold gives twice the input:
// that is the convention shared with the evaluator.
template <typename T>
void MirrorNTTEntries(DeviceVector<T>& dst, const DeviceVector<T>& src, int n_lower);

#define TALVORN_SHUFFLES_EXTERN(T)                                                        \
  extern template void DuplicateNTTEntries(DeviceVector<T>&, const DeviceVector<T>&);     \
  extern template void ExtractEvenCoefficients(DeviceVector<T>&, const DeviceVector<T>&); \
  extern template void MirrorNTTEntries(DeviceVector<T>&, const DeviceVector<T>&, int);
TALVORN_SHUFFLES_EXTERN(uint32_t)
TALVORN_SHUFFLES_EXTERN(uint64_t)
#undef TALVORN_SHUFFLES_EXTERN

}  // namespace talvorn
