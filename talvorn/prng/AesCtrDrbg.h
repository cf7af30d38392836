// Seeded AES counter-mode generators: a 32-byte seed becomes the key and the
// keystream runs from the all-zero counter. Plain counter mode: no derivation
// function, no key update, no reseeding.
#pragma once

#include <array>
#include <cstdint>

#include "talvorn/prng/Aes.h"
#include "talvorn/prng/AesCtrCore.h"

namespace talvorn::prng {

// AES-128 under key = seed[0..16) XOR seed[16..32). Copies continue
// independently; not safe for concurrent squeezing.
class Aes128CtrDrbg {
 public:
  using Cipher = Aes128;

  // The AES-128 key of a 32-byte seed: its two halves XORed byte by byte.
  static std::array<uint8_t, 16> Fold(const uint8_t* seed);

  // Reads seed[0..32).
  explicit Aes128CtrDrbg(const uint8_t* seed);

  void Squeeze(uint8_t* out, uint64_t len) { keystream_.Squeeze(out, len); }
  const Cipher& GetCipher() const { return keystream_.GetCipher(); }

 private:
  aes_detail::AesCtrKeystream<Aes128> keystream_;
};

// AES-256 under key = the 32 seed bytes as they are.
class Aes256CtrDrbg {
 public:
  using Cipher = Aes256;

  // Reads seed[0..32).
  explicit Aes256CtrDrbg(const uint8_t* seed) : keystream_(seed) {}

  void Squeeze(uint8_t* out, uint64_t len) { keystream_.Squeeze(out, len); }
  const Cipher& GetCipher() const { return keystream_.GetCipher(); }

 private:
  aes_detail::AesCtrKeystream<Aes256> keystream_;
};

}  // namespace talvorn::prng
