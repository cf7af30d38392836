// The protobuf codec of the plaintext records: PlaintextWire to and from
// talvorn.proto.Plaintext, PlainValuesWire to and from
// talvorn.proto.PlainValues, and each framed on a stream.
//
// Plaintext:    record field    message field (No.)  on receipt
//               id              id (1)               copied
//               log_degree      log_degree (2)       0..255
//               num_slots       num_slots (3)        copied
//               current_level   current_level (4)    0..255
//               scale           scale (5)            copied
//               np              np (6)               NPInfo's own checks
//               mx              mx (7)               <= 2^26 words
// PlainValues:  id              id (1)               copied
//               current_level   current_level (2)    0..255
//               num_aux         num_aux (3)          0..255
//               slot_period     slot_period (4)      copied
//               real            real (5)             <= 2^26 values, bit for bit
//               imag            imag (6)             <= 2^26 values, bit for bit
#pragma once

#include <cstdint>
#include <iosfwd>

#include "talvorn/transfer/ProtoCommon.h"
#include "talvorn/transfer/proto/plaintext.pb.h"
#include "talvorn/wire/Plaintext.h"
#include "talvorn/wire/WireInPlaceInternal.h"

namespace talvorn {

// Most values either list of plain values may hold on receipt.
inline constexpr int kProtoPlainValuesCeiling = 1 << 26;

template <typename T>
proto::Plaintext ToProto(const PlaintextWire<T>& wire);
template <typename T>
PlaintextWire<T> FromProto(const proto::Plaintext& message);

proto::PlainValues ToProto(const PlainValuesWire& wire);
// Fails with "FromProto(PlainValues): real exceeds sane ceiling", then the
// same for imag, before either list is copied.
PlainValuesWire FromProto(const proto::PlainValues& message);

// "SerializePlaintextProto: failed to serialize", "DeserializePlaintextProto:
// failed to parse" and the same for plain values, as for ciphertexts.
template <typename T>
void SerializePlaintextProto(std::ostream& out, const PlaintextWire<T>& wire);
template <typename T>
PlaintextWire<T> DeserializePlaintextProto(std::istream& in);
// SerializePlaintextProto's bytes, written from the plaintext's own words.
template <typename T>
void SerializePlaintextProtoInPlace(std::ostream& out, const SentPlaintextWire<T>& wire);
void SerializePlainValuesProto(std::ostream& out, const PlainValuesWire& wire);
PlainValuesWire DeserializePlainValuesProto(std::istream& in);

#define TALVORN_PROTO_PLAINTEXT_EXTERN(T)                                                  \
  extern template proto::Plaintext ToProto<T>(const PlaintextWire<T>&);                    \
  extern template PlaintextWire<T> FromProto<T>(const proto::Plaintext&);                  \
  extern template void SerializePlaintextProto<T>(std::ostream&, const PlaintextWire<T>&); \
  extern template PlaintextWire<T> DeserializePlaintextProto<T>(std::istream&);            \
  extern template void SerializePlaintextProtoInPlace<T>(std::ostream&,                    \
                                                         const SentPlaintextWire<T>&);
TALVORN_PROTO_PLAINTEXT_EXTERN(uint32_t)
TALVORN_PROTO_PLAINTEXT_EXTERN(uint64_t)
#undef TALVORN_PROTO_PLAINTEXT_EXTERN

}  // namespace talvorn
