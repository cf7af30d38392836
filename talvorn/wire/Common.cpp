#include "talvorn/wire/Common.h"

#include <fmt/format.h>

#include <bit>
#include <climits>

#include "talvorn/core/Fail.h"

namespace talvorn {
namespace {

// 32-bit FNV-1a over values fed least significant byte first.
class Fnv1a32 {
 public:
  template <typename U>
  void Add(U value) {
    static_assert(std::is_integral_v<U>);
    auto bits = static_cast<std::make_unsigned_t<U>>(value);
    for (size_t i = 0; i < sizeof(U); ++i) {
      hash_ ^= static_cast<uint8_t>(bits >> (8 * i));
      hash_ *= 0x01000193u;
    }
  }
  uint32_t value() const { return hash_; }

 private:
  uint32_t hash_ = 0x811C9DC5u;
};

}  // namespace

template <typename T>
uint32_t ParameterSetId(const Parameter<T>& p) {
  Fnv1a32 h;
  h.Add<int32_t>(p.log_degree_);
  h.Add<int32_t>(static_cast<int32_t>(p.GetRingType()));
  h.Add<int32_t>(p.default_num_digits_);
  h.Add<int32_t>(p.default_num_aux_);
  h.Add<uint64_t>(std::bit_cast<uint64_t>(p.base_scale_));
  h.Add<int32_t>(p.MaxResidualLevel());
  h.Add<int32_t>(p.max_level_);
  h.Add<int32_t>(p.GetMaxKeySwitchAux());
  h.Add<uint8_t>(p.IsLevelSpecificKS() ? 1 : 0);
  h.Add<int32_t>(p.GetSecret(p.ResidualSecretId()).hamming_weight);
  h.Add<int32_t>(p.GetSecret(p.SparseSecretId()).hamming_weight);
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

template <typename T>
AxWire<T> SaveAxOrSeed(const DeviceVector<T>& a, const std::optional<prng::SeedInfo>& seed) {
  AxWire<T> wire;
  wire.seed = seed;
  if (!seed) CopyDeviceToHost(wire.full, a);
  if (wire.full.empty() != wire.seed.has_value()) {
    Fail("SaveAxOrSeed: exactly one of seed or full ax must be set");
  }
  return wire;
}

namespace {

template <typename T>
int64_t CheckedExpansionWords(const std::vector<T>& primes, int rows, int cols) {
  if (primes.empty() || rows < 1 || cols < 1) {
    Fail("LoadAxOrSeed: invalid shape for seed expansion");
  }
  return int64_t{rows} * int64_t{cols};
}

}  // namespace

template <typename T>
void LoadAxOrSeed(DeviceVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T>& wire, const ClientOps<T>& ops, const std::vector<T>& primes,
                  int rows, int cols) {
  if (wire.seed) {
    const int64_t words = CheckedExpansionWords(primes, rows, cols);
    if (words <= INT_MAX) {
      // Expanded in place: the destination takes exactly the expansion's size.
      dst.resize(static_cast<int>(words));
      ops.SampleSeededPolynomial(dst.data(), primes.data(), rows, cols, wire.seed->seed,
                                 wire.seed->backend);
    } else {
      // Too large for a device buffer: expanded on the host, and the copy
      // refuses the size.
      HostVector<T> expanded(static_cast<size_t>(words));
      ops.SampleSeededPolynomial(expanded.data(), primes.data(), rows, cols, wire.seed->seed,
                                 wire.seed->backend);
      CopyHostToDevice(dst, expanded);
    }
  } else {
    AssertExpectedSize(wire.full, rows, cols, "LoadAxOrSeed: ax");
    CopyHostToDevice(dst, wire.full);
  }
  dst_seed.reset();
}

template <typename T>
void LoadAxOrSeed(HostVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T>& wire, const ClientOps<T>& ops, const std::vector<T>& primes,
                  int rows, int cols) {
  if (wire.seed) {
    const int64_t words = CheckedExpansionWords(primes, rows, cols);
    dst.resize(static_cast<size_t>(words));
    ops.SampleSeededPolynomial(dst.data(), primes.data(), rows, cols, wire.seed->seed,
                               wire.seed->backend);
  } else {
    AssertExpectedSize(wire.full, rows, cols, "LoadAxOrSeed: ax");
    dst = wire.full;
  }
  dst_seed.reset();
}

template <typename T>
void AssertExpectedSize(const HostVector<T>& v, int rows, int cols, const char* label) {
  const int64_t expected = int64_t{rows} * int64_t{cols};
  if (expected < 0 || static_cast<uint64_t>(expected) != v.size()) {
    Fail(fmt::format("{}: size doesn't match np", label));
  }
}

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
  template void AssertExpectedSize<T>(const HostVector<T>&, int, int, const char*);

TALVORN_WIRE_COMMON_INSTANTIATE(uint32_t)
TALVORN_WIRE_COMMON_INSTANTIATE(uint64_t)

}  // namespace talvorn
