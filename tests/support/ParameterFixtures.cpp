/*
 * Builds the ready-made parameter sets. IsPrimeReference, made from PowMod and MulMod, tests
 * candidates for FindNttPrimes. FindNttPrimes walks down through the values that are 1 mod the
 * ring's root order. ChainArgs splits one pool of those primes into terminal, main and aux lists
 * and fills the remaining constructor arguments. Tiny, Mid and Realistic only choose sizes and
 * overrides for ChainArgs. Build turns the arguments into a Parameter and applies only the
 * overrides that are set.
 */
#include "tests/support/ParameterFixtures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace talvorn::testing {
namespace {

// The 128-bit product keeps a * b exact when both operands are near 2^63; a 64-bit product would
// wrap before the reduction.
uint64_t MulMod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

uint64_t PowMod(uint64_t a, uint64_t e, uint64_t m) {
  // Starting from 1 % m makes the result 0 when m is 1, as it must be for any exponent.
  uint64_t r = 1 % m;
  for (a %= m; e != 0; e >>= 1, a = MulMod(a, a, m)) {
    if (e & 1) r = MulMod(r, a, m);
  }
  return r;
}

}  // namespace

bool IsPrimeReference(uint64_t n) {
  static constexpr uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (n < 2) return false;
  // Trial division by the bases themselves. A multiple of a base is prime only when it is that
  // base, and this also rules out every even n before n - 1 is split.
  for (uint64_t p : kBases) {
    if (n % p == 0) return n == p;
  }
  // Writes n - 1 as d * 2^s with d odd. For example, 97 - 1 = 3 * 2^5.
  uint64_t d = n - 1;
  int s = 0;
  for (; d % 2 == 0; d /= 2) ++s;
  for (uint64_t a : kBases) {
    uint64_t x = PowMod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    // Squaring up to s - 1 more times looks for n - 1. If n - 1 never appears, a is a witness and
    // n is composite.
    for (int r = 1; r < s && composite; ++r) {
      x = MulMod(x, x, n);
      composite = x != n - 1;
    }
    if (composite) return false;
  }
  return true;
}

uint64_t RootOrder(int log_degree, RingType ring) {
  // 2 << log_degree is 2N. For log_degree 12 that is 8192, or 16384 on the conjugate-invariant
  // ring.
  return uint64_t{ring == kConjugateInvariant ? 4u : 2u} << log_degree;
}

std::vector<uint64_t> FindNttPrimes(int bits, uint64_t modulus, int count,
                                    const std::vector<uint64_t>& exclude) {
  std::vector<uint64_t> primes;
  const uint64_t low = uint64_t{1} << (bits - 1);
  const uint64_t high = (uint64_t{1} << bits) - 1;  // largest value of `bits` bits
  // Starts at the largest value below high that is 1 mod modulus. For bits 30 and modulus 16:
  // (2^30 - 2) / 16 * 16 + 1 = 2^30 - 15. Stopping at low keeps every candidate at exactly `bits`
  // bits.
  for (uint64_t p = (high - 1) / modulus * modulus + 1;
       p > low && static_cast<int>(primes.size()) < count; p -= modulus) {
    bool excluded = false;
    for (uint64_t e : exclude) excluded |= e == p;
    if (!excluded && IsPrimeReference(p)) primes.push_back(p);
  }
  if (static_cast<int>(primes.size()) < count) {
    std::fprintf(stderr, "FindNttPrimes: only %zu primes of %d bits are 1 mod %llu\n",
                 primes.size(), bits, static_cast<unsigned long long>(modulus));
    std::abort();
  }
  return primes;
}

template <typename T>
Parameter<T> ParameterArgs<T>::Build() const {
  Parameter<T> p(log_degree, scale, max_residual_level, levels, main, aux, terminal,
                 additional_base, default_num_aux, ring);
  // Zero means the constructor's value stays, so only the sets that ask for an override get one.
  if (max_log_pq > 0) p.SetMaxLogPQ(max_log_pq);
  if (dense_hamming_weight > 0) p.SetDenseHammingWeight(dense_hamming_weight);
  if (sparse_hamming_weight > 0) p.SetSparseHammingWeight(sparse_hamming_weight);
  return p;
}

template <typename T>
ParameterArgs<T> ChainArgs(int log_degree, RingType ring, int bits, int num_ter, int num_main,
                           int num_aux, int short_ter) {
  const std::vector<uint64_t> primes =
      FindNttPrimes(bits, RootOrder(log_degree, ring), num_ter + num_main + num_aux);
  auto take = [&](int from, int n) {
    return std::vector<T>(primes.begin() + from, primes.begin() + from + n);
  };
  ParameterArgs<T> args;
  args.log_degree = log_degree;
  args.scale = std::ldexp(1.0, bits);
  args.max_residual_level = 1;
  // Level m has m main primes and every terminal prime, for m from 0 through num_main, so there
  // are num_main + 1 levels.
  for (int m = 0; m <= num_main; ++m) args.levels.emplace_back(m, num_ter);
  args.terminal = take(0, num_ter);
  args.main = take(num_ter, num_main);
  args.aux = take(num_ter + num_main, num_aux);
  // The second entry is the number of terminal primes beyond the first short_ter. For example, 2 -
  // 1 = 1 for Tiny with 60-bit primes.
  args.additional_base = {0, num_ter - short_ter};
  args.default_num_aux = -1;
  args.ring = ring;
  return args;
}

template <typename T>
ParameterArgs<T> TinyArgs(RingType ring) {
  constexpr int bits = kWidePrimeBits<T>;
  // 120 / (2 * bits) is 2 for 30-bit primes and 1 for 60-bit primes. The short base with its aux
  // then spans 120 bits.
  ParameterArgs<T> args = ChainArgs<T>(3, ring, bits, 2, 3, 2, 120 / (2 * bits));
  args.max_log_pq = 1000;
  args.sparse_hamming_weight = 2;
  return args;
}

template <typename T>
ParameterArgs<T> MidArgs(RingType ring) {
  constexpr int bits = kWidePrimeBits<T>;
  ParameterArgs<T> args = ChainArgs<T>(12, ring, bits, 2, 6, 3, 120 / (2 * bits));
  // 11 primes times the prime size, plus 10: 670 bits for 60-bit primes and 340 bits for 30-bit
  // primes.
  args.max_log_pq = (2 + 6 + 3) * bits + 10;
  return args;
}

template <typename T>
ParameterArgs<T> RealisticArgs(RingType ring) {
  constexpr int bits = kWidePrimeBits<T>;
  return sizeof(T) == 8 ? ChainArgs<T>(16, ring, bits, 2, 16, 6, 1)
                        : ChainArgs<T>(16, ring, bits, 4, 32, 8, 2);
}

// Explicit instantiations for both word types, so the templates declared in the header link from
// other test files.
#define TALVORN_FIXTURES_FOR(T)                                                   \
  template struct ParameterArgs<T>;                                               \
  template ParameterArgs<T> ChainArgs<T>(int, RingType, int, int, int, int, int); \
  template ParameterArgs<T> TinyArgs<T>(RingType);                                \
  template ParameterArgs<T> MidArgs<T>(RingType);                                 \
  template ParameterArgs<T> RealisticArgs<T>(RingType);
TALVORN_FIXTURES_FOR(uint32_t)
TALVORN_FIXTURES_FOR(uint64_t)
#undef TALVORN_FIXTURES_FOR

}  // namespace talvorn::testing
