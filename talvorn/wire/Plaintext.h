// Plaintexts and plain values as transported: the two records, their
// conversions to and from live plaintexts with the admission checks of a
// receiver, and their binary archives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <type_traits>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/wire/Common.h"
#include "talvorn/wire/CommonArchive.h"

namespace talvorn {

// An encoded plaintext: its RNS words exactly as the plaintext stores them
// (limb-major, np.GetNumTotal() limbs of N words, NTT Montgomery form; the
// record carries no format). Fields in archive order.
// WordVector: see AxWire.
template <typename T, typename WordVector = HostVector<T>>
struct PlaintextWire {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

  uint32_t id = 0;         // ParameterSetId of the sender's set
  uint8_t log_degree = 0;  // log2 N (32 for N = 0)
  uint32_t num_slots = 0;
  uint8_t current_level = 0;  // the sender's level, low 8 bits; never read
  double scale = 1.0;
  UncheckedNPInfo np;  // counts as received
  WordVector mx;

  // Both directions, in the order of the archive table below.
  template <class Archive>
  void serialize(Archive& ar) {
    ar(id, log_degree, num_slots, current_level, scale, np, Words(mx));
  }

  bool operator==(const PlaintextWire& other) const = default;
};

// Unencoded slot values, encoded by the receiver at the scale its own
// parameter set gives current_level. The same record serves both word types.
struct PlainValuesWire {
  uint32_t id = 0;            // ParameterSetId of the sender's set
  uint8_t current_level = 0;  // low 8 bits of the sender's level
  uint8_t num_aux = 0;        // low 8 bits of the sender's aux count
  uint32_t slot_period = 0;   // the bits of the sender's int
  std::vector<double> real;
  std::vector<double> imag;  // empty, or as long as real

  // The archive's two directions (SaveCompactVector, LoadCompactVector).
  template <class Archive>
  void save(Archive& ar) const;
  template <class Archive>
  void load(Archive& ar);

  bool operator==(const PlainValuesWire& other) const = default;
};

// --- Conversions. Every refusal ends the process through Fail. ---

// The record of a plaintext. A plaintext tagged with a secret (Decrypt's
// result; encoders leave it -1) fails first with "ToPayload: plaintext
// carries secret <id>: a decryption result must not leave the client": with
// the ciphertext it came from, its words give the secret away. Only the NTT
// Montgomery form travels: any other format fails with "ToPayload: plaintext
// wire requires NTT/Montgomery format". The level keeps its low 8 bits (300
// travels as 44); the parameter set gives only the identifier. Then GetNP's
// own buffer check.
template <typename T>
PlaintextWire<T> ToPayload(const Plaintext<T>& plaintext, const Parameter<T>& parameter, int level);

// The record of plain values: level and num_aux keep their low 8 bits,
// slot_period its bits; the vectors are copied unchecked.
template <typename T>
PlainValuesWire ToPayload(const std::vector<double>& real, const std::vector<double>& imag,
                          const Parameter<T>& parameter, int level, int num_aux, int slot_period);

// A new plaintext from a received record, checked in this order:
//   1. id: "FromPayload: plaintext was sent under a different parameter set";
//   2. np within the pools (Parameter::AssertValidNP's messages);
//   3. log_degree: "FromPayload: log_degree doesn't match parameter set";
//   4. mx of np.GetNumTotal() x N words: "FromPayload: mx: size doesn't match
//      np";
//   5. the scale within [1, 2^1000) (CheckScale: "FromPayload: plaintext
//      scale <s> must be ...");
// then Plaintext(np, N, the set's ring type), the scale as sent, SetNumSlots
// (its own refusal) and the words. NTT Montgomery form, unbound, no secret.
template <typename T>
Plaintext<T> FromPayload(const PlaintextWire<T>& wire, const Parameter<T>& parameter);

// Received plain values encoded with the context's encoder at
// context.GetParameter().GetScale(current_level) (its "GetScale: Invalid
// level" above the highest level), checked first in this order:
//   1. id: "FromPayload: plain values were sent under a different parameter
//      set";
//   2. real beyond GetMaxNumSlots(): "FromPayload: real has more values than
//      the ring has slots";
//   3. imag likewise: "FromPayload: imag has more values than the ring has
//      slots";
// then every refusal of Encoder::EncodeSlots (lengths, num_aux, period).
template <typename T>
Plaintext<T> FromPayload(const PlainValuesWire& wire, ClientContext<T>& context);

// --- Binary archives (header byte 1, little-endian items; also in
// docs/binary-archive.md) ---
//
// PlaintextWire<T>, W = 4 (u32 words) or 8 (u64 words):
//   offset  width  field
//   0       1      header
//   1       4      id, u32
//   5       1      log_degree, u8
//   6       4      num_slots, u32
//   10      1      current_level, u8
//   11      8      scale, IEEE 754 binary64 bits
//   19      12     np: num_main, num_ter, num_aux, i32 each
//   31      4      word count c of mx, u32
//   35      c*W    the words of mx
// 35 + c*W bytes in all.
//
// PlainValuesWire:
//   offset   width  field
//   0        1      header
//   1        4      id, u32
//   5        1      current_level, u8
//   6        1      num_aux, u8
//   7        4      slot_period, u32
//   11       4+8r   real: count r (u32), then r doubles (binary64 bits)
//   15+8r    4+8i   imag: count i (u32), then i doubles
// 19 + 8(r + i) bytes in all.
//
// Each Serialize opens its own archive on the stream and does not flush it;
// each Deserialize reads one body from a default record and leaves whatever
// follows unread. The readers check only the codec's limits: a word count
// above 2^26 fails with "HostVector: size exceeds sane ceiling", a double
// count above 2^26 with "PlainValuesWire: size exceeds sane ceiling". A
// short stream raises cereal::Exception naming the width of the one item
// that failed (1, 4 or 8 bytes).
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

template <typename T>
void SerializePlaintextCereal(std::ostream& out, const PlaintextWire<T>& wire);
template <typename T>
PlaintextWire<T> DeserializePlaintextCereal(std::istream& in);
void SerializePlainValuesCereal(std::ostream& out, const PlainValuesWire& wire);
PlainValuesWire DeserializePlainValuesCereal(std::istream& in);

// Largest count of doubles a compact-vector reader accepts.
inline constexpr uint32_t kCompactVectorMaxValues = uint32_t{1} << 26;

// A vector of doubles as a u32 count and each value's 64 bits. Writing more
// than 2^32 - 1 values fails with "PlainValuesWire: too many values for a
// 4-byte count" before any byte is written.
template <class Archive>
void SaveCompactVector(Archive& ar, const std::vector<double>& values);
// Replaces values. A count above kCompactVectorMaxValues fails with
// "PlainValuesWire: size exceeds sane ceiling" before anything is reserved;
// the vector then grows as values arrive, so a large count allocates only
// as far as the stream delivers.
template <class Archive>
void LoadCompactVector(Archive& ar, std::vector<double>& values);

template <class Archive>
void PlainValuesWire::save(Archive& ar) const {
  ar(id, current_level, num_aux, slot_period);
  SaveCompactVector(ar, real);
  SaveCompactVector(ar, imag);
}

template <class Archive>
void PlainValuesWire::load(Archive& ar) {
  ar(id, current_level, num_aux, slot_period);
  LoadCompactVector(ar, real);
  LoadCompactVector(ar, imag);
}

// --- Compact-vector definitions. Doubles travel through the archive's word
// path as their 64-bit patterns, a block at a time. ---

template <class Archive>
void SaveCompactVector(Archive& ar, const std::vector<double>& values) {
  if (values.size() > UINT32_MAX) Fail("PlainValuesWire: too many values for a 4-byte count");
  ar(static_cast<uint32_t>(values.size()));
  constexpr size_t kBlock = size_t{1} << 12;
  uint64_t bits[kBlock];
  for (size_t done = 0; done < values.size();) {
    const size_t n = std::min(kBlock, values.size() - done);
    std::memcpy(bits, values.data() + done, n * sizeof(double));
    if (auto* wire = dynamic_cast<WireOutputArchive*>(&ar)) {
      wire->SaveWords(bits, n);
    } else {
      for (size_t i = 0; i < n; ++i) ar(bits[i]);
    }
    done += n;
  }
}

template <class Archive>
void LoadCompactVector(Archive& ar, std::vector<double>& values) {
  uint32_t count = 0;
  ar(count);
  if (count > kCompactVectorMaxValues) Fail("PlainValuesWire: size exceeds sane ceiling");
  values.clear();
  auto* wire = dynamic_cast<WireInputArchive*>(&ar);
  constexpr size_t kBlock = size_t{1} << 12;
  uint64_t bits[kBlock];
  while (values.size() < count) {
    const size_t done = values.size();
    const size_t n = std::min<size_t>(kBlock, count - done);
    if (wire) {
      wire->LoadWords(bits, n);
    } else {
      for (size_t i = 0; i < n; ++i) ar(bits[i]);
    }
    values.resize(done + n);
    std::memcpy(values.data() + done, bits, n * sizeof(double));
  }
}

#define TALVORN_WIRE_PLAINTEXT_EXTERN(T)                                                           \
  extern template struct PlaintextWire<T>;                                                         \
  extern template PlaintextWire<T> ToPayload<T>(const Plaintext<T>&, const Parameter<T>&, int);    \
  extern template PlainValuesWire ToPayload<T>(                                                    \
      const std::vector<double>&, const std::vector<double>&, const Parameter<T>&, int, int, int); \
  extern template Plaintext<T> FromPayload<T>(const PlaintextWire<T>&, const Parameter<T>&);       \
  extern template Plaintext<T> FromPayload<T>(const PlainValuesWire&, ClientContext<T>&);          \
  extern template void SerializePlaintextCereal<T>(std::ostream&, const PlaintextWire<T>&);        \
  extern template PlaintextWire<T> DeserializePlaintextCereal<T>(std::istream&);

TALVORN_WIRE_PLAINTEXT_EXTERN(uint32_t)
TALVORN_WIRE_PLAINTEXT_EXTERN(uint64_t)

#undef TALVORN_WIRE_PLAINTEXT_EXTERN

}  // namespace talvorn
