// Ciphertext records to and from protobuf messages.
#include "talvorn/transfer/ProtoCiphertext.h"

#include <istream>
#include <ostream>
#include <utility>

#include "talvorn/transfer/ProtoWriter.h"

namespace talvorn {
namespace {

// The fields ToProto sets, as the generated class writes them.
template <typename Sink, typename T, typename WordVector>
void EmitCiphertext(Sink& sink, const CiphertextWire<T, WordVector>& wire) {
  // Field numbers run 1 to 14 in the order ToProto sets them, so the output matches a serialized
  // proto::Ciphertext; limb_count has no field because FromProto rebuilds it from the entry count
  // of field 9.
  sink.Uint32(1, wire.id);
  sink.Uint32(2, wire.log_degree);
  sink.Uint32(3, wire.num_slots);
  sink.Uint32(4, wire.current_level);
  sink.Double(5, wire.scale);
  sink.Sint32(6, wire.secret_id);
  sink.Uint32(7, wire.format);
  // np and ax are embedded messages, written by the detail emitters inside field 8 and field 14.
  sink.Message(8, [&](auto& s) { detail::EmitNPInfo(s, wire.np); });
  sink.PackedUint32(9, wire.limb_indices);
  sink.PackedUint32(10, wire.coeff_start_indices);
  sink.PackedUint32(11, wire.coeff_end_indices);
  sink.PackedUint32(12, wire.chunk_sizes);
  sink.Words(13, wire.bx);
  sink.Message(14, [&](auto& s) { detail::EmitAxWire(s, wire.ax); });
}

}  // namespace

template <typename T>
proto::Ciphertext ToProto(const CiphertextWire<T>& wire) {
  proto::Ciphertext m;
  m.set_id(wire.id);
  m.set_log_degree(wire.log_degree);
  m.set_num_slots(wire.num_slots);
  m.set_current_level(wire.current_level);
  m.set_scale(wire.scale);
  m.set_secret_id(wire.secret_id);
  m.set_format(wire.format);
  *m.mutable_np() = ToProto(wire.np);  // as held, unchecked
  // Widened entry by entry; the 32-bit lists are copied in one block.
  for (uint8_t index : wire.limb_indices) m.add_limb_indices(index);
  m.mutable_coeff_start_indices()->Add(wire.coeff_start_indices.begin(),
                                       wire.coeff_start_indices.end());
  m.mutable_coeff_end_indices()->Add(wire.coeff_end_indices.begin(), wire.coeff_end_indices.end());
  m.mutable_chunk_sizes()->Add(wire.chunk_sizes.begin(), wire.chunk_sizes.end());
  m.set_bx(ToProtoBytes(wire.bx));
  *m.mutable_ax() = ToProto(wire.ax);
  return m;
}

template <typename T>
CiphertextWire<T> FromProto(const proto::Ciphertext& m) {
  CiphertextWire<T> wire;
  wire.id = m.id();
  // NarrowCast fails on a value outside the narrower type: a log_degree of 256 ends the process
  // with "FromProto: log_degree out of range", while 255 passes.
  wire.log_degree = NarrowCast<unsigned char, unsigned int>(m.log_degree(), "log_degree");
  wire.num_slots = m.num_slots();
  wire.current_level = NarrowCast<unsigned char, unsigned int>(m.current_level(), "current_level");
  wire.scale = m.scale();
  // secret_id is signed on both sides, so -1 passes and -129 fails.
  wire.secret_id = NarrowCast<signed char, int>(m.secret_id(), "secret_id");
  wire.format = NarrowCast<unsigned short, unsigned int>(m.format(), "format");
  wire.np = FromProto(m.np());
  // limb_count is not sent but derived from how many limb_indices arrived, so 3 entries give 3. At
  // 256 entries this cast fails first, so for limb_indices the next call's list-cap message is
  // never reached.
  wire.limb_count = NarrowCast<unsigned char, int>(m.limb_indices_size(), "limb_count");
  AssignList(wire.limb_indices,
             ToNarrowVector<unsigned char, unsigned int>(m.limb_indices(), "limb_indices"));
  // The 32-bit lists are copied whole once ToNarrowVector's 255-entry cap holds, and AssignList
  // moves each vector into the record.
  AssignList(wire.coeff_start_indices, ToNarrowVector<unsigned int, unsigned int>(
                                           m.coeff_start_indices(), "coeff_start_indices"));
  AssignList(wire.coeff_end_indices, ToNarrowVector<unsigned int, unsigned int>(
                                         m.coeff_end_indices(), "coeff_end_indices"));
  AssignList(wire.chunk_sizes,
             ToNarrowVector<unsigned int, unsigned int>(m.chunk_sizes(), "chunk_sizes"));
  // For 64-bit words, a bx of 12 bytes fails as not a multiple of the word size; more than 2^26
  // words fails on the ceiling.
  FromProtoBytes(wire.bx, m.bx(), kProtoPolynomialCeiling);
  // An absent ax sub-message reads with no payload set, so FromProto<T> ends the process.
  wire.ax = FromProto<T>(m.ax());
  return wire;
}

template <typename T>
void SerializeCiphertextProto(std::ostream& out, const CiphertextWire<T>& wire) {
  // Straight from the record: the bytes of SerializeProtoBody(ToProto(wire))
  // with one copy of the words instead of two.
  detail::WriteProtoBody(out, "SerializeCiphertextProto",
                         [&](auto& sink) { EmitCiphertext(sink, wire); });
}

template <typename T>
CiphertextWire<T> DeserializeCiphertextProto(std::istream& in) {
  proto::Ciphertext m;
  // ParseProtoBody ends the process on any framing refusal, so FromProto only sees a whole,
  // length-checked message.
  ParseProtoBody(m, in, "DeserializeCiphertextProto");
  return FromProto<T>(m);
}

template <typename T>
void SerializeCiphertextProtoInPlace(std::ostream& out, const SentCiphertextWire<T>& wire) {
  // Same owner name as SerializeCiphertextProto, so failures read alike from either writer.
  detail::WriteProtoBody(out, "SerializeCiphertextProto",
                         [&](auto& sink) { EmitCiphertext(sink, wire); });
}

// Instantiations for 32-bit and 64-bit words, matching the header's extern declarations.
#define TALVORN_PROTO_CIPHERTEXT_INSTANTIATE(T)                                       \
  template proto::Ciphertext ToProto<T>(const CiphertextWire<T>&);                    \
  template CiphertextWire<T> FromProto<T>(const proto::Ciphertext&);                  \
  template void SerializeCiphertextProto<T>(std::ostream&, const CiphertextWire<T>&); \
  template CiphertextWire<T> DeserializeCiphertextProto<T>(std::istream&);            \
  template void SerializeCiphertextProtoInPlace<T>(std::ostream&, const SentCiphertextWire<T>&);
TALVORN_PROTO_CIPHERTEXT_INSTANTIATE(uint32_t)
TALVORN_PROTO_CIPHERTEXT_INSTANTIATE(uint64_t)
#undef TALVORN_PROTO_CIPHERTEXT_INSTANTIATE

}  // namespace talvorn
