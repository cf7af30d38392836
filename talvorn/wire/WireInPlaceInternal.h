// The conversions and binary archives of records whose words stay in place
// (WireWordsInternal.h), as the send and receive functions use them. Each
// makes the checks, in the order and with the messages, of the function of
// the same name over a record that owns its words, and gives the same bytes
// or the same object. Not installed.
#pragma once

#include <istream>
#include <ostream>

#include "talvorn/core/Container.h"
#include "talvorn/core/EvaluationKey.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/wire/Ciphertext.h"
#include "talvorn/wire/EvaluationKey.h"
#include "talvorn/wire/Plaintext.h"
#include "talvorn/wire/WireWordsInternal.h"

namespace talvorn {

template <typename T>
using SentCiphertextWire = CiphertextWire<T, SentWords<T>>;
template <typename T>
using ReceivedCiphertextWire = CiphertextWire<T, ReceivedWords<T>>;
template <typename T>
using SentEvaluationKeyWire = EvaluationKeyWire<T, SentWords<T>>;
template <typename T>
using ReceivedEvaluationKeyWire = EvaluationKeyWire<T, ReceivedWords<T>>;
template <typename T>
using SentSparseToDenseKeyWire = SparseToDenseKeyWire<T, SentWords<T>>;
template <typename T>
using ReceivedSparseToDenseKeyWire = SparseToDenseKeyWire<T, ReceivedWords<T>>;
template <typename T>
using SentPlaintextWire = PlaintextWire<T, SentWords<T>>;
template <typename T>
using ReceivedPlaintextWire = PlaintextWire<T, ReceivedWords<T>>;

// ToPayload, with the record viewing the object's words.
template <typename T>
SentCiphertextWire<T> ToPayloadInPlace(const Ciphertext<T>& ct, const Parameter<T>& param,
                                       int level, bool format_marker);
template <typename T>
SentEvaluationKeyWire<T> ToPayloadInPlace(const EvaluationKey<T>& key,
                                          const Parameter<T>& parameter, int index);
template <typename T>
SentSparseToDenseKeyWire<T> ToSparseToDenseKeyPayloadInPlace(const EvaluationKey<T>& key,
                                                             const Parameter<T>& parameter);
template <typename T>
SentPlaintextWire<T> ToPayloadInPlace(const Plaintext<T>& plaintext, const Parameter<T>& parameter,
                                      int level);

// FromPayload from a record whose words are read in place.
template <typename T>
Ciphertext<T> FromPayload(const ReceivedCiphertextWire<T>& wire, const Parameter<T>& param);
template <typename T>
EvaluationKey<T> FromPayload(const ReceivedEvaluationKeyWire<T>& wire,
                             const Parameter<T>& parameter);
template <typename T>
EvaluationKey<T> FromSparseToDenseKeyPayload(const ReceivedSparseToDenseKeyWire<T>& wire,
                                             const Parameter<T>& parameter);
template <typename T>
Plaintext<T> FromPayload(const ReceivedPlaintextWire<T>& wire, const Parameter<T>& parameter);

// FromPayload and FromSparseToDenseKeyPayload in steps, over records of
// either word vector, for a receiver that checks every record before it
// builds any key, and allocates every key before it writes any. Check...
// makes every check of the conversion, in its order and with its messages,
// then the key's own size check ("EvaluationKey: <l> primes x <n> words per
// prime exceed 2147483647 words", reachable only by a key without digits).
// For a record that passed them, NewCheckedKey gives the key with its rows
// allocated and not written and its secret set, and FillCheckedKey writes
// its rows, each seed expanded on at most `threads` workers; neither
// refuses (only an allocation can fail). The conversions are the three
// steps with the processor's thread count.
template <typename T, typename WordVector>
void CheckFromPayload(const EvaluationKeyWire<T, WordVector>& wire, const Parameter<T>& parameter);
template <typename T, typename WordVector>
void CheckFromSparseToDenseKeyPayload(const SparseToDenseKeyWire<T, WordVector>& wire,
                                      const Parameter<T>& parameter);
template <typename T, typename WordVector>
EvaluationKey<T> NewCheckedKey(const EvaluationKeyWire<T, WordVector>& wire,
                               const Parameter<T>& parameter);
template <typename T, typename WordVector>
EvaluationKey<T> NewCheckedKey(const SparseToDenseKeyWire<T, WordVector>& wire,
                               const Parameter<T>& parameter);
template <typename T, typename WordVector>
void FillCheckedKey(EvaluationKey<T>& key, const EvaluationKeyWire<T, WordVector>& wire,
                    const Parameter<T>& parameter, int32_t threads);
template <typename T, typename WordVector>
void FillCheckedKey(EvaluationKey<T>& key, const SparseToDenseKeyWire<T, WordVector>& wire,
                    const Parameter<T>& parameter, int32_t threads);

// The archives: the same bytes written from the object's words; a record read
// with its words lent by a LendingStreambuf under `in` (else read into words
// of their own).
template <typename T>
void SerializeCiphertextCerealInPlace(std::ostream& out, const SentCiphertextWire<T>& wire);
template <typename T>
ReceivedCiphertextWire<T> DeserializeCiphertextCerealInPlace(std::istream& in);
template <typename T>
void SerializeEvaluationKeyCerealInPlace(std::ostream& out, const SentEvaluationKeyWire<T>& wire);
template <typename T>
ReceivedEvaluationKeyWire<T> DeserializeEvaluationKeyCerealInPlace(std::istream& in);
template <typename T>
void SerializeSparseToDenseKeyCerealInPlace(std::ostream& out,
                                            const SentSparseToDenseKeyWire<T>& wire);
template <typename T>
ReceivedSparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCerealInPlace(std::istream& in);
template <typename T>
void SerializePlaintextCerealInPlace(std::ostream& out, const SentPlaintextWire<T>& wire);
template <typename T>
ReceivedPlaintextWire<T> DeserializePlaintextCerealInPlace(std::istream& in);

#define TALVORN_WIRE_IN_PLACE_EXTERN(T)                                                           \
  extern template SentCiphertextWire<T> ToPayloadInPlace<T>(const Ciphertext<T>&,                 \
                                                            const Parameter<T>&, int, bool);      \
  extern template SentEvaluationKeyWire<T> ToPayloadInPlace<T>(const EvaluationKey<T>&,           \
                                                               const Parameter<T>&, int);         \
  extern template SentSparseToDenseKeyWire<T> ToSparseToDenseKeyPayloadInPlace<T>(                \
      const EvaluationKey<T>&, const Parameter<T>&);                                              \
  extern template Ciphertext<T> FromPayload<T>(const ReceivedCiphertextWire<T>&,                  \
                                               const Parameter<T>&);                              \
  extern template EvaluationKey<T> FromPayload<T>(const ReceivedEvaluationKeyWire<T>&,            \
                                                  const Parameter<T>&);                           \
  extern template EvaluationKey<T> FromSparseToDenseKeyPayload<T>(                                \
      const ReceivedSparseToDenseKeyWire<T>&, const Parameter<T>&);                               \
  extern template void SerializeCiphertextCerealInPlace<T>(std::ostream&,                         \
                                                           const SentCiphertextWire<T>&);         \
  extern template ReceivedCiphertextWire<T> DeserializeCiphertextCerealInPlace<T>(std::istream&); \
  extern template void SerializeEvaluationKeyCerealInPlace<T>(std::ostream&,                      \
                                                              const SentEvaluationKeyWire<T>&);   \
  extern template ReceivedEvaluationKeyWire<T> DeserializeEvaluationKeyCerealInPlace<T>(          \
      std::istream&);                                                                             \
  extern template void SerializeSparseToDenseKeyCerealInPlace<T>(                                 \
      std::ostream&, const SentSparseToDenseKeyWire<T>&);                                         \
  extern template ReceivedSparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCerealInPlace<T>(    \
      std::istream&);                                                                             \
  extern template SentPlaintextWire<T> ToPayloadInPlace<T>(const Plaintext<T>&,                   \
                                                           const Parameter<T>&, int);             \
  extern template Plaintext<T> FromPayload<T>(const ReceivedPlaintextWire<T>&,                    \
                                              const Parameter<T>&);                               \
  extern template void SerializePlaintextCerealInPlace<T>(std::ostream&,                          \
                                                          const SentPlaintextWire<T>&);           \
  extern template ReceivedPlaintextWire<T> DeserializePlaintextCerealInPlace<T>(std::istream&);

#define TALVORN_WIRE_IN_PLACE_EXTERN_CHECKED(T, W)                                                \
  extern template void CheckFromPayload<T, W>(const EvaluationKeyWire<T, W>&,                     \
                                              const Parameter<T>&);                               \
  extern template void CheckFromSparseToDenseKeyPayload<T, W>(const SparseToDenseKeyWire<T, W>&,  \
                                                              const Parameter<T>&);               \
  extern template EvaluationKey<T> NewCheckedKey<T, W>(const EvaluationKeyWire<T, W>&,            \
                                                       const Parameter<T>&);                      \
  extern template EvaluationKey<T> NewCheckedKey<T, W>(const SparseToDenseKeyWire<T, W>&,         \
                                                       const Parameter<T>&);                      \
  extern template void FillCheckedKey<T, W>(EvaluationKey<T>&, const EvaluationKeyWire<T, W>&,    \
                                            const Parameter<T>&, int32_t);                        \
  extern template void FillCheckedKey<T, W>(EvaluationKey<T>&, const SparseToDenseKeyWire<T, W>&, \
                                            const Parameter<T>&, int32_t);

TALVORN_WIRE_IN_PLACE_EXTERN(uint32_t)
TALVORN_WIRE_IN_PLACE_EXTERN(uint64_t)
TALVORN_WIRE_IN_PLACE_EXTERN_CHECKED(uint32_t, HostVector<uint32_t>)
TALVORN_WIRE_IN_PLACE_EXTERN_CHECKED(uint32_t, ReceivedWords<uint32_t>)
TALVORN_WIRE_IN_PLACE_EXTERN_CHECKED(uint64_t, HostVector<uint64_t>)
TALVORN_WIRE_IN_PLACE_EXTERN_CHECKED(uint64_t, ReceivedWords<uint64_t>)

#undef TALVORN_WIRE_IN_PLACE_EXTERN
#undef TALVORN_WIRE_IN_PLACE_EXTERN_CHECKED

}  // namespace talvorn
