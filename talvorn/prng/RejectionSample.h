// The vocabulary of seeded randomness: the 32-byte seed, the four stream
// generators that expand it, and the seed record that stands for a uniform
// polynomial carried as its seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace talvorn::prng {

// Every expander reads exactly this many bytes from the seed it is given.
inline constexpr size_t kSeedBytes = 32;

using Seed = std::array<uint8_t, kSeedBytes>;

// The stream generator of a seed. The values travel on the wire; no other
// value is valid, and the builders of generators refuse one.
//   kShake128   SHAKE128(seed)
//   kShake256   SHAKE256(seed)
//   kAes128Ctr  AES-128 counter mode, key = seed[0..16) XOR seed[16..32), counter from 0
//   kAes256Ctr  AES-256 counter mode, key = seed, counter from 0
enum Backend : int32_t {
  kShake128 = 0,
  kShake256 = 1,
  kAes128Ctr = 2,
  kAes256Ctr = 3,
};

// A uniform polynomial carried as its seed: the receiver rebuilds the words
// with the backend's expander, and both sides get the same words.
struct SeedInfo {
  Seed seed;
  Backend backend;

  bool operator==(const SeedInfo& other) const = default;
};

}  // namespace talvorn::prng
