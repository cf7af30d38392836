// Plaintext and plain-values records to and from protobuf messages.
#include "talvorn/transfer/ProtoPlaintext.h"

#include <istream>
#include <ostream>

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/ProtoWriter.h"

namespace talvorn {
namespace {

// The fields ToProto sets, as the generated classes write them.
template <typename Sink, typename T, typename WordVector>
void EmitPlaintext(Sink& sink, const PlaintextWire<T, WordVector>& wire) {
  // Fields 1 to 7 go out in the order ToProto sets them. WordVector lets the in-place writer pass
  // its SentPlaintextWire<T> and reuse this emitter.
  sink.Uint32(1, wire.id);
  sink.Uint32(2, wire.log_degree);
  sink.Uint32(3, wire.num_slots);
  sink.Uint32(4, wire.current_level);
  sink.Double(5, wire.scale);
  sink.Message(6, [&](auto& s) { detail::EmitNPInfo(s, wire.np); });
  sink.Words(7, wire.mx);
}

// PlainValues has no word type, so only the sink varies. real and imag go out as packed double
// lists in fields 5 and 6.
template <typename Sink>
void EmitPlainValues(Sink& sink, const PlainValuesWire& wire) {
  sink.Uint32(1, wire.id);
  sink.Uint32(2, wire.current_level);
  sink.Uint32(3, wire.num_aux);
  sink.Uint32(4, wire.slot_period);
  sink.PackedDouble(5, wire.real);
  sink.PackedDouble(6, wire.imag);
}

}  // namespace

template <typename T>
proto::Plaintext ToProto(const PlaintextWire<T>& wire) {
  proto::Plaintext m;
  m.set_id(wire.id);
  m.set_log_degree(wire.log_degree);
  m.set_num_slots(wire.num_slots);
  m.set_current_level(wire.current_level);
  m.set_scale(wire.scale);
  *m.mutable_np() = ToProto(wire.np);
  m.set_mx(ToProtoBytes(wire.mx));
  return m;
}

template <typename T>
PlaintextWire<T> FromProto(const proto::Plaintext& m) {
  PlaintextWire<T> wire;
  wire.id = m.id();
  wire.log_degree = NarrowCast<unsigned char, unsigned int>(m.log_degree(), "log_degree");
  // num_slots and scale are copied as they are. log_degree and current_level must fit unsigned
  // char, so a current_level of 300 fails.
  wire.num_slots = m.num_slots();
  wire.current_level = NarrowCast<unsigned char, unsigned int>(m.current_level(), "current_level");
  wire.scale = m.scale();
  wire.np = FromProto(m.np());
  // mx is limited to kProtoPolynomialCeiling words, as a key's bx is.
  FromProtoBytes(wire.mx, m.mx(), kProtoPolynomialCeiling);
  return wire;
}

// This is not a template, since the values are doubles whatever word type the other records use.
proto::PlainValues ToProto(const PlainValuesWire& wire) {
  proto::PlainValues m;
  m.set_id(wire.id);
  m.set_current_level(wire.current_level);
  m.set_num_aux(wire.num_aux);
  m.set_slot_period(wire.slot_period);
  // Doubles are stored as they are in both: one block copy a list.
  m.mutable_real()->Add(wire.real.begin(), wire.real.end());
  m.mutable_imag()->Add(wire.imag.begin(), wire.imag.end());
  return m;
}

PlainValuesWire FromProto(const proto::PlainValues& m) {
  PlainValuesWire wire;
  wire.id = m.id();
  wire.current_level = NarrowCast<unsigned char, unsigned int>(m.current_level(), "current_level");
  wire.num_aux = NarrowCast<unsigned char, unsigned int>(m.num_aux(), "num_aux");
  wire.slot_period = m.slot_period();
  // Both counts are checked before either assign, so an oversized list fails before any value is
  // copied. real is tested first, so when both are too long the real message appears.
  if (m.real_size() > kProtoPlainValuesCeiling) {
    Fail("FromProto(PlainValues): real exceeds sane ceiling");
  }
  if (m.imag_size() > kProtoPlainValuesCeiling) {
    Fail("FromProto(PlainValues): imag exceeds sane ceiling");
  }
  // assign walks the repeated fields' iterators and copies each list in one pass.
  wire.real.assign(m.real().begin(), m.real().end());
  wire.imag.assign(m.imag().begin(), m.imag().end());
  return wire;
}

template <typename T>
void SerializePlaintextProto(std::ostream& out, const PlaintextWire<T>& wire) {
  // Streams the body from the record through EmitPlaintext, with no proto::Plaintext in between.
  detail::WriteProtoBody(out, "SerializePlaintextProto",
                         [&](auto& sink) { EmitPlaintext(sink, wire); });
}

template <typename T>
PlaintextWire<T> DeserializePlaintextProto(std::istream& in) {
  proto::Plaintext m;
  // The parse runs first; FromProto then applies the narrowing and the mx cap.
  ParseProtoBody(m, in, "DeserializePlaintextProto");
  return FromProto<T>(m);
}

template <typename T>
void SerializePlaintextProtoInPlace(std::ostream& out, const SentPlaintextWire<T>& wire) {
  // Shares the copying writer's owner name, so its refusals read the same.
  detail::WriteProtoBody(out, "SerializePlaintextProto",
                         [&](auto& sink) { EmitPlaintext(sink, wire); });
}

void SerializePlainValuesProto(std::ostream& out, const PlainValuesWire& wire) {
  // Streams from the record through EmitPlainValues, with the doubles packed.
  detail::WriteProtoBody(out, "SerializePlainValuesProto",
                         [&](auto& sink) { EmitPlainValues(sink, wire); });
}

PlainValuesWire DeserializePlainValuesProto(std::istream& in) {
  proto::PlainValues m;
  ParseProtoBody(m, in, "DeserializePlainValuesProto");
  // This calls the non-template FromProto overload, so no word type is named.
  return FromProto(m);
}

// Only the Plaintext functions are templates; the PlainValues ones above are ordinary definitions
// that need no instantiation.
#define TALVORN_PROTO_PLAINTEXT_INSTANTIATE(T)                                      \
  template proto::Plaintext ToProto<T>(const PlaintextWire<T>&);                    \
  template PlaintextWire<T> FromProto<T>(const proto::Plaintext&);                  \
  template void SerializePlaintextProto<T>(std::ostream&, const PlaintextWire<T>&); \
  template PlaintextWire<T> DeserializePlaintextProto<T>(std::istream&);            \
  template void SerializePlaintextProtoInPlace<T>(std::ostream&, const SentPlaintextWire<T>&);
TALVORN_PROTO_PLAINTEXT_INSTANTIATE(uint32_t)
TALVORN_PROTO_PLAINTEXT_INSTANTIATE(uint64_t)
#undef TALVORN_PROTO_PLAINTEXT_INSTANTIATE

}  // namespace talvorn
