#include "talvorn/core/PrimeUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace talvorn::primeutil::detail {
namespace {

using u128 = unsigned __int128;

// Trial division covers every factor below this bound, so a cofactor below
// its square is prime and rho only ever splits numbers whose factors all
// exceed it.
constexpr uint64_t kTrialBound = 1 << 12;

uint64_t MulMod64(uint64_t a, uint64_t b, uint64_t n) {
  return static_cast<uint64_t>(static_cast<u128>(a) * b % n);
}

uint64_t PowMod64(uint64_t a, uint64_t e, uint64_t n) {
  uint64_t result = 1 % n;
  a %= n;
  while (e != 0) {
    if (e & 1) result = MulMod64(result, a, n);
    a = MulMod64(a, a, n);
    e >>= 1;
  }
  return result;
}

// One strong-probable-prime round: n odd > 2, n - 1 = d * 2^s with d odd.
bool PassesMillerRabin(uint64_t n, uint64_t base, uint64_t d, int s) {
  uint64_t x = PowMod64(base, d, n);
  if (x == 1 || x == n - 1) return true;
  for (int r = 1; r < s; ++r) {
    x = MulMod64(x, x, n);
    if (x == n - 1) return true;
  }
  return false;
}

// A non-trivial factor of the odd composite n, by Brent's cycle finding on
// x -> x^2 + c with products of differences batched into one gcd (Brent,
// "An improved Monte Carlo factorization algorithm", BIT 20, 1980). A run
// that collapses to n is retried with the next c.
uint64_t RhoFactor(uint64_t n) {
  constexpr uint64_t kBatch = 128;
  for (uint64_t c = 1;; ++c) {
    uint64_t y = 2;
    uint64_t x = y;
    uint64_t saved = y;
    uint64_t product = 1;
    uint64_t g = 1;
    auto step = [&](uint64_t v) {
      return static_cast<uint64_t>((static_cast<u128>(v) * v + c) % n);
    };
    for (uint64_t r = 1; g == 1; r *= 2) {
      x = y;
      for (uint64_t i = 0; i < r; ++i) y = step(y);
      for (uint64_t k = 0; k < r && g == 1; k += kBatch) {
        saved = y;
        const uint64_t limit = std::min(kBatch, r - k);
        for (uint64_t i = 0; i < limit; ++i) {
          y = step(y);
          product = MulMod64(product, x > y ? x - y : y - x, n);
        }
        g = std::gcd(product, n);
      }
    }
    if (g == n) {
      // The batch overshot: walk it again one difference at a time.
      do {
        saved = step(saved);
        g = std::gcd(x > saved ? x - saved : saved - x, n);
      } while (g == 1);
    }
    if (g != n) return g;
  }
}

// Appends the prime factors (with repeats) of n > 1, which has no factor
// below kTrialBound.
void SplitLarge(uint64_t n, std::vector<uint64_t>& out) {
  if (n < kTrialBound * kTrialBound || IsPrime64(n)) {
    out.push_back(n);
    return;
  }
  const uint64_t f = RhoFactor(n);
  SplitLarge(f, out);
  SplitLarge(n / f, out);
}

}  // namespace

void BareExit(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(nullptr);
  std::_Exit(1);
}

bool IsPrime64(uint64_t n) {
  constexpr uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (n < 2) return false;
  for (uint64_t p : kBases) {
    if (n % p == 0) return n == p;
  }
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (uint64_t base : kBases) {
    if (!PassesMillerRabin(n, base, d, s)) return false;
  }
  return true;
}

std::vector<uint64_t> DistinctPrimeFactors(uint64_t n) {
  std::vector<uint64_t> factors;
  for (uint64_t i = 2; i < kTrialBound && n > 1; i += (i == 2 ? 1 : 2)) {
    if (n % i != 0) continue;
    factors.push_back(i);
    do n /= i;
    while (n % i == 0);
  }
  if (n > 1) {
    SplitLarge(n, factors);
    std::sort(factors.begin(), factors.end());
    factors.erase(std::unique(factors.begin(), factors.end()), factors.end());
  }
  return factors;
}

}  // namespace talvorn::primeutil::detail
