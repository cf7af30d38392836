// The range of scales that ciphertexts, plaintexts and parameter sets accept.
#pragma once

#include <string_view>

namespace talvorn {

// Scales are at least 1 and below 2^1000. Below 1 decoding multiplies the
// rounding error by 1/scale (a denormal scale has lost bits of its own too);
// from 2^1000 on, a value of 2^24 scales past the largest double.
inline constexpr double kMinScale = 1.0;
inline constexpr double kScaleLimit = 0x1p1000;

// what names the operation and the scale, e.g. "Decrypt: ciphertext scale".
// Zero, a negative or a non-finite scale fails with "<what> <scale> must be
// finite and positive", any other scale outside [1, 2^1000) with "<what>
// <scale> must be at least 1 and below 2^1000".
void CheckScale(std::string_view what, double scale);

}  // namespace talvorn
