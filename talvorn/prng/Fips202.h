// SHAKE128 and SHAKE256 (FIPS 202) for inputs shorter than one rate block:
// one absorb resets the state and pads the whole input into a single block,
// then any number of output bytes is squeezed, in one call or in many.
#pragma once

#include <cstdint>

namespace talvorn::prng {

// The 1600-bit sponge state. Byte j of the state is byte j % 8 (least
// significant first) of lane j / 8; lane x + 5y as in FIPS 202. Plain value:
// copying copies the stream position. Wiped when destroyed. One state must
// not be used from two threads at once; distinct states are independent.
struct KeccakState {
  KeccakState() = default;
  KeccakState(const KeccakState&) = default;
  KeccakState& operator=(const KeccakState&) = default;
  ~KeccakState();

  uint64_t lanes[25] = {};
  // Bytes of the current output block already handed out; equal to the rate
  // right after an absorb (no output block computed yet).
  uint32_t position = 0;
};

inline constexpr uint32_t kShake128Rate = 168;
inline constexpr uint32_t kShake256Rate = 136;

// Resets `state` and absorbs input[0..input_len) as one padded block.
// input_len must be below the rate (168 resp. 136); otherwise the process
// ends with "ERROR: KeccakAbsorb: input_len must be smaller than rate".
void Shake128Absorb(KeccakState& state, const uint8_t* input, uint64_t input_len);
void Shake256Absorb(KeccakState& state, const uint8_t* input, uint64_t input_len);

// Writes the next output_len bytes of the stream of the last absorb. The bytes
// do not depend on how the output is split into calls; output_len 0 leaves
// the state unchanged. `state` must have absorbed with the same variant.
void Shake128Squeeze(uint8_t* output, uint64_t output_len, KeccakState& state);
void Shake256Squeeze(uint8_t* output, uint64_t output_len, KeccakState& state);

// One shot: the first output_len bytes of SHAKE(input); input_len as above.
void Shake128(uint8_t* output, uint64_t output_len, const uint8_t* input, uint64_t input_len);
void Shake256(uint8_t* output, uint64_t output_len, const uint8_t* input, uint64_t input_len);

// Policies that select one SHAKE variant for the seed expanders.
struct Shake128Ops {
  static constexpr uint32_t kRate = kShake128Rate;
  static void Absorb(KeccakState& state, const uint8_t* input, uint64_t input_len) {
    Shake128Absorb(state, input, input_len);
  }
  static void Squeeze(uint8_t* output, uint64_t output_len, KeccakState& state) {
    Shake128Squeeze(output, output_len, state);
  }
};

struct Shake256Ops {
  static constexpr uint32_t kRate = kShake256Rate;
  static void Absorb(KeccakState& state, const uint8_t* input, uint64_t input_len) {
    Shake256Absorb(state, input, input_len);
  }
  static void Squeeze(uint8_t* output, uint64_t output_len, KeccakState& state) {
    Shake256Squeeze(output, output_len, state);
  }
};

}  // namespace talvorn::prng
