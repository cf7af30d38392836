// Boosted-deflation encoding: message values placed straight into the
// coefficients in bit-reversed order, scaled by 1/sqrt(n), and back.
#include <array>
#include <cmath>

#include "talvorn/arith/Encode.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/Fail.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"

namespace talvorn {

// Reverses all the bytes of the full word through the table, then shifts the result down so that
// only the low num_bits bits of i remain, reversed. For example, Int = uint32_t, i = 1 and
// num_bits = 3 gives 0x80000000 after the byte loop, and shifting right by 29 gives 4 (binary
// 100). Bits of i at or above num_bits fall below the shift and are dropped.
template <typename Int>
Int BitReverseInt(Int i, int num_bits) {
  static_assert(std::is_unsigned_v<Int>, "BitReverseInt works on unsigned values");
  constexpr int kWidth = static_cast<int>(sizeof(Int) * 8);
  // Both checks run before any shift, so the shift by kWidth - num_bits at the end is always
  // within 0 to kWidth - 1.
  if (num_bits > kWidth) Fail("BitReverseInt only accepts num_bits <= sizeof(Int) * 8");
  if (num_bits < 0) Fail("BitReverseInt: num_bits must not be negative");
  // Entry b is the byte b with its 8 bits reversed.
  static constexpr std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
      int r = 0;
      for (int k = 0; k < 8; ++k) r |= ((b >> k) & 1) << (7 - k);
      t[b] = static_cast<uint8_t>(r);
    }
    return t;
  }();
  if (num_bits == 0) return 0;  // a shift by the full width is undefined
  Int reversed = 0;
  // Byte 0 of i is read first and shifted up on each later pass, so it ends in the top byte,
  // bit-reversed, which reverses the whole word.
  for (int byte = 0; byte < kWidth / 8; ++byte) {
    reversed = static_cast<Int>(reversed << 8) | table[(i >> (8 * byte)) & 0xff];
  }
  return static_cast<Int>(reversed >> (kWidth - num_bits));
}

// Worked example: 3 real values give s = 2, n = 4 and f = 0.5, so out has 8 doubles. Values 0, 1
// and 2 go to positions 0, 2 and 1, while out[3] and the whole imaginary half stay 0.
void PreProcessForBoostedDeflation(const std::vector<double>& re, const std::vector<double>& im,
                                   std::vector<double>& out) {
  // The scope switches to the default floating-point environment and keeps it until the function
  // returns, so the products f * re[j] do not depend on the caller's rounding or flush mode.
  const prng::DefaultFloatEnvironmentScope default_environment;
  if (!im.empty() && im.size() != re.size()) {
    Fail(
        "PreProcessForBoostedDeflation: the imaginary part must be empty or the same length as "
        "the real part");
  }
  const int count = static_cast<int>(re.size());
  // An empty re gives count 0, which fails inside Log2Ceil before out is touched.
  const int s = Log2Ceil(count);
  const int n = 1 << s;
  const double f = 1.0 / std::sqrt(static_cast<double>(n));
  // The assign zero-fills out, which is what leaves the padded positions and, when im is empty,
  // the imaginary half at 0.
  out.assign(2 * static_cast<size_t>(n), 0.0);
  for (int j = 0; j < count; ++j) {
    const uint32_t r = BitReverseInt<uint32_t>(static_cast<uint32_t>(j), s);
    out[r] = f * re[j];
    if (!im.empty()) out[n + r] = f * im[j];
  }
}

void PostProcessForBoostedDeflation(const std::vector<double>& coeffs, std::vector<double>& re,
                                    std::vector<double>& im) {
  const prng::DefaultFloatEnvironmentScope default_environment;
  if (coeffs.size() % 2 != 0) {
    Fail("PostProcessForBoostedDeflation: the coefficient count must be even");
  }
  const int n = static_cast<int>(coeffs.size() / 2);
  const int s = Log2Ceil(n);
  // Otherwise the reversed positions run past each half.
  if ((1 << s) != n) {
    Fail("PostProcessForBoostedDeflation: half the coefficient count must be a power of two");
  }
  // Multiplying by sqrt(n) undoes the 1/sqrt(n) applied by PreProcessForBoostedDeflation. Padded
  // zeros come back as trailing values, so re and im always hold n values each.
  const double g = std::sqrt(static_cast<double>(n));
  re.resize(n);
  im.resize(n);
  for (int j = 0; j < n; ++j) {
    const uint32_t r = BitReverseInt<uint32_t>(static_cast<uint32_t>(j), s);
    re[j] = coeffs[r] * g;
    im[j] = coeffs[n + r] * g;
  }
}

// PreProcessForBoostedDeflation always yields 2n coefficients, with n a power of two of at least
// 1. That count meets EncodeCoeffs' own count checks, so only its scale and range checks can
// refuse.
template <typename T>
void Encoder<T>::EncodeForBoostedDeflation(Plaintext<T>& pt, int level, double scale,
                                           const std::vector<double>& re,
                                           const std::vector<double>& im, int num_aux) const {
  std::vector<double> coeffs;
  PreProcessForBoostedDeflation(re, im, coeffs);
  EncodeCoeffs(pt, level, scale, coeffs, num_aux);
}

// DecodeCoeffs returns 2n coefficients for pt's n slots, so re and im each receive n values.
template <typename T>
void Encoder<T>::DecodeForBoostedDeflation(std::vector<double>& re, std::vector<double>& im,
                                           const Plaintext<T>& pt) const {
  std::vector<double> coeffs;
  DecodeCoeffs(coeffs, pt);
  PostProcessForBoostedDeflation(coeffs, re, im);
}

// These definitions back the extern template declarations in Encode.h.
template uint32_t BitReverseInt<uint32_t>(uint32_t, int);
template uint64_t BitReverseInt<uint64_t>(uint64_t, int);

#define TALVORN_BOOSTED_INSTANTIATE(T)                                                            \
  template void Encoder<T>::EncodeForBoostedDeflation(                                            \
      Plaintext<T>&, int, double, const std::vector<double>&, const std::vector<double>&, int)    \
      const;                                                                                      \
  template void Encoder<T>::DecodeForBoostedDeflation(std::vector<double>&, std::vector<double>&, \
                                                      const Plaintext<T>&) const;
TALVORN_BOOSTED_INSTANTIATE(uint32_t)
TALVORN_BOOSTED_INSTANTIATE(uint64_t)
#undef TALVORN_BOOSTED_INSTANTIATE

}  // namespace talvorn
