// The bounded-sampling rule as inlinable templates over the byte source, so
// that the hot loops of the expansion call their stream without indirection.
// Both forms draw exactly the bytes and give exactly the values of
// SampleUniformRange.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "talvorn/prng/WipeInternal.h"

namespace talvorn::prng {

template <typename T>
struct UniformRule {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
  static constexpr int kBits = 8 * sizeof(T);

  // L = bit length of bound (0 for 0, kBits with the top bit set); each
  // attempt reads (L + 7) / 8 bytes and keeps the low L bits.
  explicit UniformRule(T bound)
      : bound(bound),
        bytes(static_cast<uint32_t>((std::bit_width(bound) + 7) / 8)),
        mask(std::bit_width(bound) == kBits ? ~T{0} : (T{1} << std::bit_width(bound)) - 1) {}

  // The value of one attempt from its `bytes` bytes, first byte least
  // significant; bytes past them are zero.
  T Value(const uint8_t* attempt) const {
    static_assert(std::endian::native == std::endian::little);
    T value = 0;
    std::memcpy(&value, attempt, bytes);
    return value & mask;
  }

  T bound;
  uint32_t bytes;
  T mask;
};

// out[0..n) uniform in [0, bound]; source(pointer, length) writes exactly
// length bytes and is called once per attempt, also with length 0.
template <typename T, typename Source>
void SampleUniformRangeWith(T* out, int32_t n, T bound, Source&& source) {
  const UniformRule<T> rule(bound);
  for (int32_t i = 0; i < n; ++i) {
    T value;
    do {
      uint8_t attempt[sizeof(T)] = {};
      source(attempt, uint64_t{rule.bytes});
      value = rule.Value(attempt);
    } while (value > bound);
    out[i] = value;
  }
}

// The same over stream.Squeeze(pointer, length), fetching the bytes of many
// attempts per call. It never fetches more than the attempts still certain to
// come (one per output left), so the stream ends where the one-attempt-at-a-
// time form leaves it. The fetched bytes are wiped before returning (the
// stream may be a secret one).
template <typename T, typename Stream>
void SampleUniformFromStream(T* out, int32_t n, T bound, Stream& stream) {
  const UniformRule<T> rule(bound);
  if (rule.bytes == 0) {
    std::fill(out, out + std::max(n, 0), T{0});
    return;
  }
  constexpr int32_t kAttemptsPerFetch = 256;
  uint8_t bytes[kAttemptsPerFetch * sizeof(T)];
  uint32_t used = 0, fetched = 0;
  for (int32_t i = 0; i < n; ++i) {
    T value;
    do {
      if (used == fetched) {
        fetched = static_cast<uint32_t>(std::min(n - i, kAttemptsPerFetch)) * rule.bytes;
        stream.Squeeze(bytes, fetched);
        used = 0;
      }
      value = rule.Value(bytes + used);
      used += rule.bytes;
    } while (value > bound);
    out[i] = value;
  }
  WipeBytes(bytes, sizeof(bytes));
}

}  // namespace talvorn::prng
