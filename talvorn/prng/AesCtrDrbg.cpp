#include "talvorn/prng/AesCtrDrbg.h"

#include "talvorn/prng/WipeInternal.h"

namespace talvorn::prng {
namespace {

// The folded key of `seed`, wiped when the generator has expanded it.
struct FoldedKey {
  explicit FoldedKey(const uint8_t* seed) : bytes(Aes128CtrDrbg::Fold(seed)) {}
  ~FoldedKey() { WipeBytes(bytes.data(), bytes.size()); }
  std::array<uint8_t, 16> bytes;
};

}  // namespace

std::array<uint8_t, 16> Aes128CtrDrbg::Fold(const uint8_t* seed) {
  std::array<uint8_t, 16> key;
  for (int i = 0; i < 16; ++i) key[i] = seed[i] ^ seed[16 + i];
  return key;
}

Aes128CtrDrbg::Aes128CtrDrbg(const uint8_t* seed) : keystream_(FoldedKey(seed).bytes.data()) {}

}  // namespace talvorn::prng
