// Evaluation-key and sparse-to-dense key records: conversions and binary
// archives.
#include "talvorn/wire/EvaluationKey.h"

#include <fmt/format.h>

#include <bit>
#include <cstddef>
#include <optional>
#include <vector>

#include "talvorn/arith/ClientOps.h"
#include "talvorn/client/EvkMap.h"
#include "talvorn/core/ContainerInternal.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/wire/WireInPlaceInternal.h"

namespace talvorn {

// Rounds up, so a partial last group of main primes still gets its own digit: numQ = 7 and num_aux
// = 3 give (7 + 3 - 1) / 3 = 3 digits. The receivers here call it only after refusing num_aux <=
// 0.
size_t KeyLayoutDigits(const NPInfo& np) {
  return static_cast<size_t>((np.GetNumQ() + np.num_aux - 1) / np.num_aux);
}

namespace {

// For a power-of-two degree the trailing-zero count is log2 N: N = 1 << 16 gives 16. The receivers
// compare the byte with the parameter set's log_degree_.
uint8_t LogDegreeByte(int degree) {
  return static_cast<uint8_t>(std::countr_zero(static_cast<uint32_t>(degree)));
}

// The shape checks LoadAxOrSeed makes, with its messages, so that a record is
// refused before the key's rows are allocated.
template <typename T, typename WordVector>
void CheckAxShape(const AxWire<T, WordVector>& ax, const std::vector<T>& primes, int rows,
                  int cols) {
  // A seed carries no words, so only the shape it will be expanded over is checked. Full words
  // must come to exactly rows x cols.
  if (ax.seed.has_value()) {
    if (primes.empty() || rows < 1 || cols < 1) {
      Fail("LoadAxOrSeed: invalid shape for seed expansion");
    }
  } else {
    AssertExpectedSize(ax.full, rows, cols, "LoadAxOrSeed: ax");
  }
}

// Digit counts are compared unsigned, so no list length can wrap past the
// ceiling.
template <typename T>
bool TooManyDigits(size_t count, const Parameter<T>& parameter) {
  // Both bounds are widened before the sum, so large maxima cannot overflow an int. For example,
  // 20 main and 2 terminal primes allow at most 22 digits.
  return count > static_cast<size_t>(parameter.GetMaxNumMain()) +
                     static_cast<size_t>(parameter.GetMaxNumTer());
}

// acc[k] += part[k] with one conditional subtraction of limb l's prime, in
// the word type: parts below their primes keep acc below them.
template <typename T>
void AddOnceReduced(T* acc, const HostVector<T>& part, const std::vector<T>& primes, int rows,
                    int cols) {
  // Limb l of each row occupies cols consecutive words starting at l * cols, in the same order as
  // primes. One subtraction is enough because two values below q sum to below 2q: with q = 17, a =
  // 10 and b = 12, s = 22 becomes 5.
  for (int l = 0; l < rows; ++l) {
    const T q = primes[static_cast<size_t>(l)];
    T* a = acc + static_cast<size_t>(l) * static_cast<size_t>(cols);
    const T* b = part.data() + static_cast<size_t>(l) * static_cast<size_t>(cols);
    for (int j = 0; j < cols; ++j) {
      const T s = static_cast<T>(a[j] + b[j]);
      a[j] = s >= q ? static_cast<T>(s - q) : s;
    }
  }
}

// Shared by ToPayload and ToPayloadInPlace; WordVector only picks the word container the record
// holds. The index is written as given and not compared with anything in the key.
template <typename WordVector, typename T>
EvaluationKeyWire<T, WordVector> EvaluationKeyPayload(const EvaluationKey<T>& key,
                                                      const Parameter<T>& parameter, int index) {
  // The refusal comes before any field is filled, so a sparse-to-dense key never leaves in the
  // ordinary record's shape.
  if (index == EvkMap<T>::kSparseToDenseKeyIndex) {
    Fail("ToPayload: sparse-to-dense keys must use ToSparseToDenseKeyPayload instead");
  }
  EvaluationKeyWire<T, WordVector> wire;
  wire.id = ParameterSetId(parameter);
  wire.log_degree = LogDegreeByte(key.GetRingDegree());
  wire.secret_id = key.GetSecretId();
  wire.index = index;
  wire.np = key.GetNP();
  const int beta = key.GetBeta();
  // The digit count sent is the key's own beta. A receiver refuses the record when this differs
  // from KeyLayoutDigits of np.
  wire.parts.resize(static_cast<size_t>(beta));
  for (size_t i = 0; i < static_cast<size_t>(beta); ++i) {
    AssignWords(wire.parts[i].bx, key.bx_.at(i));
    // Each row's A goes out as that row's seed when the row keeps one, else as its words.
    wire.parts[i].ax = SaveAxOrSeedAs<WordVector>(key.ax_.at(i), key.seed_.at(i));
  }
  return wire;
}

// Only row 0 is read for B; the rows' B are taken as already folded into bx0.
template <typename WordVector, typename T>
SparseToDenseKeyWire<T, WordVector> SparseToDenseKeyPayload(const EvaluationKey<T>& key,
                                                            const Parameter<T>& parameter) {
  SparseToDenseKeyWire<T, WordVector> wire;
  wire.id = ParameterSetId(parameter);
  wire.log_degree = LogDegreeByte(key.GetRingDegree());
  wire.secret_id = key.GetSecretId();
  wire.np = key.GetNP();
  AssignWords(wire.bx0, key.bx_.at(0));
  // Row 0's A is the sum of the rows' A as made: seeded, each row's seed
  // (or words) goes out and the receiver adds them; unseeded, the sum itself.
  if (key.seed_.at(0).has_value()) {
    // Every row contributes a part here, seeded or not. The receiver sums all of them into row 0's
    // A.
    const int beta = key.GetBeta();
    wire.ax_parts.resize(static_cast<size_t>(beta));
    for (size_t i = 0; i < static_cast<size_t>(beta); ++i) {
      wire.ax_parts[i] = SaveAxOrSeedAs<WordVector>(key.ax_.at(i), key.seed_.at(i));
    }
  } else {
    // The empty seed forces the summed words out. A single unseeded part is the form the
    // receiver's one_full_part test accepts.
    wire.ax_parts.push_back(
        SaveAxOrSeedAs<WordVector>(key.ax_.at(0), std::optional<prng::SeedInfo>()));
  }
  return wire;
}

}  // namespace

// Runs every refusal before any row is allocated, cheapest identity checks first. It is
// instantiated for both word containers, so copied and received records are admitted by the same
// rules.
template <typename T, typename WordVector>
void CheckFromPayload(const EvaluationKeyWire<T, WordVector>& wire, const Parameter<T>& parameter) {
  if (wire.id != ParameterSetId(parameter)) {
    Fail("FromPayload: evaluation key was sent under a different parameter set");
  }
  if (wire.index == EvkMap<T>::kSparseToDenseKeyIndex) {
    Fail("FromPayload: sparse-to-dense keys must use FromSparseToDenseKeyPayload instead");
  }
  // The byte is widened to int before the comparison, so no value from 0 to 255 wraps.
  if (static_cast<int>(wire.log_degree) != parameter.log_degree_) {
    Fail("FromPayload: log_degree doesn't match parameter set");
  }
  parameter.CheckSecret(wire.secret_id);
  parameter.AssertValidNP(wire.np);
  // The key scans and the evaluator divide by the aux count.
  if (wire.np.num_aux <= 0) Fail("FromPayload: evaluation key needs at least one aux prime");
  // This caps the list against the parameter set before the exact layout count is compared.
  if (TooManyDigits(wire.parts.size(), parameter)) {
    Fail("FromPayload: too many key-switching digits");
  }
  // With numQ = 7 and num_aux = 3 the layout has 3 digits, so a record carrying 2 or 4 parts is
  // refused.
  if (wire.parts.size() != KeyLayoutDigits(wire.np)) {
    Fail(
        fmt::format("FromPayload: evaluation key has {} key-switching digits but its layout has {}",
                    wire.parts.size(), KeyLayoutDigits(wire.np)));
  }

  // log_degree already equals the parameter set's value, so the shift stays within that set's
  // degree.
  const int n = 1 << wire.log_degree;
  const int total = wire.np.GetNumTotal();
  // Primes in np's limb order. An empty list makes CheckAxShape refuse any seeded part.
  const std::vector<T> primes = parameter.GetPrimeVector(wire.np);
  // Every digit's sizes before the rows are allocated: the rows take as many
  // words as the record itself must have brought.
  for (const EvkPartWire<T, WordVector>& part : wire.parts) {
    AssertExpectedSize(part.bx, total, n, "FromPayload: bx");
    CheckAxShape(part.ax, primes, total, n);
  }
  // The size check of the key's constructor, which only a key without
  // digits can still fail here: building the key refuses nothing.
  detail::CheckedWordCount(wire.np, n, "EvaluationKey");
}

// Allocates rows for np, one per received digit, at degree N, and fills nothing. It relies on
// CheckFromPayload having passed, since the constructor refuses nothing.
template <typename T, typename WordVector>
EvaluationKey<T> NewCheckedKey(const EvaluationKeyWire<T, WordVector>& wire,
                               const Parameter<T>& parameter) {
  EvaluationKey<T> key(wire.np, static_cast<int>(wire.parts.size()), 1 << wire.log_degree,
                       parameter.GetRingType());
  key.SetSecretId(wire.secret_id);
  return key;
}

// Must receive the same wire that sized the key in NewCheckedKey: rows are indexed with [] by the
// wire's part count. Each B is copied, and each A is loaded with threads available for seed
// expansion.
template <typename T, typename WordVector>
void FillCheckedKey(EvaluationKey<T>& key, const EvaluationKeyWire<T, WordVector>& wire,
                    const Parameter<T>& parameter, int32_t threads) {
  const int n = 1 << wire.log_degree;
  const int total = wire.np.GetNumTotal();
  const std::vector<T> primes = parameter.GetPrimeVector(wire.np);
  // Built once and shared by every digit's expansion.
  const ClientOps<T> ops(parameter);
  for (size_t i = 0; i < wire.parts.size(); ++i) {
    CopyWords(key.bx_[i], wire.parts[i].bx);
    LoadAxOrSeed(key.ax_[i], key.seed_[i], wire.parts[i].ax, ops, primes, total, n, threads);
  }
}

// Mirrors CheckFromPayload's order; this record has no index field to test.
template <typename T, typename WordVector>
void CheckFromSparseToDenseKeyPayload(const SparseToDenseKeyWire<T, WordVector>& wire,
                                      const Parameter<T>& parameter) {
  if (wire.id != ParameterSetId(parameter)) {
    Fail("FromSparseToDenseKeyPayload: key was sent under a different parameter set");
  }
  if (static_cast<int>(wire.log_degree) != parameter.log_degree_) {
    Fail("FromSparseToDenseKeyPayload: log_degree doesn't match parameter set");
  }
  parameter.CheckSecret(wire.secret_id);
  parameter.AssertValidNP(wire.np);
  if (wire.np.num_aux <= 0) {
    Fail("FromSparseToDenseKeyPayload: key needs at least one aux prime");
  }
  if (TooManyDigits(wire.ax_parts.size(), parameter)) {
    Fail("FromSparseToDenseKeyPayload: too many key-switching digits");
  }
  // One A part per digit row, or row 0's A once in full.
  const bool one_full_part = wire.ax_parts.size() == 1 && !wire.ax_parts[0].seed.has_value();
  if (wire.ax_parts.size() != KeyLayoutDigits(wire.np) && !one_full_part) {
    Fail(fmt::format(
        "FromSparseToDenseKeyPayload: key has {} A parts but its layout has {} digits (or one "
        "full A)",
        wire.ax_parts.size(), KeyLayoutDigits(wire.np)));
  }

  const int n = 1 << wire.log_degree;
  const int total = wire.np.GetNumTotal();
  const std::vector<T> primes = parameter.GetPrimeVector(wire.np);
  // bx0's size also bounds the key's: its constructor cannot refuse.
  AssertExpectedSize(wire.bx0, total, n, "FromSparseToDenseKeyPayload: bx0");
  // Only the shape is checked here; whether the parts really sum to a valid A is not tested.
  for (const AxWire<T, WordVector>& part : wire.ax_parts) CheckAxShape(part, primes, total, n);
}

// Always one digit, whatever the number of A parts: they are folded into that single row.
template <typename T, typename WordVector>
EvaluationKey<T> NewCheckedKey(const SparseToDenseKeyWire<T, WordVector>& wire,
                               const Parameter<T>& parameter) {
  EvaluationKey<T> key(wire.np, 1, 1 << wire.log_degree, parameter.GetRingType());
  key.SetSecretId(wire.secret_id);
  return key;
}

// Must follow NewCheckedKey on the same wire. Row 0's B and A are written; row 0 is the key's only
// row.
template <typename T, typename WordVector>
void FillCheckedKey(EvaluationKey<T>& key, const SparseToDenseKeyWire<T, WordVector>& wire,
                    const Parameter<T>& parameter, int32_t threads) {
  const int n = 1 << wire.log_degree;
  const int total = wire.np.GetNumTotal();
  const std::vector<T> primes = parameter.GetPrimeVector(wire.np);
  CopyWords(key.bx_[0], wire.bx0);

  // The sum is formed in the key's row itself, from zeros.
  const ClientOps<T> ops(parameter);
  T* acc = key.ax_[0].data();
  // Zeroes the whole row, total limbs of n words each, before the first addition.
  std::fill_n(acc, static_cast<size_t>(total) * static_cast<size_t>(n), T{0});
  // Reused buffer: each part is loaded into it, then added into acc before the next part is
  // loaded.
  HostVector<T> part;
  // Takes the seed LoadAxOrSeed reports and is discarded, because row 0 holds a sum, not one
  // part's expansion.
  std::optional<prng::SeedInfo> no_seed;
  for (const AxWire<T, WordVector>& ax : wire.ax_parts) {
    LoadAxOrSeed(part, no_seed, ax, ops, primes, total, n, threads);
    // With q = 17 and parts 9, 12 and 5: 0 + 9 = 9, then 9 + 12 = 21 becomes 4, then 4 + 5 = 9,
    // which equals 26 mod 17.
    AddOnceReduced(acc, part, primes, total, n);
  }
}

// Builds the record with HostVector as the word container.
template <typename T>
EvaluationKeyWire<T> ToPayload(const EvaluationKey<T>& key, const Parameter<T>& parameter,
                               int index) {
  return EvaluationKeyPayload<HostVector<T>>(key, parameter, index);
}

// Builds the same record with SentWords as the word container.
template <typename T>
SentEvaluationKeyWire<T> ToPayloadInPlace(const EvaluationKey<T>& key,
                                          const Parameter<T>& parameter, int index) {
  return EvaluationKeyPayload<SentWords<T>>(key, parameter, index);
}

// Check, allocate, fill, in that order: nothing is allocated for a record that a check refuses.
// Seed expansion may use every hardware thread.
template <typename T>
EvaluationKey<T> FromPayload(const EvaluationKeyWire<T>& wire, const Parameter<T>& parameter) {
  CheckFromPayload(wire, parameter);
  EvaluationKey<T> key = NewCheckedKey(wire, parameter);
  FillCheckedKey(key, wire, parameter, prng::HardwareThreads());
  return key;
}

// Same three steps for a record read by DeserializeEvaluationKeyCerealInPlace.
template <typename T>
EvaluationKey<T> FromPayload(const ReceivedEvaluationKeyWire<T>& wire,
                             const Parameter<T>& parameter) {
  CheckFromPayload(wire, parameter);
  EvaluationKey<T> key = NewCheckedKey(wire, parameter);
  FillCheckedKey(key, wire, parameter, prng::HardwareThreads());
  return key;
}

// Builds the folded record with HostVector words.
template <typename T>
SparseToDenseKeyWire<T> ToSparseToDenseKeyPayload(const EvaluationKey<T>& key,
                                                  const Parameter<T>& parameter) {
  return SparseToDenseKeyPayload<HostVector<T>>(key, parameter);
}

// Builds the folded record with SentWords words.
template <typename T>
SentSparseToDenseKeyWire<T> ToSparseToDenseKeyPayloadInPlace(const EvaluationKey<T>& key,
                                                             const Parameter<T>& parameter) {
  return SparseToDenseKeyPayload<SentWords<T>>(key, parameter);
}

// Same check, allocate, fill order as FromPayload, giving a one-digit key.
template <typename T>
EvaluationKey<T> FromSparseToDenseKeyPayload(const SparseToDenseKeyWire<T>& wire,
                                             const Parameter<T>& parameter) {
  CheckFromSparseToDenseKeyPayload(wire, parameter);
  EvaluationKey<T> key = NewCheckedKey(wire, parameter);
  FillCheckedKey(key, wire, parameter, prng::HardwareThreads());
  return key;
}

// Same steps for a record read by DeserializeSparseToDenseKeyCerealInPlace.
template <typename T>
EvaluationKey<T> FromSparseToDenseKeyPayload(const ReceivedSparseToDenseKeyWire<T>& wire,
                                             const Parameter<T>& parameter) {
  CheckFromSparseToDenseKeyPayload(wire, parameter);
  EvaluationKey<T> key = NewCheckedKey(wire, parameter);
  FillCheckedKey(key, wire, parameter, prng::HardwareThreads());
  return key;
}

// The layout follows the header's table; a failure mid-list leaves the earlier fields already
// written to out.
template <typename T>
void SerializeEvaluationKeyCereal(std::ostream& out, const EvaluationKeyWire<T>& wire) {
  WriteArchive(out, wire);
}

// Decodes only. The result still has to pass through FromPayload for the parameter-set and size
// checks.
template <typename T>
EvaluationKeyWire<T> DeserializeEvaluationKeyCereal(std::istream& in) {
  return ReadArchive<EvaluationKeyWire<T>>(in);
}

template <typename T>
void SerializeSparseToDenseKeyCereal(std::ostream& out, const SparseToDenseKeyWire<T>& wire) {
  // Writes the fields in the table's order, then the A-part list.
  WriteArchive(out, wire);
}

template <typename T>
SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCereal(std::istream& in) {
  // Decodes only; FromSparseToDenseKeyPayload makes the admission checks.
  return ReadArchive<SparseToDenseKeyWire<T>>(in);
}

template <typename T>
void SerializeEvaluationKeyCerealInPlace(std::ostream& out, const SentEvaluationKeyWire<T>& wire) {
  // Same layout as SerializeEvaluationKeyCereal, written from a record built by ToPayloadInPlace.
  WriteArchive(out, wire);
}

template <typename T>
ReceivedEvaluationKeyWire<T> DeserializeEvaluationKeyCerealInPlace(std::istream& in) {
  // Its result is what FromPayload's second overload accepts.
  return ReadArchive<ReceivedEvaluationKeyWire<T>>(in);
}

template <typename T>
void SerializeSparseToDenseKeyCerealInPlace(std::ostream& out,
                                            const SentSparseToDenseKeyWire<T>& wire) {
  // Same layout as SerializeSparseToDenseKeyCereal, written from a record built by
  // ToSparseToDenseKeyPayloadInPlace.
  WriteArchive(out, wire);
}

template <typename T>
ReceivedSparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCerealInPlace(std::istream& in) {
  // Its result is what FromSparseToDenseKeyPayload's second overload accepts.
  return ReadArchive<ReceivedSparseToDenseKeyWire<T>>(in);
}

// Explicit instantiations behind the header's extern declarations, plus the in-place variants, for
// one word type T.
#define TALVORN_WIRE_EVALUATION_KEY_INSTANTIATE(T)                                                 \
  template struct EvkPartWire<T>;                                                                  \
  template struct EvaluationKeyWire<T>;                                                            \
  template struct SparseToDenseKeyWire<T>;                                                         \
  template EvaluationKeyWire<T> ToPayload<T>(const EvaluationKey<T>&, const Parameter<T>&, int);   \
  template EvaluationKey<T> FromPayload<T>(const EvaluationKeyWire<T>&, const Parameter<T>&);      \
  template SparseToDenseKeyWire<T> ToSparseToDenseKeyPayload<T>(const EvaluationKey<T>&,           \
                                                                const Parameter<T>&);              \
  template EvaluationKey<T> FromSparseToDenseKeyPayload<T>(const SparseToDenseKeyWire<T>&,         \
                                                           const Parameter<T>&);                   \
  template void SerializeEvaluationKeyCereal<T>(std::ostream&, const EvaluationKeyWire<T>&);       \
  template EvaluationKeyWire<T> DeserializeEvaluationKeyCereal<T>(std::istream&);                  \
  template void SerializeSparseToDenseKeyCereal<T>(std::ostream&, const SparseToDenseKeyWire<T>&); \
  template SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCereal<T>(std::istream&);            \
  template SentEvaluationKeyWire<T> ToPayloadInPlace<T>(const EvaluationKey<T>&,                   \
                                                        const Parameter<T>&, int);                 \
  template SentSparseToDenseKeyWire<T> ToSparseToDenseKeyPayloadInPlace<T>(                        \
      const EvaluationKey<T>&, const Parameter<T>&);                                               \
  template EvaluationKey<T> FromPayload<T>(const ReceivedEvaluationKeyWire<T>&,                    \
                                           const Parameter<T>&);                                   \
  template EvaluationKey<T> FromSparseToDenseKeyPayload<T>(const ReceivedSparseToDenseKeyWire<T>&, \
                                                           const Parameter<T>&);                   \
  template void SerializeEvaluationKeyCerealInPlace<T>(std::ostream&,                              \
                                                       const SentEvaluationKeyWire<T>&);           \
  template ReceivedEvaluationKeyWire<T> DeserializeEvaluationKeyCerealInPlace<T>(std::istream&);   \
  template void SerializeSparseToDenseKeyCerealInPlace<T>(std::ostream&,                           \
                                                          const SentSparseToDenseKeyWire<T>&);     \
  template ReceivedSparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCerealInPlace<T>(            \
      std::istream&);

// Instantiates the check, allocate and fill helpers for word type T with word container W.
#define TALVORN_WIRE_EVALUATION_KEY_INSTANTIATE_CHECKED(T, W)                                \
  template void CheckFromPayload<T, W>(const EvaluationKeyWire<T, W>&, const Parameter<T>&); \
  template EvaluationKey<T> NewCheckedKey<T, W>(const EvaluationKeyWire<T, W>&,              \
                                                const Parameter<T>&);                        \
  template void FillCheckedKey<T, W>(EvaluationKey<T>&, const EvaluationKeyWire<T, W>&,      \
                                     const Parameter<T>&, int32_t);                          \
  template void CheckFromSparseToDenseKeyPayload<T, W>(const SparseToDenseKeyWire<T, W>&,    \
                                                       const Parameter<T>&);                 \
  template EvaluationKey<T> NewCheckedKey<T, W>(const SparseToDenseKeyWire<T, W>&,           \
                                                const Parameter<T>&);                        \
  template void FillCheckedKey<T, W>(EvaluationKey<T>&, const SparseToDenseKeyWire<T, W>&,   \
                                     const Parameter<T>&, int32_t);

// Only uint32_t and uint64_t, the two word types the records' static_asserts allow. The checked
// helpers are built for both HostVector and ReceivedWords.
TALVORN_WIRE_EVALUATION_KEY_INSTANTIATE(uint32_t)
TALVORN_WIRE_EVALUATION_KEY_INSTANTIATE(uint64_t)
TALVORN_WIRE_EVALUATION_KEY_INSTANTIATE_CHECKED(uint32_t, HostVector<uint32_t>)
TALVORN_WIRE_EVALUATION_KEY_INSTANTIATE_CHECKED(uint32_t, ReceivedWords<uint32_t>)
TALVORN_WIRE_EVALUATION_KEY_INSTANTIATE_CHECKED(uint64_t, HostVector<uint64_t>)
TALVORN_WIRE_EVALUATION_KEY_INSTANTIATE_CHECKED(uint64_t, ReceivedWords<uint64_t>)

}  // namespace talvorn
