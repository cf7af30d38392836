// The vocabulary of seeded randomness: the 32-byte seed, the four stream
// generators that expand it and the seed record that stands for a uniform
// polynomial carried as its seed; the one bounded-sampling rule of the
// library; and Prng, the client's random stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <variant>

#include "talvorn/prng/AesCtrDrbgExpander.h"
#include "talvorn/prng/ShakeExpanders.h"

namespace talvorn::prng {

// Every expander reads exactly this many bytes from the seed it is given.
inline constexpr size_t kSeedBytes = 32;
static_assert(ShakeExpander<Shake128Ops>::kSeedBytes == kSeedBytes &&
              AesCtrDrbgExpander<Aes128CtrDrbg>::kSeedBytes == kSeedBytes);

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
// Default-constructed: 32 zero bytes and kShake128.
struct SeedInfo {
  Seed seed{};
  Backend backend = kShake128;

  bool operator==(const SeedInfo& other) const = default;
};

// Writes exactly `length` bytes at the pointer.
using ByteSource = std::function<void(uint8_t* bytes, uint64_t length)>;

// out[0..n) uniform in [0, bound], by masked rejection: with L the bit length
// of bound (0 for bound 0, the word width with the top bit set), each attempt
// zeroes a word, asks the source for (L + 7) / 8 bytes (also when that is 0),
// reads them little-endian, keeps the low L bits and is rejected (its bytes
// stay consumed) when the value exceeds bound. The same bound and source give
// the same values for both words. n <= 0 neither writes nor calls the source;
// an empty source with n > 0 throws std::bad_function_call. For residues
// modulo q pass bound = q - 1. T is uint32_t or uint64_t.
template <typename T>
void SampleUniformRange(T* out, int32_t n, T bound, const ByteSource& source);

extern template void SampleUniformRange<uint32_t>(uint32_t*, int32_t, uint32_t, const ByteSource&);
extern template void SampleUniformRange<uint64_t>(uint64_t*, int32_t, uint64_t, const ByteSource&);

// The client's random stream: no generator, or one seed expander. The
// alternative index is the backend + 1:
//   0 empty (yields zeros), 1 SHAKE128, 2 SHAKE256, 3 AES-128-CTR, 4 AES-256-CTR.
// A build in place that throws leaves it valueless. Consecutive draws continue
// one stream. Not synchronised: one Prng must not be used from two threads.
class Prng {
 public:
  using Generator =
      std::variant<std::monostate, ShakeExpander<Shake128Ops>, ShakeExpander<Shake256Ops>,
                   AesCtrDrbgExpander<Aes128CtrDrbg>, AesCtrDrbgExpander<Aes256CtrDrbg>>;

  // Empty.
  Prng() = default;
  // Holds `generator` (an expander converts implicitly).
  explicit Prng(Generator generator) : generator_(std::move(generator)) {}

  // Builds alternative I in place from args (for an expander: the seed
  // pointer).
  template <size_t I, typename... Args>
  void Emplace(Args&&... args) {
    generator_.template emplace<I>(std::forward<Args>(args)...);
  }

  size_t Index() const { return generator_.index(); }
  bool IsValueless() const { return generator_.valueless_by_exception(); }

  // One word uniform in [0, bound], by the rule of SampleUniformRange over
  // the active expander's Squeeze; always 0 when empty. A valueless Prng
  // throws std::bad_variant_access ("std::visit: variant is valueless").
  // T is uint32_t or uint64_t.
  template <typename T>
  T SampleUniformWord(T bound);

  // out[0..n) as n calls of SampleUniformWord(bound) would give them, the
  // stream left where those calls leave it; fetches many attempts per
  // squeeze. n <= 0 draws nothing.
  template <typename T>
  void SampleUniformWords(T* out, int32_t n, T bound);

 private:
  Generator generator_;
};

extern template uint32_t Prng::SampleUniformWord<uint32_t>(uint32_t);
extern template uint64_t Prng::SampleUniformWord<uint64_t>(uint64_t);
extern template void Prng::SampleUniformWords<uint32_t>(uint32_t*, int32_t, uint32_t);
extern template void Prng::SampleUniformWords<uint64_t>(uint64_t*, int32_t, uint64_t);

}  // namespace talvorn::prng
