// The back-ends of ErrorsFromDraws, declared so tests and benchmarks can call
// each one directly. Each computes in the default floating-point environment
// (prng/FloatEnvironmentInternal.h), whatever the caller's. Not installed.
#pragma once

#include <cstdint>

namespace talvorn::client_ops {

// The definition: one pair at a time through the C library's log and cos.
void ErrorsFromDrawsPortable(const uint64_t* draws, int pairs, double sigma, int32_t* out);

// Eight pairs per step (AVX-512F and DQ) with polynomial log and cos, whose
// x lies within about 1e-15 (|x| + sigma) of the twin's; a pair whose
// clamped |x| lies within sigma 2^-20 of a rounding boundary (k + 1/2) is
// converted by the twin instead, so the words are the twin's. Any sigma
// outside [2^-10, 2^16] goes to the twin whole.
void ErrorsFromDrawsAvx512(const uint64_t* draws, int pairs, double sigma, int32_t* out);

// The distance from a rounding boundary below which the vector loop defers
// to the twin, for standard deviation sigma.
inline double ErrorsFromDrawsMargin(double sigma) { return sigma * 0x1p-20; }

}  // namespace talvorn::client_ops
