// Parameter-set records to and from protobuf messages.
#include "talvorn/transfer/ProtoParameter.h"

#include <istream>
#include <ostream>

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/ProtoWriter.h"

namespace talvorn {
namespace {

// The fields ToProto sets, as the generated class writes them; the level
// table as two bytes a pair.
template <typename Sink, typename T>
void EmitParameter(Sink& sink, const ParameterWire<T>& wire) {
  // Fields 1 to 20 go out in number order, each with the sink call for its proto type. This
  // sequence must track ToProto below so the streamed body carries the fields ToProto sets.
  sink.Uint32(1, wire.id);
  sink.Uint32(2, wire.log_degree);
  sink.Uint32(3, wire.log_default_scale);
  sink.Uint32(4, wire.default_encryption_level);
  // Each level entry must be exactly two bytes, main count then terminal count, with no padding.
  // That lets the list's storage go out as field 5 unchanged.
  static_assert(sizeof(wire.level_config[0]) == 2);
  // Entries {3,1} and {5,0} go out as the four bytes 3,1,5,0, the same string ToProto builds byte
  // by byte.
  sink.Bytes(5, wire.level_config.data(), 2 * wire.level_config.size());
  sink.Words(6, wire.main_primes);
  sink.Words(7, wire.terminal_primes);
  sink.Words(8, wire.aux_primes);
  sink.Uint32(9, wire.additional_base_main);
  sink.Uint32(10, wire.additional_base_ter);
  sink.Uint32(11, wire.default_num_aux);
  sink.Sint32(12, wire.max_key_switch_aux);
  sink.Bool(13, wire.level_specific_ks);
  sink.Uint32(14, wire.max_log_pq);
  sink.Sint32(15, wire.dense_hamming_weight);
  sink.Bool(16, wire.has_level_split);
  sink.Sint32(17, wire.sparse_hamming_weight);
  sink.Sint32(18, wire.level_split_first);
  sink.Sint32(19, wire.level_split_second);
  sink.Uint32(20, wire.ring_type);
}

}  // namespace

template <typename T>
proto::Parameter ToProto(const ParameterWire<T>& wire) {
  proto::Parameter m;
  m.set_id(wire.id);
  m.set_log_degree(wire.log_degree);
  m.set_log_default_scale(wire.log_default_scale);
  m.set_default_encryption_level(wire.default_encryption_level);
  // Packs each (main, ter) pair into two chars in level order. UnpackLevelConfigBytes reverses
  // this on receipt.
  std::string levels;
  levels.reserve(2 * wire.level_config.size());
  for (const auto& [main, ter] : wire.level_config) {
    levels += static_cast<char>(main);
    levels += static_cast<char>(ter);
  }
  m.set_level_config(std::move(levels));
  m.set_main_primes(ToProtoBytes<T>(wire.main_primes));
  m.set_terminal_primes(ToProtoBytes<T>(wire.terminal_primes));
  m.set_aux_primes(ToProtoBytes<T>(wire.aux_primes));
  m.set_additional_base_main(wire.additional_base_main);
  m.set_additional_base_ter(wire.additional_base_ter);
  m.set_default_num_aux(wire.default_num_aux);
  m.set_max_key_switch_aux(wire.max_key_switch_aux);
  m.set_level_specific_ks(wire.level_specific_ks);
  m.set_max_log_pq(wire.max_log_pq);
  m.set_dense_hamming_weight(wire.dense_hamming_weight);
  m.set_has_level_split(wire.has_level_split);
  m.set_sparse_hamming_weight(wire.sparse_hamming_weight);
  m.set_level_split_first(wire.level_split_first);
  m.set_level_split_second(wire.level_split_second);
  m.set_ring_type(wire.ring_type);
  return m;
}

ByteCountedList<std::pair<uint8_t, uint8_t>> UnpackLevelConfigBytes(const std::string& bytes) {
  // An odd length can't split into pairs, so it fails before the size test. For example, 5 bytes
  // stops here.
  if (bytes.size() % 2 != 0) Fail("UnpackLevelConfigBytes: byte length isn't a multiple of 2");
  // The length is even here, so more than 511 means 512 bytes or more, which is 256 entries or
  // more, one past the 255 a one-byte count holds. 510 bytes (255 entries) pass.
  if (bytes.size() > 511) {
    Fail("UnpackLevelConfigBytes: entry count exceeds Cereal's 1-byte count cap");
  }
  ByteCountedList<std::pair<uint8_t, uint8_t>> levels(bytes.size() / 2);
  for (size_t i = 0; i < levels.size(); ++i) {
    // Each char goes through uint8_t, so a byte above 127 comes back as its 0..255 value whether
    // char is signed or not.
    levels[i] = {static_cast<uint8_t>(bytes[2 * i]), static_cast<uint8_t>(bytes[2 * i + 1])};
  }
  return levels;
}

template <typename T>
ParameterWire<T> FromProto(const proto::Parameter& m) {
  ParameterWire<T> wire;
  wire.id = m.id();
  // Each narrowed field fails, naming itself, when its value doesn't fit unsigned char (for
  // example 256). Fields run in table order, so the first bad one is the one reported.
  wire.log_degree = NarrowCast<unsigned char, unsigned int>(m.log_degree(), "log_degree");
  wire.log_default_scale =
      NarrowCast<unsigned char, unsigned int>(m.log_default_scale(), "log_default_scale");
  wire.default_encryption_level = NarrowCast<unsigned char, unsigned int>(
      m.default_encryption_level(), "default_encryption_level");
  wire.level_config = UnpackLevelConfigBytes(m.level_config());
  // Each prime list is capped at kProtoPrimeListCeiling words, which is 255 per the header's
  // table.
  FromProtoBytes<T>(wire.main_primes, m.main_primes(), kProtoPrimeListCeiling);
  FromProtoBytes<T>(wire.terminal_primes, m.terminal_primes(), kProtoPrimeListCeiling);
  FromProtoBytes<T>(wire.aux_primes, m.aux_primes(), kProtoPrimeListCeiling);
  wire.additional_base_main =
      NarrowCast<unsigned char, unsigned int>(m.additional_base_main(), "additional_base_main");
  wire.additional_base_ter =
      NarrowCast<unsigned char, unsigned int>(m.additional_base_ter(), "additional_base_ter");
  wire.default_num_aux =
      NarrowCast<unsigned char, unsigned int>(m.default_num_aux(), "default_num_aux");
  // These fields are copied with no range check.
  wire.max_key_switch_aux = m.max_key_switch_aux();
  wire.level_specific_ks = m.level_specific_ks();
  wire.max_log_pq = m.max_log_pq();
  wire.dense_hamming_weight = m.dense_hamming_weight();
  wire.has_level_split = m.has_level_split();
  wire.sparse_hamming_weight = m.sparse_hamming_weight();
  wire.level_split_first = m.level_split_first();
  wire.level_split_second = m.level_split_second();
  // ring_type is narrowed last, so it is reported only when every earlier field passed.
  wire.ring_type = NarrowCast<unsigned char, unsigned int>(m.ring_type(), "ring_type");
  return wire;
}

template <typename T>
void SerializeParameterProto(std::ostream& out, const ParameterWire<T>& wire) {
  // Streams the body straight from the record through EmitParameter; no proto::Parameter is built.
  detail::WriteProtoBody(out, "SerializeParameterProto",
                         [&](auto& sink) { EmitParameter(sink, wire); });
}

template <typename T>
ParameterWire<T> DeserializeParameterProto(std::istream& in) {
  proto::Parameter m;
  // The parse must succeed before FromProto applies any range check.
  ParseProtoBody(m, in, "DeserializeParameterProto");
  return FromProto<T>(m);
}

// Instantiated for the two word types the header declares extern.
#define TALVORN_PROTO_PARAMETER_INSTANTIATE(T)                                      \
  template proto::Parameter ToProto<T>(const ParameterWire<T>&);                    \
  template ParameterWire<T> FromProto<T>(const proto::Parameter&);                  \
  template void SerializeParameterProto<T>(std::ostream&, const ParameterWire<T>&); \
  template ParameterWire<T> DeserializeParameterProto<T>(std::istream&);
TALVORN_PROTO_PARAMETER_INSTANTIATE(uint32_t)
TALVORN_PROTO_PARAMETER_INSTANTIATE(uint64_t)
#undef TALVORN_PROTO_PARAMETER_INSTANTIATE

}  // namespace talvorn
