// Helpers of the protobuf framing and word copies shared with their tests.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

namespace talvorn::detail {

// A field of the schema whose type is one of its messages: the receiver
// checks every length inside such a field against its enclosing message
// before protobuf parses it. The list follows talvorn/transfer/proto/ (a
// test compares the two).
struct ProtoEmbeddedField {
  std::string_view message;  // full name, e.g. "talvorn.proto.Ciphertext"
  uint32_t field;
  std::string_view type;
};
std::span<const ProtoEmbeddedField> ProtoEmbeddedFields();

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

// Reads little-endian words of T from bytes as a random-access range, so a
// vector is filled from a bytes field in one pass (assign) instead of being
// zeroed first (resize) and then copied over. Little-endian hosts only.
template <typename T>
class LittleEndianWordReader {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  LittleEndianWordReader() = default;
  explicit LittleEndianWordReader(const char* bytes) : bytes_(bytes) {}

  T operator*() const {
    T word;
    std::memcpy(&word, bytes_, sizeof(T));
    return word;
  }
  T operator[](difference_type i) const { return *(*this + i); }
  LittleEndianWordReader& operator++() {
    bytes_ += sizeof(T);
    return *this;
  }
  LittleEndianWordReader operator++(int) {
    LittleEndianWordReader before = *this;
    ++*this;
    return before;
  }
  LittleEndianWordReader& operator--() {
    bytes_ -= sizeof(T);
    return *this;
  }
  LittleEndianWordReader operator--(int) {
    LittleEndianWordReader before = *this;
    --*this;
    return before;
  }
  LittleEndianWordReader& operator+=(difference_type n) {
    bytes_ += n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  LittleEndianWordReader& operator-=(difference_type n) { return *this += -n; }
  friend LittleEndianWordReader operator+(LittleEndianWordReader a, difference_type n) {
    return a += n;
  }
  friend LittleEndianWordReader operator+(difference_type n, LittleEndianWordReader a) {
    return a += n;
  }
  friend LittleEndianWordReader operator-(LittleEndianWordReader a, difference_type n) {
    return a -= n;
  }
  friend difference_type operator-(LittleEndianWordReader a, LittleEndianWordReader b) {
    return (a.bytes_ - b.bytes_) / static_cast<difference_type>(sizeof(T));
  }
  friend bool operator==(LittleEndianWordReader a, LittleEndianWordReader b) {
    return a.bytes_ == b.bytes_;
  }
  friend auto operator<=>(LittleEndianWordReader a, LittleEndianWordReader b) {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  const char* bytes_ = nullptr;
};

// The twins: each word's bytes reversed on the way. On a little-endian host
// they turn words into big-endian bytes and back; tests run them there.
template <typename T>
void WordsToBytesSwapped(char* out, const T* words, size_t count);
template <typename T>
void WordsFromBytesSwapped(T* words, const char* bytes, size_t count);

}  // namespace talvorn::detail
