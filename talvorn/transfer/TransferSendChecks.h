// What the senders refuse before they write a byte: everything a receiver on
// the sender's own parameter set would refuse from the record alone (a
// number the record narrows to a byte, a codec's ceiling, a value outside
// what the parameter set admits). Not installed.
//
// The record's word vectors may own their words or view the object's
// (SentWords); only counts and scalars are read.
//
// Each check fails through Fail with a message of its public sender, in the
// order given: the byte limits of the codecs first, as a receiver meets them
// while it decodes, then the parameter set's limits in its receiver's order,
// then the codecs' word ceiling for a polynomial of the set's degree. Byte
// limits read "<owner>: <what> <value> does not fit the record's byte (0 to
// 255)".
#pragma once

#include <cstdint>

#include "talvorn/core/Parameter.h"
#include "talvorn/wire/Ciphertext.h"
#include "talvorn/wire/EvaluationKey.h"
#include "talvorn/wire/Parameter.h"
#include "talvorn/wire/Plaintext.h"

namespace talvorn::transfer_internal {

// The record of p ("SendParameter"): residual level, level count and the
// three pool sizes in bytes (the pools bound the level table's counts, the
// additional base and the default aux count); log_degree at most 16 ("...:
// log_degree 17 is above 16, the largest a receiver takes"); a budget that
// packs to a non-zero record value ("...: key-switching budget <b> bits
// rounds to 0 in the record's steps of 2^-16 bits").
template <typename T>
void CheckSendable(const ParameterWire<T>& wire, const Parameter<T>& p);

// "SendCiphertext": limb count in a byte (the record's limb lists); then
// log_degree equal to p's ("...: log_degree <l> does not match the parameter
// set's <m>"), the secret (CheckSecret), and the receivers' word ceiling for
// one polynomial ("...: polynomials of <n> words exceed the 67108864 a
// receiver takes"), the scale (CheckScale, "SendCiphertext: ciphertext
// scale <s> must be ..."). The counts are within p's pools: NPToLevel found
// them.
template <typename T, typename WordVector>
void CheckSendable(const CiphertextWire<T, WordVector>& wire, const Parameter<T>& p);

// "SendPlaintext": log_degree as above; the counts within p's pools ("...:
// prime counts (<m>, <t>, <a>) exceed the parameter set's pools (<M>, <T>,
// <A>)"); the word ceiling; the scale ("SendPlaintext: plaintext scale <s>
// must be ...").
template <typename T, typename WordVector>
void CheckSendable(const PlaintextWire<T, WordVector>& wire, const Parameter<T>& p);

// "SendPlainValues", given the level and aux count before the record
// narrowed them: level and num_aux in a byte; at most GetMaxNumSlots() real
// and imaginary values ("...: <n> real values exceed the ring's <s> slots",
// then imag); the level at most p's highest ("...: level <l> is above the
// parameter set's highest level <h>") and num_aux at most its aux pool
// ("...: num_aux <k> exceeds the parameter set's <A> aux primes"). The
// encoder's own refusals (lengths, slot period) are left to the receiver.
template <typename T>
void CheckSendable(const PlainValuesWire& wire, const Parameter<T>& p, int level, int num_aux);

// "SendEvaluationKey": digit count in a byte; log_degree; the secret; the
// counts within the pools; at least one aux prime ("...: key has no aux
// primes; a receiver needs at least one"); at most as many digits as p has
// main and terminal primes ("...: <d> digits exceed the parameter set's <q>
// main and terminal primes"), then exactly the layout's digits ("...: key
// has <d> digits but its layout has <l>", KeyLayoutDigits); the word
// ceiling.
template <typename T, typename WordVector>
void CheckSendable(const EvaluationKeyWire<T, WordVector>& wire, const Parameter<T>& p);

// "SendSparseToDenseKey": the same with the A parts for the digits, where a
// single A part in full also serves.
template <typename T, typename WordVector>
void CheckSendable(const SparseToDenseKeyWire<T, WordVector>& wire, const Parameter<T>& p);

}  // namespace talvorn::transfer_internal
