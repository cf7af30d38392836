// Helpers of the protobuf framing and word copies shared with their tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvorn::detail {

// Bytes a body of a `message_bytes`-byte message takes: varint prefix + message.
uint64_t ProtoBodyBytes(uint64_t message_bytes);

// Fails with "<owner>: message of <n> bytes exceeds the protobuf body limit of
// 536870912 bytes (length prefix included)" when the body would not fit.
void CheckProtoBodySize(uint64_t message_bytes, const char* owner);

// Fails with "ToProtoBytes: vector too large for a protobuf bytes field" when
// `count` words of T exceed the bytes-field limit.
template <typename T>
void CheckProtoBytesFits(uint64_t count);

// Little-endian words to and from bytes: a block copy on little-endian hosts,
// the byte-swapping twins below on big-endian ones.
template <typename T>
void WordsToLittleEndian(char* out, const T* words, size_t count);
template <typename T>
void WordsFromLittleEndian(T* words, const char* bytes, size_t count);

// The twins: each word's bytes reversed on the way. On a little-endian host
// they turn words into big-endian bytes and back; tests run them there.
template <typename T>
void WordsToBytesSwapped(char* out, const T* words, size_t count);
template <typename T>
void WordsFromBytesSwapped(T* words, const char* bytes, size_t count);

}  // namespace talvorn::detail
