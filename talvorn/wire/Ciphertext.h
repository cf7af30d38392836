// The transport record of a ciphertext, its conversions to and from a live
// Ciphertext, and its binary archive.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

#include "talvorn/core/Container.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/wire/Common.h"
#include "talvorn/wire/CommonArchive.h"

namespace talvorn {

// A ciphertext as it crosses the boundary. Plain value: copies and moves are
// member-wise and never check the counts in np. Archive layout (W = 4 for
// u32 words, 8 for u64 words; offsets from the start of the body; also in
// docs/binary-archive.md):
//
//   offset  field                encoding                 bytes
//   0       header               u8 (1: little-endian)    1
//   1       id                   u32                      4
//   5       log_degree           u8                       1
//   6       num_slots            u32                      4
//   10      current_level        u8                       1
//   11      scale                f64                      8
//   19      secret_id            i8 (low 8 bits; read     1
//                                back sign-extended)
//   20      format               u16                      2
//   22      np                   3 x i32                  12
//   34      limb_count           u8                       1
//   35      limb_indices         ByteCountedList<u8>      1 + a
//   ...     coeff_start_indices  ByteCountedList<u32>     1 + 4b
//   ...     coeff_end_indices    ByteCountedList<u32>     1 + 4c
//   ...     chunk_sizes          ByteCountedList<u32>     1 + 4d
//   ...     bx                   HostVector<T>            4 + W n
//   ...     ax                   A part                   34, or 5 + W m
//
// 77 + a + 4(b + c + d) + W n bytes with a seeded A part, 48 + a +
// 4(b + c + d) + W (n + m) with full words. Nothing marks the word type.
// WordVector: see AxWire.
template <typename T, typename WordVector = HostVector<T>>
struct CiphertextWire {
  uint32_t id = 0;         // sender's ParameterSetId
  uint8_t log_degree = 0;  // trailing zero bits of N
  uint32_t num_slots = 0;
  uint8_t current_level = 0;  // not read on receipt
  double scale = 1.0;
  SecretId secret_id = -1;
  uint16_t format = 0;  // 16 with the format marker; not read on receipt
  UncheckedNPInfo np;
  uint8_t limb_count = 0;                         // L = np.GetNumQ(); not read on receipt
  ByteCountedList<uint8_t> limb_indices;          // 0 .. L-1; not read on receipt
  ByteCountedList<uint32_t> coeff_start_indices;  // L x 0; not read on receipt
  ByteCountedList<uint32_t> coeff_end_indices;    // L x (N - 1); not read on receipt
  ByteCountedList<uint32_t> chunk_sizes;          // L x N; not read on receipt
  WordVector bx;                                  // L x N words in limb order
  AxWire<T, WordVector> ax;

  // Both directions, in the order of the table.
  template <class Archive>
  void serialize(Archive& ar) {
    ar(id, log_degree, num_slots, current_level, scale);
    int8_t narrow_secret_id = static_cast<int8_t>(secret_id);
    ar(narrow_secret_id);
    if constexpr (Archive::is_loading::value) secret_id = narrow_secret_id;
    ar(format, np, limb_count, limb_indices, coeff_start_indices, coeff_end_indices, chunk_sizes,
       Words(bx), ax);
  }

  bool operator==(const CiphertextWire& other) const = default;
};

// The record of a ciphertext under param. level is the one NPToLevel gives
// for the ciphertext's counts (cut to 8 bits, -1 travels as 255);
// format_marker travels as format 16 (else 0). Fails, in this order, with
// "ToPayload: ciphertext wire requires NTT/Montgomery format", "ToPayload:
// ciphertext wire requires an identity secret action", "ToPayload:
// ciphertext prime basis does not match parameter set" (bound to another
// basis whose primes for the counts differ), "ToPayload: a ciphertext should
// never carry aux/P limbs", "ToPayload: ciphertext ring type does not match
// parameter set", "ToPayload: a ciphertext should be relinearized before
// sending". A ciphertext with a seed sends the seed instead of A's words.
template <typename T>
CiphertextWire<T> ToPayload(const Ciphertext<T>& ct, const Parameter<T>& param, int level,
                            bool format_marker);

// A new ciphertext bound to param from a received record, in
// kNttMontgomery, secret action 1, two components, no seed (a received seed
// is expanded over the record's primes). Checks, in this order: the id
// ("FromPayload: ciphertext was sent under a different parameter set"), no
// aux counts ("FromPayload: a ciphertext should never carry aux/P limbs"),
// the counts within the pools (AssertValidNP), log_degree ("FromPayload:
// log_degree doesn't match parameter set"), the secret (CheckSecret), the
// size of bx ("FromPayload: bx: size doesn't match np"), the scale within
// [1, 2^1000) (CheckScale: "FromPayload: ciphertext scale <s> must be ..."),
// then the slot count (SetNumSlots) and the A part (LoadAxOrSeed). current_level, format,
// limb_count and the four lists are not read.
template <typename T>
Ciphertext<T> FromPayload(const CiphertextWire<T>& wire, const Parameter<T>& param);

// The archive of a record appended to out (the header byte first); a stream
// that refuses bytes raises cereal::Exception. Lists above 255 entries and
// vectors above 2^32 - 1 words end the process.
template <typename T>
void SerializeCiphertextCereal(std::ostream& out, const CiphertextWire<T>& wire);
// A record read from in, positioned at the header byte; bytes after the A
// part are left unread. A short stream raises cereal::Exception; a word count
// above 2^26 or a backend byte above 3 ends the process.
template <typename T>
CiphertextWire<T> DeserializeCiphertextCereal(std::istream& in);

#define TALVORN_WIRE_CIPHERTEXT_EXTERN(T)                                                        \
  extern template struct CiphertextWire<T>;                                                      \
  extern template CiphertextWire<T> ToPayload<T>(const Ciphertext<T>&, const Parameter<T>&, int, \
                                                 bool);                                          \
  extern template Ciphertext<T> FromPayload<T>(const CiphertextWire<T>&, const Parameter<T>&);   \
  extern template void SerializeCiphertextCereal<T>(std::ostream&, const CiphertextWire<T>&);    \
  extern template CiphertextWire<T> DeserializeCiphertextCereal<T>(std::istream&);

TALVORN_WIRE_CIPHERTEXT_EXTERN(uint32_t)
TALVORN_WIRE_CIPHERTEXT_EXTERN(uint64_t)

#undef TALVORN_WIRE_CIPHERTEXT_EXTERN

}  // namespace talvorn
