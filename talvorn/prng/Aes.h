// AES-128 and AES-256 block encryption (FIPS 197), encryption direction only,
// in a constant-time bitsliced form: no table look-ups and no branches on key
// or data, so neither the key schedule nor the rounds leak through the cache.
#pragma once

#include <cstdint>

namespace talvorn::prng {

// The expanded key of one AES variant: KeyBytes 16 (AES-128, 10 rounds) or 32
// (AES-256, 14 rounds). Plain value without heap memory; copying copies the
// round keys without a new key expansion. Wiped when destroyed. Const methods
// only read the round keys, so threads may share one cipher.
template <int KeyBytes>
class AesCipher {
  static_assert(KeyBytes == 16 || KeyBytes == 32, "AES-128 or AES-256 only");

 public:
  static constexpr int kKeyBytes = KeyBytes;
  static constexpr int kRounds = KeyBytes == 16 ? 10 : 14;
  static constexpr int kRoundKeyBytes = 16 * (kRounds + 1);

  // Expands key[0..kKeyBytes) with the FIPS 197 key schedule. Any key is
  // accepted, the all-zero key included.
  explicit AesCipher(const uint8_t* key);
  AesCipher(const AesCipher&) = default;
  AesCipher& operator=(const AesCipher&) = default;
  ~AesCipher();

  // out[0..16) = AES(in[0..16)); in and out may be the same buffer.
  void EncryptBlock(const uint8_t* in, uint8_t* out) const;

  // Encrypts `blocks` consecutive 16-byte blocks (electronic code book);
  // in == out is allowed, other overlaps are not. blocks <= 0 writes nothing.
  void EncryptBlocks(const uint8_t* in, uint8_t* out, int64_t blocks) const;

  // The FIPS 197 key schedule: 4 * (kRounds + 1) words stored word after
  // word, each word's four bytes in key order.
  const uint8_t* RoundKeys() const { return round_keys_; }

 private:
  uint8_t round_keys_[kRoundKeyBytes];
  // Each round key in the bit-plane layout of the bitsliced rounds (8 planes
  // of 64 bits, the key repeated for four blocks), with the S-box constant
  // 0x63 folded into every round key after the first.
  uint64_t sliced_keys_[8 * (kRounds + 1)];
};

using Aes128 = AesCipher<16>;
using Aes256 = AesCipher<32>;

extern template class AesCipher<16>;
extern template class AesCipher<32>;

}  // namespace talvorn::prng
