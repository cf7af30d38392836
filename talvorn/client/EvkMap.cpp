// Key index encoders, exact lookups and compatible-key scans of EvkMap.
#include "talvorn/client/EvkMap.h"

#include <fmt/format.h>

#include "talvorn/core/Fail.h"

namespace talvorn {

namespace {

// value in [lo, hi] by one unsigned comparison, so negatives fail too.
bool InRange(int value, int lo, int hi) {
  // Values below lo wrap to huge unsigned numbers: InRange(-1, 0, 7) compares 4294967295 with 7
  // and fails, and InRange(0, 1, 31) compares 4294967295 with 30 and fails too.
  return static_cast<unsigned>(value) - static_cast<unsigned>(lo) <=
         static_cast<unsigned>(hi) - static_cast<unsigned>(lo);
}

// The bounds are the widths of the packed fields: aux 5 bits, ter 3, main 6. Aux must be at least
// 1, so an exact rotated multiplication index always has nonzero layout bits and cannot equal the
// default one.
void CheckLayout(const char* name, int num_aux, int num_ter, int num_main) {
  if (!InRange(num_aux, 1, 31)) {
    Fail(fmt::format("{}: num_aux out of range", name));
  }
  if (!InRange(num_ter, 0, 7)) {
    Fail(fmt::format("{}: num_ter out of range", name));
  }
  if (!InRange(num_main, 0, 63)) {
    Fail(fmt::format("{}: num_main out of range", name));
  }
}

// The rotation fills the low 15 bits and must not spill into the aux field at bit 15; zero is
// rejected.
void CheckRotation(const char* name, int rotation) {
  if (!InRange(rotation, 1, 32767)) {
    Fail(fmt::format("{}: rotation index out of range", name));
  }
}

// Main lands at bits 23-28, ter at 20-22, aux at 15-19 and rotation at 0-14, all below bit 29 so
// marker bits stay clear. Example: rotation 5, aux 2, ter 1, main 3 gives 0x1800000 | 0x100000 |
// 0x10000 | 5 = 0x1910005.
int32_t RotationLayoutBits(int rotation, int num_aux, int num_ter, int num_main) {
  return (num_main << 23) | (num_ter << 20) | (num_aux << 15) | rotation;
}

int32_t AdjacentRingKeyIndex(int level, bool promotion, RingType lower_type) {
  if (level < 0) {
    Fail("AdjacentRingKeyIndex: negative level");
  }
  // Another type would give the index of another level's key.
  CheckRingType("AdjacentRingKeyIndex", lower_type);
  // Each level owns four consecutive indices from -55555555 downward, two per lower type and one
  // each for promotion and descent, all below the other negative fixed indices. Example: level 1,
  // type value 1, descent gives -55555555 - 4 - 2 - 1 = -55555562. The int64 arithmetic lets a
  // too-large level be caught before narrowing.
  const int64_t index = int64_t{-55555555} - 4 * int64_t{level} -
                        2 * int64_t{static_cast<int32_t>(lower_type)} - (promotion ? 0 : 1);
  if (index < INT32_MIN) {
    Fail("AdjacentRingKeyIndex: level is too large");
  }
  return static_cast<int32_t>(index);
}

// Gadget digits of a key k over the wanted layout:
// ceil((wanted.num_main + k.num_ter) / k.num_aux) for the keys scans pass in
// (k.num_ter >= wanted.num_ter, k.num_aux > 0).
int Digits(const NPInfo& k, const NPInfo& wanted) {
  // Adding k.num_aux - 1 turns integer division into a ceiling. Example: k.num_aux 4, k.num_ter 2,
  // wanted.num_ter 1, wanted.GetNumQ() 11 gives (3 + 2 - 1 + 11) / 4 = 15 / 4 = 3.
  return (k.num_aux - 1 + k.num_ter - wanted.num_ter + wanted.GetNumQ()) / k.num_aux;
}

// Fewest digits, then fewest aux primes, then fewest Q primes; a tie keeps
// the current best.
bool BetterKeyCandidate(const NPInfo& candidate, const NPInfo& best, const NPInfo& wanted) {
  // Every comparison is strict, so a full tie returns false; among exact ties the winner follows
  // the unordered map's iteration order.
  const int candidate_digits = Digits(candidate, wanted);
  const int best_digits = Digits(best, wanted);
  if (candidate_digits != best_digits) {
    return candidate_digits < best_digits;
  }
  if (candidate.num_aux != best.num_aux) {
    return candidate.num_aux < best.num_aux;
  }
  return candidate.GetNumQ() < best.GetNumQ();
}

template <int32_t kDefault, int32_t kMarker>
bool InLayoutFamily(int32_t index) {
  // These exact layouts use bits 0-13, leaving bits 28-30 to the marker. The index > 0 test keeps
  // negative indices, whose masked bits could match, out. Exact rotation indices mask to
  // 0x40000000 or 0x50000000 and rotated multiplication ones to 0x20000000 or 0x30000000, matching
  // neither marker.
  return index == kDefault || (index > 0 && (index & 0x70000000) == kMarker);
}

bool InRotationFamily(int32_t index, int rotation) {
  // The mask covers only bits 29-30 because bit 28 can carry part of main in the exact form; exact
  // multiplication and conjugation indices mask to 0x60000000 and are excluded, and the low 15
  // bits must equal rotation.
  return index == rotation ||
         (index > 0 && (index & 0x60000000) == 0x40000000 && (index & 0x7FFF) == rotation);
}

bool InRotatedMultiplicationFamily(int32_t index, int rotation) {
  // Bit 29 set and bit 30 clear: the default form (marker | r) and the exact form with layout bits
  // both pass when the low 15 bits equal rotation.
  return index > 0 && (index & 0x60000000) == 0x20000000 && (index & 0x7FFF) == rotation;
}

template <typename T>
void CheckLevel(const char* name, int level, const Parameter<T>& parameter) {
  if (level < 0 || level > parameter.max_level_) {
    Fail(fmt::format("{}: invalid level", name));
  }
}

}  // namespace

template <typename T>
int32_t EvkMap<T>::RotationKeyIndexExact(int rotation, int num_aux, int num_ter, int num_main) {
  CheckRotation("RotationKeyIndexExact", rotation);
  CheckLayout("RotationKeyIndexExact", num_aux, num_ter, num_main);
  return kExactRotationKeyMarker | RotationLayoutBits(rotation, num_aux, num_ter, num_main);
}

template <typename T>
int32_t EvkMap<T>::RotatedMultiplicationKeyIndex(int rotation) {
  CheckRotation("RotatedMultiplicationKeyIndex", rotation);
  return kRotatedMultiplicationKeyMarker | rotation;
}

template <typename T>
int32_t EvkMap<T>::RotatedMultiplicationKeyIndexExact(int rotation, int num_aux, int num_ter,
                                                      int num_main) {
  CheckRotation("RotatedMultiplicationKeyIndexExact", rotation);
  CheckLayout("RotatedMultiplicationKeyIndexExact", num_aux, num_ter, num_main);
  return kRotatedMultiplicationKeyMarker | RotationLayoutBits(rotation, num_aux, num_ter, num_main);
}

template <typename T>
int32_t EvkMap<T>::MultiplicationKeyIndexExact(int num_aux, int num_ter, int num_main) {
  CheckLayout("MultiplicationKeyIndexExact", num_aux, num_ter, num_main);
  // Example: aux 2, ter 1, main 3 gives 0x60000000 | 0x300 | 0x20 | 2 = 0x60000322.
  return kExactMultiplicationKeyMarker | (num_main << 8) | (num_ter << 5) | num_aux;
}

template <typename T>
int32_t EvkMap<T>::ConjugationKeyIndexExact(int num_aux, int num_ter, int num_main) {
  CheckLayout("ConjugationKeyIndexExact", num_aux, num_ter, num_main);
  return kExactConjugationKeyMarker | (num_main << 8) | (num_ter << 5) | num_aux;
}

template <typename T>
int32_t EvkMap<T>::PromotionKeyIndex(int level, RingType lower_type) {
  return AdjacentRingKeyIndex(level, true, lower_type);
}

template <typename T>
int32_t EvkMap<T>::DescentKeyIndex(int level, RingType lower_type) {
  // Promotion and descent indices for the same level and type differ by exactly one.
  return AdjacentRingKeyIndex(level, false, lower_type);
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetEvk(const EvkIndex& key) const {
  const auto it = this->find(key);
  // Lookup uses both the key index and the secret; a missing entry goes to Fail instead of
  // returning a default key.
  if (it == this->end()) {
    Fail(fmt::format("GetEvk: Key not found for index {} (secret {})", key.index, key.secret));
  }
  return it->second;
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetMultiplicationKey(SecretId id) const {
  return GetEvk({kMultiplicationKeyIndex, id});
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetConjugationKey(SecretId id) const {
  return GetEvk({kConjugationKeyIndex, id});
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetMultiplicationKeyExact(SecretId id, int num_aux, int num_ter,
                                                             int num_main) const {
  return GetEvk({MultiplicationKeyIndexExact(num_aux, num_ter, num_main), id});
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetConjugationKeyExact(SecretId id, int num_aux, int num_ter,
                                                          int num_main) const {
  return GetEvk({ConjugationKeyIndexExact(num_aux, num_ter, num_main), id});
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetDenseToSparseKey(SecretId id) const {
  return GetEvk({kDenseToSparseKeyIndex, id});
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetSparseToDenseKey(SecretId id) const {
  return GetEvk({kSparseToDenseKeyIndex, id});
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetPromotionKey(SecretId id, int level,
                                                   RingType lower_type) const {
  return GetEvk({PromotionKeyIndex(level, lower_type), id});
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetDescentKey(SecretId id, int level,
                                                 RingType lower_type) const {
  return GetEvk({DescentKeyIndex(level, lower_type), id});
}

template <typename T>
const EvaluationKey<T>* EvkMap<T>::Scan(SecretId id, const NPInfo& wanted, int num_aux,
                                        bool most_q_primes,
                                        const std::function<bool(int32_t)>& in_family) const {
  // A linear pass over every entry: skip other secrets and families, then keys without aux primes
  // (which also keeps Digits from dividing by zero), keys covering fewer main or terminal primes
  // than wanted and, when num_aux >= 0, keys with another aux count. The first survivor is kept
  // and replaced only by a strictly better one.
  const EvaluationKey<T>* best = nullptr;
  for (const auto& [key, evk] : *this) {
    if (key.secret != id || !in_family(key.index)) {
      continue;
    }
    const NPInfo k = evk.GetNP();
    if (k.num_aux <= 0 || k.num_main < wanted.num_main || k.num_ter < wanted.num_ter ||
        (num_aux >= 0 && k.num_aux != num_aux)) {
      continue;
    }
    if (best == nullptr) {
      best = &evk;
      continue;
    }
    const NPInfo best_np = best->GetNP();
    // With most_q_primes only the Q prime count is compared, strictly, so equal counts keep the
    // earlier key.
    const bool better =
        most_q_primes ? k.GetNumQ() > best_np.GetNumQ() : BetterKeyCandidate(k, best_np, wanted);
    if (better) {
      best = &evk;
    }
  }
  // Null means nothing passed, which each caller turns into Fail; otherwise the pointer addresses
  // the map's own element.
  return best;
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetMultiplicationKey(SecretId id, const Parameter<T>& parameter,
                                                        int level, KeyMode mode,
                                                        int num_aux) const {
  CheckLevel("GetMultiplicationKey", level, parameter);
  CheckKeyMode("GetMultiplicationKey: key mode", mode);
  // A num_aux of -1, passed by the four-argument overload, admits any aux count.
  const EvaluationKey<T>* best =
      Scan(id, parameter.LevelToNP(level, 0), num_aux, false,
           InLayoutFamily<kMultiplicationKeyIndex, kExactMultiplicationKeyMarker>);
  if (best == nullptr) {
    Fail(fmt::format("GetMultiplicationKey: no compatible key found at level {} (secret {})", level,
                     id));
  }
  return *best;
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetMultiplicationKey(SecretId id, const Parameter<T>& parameter,
                                                        int level, KeyMode mode) const {
  return GetMultiplicationKey(id, parameter, level, mode, -1);
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetConjugationKey(SecretId id, const Parameter<T>& parameter,
                                                     int level, KeyMode mode, int num_aux) const {
  CheckLevel("GetConjugationKey", level, parameter);
  CheckKeyMode("GetConjugationKey: key mode", mode);
  const EvaluationKey<T>* best =
      Scan(id, parameter.LevelToNP(level, 0), num_aux, false,
           InLayoutFamily<kConjugationKeyIndex, kExactConjugationKeyMarker>);
  if (best == nullptr) {
    Fail(fmt::format("GetConjugationKey: no compatible key found at level {} (secret {})", level,
                     id));
  }
  return *best;
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetConjugationKey(SecretId id, const Parameter<T>& parameter,
                                                     int level, KeyMode mode) const {
  return GetConjugationKey(id, parameter, level, mode, -1);
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetRotationKey(int rotation, SecretId id,
                                                  const Parameter<T>& parameter, int level,
                                                  KeyMode mode, int num_aux) const {
  // Only a lower bound on rotation is checked, and level -1 is accepted, unlike CheckLevel.
  if (rotation < 1) {
    Fail("GetRotationKey: Invalid rotation index");
  }
  if (level < -1 || level > parameter.max_level_) {
    Fail("GetRotationKey: invalid level");
  }
  CheckKeyMode("GetRotationKey: key mode", mode);
  const bool every_level = level == -1;
  // At level -1 the wanted layout is all zeros, so coverage passes any key with a positive aux
  // count and the most Q primes wins: stored keys with 5 and 9 Q primes yield the one with 9.
  const NPInfo wanted = every_level ? NPInfo(0, 0, 0) : parameter.LevelToNP(level, 0);
  const EvaluationKey<T>* best = Scan(id, wanted, num_aux, every_level, [rotation](int32_t index) {
    return InRotationFamily(index, rotation);
  });
  if (best == nullptr) {
    Fail(fmt::format(
        "GetRotationKey: no compatible key found for rotation {} at level {} (secret {})", rotation,
        level, id));
  }
  return *best;
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetRotationKey(int rotation, SecretId id,
                                                  const Parameter<T>& parameter, int level,
                                                  KeyMode mode) const {
  return GetRotationKey(rotation, id, parameter, level, mode, -1);
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetRotatedMultiplicationKey(int rotation, SecretId id,
                                                               const Parameter<T>& parameter,
                                                               int level, int num_aux) const {
  if (rotation < 1) {
    Fail("GetRotatedMultiplicationKey: Invalid rotation index");
  }
  // This scan takes no key mode, so no mode check runs.
  CheckLevel("GetRotatedMultiplicationKey", level, parameter);
  const EvaluationKey<T>* best =
      Scan(id, parameter.LevelToNP(level, 0), num_aux, false,
           [rotation](int32_t index) { return InRotatedMultiplicationFamily(index, rotation); });
  if (best == nullptr) {
    Fail(
        fmt::format("GetRotatedMultiplicationKey: no compatible key found for rotation {} at "
                    "level {} (secret {})",
                    rotation, level, id));
  }
  return *best;
}

// Explicit instantiations matching the header's extern declarations.
template class EvkMap<uint32_t>;
template class EvkMap<uint64_t>;

}  // namespace talvorn
