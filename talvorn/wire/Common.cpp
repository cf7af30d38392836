/*
 * Computes the parameter-set fingerprint by feeding parameter fields through a 32-bit FNV-1a
 * hasher, and moves the A polynomial of a ciphertext or key between a live buffer and its
 * transport form. Sending keeps either the seed or a copy of every word. Receiving either expands
 * the seed through ops.SampleSeededPolynomial into rows x cols words, or checks the full words'
 * count against rows x cols and copies them. Both receiving paths clear the destination's seed.
 * Received words either sit in their own vector or point at lent archive bytes, which are
 * byte-swapped after copying when reversed_ is set.
 */
#include "talvorn/wire/Common.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "talvorn/core/DeviceVectorInternal.h"
#include "talvorn/core/Fail.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/wire/WireWordsInternal.h"

namespace talvorn {
namespace {

// 32-bit FNV-1a over values fed least significant byte first.
class Fnv1a32 {
 public:
  // Each value is reinterpreted bit for bit as its unsigned type, so an int32_t of -1 feeds four
  // 0xFF bytes. Bytes go in from bit 0 upward, and the multiply wraps modulo 2^32.
  template <typename U>
  void Add(U value) {
    static_assert(std::is_integral_v<U>);
    auto bits = static_cast<std::make_unsigned_t<U>>(value);
    for (size_t i = 0; i < sizeof(U); ++i) {
      // XOR before multiply is the 1a order; the other order gives a different hash that the
      // evaluator would not reproduce.
      hash_ ^= static_cast<uint8_t>(bits >> (8 * i));
      hash_ *= 0x01000193u;
    }
  }
  uint32_t value() const { return hash_; }

 private:
  uint32_t hash_ = 0x811C9DC5u;
};

}  // namespace

// The order of the Add calls and each value's width make up the fingerprint. Reordering them,
// changing a width or changing a cast changes every id, and FromPayload then rejects records from
// peers that compute the old function.
template <typename T>
uint32_t ParameterSetId(const Parameter<T>& p) {
  Fnv1a32 h;
  h.Add<int32_t>(p.log_degree_);
  h.Add<int32_t>(static_cast<int32_t>(p.GetRingType()));
  h.Add<int32_t>(p.default_num_digits_);
  h.Add<int32_t>(p.default_num_aux_);
  // The double is hashed by its bit pattern, not its value, so 0.0 and -0.0 feed different bytes.
  h.Add<uint64_t>(std::bit_cast<uint64_t>(p.base_scale_));
  h.Add<int32_t>(p.MaxResidualLevel());
  h.Add<int32_t>(p.max_level_);
  h.Add<int32_t>(p.GetMaxKeySwitchAux());
  // This is the only field hashed as one byte; the rest are 4 or 8 bytes wide.
  h.Add<uint8_t>(p.IsLevelSpecificKS() ? 1 : 0);
  h.Add<int32_t>(p.GetSecret(p.ResidualSecretId()).hamming_weight);
  h.Add<int32_t>(p.GetSecret(p.SparseSecretId()).hamming_weight);
  // Primes go in at width T, so the same prime values feed 4 bytes each under u32 parameters and 8
  // bytes each under u64.
  for (T prime : p.main_primes_) h.Add<T>(prime);
  for (T prime : p.terminal_primes_) h.Add<T>(prime);
  for (T prime : p.aux_primes_) h.Add<T>(prime);
  for (const auto& [num_main, num_ter] : p.level_configs_) {
    h.Add<int32_t>(num_main);
    h.Add<int32_t>(num_ter);
  }
  h.Add<int32_t>(p.additional_base_.first);
  h.Add<int32_t>(p.additional_base_.second);
  return h.value();
}

// There are two sources. With no lent bytes, the words come from own_ as stored. With lent bytes,
// the raw bytes are copied into out and swapped there when reversed_ is set, so the lent buffer is
// left as it was.
template <typename T>
void ReceivedWords<T>::CopyTo(T* out) const {
  if (bytes_ == nullptr) {
    std::copy_n(own_.data(), count_, out);
    return;
  }
  // An empty lent range returns before memcpy, so a possibly null data pointer of an empty
  // destination never reaches it.
  if (count_ == 0) return;
  std::memcpy(out, bytes_, count_ * sizeof(T));
  if (reversed_) detail::ReverseWordBytes(out, count_);
}

// The device buffer is sized through detail::ToBufferSize of the word count, and then all
// src.size() words are copied in; the host form below resizes to the count directly.
template <typename T>
void CopyWords(DeviceVector<T>& dst, const ReceivedWords<T>& src) {
  dst.resize(detail::ToBufferSize(src.size()));
  src.CopyTo(dst.data());
}

template <typename T>
void CopyWords(HostVector<T>& dst, const ReceivedWords<T>& src) {
  dst.resize(src.size());
  src.CopyTo(dst.data());
}

// Builds the HostVector form of the record; SaveAxOrSeedAs runs the same logic for any record word
// vector.
template <typename T>
AxWire<T> SaveAxOrSeed(const DeviceVector<T>& a, const std::optional<prng::SeedInfo>& seed) {
  return SaveAxOrSeedAs<HostVector<T>>(a, seed);
}

// With a seed, a is never read and full stays empty; without one, every word of a is copied. The
// check then fails only when there is no seed and a is empty: full.empty() is true, has_value() is
// false, and the two differ.
template <typename WordVector, typename T>
AxWire<T, WordVector> SaveAxOrSeedAs(const DeviceVector<T>& a,
                                     const std::optional<prng::SeedInfo>& seed) {
  AxWire<T, WordVector> wire;
  wire.seed = seed;
  if (!seed) AssignWords(wire.full, a);
  if (wire.full.empty() != wire.seed.has_value()) {
    Fail("SaveAxOrSeed: exactly one of seed or full ax must be set");
  }
  return wire;
}

namespace {

// Both factors are positive ints, so their 64-bit product is below 2^62 and cannot overflow.
template <typename T>
int64_t CheckedExpansionWords(const std::vector<T>& primes, int rows, int cols) {
  if (primes.empty() || rows < 1 || cols < 1) {
    Fail("LoadAxOrSeed: invalid shape for seed expansion");
  }
  return int64_t{rows} * int64_t{cols};
}

// rows and cols are not range-checked by callers here. A negative product such as rows -1 and cols
// 8 (-8) fails before the unsigned cast could turn it into a huge count, and a zero product
// expects an empty vector.
void AssertExpectedWordCount(uint64_t count, int rows, int cols, const char* label) {
  const int64_t expected = int64_t{rows} * int64_t{cols};
  if (expected < 0 || static_cast<uint64_t>(expected) != count) {
    Fail(fmt::format("{}: size doesn't match np", label));
  }
}

}  // namespace

// Uses the HostVector record and prng::HardwareThreads() as the thread count.
template <typename T>
void LoadAxOrSeed(DeviceVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T>& wire, const ClientOps<T>& ops, const std::vector<T>& primes,
                  int rows, int cols) {
  LoadAxOrSeed<T, HostVector<T>>(dst, dst_seed, wire, ops, primes, rows, cols,
                                 prng::HardwareThreads());
}

template <typename T, typename WordVector>
void LoadAxOrSeed(DeviceVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T, WordVector>& wire, const ClientOps<T>& ops,
                  const std::vector<T>& primes, int rows, int cols, int32_t threads) {
  if (wire.seed) {
    const int64_t words = CheckedExpansionWords(primes, rows, cols);
    // The int bound matches the int that dst.resize takes. For example, rows 30 and cols 65536
    // give 1,966,080 words, which takes the in-place branch.
    if (words <= INT_MAX) {
      // Expanded in place: the destination takes exactly the expansion's size.
      dst.resize(static_cast<int>(words));
      ops.SampleSeededPolynomial(dst.data(), primes.data(), rows, cols, wire.seed->seed,
                                 wire.seed->backend, threads);
    } else {
      // Too large for a device buffer: expanded on the host, and the copy
      // refuses the size.
      HostVector<T> expanded(static_cast<size_t>(words));
      ops.SampleSeededPolynomial(expanded.data(), primes.data(), rows, cols, wire.seed->seed,
                                 wire.seed->backend, threads);
      CopyHostToDevice(dst, expanded);
    }
  } else {
    // The shape is checked before dst is resized, so a mismatched record fails with dst untouched.
    AssertExpectedSize(wire.full, rows, cols, "LoadAxOrSeed: ax");
    CopyWords(dst, wire.full);
  }
  // The seed is cleared on every path, so after loading the object holds A's words and no seed,
  // even when the record carried one.
  dst_seed.reset();
}

template <typename T>
void LoadAxOrSeed(HostVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T>& wire, const ClientOps<T>& ops, const std::vector<T>& primes,
                  int rows, int cols) {
  LoadAxOrSeed<T, HostVector<T>>(dst, dst_seed, wire, ops, primes, rows, cols,
                                 prng::HardwareThreads());
}

// Same as the device form, but with no int split: the host vector is resized to the full 64-bit
// count.
template <typename T, typename WordVector>
void LoadAxOrSeed(HostVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T, WordVector>& wire, const ClientOps<T>& ops,
                  const std::vector<T>& primes, int rows, int cols, int32_t threads) {
  if (wire.seed) {
    const int64_t words = CheckedExpansionWords(primes, rows, cols);
    dst.resize(static_cast<size_t>(words));
    ops.SampleSeededPolynomial(dst.data(), primes.data(), rows, cols, wire.seed->seed,
                               wire.seed->backend, threads);
  } else {
    AssertExpectedSize(wire.full, rows, cols, "LoadAxOrSeed: ax");
    CopyWords(dst, wire.full);
  }
  dst_seed.reset();
}

// Both overloads reduce to the same count check, so a HostVector and lent ReceivedWords are judged
// identically.
template <typename T>
void AssertExpectedSize(const HostVector<T>& v, int rows, int cols, const char* label) {
  AssertExpectedWordCount(v.size(), rows, cols, label);
}

template <typename T>
void AssertExpectedSize(const ReceivedWords<T>& v, int rows, int cols, const char* label) {
  AssertExpectedWordCount(v.size(), rows, cols, label);
}

// Instantiates the threaded loaders for a record word vector, here both HostVector and
// ReceivedWords.
#define TALVORN_WIRE_COMMON_INSTANTIATE_LOAD(T, W)                                   \
  template void LoadAxOrSeed<T, W>(DeviceVector<T>&, std::optional<prng::SeedInfo>&, \
                                   const AxWire<T, W>&, const ClientOps<T>&,         \
                                   const std::vector<T>&, int, int, int32_t);        \
  template void LoadAxOrSeed<T, W>(HostVector<T>&, std::optional<prng::SeedInfo>&,   \
                                   const AxWire<T, W>&, const ClientOps<T>&,         \
                                   const std::vector<T>&, int, int, int32_t);
#define TALVORN_WIRE_COMMON_INSTANTIATE(T)                                                         \
  template uint32_t ParameterSetId<T>(const Parameter<T>&);                                        \
  template struct AxWire<T>;                                                                       \
  template AxWire<T> SaveAxOrSeed<T>(const DeviceVector<T>&,                                       \
                                     const std::optional<prng::SeedInfo>&);                        \
  template void LoadAxOrSeed<T>(DeviceVector<T>&, std::optional<prng::SeedInfo>&,                  \
                                const AxWire<T>&, const ClientOps<T>&, const std::vector<T>&, int, \
                                int);                                                              \
  template void LoadAxOrSeed<T>(HostVector<T>&, std::optional<prng::SeedInfo>&, const AxWire<T>&,  \
                                const ClientOps<T>&, const std::vector<T>&, int, int);             \
  template void AssertExpectedSize<T>(const HostVector<T>&, int, int, const char*);                \
  template class ReceivedWords<T>;                                                                 \
  template void CopyWords<T>(DeviceVector<T>&, const ReceivedWords<T>&);                           \
  template void CopyWords<T>(HostVector<T>&, const ReceivedWords<T>&);                             \
  template void AssertExpectedSize<T>(const ReceivedWords<T>&, int, int, const char*);             \
  template AxWire<T, SentWords<T>> SaveAxOrSeedAs<SentWords<T>, T>(                                \
      const DeviceVector<T>&, const std::optional<prng::SeedInfo>&);                               \
  TALVORN_WIRE_COMMON_INSTANTIATE_LOAD(T, HostVector<T>)                                           \
  TALVORN_WIRE_COMMON_INSTANTIATE_LOAD(T, ReceivedWords<T>)

TALVORN_WIRE_COMMON_INSTANTIATE(uint32_t)
TALVORN_WIRE_COMMON_INSTANTIATE(uint64_t)

}  // namespace talvorn
