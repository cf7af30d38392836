// Pieces of the bitsliced AES that tests check on their own.
#pragma once

#include <cstdint>

namespace talvorn::prng {

// The AES S-box applied to each byte of w, in constant time (the bitsliced
// circuit of the rounds).
uint32_t AesSubWord(uint32_t w);

}  // namespace talvorn::prng
