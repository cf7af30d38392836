// The wire-tag envelope, and the send and receive functions of ciphertexts,
// parameter sets, plaintexts and plain values.
#include "talvorn/transfer/Transfer.h"

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/ProtoCiphertext.h"
#include "talvorn/transfer/ProtoParameter.h"
#include "talvorn/transfer/ProtoPlaintext.h"
#include "talvorn/transfer/ProtoReader.h"
#include "talvorn/transfer/TransferInternal.h"
#include "talvorn/transfer/TransferSendChecks.h"
#include "talvorn/wire/WireInPlaceInternal.h"

namespace talvorn {
namespace transfer_internal {

// Writes the 6 tag bytes: serializer, kind, then the index least significant byte first over
// shifts 0, 8, 16 and 24, so index 0x01020304 appends 04 03 02 01.
void AppendWireTag(std::string& out, WireSerializer serializer, WireKind kind, uint32_t index) {
  out.push_back(static_cast<char>(serializer));
  out.push_back(static_cast<char>(kind));
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((index >> shift) & 0xFF));
  }
}

// The envelope is reserved for the tag plus the body up front, so appending the body after the tag
// does not reallocate; the body is copied once.
std::string WrapWireTag(WireSerializer serializer, WireKind kind, uint32_t index,
                        const std::string& body) {
  std::string envelope;
  envelope.reserve(body.size() + kWireTagBytes);
  AppendWireTag(envelope, serializer, kind, index);
  envelope.append(body);
  return envelope;
}

// Validates and decodes the 6-byte tag only; the body is never looked at, so any body, even an
// empty one, passes.
WireTag ParseWireTag(const std::string& envelope) {
  // A string of 0 to 5 bytes ends the process before any byte is read.
  if (envelope.size() < kWireTagBytes) {
    Fail("ParseWireTag: input too short for a wire tag");
  }
  // Each char goes through uint8_t so that a byte of 0x80 or above reads as 128 to 255 rather than
  // as a negative value when widened.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(envelope[i]); };
  // The serializer byte must be 0 or 1; the bound is kProto's value, so this check accepts exactly
  // the serializers up to kProto.
  if (byte(0) > static_cast<uint8_t>(WireSerializer::kProto)) {
    Fail("ParseWireTag: invalid serializer byte");
  }
  // Kind bytes 0 through 5, kSparseToDenseKey's value, pass; a byte of 6 or more ends the process.
  if (byte(1) > static_cast<uint8_t>(WireKind::kSparseToDenseKey)) {
    Fail("ParseWireTag: invalid kind byte");
  }
  // Reassembles the little-endian index that AppendWireTag wrote: bytes 04 03 02 01 at offsets 2
  // to 5 give 0x01020304.
  const uint32_t index = static_cast<uint32_t>(byte(2)) | static_cast<uint32_t>(byte(3)) << 8 |
                         static_cast<uint32_t>(byte(4)) << 16 |
                         static_cast<uint32_t>(byte(5)) << 24;
  // Both casts name valid enumerators because both bytes were range-checked above.
  return {static_cast<WireSerializer>(byte(0)), static_cast<WireKind>(byte(1)), index};
}

// First step of every receiver here: it fails unless the tag has exactly the serializer and kind
// the caller expects, comparing the serializer first. It yields the tag's index, which nothing
// checks.
uint32_t CheckWireTag(WireSerializer serializer, WireKind kind, const std::string& envelope) {
  const WireTag tag = ParseWireTag(envelope);
  if (tag.serializer != serializer) {
    Fail("UnwrapWireTag: serializer doesn't match");
  }
  if (tag.kind != kind) {
    Fail("UnwrapWireTag: wire kind doesn't match");
  }
  return tag.index;
}

// Does what CheckWireTag does and also returns a copy of the body from offset 6 to the end. The
// ciphertext and plaintext receivers below avoid this copy by handing BuildFromBody pointers past
// the tag.
UnwrappedWire UnwrapWireTag(WireSerializer serializer, WireKind kind, const std::string& envelope) {
  const uint32_t index = CheckWireTag(serializer, kind, envelope);
  return {index, envelope.substr(kWireTagBytes)};
}

// Moves only the get pointer within the fixed buffer [eback, egptr). With 10 bytes and the pointer
// at 4, seekoff(-2, cur) lands at 2, seekoff(0, end) lands at 10, and seekoff(1, end) fails.
ViewStreambuf::pos_type ViewStreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                               std::ios_base::openmode which) {
  // A request that does not include the input side fails with -1, the stream's failure position.
  if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
  off_type base = 0;
  // For beg the base stays 0; cur counts from the current read offset and end from the buffer's
  // length.
  if (dir == std::ios_base::cur) base = gptr() - eback();
  if (dir == std::ios_base::end) base = egptr() - eback();
  const off_type target = base + off;
  // The end position itself, an offset equal to the length, is allowed; any target before the
  // start or past the end fails and leaves the pointer where it was.
  if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
  // The buffer's bounds stay the same and only the read pointer moves.
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

// An absolute seek reuses seekoff's bounds checks, counted from the start of the buffer.
ViewStreambuf::pos_type ViewStreambuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace transfer_internal

namespace {

using transfer_internal::BuildFromBody;
using transfer_internal::CheckSendable;
using transfer_internal::CheckWireTag;
using transfer_internal::ParseWireTag;
using transfer_internal::ReceiveFrame;
using transfer_internal::SendFrame;

using transfer_internal::kCereal;
using transfer_internal::kProto;

// ---- Ciphertexts ----

// The words go from the ciphertext into the envelope, and from the envelope
// into the received ciphertext, each in one copy.
template <WireSerializer S, typename T>
std::string SendCiphertextIn(const Parameter<T>& parameter, const Ciphertext<T>& ciphertext,
                             bool format_marker, uint32_t index) {
  // The level is derived from the ciphertext's prime count through the parameter set; the caller
  // does not supply it.
  const int level = parameter.NPToLevel(ciphertext.GetNP());
  // The in-place record lets the ciphertext's words reach the envelope in a single copy, made when
  // the record is written.
  const SentCiphertextWire<T> wire = ToPayloadInPlace(ciphertext, parameter, level, format_marker);
  // Refuses, before any byte is written, what a receiver on the same set would refuse from this
  // record alone.
  CheckSendable(wire, parameter);
  // This is the word byte count handed to SendFrame. With 65536 words in B, 65536 in a full A and
  // T = uint64_t, it is (65536 + 65536) x 8 = 1048576.
  const size_t payload = (wire.bx.size() + wire.ax.full.size()) * sizeof(T);
  return SendFrame(S, WireKind::kCiphertext, index, wire, payload,
                   [](std::ostream& out, const SentCiphertextWire<T>& record) {
                     // S is a template argument, so each instantiation compiles only the writer of
                     // its own codec.
                     if constexpr (S == kCereal) {
                       SerializeCiphertextCerealInPlace(out, record);
                     } else {
                       SerializeCiphertextProtoInPlace(out, record);
                     }
                   });
}

template <WireSerializer S, typename T>
ReceivedCiphertext<T> ReceiveCiphertextIn(const Parameter<T>& parameter, const std::string& bytes) {
  // The tag is checked first, so a wrong codec or kind fails before any byte of the body is
  // decoded.
  const uint32_t index = CheckWireTag(S, WireKind::kCiphertext, bytes);
  // The body is passed as the pointer range after the 6 tag bytes, so the envelope is not copied.
  // BuildFromBody gets the binary-archive decoder, the protobuf range reader and the protobuf
  // stream decoder; the last lambda turns whichever record comes back into the result.
  return BuildFromBody(
      S, bytes.data() + kWireTagBytes, bytes.data() + bytes.size(),
      [](std::istream& in) { return DeserializeCiphertextCerealInPlace<T>(in); },
      [](const char* begin, const char* end) {
        return detail::ReadCiphertextProtoInPlace<T>(begin, end);
      },
      [](std::istream& in) { return DeserializeCiphertextProto<T>(in); },
      [&](const auto& wire) -> ReceivedCiphertext<T> {
        Ciphertext<T> ciphertext = FromPayload(wire, parameter);
        // format_marker is true only when the record's format is 16, and ax_seeded is true
        // whenever the record held A's seed. The index is the tag's, read before decoding.
        return {std::move(ciphertext), wire.format == 16, wire.ax.seed.has_value(), index};
      });
}

// ---- Parameter sets ----

template <WireSerializer S, typename T>
std::string SendParameterIn(const Parameter<T>& parameter, bool has_level_split,
                            int level_split_first, int level_split_second) {
  const ParameterWire<T> wire =
      ToPayload(parameter, has_level_split, level_split_first, level_split_second);
  CheckSendable(wire, parameter);
  // The payload bytes are the lengths of all three prime pools times the word size: for example,
  // 30 + 2 + 5 primes of uint64_t give 296.
  const size_t payload =
      (wire.main_primes.size() + wire.terminal_primes.size() + wire.aux_primes.size()) * sizeof(T);
  // A parameter set is always tagged with index 0.
  return SendFrame(S, WireKind::kParameter, 0, wire, payload,
                   [](std::ostream& out, const ParameterWire<T>& record) {
                     if constexpr (S == kCereal) {
                       SerializeParameterCereal(out, record);
                     } else {
                       SerializeParameterProto(out, record);
                     }
                   });
}

template <WireSerializer S, typename T>
ParameterFile<T> ReceiveParameterIn(const std::string& bytes) {
  // ReceiveFrame is given the expected codec and kind together with the decoder. It returns the
  // tag's index beside the decoded record.
  auto [index, wire] = ReceiveFrame(S, WireKind::kParameter, bytes, [](std::istream& in) {
    if constexpr (S == kCereal) {
      return DeserializeParameterCereal<T>(in);
    } else {
      return DeserializeParameterProto<T>(in);
    }
  });
  (void)index;  // always 0 from our senders, and not examined
  // The parameter file is built from the record alone; unlike the other receivers, this one has no
  // local parameter set to check against.
  return FromPayload(wire);
}

// ---- Plaintexts and plain values ----
//
// A plaintext's words move as a ciphertext's do.

template <WireSerializer S, typename T>
std::string SendPlaintextIn(const Parameter<T>& parameter, const Plaintext<T>& plaintext, int level,
                            uint32_t index) {
  // The caller's level goes to ToPayloadInPlace as given; it is not derived from the primes as a
  // ciphertext's is.
  const SentPlaintextWire<T> wire = ToPayloadInPlace(plaintext, parameter, level);
  CheckSendable(wire, parameter);
  // Only the mx words count: an mx of 98304 uint32_t words gives 393216 bytes.
  const size_t payload = wire.mx.size() * sizeof(T);
  return SendFrame(S, WireKind::kPlaintext, index, wire, payload,
                   [](std::ostream& out, const SentPlaintextWire<T>& record) {
                     if constexpr (S == kCereal) {
                       SerializePlaintextCerealInPlace(out, record);
                     } else {
                       SerializePlaintextProtoInPlace(out, record);
                     }
                   });
}

template <WireSerializer S, typename T>
Indexed<Plaintext<T>> ReceivePlaintextIn(const Parameter<T>& parameter, const std::string& bytes) {
  // As for ciphertexts, the tag is checked before any byte of the body is decoded.
  const uint32_t index = CheckWireTag(S, WireKind::kPlaintext, bytes);
  return BuildFromBody(
      S, bytes.data() + kWireTagBytes, bytes.data() + bytes.size(),
      [](std::istream& in) { return DeserializePlaintextCerealInPlace<T>(in); },
      [](const char* begin, const char* end) {
        return detail::ReadPlaintextProtoInPlace<T>(begin, end);
      },
      [](std::istream& in) { return DeserializePlaintextProto<T>(in); },
      [&](const auto& wire) -> Indexed<Plaintext<T>> {
        // The result pairs the tag's index with the plaintext that FromPayload builds against the
        // receiver's parameter set.
        return {index, FromPayload(wire, parameter)};
      });
}

template <WireSerializer S, typename T>
std::string SendPlainValuesIn(const Parameter<T>& parameter, const std::vector<double>& real,
                              const std::vector<double>& imag, int level, int num_aux,
                              int slot_period, uint32_t index) {
  // The values travel as doubles; the sender does not encode them into a plaintext.
  const PlainValuesWire wire = ToPayload(real, imag, parameter, level, num_aux, slot_period);
  // CheckSendable also takes level and num_aux, the two numbers sent beside the values that the
  // record alone cannot be checked for.
  CheckSendable(wire, parameter, level, num_aux);
  // This counts the bytes of both arrays as doubles: 4096 real and 4096 imag values give 65536,
  // and an empty imag adds nothing.
  const size_t payload = (wire.real.size() + wire.imag.size()) * sizeof(double);
  return SendFrame(S, WireKind::kPlainValues, index, wire, payload,
                   [](std::ostream& out, const PlainValuesWire& record) {
                     if constexpr (S == kCereal) {
                       SerializePlainValuesCereal(out, record);
                     } else {
                       SerializePlainValuesProto(out, record);
                     }
                   });
}

template <WireSerializer S>
Indexed<PlainValuesWire> ReceivePlainValuesWireIn(const std::string& bytes) {
  // No parameter set is involved here, so only the codec's own checks apply to the decoded values.
  auto [index, wire] = ReceiveFrame(S, WireKind::kPlainValues, bytes, [](std::istream& in) {
    if constexpr (S == kCereal) {
      return DeserializePlainValuesCereal(in);
    } else {
      return DeserializePlainValuesProto(in);
    }
  });
  // The record is moved out of the structured binding into the result rather than copied.
  return {index, std::move(wire)};
}

template <WireSerializer S, typename T>
Indexed<Plaintext<T>> ReceivePlainValuesIn(ClientContext<T>& context, const std::string& bytes) {
  // The record is decoded first, so a bad tag or body fails before the context is used.
  Indexed<PlainValuesWire> received = ReceivePlainValuesWireIn<S>(bytes);
  // FromPayload encodes the received values with the context into a plaintext, keeping the tag's
  // index beside it.
  return {received.index, FromPayload(received.value, context)};
}

}  // namespace

template <typename T>
std::string SendCiphertext(WireSerializer serializer, const Parameter<T>& parameter,
                           const Ciphertext<T>& ciphertext, bool format_marker, uint32_t index) {
  // Any serializer value other than kCereal is sent as protobuf, so the tag always carries 0 or 1.
  return serializer == kCereal
             ? SendCiphertextIn<kCereal>(parameter, ciphertext, format_marker, index)
             : SendCiphertextIn<kProto>(parameter, ciphertext, format_marker, index);
}

template <typename T>
std::string SendCiphertextCereal(const Parameter<T>& parameter, const Ciphertext<T>& ciphertext,
                                 bool format_marker, uint32_t index) {
  return SendCiphertextIn<kCereal>(parameter, ciphertext, format_marker, index);
}

template <typename T>
std::string SendCiphertextProto(const Parameter<T>& parameter, const Ciphertext<T>& ciphertext,
                                bool format_marker, uint32_t index) {
  return SendCiphertextIn<kProto>(parameter, ciphertext, format_marker, index);
}

template <typename T>
ReceivedCiphertext<T> ReceiveCiphertext(const Parameter<T>& parameter, const std::string& bytes) {
  // ParseWireTag has already refused a serializer byte above 1, so the second branch receives
  // exactly kProto. The chosen flavour parses the tag a second time.
  return ParseWireTag(bytes).serializer == kCereal ? ReceiveCiphertextIn<kCereal>(parameter, bytes)
                                                   : ReceiveCiphertextIn<kProto>(parameter, bytes);
}

template <typename T>
ReceivedCiphertext<T> ReceiveCiphertextCereal(const Parameter<T>& parameter,
                                              const std::string& bytes) {
  return ReceiveCiphertextIn<kCereal>(parameter, bytes);
}

template <typename T>
ReceivedCiphertext<T> ReceiveCiphertextProto(const Parameter<T>& parameter,
                                             const std::string& bytes) {
  return ReceiveCiphertextIn<kProto>(parameter, bytes);
}

template <typename T>
std::string SendParameter(WireSerializer serializer, const Parameter<T>& parameter,
                          bool has_level_split, int level_split_first, int level_split_second) {
  // As for ciphertexts, every value other than kCereal selects protobuf.
  return serializer == kCereal ? SendParameterIn<kCereal>(parameter, has_level_split,
                                                          level_split_first, level_split_second)
                               : SendParameterIn<kProto>(parameter, has_level_split,
                                                         level_split_first, level_split_second);
}

template <typename T>
std::string SendParameterCereal(const Parameter<T>& parameter, bool has_level_split,
                                int level_split_first, int level_split_second) {
  return SendParameterIn<kCereal>(parameter, has_level_split, level_split_first,
                                  level_split_second);
}

template <typename T>
std::string SendParameterProto(const Parameter<T>& parameter, bool has_level_split,
                               int level_split_first, int level_split_second) {
  return SendParameterIn<kProto>(parameter, has_level_split, level_split_first, level_split_second);
}

template <typename T>
ParameterFile<T> ReceiveParameter(const std::string& bytes) {
  // The codec is read from the tag; a byte other than 0 or 1 ends the process before either
  // flavour runs.
  return ParseWireTag(bytes).serializer == kCereal ? ReceiveParameterIn<kCereal, T>(bytes)
                                                   : ReceiveParameterIn<kProto, T>(bytes);
}

template <typename T>
ParameterFile<T> ReceiveParameterCereal(const std::string& bytes) {
  return ReceiveParameterIn<kCereal, T>(bytes);
}

template <typename T>
ParameterFile<T> ReceiveParameterProto(const std::string& bytes) {
  return ReceiveParameterIn<kProto, T>(bytes);
}

template <typename T>
std::string SendPlaintext(WireSerializer serializer, const Parameter<T>& parameter,
                          const Plaintext<T>& plaintext, int level, uint32_t index) {
  // The same two-way choice: kCereal gives the binary archive, anything else gives protobuf.
  return serializer == kCereal ? SendPlaintextIn<kCereal>(parameter, plaintext, level, index)
                               : SendPlaintextIn<kProto>(parameter, plaintext, level, index);
}

template <typename T>
std::string SendPlaintextCereal(const Parameter<T>& parameter, const Plaintext<T>& plaintext,
                                int level, uint32_t index) {
  return SendPlaintextIn<kCereal>(parameter, plaintext, level, index);
}

template <typename T>
std::string SendPlaintextProto(const Parameter<T>& parameter, const Plaintext<T>& plaintext,
                               int level, uint32_t index) {
  return SendPlaintextIn<kProto>(parameter, plaintext, level, index);
}

template <typename T>
std::string SendPlainValues(WireSerializer serializer, const Parameter<T>& parameter,
                            const std::vector<double>& real, const std::vector<double>& imag,
                            int level, int num_aux, int slot_period, uint32_t index) {
  return serializer == kCereal
             ? SendPlainValuesIn<kCereal>(parameter, real, imag, level, num_aux, slot_period, index)
             : SendPlainValuesIn<kProto>(parameter, real, imag, level, num_aux, slot_period, index);
}

template <typename T>
std::string SendPlainValuesCereal(const Parameter<T>& parameter, const std::vector<double>& real,
                                  const std::vector<double>& imag, int level, int num_aux,
                                  int slot_period, uint32_t index) {
  return SendPlainValuesIn<kCereal>(parameter, real, imag, level, num_aux, slot_period, index);
}

template <typename T>
std::string SendPlainValuesProto(const Parameter<T>& parameter, const std::vector<double>& real,
                                 const std::vector<double>& imag, int level, int num_aux,
                                 int slot_period, uint32_t index) {
  return SendPlainValuesIn<kProto>(parameter, real, imag, level, num_aux, slot_period, index);
}

template <typename T>
Indexed<Plaintext<T>> ReceivePlaintext(const Parameter<T>& parameter, const std::string& bytes) {
  // The codec dispatch matches ReceiveCiphertext's: the tag decides, and the chosen flavour checks
  // the kind.
  return ParseWireTag(bytes).serializer == kCereal ? ReceivePlaintextIn<kCereal>(parameter, bytes)
                                                   : ReceivePlaintextIn<kProto>(parameter, bytes);
}

template <typename T>
Indexed<Plaintext<T>> ReceivePlaintextCereal(const Parameter<T>& parameter,
                                             const std::string& bytes) {
  return ReceivePlaintextIn<kCereal>(parameter, bytes);
}

template <typename T>
Indexed<Plaintext<T>> ReceivePlaintextProto(const Parameter<T>& parameter,
                                            const std::string& bytes) {
  return ReceivePlaintextIn<kProto>(parameter, bytes);
}

template <typename T>
Indexed<Plaintext<T>> ReceivePlainValuesCereal(ClientContext<T>& context,
                                               const std::string& bytes) {
  return ReceivePlainValuesIn<kCereal>(context, bytes);
}

template <typename T>
Indexed<Plaintext<T>> ReceivePlainValuesProto(ClientContext<T>& context, const std::string& bytes) {
  return ReceivePlainValuesIn<kProto>(context, bytes);
}

Indexed<PlainValuesWire> ReceivePlainValuesWire(const std::string& bytes) {
  // The generic raw receiver reads the codec from the tag as well; like its flavours, it needs no
  // parameter set.
  return ParseWireTag(bytes).serializer == kCereal ? ReceivePlainValuesWireIn<kCereal>(bytes)
                                                   : ReceivePlainValuesWireIn<kProto>(bytes);
}

Indexed<PlainValuesWire> ReceivePlainValuesWireCereal(const std::string& bytes) {
  return ReceivePlainValuesWireIn<kCereal>(bytes);
}

Indexed<PlainValuesWire> ReceivePlainValuesWireProto(const std::string& bytes) {
  return ReceivePlainValuesWireIn<kProto>(bytes);
}

// Explicitly instantiates this file's templates for one word type. The header's extern
// declarations rely on these instantiations, so only the word types expanded below have
// definitions to link against.
#define TALVORN_TRANSFER_INSTANTIATE(T)                                                            \
  template std::string SendCiphertext(WireSerializer, const Parameter<T>&, const Ciphertext<T>&,   \
                                      bool, uint32_t);                                             \
  template std::string SendCiphertextCereal(const Parameter<T>&, const Ciphertext<T>&, bool,       \
                                            uint32_t);                                             \
  template std::string SendCiphertextProto(const Parameter<T>&, const Ciphertext<T>&, bool,        \
                                           uint32_t);                                              \
  template ReceivedCiphertext<T> ReceiveCiphertext(const Parameter<T>&, const std::string&);       \
  template ReceivedCiphertext<T> ReceiveCiphertextCereal(const Parameter<T>&, const std::string&); \
  template ReceivedCiphertext<T> ReceiveCiphertextProto(const Parameter<T>&, const std::string&);  \
  template std::string SendParameter(WireSerializer, const Parameter<T>&, bool, int, int);         \
  template std::string SendParameterCereal(const Parameter<T>&, bool, int, int);                   \
  template std::string SendParameterProto(const Parameter<T>&, bool, int, int);                    \
  template ParameterFile<T> ReceiveParameter<T>(const std::string&);                               \
  template ParameterFile<T> ReceiveParameterCereal<T>(const std::string&);                         \
  template ParameterFile<T> ReceiveParameterProto<T>(const std::string&);                          \
  template std::string SendPlaintext(WireSerializer, const Parameter<T>&, const Plaintext<T>&,     \
                                     int, uint32_t);                                               \
  template std::string SendPlaintextCereal(const Parameter<T>&, const Plaintext<T>&, int,          \
                                           uint32_t);                                              \
  template std::string SendPlaintextProto(const Parameter<T>&, const Plaintext<T>&, int,           \
                                          uint32_t);                                               \
  template std::string SendPlainValues(WireSerializer, const Parameter<T>&,                        \
                                       const std::vector<double>&, const std::vector<double>&,     \
                                       int, int, int, uint32_t);                                   \
  template std::string SendPlainValuesCereal(const Parameter<T>&, const std::vector<double>&,      \
                                             const std::vector<double>&, int, int, int, uint32_t); \
  template std::string SendPlainValuesProto(const Parameter<T>&, const std::vector<double>&,       \
                                            const std::vector<double>&, int, int, int, uint32_t);  \
  template Indexed<Plaintext<T>> ReceivePlaintext(const Parameter<T>&, const std::string&);        \
  template Indexed<Plaintext<T>> ReceivePlaintextCereal(const Parameter<T>&, const std::string&);  \
  template Indexed<Plaintext<T>> ReceivePlaintextProto(const Parameter<T>&, const std::string&);   \
  template Indexed<Plaintext<T>> ReceivePlainValuesCereal(ClientContext<T>&, const std::string&);  \
  template Indexed<Plaintext<T>> ReceivePlainValuesProto(ClientContext<T>&, const std::string&);

// Only uint32_t and uint64_t are instantiated; a receiver must use the same T as its sender,
// because nothing on the wire names the word type.
TALVORN_TRANSFER_INSTANTIATE(uint32_t)
TALVORN_TRANSFER_INSTANTIATE(uint64_t)
#undef TALVORN_TRANSFER_INSTANTIATE

}  // namespace talvorn
