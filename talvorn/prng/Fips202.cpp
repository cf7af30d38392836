/*
 * Implements the Keccak-f[1600] permutation and the single-block SHAKE sponge on top of it. An
 * absorb zeroes the state, XORs in the padded input and sets position to the rate. Each squeeze
 * permutes whenever the current rate block is used up, then copies bytes from the byte view of the
 * lanes. The permutation goes through one function pointer, chosen on first use between the
 * AVX-512 and portable back-ends.
 */
#include "talvorn/prng/Fips202.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "talvorn/prng/CpuSupportInternal.h"
#include "talvorn/prng/Fips202Internal.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn::prng {
namespace {

// The SHAKE domain bits followed by the first padding bit, the byte FIPS 202 gives for SHAKE.
constexpr uint8_t kShakeDomain = 0x1F;

// kSourceLane[j]: the lane that pi moves to lane j.
struct InversePi {
  int lane[25];
};
constexpr InversePi MakeInversePi() {
  InversePi inverse{};
  for (int i = 0; i < 25; ++i) inverse.lane[kPiIndex[i]] = i;
  return inverse;
}
constexpr InversePi kSourceLane = MakeInversePi();

// One round from `in` to `out`, one output row at a time: theta's column
// parities first, then per row rho and pi into five temporaries and chi from
// them. Working by rows keeps a dozen values live instead of fifty.
inline void KeccakRound(const uint64_t in[25], uint64_t out[25], uint64_t round_constant) {
  uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = in[x] ^ in[x + 5] ^ in[x + 10] ^ in[x + 15] ^ in[x + 20];
#pragma GCC unroll 5
  // d[x] is theta's correction for column x: the parity of the column to its left XOR the parity
  // of the column to its right rotated by one.
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y = 0; y < 25; y += 5) {
    uint64_t b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int source = kSourceLane.lane[y + x];
      // Applies theta to the source lane, whose column is source % 5, then rho's rotation. The
      // result lands at output position y + x, which performs pi.
      b[x] = std::rotl(in[source] ^ d[source % 5], kRotations[source]);
    }
#pragma GCC unroll 5
    // Other rows still read from in after this row is written, so in and out must be distinct
    // buffers.
    for (int x = 0; x < 5; ++x) out[y + x] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  out[0] ^= round_constant;
}

uint8_t* StateBytes(KeccakState& state) {
  static_assert(std::endian::native == std::endian::little,
                "the byte view of the lanes assumes a little-endian host");
  // On a little-endian host, byte j of this view is byte j % 8 of lane j / 8, the layout the
  // header documents.
  return reinterpret_cast<uint8_t*>(state.lanes);
}

void KeccakAbsorb(KeccakState& state, uint32_t rate, const uint8_t* input, uint64_t input_len,
                  uint8_t domain) {
  if (input_len >= rate) {
    // This subsystem reports its one fatal error in the failure routine's form
    // without calling outside itself.
    std::cerr << "ERROR: KeccakAbsorb: input_len must be smaller than rate\n" << std::flush;
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::memset(state.lanes, 0, sizeof(state.lanes));
  uint8_t* bytes = StateBytes(state);
  // The state is zero, so XOR places the input. The domain byte follows the input and 0x80 ends
  // the block. Example: with input_len = rate - 1 both land in the last byte, which becomes 0x9F.
  for (uint64_t j = 0; j < input_len; ++j) bytes[j] ^= input[j];
  bytes[input_len] ^= domain;
  bytes[rate - 1] ^= 0x80;
  // Setting position to the rate makes the first squeeze permute before it reads any byte.
  state.position = rate;
}

void KeccakSqueeze(KeccakState& state, uint32_t rate, uint8_t* output, uint64_t output_len) {
  while (output_len > 0) {
    // Example: 200 bytes of SHAKE128 right after an absorb permute, copy 168 bytes, permute again
    // and copy 32, leaving position at 32.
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

// Rounds alternate between the lanes and a scratch copy.
void KeccakF1600Portable(uint64_t lanes[25]) {
  uint64_t scratch[25];
  // Two rounds per pass over 24 rounds end with the result back in lanes.
  for (int round = 0; round < 24; round += 2) {
    KeccakRound(lanes, scratch, kKeccakRoundConstants[round]);
    KeccakRound(scratch, lanes, kKeccakRoundConstants[round + 1]);
  }
  // scratch held an intermediate state, so it is wiped before returning.
  WipeBytes(scratch, sizeof(scratch));
}

namespace {

using Permutation = void (*)(uint64_t*);

// Chosen once; threads racing on the first call choose the same.
struct PermutationChoice {
  Permutation permute;
  const char* name;
};
const PermutationChoice& ChosenPermutation() {
  // A function-local static is initialised once even when first calls run concurrently; only
  // AVX-512 F decides the choice.
  static const PermutationChoice choice = CpuSupports(CpuFeature::kAvx512f)
                                              ? PermutationChoice{&KeccakF1600Avx512, "avx512"}
                                              : PermutationChoice{&KeccakF1600Portable, "portable"};
  return choice;
}

}  // namespace

void KeccakF1600(uint64_t lanes[25]) { ChosenPermutation().permute(lanes); }

const char* KeccakF1600BackendName() { return ChosenPermutation().name; }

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
  // The local state is wiped by its destructor when the call returns.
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
