// The evaluation-key store of a key holder: keys filed under an EvkIndex
// whose key index encodes the key's kind and, for keys made for one prime
// layout, that layout; exact lookups and the scans that pick the cheapest
// stored key serving a level.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <unordered_map>

#include "talvorn/core/EvaluationKey.h"
#include "talvorn/core/KeyMode.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/Parameter.h"

namespace talvorn {

// A key index and the secret the key belongs to (key makers always file
// under the key holder's native secret).
struct EvkIndex {
  int32_t index;
  SecretId secret;

  bool operator==(const EvkIndex& other) const = default;
};

// (index as uint32) XOR ((secret as uint32) << 31), in 64 bits: {5, 1}
// hashes to 2^31 + 5, {-1, 0} to 2^32 - 1. Both halves travel on the wire
// and the bucket layout follows from this value.
struct EvkIndexHash {
  size_t operator()(const EvkIndex& key) const {
    const uint64_t index = static_cast<uint32_t>(key.index);
    const uint64_t secret = static_cast<uint32_t>(key.secret);
    return static_cast<size_t>(index ^ (secret << 31));
  }
};

// Index scheme (bit 0 least significant):
//   default multiplication            -22222222
//   default conjugation                11111111
//   default rotation by r              r (1 <= r < slots)
//   default rotated multiplication     0x20000000 | r
//   exact rotation                     0x40000000 | main << 23 | ter << 20 | aux << 15 | r
//   exact rotated multiplication       0x20000000 | main << 23 | ter << 20 | aux << 15 | r
//   exact multiplication               0x60000000 | main << 8 | ter << 5 | aux
//   exact conjugation                  0x70000000 | main << 8 | ter << 5 | aux
//   dense-to-sparse                   -33333333
//   sparse-to-dense                   -44444444
//   promotion at level L, lower type t -55555555 - 4L - 2t
//   descent at level L, lower type t   -55555555 - 4L - 2t - 1
// Fields: r 1..32767, aux 1..31, ter 0..7, main 0..63.
//
// The map interface is the standard one (find, iteration, erase, emplace,
// insert_or_assign); keys are moved in. Reads (lookups, scans) may run
// concurrently with each other, never with a modification.
template <typename T>
class EvkMap : public std::unordered_map<EvkIndex, EvaluationKey<T>, EvkIndexHash> {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  static constexpr int32_t kMultiplicationKeyIndex = -22222222;
  static constexpr int32_t kConjugationKeyIndex = 11111111;
  static constexpr int32_t kDenseToSparseKeyIndex = -33333333;
  // The wire code chooses the sparse-to-dense transport form by this value.
  static constexpr int32_t kSparseToDenseKeyIndex = -44444444;
  static constexpr int32_t kExactRotationKeyMarker = 0x40000000;
  static constexpr int32_t kRotatedMultiplicationKeyMarker = 0x20000000;
  static constexpr int32_t kExactMultiplicationKeyMarker = 0x60000000;
  static constexpr int32_t kExactConjugationKeyMarker = 0x70000000;

  // Encoders: each field is checked in argument order and the first one out
  // of range fails with "<Encoder>: <field> out of range" (the rotation with
  // "<Encoder>: rotation index out of range").
  static int32_t RotationKeyIndexExact(int rotation, int num_aux, int num_ter, int num_main);
  static int32_t RotatedMultiplicationKeyIndex(int rotation);
  static int32_t RotatedMultiplicationKeyIndexExact(int rotation, int num_aux, int num_ter,
                                                    int num_main);
  static int32_t MultiplicationKeyIndexExact(int num_aux, int num_ter, int num_main);
  static int32_t ConjugationKeyIndexExact(int num_aux, int num_ter, int num_main);
  // Keys between a ring and its lower neighbour of type lower_type at
  // residual level `level` >= 0; fail for a negative level, a lower_type
  // other than the two ring types ("AdjacentRingKeyIndex: ring type <t> is
  // neither ...", CheckRingType) or a level whose index would fall below
  // -2^31.
  static int32_t PromotionKeyIndex(int level, RingType lower_type);
  static int32_t DescentKeyIndex(int level, RingType lower_type);

  // Exact lookups: the entry or "GetEvk: Key not found for index {} (secret
  // {})". The references stay valid until the entry is erased.
  const EvaluationKey<T>& GetEvk(const EvkIndex& key) const;
  const EvaluationKey<T>& GetMultiplicationKey(SecretId id) const;
  const EvaluationKey<T>& GetConjugationKey(SecretId id) const;
  const EvaluationKey<T>& GetMultiplicationKeyExact(SecretId id, int num_aux, int num_ter,
                                                    int num_main) const;
  const EvaluationKey<T>& GetConjugationKeyExact(SecretId id, int num_aux, int num_ter,
                                                 int num_main) const;
  const EvaluationKey<T>& GetDenseToSparseKey(SecretId id) const;
  const EvaluationKey<T>& GetSparseToDenseKey(SecretId id) const;
  const EvaluationKey<T>& GetPromotionKey(SecretId id, int level, RingType lower_type) const;
  const EvaluationKey<T>& GetDescentKey(SecretId id, int level, RingType lower_type) const;

  // Compatible-key scans over the keys of one family under secret id: a
  // candidate covers at least the main and terminal primes of
  // parameter.LevelToNP(level, 0), has a positive aux count (keys received
  // without aux primes are skipped) and, when num_aux >= 0, exactly num_aux
  // aux primes. Preferred: fewest gadget digits, then fewest aux primes,
  // then fewest Q primes; default and exact keys compete alike. level must
  // be in [0, max_level_]; GetRotationKey also takes -1, which admits every
  // layout and prefers the most Q primes. The mode does not change the
  // result, but one outside the enumeration fails after the level check
  // ("<Scan>: key mode <m> ...", CheckKeyMode). No candidate: "<Scan>: no
  // compatible key found ...".
  const EvaluationKey<T>& GetMultiplicationKey(SecretId id, const Parameter<T>& parameter,
                                               int level, KeyMode mode, int num_aux) const;
  const EvaluationKey<T>& GetMultiplicationKey(SecretId id, const Parameter<T>& parameter,
                                               int level, KeyMode mode) const;
  const EvaluationKey<T>& GetConjugationKey(SecretId id, const Parameter<T>& parameter, int level,
                                            KeyMode mode, int num_aux) const;
  const EvaluationKey<T>& GetConjugationKey(SecretId id, const Parameter<T>& parameter, int level,
                                            KeyMode mode) const;
  const EvaluationKey<T>& GetRotationKey(int rotation, SecretId id, const Parameter<T>& parameter,
                                         int level, KeyMode mode, int num_aux) const;
  const EvaluationKey<T>& GetRotationKey(int rotation, SecretId id, const Parameter<T>& parameter,
                                         int level, KeyMode mode) const;
  const EvaluationKey<T>& GetRotatedMultiplicationKey(int rotation, SecretId id,
                                                      const Parameter<T>& parameter, int level,
                                                      int num_aux) const;

 private:
  const EvaluationKey<T>* Scan(SecretId id, const NPInfo& wanted, int num_aux, bool most_q_primes,
                               const std::function<bool(int32_t)>& in_family) const;
};

extern template class EvkMap<uint32_t>;
extern template class EvkMap<uint64_t>;

}  // namespace talvorn
