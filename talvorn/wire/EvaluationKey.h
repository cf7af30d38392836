// Evaluation keys as transported: the record of an ordinary key, the folded
// record of the sparse-to-dense key, their conversions to and from live keys
// with the admission checks of a receiver, and their binary archives.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <type_traits>

#include "talvorn/core/Container.h"
#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/EvaluationKey.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/wire/Common.h"
#include "talvorn/wire/CommonArchive.h"

namespace talvorn {

// One gadget digit: its B row and its A row (the row's seed when it keeps
// one, else its words). A row holds np.GetNumTotal() limbs of N words in
// the limb order of Parameter::GetPrimeVector(np). WordVector: see AxWire.
template <typename T, typename WordVector = HostVector<T>>
struct EvkPartWire {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

  WordVector bx;
  AxWire<T, WordVector> ax;

  bool operator==(const EvkPartWire& other) const = default;
};

// An ordinary key as filed in an EvkMap under {index, secret_id}. Fields in
// archive order.
template <typename T, typename WordVector = HostVector<T>>
struct EvaluationKeyWire {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

  uint32_t id = 0;          // ParameterSetId of the sender's set
  uint8_t log_degree = 0;   // log2 N (32 for N = 0)
  SecretId secret_id = -1;  // travels as its low 8 bits in the archive
  int32_t index = 0;
  uint16_t format = 0;  // always 0 from ToPayload; not read on receipt
  UncheckedNPInfo np;   // counts of every row, as received
  ByteCountedList<EvkPartWire<T, WordVector>> parts;  // one per digit, row order

  // The archive's two directions, in the order of the table below.
  template <class Archive>
  void save(Archive& ar) const;
  template <class Archive>
  void load(Archive& ar);

  bool operator==(const EvaluationKeyWire& other) const = default;
};

// The sparse-to-dense key (index EvkMap::kSparseToDenseKeyIndex) as the key
// holder keeps it, folded into row 0: bx0 is row 0's B (the sum of every
// digit's B) and the A parts add up, modulo each limb's prime, to row 0's A
// (one seed or full row per digit when row 0 is seeded, else row 0's A in
// full). The receiver rebuilds a one-digit key.
template <typename T, typename WordVector = HostVector<T>>
struct SparseToDenseKeyWire {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

  uint32_t id = 0;
  uint8_t log_degree = 0;
  SecretId secret_id = -1;
  UncheckedNPInfo np;
  WordVector bx0;
  ByteCountedList<AxWire<T, WordVector>> ax_parts;

  template <class Archive>
  void save(Archive& ar) const;
  template <class Archive>
  void load(Archive& ar);

  bool operator==(const SparseToDenseKeyWire& other) const = default;
};

// The gadget digits the key makers give a key over np: ceil(numQ / num_aux),
// for np.num_aux > 0. Receivers take no other count.
size_t KeyLayoutDigits(const NPInfo& np);

// --- Conversions. Every refusal ends the process through Fail. ---

// The record of the key filed at index. index kSparseToDenseKeyIndex fails
// first, with "ToPayload: sparse-to-dense keys must use
// ToSparseToDenseKeyPayload instead"; then the key's own GetNP and GetBeta
// checks, and per row SaveAxOrSeed's. Rows are reached with bounds tests: a
// key with fewer seed entries than rows throws std::out_of_range. Format,
// secret action and scale are not looked at.
template <typename T>
EvaluationKeyWire<T> ToPayload(const EvaluationKey<T>& key, const Parameter<T>& parameter,
                               int index);

// A new key from a received record, checked in this order before anything
// is allocated:
//   1. id: "FromPayload: evaluation key was sent under a different parameter
//      set";
//   2. index kSparseToDenseKeyIndex: "FromPayload: sparse-to-dense keys must
//      use FromSparseToDenseKeyPayload instead";
//   3. log_degree: "FromPayload: log_degree doesn't match parameter set";
//   4. Parameter::CheckSecret(secret_id);
//   5. Parameter::AssertValidNP(np);
//   6. np.num_aux = 0: "FromPayload: evaluation key needs at least one aux
//      prime";
//   7. more digits than main plus terminal primes in the set: "FromPayload:
//      too many key-switching digits";
//   8. any other count than the key makers' ceil(numQ / num_aux) of np:
//      "FromPayload: evaluation key has <c> key-switching digits but its
//      layout has <d>";
//   9. digit by digit, bx of np.GetNumTotal() x N words ("FromPayload: bx:
//      size doesn't match np"), then the A part's shape (LoadAxOrSeed's
//      messages).
// Then one row per digit: B copied, A expanded from its seed over the primes
// of np or copied. The key keeps no seed, has secret_id with the identity
// action, the container defaults otherwise, and is not bound. The index is
// not kept: the caller files the key under {wire.index, wire.secret_id}.
template <typename T>
EvaluationKey<T> FromPayload(const EvaluationKeyWire<T>& wire, const Parameter<T>& parameter);

// The record of the folded sparse-to-dense key: B of row 0 and, when row 0
// keeps a seed, one A part per row (its seed, or its words for a row
// without one), else row 0's A in full. Fails only in the key's accessors
// and SaveAxOrSeed; a key without rows throws std::out_of_range.
template <typename T>
SparseToDenseKeyWire<T> ToSparseToDenseKeyPayload(const EvaluationKey<T>& key,
                                                  const Parameter<T>& parameter);

// A one-digit key from a received sparse-to-dense record, checked in this
// order before anything is allocated:
//   1. id: "FromSparseToDenseKeyPayload: key was sent under a different
//      parameter set";
//   2. log_degree: "FromSparseToDenseKeyPayload: log_degree doesn't match
//      parameter set";
//   3. Parameter::CheckSecret(secret_id);
//   4. Parameter::AssertValidNP(np);
//   5. np.num_aux = 0: "FromSparseToDenseKeyPayload: key needs at least one
//      aux prime";
//   6. more A parts than main plus terminal primes:
//      "FromSparseToDenseKeyPayload: too many key-switching digits";
//   7. neither one A part per digit row of np (ceil(numQ / num_aux), as
//      sent by a seeded holder) nor a single full A (an unseeded one):
//      "FromSparseToDenseKeyPayload: key has <c> A parts but its layout has
//      <d> digits (or one full A)";
//   8. bx0 of np.GetNumTotal() x N words ("FromSparseToDenseKeyPayload: bx0:
//      size doesn't match np"), then each A part's shape (LoadAxOrSeed's
//      messages).
// B = bx0; A = the sum of the parts, each expanded or copied in turn, with
// one conditional subtraction of the limb's prime per addition (parts below
// their primes give the sum modulo the prime).
template <typename T>
EvaluationKey<T> FromSparseToDenseKeyPayload(const SparseToDenseKeyWire<T>& wire,
                                             const Parameter<T>& parameter);

// --- Binary archives (header byte 1, little-endian items), W = 4 for u32
// words, 8 for u64 words; also in docs/binary-archive.md ---
//
// EvaluationKeyWire<T>:
//   offset  width  field
//   0       1      header
//   1       4      id, u32
//   5       1      log_degree, u8
//   6       1      secret_id, low 8 bits (read back sign-extended)
//   7       4      index, i32
//   11      2      format, u16
//   13      12     np: num_main, num_ter, num_aux, i32 each
//   25      1      digit count, u8
//   26      ...    each digit: bx (u32 count, words), then ax
// SparseToDenseKeyWire<T>:
//   0       1      header
//   1       4      id, u32
//   5       1      log_degree, u8
//   6       1      secret_id, low 8 bits (read back sign-extended)
//   7       12     np
//   19      4+n*W  bx0: u32 count n, words
//   23+n*W  1      A-part count, u8
//   24+n*W  ...    each A part
// An A part is flag 1 and a 33-byte SeedInfo (34 bytes), or flag 0 and the
// words as a HostVector (5 + n*W bytes); any non-zero flag reads a seed.
//
// Writing fails through Fail with "ByteCountedList: too many elements for a
// 1-byte count" for more than 255 digits or parts (after the fields before
// the list were written) and with the HostVector limit. The readers check
// only the codec's limits ("HostVector: size exceeds sane ceiling",
// "SeedInfo: backend out of range"); a short stream raises cereal::Exception
// naming the width of the one item that failed. Bytes after the body are
// left unread.
template <typename T>
void SerializeEvaluationKeyCereal(std::ostream& out, const EvaluationKeyWire<T>& wire);
template <typename T>
EvaluationKeyWire<T> DeserializeEvaluationKeyCereal(std::istream& in);
template <typename T>
void SerializeSparseToDenseKeyCereal(std::ostream& out, const SparseToDenseKeyWire<T>& wire);
template <typename T>
SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCereal(std::istream& in);

// --- Archive hooks, found by cereal through the argument's type. ---

// The digit list: the count byte, then per digit bx and its A part.
template <class Archive, typename T, typename WordVector>
void save(Archive& ar, const ByteCountedList<EvkPartWire<T, WordVector>>& parts) {
  if (parts.size() > 255) Fail("ByteCountedList: too many elements for a 1-byte count");
  ar(static_cast<uint8_t>(parts.size()));
  for (const EvkPartWire<T, WordVector>& part : parts) ar(Words(part.bx), part.ax);
}

namespace detail {

// secret_id travels as one signed byte.
template <class Archive>
void SaveSecretIdByte(Archive& ar, SecretId id) {
  ar(static_cast<int8_t>(id));
}
template <class Archive>
SecretId LoadSecretIdByte(Archive& ar) {
  int8_t id = 0;
  ar(id);
  return id;
}

}  // namespace detail

template <typename T, typename WordVector>
template <class Archive>
void EvaluationKeyWire<T, WordVector>::save(Archive& ar) const {
  ar(id, log_degree);
  detail::SaveSecretIdByte(ar, secret_id);
  ar(index, format, np, parts);
}

template <typename T, typename WordVector>
template <class Archive>
void EvaluationKeyWire<T, WordVector>::load(Archive& ar) {
  ar(id, log_degree);
  secret_id = detail::LoadSecretIdByte(ar);
  ar(index, format, np);
  uint8_t count = 0;
  ar(count);
  parts.assign(count, EvkPartWire<T, WordVector>{});
  for (EvkPartWire<T, WordVector>& part : parts) ar(Words(part.bx), part.ax);
}

template <typename T, typename WordVector>
template <class Archive>
void SparseToDenseKeyWire<T, WordVector>::save(Archive& ar) const {
  ar(id, log_degree);
  detail::SaveSecretIdByte(ar, secret_id);
  ar(np, Words(bx0));
  if (ax_parts.size() > 255) Fail("ByteCountedList: too many elements for a 1-byte count");
  ar(static_cast<uint8_t>(ax_parts.size()));
  for (const AxWire<T, WordVector>& ax : ax_parts) ar(ax);
}

template <typename T, typename WordVector>
template <class Archive>
void SparseToDenseKeyWire<T, WordVector>::load(Archive& ar) {
  ar(id, log_degree);
  secret_id = detail::LoadSecretIdByte(ar);
  ar(np, Words(bx0));
  uint8_t count = 0;
  ar(count);
  ax_parts.assign(count, AxWire<T, WordVector>{});
  for (AxWire<T, WordVector>& ax : ax_parts) ar(ax);
}

#define TALVORN_WIRE_EVALUATION_KEY_EXTERN(T)                                                     \
  extern template struct EvkPartWire<T>;                                                          \
  extern template struct EvaluationKeyWire<T>;                                                    \
  extern template struct SparseToDenseKeyWire<T>;                                                 \
  extern template EvaluationKeyWire<T> ToPayload<T>(const EvaluationKey<T>&, const Parameter<T>&, \
                                                    int);                                         \
  extern template EvaluationKey<T> FromPayload<T>(const EvaluationKeyWire<T>&,                    \
                                                  const Parameter<T>&);                           \
  extern template SparseToDenseKeyWire<T> ToSparseToDenseKeyPayload<T>(const EvaluationKey<T>&,   \
                                                                       const Parameter<T>&);      \
  extern template EvaluationKey<T> FromSparseToDenseKeyPayload<T>(const SparseToDenseKeyWire<T>&, \
                                                                  const Parameter<T>&);           \
  extern template void SerializeEvaluationKeyCereal<T>(std::ostream&,                             \
                                                       const EvaluationKeyWire<T>&);              \
  extern template EvaluationKeyWire<T> DeserializeEvaluationKeyCereal<T>(std::istream&);          \
  extern template void SerializeSparseToDenseKeyCereal<T>(std::ostream&,                          \
                                                          const SparseToDenseKeyWire<T>&);        \
  extern template SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCereal<T>(std::istream&);

TALVORN_WIRE_EVALUATION_KEY_EXTERN(uint32_t)
TALVORN_WIRE_EVALUATION_KEY_EXTERN(uint64_t)

#undef TALVORN_WIRE_EVALUATION_KEY_EXTERN

}  // namespace talvorn
