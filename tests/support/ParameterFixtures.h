// Ready-made parameter sets for tests, and the NTT-friendly prime search
// behind them.
//
// Sets come in three sizes, for both word types and both ring types:
//   Tiny       N = 8       quick arithmetic and layout tests;
//   Mid        N = 2^12    key generation and encryption round trips;
//   Realistic  N = 2^16    production-like shape (60-bit primes in 64-bit
//                          words, 30-bit primes in 32-bit words).
// Every set has terminal, main and aux primes and several levels: level 0 is
// (0 main, all terminal), level i >= 1 is (i main, all terminal), and the
// short base (level -1) keeps the first one (60-bit) or two (30-bit)
// terminal primes, leaving the others out as the additional base. Primes are
// the largest of their bit size that are 1 mod M (M = 2N, or 4N on the
// conjugate-invariant ring), taken in turn: terminal pool first, then main,
// then aux. Sets are built fresh on each call (Parameter is move-only).
//
// What the constructor's defaults imply, and what these sets do about it:
//   - The native secret's key-switching budget is N * 1730 / 65536 bits
//     (1730 at N = 2^16, 108 at N = 2^12, 0.2 at N = 8). Tiny and Mid sets
//     raise it with SetMaxLogPQ so that every key of the set fits; the
//     Realistic sets keep the default (their whole modulus stays below it).
//   - The sparse companion (Hamming weight 32) keeps a budget of 120 bits.
//     The dense-to-sparse key lives over the short base with as many aux
//     primes as the short base has Q primes, so the short base is one 60-bit
//     or two 30-bit primes (two 60-bit or four 30-bit with its aux): exactly
//     120 bits for the wide sets.
//   - The dense weight is N/2; at N = 8 the sparse weight 32 exceeds it, so
//     the Tiny sets lower the sparse weight to 2 (sparse encapsulation on).
//   - Level-specific key switching is on and the aux cap is 30.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "talvorn/core/Parameter.h"

namespace talvorn::testing {

// Deterministic primality for every 64-bit n (Miller-Rabin, first twelve
// prime bases); independent of the library's own test.
bool IsPrimeReference(uint64_t n);

// The root order M of a ring: 2N, or 4N for kConjugateInvariant.
uint64_t RootOrder(int log_degree, RingType ring);

// The `count` largest primes of exactly `bits` bits (2^(bits-1) < p < 2^bits)
// that are 1 mod `modulus` and not in `exclude`, in decreasing order.
// 2 <= bits <= 63 and modulus a power of two below 2^(bits-1); fails the test
// binary (abort) when fewer exist.
std::vector<uint64_t> FindNttPrimes(int bits, uint64_t modulus, int count,
                                    const std::vector<uint64_t>& exclude = {});

// The constructor's arguments, in its order, plus the settings a parameter
// reader applies afterwards (0 / -1 = keep the constructor's value).
template <typename T>
struct ParameterArgs {
  int log_degree = 0;
  double scale = 0;
  int max_residual_level = 0;
  std::vector<std::pair<int, int>> levels;
  std::vector<T> main, aux, terminal;
  std::pair<int, int> additional_base{0, 0};
  int default_num_aux = -1;
  RingType ring = kStandard;
  double max_log_pq = 0;          // SetMaxLogPQ when > 0
  int dense_hamming_weight = 0;   // SetDenseHammingWeight when > 0
  int sparse_hamming_weight = 0;  // SetSparseHammingWeight when > 0

  Parameter<T> Build() const;
};

// A set with `num_ter` terminal, `num_main` main and `num_aux` aux primes of
// `bits` bits over N = 2^log_degree, levels and short base as described at
// the top (the short base keeps `short_ter` terminal primes), base scale
// 2^bits, max residual level 1, all aux primes in the default key.
template <typename T>
ParameterArgs<T> ChainArgs(int log_degree, RingType ring, int bits, int num_ter, int num_main,
                           int num_aux, int short_ter);

// 30 for 32-bit words, 60 for 64-bit words: the prime size of every set.
template <typename T>
constexpr int kWidePrimeBits = sizeof(T) == 4 ? 30 : 60;

// Tiny: N = 8; 2 terminal, 3 main, 2 aux primes of 30 bits (32-bit words) or
// 60 bits (64-bit words); 4 levels; budget raised to 1000 bits; sparse
// weight 2.
template <typename T>
ParameterArgs<T> TinyArgs(RingType ring = kStandard);
// Mid: N = 2^12; 2 terminal, 6 main, 3 aux primes (30 or 60 bits); 7 levels;
// budget raised to the whole modulus plus 10 bits.
template <typename T>
ParameterArgs<T> MidArgs(RingType ring = kStandard);
// Realistic: N = 2^16; 60-bit words: 2 terminal, 16 main, 6 aux primes
// (1440 bits); 30-bit words: 4 terminal, 32 main, 8 aux primes (1320 bits);
// default budget 1730 bits.
template <typename T>
ParameterArgs<T> RealisticArgs(RingType ring = kStandard);

template <typename T>
Parameter<T> MakeTinyParameter(RingType ring = kStandard) {
  return TinyArgs<T>(ring).Build();
}
template <typename T>
Parameter<T> MakeMidParameter(RingType ring = kStandard) {
  return MidArgs<T>(ring).Build();
}
template <typename T>
Parameter<T> MakeRealisticParameter(RingType ring = kStandard) {
  return RealisticArgs<T>(ring).Build();
}

}  // namespace talvorn::testing
