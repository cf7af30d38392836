// The process-wide random device, fresh seeds, and the sampling of distinct
// positions and of extended secrets.
#include "talvorn/client/Random.h"

#include <fmt/format.h>

#include <mutex>

#include "talvorn/client/SensitiveBuffer.h"
#include "talvorn/client/UserInterfaceInternal.h"
#include "talvorn/core/Fail.h"

namespace talvorn {

std::random_device Random::gen_("default");

namespace {

// Guards Random::gen_: key holders on different threads may draw seeds at
// the same time.
std::mutex g_gen_mutex;

// The pool lo..hi of a partial Fisher-Yates shuffle, as offsets from lo, kept
// for the positions a draw has moved only (every other position p still
// holds p): memory grows with the number of draws, not with the range. An
// open-addressing table of at most `draws` entries, at most half full; its
// storage is wiped when freed, since the positions drawn become a secret.
class MovedPositions {
 public:
  explicit MovedPositions(int draws) : slots_(TableSize(draws)), mask_(slots_.size() - 1) {}

  int64_t ValueAt(uint64_t position) const {
    const Slot& slot = slots_[Find(position)];
    return slot.position_plus_one == 0 ? static_cast<int64_t>(position) : slot.offset;
  }

  void Set(uint64_t position, int64_t offset) {
    Slot& slot = slots_[Find(position)];
    slot.position_plus_one = position + 1;
    slot.offset = offset;
  }

 private:
  struct Slot {
    uint64_t position_plus_one;  // 0: empty
    int64_t offset;
  };

  static size_t TableSize(int draws) {
    size_t size = 2;
    while (size < 2 * static_cast<size_t>(draws)) size *= 2;
    return size;
  }

  // The slot that holds `position`, or the empty one where it would go.
  size_t Find(uint64_t position) const {
    size_t i = static_cast<size_t>((position * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    while (slots_[i].position_plus_one != 0 && slots_[i].position_plus_one != position + 1) {
      i = (i + 1) & mask_;
    }
    return i;
  }

  SensitiveBuffer<std::vector<Slot>> slots_;
  size_t mask_;
};

}  // namespace

namespace client_internal {

prng::Seed GenerateSeed() {
  uint64_t words[4];
  {
    std::lock_guard<std::mutex> lock(g_gen_mutex);
    for (uint64_t& w : words) {
      const uint64_t high = static_cast<uint32_t>(Random::gen_());
      const uint64_t low = static_cast<uint32_t>(Random::gen_());
      w = (high << 32) + low;
    }
  }
  prng::Seed seed;
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) {
      seed[8 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    }
  }
  volatile uint64_t* wipe = words;
  for (int i = 0; i < 4; ++i) {
    wipe[i] = 0;
  }
  return seed;
}

}  // namespace client_internal

template <typename V, typename Rng>
void Random::SampleWithoutReplacement(V* out, int k, V lo, V hi, Rng& rng) {
  const int64_t n = static_cast<int64_t>(hi) - static_cast<int64_t>(lo) + 1;
  if (n < k) {
    Fail(fmt::format(
        "SampleWithoutReplacement: cannot draw {} distinct values from the {} values of [{}, {}]",
        k, n, lo, hi));
  }
  if (k <= 0) {
    return;
  }
  MovedPositions moved(k);
  for (int i = 0; i < k; ++i) {
    const uint32_t r = rng.template SampleUniformWord<uint32_t>(static_cast<uint32_t>(n - 1 - i));
    // Draw i takes position i + r; position i, never read again, is not
    // written back.
    const uint64_t taken = static_cast<uint64_t>(i) + r;
    const int64_t value = moved.ValueAt(static_cast<uint64_t>(i));
    out[i] = static_cast<V>(static_cast<int64_t>(lo) + moved.ValueAt(taken));
    moved.Set(taken, value);
  }
}

template <typename Rng>
std::vector<int8_t> Random::ExtendSecret(std::span<const int8_t> s, int extra_weight, Rng& rng) {
  const size_t n = s.size();
  if (n < 2 || (n & (n - 1)) != 0) {
    Fail("ExtendSecret: degree N must be a power of two >= 2");
  }
  if (n > (size_t{1} << 30) - 1) {
    Fail("ExtendSecret: doubled degree 2N must be representable as int");
  }
  int weight = 0;
  for (int8_t c : s) {
    if (c < -1 || c > 1) {
      Fail("ExtendSecret: input coefficients must be ternary");
    }
    weight += c != 0;
  }
  const int degree = static_cast<int>(n);
  if (!(weight <= extra_weight && extra_weight <= degree - weight)) {
    Fail("ExtendSecret: total Hamming weight must satisfy 2H <= H + H' <= N");
  }
  std::vector<int8_t> out(2 * n, 0);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = s[i];
  }
  if (extra_weight > 0) {
    SensitiveBuffer<std::vector<int>> positions(static_cast<size_t>(extra_weight));
    SampleWithoutReplacement<int>(positions.data(), extra_weight, 0, degree - 1, rng);
    SensitiveBuffer<std::vector<unsigned>> signs(static_cast<size_t>(extra_weight));
    for (unsigned& sign : signs) {
      sign = rng.template SampleUniformWord<uint32_t>(1);
    }
    for (int i = 0; i < extra_weight; ++i) {
      out[2 * static_cast<size_t>(positions[i]) + 1] = signs[i] == 0 ? 1 : -1;
    }
  }
  return out;
}

template void Random::SampleWithoutReplacement<int, prng::Prng>(int*, int, int, int, prng::Prng&);
template std::vector<int8_t> Random::ExtendSecret<prng::Prng>(std::span<const int8_t>, int,
                                                              prng::Prng&);

}  // namespace talvorn
