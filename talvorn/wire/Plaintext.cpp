// Plaintext and plain-values records: conversions and binary archives.
#include "talvorn/wire/Plaintext.h"

#include <fmt/format.h>

#include <bit>

#include "talvorn/core/Scale.h"
#include "talvorn/wire/WireInPlaceInternal.h"

namespace talvorn {
namespace {

// Shared by ToPayload and ToPayloadInPlace. WordVector picks the container for mx (HostVector or
// SentWords), and AssignWords fills it from the plaintext's buffer either way.
template <typename WordVector, typename T>
PlaintextWire<T, WordVector> PlaintextPayload(const Plaintext<T>& plaintext,
                                              const Parameter<T>& parameter, int level) {
  // Decrypt tags its result with the secret; encoders leave a plaintext
  // untagged. m + e with the ciphertext it came from gives the secret away.
  if (plaintext.GetSecretId() >= 0) {
    // Any id of 0 or more counts as tagged; only a negative id passes.
    Fail(fmt::format(
        "ToPayload: plaintext carries secret {}: a decryption result must not leave the client",
        plaintext.GetSecretId()));
  }
  // The record has no format field and the receiver marks what it builds as
  // NTT Montgomery form: anything else would arrive as the wrong polynomial.
  if (plaintext.GetFormat() != kNttMontgomery) {
    Fail("ToPayload: plaintext wire requires NTT/Montgomery format");
  }
  PlaintextWire<T, WordVector> wire;
  wire.id = ParameterSetId(parameter);
  // For a power-of-two degree the trailing zero count is its log, e.g. 65536 gives 16; the
  // receiver checks this against its set's log_degree_.
  wire.log_degree =
      static_cast<uint8_t>(std::countr_zero(static_cast<uint32_t>(plaintext.GetRingDegree())));
  wire.num_slots = static_cast<uint32_t>(plaintext.GetNumSlots());
  // The level comes from the caller, not from the plaintext, and only its low 8 bits are kept.
  wire.current_level = static_cast<uint8_t>(level);
  wire.scale = plaintext.GetScale();
  // np travels with the words, and the receiver checks the size of mx against np.GetNumTotal() and
  // the ring degree.
  wire.np = plaintext.GetNP();
  AssignWords(wire.mx, plaintext.Buffer());
  return wire;
}

template <typename T, typename WordVector>
Plaintext<T> PlaintextFromPayload(const PlaintextWire<T, WordVector>& wire,
                                  const Parameter<T>& parameter) {
  // Every check on the id, np, degree, word count and scale runs before the Plaintext is built, so
  // a refused record never allocates.
  if (wire.id != ParameterSetId(parameter)) {
    Fail("FromPayload: plaintext was sent under a different parameter set");
  }
  parameter.AssertValidNP(wire.np);
  if (static_cast<int>(wire.log_degree) != parameter.log_degree_) {
    Fail("FromPayload: log_degree doesn't match parameter set");
  }
  // n is the ring degree, e.g. log_degree 13 gives 8192; log_degree already equals the set's here.
  const int n = 1 << wire.log_degree;
  AssertExpectedSize(wire.mx, wire.np.GetNumTotal(), n, "FromPayload: mx");
  CheckScale("FromPayload: plaintext scale", wire.scale);
  // Built from the sent np and the receiving set's ring type; the scale, slot count and words are
  // filled in afterwards.
  Plaintext<T> plaintext(wire.np, n, parameter.GetRingType());
  plaintext.SetScale(wire.scale);
  // A count of 2^31 or more arrives negative and is refused there.
  plaintext.SetNumSlots(static_cast<int>(wire.num_slots));
  // Words are copied last, into a buffer sized by the np and n checked above.
  CopyWords(plaintext.Buffer(), wire.mx);
  return plaintext;
}

}  // namespace

template <typename T>
PlaintextWire<T> ToPayload(const Plaintext<T>& plaintext, const Parameter<T>& parameter,
                           int level) {
  return PlaintextPayload<HostVector<T>>(plaintext, parameter, level);
}

template <typename T>
SentPlaintextWire<T> ToPayloadInPlace(const Plaintext<T>& plaintext, const Parameter<T>& parameter,
                                      int level) {
  // The SentWords record, for SerializePlaintextCerealInPlace.
  return PlaintextPayload<SentWords<T>>(plaintext, parameter, level);
}

template <typename T>
PlainValuesWire ToPayload(const std::vector<double>& real, const std::vector<double>& imag,
                          const Parameter<T>& parameter, int level, int num_aux, int slot_period) {
  // Only the raw values and the encoding settings travel; the receiving client encodes them
  // itself, so no polynomial words are sent.
  PlainValuesWire wire;
  wire.id = ParameterSetId(parameter);
  // level and num_aux keep their low 8 bits, and a negative slot_period wraps to a large unsigned
  // value.
  wire.current_level = static_cast<uint8_t>(level);
  wire.num_aux = static_cast<uint8_t>(num_aux);
  wire.slot_period = static_cast<uint32_t>(slot_period);
  wire.real = real;
  wire.imag = imag;
  return wire;
}

template <typename T>
Plaintext<T> FromPayload(const PlaintextWire<T>& wire, const Parameter<T>& parameter) {
  return PlaintextFromPayload(wire, parameter);
}

template <typename T>
Plaintext<T> FromPayload(const ReceivedPlaintextWire<T>& wire, const Parameter<T>& parameter) {
  return PlaintextFromPayload(wire, parameter);
}

template <typename T>
Plaintext<T> FromPayload(const PlainValuesWire& wire, ClientContext<T>& context) {
  const Parameter<T>& parameter = context.GetParameter();
  if (wire.id != ParameterSetId(parameter)) {
    Fail("FromPayload: plain values were sent under a different parameter set");
  }
  // Either list may be shorter than the slot count, and an empty imag is allowed.
  const size_t max_slots = static_cast<size_t>(parameter.GetMaxNumSlots());
  if (wire.real.size() > max_slots) {
    Fail("FromPayload: real has more values than the ring has slots");
  }
  if (wire.imag.size() > max_slots) {
    Fail("FromPayload: imag has more values than the ring has slots");
  }
  // The encoder gives the target its ring, counts, slots, scale and words.
  Plaintext<T> target(NPInfo(0, 0, 0), -1, kStandard);
  const int level = wire.current_level;
  // The scale is looked up in the receiving set for the sent level; the sender does not supply it.
  const double scale = parameter.GetScale(level);
  const int num_aux = wire.num_aux;
  // The conversion is modulo 2^32, so a period of 2^31 or more arrives negative.
  const int slot_period = static_cast<int>(wire.slot_period);
  // An empty imag selects the real-only EncodeSlots; otherwise both lists go to the overload that
  // takes real and imaginary parts.
  if (wire.imag.empty()) {
    context.GetEncoder().EncodeSlots(target, level, scale, wire.real, num_aux, slot_period);
  } else {
    context.GetEncoder().EncodeSlots(target, level, scale, wire.real, wire.imag, num_aux,
                                     slot_period);
  }
  return target;
}

template <typename T>
void SerializePlaintextCereal(std::ostream& out, const PlaintextWire<T>& wire) {
  WriteArchive(out, wire);
}

template <typename T>
PlaintextWire<T> DeserializePlaintextCereal(std::istream& in) {
  return ReadArchive<PlaintextWire<T>>(in);
}

template <typename T>
void SerializePlaintextCerealInPlace(std::ostream& out, const SentPlaintextWire<T>& wire) {
  WriteArchive(out, wire);
}

template <typename T>
ReceivedPlaintextWire<T> DeserializePlaintextCerealInPlace(std::istream& in) {
  // In-place reads yield ReceivedPlaintextWire, the type taken by FromPayload's second plaintext
  // overload.
  return ReadArchive<ReceivedPlaintextWire<T>>(in);
}

void SerializePlainValuesCereal(std::ostream& out, const PlainValuesWire& wire) {
  WriteArchive(out, wire);
}

PlainValuesWire DeserializePlainValuesCereal(std::istream& in) {
  return ReadArchive<PlainValuesWire>(in);
}

// Explicit instantiations for the uint32_t and uint64_t word types, covering both the owned and
// the in-place record paths.
#define TALVORN_WIRE_PLAINTEXT_INSTANTIATE(T)                                                   \
  template struct PlaintextWire<T>;                                                             \
  template PlaintextWire<T> ToPayload<T>(const Plaintext<T>&, const Parameter<T>&, int);        \
  template PlainValuesWire ToPayload<T>(const std::vector<double>&, const std::vector<double>&, \
                                        const Parameter<T>&, int, int, int);                    \
  template Plaintext<T> FromPayload<T>(const PlaintextWire<T>&, const Parameter<T>&);           \
  template Plaintext<T> FromPayload<T>(const PlainValuesWire&, ClientContext<T>&);              \
  template void SerializePlaintextCereal<T>(std::ostream&, const PlaintextWire<T>&);            \
  template PlaintextWire<T> DeserializePlaintextCereal<T>(std::istream&);                       \
  template SentPlaintextWire<T> ToPayloadInPlace<T>(const Plaintext<T>&, const Parameter<T>&,   \
                                                    int);                                       \
  template Plaintext<T> FromPayload<T>(const ReceivedPlaintextWire<T>&, const Parameter<T>&);   \
  template void SerializePlaintextCerealInPlace<T>(std::ostream&, const SentPlaintextWire<T>&); \
  template ReceivedPlaintextWire<T> DeserializePlaintextCerealInPlace<T>(std::istream&);

TALVORN_WIRE_PLAINTEXT_INSTANTIATE(uint32_t)
TALVORN_WIRE_PLAINTEXT_INSTANTIATE(uint64_t)

}  // namespace talvorn
