// Counter-mode keystream over AES-128 or AES-256: the CTR mode of NIST
// SP 800-38A with the whole 16-byte block as one big-endian counter.
#pragma once

#include <cstdint>

#include "talvorn/prng/Aes.h"

namespace talvorn::prng::aes_detail {

// The bytes E_K(c0) || E_K(c0 + 1) || E_K(c0 + 2) ..., c0 the initial counter,
// counting modulo 2^128. Blocks are computed a few at a time ahead of use; the
// bytes do not depend on how the stream is requested. Plain value without heap
// memory: a copy continues from the same position independently. Wiped when
// destroyed. One keystream must not be squeezed from two threads at once.
template <typename Cipher>
class AesCtrKeystream {
 public:
  // Blocks encrypted in one pass when the stream runs dry.
  static constexpr int kAheadBlocks = 8;

  // Expands key[0..Cipher::kKeyBytes); the counter starts at zero.
  explicit AesCtrKeystream(const uint8_t* key);

  // Copies the round keys of `cipher` (no key expansion); the counter starts
  // at counter[0..16).
  AesCtrKeystream(const Cipher& cipher, const uint8_t* counter);

  AesCtrKeystream(const AesCtrKeystream&) = default;
  AesCtrKeystream& operator=(const AesCtrKeystream&) = default;
  ~AesCtrKeystream();

  // Writes the next `len` keystream bytes; len 0 computes and changes nothing.
  void Squeeze(uint8_t* out, uint64_t len);

  // The round keys, for starting further keystreams under the same key.
  const Cipher& GetCipher() const { return cipher_; }

  // Adds 1 to the counter of the next block to be computed: the rest of the
  // current block is still handed out, then the stream skips one block.
  void IncrementCounter();

  // The counter of the next keystream block, byte 15 least significant.
  const uint8_t* Counter() const { return counter_; }

 private:
  void Refill();

  Cipher cipher_;
  uint8_t counter_[16] = {};
  // ahead_[16 i ..) = E_K(counter_ + i - next_) for next_ <= i < filled_; the
  // block before next_ is the current one, of which position_ bytes are used.
  uint8_t ahead_[16 * kAheadBlocks] = {};
  int32_t next_ = 0;
  int32_t filled_ = 0;
  uint64_t position_ = 16;
};

extern template class AesCtrKeystream<Aes128>;
extern template class AesCtrKeystream<Aes256>;

}  // namespace talvorn::prng::aes_detail
