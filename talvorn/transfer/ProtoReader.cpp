// The in-place protobuf reader of ciphertext and key bodies.
#include "talvorn/transfer/ProtoReader.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "talvorn/transfer/ProtoCommon.h"
#include "talvorn/transfer/ProtoWriter.h"

namespace talvorn::detail {
namespace {

// Handed to each ReceivedWords built below, so the record can tell whether the host's word order
// differs from the little-endian word bytes that ProtoWriter puts in a body.
constexpr bool kHostIsBigEndian = std::endian::native == std::endian::big;

// The bytes of one message, read front to back; every read answers false on
// bytes outside the form ProtoReader.h describes.
class ProtoCursor {
 public:
  // An empty cursor, for which AtEnd is true. The readers below declare one and let Delimited
  // point it at a field's bytes.
  ProtoCursor() = default;
  // [begin, end) is borrowed, not copied. Every inner cursor and every ReceivedWords made from it
  // points into the caller's buffer, so that buffer must outlive the record read from it.
  ProtoCursor(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool AtEnd() const { return p_ == end_; }
  const char* position() const { return p_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  // A varint of at most max_bytes bytes in its shortest form.
  bool Varint(uint64_t& value, int max_bytes = 10) {
    // Each byte adds its low 7 bits at shift 7*i. For example, 0xAC 0x02 gives 0x2C | 2 << 7 =
    // 300. Running out of bytes or of max_bytes before reaching a byte without the 0x80 bit ends
    // in the false below.
    value = 0;
    for (int i = 0; i < max_bytes && p_ != end_; ++i) {
      const auto byte = static_cast<uint8_t>(*p_++);
      if (i == 9 && byte > 1) return false;  // bits past 64
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      // A last byte of zero after other bytes only pads the number: 0x80 0x00 is a two-byte 0,
      // which the shortest form forbids. A lone 0x00 is the one-byte 0 and passes.
      if ((byte & 0x80) == 0) return i == 0 || byte != 0;
    }
    return false;
  }

  // A tag: field number (at least 1) and wire type.
  bool Tag(uint32_t& field, uint32_t& type) {
    // Tags are read as at most 5 bytes and 32 bits. For example, 0x6A = 106 splits into field 13
    // (106 >> 3) and wire type 2 (106 & 7). Field 0 is refused.
    uint64_t tag = 0;
    if (!Varint(tag, 5) || tag > UINT32_MAX) return false;
    field = static_cast<uint32_t>(tag >> 3);
    type = static_cast<uint32_t>(tag & 7);
    return field != 0;
  }

  // Eight bytes, least significant first whatever the host, which is the order ProtoWriter's
  // Fixed64 writes. Short input fails and leaves the cursor where it was.
  bool Fixed64(uint64_t& value) {
    if (remaining() < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i)
      value |= static_cast<uint64_t>(static_cast<uint8_t>(p_[i])) << (8 * i);
    p_ += 8;
    return true;
  }

  // A length-delimited field of wire type `type`: its bytes as a cursor.
  bool Delimited(uint32_t type, ProtoCursor& inner) {
    // The length may take at most 5 bytes and may not pass the end of this cursor, so a field can
    // never reach beyond its enclosing message. The inner cursor shares these bytes, and this
    // cursor moves past them.
    uint64_t size = 0;
    if (type != kProtoLengthDelimited || !Varint(size, 5) || size > remaining()) return false;
    inner = ProtoCursor(p_, p_ + size);
    p_ += size;
    return true;
  }

 private:
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// read_field(field, type, cursor) for each field of a message, the fields
// in increasing number; only `repeated` (0: none) may follow itself.
template <typename ReadField>
bool ForEachField(ProtoCursor message, uint32_t repeated, ReadField&& read_field) {
  // last starts at 0 and field numbers are at least 1, so the first tag always passes the order
  // check. With repeated = 7, the fields 1, 2, 7, 7 pass, while 1, 3, 2 stop at the 2 and 1, 1
  // stop at the second 1. read_field must consume its field's bytes, because the next tag is read
  // where it leaves the cursor.
  uint32_t last = 0;
  while (!message.AtEnd()) {
    uint32_t field = 0;
    uint32_t type = 0;
    if (!message.Tag(field, type)) return false;
    if (field < last || (field == last && field != repeated)) return false;
    last = field;
    if (!read_field(field, type, message)) return false;
  }
  return true;
}

// An unsigned field (uint32) of at most max, into a narrower record field.
template <typename U>
bool ReadUnsigned(ProtoCursor& c, uint32_t type, uint64_t max, U& out) {
  // Only wire type 0 is accepted. The range check comes before the narrowing cast, so a log_degree
  // of 300 checked against UINT8_MAX fails instead of wrapping to 44.
  uint64_t value = 0;
  if (type != kProtoVarint || !c.Varint(value) || value > max) return false;
  out = static_cast<U>(value);
  return true;
}

// A sint32 field within [low, high].
bool ReadSigned(ProtoCursor& c, uint32_t type, int32_t low, int32_t high, int32_t& out) {
  // A sint32 goes out as the varint of its 32-bit zigzag, so any value above UINT32_MAX cannot be
  // one. Decoding 3: 3 >> 1 = 1, 0u - 1 is all ones, and their XOR is -2; the zigzag of -2 is 3
  // again.
  uint64_t value = 0;
  if (type != kProtoVarint || !c.Varint(value) || value > UINT32_MAX) return false;
  const auto zigzag = static_cast<uint32_t>(value);
  const auto decoded = static_cast<int32_t>((zigzag >> 1) ^ (0u - (zigzag & 1)));
  if (decoded < low || decoded > high) return false;
  out = decoded;
  return true;
}

// Wire type 1 only. bit_cast keeps the exact 64-bit pattern, so -0.0 and NaN payloads arrive
// exactly as they were sent.
bool ReadDouble(ProtoCursor& c, uint32_t type, double& out) {
  uint64_t bits = 0;
  if (type != kProtoFixed64 || !c.Fixed64(bits)) return false;
  out = std::bit_cast<double>(bits);
  return true;
}

// NPInfo: three int32 counts, none negative (FromProto's NPInfo refuses them).
bool ReadNPInfo(ProtoCursor& c, uint32_t type, UncheckedNPInfo& np) {
  // Each count is sent as an int32, so a negative one becomes a sign-extended 64-bit varint above
  // INT32_MAX and is refused by the INT32_MAX bound.
  ProtoCursor message;
  if (!c.Delimited(type, message)) return false;
  // Reset first: a zero count is never written, so an absent field must read as 0.
  np = UncheckedNPInfo();
  return ForEachField(message, 0, [&](uint32_t field, uint32_t field_type, ProtoCursor& f) {
    switch (field) {
      case 1:
        return ReadUnsigned(f, field_type, INT32_MAX, np.num_main);
      case 2:
        return ReadUnsigned(f, field_type, INT32_MAX, np.num_ter);
      case 3:
        return ReadUnsigned(f, field_type, INT32_MAX, np.num_aux);
      default:
        return false;
    }
  });
}

// A bytes field of whole words, at most the polynomial ceiling, in place.
template <typename T>
bool ReadWords(ProtoCursor& c, uint32_t type, ReceivedWords<T>& out) {
  // The length must be a whole number of words, so 12 bytes with 8-byte words is refused. It must
  // also be at most kProtoPolynomialCeiling words. The record keeps a pointer into the body, not a
  // copy.
  ProtoCursor bytes;
  if (!c.Delimited(type, bytes)) return false;
  const size_t size = bytes.remaining();
  if (size % sizeof(T) != 0 || size / sizeof(T) > kProtoPolynomialCeiling) return false;
  out = ReceivedWords<T>(bytes.position(), size / sizeof(T), kHostIsBigEndian);
  return true;
}

// A packed list of at most kProtoListCap entries, each at most max.
template <typename E>
bool ReadPackedList(ProtoCursor& c, uint32_t type, uint64_t max, ByteCountedList<E>& out) {
  // Only the packed form is read, since Delimited refuses wire type 0. ForEachField lets these
  // fields appear once, so the whole list is this one block.
  ProtoCursor values;
  if (!c.Delimited(type, values)) return false;
  out.clear();
  while (!values.AtEnd()) {
    uint64_t value = 0;
    // The cap is checked before each push, so an entry past kProtoListCap fails rather than
    // growing the list.
    if (!values.Varint(value) || value > max || out.size() == kProtoListCap) return false;
    out.push_back(static_cast<E>(value));
  }
  return true;
}

// SeedInfo: a 32-byte seed (required) and a backend of 0 to 3.
bool ReadSeedInfo(ProtoCursor& c, uint32_t type, prng::SeedInfo& seed) {
  // The seed is a fixed kSeedBytes long and never empty, so the writer always sends it and it is
  // required here. Any other length, or any field besides 1 and 2, fails.
  ProtoCursor message;
  if (!c.Delimited(type, message)) return false;
  bool has_seed = false;
  uint32_t backend = 0;
  const bool read =
      ForEachField(message, 0, [&](uint32_t field, uint32_t field_type, ProtoCursor& f) {
        if (field == 1) {
          ProtoCursor bytes;
          if (!f.Delimited(field_type, bytes) || bytes.remaining() != prng::kSeedBytes)
            return false;
          std::memcpy(seed.seed.data(), bytes.position(), prng::kSeedBytes);
          has_seed = true;
          return true;
        }
        return field == 2 && ReadUnsigned(f, field_type, 3, backend);
      });
  // Assigned even when reading failed; in that case the record is discarded by ReadBody anyway.
  seed.backend = static_cast<prng::Backend>(backend);
  return read && has_seed;
}

// AxWire: exactly one member of its payload.
template <typename T>
bool ReadAxWire(ProtoCursor& c, uint32_t type, AxWire<T, ReceivedWords<T>>& ax) {
  // ax works as a oneof. set records that a member was seen, and any second member fails. The full
  // words may be empty, because EmitAxWire writes them with always set. ax is reset first, so no
  // earlier seed stays beside full words.
  ProtoCursor message;
  if (!c.Delimited(type, message)) return false;
  ax = AxWire<T, ReceivedWords<T>>();
  bool set = false;
  const bool read =
      ForEachField(message, 0, [&](uint32_t field, uint32_t field_type, ProtoCursor& f) {
        if (set) return false;
        set = true;
        if (field == 1) return ReadSeedInfo(f, field_type, ax.seed.emplace());
        return field == 2 && ReadWords(f, field_type, ax.full);
      });
  return read && set;
}

// Every field appears at most once. ax is the only required field: has_ax is set on reaching field
// 14, and without it the result is false.
template <typename T>
bool ReadCiphertext(ProtoCursor message, ReceivedCiphertextWire<T>& wire) {
  // What FromProto gives for fields that are absent.
  wire.scale = 0.0;
  wire.secret_id = 0;
  bool has_ax = false;
  const bool read = ForEachField(message, 0, [&](uint32_t field, uint32_t type, ProtoCursor& f) {
    switch (field) {
      case 1:
        return ReadUnsigned(f, type, UINT32_MAX, wire.id);
      case 2:
        return ReadUnsigned(f, type, UINT8_MAX, wire.log_degree);
      case 3:
        return ReadUnsigned(f, type, UINT32_MAX, wire.num_slots);
      case 4:
        return ReadUnsigned(f, type, UINT8_MAX, wire.current_level);
      case 5:
        return ReadDouble(f, type, wire.scale);
      case 6:
        return ReadSigned(f, type, INT8_MIN, INT8_MAX, wire.secret_id);
      case 7:
        return ReadUnsigned(f, type, UINT16_MAX, wire.format);
      case 8:
        return ReadNPInfo(f, type, wire.np);
      case 9:
        return ReadPackedList(f, type, UINT8_MAX, wire.limb_indices);
      case 10:
        return ReadPackedList(f, type, UINT32_MAX, wire.coeff_start_indices);
      case 11:
        return ReadPackedList(f, type, UINT32_MAX, wire.coeff_end_indices);
      case 12:
        return ReadPackedList(f, type, UINT32_MAX, wire.chunk_sizes);
      case 13:
        return ReadWords(f, type, wire.bx);
      case 14:
        has_ax = true;
        return ReadAxWire(f, type, wire.ax);
      default:
        return false;
    }
  });
  // limb_count is not on the wire. It is taken from the list just read, so the two always agree.
  wire.limb_count = static_cast<uint8_t>(wire.limb_indices.size());
  return read && has_ax;
}

// bx is optional, since an empty word vector is not written, while ax is required. Any field other
// than 1 also sets has_ax, but then fails the field == 2 test.
template <typename T>
bool ReadEvkPart(ProtoCursor& c, uint32_t type, EvkPartWire<T, ReceivedWords<T>>& part) {
  ProtoCursor message;
  if (!c.Delimited(type, message)) return false;
  bool has_ax = false;
  const bool read =
      ForEachField(message, 0, [&](uint32_t field, uint32_t field_type, ProtoCursor& f) {
        if (field == 1) return ReadWords(f, field_type, part.bx);
        has_ax = true;
        return field == 2 && ReadAxWire(f, field_type, part.ax);
      });
  return read && has_ax;
}

// Passing 7 lets the parts follow one another, each appended with emplace_back and filled in
// place. Nothing requires a part, so a key with none reads as an empty list.
template <typename T>
bool ReadEvaluationKey(ProtoCursor message, ReceivedEvaluationKeyWire<T>& wire) {
  wire.secret_id = 0;
  return ForEachField(message, 7, [&](uint32_t field, uint32_t type, ProtoCursor& f) {
    switch (field) {
      case 1:
        return ReadUnsigned(f, type, UINT32_MAX, wire.id);
      case 2:
        return ReadUnsigned(f, type, UINT8_MAX, wire.log_degree);
      case 3:
        return ReadSigned(f, type, INT8_MIN, INT8_MAX, wire.secret_id);
      case 4:
        return ReadSigned(f, type, INT32_MIN, INT32_MAX, wire.index);
      case 5:
        return ReadUnsigned(f, type, UINT16_MAX, wire.format);
      case 6:
        return ReadNPInfo(f, type, wire.np);
      case 7:
        // Checked before appending, so at most kProtoListCap parts are kept.
        if (wire.parts.size() == kProtoListCap) return false;
        return ReadEvkPart(f, type, wire.parts.emplace_back());
      default:
        return false;
    }
  });
}

// The same shape as ReadEvaluationKey, with the repeated ax_parts as field 6 and one optional bx0
// word vector as field 5.
template <typename T>
bool ReadSparseToDenseKey(ProtoCursor message, ReceivedSparseToDenseKeyWire<T>& wire) {
  wire.secret_id = 0;
  return ForEachField(message, 6, [&](uint32_t field, uint32_t type, ProtoCursor& f) {
    switch (field) {
      case 1:
        return ReadUnsigned(f, type, UINT32_MAX, wire.id);
      case 2:
        return ReadUnsigned(f, type, UINT8_MAX, wire.log_degree);
      case 3:
        return ReadSigned(f, type, INT8_MIN, INT8_MAX, wire.secret_id);
      case 4:
        return ReadNPInfo(f, type, wire.np);
      case 5:
        return ReadWords(f, type, wire.bx0);
      case 6:
        if (wire.ax_parts.size() == kProtoListCap) return false;
        return ReadAxWire(f, type, wire.ax_parts.emplace_back());
      default:
        return false;
    }
  });
}

// No field is required here. The words of mx stay in the body, and every other field is narrowed
// or range-checked as in the plaintext table.
template <typename T>
bool ReadPlaintext(ProtoCursor message, ReceivedPlaintextWire<T>& wire) {
  wire.scale = 0.0;
  return ForEachField(message, 0, [&](uint32_t field, uint32_t type, ProtoCursor& f) {
    switch (field) {
      case 1:
        return ReadUnsigned(f, type, UINT32_MAX, wire.id);
      case 2:
        return ReadUnsigned(f, type, UINT8_MAX, wire.log_degree);
      case 3:
        return ReadUnsigned(f, type, UINT32_MAX, wire.num_slots);
      case 4:
        return ReadUnsigned(f, type, UINT8_MAX, wire.current_level);
      case 5:
        return ReadDouble(f, type, wire.scale);
      case 6:
        return ReadNPInfo(f, type, wire.np);
      case 7:
        return ReadWords(f, type, wire.mx);
      default:
        return false;
    }
  });
}

// The body's prefix must announce exactly the bytes after it, within the
// body limit.
template <typename Record, typename ReadMessage>
std::optional<Record> ReadBody(const char* begin, const char* end, ReadMessage&& read_message) {
  // For example, a 300-byte message has the 2-byte prefix 0xAC 0x02, so the body is 302 bytes and
  // exactly 300 must remain after the prefix. The limit applies to the whole span, prefix
  // included.
  ProtoCursor body(begin, end);
  uint64_t length = 0;
  if (!body.Varint(length, 5) || length != body.remaining() ||
      static_cast<uint64_t>(end - begin) > kProtoBodyLimit) {
    return std::nullopt;
  }
  Record record;
  // The message is the rest of the span after the prefix. Any refusal gives nullopt, which sends
  // the caller to the generated classes instead.
  if (!read_message(ProtoCursor(body.position(), end), record)) return std::nullopt;
  return record;
}

}  // namespace

// One entry point per record kind, each running ReadBody with its own message reader.
template <typename T>
std::optional<ReceivedCiphertextWire<T>> ReadCiphertextProtoInPlace(const char* begin,
                                                                    const char* end) {
  return ReadBody<ReceivedCiphertextWire<T>>(begin, end, ReadCiphertext<T>);
}

template <typename T>
std::optional<ReceivedEvaluationKeyWire<T>> ReadEvaluationKeyProtoInPlace(const char* begin,
                                                                          const char* end) {
  return ReadBody<ReceivedEvaluationKeyWire<T>>(begin, end, ReadEvaluationKey<T>);
}

template <typename T>
std::optional<ReceivedSparseToDenseKeyWire<T>> ReadSparseToDenseKeyProtoInPlace(const char* begin,
                                                                                const char* end) {
  return ReadBody<ReceivedSparseToDenseKeyWire<T>>(begin, end, ReadSparseToDenseKey<T>);
}

template <typename T>
std::optional<ReceivedPlaintextWire<T>> ReadPlaintextProtoInPlace(const char* begin,
                                                                  const char* end) {
  return ReadBody<ReceivedPlaintextWire<T>>(begin, end, ReadPlaintext<T>);
}

// Instantiated for 32- and 64-bit words, the two types the header declares extern.
#define TALVORN_PROTO_READER_INSTANTIATE(T)                                                     \
  template std::optional<ReceivedCiphertextWire<T>> ReadCiphertextProtoInPlace<T>(const char*,  \
                                                                                  const char*); \
  template std::optional<ReceivedEvaluationKeyWire<T>> ReadEvaluationKeyProtoInPlace<T>(        \
      const char*, const char*);                                                                \
  template std::optional<ReceivedSparseToDenseKeyWire<T>> ReadSparseToDenseKeyProtoInPlace<T>(  \
      const char*, const char*);                                                                \
  template std::optional<ReceivedPlaintextWire<T>> ReadPlaintextProtoInPlace<T>(const char*,    \
                                                                                const char*);
TALVORN_PROTO_READER_INSTANTIATE(uint32_t)
TALVORN_PROTO_READER_INSTANTIATE(uint64_t)
#undef TALVORN_PROTO_READER_INSTANTIATE

}  // namespace talvorn::detail
