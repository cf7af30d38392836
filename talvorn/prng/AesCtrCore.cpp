/*
 * Turns a cipher into a counter-mode keystream. Squeeze hands out bytes from the ahead_ buffer.
 * Refill fills that buffer by writing consecutive counter blocks and encrypting them in place. A
 * long request that finds the buffer empty has its counters encrypted straight into the output
 * instead. Between calls counter_ holds the counter of the next block to be handed out, so both
 * paths and IncrementCounter continue from the same place.
 */
#include "talvorn/prng/AesCtrCore.h"

#include <algorithm>
#include <cstring>

#include "talvorn/prng/WipeInternal.h"

namespace talvorn::prng::aes_detail {
namespace {

// counter += n modulo 2^128, big-endian.
void AddToCounter(uint8_t counter[16], uint64_t n) {
  // Adds n from the least significant byte; the next addend is the rest of n plus the carry.
  // Example: ...00 FF plus 1 gives 0x100 at byte 15, which stores 00 and carries 1, so byte 14
  // becomes 01. A carry out of byte 0 is dropped, which wraps modulo 2^128.
  for (int i = 15; i >= 0 && n != 0; --i) {
    uint64_t sum = counter[i] + (n & 0xFF);
    counter[i] = static_cast<uint8_t>(sum);
    n = (n >> 8) + (sum >> 8);
  }
}

// Writes the counter blocks counter, counter + 1, ... (blocks of them) to out
// and advances counter past them.
void WriteCounters(uint8_t counter[16], uint8_t* out, int64_t blocks) {
  for (int64_t i = 0; i < blocks; ++i) {
    std::memcpy(out + 16 * i, counter, 16);
    AddToCounter(counter, 1);
  }
}

}  // namespace

template <typename Cipher>
AesCtrKeystream<Cipher>::AesCtrKeystream(const uint8_t* key) : cipher_(key) {}

template <typename Cipher>
AesCtrKeystream<Cipher>::AesCtrKeystream(const Cipher& cipher, const uint8_t* counter)
    : cipher_(cipher) {
  std::memcpy(counter_, counter, 16);
}

template <typename Cipher>
AesCtrKeystream<Cipher>::~AesCtrKeystream() {
  WipeBytes(counter_, sizeof(counter_));
  WipeBytes(ahead_, sizeof(ahead_));
}

template <typename Cipher>
void AesCtrKeystream<Cipher>::Refill() {
  uint8_t counter[16];
  std::memcpy(counter, counter_, 16);
  // Works on a copy, so counter_ stays at the first buffered block and moves one step each time
  // Squeeze takes a block.
  WriteCounters(counter, ahead_, kAheadBlocks);
  cipher_.EncryptBlocks(ahead_, ahead_, kAheadBlocks);
  next_ = 0;
  filled_ = kAheadBlocks;
}

template <typename Cipher>
void AesCtrKeystream<Cipher>::Squeeze(uint8_t* out, uint64_t len) {
  while (len > 0) {
    if (position_ == 16) {
      if (next_ == filled_) {
        // Whole blocks go straight into the output.
        uint64_t whole = len / 16;
        // With nothing buffered and at least kAheadBlocks whole blocks wanted, the output skips
        // the buffer copy; counter_ advances by the same count, so the bytes match the buffered
        // path. Example: 200 bytes from a fresh stream take 12 blocks here, then the last 8 bytes
        // come from a refill starting at c0 + 12.
        if (whole >= static_cast<uint64_t>(kAheadBlocks)) {
          WriteCounters(counter_, out, static_cast<int64_t>(whole));
          cipher_.EncryptBlocks(out, out, static_cast<int64_t>(whole));
          out += 16 * whole;
          len -= 16 * whole;
          continue;
        }
        Refill();
      }
      ++next_;
      AddToCounter(counter_, 1);
      position_ = 0;
    }
    uint64_t k = std::min<uint64_t>(len, 16 - position_);
    // next_ was just advanced, so the current block sits at index next_ - 1.
    std::memcpy(out, ahead_ + 16 * (next_ - 1) + position_, k);
    out += k;
    len -= k;
    position_ += k;
  }
}

template <typename Cipher>
void AesCtrKeystream<Cipher>::IncrementCounter() {
  // The next take then refills from the raised counter. position_ is untouched, so the current
  // block's remaining bytes still come out first.
  filled_ = next_;  // blocks computed ahead belong to the old counter
  AddToCounter(counter_, 1);
}

template class AesCtrKeystream<Aes128>;
template class AesCtrKeystream<Aes256>;

}  // namespace talvorn::prng::aes_detail
