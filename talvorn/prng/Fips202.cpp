#include "talvorn/prng/Fips202.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "talvorn/prng/WipeInternal.h"

namespace talvorn::prng {
namespace {

constexpr uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Rho offsets, indexed by lane x + 5y.
constexpr int kRotations[25] = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};

// Pi: lane x + 5y moves to lane y + 5((2x + 3y) mod 5).
constexpr int kPiIndex[25] = {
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

constexpr uint8_t kShakeDomain = 0x1F;

// The permutation over the 25 lanes, in place. Fully unrolled inside a round
// so that the lanes live in registers.
void KeccakF1600(uint64_t lanes[25]) {
  uint64_t s[25];
  std::memcpy(s, lanes, sizeof(s));
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) s[x + y] ^= d;
    }
    uint64_t t[25];
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) t[kPiIndex[i]] = std::rotl(s[i], kRotations[i]);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        s[y + x] = t[y + x] ^ (~t[y + (x + 1) % 5] & t[y + (x + 2) % 5]);
      }
    }
    s[0] ^= kKeccakRoundConstants[round];
  }
  std::memcpy(lanes, s, sizeof(s));
  WipeBytes(s, sizeof(s));
}

uint8_t* StateBytes(KeccakState& state) {
  static_assert(std::endian::native == std::endian::little,
                "the byte view of the lanes assumes a little-endian host");
  return reinterpret_cast<uint8_t*>(state.lanes);
}

void KeccakAbsorb(KeccakState& state, uint32_t rate, const uint8_t* input, uint64_t input_len,
                  uint8_t domain) {
  if (input_len >= rate) {
    // This subsystem reports its one fatal error in the failure routine's form
    // without calling outside itself.
    std::cerr << "ERROR: KeccakAbsorb: input_len must be smaller than rate\n" << std::flush;
    std::exit(1);
  }
  std::memset(state.lanes, 0, sizeof(state.lanes));
  uint8_t* bytes = StateBytes(state);
  for (uint64_t j = 0; j < input_len; ++j) bytes[j] ^= input[j];
  bytes[input_len] ^= domain;
  bytes[rate - 1] ^= 0x80;
  state.position = rate;
}

void KeccakSqueeze(KeccakState& state, uint32_t rate, uint8_t* output, uint64_t output_len) {
  while (output_len > 0) {
    if (state.position == rate) {
      KeccakF1600(state.lanes);
      state.position = 0;
    }
    uint64_t k = std::min<uint64_t>(output_len, rate - state.position);
    std::memcpy(output, StateBytes(state) + state.position, k);
    output += k;
    output_len -= k;
    state.position += static_cast<uint32_t>(k);
  }
}

}  // namespace

KeccakState::~KeccakState() { WipeBytes(this, sizeof(*this)); }

void Shake128Absorb(KeccakState& state, const uint8_t* input, uint64_t input_len) {
  KeccakAbsorb(state, kShake128Rate, input, input_len, kShakeDomain);
}

void Shake256Absorb(KeccakState& state, const uint8_t* input, uint64_t input_len) {
  KeccakAbsorb(state, kShake256Rate, input, input_len, kShakeDomain);
}

void Shake128Squeeze(uint8_t* output, uint64_t output_len, KeccakState& state) {
  KeccakSqueeze(state, kShake128Rate, output, output_len);
}

void Shake256Squeeze(uint8_t* output, uint64_t output_len, KeccakState& state) {
  KeccakSqueeze(state, kShake256Rate, output, output_len);
}

void Shake128(uint8_t* output, uint64_t output_len, const uint8_t* input, uint64_t input_len) {
  KeccakState state;
  Shake128Absorb(state, input, input_len);
  Shake128Squeeze(output, output_len, state);
}

void Shake256(uint8_t* output, uint64_t output_len, const uint8_t* input, uint64_t input_len) {
  KeccakState state;
  Shake256Absorb(state, input, input_len);
  Shake256Squeeze(output, output_len, state);
}

}  // namespace talvorn::prng
