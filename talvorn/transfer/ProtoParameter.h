// The protobuf codec of a parameter-set record: ParameterWire to and from the
// message talvorn.proto.Parameter, and one record framed on a stream.
//
// Record field              Message field (No.)            On receipt
// id                        id (1)                         copied
// log_degree                log_degree (2)                 0..255
// log_default_scale         log_default_scale (3)          0..255
// default_encryption_level  default_encryption_level (4)   0..255
// level_config              level_config (5)               UnpackLevelConfigBytes
// main_primes               main_primes (6)                <= 255 words
// terminal_primes           terminal_primes (7)            <= 255 words
// aux_primes                aux_primes (8)                 <= 255 words
// additional_base_main      additional_base_main (9)       0..255
// additional_base_ter       additional_base_ter (10)       0..255
// default_num_aux           default_num_aux (11)           0..255
// max_key_switch_aux        max_key_switch_aux (12)        copied
// level_specific_ks         level_specific_ks (13)         copied
// max_log_pq                max_log_pq (14)                copied
// dense_hamming_weight      dense_hamming_weight (15)      copied
// has_level_split           has_level_split (16)           copied
// sparse_hamming_weight     sparse_hamming_weight (17)     copied
// level_split_first         level_split_first (18)         copied
// level_split_second        level_split_second (19)        copied
// ring_type                 ring_type (20)                 0..255, taken last
//
// level_config bytes: per level, in level order, its main count then its
// terminal count, one byte each; no count or header.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "talvorn/transfer/ProtoCommon.h"
#include "talvorn/transfer/proto/parameter.pb.h"
#include "talvorn/wire/Parameter.h"

namespace talvorn {

template <typename T>
proto::Parameter ToProto(const ParameterWire<T>& wire);

// Fields in the order of the table; the first bad one ends the process.
template <typename T>
ParameterWire<T> FromProto(const proto::Parameter& message);

// The level list of `bytes`: an odd length fails with
// "UnpackLevelConfigBytes: byte length isn't a multiple of 2", then more
// than 510 bytes with "UnpackLevelConfigBytes: entry count exceeds Cereal's
// 1-byte count cap".
ByteCountedList<std::pair<uint8_t, uint8_t>> UnpackLevelConfigBytes(const std::string& bytes);

// "SerializeParameterProto: failed to serialize" / "DeserializeParameterProto:
// failed to parse", as for ciphertexts.
template <typename T>
void SerializeParameterProto(std::ostream& out, const ParameterWire<T>& wire);
template <typename T>
ParameterWire<T> DeserializeParameterProto(std::istream& in);

#define TALVORN_PROTO_PARAMETER_EXTERN(T)                                                  \
  extern template proto::Parameter ToProto<T>(const ParameterWire<T>&);                    \
  extern template ParameterWire<T> FromProto<T>(const proto::Parameter&);                  \
  extern template void SerializeParameterProto<T>(std::ostream&, const ParameterWire<T>&); \
  extern template ParameterWire<T> DeserializeParameterProto<T>(std::istream&);
TALVORN_PROTO_PARAMETER_EXTERN(uint32_t)
TALVORN_PROTO_PARAMETER_EXTERN(uint64_t)
#undef TALVORN_PROTO_PARAMETER_EXTERN

}  // namespace talvorn
