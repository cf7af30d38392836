// The container family: objects that own RNS polynomials together with the
// metadata that travels with them (scale, prime counts, ring, secret, format,
// bound prime pools). Container<T> is the common base; Ciphertext, Plaintext,
// Secret and Constant hold one polynomial (or pair) each. Evaluation keys are
// in EvaluationKey.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/ParameterBasis.h"
#include "talvorn/prng/RejectionSample.h"

namespace talvorn {

// How a container's polynomials are stored. Every new container starts in
// kNttMontgomery: the negacyclic NTT of each limb, words in Montgomery form.
enum PolynomialFormat : int32_t {
  kCoefficient = 0,
  kNttMontgomery = 1,
};

// Index into a parameter set's secret descriptors; -1 means unset.
using SecretId = int32_t;

// Exponent g of the automorphism X -> X^g; 1 is the identity.
using GaloisElement = uint64_t;

// The key-type interface (KeyTypes.h) builds on the containers.
class SecretExpr;
template <typename T>
class Parameter;
template <typename T>
class RingBasis;
template <typename T>
class RlweCiphertextView;
template <typename T>
class RlweCiphertextConstView;

// Whether a positive value is a power of two. A value <= 0 fails with
// "IsPowOfTwo only accepts positive values".
template <typename I>
bool IsPowOfTwo(I value) {
  static_assert(std::is_integral_v<I>);
  if (value <= 0) Fail("IsPowOfTwo only accepts positive values");
  return (value & (value - 1)) == 0;
}

// Abstract base of every object holding RNS polynomials. The derived class
// owns the buffers and checks them against the stored counts in GetNP; the
// base only holds and checks metadata. Movable, not copyable; one thread at a
// time per object (the shared basis is safe to share).
template <typename T>
class Container {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  virtual ~Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  Container(Container&&) = default;
  Container& operator=(Container&&) = default;

  // The stored counts, after the derived class checked its buffer sizes
  // against them (each class fails with its own message).
  virtual NPInfo GetNP() const = 0;
  // Stores new counts and resizes the buffers for new contents: leading words
  // stay, limbs do not follow their primes, new words are unspecified.
  virtual void ModifyNP(const NPInfo& np) = 0;

  double GetScale() const { return scale_; }
  void SetScale(double scale) { scale_ = scale; }

  int GetRingDegree() const { return ring_degree_; }
  RingType GetRingType() const { return ring_type_; }
  RingId GetRingId() const { return RingId{ring_type_, ring_degree_}; }

  SecretId GetSecretId() const { return secret_id_; }
  // Also resets the secret action to the identity: set the id first, then
  // the action.
  void SetSecretId(SecretId id);

  GaloisElement GetSecretAction() const { return secret_action_; }
  // g must be odd and below 2N (4N on the conjugate-invariant ring); with
  // N = 0 only g = 1 passes. Else "SetSecretAction: expected canonical odd
  // exponent for the container ring".
  void SetSecretAction(GaloisElement g);

  PolynomialFormat GetFormat() const { return format_; }
  // f must be 0 or 1, else "SetFormat: unsupported polynomial format".
  // Ciphertext and EvaluationKey hide this with forms that drop seeds.
  void SetFormat(PolynomialFormat f);

  // Empty when unbound.
  const std::shared_ptr<const ParameterBasis<T>>& GetParameters() const { return basis_; }
  // Checks, in order: a basis is given ("BindParameters: missing basis
  // parameters"), its ring equals the container's ("BindParameters: parameter
  // ring differs from container"), GetNP() (buffer checks), the counts fit
  // the pools (ParameterBasis::AssertValidNP). Replaces any earlier binding.
  void BindParameters(std::shared_ptr<const ParameterBasis<T>> basis);
  void BindParameters(const Parameter<T>& parameter);
  void ClearParameters() { basis_.reset(); }

  // Another ring drops the basis, resets the secret action and takes the
  // ring's type and degree (unvalidated; buffers untouched). The container's
  // own ring changes nothing.
  void AdoptRing(const RingId& ring);
  // Copies ring degree and type, secret id, basis, format and secret action
  // from other; scale and prime counts stay.
  void MatchRing(const Container& other);

  int GetMaxSlots() const { return MaxSlots(ring_degree_, ring_type_); }

  // N/2 for kStandard, N for kConjugateInvariant, 0 for N = 0. N must be 0 or
  // a power of two ("Ring degree must be zero or a power of two"; a negative
  // N fails in IsPowOfTwo); another type fails with "Unhandled RingType".
  static int MaxSlots(int degree, RingType type);
  // n > 0, a power of two and at most MaxSlots(degree, type): with degree 0
  // no n is valid.
  static bool IsValidNumSlots(int n, int degree, RingType type);
  // Sets the default degree of containers constructed with a negative degree,
  // once per process and word type. N must be a power of two ("Container
  // degree must be a power of two"); the same value again is accepted, a
  // different one fails with "Container degree is already {old}, cannot also
  // be {N}". Safe to call from several threads.
  static void SetDegree(int degree);
  // The default degree, 0 until SetDegree.
  static int DefaultDegree() { return degree_.load(std::memory_order_acquire); }

 protected:
  // Scale 1, no secret, identity action, format kNttMontgomery, unbound. A
  // negative degree takes the default degree; the result must be 0 or a power
  // of two ("Container degree must be zero or a power of two"). The type is
  // not checked here.
  Container(const NPInfo& np, int degree, RingType type);

  // The counts as stored, without the buffer checks of GetNP.
  const NPInfo& StoredNP() const { return np_; }
  void StoreNP(const NPInfo& np) { np_ = np; }
  void BindUnchecked(std::shared_ptr<const ParameterBasis<T>> basis) { basis_ = std::move(basis); }

 private:
  double scale_ = 1.0;
  NPInfo np_;
  int ring_degree_;
  RingType ring_type_;
  SecretId secret_id_ = -1;
  std::shared_ptr<const ParameterBasis<T>> basis_;
  PolynomialFormat format_ = kNttMontgomery;
  GaloisElement secret_action_ = 1;

  // Process-wide default degree per word type: 0 (unset) or one power of two.
  static std::atomic<int> degree_;
};

// An RLWE ciphertext (b, a), b = e - a*s + m, with an optional third component
// r of an unrelinearised product, its slot count and the optional seed of a.
// The buffers are open to the wire code, which reads and writes them directly
// and must keep bx_, ax_ and a present rx_ at GetNumTotal() x N words.
template <typename T>
class Ciphertext : public Container<T> {
  // First member, as the slot count comes before the buffers.
  int num_slots_;

 public:
  // bx_ and ax_ of np.GetNumTotal() x N words (uninitialised), rx_ the same
  // when with_rx, else empty; no seed; MaxSlots(N, type) slots. Sizes above
  // 2^31 - 1 words fail.
  Ciphertext(const NPInfo& np, bool with_rx, int degree, RingType type);
  // A two-component ciphertext over the basis's counts and ring, bound to its
  // pools, in its format, under secret; validated. Defined with the key
  // types (KeyTypes.cpp).
  Ciphertext(const RingBasis<T>& basis, const SecretExpr& secret);
  ~Ciphertext() override = default;
  Ciphertext(Ciphertext&&) = default;
  Ciphertext& operator=(Ciphertext&&) = default;

  // Fails with "Ciphertext DV size mismatch" when bx_, ax_ and a present rx_
  // differ in size, "Ciphertext num primes mismatch" when bx_ is not
  // GetNumTotal() x N words.
  NPInfo GetNP() const override;
  // Refuses while a seed is present ("ModifyNP: seed_ must be cleared before
  // resizing ax_"), then checks np against a bound basis, then resizes bx_,
  // ax_ and a present rx_.
  void ModifyNP(const NPInfo& np) override;
  // Rebinding forms: checks the basis ("ModifyNP: missing basis parameters",
  // "ModifyNP: parameter ring differs from ciphertext"), np against it, then
  // the seed; resizes as above and binds the basis.
  void ModifyNP(const NPInfo& np, std::shared_ptr<const ParameterBasis<T>> basis);
  void ModifyNP(const NPInfo& np, const Parameter<T>& parameter);
  // Resizes to np without the seed and basis checks; drops the seed, since
  // the resized a is no longer its expansion.
  void ResizePolynomials(const NPInfo& np);

  // A change of format drops the seed; then the base rules.
  void SetFormat(PolynomialFormat f);
  // As the base forms; a change of ring or format drops the seed.
  void AdoptRing(const RingId& ring);
  void MatchRing(const Container<T>& other);

  int GetNumSlots() const { return num_slots_; }
  // n a positive power of two, at most MaxSlots(N, type) when N > 0, else
  // "Ciphertext num slots must be a positive power of two within ring
  // capacity".
  void SetNumSlots(int n);
  // MaxSlots(N, type) / slots; fails with "Ciphertext GetSparsity requires a
  // positive slot count" when the slot count is below 1.
  int GetSparsity() const;

  bool HasRx() const { return rx_.size() != 0; }
  // Sizes rx_ like bx_ (words uninitialised).
  void PrepareRx() { rx_.resize(bx_.size()); }
  // Releases rx_'s storage.
  void RemoveRx() { rx_.resize(0); }

  // Windows of one component from limb first_prime, aux size num_aux x N.
  // first_prime in [0, GetNumTotal()] is not checked. They leave the seed
  // alone: a caller that writes a through them drops the seed itself.
  DvView<T> BxView(int first_prime);
  DvView<T> AxView(int first_prime);
  DvView<T> RxView(int first_prime);
  DvConstView<T> BxConstView(int first_prime) const;
  DvConstView<T> AxConstView(int first_prime) const;
  DvConstView<T> RxConstView(int first_prime) const;
  // {b, a}, then r when exclude_rx is false and r is present.
  std::vector<DvView<T>> ViewVector(int first_prime, bool exclude_rx);
  std::vector<DvConstView<T>> ConstViewVector(int first_prime, bool exclude_rx) const;

  // Key-type interface. Secret: {secret id, secret action}; an unset id fails
  // with "SecretExpr: unset secret ID". SetSecret validates the expression
  // against the container's ring, then sets id and action.
  SecretExpr Secret() const;
  void SetSecret(const SecretExpr& secret);
  // Need bound parameters ("Ciphertext: explicit basis requires bound
  // parameters"); defined with the key types (KeyTypes.cpp). A mutable view
  // drops the seed whenever b or a is opened for writing.
  RingBasis<T> Basis() const;
  RlweCiphertextView<T> View() &;
  RlweCiphertextView<T> View() && = delete;
  RlweCiphertextConstView<T> ConstView() const&;
  RlweCiphertextConstView<T> ConstView() const&& = delete;
  void Validate() const;

  DeviceVector<T> bx_;
  DeviceVector<T> ax_;
  // Empty when absent, else the size of bx_.
  DeviceVector<T> rx_;
  // Present only while ax_ is exactly the expansion of this seed over the
  // ciphertext's primes.
  std::optional<prng::SeedInfo> seed_;

 private:
  void ResizeComponents(int words);
};

// One encoded polynomial and its slot count.
template <typename T>
class Plaintext : public Container<T> {
 public:
  // np.GetNumTotal() x N uninitialised words; MaxSlots(N, type) slots.
  Plaintext(const NPInfo& np, int degree, RingType type);
  ~Plaintext() override = default;
  Plaintext(Plaintext&&) = default;
  Plaintext& operator=(Plaintext&&) = default;

  // "Plaintext num primes mismatch" unless the buffer is GetNumTotal() x N.
  NPInfo GetNP() const override;
  void ModifyNP(const NPInfo& np) override;

  int GetNumSlots() const { return num_slots_; }
  // As Ciphertext::SetNumSlots, failing with "Plaintext num slots must be a
  // positive power of two within ring capacity".
  void SetNumSlots(int n);
  // As Ciphertext::GetSparsity ("Plaintext GetSparsity requires a positive
  // slot count").
  int GetSparsity() const;

  // Window from limb first_prime to the end, aux size num_aux x N.
  DvView<T> View(int first_prime);
  DvConstView<T> ConstView(int first_prime) const;
  // The words, for the encoder and the wire code; keep the size at
  // GetNumTotal() x N.
  DeviceVector<T>& Buffer() { return mx_; }
  const DeviceVector<T>& Buffer() const { return mx_; }

 private:
  int num_slots_;
  DeviceVector<T> mx_;
};

// One secret-key polynomial in RNS form. Its storage is overwritten with zeros
// over its whole capacity before it is released or reallocated, so the buffer
// is reachable only through views and the wiping copy below.
template <typename T>
class Secret : public Container<T> {
 public:
  // np.GetNumTotal() x N uninitialised words.
  Secret(const NPInfo& np, int degree, RingType type);
  ~Secret() override;
  Secret(Secret&&) = default;
  // Wipes this secret's storage before taking other's.
  Secret& operator=(Secret&& other) noexcept;

  // "Secret num primes mismatch" unless the buffer is GetNumTotal() x N.
  NPInfo GetNP() const override;
  void ModifyNP(const NPInfo& np) override;

  DvView<T> View(int first_prime);
  DvConstView<T> ConstView(int first_prime) const;
  const DeviceVector<T>& Buffer() const { return sx_; }
  // CopyHostToDevice into the buffer (its size becomes words.size()), wiping
  // storage that a growth would release. Fewer than 2^31 words.
  void CopyFromHost(const HostVector<T>& words);

 private:
  // Resize that keeps the leading words and wipes any storage it releases.
  void WipingResize(int words);

  DeviceVector<T> sx_;
};

// Words per prime of a Constant.
inline constexpr int kConstScalarsPerPrime = 2;

// An encoded constant: kConstScalarsPerPrime words per prime, in limb order.
template <typename T>
class Constant : public Container<T> {
 public:
  // kConstScalarsPerPrime x np.GetNumTotal() uninitialised words.
  Constant(const NPInfo& np, int degree, RingType type);
  ~Constant() override = default;
  Constant(Constant&&) = default;
  Constant& operator=(Constant&&) = default;

  // "Constant num primes mismatch" unless the buffer is 2 x GetNumTotal().
  NPInfo GetNP() const override;
  void ModifyNP(const NPInfo& np) override;

  // Window from the pair of limb first_prime, aux size 2 x num_aux.
  DvView<T> View(int first_prime);
  DvConstView<T> ConstView(int first_prime) const;
  int Device() const { return 0; }
  // words must hold exactly 2 x GetNumTotal() words, else "Constant:
  // kConstScalarsPerPrime per prime expected"; copied in order.
  void SetScalars(const HostVector<T>& words);
  const DeviceVector<T>& Buffer() const { return scalars_; }

 private:
  DeviceVector<T> scalars_;
};

extern template class Container<uint32_t>;
extern template class Container<uint64_t>;
extern template class Ciphertext<uint32_t>;
extern template class Ciphertext<uint64_t>;
extern template class Plaintext<uint32_t>;
extern template class Plaintext<uint64_t>;
extern template class Secret<uint32_t>;
extern template class Secret<uint64_t>;
extern template class Constant<uint32_t>;
extern template class Constant<uint64_t>;

}  // namespace talvorn
