// The transport record of a parameter set, its conversions (the one place
// where the library builds a Parameter), the received form ParameterFile,
// and the record's binary archive.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include "talvorn/core/Parameter.h"
#include "talvorn/wire/Common.h"
#include "talvorn/wire/CommonArchive.h"

namespace talvorn {

// A parameter set as it crosses the boundary. Default: every field zero or
// empty except level_specific_ks, which is true. Archive layout (w = 4 for
// u32 words, 8 for u64 words; L levels, M main, R terminal, A aux primes;
// with offsets in docs/binary-archive.md):
//
//   #   field                      bytes    encoding
//   0   header                     1        u8 (1: little-endian)
//   1   id                         4        u32
//   2   log_degree                 1        u8
//   3   ring_type                  1        u8
//   4   log_default_scale          1        u8
//   5   default_encryption_level   1        u8
//   6   level_config               1 + 2L   count u8, then (main u8, terminal u8) per level
//   7   main_primes                1 + wM   count u8, then the words
//   8   terminal_primes            1 + wR   count u8, then the words
//   9   aux_primes                 1 + wA   count u8, then the words
//   10  additional_base_main       1        u8
//   11  additional_base_ter        1        u8
//   12  default_num_aux            1        u8
//   13  max_key_switch_aux         4        i32
//   14  level_specific_ks          1        flag u8 (1 = set)
//   15  max_log_pq                 4        u32, Q16.16 bits
//   16  dense_hamming_weight       4        i32
//   17  has_level_split            1        flag u8 (1 = set)
//   18  sparse_hamming_weight      4        i32
//   19  level_split_first          4        i32
//   20  level_split_second         4        i32
//
// 42 + 2L + w(M + R + A) bytes. A flag byte is read as a byte and any
// non-zero value sets the flag.
template <typename T>
struct ParameterWire {
  uint32_t id = 0;
  uint8_t log_degree = 0;
  uint8_t ring_type = 0;
  uint8_t log_default_scale = 0;                              // base scale = 2^log_default_scale
  uint8_t default_encryption_level = 0;                       // MaxResidualLevel()
  ByteCountedList<std::pair<uint8_t, uint8_t>> level_config;  // (main, terminal) per level
  ByteCountedList<T> main_primes;
  ByteCountedList<T> terminal_primes;
  ByteCountedList<T> aux_primes;
  uint8_t additional_base_main = 0;
  uint8_t additional_base_ter = 0;
  uint8_t default_num_aux = 0;
  int32_t max_key_switch_aux = 0;
  bool level_specific_ks = true;
  uint32_t max_log_pq = 0;  // residual secret's budget in bits x 65536
  int32_t dense_hamming_weight = 0;
  bool has_level_split = false;
  int32_t sparse_hamming_weight = 0;
  int32_t level_split_first = 0;
  int32_t level_split_second = 0;

  // Both directions, in the order of the table.
  template <class Archive>
  void serialize(Archive& ar) {
    ar(id, log_degree, ring_type, log_default_scale, default_encryption_level, level_config,
       main_primes, terminal_primes, aux_primes, additional_base_main, additional_base_ter,
       default_num_aux, max_key_switch_aux);
    ArchiveFlag(ar, level_specific_ks);
    ar(max_log_pq, dense_hamming_weight);
    ArchiveFlag(ar, has_level_split);
    ar(sparse_hamming_weight, level_split_first, level_split_second);
  }

  bool operator==(const ParameterWire& other) const = default;

 private:
  template <class Archive>
  static void ArchiveFlag(Archive& ar, bool& flag) {
    uint8_t byte = flag ? 1 : 0;
    ar(byte);
    if constexpr (Archive::is_loading::value) flag = byte != 0;
  }
};

// A received parameter set and the level split sent beside it. Only
// `parameter` is read inside the library.
template <typename T>
struct ParameterFile {
  explicit ParameterFile(Parameter<T>&& set) : parameter(std::move(set)) {}

  Parameter<T> parameter;
  bool has_level_split = false;
  int32_t level_split_first = 0;
  int32_t level_split_second = 0;
  // max_level_ - MaxResidualLevel() - second - first (may be negative);
  // -1 without a level split.
  int32_t level_split_rest = -1;
  // Kept for the profile format of the peer; the library only sets these
  // initial values and never reads them.
  uint64_t profile_u64 = 0;
  std::string profile_text_a;
  std::array<int32_t, 4> profile_i32{-1, -1, -1, -1};
  std::string profile_text_b;
  double profile_double = -1.0;
  int32_t profile_i32_last = -1;
};

// The budget in bits as unsigned Q16.16: round(bits x 65536), halves away
// from zero. bits outside [0, 65536) (NaN included), or a result of 2^32 or
// more, fails with "PackMaxLogPq: value out of Q16.16 range".
uint32_t PackMaxLogPq(double bits);

// The record of p with the level split beside it (sent as given). 8-bit
// fields keep the low bits of their source. Fails with "ToPayload:
// base_scale_ must be a power of two" unless the base scale is exactly 2^k,
// 0 <= k <= 63; then as PackMaxLogPq; then refuses a set that this library's
// receiver would refuse on its secrets: "ToPayload: dense Hamming weight {w}
// is below 32, the sparse weight a receiver starts from" and, without a
// level split, "ToPayload: sparse Hamming weight {w} needs a level split (a
// receiver applies it only with one)".
template <typename T>
ParameterWire<T> ToPayload(const Parameter<T>& p, bool has_level_split, int level_split_first,
                           int level_split_second);

// The largest log_degree a received parameter set may have; senders refuse
// a set above it before they write a byte.
inline constexpr int kLargestReceivedLogDegree = 16;

// Rebuilds the set of a received record. Refuses, in this order:
// "FromPayload: log_degree out of range" (above kLargestReceivedLogDegree), "FromPayload: ring_type
// out of range" (above 1), "FromPayload: log_default_scale out of range"
// (above 63); then the Parameter constructor's checks; then applies
// SetMaxLogPQ(max_log_pq / 65536), SetMaxKeySwitchAux, SetLevelSpecificKS,
// SetDenseHammingWeight and, only with a level split, SetSparseHammingWeight
// (each with its own checks); then "FromPayload: reconstructed parameter set
// doesn't match wire.id" when the rebuilt set's ParameterSetId differs.
template <typename T>
ParameterFile<T> FromPayload(const ParameterWire<T>& wire);

// The archive of a record appended to out (the header byte first); a stream
// that refuses bytes raises cereal::Exception; a list above 255 entries ends
// the process.
template <typename T>
void SerializeParameterCereal(std::ostream& out, const ParameterWire<T>& wire);
// A record read from in, positioned at the header byte; bytes after the last
// field are left unread. A short stream raises cereal::Exception.
template <typename T>
ParameterWire<T> DeserializeParameterCereal(std::istream& in);

#define TALVORN_WIRE_PARAMETER_EXTERN(T)                                                    \
  extern template struct ParameterWire<T>;                                                  \
  extern template ParameterWire<T> ToPayload<T>(const Parameter<T>&, bool, int, int);       \
  extern template ParameterFile<T> FromPayload<T>(const ParameterWire<T>&);                 \
  extern template void SerializeParameterCereal<T>(std::ostream&, const ParameterWire<T>&); \
  extern template ParameterWire<T> DeserializeParameterCereal<T>(std::istream&);

TALVORN_WIRE_PARAMETER_EXTERN(uint32_t)
TALVORN_WIRE_PARAMETER_EXTERN(uint64_t)

#undef TALVORN_WIRE_PARAMETER_EXTERN

}  // namespace talvorn
