// The protobuf bodies of ciphertexts, keys and plaintexts read straight into records
// whose word vectors stay in the body (ReceivedWords), so a receive copies
// the words once, into the object it builds, instead of into a message, a
// record and then the object. Not installed; the receive functions use it.
//
// Only the form our writers and the generated classes produce is read here:
// minimal varints, every field at most once and in increasing field number
// (a repeated message's entries one after another, a repeated scalar
// packed), known fields only, with their own wire types, and the body ending
// where its length prefix says. Every value must pass what FromProto checks
// (the narrowing ranges, list and word caps, a set AxWire payload, a 32-byte
// seed and a backend of 0 to 3, counts that are not negative). Anything
// else answers nullopt, and the caller reads the body with the generated
// classes and FromProto instead, which then refuse it with their messages
// or give the same record: so a record read here is one the generated path
// gives too, field for field.
#pragma once

#include <optional>

#include "talvorn/wire/WireInPlaceInternal.h"

namespace talvorn::detail {

// [begin, end) is one whole body: the length prefix and the message.
template <typename T>
std::optional<ReceivedCiphertextWire<T>> ReadCiphertextProtoInPlace(const char* begin,
                                                                    const char* end);
template <typename T>
std::optional<ReceivedEvaluationKeyWire<T>> ReadEvaluationKeyProtoInPlace(const char* begin,
                                                                          const char* end);
template <typename T>
std::optional<ReceivedSparseToDenseKeyWire<T>> ReadSparseToDenseKeyProtoInPlace(const char* begin,
                                                                                const char* end);
template <typename T>
std::optional<ReceivedPlaintextWire<T>> ReadPlaintextProtoInPlace(const char* begin,
                                                                  const char* end);

#define TALVORN_PROTO_READER_EXTERN(T)                                                          \
  extern template std::optional<ReceivedCiphertextWire<T>> ReadCiphertextProtoInPlace<T>(       \
      const char*, const char*);                                                                \
  extern template std::optional<ReceivedEvaluationKeyWire<T>> ReadEvaluationKeyProtoInPlace<T>( \
      const char*, const char*);                                                                \
  extern template std::optional<ReceivedSparseToDenseKeyWire<T>>                                \
  ReadSparseToDenseKeyProtoInPlace<T>(const char*, const char*);                                \
  extern template std::optional<ReceivedPlaintextWire<T>> ReadPlaintextProtoInPlace<T>(         \
      const char*, const char*);
TALVORN_PROTO_READER_EXTERN(uint32_t)
TALVORN_PROTO_READER_EXTERN(uint64_t)
#undef TALVORN_PROTO_READER_EXTERN

}  // namespace talvorn::detail
