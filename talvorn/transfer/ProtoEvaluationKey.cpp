// Evaluation-key records to and from protobuf messages.
#include "talvorn/transfer/ProtoEvaluationKey.h"

#include <istream>
#include <ostream>

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/ProtoWriter.h"

namespace talvorn {
namespace {

// The fields ToProto sets, as the generated classes write them: one
// embedded message a digit or A part, in list order.
template <typename Sink, typename T, typename WordVector>
void EmitEvkPart(Sink& sink, const EvkPartWire<T, WordVector>& wire) {
  // bx's words go out as bytes field 1, then ax as nested message field 2. The field numbers and
  // this order must stay in step with ToProto below, or the streamed bytes stop matching what the
  // generated class writes for the same record.
  sink.Words(1, wire.bx);
  sink.Message(2, [&](auto& s) { detail::EmitAxWire(s, wire.ax); });
}

// The WordVector parameter lets one emitter serve two record types: EvaluationKeyWire<T>, which
// the copying writer takes, and SentEvaluationKeyWire<T>, which the in-place writer and the size
// check take.
template <typename Sink, typename T, typename WordVector>
void EmitEvaluationKey(Sink& sink, const EvaluationKeyWire<T, WordVector>& wire) {
  sink.Uint32(1, wire.id);
  sink.Uint32(2, wire.log_degree);
  sink.Sint32(3, wire.secret_id);
  sink.Sint32(4, wire.index);
  sink.Uint32(5, wire.format);
  sink.Message(6, [&](auto& s) { detail::EmitNPInfo(s, wire.np); });
  // Each digit becomes its own field-7 message in list order, and the receiver reads them back as
  // the repeated parts. An empty list writes no field 7 at all.
  for (const EvkPartWire<T, WordVector>& part : wire.parts) {
    sink.Message(7, [&](auto& s) { EmitEvkPart(s, part); });
  }
}

// The sparse-to-dense key has no index or format, so np takes field 4, bx0 field 5, and each ax
// part repeats as field 6. Keep this matched to its ToProto.
template <typename Sink, typename T, typename WordVector>
void EmitSparseToDenseKey(Sink& sink, const SparseToDenseKeyWire<T, WordVector>& wire) {
  sink.Uint32(1, wire.id);
  sink.Uint32(2, wire.log_degree);
  sink.Sint32(3, wire.secret_id);
  sink.Message(4, [&](auto& s) { detail::EmitNPInfo(s, wire.np); });
  sink.Words(5, wire.bx0);
  for (const AxWire<T, WordVector>& ax : wire.ax_parts) {
    sink.Message(6, [&](auto& s) { detail::EmitAxWire(s, ax); });
  }
}

}  // namespace

template <typename T>
proto::EvkPart ToProto(const EvkPartWire<T>& wire) {
  // ToProto serves callers that want the message object. Both stream writers skip it and use the
  // emitters above instead.
  proto::EvkPart m;
  m.set_bx(ToProtoBytes(wire.bx));
  *m.mutable_ax() = ToProto(wire.ax);
  return m;
}

template <typename T>
EvkPartWire<T> FromProto(const proto::EvkPart& m) {
  EvkPartWire<T> wire;
  // FromProtoBytes rebuilds bx's words and refuses more than kProtoPolynomialCeiling of them,
  // which is 2^26 per the header table.
  FromProtoBytes(wire.bx, m.bx(), kProtoPolynomialCeiling);
  wire.ax = FromProto<T>(m.ax());
  return wire;
}

template <typename T>
proto::EvaluationKey ToProto(const EvaluationKeyWire<T>& wire) {
  proto::EvaluationKey m;
  m.set_id(wire.id);
  m.set_log_degree(wire.log_degree);
  m.set_secret_id(wire.secret_id);
  m.set_index(wire.index);
  m.set_format(wire.format);
  *m.mutable_np() = ToProto(wire.np);
  // Reserve counts in int, as repeated fields do. It spares regrowth while add_parts appends one
  // message per digit.
  m.mutable_parts()->Reserve(static_cast<int>(wire.parts.size()));
  for (const EvkPartWire<T>& part : wire.parts) *m.add_parts() = ToProto(part);
  return m;
}

template <typename T>
EvaluationKeyWire<T> FromProto(const proto::EvaluationKey& m) {
  EvaluationKeyWire<T> wire;
  wire.id = m.id();
  // NarrowCast refuses a value the narrower field can't hold and names the field. A log_degree of
  // 256 fails while 255 passes, and secret_id must lie in -128..127.
  wire.log_degree = NarrowCast<unsigned char, unsigned int>(m.log_degree(), "log_degree");
  wire.secret_id = NarrowCast<signed char, int>(m.secret_id(), "secret_id");
  wire.index = m.index();
  wire.format = NarrowCast<unsigned short, unsigned int>(m.format(), "format");
  wire.np = FromProto(m.np());
  // The count is checked before resize, so a message claiming more than kProtoListCap parts (255)
  // fails without allocating that many records.
  if (m.parts_size() > kProtoListCap) Fail("FromProto(EvaluationKey): too many parts");
  wire.parts.resize(static_cast<size_t>(m.parts_size()));
  // Digits convert in order, and the first bad bx, ax or narrowing ends the process for the whole
  // key.
  for (int i = 0; i < m.parts_size(); ++i) wire.parts[i] = FromProto<T>(m.parts(i));
  return wire;
}

template <typename T>
proto::SparseToDenseKey ToProto(const SparseToDenseKeyWire<T>& wire) {
  proto::SparseToDenseKey m;
  m.set_id(wire.id);
  m.set_log_degree(wire.log_degree);
  m.set_secret_id(wire.secret_id);
  *m.mutable_np() = ToProto(wire.np);
  m.set_bx0(ToProtoBytes(wire.bx0));
  m.mutable_ax_parts()->Reserve(static_cast<int>(wire.ax_parts.size()));
  for (const AxWire<T>& ax : wire.ax_parts) *m.add_ax_parts() = ToProto(ax);
  return m;
}

template <typename T>
SparseToDenseKeyWire<T> FromProto(const proto::SparseToDenseKey& m) {
  SparseToDenseKeyWire<T> wire;
  wire.id = m.id();
  wire.log_degree = NarrowCast<unsigned char, unsigned int>(m.log_degree(), "log_degree");
  wire.secret_id = NarrowCast<signed char, int>(m.secret_id(), "secret_id");
  wire.np = FromProto(m.np());
  FromProtoBytes(wire.bx0, m.bx0(), kProtoPolynomialCeiling);
  // The same cap and order apply as for the parts of an evaluation key. This check runs after bx0,
  // so a bad bx0 is reported first.
  if (m.ax_parts_size() > kProtoListCap) Fail("FromProto(SparseToDenseKey): too many ax_parts");
  wire.ax_parts.resize(static_cast<size_t>(m.ax_parts_size()));
  for (int i = 0; i < m.ax_parts_size(); ++i) wire.ax_parts[i] = FromProto<T>(m.ax_parts(i));
  return wire;
}

template <typename T>
void SerializeEvaluationKeyProto(std::ostream& out, const EvaluationKeyWire<T>& wire) {
  // Writes the framed body straight from the record through EmitEvaluationKey, with no
  // proto::EvaluationKey built. The owner string heads its failure messages.
  detail::WriteProtoBody(out, "SerializeEvaluationKeyProto",
                         [&](auto& sink) { EmitEvaluationKey(sink, wire); });
}

template <typename T>
EvaluationKeyWire<T> DeserializeEvaluationKeyProto(std::istream& in) {
  proto::EvaluationKey m;
  // ParseProtoBody fills m from the framed body, failing with the owner's parse message. The range
  // and count checks run only afterwards, in FromProto.
  ParseProtoBody(m, in, "DeserializeEvaluationKeyProto");
  return FromProto<T>(m);
}

template <typename T>
void SerializeSparseToDenseKeyProto(std::ostream& out, const SparseToDenseKeyWire<T>& wire) {
  detail::WriteProtoBody(out, "SerializeSparseToDenseKeyProto",
                         [&](auto& sink) { EmitSparseToDenseKey(sink, wire); });
}

template <typename T>
SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyProto(std::istream& in) {
  proto::SparseToDenseKey m;
  ParseProtoBody(m, in, "DeserializeSparseToDenseKeyProto");
  return FromProto<T>(m);
}

template <typename T>
void SerializeEvaluationKeyProtoInPlace(std::ostream& out, const SentEvaluationKeyWire<T>& wire) {
  // Keeps the copying writer's owner name, so an oversized key fails with the same message from
  // either writer.
  detail::WriteProtoBody(out, "SerializeEvaluationKeyProto",
                         [&](auto& sink) { EmitEvaluationKey(sink, wire); });
}

template <typename T>
void SerializeSparseToDenseKeyProtoInPlace(std::ostream& out,
                                           const SentSparseToDenseKeyWire<T>& wire) {
  detail::WriteProtoBody(out, "SerializeSparseToDenseKeyProto",
                         [&](auto& sink) { EmitSparseToDenseKey(sink, wire); });
}

template <typename T>
void CheckEvaluationKeyProtoBodyInPlace(const SentEvaluationKeyWire<T>& wire) {
  // SizeProtoBody runs the same emitter only to measure, applying the body limit without writing.
  // This lets a sender vet every key before it puts any on the stream.
  detail::SizeProtoBody("SerializeEvaluationKeyProto",
                        [&](auto& sink) { EmitEvaluationKey(sink, wire); });
}

template <typename T>
void CheckSparseToDenseKeyProtoBodyInPlace(const SentSparseToDenseKeyWire<T>& wire) {
  detail::SizeProtoBody("SerializeSparseToDenseKeyProto",
                        [&](auto& sink) { EmitSparseToDenseKey(sink, wire); });
}

// These explicit instantiations match the header's extern declarations, so these templates are
// compiled here alone.
#define TALVORN_PROTO_EVALUATION_KEY_INSTANTIATE(T)                                               \
  template proto::EvkPart ToProto<T>(const EvkPartWire<T>&);                                      \
  template EvkPartWire<T> FromProto<T>(const proto::EvkPart&);                                    \
  template proto::EvaluationKey ToProto<T>(const EvaluationKeyWire<T>&);                          \
  template EvaluationKeyWire<T> FromProto<T>(const proto::EvaluationKey&);                        \
  template proto::SparseToDenseKey ToProto<T>(const SparseToDenseKeyWire<T>&);                    \
  template SparseToDenseKeyWire<T> FromProto<T>(const proto::SparseToDenseKey&);                  \
  template void SerializeEvaluationKeyProto<T>(std::ostream&, const EvaluationKeyWire<T>&);       \
  template EvaluationKeyWire<T> DeserializeEvaluationKeyProto<T>(std::istream&);                  \
  template void SerializeSparseToDenseKeyProto<T>(std::ostream&, const SparseToDenseKeyWire<T>&); \
  template SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyProto<T>(std::istream&);            \
  template void SerializeEvaluationKeyProtoInPlace<T>(std::ostream&,                              \
                                                      const SentEvaluationKeyWire<T>&);           \
  template void SerializeSparseToDenseKeyProtoInPlace<T>(std::ostream&,                           \
                                                         const SentSparseToDenseKeyWire<T>&);     \
  template void CheckEvaluationKeyProtoBodyInPlace<T>(const SentEvaluationKeyWire<T>&);           \
  template void CheckSparseToDenseKeyProtoBodyInPlace<T>(const SentSparseToDenseKeyWire<T>&);
// Only these two word types are defined. Another T would find declarations but no definitions at
// link time.
TALVORN_PROTO_EVALUATION_KEY_INSTANTIATE(uint32_t)
TALVORN_PROTO_EVALUATION_KEY_INSTANTIATE(uint64_t)
#undef TALVORN_PROTO_EVALUATION_KEY_INSTANTIATE

}  // namespace talvorn
