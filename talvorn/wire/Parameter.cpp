/*
 * Converts a parameter set to and from its transport record, and writes or reads that record's
 * binary archive. ToPayload copies the set's fields into a ParameterWire. It stores the base scale
 * as its exponent and the residual secret's bit budget as Q16.16, and it refuses sets whose secret
 * weights a receiver would not apply. FromPayload range-checks the small header bytes and rebuilds
 * a Parameter through its constructor and setters. It then compares the rebuilt set's
 * ParameterSetId with the sent id, so a record only yields a set that matches it. Only the
 * uint32_t and uint64_t word types are instantiated.
 */
#include "talvorn/wire/Parameter.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <vector>

#include "talvorn/core/Fail.h"

namespace talvorn {
namespace {

// The sparse weight a freshly built set has, and so the one a receiver holds
// when it applies the dense weight.
constexpr int kInitialSparseWeight = 32;

// log2 of a base scale that is exactly 2^k, 0 <= k <= 63.
int LogOfPowerOfTwoScale(double scale) {
  // Range first: converting a negative, NaN or too large double is undefined.
  if (!(scale >= 0.0 && scale < 0x1p64)) Fail("ToPayload: base_scale_ must be a power of two");
  // The cast truncates toward zero, and the round-trip comparison below catches any fraction: 2.5
  // gives c = 2, and 2.0 != 2.5 fails.
  const auto c = static_cast<uint64_t>(scale);
  // Exactly one set bit means a power of two: 8 = 0b1000 passes, 12 = 0b1100 fails, and 0.0 (no
  // bits) fails.
  if (static_cast<double>(c) != scale || std::popcount(c) != 1) {
    Fail("ToPayload: base_scale_ must be a power of two");
  }
  // For a single-bit value the trailing zero count is the exponent, e.g. 2^40 gives 40, which
  // FromPayload turns back into ldexp(1, 40).
  return std::countr_zero(c);
}

}  // namespace

uint32_t PackMaxLogPq(double bits) {
  // Written negated so NaN fails as well, since every comparison with NaN is false.
  if (!(bits >= 0.0 && bits < 65536.0)) Fail("PackMaxLogPq: value out of Q16.16 range");
  // Below 2^32 + 1 before rounding, so the 64-bit result is exact.
  const long long packed = std::llround(bits * 65536.0);
  // Inputs just under 65536 can still round up to 2^32: 65535.99999999 x 65536 rounds to
  // 4294967296, one above UINT32_MAX, so the range check on the input alone is not enough.
  if (packed > static_cast<long long>(UINT32_MAX)) Fail("PackMaxLogPq: value out of Q16.16 range");
  return static_cast<uint32_t>(packed);
}

template <typename T>
ParameterWire<T> ToPayload(const Parameter<T>& p, bool has_level_split, int level_split_first,
                           int level_split_second) {
  // Starts from the record's defaults, and every field is assigned below.
  ParameterWire<T> wire;
  wire.id = ParameterSetId(p);
  wire.log_degree = static_cast<uint8_t>(p.log_degree_);
  wire.ring_type = static_cast<uint8_t>(p.GetRingType());
  wire.log_default_scale = static_cast<uint8_t>(LogOfPowerOfTwoScale(p.base_scale_));
  wire.default_encryption_level = static_cast<uint8_t>(p.MaxResidualLevel());
  // Levels go out in their stored order, the same order FromPayload rebuilds its levels vector in.
  for (const auto& [num_main, num_ter] : p.level_configs_) {
    wire.level_config.emplace_back(static_cast<uint8_t>(num_main), static_cast<uint8_t>(num_ter));
  }
  wire.main_primes.assign(p.main_primes_.begin(), p.main_primes_.end());
  wire.terminal_primes.assign(p.terminal_primes_.begin(), p.terminal_primes_.end());
  wire.aux_primes.assign(p.aux_primes_.begin(), p.aux_primes_.end());
  wire.additional_base_main = static_cast<uint8_t>(p.additional_base_.first);
  wire.additional_base_ter = static_cast<uint8_t>(p.additional_base_.second);
  wire.default_num_aux = static_cast<uint8_t>(p.default_num_aux_);
  wire.max_key_switch_aux = p.GetMaxKeySwitchAux();
  wire.level_specific_ks = p.IsLevelSpecificKS();
  // The budget taken is the residual secret's, and FromPayload divides it by 65536: 54.5 bits
  // travels as 3571712.
  wire.max_log_pq = PackMaxLogPq(p.GetMaxLogPQ(p.ResidualSecretId()));
  // The dense weight comes from the residual secret and the sparse weight from the sparse secret;
  // the receiver applies them through SetDenseHammingWeight and SetSparseHammingWeight.
  wire.dense_hamming_weight = p.GetSecret(p.ResidualSecretId()).hamming_weight;
  wire.has_level_split = has_level_split;
  wire.sparse_hamming_weight = p.GetSecret(p.SparseSecretId()).hamming_weight;
  // The split values are copied as given, and the receiver derives level_split_rest from them.
  wire.level_split_first = level_split_first;
  wire.level_split_second = level_split_second;

  // A receiver applies the dense weight while its sparse weight is still the
  // initial one, and the sparse weight only with a level split; a set it
  // would refuse is not sent.
  if (wire.dense_hamming_weight < kInitialSparseWeight) {
    // A dense weight of 16 fails here, while 32 passes.
    Fail(
        fmt::format("ToPayload: dense Hamming weight {} is below {}, the sparse weight a "
                    "receiver starts from",
                    wire.dense_hamming_weight, kInitialSparseWeight));
  }
  // Without a split FromPayload never calls SetSparseHammingWeight, so the only sparse weight that
  // survives the round trip is the initial 32; with a split any sparse weight is sent.
  if (!has_level_split && wire.sparse_hamming_weight != kInitialSparseWeight) {
    Fail(
        fmt::format("ToPayload: sparse Hamming weight {} needs a level split (a receiver "
                    "applies it only with one)",
                    wire.sparse_hamming_weight));
  }
  return wire;
}

template <typename T>
ParameterFile<T> FromPayload(const ParameterWire<T>& wire) {
  // Raw bytes are checked before the constructor runs. An exponent above 63 is refused here, as
  // the sender's LogOfPowerOfTwoScale also refuses it.
  if (wire.log_degree > kLargestReceivedLogDegree) Fail("FromPayload: log_degree out of range");
  if (wire.ring_type > 1) Fail("FromPayload: ring_type out of range");
  if (wire.log_default_scale > 63) Fail("FromPayload: log_default_scale out of range");

  // Widens the byte pairs into the int pairs the constructor takes.
  std::vector<std::pair<int, int>> levels;
  levels.reserve(wire.level_config.size());
  for (const auto& [num_main, num_ter] : wire.level_config) levels.emplace_back(num_main, num_ter);
  // The base scale comes back as 2^log_default_scale, e.g. 40 gives 2^40, and the constructor's
  // own checks run before any setter.
  Parameter<T> p(wire.log_degree, std::ldexp(1.0, wire.log_default_scale),
                 wire.default_encryption_level, std::move(levels), wire.main_primes,
                 wire.aux_primes, wire.terminal_primes,
                 {wire.additional_base_main, wire.additional_base_ter}, wire.default_num_aux,
                 static_cast<RingType>(wire.ring_type));

  // Q16.16 back to bits: 3571712 / 65536 = 54.5.
  p.SetMaxLogPQ(wire.max_log_pq / 65536.0);
  p.SetMaxKeySwitchAux(wire.max_key_switch_aux);
  p.SetLevelSpecificKS(wire.level_specific_ks);
  p.SetDenseHammingWeight(wire.dense_hamming_weight);
  // Without a split the sent sparse weight is ignored and the set keeps its initial one.
  if (wire.has_level_split) p.SetSparseHammingWeight(wire.sparse_hamming_weight);

  // This runs after every setter, so the id is compared against the set as fully rebuilt,
  // including what the setters changed.
  if (ParameterSetId(p) != wire.id) {
    Fail("FromPayload: reconstructed parameter set doesn't match wire.id");
  }

  // -1 marks "no split", the same as ParameterFile's default.
  int32_t rest = -1;
  // With max_level_ 20, MaxResidualLevel() 2, second 5 and first 4, rest is 20 - 2 - 5 - 4 = 9;
  // splits that add up to more than the room give a negative rest.
  if (wire.has_level_split) {
    // Wrapping 32-bit arithmetic: the split is the sender's and unchecked.
    rest = static_cast<int32_t>(static_cast<uint32_t>(p.max_level_) -
                                static_cast<uint32_t>(p.MaxResidualLevel()) -
                                static_cast<uint32_t>(wire.level_split_second) -
                                static_cast<uint32_t>(wire.level_split_first));
  }
  // p is moved into the file and is not read after this line.
  ParameterFile<T> file(std::move(p));
  file.has_level_split = wire.has_level_split;
  file.level_split_first = wire.level_split_first;
  file.level_split_second = wire.level_split_second;
  file.level_split_rest = rest;
  return file;
}

template <typename T>
void SerializeParameterCereal(std::ostream& out, const ParameterWire<T>& wire) {
  WriteArchive(out, wire);
}

template <typename T>
ParameterWire<T> DeserializeParameterCereal(std::istream& in) {
  return ReadArchive<ParameterWire<T>>(in);
}

// Explicit instantiations that match the extern declarations in the header, so users link against
// these two word types only.
#define TALVORN_WIRE_PARAMETER_INSTANTIATE(T)                                        \
  template struct ParameterWire<T>;                                                  \
  template ParameterWire<T> ToPayload<T>(const Parameter<T>&, bool, int, int);       \
  template ParameterFile<T> FromPayload<T>(const ParameterWire<T>&);                 \
  template void SerializeParameterCereal<T>(std::ostream&, const ParameterWire<T>&); \
  template ParameterWire<T> DeserializeParameterCereal<T>(std::istream&);

TALVORN_WIRE_PARAMETER_INSTANTIATE(uint32_t)
TALVORN_WIRE_PARAMETER_INSTANTIATE(uint64_t)

}  // namespace talvorn
