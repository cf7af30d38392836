// The protobuf codec of the key records: EvkPartWire, EvaluationKeyWire and
// SparseToDenseKeyWire to and from talvorn.proto.EvkPart, EvaluationKey and
// SparseToDenseKey, and the two key records framed on a stream.
//
// EvkPart:           bx (1)          <= 2^26 words
//                    ax (2)          AxWire's checks
// EvaluationKey:     id (1)          copied
//                    log_degree (2)  0..255
//                    secret_id (3)   -128..127
//                    index (4)       copied
//                    format (5)      0..65535
//                    np (6)          NPInfo's own checks
//                    parts (7)       <= 255 digits: "FromProto(EvaluationKey):
//                                    too many parts", then each digit in order
// SparseToDenseKey:  id (1)          copied
//                    log_degree (2)  0..255
//                    secret_id (3)   -128..127
//                    np (4)          NPInfo's own checks
//                    bx0 (5)         <= 2^26 words
//                    ax_parts (6)    <= 255 parts: "FromProto(SparseToDenseKey):
//                                    too many ax_parts", then each in order
// No count limit applies on the way out: the receiver refuses long lists.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "talvorn/transfer/ProtoCommon.h"
#include "talvorn/transfer/proto/evaluation_key.pb.h"
#include "talvorn/wire/EvaluationKey.h"
#include "talvorn/wire/WireInPlaceInternal.h"

namespace talvorn {

template <typename T>
proto::EvkPart ToProto(const EvkPartWire<T>& wire);
template <typename T>
EvkPartWire<T> FromProto(const proto::EvkPart& message);

template <typename T>
proto::EvaluationKey ToProto(const EvaluationKeyWire<T>& wire);
template <typename T>
EvaluationKeyWire<T> FromProto(const proto::EvaluationKey& message);

template <typename T>
proto::SparseToDenseKey ToProto(const SparseToDenseKeyWire<T>& wire);
template <typename T>
SparseToDenseKeyWire<T> FromProto(const proto::SparseToDenseKey& message);

// "SerializeEvaluationKeyProto: failed to serialize",
// "DeserializeEvaluationKeyProto: failed to parse" and the same for the
// sparse-to-dense key, as for ciphertexts.
template <typename T>
void SerializeEvaluationKeyProto(std::ostream& out, const EvaluationKeyWire<T>& wire);
template <typename T>
EvaluationKeyWire<T> DeserializeEvaluationKeyProto(std::istream& in);
template <typename T>
void SerializeSparseToDenseKeyProto(std::ostream& out, const SparseToDenseKeyWire<T>& wire);
// The bytes of the two above, written from the key's own words.
template <typename T>
void SerializeEvaluationKeyProtoInPlace(std::ostream& out, const SentEvaluationKeyWire<T>& wire);
template <typename T>
void SerializeSparseToDenseKeyProtoInPlace(std::ostream& out,
                                           const SentSparseToDenseKeyWire<T>& wire);
template <typename T>
SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyProto(std::istream& in);
// The one refusal of the two in-place writers (the body limit), made alone,
// without writing: a sender that checks every key before it writes any
// makes it first.
template <typename T>
void CheckEvaluationKeyProtoBodyInPlace(const SentEvaluationKeyWire<T>& wire);
template <typename T>
void CheckSparseToDenseKeyProtoBodyInPlace(const SentSparseToDenseKeyWire<T>& wire);

#define TALVORN_PROTO_EVALUATION_KEY_EXTERN(T)                                                     \
  extern template proto::EvkPart ToProto<T>(const EvkPartWire<T>&);                                \
  extern template EvkPartWire<T> FromProto<T>(const proto::EvkPart&);                              \
  extern template proto::EvaluationKey ToProto<T>(const EvaluationKeyWire<T>&);                    \
  extern template EvaluationKeyWire<T> FromProto<T>(const proto::EvaluationKey&);                  \
  extern template proto::SparseToDenseKey ToProto<T>(const SparseToDenseKeyWire<T>&);              \
  extern template SparseToDenseKeyWire<T> FromProto<T>(const proto::SparseToDenseKey&);            \
  extern template void SerializeEvaluationKeyProto<T>(std::ostream&, const EvaluationKeyWire<T>&); \
  extern template EvaluationKeyWire<T> DeserializeEvaluationKeyProto<T>(std::istream&);            \
  extern template void SerializeSparseToDenseKeyProto<T>(std::ostream&,                            \
                                                         const SparseToDenseKeyWire<T>&);          \
  extern template SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyProto<T>(std::istream&);      \
  extern template void SerializeEvaluationKeyProtoInPlace<T>(std::ostream&,                        \
                                                             const SentEvaluationKeyWire<T>&);     \
  extern template void SerializeSparseToDenseKeyProtoInPlace<T>(                                   \
      std::ostream&, const SentSparseToDenseKeyWire<T>&);                                          \
  extern template void CheckEvaluationKeyProtoBodyInPlace<T>(const SentEvaluationKeyWire<T>&);     \
  extern template void CheckSparseToDenseKeyProtoBodyInPlace<T>(const SentSparseToDenseKeyWire<T>&);
TALVORN_PROTO_EVALUATION_KEY_EXTERN(uint32_t)
TALVORN_PROTO_EVALUATION_KEY_EXTERN(uint64_t)
#undef TALVORN_PROTO_EVALUATION_KEY_EXTERN

}  // namespace talvorn
