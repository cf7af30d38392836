// The protobuf codec of a ciphertext record: CiphertextWire to and from the
// message talvorn.proto.Ciphertext, and one record framed on a stream.
//
// Record field          Message field (No.)      On receipt
// id                    id (1)                   copied
// log_degree            log_degree (2)           0..255, "log_degree"
// num_slots             num_slots (3)            copied
// current_level         current_level (4)        0..255, "current_level"
// scale                 scale (5)                copied
// secret_id             secret_id (6)            -128..127, "secret_id"
// format                format (7)               0..65535, "format"
// np                    np (8)                   NPInfo's own checks
// limb_count            (not sent)               entries of field 9, "limb_count"
// limb_indices          limb_indices (9)         <= 255 entries, each 0..255
// coeff_start_indices   coeff_start_indices (10) <= 255 entries
// coeff_end_indices     coeff_end_indices (11)   <= 255 entries
// chunk_sizes           chunk_sizes (12)         <= 255 entries
// bx                    bx (13)                  <= 2^26 words
// ax                    ax (14)                  AxWire's checks
// Fields are taken in this order; the first bad one ends the process with
// its message (ProtoCommon.h). A message's absent field reads as zero.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "talvorn/transfer/ProtoCommon.h"
#include "talvorn/transfer/proto/ciphertext.pb.h"
#include "talvorn/wire/Ciphertext.h"
#include "talvorn/wire/WireInPlaceInternal.h"

namespace talvorn {

// Every record field but limb_count; fails only when bx or a full A is too
// large for a bytes field.
template <typename T>
proto::Ciphertext ToProto(const CiphertextWire<T>& wire);

template <typename T>
CiphertextWire<T> FromProto(const proto::Ciphertext& message);

// Appends one body. Fails with "SerializeCiphertextProto: failed to
// serialize", or with the body-limit message when the receiver could not
// read it.
template <typename T>
void SerializeCiphertextProto(std::ostream& out, const CiphertextWire<T>& wire);
// SerializeCiphertextProto's bytes, written from the ciphertext's own words.
template <typename T>
void SerializeCiphertextProtoInPlace(std::ostream& out, const SentCiphertextWire<T>& wire);

// Reads one body: "DeserializeCiphertextProto: failed to parse", then the
// messages of FromProto.
template <typename T>
CiphertextWire<T> DeserializeCiphertextProto(std::istream& in);

#define TALVORN_PROTO_CIPHERTEXT_EXTERN(T)                                                   \
  extern template proto::Ciphertext ToProto<T>(const CiphertextWire<T>&);                    \
  extern template CiphertextWire<T> FromProto<T>(const proto::Ciphertext&);                  \
  extern template void SerializeCiphertextProto<T>(std::ostream&, const CiphertextWire<T>&); \
  extern template CiphertextWire<T> DeserializeCiphertextProto<T>(std::istream&);            \
  extern template void SerializeCiphertextProtoInPlace<T>(std::ostream&,                     \
                                                          const SentCiphertextWire<T>&);
TALVORN_PROTO_CIPHERTEXT_EXTERN(uint32_t)
TALVORN_PROTO_CIPHERTEXT_EXTERN(uint64_t)
#undef TALVORN_PROTO_CIPHERTEXT_EXTERN

}  // namespace talvorn
