// Number theory over one word prime q: inverses, powers, the smallest
// generator, primitive roots of unity and the Montgomery constant.
//
// Unlike the rest of the library these helpers do not report through Fail:
// each failure prints its bare message and a newline on standard error and
// ends the process with exit status 1. All are pure functions, safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

namespace talvorn::primeutil {

namespace detail {

template <typename T>
inline constexpr bool kIsWord = std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

// The compiler's 128-bit integer, marked as an extension so that
// consumers' -Wpedantic builds stay quiet.
__extension__ typedef unsigned __int128 Uint128;

// Double-width unsigned type for exact products of two words.
template <typename T>
using WideOf = std::conditional_t<std::is_same_v<T, uint32_t>, uint64_t, Uint128>;

// Writes message and a newline to standard error, flushes it and exits 1.
[[noreturn]] void BareExit(const char* message);

// The distinct prime factors of n (n >= 2), ascending. Trial division by small
// primes, then a deterministic Miller-Rabin test and Brent's variant of
// Pollard's rho on what remains, all in exact 128-bit arithmetic.
std::vector<uint64_t> DistinctPrimeFactors(uint64_t n);

// Deterministic for every 64-bit n (Miller-Rabin with the first twelve prime
// bases).
bool IsPrime64(uint64_t n);

// Extended Euclid on signed words (S = int or int64_t): returns gcd(a, b) and
// sets x, y with a*x + b*y = gcd(a, b). a, b >= 0; the coefficients then stay
// within max(a, b) in magnitude, so nothing overflows. Recursion depth is
// logarithmic in min(a, b).
template <typename S>
S __gcd_extended(S a, S b, S& x, S& y) {
  static_assert(std::is_same_v<S, int> || std::is_same_v<S, int64_t>);
  if (a == 0) {
    x = 0;
    y = 1;
    return b;
  }
  S x1 = 0;
  S y1 = 0;
  S g = __gcd_extended<S>(b % a, a, x1, y1);
  x = y1 - (b / a) * x1;
  y = x1;
  return g;
}

template <typename T>
T MulMod(T a, T b, T q) {
  return static_cast<T>(static_cast<WideOf<T>>(a) * b % q);
}

}  // namespace detail

// a^-1 mod q in [0, q). q prime, below 2^31 (32-bit words) or 2^63 (64-bit
// words). a = 0 mod q prints "Inverse of 0 is undefined in InvMod".
template <typename T>
T InvMod(T a, T q) {
  static_assert(detail::kIsWord<T>);
  using S = std::make_signed_t<T>;
  a %= q;
  if (a == 0) detail::BareExit("Inverse of 0 is undefined in InvMod");
  S x = 0;
  S y = 0;
  detail::__gcd_extended<S>(static_cast<S>(a), static_cast<S>(q), x, y);
  // |x| < q, so the sum below stays in [0, q).
  return x < 0 ? static_cast<T>(static_cast<T>(x) + q) : static_cast<T>(x);
}

// a^e mod q; a negative e takes the power of the inverse. q prime within the
// ranges of InvMod. a = 0 mod q: a positive e gives 0, e = 0 gives 1, a
// negative e prints "Negative power of 0 is undefined in PowMod".
template <typename T>
T PowMod(T a, int64_t e, T q) {
  static_assert(detail::kIsWord<T>);
  a %= q;
  if (a == 0) {
    if (e < 0) detail::BareExit("Negative power of 0 is undefined in PowMod");
    return e == 0 ? T{1} : T{0};
  }
  // Fermat: only e mod (q - 1) matters, and a^t = (a^-1)^(q-1-t). The
  // magnitude is taken in unsigned arithmetic, so e = INT64_MIN is fine.
  const uint64_t order = static_cast<uint64_t>(q) - 1;
  bool use_inverse = e < 0;
  const uint64_t magnitude =
      e < 0 ? uint64_t{0} - static_cast<uint64_t>(e) : static_cast<uint64_t>(e);
  uint64_t t = order == 0 ? 0 : magnitude % order;
  if (t > order / 2) {
    t = order - t;
    use_inverse = !use_inverse;
  }
  T base = use_inverse ? InvMod<T>(a, q) : a;
  T result = 1;
  while (t != 0) {
    if (t & 1) result = detail::MulMod<T>(result, base, q);
    base = detail::MulMod<T>(base, base, q);
    t >>= 1;
  }
  return result;
}

// The smallest generator of the multiplicative group modulo the prime q.
// q - 1 < 2, or no generator below q (q not prime), prints "Cannot find a
// generator". Factoring q - 1 (trial division, then Miller-Rabin and rho on
// the cofactor) costs well under a millisecond for 60-bit q.
template <typename T>
T FindGenerator(T q) {
  static_assert(detail::kIsWord<T>);
  if (q < 3) detail::BareExit("Cannot find a generator");
  const T n = q - 1;
  const std::vector<uint64_t> factors = detail::DistinctPrimeFactors(n);
  for (T g = 2; g < q; ++g) {
    bool generates = true;
    for (uint64_t f : factors) {
      if (PowMod<T>(g, static_cast<int64_t>(n / f), q) == 1) {
        generates = false;
        break;
      }
    }
    if (generates) return g;
  }
  detail::BareExit("Cannot find a generator");
}

// g^((q-1)/m) mod q with g = FindGenerator(q): the one primitive m-th root of
// unity that the transform tables (and the evaluator) use. m not a positive
// divisor of q - 1 prints "Prime number is not NTT-friendly" (after the
// generator search, whose failure comes first).
template <typename T>
T FindPrimitiveMthRoot(int m, T q) {
  static_assert(detail::kIsWord<T>);
  const T g = FindGenerator<T>(q);
  if (m <= 0 || (q - 1) % static_cast<T>(m) != 0) {
    detail::BareExit("Prime number is not NTT-friendly");
  }
  return PowMod<T>(g, static_cast<int64_t>((q - 1) / static_cast<T>(m)), q);
}

// p^-1 modulo 2^w (w = 32 or 64) for odd p, as the signed w-bit value in
// [-2^(w-1), 2^(w-1)). It is the inverse, not its negation: InvModBase(3u) is
// -1431655765 (0xAAAAAAAB). Computed by Newton's iteration in unsigned
// arithmetic, which gives the same unique inverse as extended Euclid; each
// step doubles the number of correct low bits (p is its own inverse mod 8).
template <typename T>
std::make_signed_t<T> InvModBase(T p) {
  static_assert(detail::kIsWord<T>);
  T x = p;
  for (int bits = 3; bits < static_cast<int>(sizeof(T) * 8); bits *= 2) {
    x = static_cast<T>(x * static_cast<T>(T{2} - p * x));
  }
  return static_cast<std::make_signed_t<T>>(x);
}

}  // namespace talvorn::primeutil
