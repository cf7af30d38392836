// Protobuf framing, the small record converters, bytes fields and narrowing.
#include "talvorn/transfer/ProtoCommon.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string_view>

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/ProtoCommonInternal.h"

namespace talvorn {

namespace detail {

uint64_t ProtoBodyBytes(uint64_t message_bytes) {
  uint64_t prefix = 1;
  for (uint64_t rest = message_bytes >> 7; rest != 0; rest >>= 7) ++prefix;
  return prefix + message_bytes;
}

void CheckProtoBodySize(uint64_t message_bytes, const char* owner) {
  if (ProtoBodyBytes(message_bytes) > kProtoBodyLimit) {
    Fail(
        fmt::format("{}: message of {} bytes exceeds the protobuf body limit of {} bytes "
                    "(length prefix included)",
                    owner, message_bytes, kProtoBodyLimit));
  }
}

template <typename T>
void CheckProtoBytesFits(uint64_t count) {
  if (count > kProtoBytesFieldLimit<T> / sizeof(T)) {
    Fail("ToProtoBytes: vector too large for a protobuf bytes field");
  }
}

template <typename T>
void WordsToBytesSwapped(char* out, const T* words, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    T w = words[i];
    for (size_t b = 0; b < sizeof(T); ++b) {
      out[i * sizeof(T) + sizeof(T) - 1 - b] = static_cast<char>(w & 0xff);
      w = static_cast<T>(w >> 8);
    }
  }
}

template <typename T>
void WordsFromBytesSwapped(T* words, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    T w = 0;
    for (size_t b = 0; b < sizeof(T); ++b) {
      w = static_cast<T>((w << 8) | static_cast<unsigned char>(bytes[i * sizeof(T) + b]));
    }
    words[i] = w;
  }
}

template <typename T>
void WordsToLittleEndian(char* out, const T* words, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(out, words, count * sizeof(T));
  } else {
    WordsToBytesSwapped(out, words, count);
  }
}

template <typename T>
void WordsFromLittleEndian(T* words, const char* bytes, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(words, bytes, count * sizeof(T));
  } else {
    WordsFromBytesSwapped(words, bytes, count);
  }
}

#define TALVORN_PROTO_DETAIL_INSTANTIATE(T)                        \
  template void CheckProtoBytesFits<T>(uint64_t);                  \
  template void WordsToBytesSwapped<T>(char*, const T*, size_t);   \
  template void WordsFromBytesSwapped<T>(T*, const char*, size_t); \
  template void WordsToLittleEndian<T>(char*, const T*, size_t);   \
  template void WordsFromLittleEndian<T>(T*, const char*, size_t);
TALVORN_PROTO_DETAIL_INSTANTIATE(uint32_t)
TALVORN_PROTO_DETAIL_INSTANTIATE(uint64_t)
#undef TALVORN_PROTO_DETAIL_INSTANTIATE

}  // namespace detail

bool SerializeProtoMessage(const google::protobuf::MessageLite& message, std::ostream& out) {
  // The size refusal keeps protobuf's one complaint here (a message past
  // 2 GB) from arising.
  const size_t size = message.ByteSizeLong();
  if (detail::ProtoBodyBytes(size) > kProtoBodyLimit) return false;
  bool written;
  {
    google::protobuf::io::OstreamOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    // Large bytes fields go from the message straight to the stream instead
    // of through the adaptor's buffer; the message outlives the writes.
    coded.EnableAliasing(true);
    coded.WriteVarint32(static_cast<uint32_t>(size));
    written = message.SerializeToCodedStream(&coded);
  }  // the adaptor flushes its buffer into `out` here
  // A stream that refused the final flush has lost bytes: not a success.
  return written && out.good();
}

namespace {

// The schema's embedded-message fields. The protobuf runtime reserves a
// bytes field's (and an unknown field's) announced length, up to 50 MB,
// before its bytes arrive, bounded only by the announced length of the
// message around it; so every length inside a body is checked against what
// really remains in its enclosing message, at every level the parser
// descends to, before the parser runs.
constexpr detail::ProtoEmbeddedField kEmbeddedFields[] = {
    {"talvorn.proto.AxWire", 1, "talvorn.proto.SeedInfo"},
    {"talvorn.proto.Ciphertext", 8, "talvorn.proto.NPInfo"},
    {"talvorn.proto.Ciphertext", 14, "talvorn.proto.AxWire"},
    {"talvorn.proto.EvkPart", 2, "talvorn.proto.AxWire"},
    {"talvorn.proto.EvaluationKey", 6, "talvorn.proto.NPInfo"},
    {"talvorn.proto.EvaluationKey", 7, "talvorn.proto.EvkPart"},
    {"talvorn.proto.SparseToDenseKey", 4, "talvorn.proto.NPInfo"},
    {"talvorn.proto.SparseToDenseKey", 6, "talvorn.proto.AxWire"},
    {"talvorn.proto.Plaintext", 6, "talvorn.proto.NPInfo"},
};

// Walks the wire format of one body through the stream buffer: tags, varints
// and lengths are read, everything else is skipped by seeking, so no byte of
// a field is copied. Each check fails exactly where the protobuf parser would
// also fail (varints of at most 10 bytes, tags and lengths of at most 5, tags
// cut to 32 bits as the parser cuts them, field number 0, wire types 6 and 7,
// an end-group tag without its start), so a body the walk refuses could
// never have parsed; it adds only that refusal before any reservation.
class WireWalk {
 public:
  explicit WireWalk(std::streambuf& buf) : buf_(buf) {}

  // The length prefix, as the coded stream reads it: up to 10 bytes, low 32
  // bits kept.
  bool Prefix(uint64_t available, uint32_t& length, uint64_t& prefix_bytes) {
    uint64_t value = 0;
    if (!Varint(available, 10, value)) return false;
    length = static_cast<uint32_t>(value);
    prefix_bytes = consumed_;
    return true;
  }

  // The `length` bytes of a message of `type`; true when every field fits.
  bool Message(std::string_view type, uint64_t length) {
    int groups = 0;  // open groups of unknown fields: no embedded messages
    while (length > 0) {
      uint64_t tag = 0;
      if (!Varint(length, 5, tag)) return false;
      tag = static_cast<uint32_t>(tag);
      const uint64_t field = tag >> 3;
      if (field == 0) return false;
      uint64_t value = 0;
      switch (tag & 7) {
        case 0:
          if (!Varint(length, 10, value)) return false;
          break;
        case 1:
          if (!Skip(length, 8)) return false;
          break;
        case 5:
          if (!Skip(length, 4)) return false;
          break;
        case 2: {
          if (!Varint(length, 5, value) || value > length) return false;
          const std::string_view inner = groups == 0 ? Embedded(type, field) : std::string_view();
          if (inner.empty()) {
            if (!Skip(length, value)) return false;
          } else {
            length -= value;
            if (!Message(inner, value)) return false;
          }
          break;
        }
        case 3:
          ++groups;
          break;
        case 4:
          if (groups == 0) return false;
          --groups;
          break;
        default:
          return false;
      }
    }
    return groups == 0;
  }

 private:
  static std::string_view Embedded(std::string_view message, uint64_t field) {
    for (const detail::ProtoEmbeddedField& e : kEmbeddedFields) {
      if (e.message == message && e.field == field) return e.type;
    }
    return {};
  }

  // A varint of at most `max_bytes` bytes within the `length` bytes left.
  bool Varint(uint64_t& length, int max_bytes, uint64_t& value) {
    value = 0;
    for (int i = 0; i < max_bytes && length > 0; ++i) {
      const auto c = buf_.sbumpc();
      if (c == std::char_traits<char>::eof()) return false;
      --length;
      ++consumed_;
      const auto byte = static_cast<uint64_t>(c);
      value |= (byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  bool Skip(uint64_t& length, uint64_t n) {
    if (n > length) return false;
    length -= n;
    consumed_ += n;
    return n == 0 || buf_.pubseekoff(static_cast<std::streamoff>(n), std::ios_base::cur,
                                     std::ios_base::in) != std::streampos(-1);
  }

  std::streambuf& buf_;
  uint64_t consumed_ = 0;
};

// The prefix and at most the announced length of bytes from a stream buffer
// that cannot seek, read in blocks as they arrive: the string grows with the
// bytes that come, never with the length they announce.
std::string ReadBodyOf(std::streambuf& buf) {
  std::string bytes;
  uint64_t length = 0;
  for (int i = 0; i < 10; ++i) {
    const auto c = buf.sbumpc();
    if (c == std::char_traits<char>::eof()) return bytes;
    bytes.push_back(static_cast<char>(c));
    length |= (static_cast<uint64_t>(c) & 0x7f) << (7 * i);
    if ((c & 0x80) == 0) break;
  }
  uint64_t want = std::min<uint64_t>(static_cast<uint32_t>(length), kProtoBodyLimit);
  char block[8192];
  while (want > 0) {
    const std::streamsize n =
        buf.sgetn(block, static_cast<std::streamsize>(std::min<uint64_t>(want, sizeof block)));
    if (n <= 0) break;
    bytes.append(block, static_cast<size_t>(n));
    want -= static_cast<uint64_t>(n);
  }
  return bytes;
}

// Whether the body at the read position of `buf` announces a length its
// bytes hold and whose every field fits its enclosing message; the position
// is restored afterwards. A stream buffer that cannot seek answers nullopt.
std::optional<bool> BodyLengthsFit(std::streambuf& buf, std::string_view type) {
  const auto in = std::ios_base::in;
  const std::streampos start = buf.pubseekoff(0, std::ios_base::cur, in);
  if (start == std::streampos(-1)) return std::nullopt;
  const std::streampos end = buf.pubseekoff(0, std::ios_base::end, in);
  if (end == std::streampos(-1) || buf.pubseekpos(start, in) != start) return std::nullopt;
  const auto available = static_cast<uint64_t>(end - start);
  WireWalk walk(buf);
  uint32_t length = 0;
  uint64_t prefix = 0;
  const bool fits = walk.Prefix(available, length, prefix) && prefix + length <= kProtoBodyLimit &&
                    length <= available - prefix && walk.Message(type, length);
  if (buf.pubseekpos(start, in) != start) return false;
  return fits;
}

}  // namespace

std::span<const detail::ProtoEmbeddedField> detail::ProtoEmbeddedFields() {
  return kEmbeddedFields;
}

bool ParseProtoMessage(google::protobuf::MessageLite& message, std::istream& in) {
  // Every announced length checked before the parser can reserve for it. A
  // stream that cannot seek is read into memory first, as its bytes arrive.
  std::streambuf* buf = in.good() ? in.rdbuf() : nullptr;
  if (buf == nullptr) {
    message.Clear();
    return false;
  }
  const std::string type = message.GetTypeName();
  if (const std::optional<bool> fits = BodyLengthsFit(*buf, type)) {
    if (!*fits) {
      message.Clear();
      return false;
    }
  } else {
    std::istringstream copy(ReadBodyOf(*buf));
    return ParseProtoMessage(message, copy);
  }
  google::protobuf::io::IstreamInputStream raw(&in);
  google::protobuf::io::CodedInputStream coded(&raw);
  coded.SetTotalBytesLimit(static_cast<int>(kProtoBodyLimit));
  uint32_t length = 0;
  if (!coded.ReadVarint32(&length)) {
    message.Clear();
    return false;
  }
  // A body that would end past the total limit can never be read whole;
  // refusing it here also keeps the parser from reaching (and reporting) the
  // limit.
  const uint64_t prefix = static_cast<uint64_t>(coded.CurrentPosition());
  if (prefix + length > kProtoBodyLimit) {
    message.Clear();
    return false;
  }
  const auto limit = coded.PushLimit(static_cast<int>(length));
  // Bytes consumed must equal the announced length: a body cut short at a
  // field boundary would otherwise parse with its later fields missing.
  const bool parsed = message.ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage() &&
                      coded.BytesUntilLimit() == 0;
  coded.PopLimit(limit);
  return parsed;
}

void SerializeProtoBody(const google::protobuf::MessageLite& message, std::ostream& out,
                        const char* owner) {
  detail::CheckProtoBodySize(message.ByteSizeLong(), owner);
  if (!SerializeProtoMessage(message, out)) Fail(fmt::format("{}: failed to serialize", owner));
}

void ParseProtoBody(google::protobuf::MessageLite& message, std::istream& in, const char* owner) {
  if (!ParseProtoMessage(message, in)) Fail(fmt::format("{}: failed to parse", owner));
}

proto::NPInfo ToProto(const NPInfo& np) {
  proto::NPInfo message;
  message.set_num_main(np.num_main);
  message.set_num_ter(np.num_ter);
  message.set_num_aux(np.num_aux);
  return message;
}

NPInfo FromProto(const proto::NPInfo& message) {
  return NPInfo(message.num_main(), message.num_ter(), message.num_aux());
}

proto::SeedInfo ToProto(const prng::SeedInfo& seed) {
  proto::SeedInfo message;
  message.set_seed(reinterpret_cast<const char*>(seed.seed.data()), seed.seed.size());
  message.set_backend(static_cast<uint32_t>(seed.backend));
  return message;
}

prng::SeedInfo FromProto(const proto::SeedInfo& message) {
  if (message.seed().size() != prng::kSeedBytes) Fail("FromProto(SeedInfo): wrong seed length");
  if (message.backend() > 3) Fail("FromProto(SeedInfo): backend out of range");
  prng::SeedInfo seed;
  std::memcpy(seed.seed.data(), message.seed().data(), prng::kSeedBytes);
  seed.backend = static_cast<prng::Backend>(message.backend());
  return seed;
}

template <typename T>
proto::AxWire ToProto(const AxWire<T>& ax) {
  proto::AxWire message;
  if (ax.seed) {
    *message.mutable_seed() = ToProto(*ax.seed);
  } else {
    message.set_full(ToProtoBytes(ax.full));
  }
  return message;
}

template <typename T>
AxWire<T> FromProto(const proto::AxWire& message) {
  AxWire<T> ax;
  switch (message.payload_case()) {
    case proto::AxWire::kSeed:
      ax.seed = FromProto(message.seed());
      break;
    case proto::AxWire::kFull:
      FromProtoBytes(ax.full, message.full(), kProtoPolynomialCeiling);
      break;
    case proto::AxWire::PAYLOAD_NOT_SET:
      Fail("FromProto(AxWire): payload oneof not set");
  }
  return ax;
}

template <typename T>
std::string ToProtoBytes(const HostVector<T>& words) {
  detail::CheckProtoBytesFits<T>(words.size());
  std::string bytes(words.size() * sizeof(T), '\0');
  detail::WordsToLittleEndian(bytes.data(), words.data(), words.size());
  return bytes;
}

template <typename T>
void FromProtoBytes(HostVector<T>& out, const std::string& bytes, uint32_t ceiling) {
  if (bytes.size() % sizeof(T) != 0) {
    Fail("FromProtoBytes: byte length isn't a multiple of sizeof(word)");
  }
  const size_t count = bytes.size() / sizeof(T);
  if (count > ceiling) Fail("FromProtoBytes: element count exceeds ceiling");
  if constexpr (std::endian::native == std::endian::little) {
    // One pass over the words: resize would zero them before the copy.
    out.assign(detail::LittleEndianWordReader<T>(bytes.data()),
               detail::LittleEndianWordReader<T>(bytes.data() + count * sizeof(T)));
  } else {
    out.resize(count);
    detail::WordsFromLittleEndian(out.data(), bytes.data(), count);
  }
}

template <typename To, typename From>
To NarrowCast(From value, const char* name) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  if (!std::in_range<To>(value)) Fail(fmt::format("FromProto: {} out of range", name));
  return static_cast<To>(value);
}

template <typename To, typename From>
std::vector<To> ToNarrowVector(const google::protobuf::RepeatedField<From>& field,
                               const char* name) {
  if (field.size() > kProtoListCap) {
    Fail(fmt::format("{}: entry count exceeds Cereal's 1-byte count cap", name));
  }
  if constexpr (std::is_same_v<To, From>) {
    return std::vector<To>(field.begin(), field.end());
  } else {
    std::vector<To> out(static_cast<size_t>(field.size()));
    for (int i = 0; i < field.size(); ++i) out[i] = NarrowCast<To, From>(field.Get(i), name);
    return out;
  }
}

#define TALVORN_PROTO_COMMON_INSTANTIATE(T)                   \
  template proto::AxWire ToProto<T>(const AxWire<T>&);        \
  template AxWire<T> FromProto<T>(const proto::AxWire&);      \
  template std::string ToProtoBytes<T>(const HostVector<T>&); \
  template void FromProtoBytes<T>(HostVector<T>&, const std::string&, uint32_t);
TALVORN_PROTO_COMMON_INSTANTIATE(uint32_t)
TALVORN_PROTO_COMMON_INSTANTIATE(uint64_t)
#undef TALVORN_PROTO_COMMON_INSTANTIATE

template unsigned char NarrowCast<unsigned char, unsigned int>(unsigned int, const char*);
template signed char NarrowCast<signed char, int>(int, const char*);
template unsigned short NarrowCast<unsigned short, unsigned int>(unsigned int, const char*);
template unsigned char NarrowCast<unsigned char, int>(int, const char*);
template std::vector<unsigned char> ToNarrowVector<unsigned char, unsigned int>(
    const google::protobuf::RepeatedField<unsigned int>&, const char*);
template std::vector<unsigned int> ToNarrowVector<unsigned int, unsigned int>(
    const google::protobuf::RepeatedField<unsigned int>&, const char*);

}  // namespace talvorn
