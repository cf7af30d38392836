// The shared ground of the protobuf codec: one message framed on a stream
// with its length prefix, the converters of the small embedded records, word
// vectors to and from bytes fields, and the narrowing of received numbers.
//
// A protobuf body (the bytes after the wire tag):
//   offset  width      meaning
//   0       1 to 5     message length n, varint (unsigned 32-bit)
//   k       n          the encoded message; nothing follows
// A body is at most kProtoBodyLimit bytes, prefix included: the reader's total
// limit, which the writers refuse to exceed.
//
// Word vectors travel as bytes fields: the words back to back, little-endian,
// 4 or 8 bytes each, no count or header.
//
// Converter failures end the process through Fail; the framing functions
// report failure by their result. Nothing here writes to standard error but
// Fail: the length walk and the size checks refuse every body and message
// protobuf would complain about before it sees them, so its log stays as
// the application set it (no silencer, no handler of ours).
#pragma once

#include <google/protobuf/message_lite.h>
#include <google/protobuf/repeated_field.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/prng/RejectionSample.h"
#include "talvorn/transfer/proto/common.pb.h"
#include "talvorn/wire/Common.h"

namespace talvorn {

// Total bytes one body may hold, length prefix included (2^29).
inline constexpr uint32_t kProtoBodyLimit = uint32_t{1} << 29;
// Word ceiling of a received polynomial field (full, bx, bx0, mx): 2^26.
inline constexpr uint32_t kProtoPolynomialCeiling = uint32_t{1} << 26;
// Word ceiling of a received prime list.
inline constexpr uint32_t kProtoPrimeListCeiling = 255;
// Entries a received repeated index field may hold (the binary archive's
// one-byte count).
inline constexpr int kProtoListCap = 255;

// Largest bytes field written: the largest multiple of the word size not
// above 2^31 - 1 (0x7ffffffc for 32-bit words, 0x7ffffff8 for 64-bit words).
template <typename T>
inline constexpr uint64_t kProtoBytesFieldLimit = (uint64_t{0x7fffffff} / sizeof(T)) * sizeof(T);

// Writes the length prefix and the message into `out`. Returns false, having
// written nothing, when the body would exceed kProtoBodyLimit; false when the
// library or the stream refuses a write (then `out` holds a partial body).
bool SerializeProtoMessage(const google::protobuf::MessageLite& message, std::ostream& out);

// Clears `message` and fills it from one body at the start of `in`. True only
// when the announced length is read whole and parses as a message that ends
// exactly there; false for an empty stream, a stream that ends inside the
// prefix or before the announced length (also between two fields), a length
// that puts the body past kProtoBodyLimit, or malformed bytes. Before the
// parser runs, one pass over the tags and lengths (skipping the fields' bytes
// by seeking) refuses a body any of whose length-delimited fields, at any
// depth, announces more bytes than its enclosing message holds: the parser
// would reserve that length before the bytes arrive. A stream that cannot
// seek is first read into memory as its bytes arrive. Bytes after the body
// are never parsed; the position of `in` afterwards is unspecified.
bool ParseProtoMessage(google::protobuf::MessageLite& message, std::istream& in);

// The per-record framing: SerializeProtoMessage, failing with
//   "<owner>: message of <n> bytes exceeds the protobuf body limit of
//    536870912 bytes (length prefix included)"
// before any byte is written when the receiver could not read it, and with
// "<owner>: failed to serialize" on any other refusal. `owner` names the
// serialize function ("SerializeCiphertextProto").
void SerializeProtoBody(const google::protobuf::MessageLite& message, std::ostream& out,
                        const char* owner);
// ParseProtoMessage, failing with "<owner>: failed to parse" on false.
void ParseProtoBody(google::protobuf::MessageLite& message, std::istream& in, const char* owner);

proto::NPInfo ToProto(const NPInfo& np);
// Through the NPInfo constructor: fails with "Negative num_main given" (then
// num_ter, num_aux) on a negative count.
NPInfo FromProto(const proto::NPInfo& message);

proto::SeedInfo ToProto(const prng::SeedInfo& seed);
// Fails with "FromProto(SeedInfo): wrong seed length" unless the seed has 32
// bytes, then with "FromProto(SeedInfo): backend out of range" above 3.
prng::SeedInfo FromProto(const proto::SeedInfo& message);

// The seed when the record has one (its words are not looked at), else the
// full words through ToProtoBytes, also when empty: one member is always set.
template <typename T>
proto::AxWire ToProto(const AxWire<T>& ax);

// The seed through FromProto(SeedInfo), or the full words through
// FromProtoBytes with the polynomial ceiling (an empty `full` gives no seed
// and no words). Neither member set, as in an absent sub-message: "FromProto(
// AxWire): payload oneof not set".
template <typename T>
AxWire<T> FromProto(const proto::AxWire& message);

// The words as a bytes field. Fails with "ToProtoBytes: vector too large for a
// protobuf bytes field" above kProtoBytesFieldLimit<T> bytes.
template <typename T>
std::string ToProtoBytes(const HostVector<T>& words);

// Replaces `out` with the words of `bytes`. Fails, in this order, with
// "FromProtoBytes: byte length isn't a multiple of sizeof(word)" and
// "FromProtoBytes: element count exceeds ceiling" (more than `ceiling` words).
template <typename T>
void FromProtoBytes(HostVector<T>& out, const std::string& bytes, uint32_t ceiling);

// The value in the narrower type. Fails with "FromProto: <name> out of range"
// outside the target's range. Instances: <unsigned char, unsigned int>,
// <signed char, int>, <unsigned short, unsigned int>, <unsigned char, int>.
template <typename To, typename From>
To NarrowCast(From value, const char* name);

// A received packed list as a vector. Fails with "<name>: entry count exceeds
// Cereal's 1-byte count cap" above 255 entries; 8-bit entries then pass
// NarrowCast under `name` in order. Instances: <unsigned char, unsigned int>,
// <unsigned int, unsigned int> (copied whole).
template <typename To, typename From>
std::vector<To> ToNarrowVector(const google::protobuf::RepeatedField<From>& field,
                               const char* name);

// Records hold lists as ByteCountedList, a vector in memory: a converted
// list moves into one without a copy.
template <typename List, typename E>
void AssignList(List& list, std::vector<E>&& values) {
  static_cast<std::vector<E>&>(list) = std::move(values);
}

#define TALVORN_PROTO_COMMON_EXTERN(T)                               \
  extern template proto::AxWire ToProto<T>(const AxWire<T>&);        \
  extern template AxWire<T> FromProto<T>(const proto::AxWire&);      \
  extern template std::string ToProtoBytes<T>(const HostVector<T>&); \
  extern template void FromProtoBytes<T>(HostVector<T>&, const std::string&, uint32_t);
TALVORN_PROTO_COMMON_EXTERN(uint32_t)
TALVORN_PROTO_COMMON_EXTERN(uint64_t)
#undef TALVORN_PROTO_COMMON_EXTERN

extern template unsigned char NarrowCast<unsigned char, unsigned int>(unsigned int, const char*);
extern template signed char NarrowCast<signed char, int>(int, const char*);
extern template unsigned short NarrowCast<unsigned short, unsigned int>(unsigned int, const char*);
extern template unsigned char NarrowCast<unsigned char, int>(int, const char*);
extern template std::vector<unsigned char> ToNarrowVector<unsigned char, unsigned int>(
    const google::protobuf::RepeatedField<unsigned int>&, const char*);
extern template std::vector<unsigned int> ToNarrowVector<unsigned int, unsigned int>(
    const google::protobuf::RepeatedField<unsigned int>&, const char*);

}  // namespace talvorn
