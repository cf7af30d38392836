// Shared by the error-sampler tests: the twin's unclamped value of a draw
// pair, and draw pairs placed next to every rounding boundary.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace talvorn::testing {

// The largest draw: the sampler draws words in [0, 2^64 - 2].
inline constexpr uint64_t kErrorDrawLimit = ~uint64_t{0} - 1;

// The unclamped x of the pair, as the twin computes it.
inline double XOf(uint64_t r1, uint64_t r2, double sigma) {
  const double u1 = static_cast<double>(r1 + 1) * 0x1p-64;
  const double u2 = static_cast<double>(r2 + 1) * 0x1p-64;
  return (std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2)) * sigma;
}

// For each r1 and each boundary k + 1/2 (either sign) within reach, the r2
// where x crosses it on the first half turn, found by bisection, with its
// neighbours; and the ends of the draw range.
inline std::vector<uint64_t> BoundaryDraws(double sigma) {
  std::vector<uint64_t> draws;
  const uint64_t edges[] = {0,
                            1,
                            kErrorDrawLimit,
                            kErrorDrawLimit - 1,
                            uint64_t{1} << 63,
                            uint64_t{1} << 62,
                            uint64_t{3} << 62,
                            (uint64_t{1} << 53) - 1};
  for (uint64_t r1 : edges) {
    for (uint64_t r2 : edges) {
      draws.push_back(r1);
      draws.push_back(r2);
    }
  }
  const double clamp = 6 * sigma;
  for (const uint64_t r1 :
       {uint64_t{0}, uint64_t{12345}, uint64_t{1} << 40, uint64_t{1} << 56, uint64_t{1} << 61,
        uint64_t{1} << 63, kErrorDrawLimit - (uint64_t{1} << 60)}) {
    const double reach = std::min(XOf(r1, 0, sigma), clamp + 1);
    for (double b = 0.5; b < reach; b += 1) {
      for (const double target : {b, -b}) {
        // x decreases in r2 on [0, 2^63): the last r2 with x >= target.
        uint64_t lo = 0, hi = uint64_t{1} << 63;
        while (hi - lo > 1) {
          const uint64_t mid = lo + (hi - lo) / 2;
          (XOf(r1, mid, sigma) >= target ? lo : hi) = mid;
        }
        for (uint64_t r2 = lo - std::min<uint64_t>(lo, 3000); r2 <= lo + 3000; r2 += 1000) {
          draws.push_back(r1);
          draws.push_back(r2);
        }
        for (uint64_t r2 = lo - std::min<uint64_t>(lo, 2); r2 <= lo + 2; ++r2) {
          draws.push_back(r1);
          draws.push_back(r2);
        }
      }
    }
  }
  return draws;
}

}  // namespace talvorn::testing
