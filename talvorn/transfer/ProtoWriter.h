// The protobuf wire format written straight from the transport records: the
// bytes the generated classes produce for our schema, without building a
// message first, so word vectors go from the record to the stream in one
// copy. Not installed; the per-record serialize functions use it.
//
// What the generated (proto3, implicit presence) classes write, and these
// writers therefore write:
//   field            when written                 bytes
//   uint32 / bool    non-zero / true              tag, varint
//   int32            non-zero                     tag, varint of the value
//                                                 sign-extended to 64 bits
//   sint32           non-zero                     tag, varint of the zigzag
//   double           64-bit pattern non-zero      tag (wire type 1), 8 bytes LE
//   bytes            non-empty (a oneof member:   tag, varint length, bytes
//                    whenever set)
//   packed uint32    non-empty                    tag, varint length, varints
//   packed double    non-empty                    tag, varint length, 8 bytes
//                                                 LE a value
//   embedded message whenever present             tag, varint length, fields
// Fields go out in increasing field number; a tag is the varint of
// field number x 8 + wire type.
//
// A record's fields are described once, by a function template over the
// sink (`Emit(sink, record)`), and run twice: through ProtoSizer for the
// length prefix and the size check, then through ProtoWriter for the bytes.
// tests/transfer/ProtoWriterTest.cpp compares every kind with the generated
// classes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <vector>

#include "talvorn/core/NPInfo.h"
#include "talvorn/prng/RejectionSample.h"
#include "talvorn/transfer/ProtoCommonInternal.h"
#include "talvorn/wire/Common.h"

namespace talvorn::detail {

enum ProtoWireType : uint32_t {
  kProtoVarint = 0,
  kProtoFixed64 = 1,
  kProtoLengthDelimited = 2,
};

// Bytes of the varint of `value`: 1 to 10.
constexpr uint64_t ProtoVarintBytes(uint64_t value) {
  uint64_t bytes = 1;
  for (value >>= 7; value != 0; value >>= 7) ++bytes;
  return bytes;
}

constexpr uint64_t ProtoTag(int field, ProtoWireType type) {
  return (static_cast<uint64_t>(field) << 3) | type;
}

constexpr uint32_t ProtoZigZag(int32_t value) {
  return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
}

// Counts the bytes of a message's fields. Word fields are checked against
// the bytes-field limit here, in field order: "ToProtoBytes: vector too large
// for a protobuf bytes field".
class ProtoSizer {
 public:
  uint64_t bytes() const { return bytes_; }

  void Uint32(int field, uint32_t value) {
    if (value != 0) bytes_ += TagBytes(field, kProtoVarint) + ProtoVarintBytes(value);
  }
  void Int32(int field, int32_t value) {
    if (value != 0) {
      bytes_ += TagBytes(field, kProtoVarint) +
                ProtoVarintBytes(static_cast<uint64_t>(static_cast<int64_t>(value)));
    }
  }
  void Sint32(int field, int32_t value) { Uint32(field, ProtoZigZag(value)); }
  void Bool(int field, bool value) {
    if (value) bytes_ += TagBytes(field, kProtoVarint) + 1;
  }
  void Double(int field, double value) {
    if (std::bit_cast<uint64_t>(value) != 0) bytes_ += TagBytes(field, kProtoFixed64) + 8;
  }
  // `always`: written also when empty (a oneof member that is set).
  void Bytes(int field, const void* /*data*/, uint64_t size, bool always = false) {
    if (size != 0 || always) Delimited(field, size);
  }
  // A record's word vector: a HostVector or SentWords.
  template <typename WordVector>
  void Words(int field, const WordVector& words, bool always = false) {
    using T = typename WordVector::value_type;
    CheckProtoBytesFits<T>(words.size());
    Bytes(field, words.data(), words.size() * sizeof(T), always);
  }
  // Entries of any unsigned type up to 32 bits, widened.
  template <typename List>
  void PackedUint32(int field, const List& values) {
    uint64_t size = 0;
    for (const auto value : values) size += ProtoVarintBytes(static_cast<uint32_t>(value));
    if (size != 0) Delimited(field, size);
  }
  void PackedDouble(int field, const std::vector<double>& values) {
    if (!values.empty()) Delimited(field, 8 * static_cast<uint64_t>(values.size()));
  }
  // An embedded message whose fields `emit(sink)` describes.
  template <typename Emit>
  void Message(int field, Emit&& emit) {
    ProtoSizer inner;
    emit(inner);
    Delimited(field, inner.bytes());
  }

 private:
  static uint64_t TagBytes(int field, ProtoWireType type) {
    return ProtoVarintBytes(ProtoTag(field, type));
  }
  void Delimited(int field, uint64_t size) {
    bytes_ += TagBytes(field, kProtoLengthDelimited) + ProtoVarintBytes(size) + size;
  }

  uint64_t bytes_ = 0;
};

// Writes a message's fields into a stream: small fields gather in a buffer,
// word blocks go from the record to the stream directly (on little-endian
// hosts; big-endian ones turn them into little-endian bytes on the way).
// The stream's state is only looked at by Finish.
class ProtoWriter {
 public:
  explicit ProtoWriter(std::ostream& out) : out_(out) {}
  ProtoWriter(const ProtoWriter&) = delete;
  ProtoWriter& operator=(const ProtoWriter&) = delete;

  void Uint32(int field, uint32_t value) {
    if (value != 0) {
      Tag(field, kProtoVarint);
      Varint(value);
    }
  }
  void Int32(int field, int32_t value) {
    if (value != 0) {
      Tag(field, kProtoVarint);
      Varint(static_cast<uint64_t>(static_cast<int64_t>(value)));
    }
  }
  void Sint32(int field, int32_t value) { Uint32(field, ProtoZigZag(value)); }
  void Bool(int field, bool value) {
    if (value) {
      Tag(field, kProtoVarint);
      Varint(1);
    }
  }
  void Double(int field, double value) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    if (bits != 0) {
      Tag(field, kProtoFixed64);
      Fixed64(bits);
    }
  }
  void Bytes(int field, const void* data, uint64_t size, bool always = false) {
    if (size != 0 || always) {
      Tag(field, kProtoLengthDelimited);
      Varint(size);
      Raw(data, size);
    }
  }
  template <typename WordVector>
  void Words(int field, const WordVector& words, bool always = false) {
    using T = typename WordVector::value_type;
    if (!words.empty() || always) {
      Tag(field, kProtoLengthDelimited);
      Varint(words.size() * sizeof(T));
      RawWords(words.data(), words.size());
    }
  }
  template <typename List>
  void PackedUint32(int field, const List& values) {
    uint64_t size = 0;
    for (const auto value : values) size += ProtoVarintBytes(static_cast<uint32_t>(value));
    if (size == 0) return;
    Tag(field, kProtoLengthDelimited);
    Varint(size);
    for (const auto value : values) Varint(static_cast<uint32_t>(value));
  }
  void PackedDouble(int field, const std::vector<double>& values) {
    if (values.empty()) return;
    Tag(field, kProtoLengthDelimited);
    Varint(8 * static_cast<uint64_t>(values.size()));
    if constexpr (std::endian::native == std::endian::little) {
      Raw(values.data(), 8 * static_cast<uint64_t>(values.size()));
    } else {
      for (const double value : values) Fixed64(std::bit_cast<uint64_t>(value));
    }
  }
  template <typename Emit>
  void Message(int field, Emit&& emit) {
    ProtoSizer sizer;
    emit(sizer);
    Tag(field, kProtoLengthDelimited);
    Varint(sizer.bytes());
    emit(*this);
  }

  void Varint(uint64_t value) {
    if (used_ + 10 > kBufferBytes) Flush();
    while (value >= 0x80) {
      buffer_[used_++] = static_cast<char>(value | 0x80);
      value >>= 7;
    }
    buffer_[used_++] = static_cast<char>(value);
  }

  // Hands the buffered bytes to the stream; true when the stream took every
  // byte written through this writer.
  bool Finish();

 private:
  static constexpr size_t kBufferBytes = 4096;

  void Tag(int field, ProtoWireType type) { Varint(ProtoTag(field, type)); }
  void Fixed64(uint64_t bits) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(bits >> (8 * i));
    Raw(bytes, 8);
  }
  void Flush();
  // `size` bytes in memory order.
  void Raw(const void* data, uint64_t size);
  template <typename T>
  void RawWords(const T* words, size_t count);

  std::ostream& out_;
  size_t used_ = 0;
  char buffer_[kBufferBytes];
};

extern template void ProtoWriter::RawWords<uint32_t>(const uint32_t*, size_t);
extern template void ProtoWriter::RawWords<uint64_t>(const uint64_t*, size_t);

// Ends the process with "<owner>: failed to serialize".
[[noreturn]] void FailProtoSerialize(const char* owner);

// The embedded records, as ToProto sets them: NPInfo's three counts;
// SeedInfo's seed and backend; AxWire's seed, or else its full words (also
// when empty).
template <typename Sink>
void EmitNPInfo(Sink& sink, const NPInfo& np) {
  sink.Int32(1, np.num_main);
  sink.Int32(2, np.num_ter);
  sink.Int32(3, np.num_aux);
}

template <typename Sink>
void EmitSeedInfo(Sink& sink, const prng::SeedInfo& seed) {
  sink.Bytes(1, seed.seed.data(), seed.seed.size());
  sink.Uint32(2, static_cast<uint32_t>(seed.backend));
}

template <typename Sink, typename T, typename WordVector>
void EmitAxWire(Sink& sink, const AxWire<T, WordVector>& ax) {
  if (ax.seed) {
    sink.Message(1, [&](auto& s) { EmitSeedInfo(s, *ax.seed); });
  } else {
    sink.Words(2, ax.full, /*always=*/true);
  }
}

// The bytes of the message `emit` describes; fails with the body-limit
// message of CheckProtoBodySize when the receiver could not read its body.
template <typename Emit>
uint64_t SizeProtoBody(const char* owner, Emit&& emit) {
  ProtoSizer sizer;
  emit(sizer);
  CheckProtoBodySize(sizer.bytes(), owner);
  return sizer.bytes();
}

// One body: SizeProtoBody before writing anything, then the varint length
// and the fields. A stream that refuses bytes ends in "<owner>: failed to
// serialize".
template <typename Emit>
void WriteProtoBody(std::ostream& out, const char* owner, Emit&& emit) {
  const uint64_t bytes = SizeProtoBody(owner, emit);
  ProtoWriter writer(out);
  writer.Varint(bytes);
  emit(writer);
  if (!writer.Finish()) FailProtoSerialize(owner);
}

}  // namespace talvorn::detail
