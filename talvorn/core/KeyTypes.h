// The key-type interface for applications that describe and check RLWE
// ciphertexts and key-switching keys explicitly: Galois elements, secret
// expressions, the physical rings the interface is restricted to, ring bases
// and key-switch layouts, RLWE ciphertext views, and switching and
// automorphism keys. Nothing inside the library calls it. Every operation
// checks its inputs on entry and ends the process through Fail on the first
// violation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "talvorn/core/Container.h"
#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/EvaluationKey.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/ParameterBasis.h"
#include "talvorn/prng/RejectionSample.h"

namespace talvorn {

// ---- Secret expressions and Galois elements --------------------------------

// The secret an object is encrypted under, acted on by X -> X^action; an
// unpermuted object under secret s is {s, 1}. A plain value.
class SecretExpr {
 public:
  // id < 0 fails with "SecretExpr: unset secret ID"; the action is checked
  // only by Validate.
  SecretExpr(SecretId id, GaloisElement action);

  SecretId Id() const { return id_; }
  GaloisElement Action() const { return action_; }

  // Checks, in order: id set ("SecretExpr: unset secret ID"), ring physical
  // ("Key types: unsupported physical ring"), action odd and below 2N
  // ("GaloisElement: expected canonical odd exponent modulo 2N").
  void Validate(RingId ring) const;

  bool operator==(const SecretExpr& other) const = default;

 private:
  SecretId id_;
  GaloisElement action_;
};

// Type kStandard and a power-of-two degree 2 <= N <= 2^29.
bool IsPhysicalRing(RingId ring);

// Checks ring and g as SecretExpr::Validate does for its action and returns
// g^-1 mod 2N, itself odd and canonical.
GaloisElement InverseGaloisElement(GaloisElement g, RingId ring);

// ---- Ring bases and key-switch layouts -------------------------------------

// The RNS polynomial space of an object: shared prime pools, how many main,
// terminal and aux primes are used, and the representation. Checked
// completely on construction; copies share the pools (a move copies too, so
// no basis is ever left without pools). Safe to read from several threads.
template <typename T>
class RingBasis {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  // Checks, in order: the NPInfo copy (negative counts), pools given
  // ("RingBasis: missing basis parameters"), ring physical ("Key types:
  // unsupported physical ring"), counts within the pools (AssertValidNP),
  // at least one prime ("RingBasis: prime basis must not be empty"),
  // primes x N <= 2^31 - 1 ("RingBasis: polynomial exceeds buffer indexing
  // range"), format 0 or 1 ("RingBasis: unsupported polynomial format").
  RingBasis(std::shared_ptr<const ParameterBasis<T>> parameters, const NPInfo& np,
            PolynomialFormat format);
  // The same over the parameter set's pools.
  RingBasis(const Parameter<T>& parameter, const NPInfo& np, PolynomialFormat format);
  RingBasis(const RingBasis&) = default;
  RingBasis& operator=(const RingBasis&) = default;

  RingId Ring() const { return parameters_->Ring(); }
  // The used primes in limb order (ParameterBasis::GetPrimeVector).
  std::vector<T> Primes() const { return parameters_->GetPrimeVector(np_); }
  PolynomialFormat Format() const { return format_; }
  const NPInfo& NP() const { return np_; }
  const std::shared_ptr<const ParameterBasis<T>>& Parameters() const { return parameters_; }
  // np.GetNumTotal() x N, the word count of one polynomial.
  int PolynomialSize() const;

  // Equal formats, and either the same pool object with equal counts, or
  // equal rings selecting the same primes in the same limb order.
  bool operator==(const RingBasis& other) const;

 private:
  std::shared_ptr<const ParameterBasis<T>> parameters_;
  NPInfo np_;
  PolynomialFormat format_;
};

// The shape of a hybrid key-switching key: a basis whose main and terminal
// primes are the data primes Q and whose aux primes are the special primes
// P, and the gadget digit size d (data primes per digit). Digit i covers the
// data limbs [DigitBegin(i), DigitEnd(i)) in DataPrimes order; the last
// digit may be shorter. Copies share the pools.
template <typename T>
class KeySwitchLayout {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  // Builds the basis (its checks), takes d = digit_size, or np.num_aux when
  // digit_size is 0, then checks Q and P nonempty ("KeySwitchLayout: Q and P
  // must be nonempty") and digit_size >= 0 ("KeySwitchLayout: digit size
  // must not be negative").
  KeySwitchLayout(std::shared_ptr<const ParameterBasis<T>> parameters, const NPInfo& np,
                  int digit_size, PolynomialFormat format);
  KeySwitchLayout(const Parameter<T>& parameter, const NPInfo& np, int digit_size,
                  PolynomialFormat format);

  RingId Ring() const { return basis_.Ring(); }
  PolynomialFormat Format() const { return basis_.Format(); }
  const NPInfo& NP() const { return basis_.NP(); }
  const std::shared_ptr<const ParameterBasis<T>>& Parameters() const { return basis_.Parameters(); }
  const RingBasis<T>& Basis() const { return basis_; }
  int DigitSize() const { return digit_size_; }

  // Primes of (num_main, num_ter, 0) and of (0, 0, num_aux), in limb order.
  std::vector<T> DataPrimes() const;
  std::vector<T> SpecialPrimes() const;

  // ceil(Q / d), at least 1.
  uint64_t NumDigits() const;
  // i x d and min(Q, (i + 1) x d); i >= NumDigits() fails with
  // "KeySwitchLayout: digit index out of range".
  uint64_t DigitBegin(uint64_t i) const;
  uint64_t DigitEnd(uint64_t i) const;

  // Equal bases, the same Q and the same digit size.
  bool operator==(const KeySwitchLayout& other) const;

 private:
  RingBasis<T> basis_;
  int digit_size_;
};

// ---- RLWE ciphertext views -------------------------------------------------

// A read-only RLWE pair (B, A) over a basis, encrypted under a secret
// expression. It owns nothing: the polynomials stay with their owner (a
// Ciphertext or a key row), which must outlive the view. Checked once, at
// construction; later changes to the owner are seen only by Validate.
//
// View checks, in order: secret.Validate(basis ring); B and A of exactly
// PolynomialSize words ("RLWE view: component size differs from basis");
// B and A different buffers ("RLWE view: B and A must be separate
// polynomial buffers").
//
// From a ciphertext the checks continue, in order: two components ("RLWE
// view: expected two components"); ring degree, type and GetNP() equal to
// the basis's ("RLWE view: ciphertext ring or prime counts differ from
// basis"); format ("RLWE view: ciphertext format differs from
// descriptor"); when it is bound, its Basis() equal to the basis ("RLWE
// view: ciphertext basis differs from descriptor"); its secret expression
// equal to the view's ("RLWE view: ciphertext secret differs from
// descriptor", after "SecretExpr: unset secret ID" for an unset id).
template <typename T>
class RlweCiphertextConstView {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  RlweCiphertextConstView(const DeviceVector<T>& bx, const DeviceVector<T>& ax, RingBasis<T> basis,
                          SecretExpr secret);
  // B = ct.bx_, A = ct.ax_.
  RlweCiphertextConstView(const Ciphertext<T>& ct, RingBasis<T> basis, SecretExpr secret);
  RlweCiphertextConstView(const Ciphertext<T>&& ct, RingBasis<T> basis, SecretExpr secret) = delete;

  // The view checks again, against the owner's current buffers.
  void Validate() const;

  const RingBasis<T>& Basis() const { return basis_; }
  const SecretExpr& Secret() const { return secret_; }
  const DeviceVector<T>& Bx() const { return *bx_; }
  const DeviceVector<T>& Ax() const { return *ax_; }

 private:
  const DeviceVector<T>* bx_;
  const DeviceVector<T>* ax_;
  RingBasis<T> basis_;
  SecretExpr secret_;
};

// The mutable twin of RlweCiphertextConstView, with the same checks. It also
// reaches the owner's optional seed of A: opening B or A for writing, or
// InvalidateSeed, empties that seed for good (a written A is no longer its
// expansion); reading through Bx or Ax leaves it alone.
template <typename T>
class RlweCiphertextView {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  RlweCiphertextView(DeviceVector<T>& bx, DeviceVector<T>& ax, std::optional<prng::SeedInfo>& seed,
                     RingBasis<T> basis, SecretExpr secret);
  // B = ct.bx_, A = ct.ax_, seed = ct.seed_.
  RlweCiphertextView(Ciphertext<T>& ct, RingBasis<T> basis, SecretExpr secret);
  RlweCiphertextView(Ciphertext<T>&& ct, RingBasis<T> basis, SecretExpr secret) = delete;

  // A read-only view of the same polynomials, basis and secret, checked anew.
  RlweCiphertextConstView<T> ConstView() const;
  void Validate() const;

  const RingBasis<T>& Basis() const { return basis_; }
  const SecretExpr& Secret() const { return secret_; }
  const DeviceVector<T>& Bx() const { return *bx_; }
  const DeviceVector<T>& Ax() const { return *ax_; }
  // Empty the owner's seed, then return the polynomial for writing (B too:
  // B and A form one encryption of the seed's expansion).
  DeviceVector<T>& BxMutable() const;
  DeviceVector<T>& AxMutable() const;
  void InvalidateSeed() const { seed_->reset(); }

 private:
  DeviceVector<T>* bx_;
  DeviceVector<T>* ax_;
  std::optional<prng::SeedInfo>* seed_;
  RingBasis<T> basis_;
  SecretExpr secret_;
};

// ---- Switching keys and automorphism keys ----------------------------------

// A hybrid key-switching key described explicitly: its layout, the secret
// expression it switches from, the one its rows are encrypted under (to),
// and one RLWE row per gadget digit in an EvaluationKey. After construction
// the storage is unbound, with to's id and action 1. Movable, not copyable;
// one thread at a time.
//
// Validate checks, in order: from, then to, against the layout's ring
// (SecretExpr::Validate); storage ring and GetNP() equal to the layout's
// ("SwitchingKey: storage ring or prime counts differ from layout"); rows
// and seed slots both NumDigits ("SwitchingKey: row count differs from
// gadget digit count"); no seeded row unless the layout is in format 1
// ("SwitchingKey: seeded A requires the original NTT representation").
// A row index must be below NumDigits and every row list's length, else
// "SwitchingKey: row index out of range".
template <typename T>
class SwitchingKey {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  // Fresh storage: NumDigits rows of uninitialised words, in the layout's
  // format; then Validate.
  SwitchingKey(KeySwitchLayout<T> layout, SecretExpr from, SecretExpr to);
  // Adopts the rows of storage. Bound storage must describe the layout's
  // basis (RingBasis checks, then "SwitchingKey: storage basis or format
  // differs from layout"); the binding is dropped; then Validate. Unbound
  // storage keeps its own format, which is not compared.
  SwitchingKey(KeySwitchLayout<T> layout, SecretExpr from, SecretExpr to,
               EvaluationKey<T>&& storage);
  SwitchingKey(SwitchingKey&&) = default;
  SwitchingKey& operator=(SwitchingKey&&) = default;

  void Validate() const;

  const KeySwitchLayout<T>& Layout() const { return layout_; }
  const SecretExpr& From() const { return from_; }
  const SecretExpr& To() const { return to_; }
  // The rows, read-only.
  const EvaluationKey<T>& Storage() const { return storage_; }

  // The view of row i (B, A and, mutable, its seed slot) over the layout's
  // basis and to; the view checks run. The view must not outlive the key.
  RlweCiphertextView<T> RowAsCiphertext(uint64_t row) &;
  RlweCiphertextConstView<T> RowAsCiphertext(uint64_t row) const&;
  RlweCiphertextView<T> RowAsCiphertext(uint64_t row) && = delete;
  RlweCiphertextConstView<T> RowAsCiphertext(uint64_t row) const&& = delete;

  // Checks, in order: the row index; ct.Validate() (bound, two components,
  // secret set, seed only in format 1); ct.Basis() equal to the layout's
  // ("SetRow: ciphertext basis, ring or format mismatch"); ct.Secret() equal
  // to to ("SetRow: ciphertext encryption secret mismatch"). Only then row
  // i takes over ct's B and A and a copy of its seed; ct is left empty.
  void SetRow(uint64_t row, Ciphertext<T>&& ct);

 private:
  void ValidateRowIndex(uint64_t row) const;

  KeySwitchLayout<T> layout_;
  SecretExpr from_;
  SecretExpr to_;
  EvaluationKey<T> storage_;
};

template <typename T>
class AutomorphismKey;

// The automorphism check of key against its element, then the row view of
// SwitchingKey::RowAsCiphertext.
template <typename T>
RlweCiphertextView<T> RowAsCiphertext(AutomorphismKey<T>& key, uint64_t row);
template <typename T>
RlweCiphertextConstView<T> RowAsCiphertext(const AutomorphismKey<T>& key, uint64_t row);
template <typename T>
RlweCiphertextConstView<T> RowAsCiphertext(const AutomorphismKey<T>&& key, uint64_t row) = delete;
// The automorphism check, then SwitchingKey::SetRow.
template <typename T>
void SetRow(AutomorphismKey<T>& key, uint64_t row, Ciphertext<T>&& ct);
// Validate (both checks), then moves the switching key out; key is left
// moved-from.
template <typename T>
SwitchingKey<T> TakeSwitchingKey(AutomorphismKey<T>&& key);
// SwitchingKey::Validate and the automorphism check for p, then the
// automorphism key over the moved key (whose constructor checks again).
template <typename T>
AutomorphismKey<T> TakeAutomorphismKey(SwitchingKey<T>&& key, GaloisElement p);

// A switching key that serves X -> X^p: it switches from {s, 1} to
// {s, p^-1 mod 2N}, s being from's id, so its rows are encryptions under
// {s, p^-1}. The automorphism check, in order: p canonical on the layout's
// ring ("AutomorphismKey::p: expected canonical odd exponent modulo 2N", or
// "Key types: unsupported physical ring"); from and to equal to that pair
// ("AutomorphismKey: endpoints do not match the requested automorphism").
template <typename T>
class AutomorphismKey {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  // Takes the key over, then SwitchingKey::Validate and the automorphism
  // check.
  AutomorphismKey(SwitchingKey<T>&& key, GaloisElement p);
  AutomorphismKey(AutomorphismKey&&) = default;
  AutomorphismKey& operator=(AutomorphismKey&&) = default;

  void Validate() const;

  const SwitchingKey<T>& Key() const { return key_; }
  GaloisElement P() const { return p_; }

 private:
  void ValidateAutomorphism() const;

  friend RlweCiphertextView<T> RowAsCiphertext<T>(AutomorphismKey<T>&, uint64_t);
  friend RlweCiphertextConstView<T> RowAsCiphertext<T>(const AutomorphismKey<T>&, uint64_t);
  friend void SetRow<T>(AutomorphismKey<T>&, uint64_t, Ciphertext<T>&&);
  friend SwitchingKey<T> TakeSwitchingKey<T>(AutomorphismKey<T>&&);

  SwitchingKey<T> key_;
  GaloisElement p_;
};

#define TALVORN_KEY_TYPES_EXTERN(T)                                                                \
  extern template class RingBasis<T>;                                                              \
  extern template class KeySwitchLayout<T>;                                                        \
  extern template class RlweCiphertextConstView<T>;                                                \
  extern template class RlweCiphertextView<T>;                                                     \
  extern template class SwitchingKey<T>;                                                           \
  extern template class AutomorphismKey<T>;                                                        \
  extern template RlweCiphertextView<T> RowAsCiphertext(AutomorphismKey<T>&, uint64_t);            \
  extern template RlweCiphertextConstView<T> RowAsCiphertext(const AutomorphismKey<T>&, uint64_t); \
  extern template void SetRow(AutomorphismKey<T>&, uint64_t, Ciphertext<T>&&);                     \
  extern template SwitchingKey<T> TakeSwitchingKey(AutomorphismKey<T>&&);                          \
  extern template AutomorphismKey<T> TakeAutomorphismKey(SwitchingKey<T>&&, GaloisElement);
TALVORN_KEY_TYPES_EXTERN(uint32_t)
TALVORN_KEY_TYPES_EXTERN(uint64_t)
#undef TALVORN_KEY_TYPES_EXTERN

}  // namespace talvorn
