// Rounded Gaussian errors from pairs of uniform 64-bit draws (Box-Muller).
#pragma once

#include <cstdint>

namespace talvorn::client_ops {

// out[k] for the draw pair (draws[2k], draws[2k+1]), k < pairs, each draw in
// [0, 2^64 - 2]: with u1 = (draws[2k] + 1) 2^-64 and u2 = (draws[2k+1] + 1)
// 2^-64 as doubles in (0, 1],
//   x = (sqrt(-2 log u1) * cos(2 pi u2)) * sigma,
// clamped to [-6 sigma, 6 sigma] and rounded half away from zero (llround).
// n <= 0 writes nothing. The words are those of the portable twin on every
// CPU (the vector loop hands the pairs it cannot round with certainty to
// it) and in every floating-point mode the caller may have set (rounding,
// FTZ, DAZ): the loop computes in the default one. Stateless: any thread may
// convert any pairs.
void ErrorsFromDraws(const uint64_t* draws, int pairs, double sigma, int32_t* out);

// "avx512" or "portable": the loop ErrorsFromDraws runs on this CPU.
const char* ErrorsFromDrawsBackendName();

}  // namespace talvorn::client_ops
