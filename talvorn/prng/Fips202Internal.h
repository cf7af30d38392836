// The Keccak-f[1600] permutation and its round tables, shared by the sponge
// and the multi-lane permutations. Not installed.
#pragma once

#include <cstdint>

namespace talvorn::prng {

inline constexpr uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Rho offsets, indexed by lane x + 5y.
inline constexpr int kRotations[25] = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};

// Pi: lane x + 5y moves to lane y + 5((2x + 3y) mod 5).
inline constexpr int kPiIndex[25] = {
    0, 10, 20, 5, 15, 16, 1, 11, 21, 6, 7, 17, 2, 12, 22, 23, 8, 18, 3, 13, 14, 24, 9, 19, 4,
};

constexpr bool PiIndexMatchesFormula() {
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) {
      if (kPiIndex[x + 5 * y] != y + 5 * ((2 * x + 3 * y) % 5)) return false;
    }
  }
  return true;
}
static_assert(PiIndexMatchesFormula());

// Rho and pi in place follow the single 24-cycle of pi starting at lane 1:
// kPiChain.lane[i] is the lane that step i writes, kPiChain.rotation[i] the
// rho offset of the value it moves there (the offset of the lane it came
// from).
struct PiChain {
  int lane[24];
  int rotation[24];
};
constexpr PiChain MakePiChain() {
  PiChain chain{};
  int source = 1;
  for (int i = 0; i < 24; ++i) {
    chain.lane[i] = kPiIndex[source];
    chain.rotation[i] = kRotations[source];
    source = kPiIndex[source];
  }
  return chain;
}
inline constexpr PiChain kPiChain = MakePiChain();
static_assert(kPiChain.lane[23] == 1, "pi moves lanes 1..24 in one cycle");

// Keccak-f[1600] over the 25 lanes (lane x + 5y), in place: the AVX-512
// form where the CPU has AVX-512F, else the portable one (the definition,
// which the AVX-512 form matches word for word).
void KeccakF1600(uint64_t lanes[25]);
void KeccakF1600Portable(uint64_t lanes[25]);
void KeccakF1600Avx512(uint64_t lanes[25]);
// "avx512" or "portable": the form KeccakF1600 runs on this CPU.
const char* KeccakF1600BackendName();

}  // namespace talvorn::prng
