/*
 * Checks that a layout's word count fits in int, and holds the ring state shared by ciphertexts,
 * plaintexts, secrets and constants. Container keeps degree, ring type, secret id, Galois action,
 * format and an optional bound basis. Each derived type stores flat device buffers of (main + ter
 * + aux) primes times the degree, or times kConstScalarsPerPrime for constants. GetNP checks the
 * stored layout against the buffer size before returning it, and views skip the leading aux
 * primes. Secret wipes the storage it gives up.
 */
#include "talvorn/core/Container.h"

#include <fmt/format.h>
#include <string.h>

#include <cstring>

#include "talvorn/core/ContainerInternal.h"
#include "talvorn/core/Parameter.h"

namespace talvorn {

namespace detail {

// The product is formed in 64 bits so that overflow is seen. For example, 40000 primes x 65536
// words exceeds INT32_MAX and fails, while 60 x 65536 passes.
int CheckedWordCount(const NPInfo& np, int64_t words_per_limb, const char* operation) {
  const int64_t limbs = int64_t{np.num_main} + np.num_ter + np.num_aux;
  const int64_t words = limbs * words_per_limb;
  if (words > INT32_MAX) {
    Fail(fmt::format("{}: {} primes x {} words per prime exceed {} words", operation, limbs,
                     words_per_limb, INT32_MAX));
  }
  return static_cast<int>(words);
}

bool WordCountIs(const NPInfo& np, int64_t words_per_limb, int size) {
  const int64_t limbs = int64_t{np.num_main} + np.num_ter + np.num_aux;
  return limbs * words_per_limb == size;
}

// The whole capacity is wiped, not just the size, so that words past the current size are cleared
// too; explicit_bzero is not optimised away.
template <typename T>
void WipeStorage(DeviceVector<T>& v) {
  if (v.capacity() > 0) {
    explicit_bzero(v.data(), static_cast<size_t>(v.capacity()) * sizeof(T));
  }
}

template void WipeStorage(DeviceVector<uint32_t>&);
template void WipeStorage(DeviceVector<uint64_t>&);

}  // namespace detail

using detail::CheckedWordCount;
using detail::WordCountIs;

// ---- Container -------------------------------------------------------------

template <typename T>
std::atomic<int> Container<T>::degree_{0};

// A negative degree selects the process-wide default; zero is allowed and means no ring.
template <typename T>
Container<T>::Container(const NPInfo& np, int degree, RingType type)
    : np_(np), ring_degree_(degree < 0 ? DefaultDegree() : degree), ring_type_(type) {
  if (ring_degree_ != 0 && !IsPowOfTwo(ring_degree_)) {
    Fail("Container degree must be zero or a power of two");
  }
}

// A new secret id resets the action to the identity exponent 1.
template <typename T>
void Container<T>::SetSecretId(SecretId id) {
  secret_id_ = id;
  secret_action_ = 1;
}

template <typename T>
void Container<T>::SetSecretAction(GaloisElement g) {
  // A negative degree (left by AdoptRing, which does not validate) admits no
  // exponent.
  const uint64_t n = ring_degree_ > 0 ? static_cast<uint64_t>(ring_degree_) : 0;
  // Exponents must be odd and below 2n, or 4n on a conjugate-invariant ring. For example, a
  // standard ring of degree 8 accepts 1, 3, ..., 15. At degree 0 the bound is 0, so only the
  // identity exception below passes.
  const uint64_t bound = ring_type_ == kConjugateInvariant ? n * 4 : n * 2;
  const bool identity_without_ring = ring_degree_ == 0 && g == 1;
  if (!identity_without_ring && !(g < bound && (g & 1) == 1)) {
    Fail("SetSecretAction: expected canonical odd exponent for the container ring");
  }
  secret_action_ = g;
}

template <typename T>
void Container<T>::SetFormat(PolynomialFormat f) {
  if (f != kCoefficient && f != kNttMontgomery) Fail("SetFormat: unsupported polynomial format");
  format_ = f;
}

template <typename T>
void Container<T>::BindParameters(std::shared_ptr<const ParameterBasis<T>> basis) {
  // Every check runs before the assignment, so a failure leaves the previous basis bound.
  if (!basis) Fail("BindParameters: missing basis parameters");
  if (basis->Ring() != GetRingId()) Fail("BindParameters: parameter ring differs from container");
  basis->AssertValidNP(GetNP());
  basis_ = std::move(basis);
}

template <typename T>
void Container<T>::BindParameters(const Parameter<T>& parameter) {
  BindParameters(parameter.GetBasisParameters());
}

template <typename T>
void Container<T>::AdoptRing(const RingId& ring) {
  // The same ring keeps everything. A different ring drops the basis and resets the action, since
  // both belong to the old ring.
  if (ring == GetRingId()) return;
  basis_.reset();
  secret_action_ = 1;
  ring_type_ = ring.type;
  ring_degree_ = ring.degree;
}

template <typename T>
void Container<T>::MatchRing(const Container& other) {
  // Copies all ring state, including basis and format, but leaves the stored layout and buffers
  // alone.
  ring_degree_ = other.ring_degree_;
  ring_type_ = other.ring_type_;
  secret_id_ = other.secret_id_;
  basis_ = other.basis_;
  format_ = other.format_;
  secret_action_ = other.secret_action_;
}

// A standard ring holds degree / 2 slots and a conjugate-invariant ring holds degree slots; degree
// 0 gives 0. The Fail after the switch catches values outside the enum.
template <typename T>
int Container<T>::MaxSlots(int degree, RingType type) {
  if (degree != 0 && !IsPowOfTwo(degree)) Fail("Ring degree must be zero or a power of two");
  switch (type) {
    case kStandard:
      return degree / 2;
    case kConjugateInvariant:
      return degree;
  }
  Fail("Unhandled RingType");
}

// At degree 0 MaxSlots is 0, so no count is valid here, whereas SlotCountFits accepts any power of
// two on a ring without a degree.
template <typename T>
bool Container<T>::IsValidNumSlots(int n, int degree, RingType type) {
  return n > 0 && IsPowOfTwo(n) && n <= MaxSlots(degree, type);
}

template <typename T>
void Container<T>::SetDegree(int degree) {
  if (!IsPowOfTwo(degree)) Fail("Container degree must be a power of two");
  int current = 0;
  // The degree is set once per word type, from 0. On failure compare_exchange loads the existing
  // value into current, so repeating the same degree succeeds and a different one fails.
  if (!degree_.compare_exchange_strong(current, degree, std::memory_order_acq_rel) &&
      current != degree) {
    Fail(fmt::format("Container degree is already {}, cannot also be {}", current, degree));
  }
}

// ---- Slot counts, shared by Ciphertext and Plaintext -----------------------

namespace {

// The slot-count rule: a positive power of two, within the ring's capacity
// when the ring has a degree.
template <typename T>
bool SlotCountFits(int n, int degree, RingType type) {
  // Zero, negatives and non-powers of two are rejected before the capacity test.
  if (n <= 0 || !IsPowOfTwo(n)) return false;
  return degree == 0 || n <= Container<T>::MaxSlots(degree, type);
}

}  // namespace

// ---- Ciphertext ------------------------------------------------------------

template <typename T>
Ciphertext<T>::Ciphertext(const NPInfo& np, bool with_rx, int degree, RingType type)
    : Container<T>(np, degree, type),
      num_slots_(Container<T>::MaxSlots(this->GetRingDegree(), type)),
      bx_(CheckedWordCount(np, this->GetRingDegree(), "Ciphertext"), nullptr),
      ax_(bx_.size(), nullptr),
      rx_(with_rx ? bx_.size() : 0, nullptr) {}

template <typename T>
NPInfo Ciphertext<T>::GetNP() const {
  // All present components must have one size, and that size must equal the stored layout times
  // the degree, before the layout is trusted.
  if (bx_.size() != ax_.size()) Fail("Ciphertext DV size mismatch");
  if (HasRx() && rx_.size() != bx_.size()) Fail("Ciphertext DV size mismatch");
  if (!WordCountIs(this->StoredNP(), this->GetRingDegree(), bx_.size())) {
    Fail("Ciphertext num primes mismatch");
  }
  return this->StoredNP();
}

template <typename T>
void Ciphertext<T>::ResizeComponents(int words) {
  // An absent rx stays empty.
  bx_.resize(words);
  ax_.resize(words);
  if (HasRx()) rx_.resize(words);
}

template <typename T>
void Ciphertext<T>::ModifyNP(const NPInfo& np) {
  // A seed describes ax_ as made, so it must be cleared before ax_ is resized. The basis check
  // applies only when a basis is bound.
  if (seed_) Fail("ModifyNP: seed_ must be cleared before resizing ax_");
  if (const auto& basis = this->GetParameters()) basis->AssertValidNP(np);
  const NPInfo checked = np;
  ResizeComponents(CheckedWordCount(checked, this->GetRingDegree(), "Ciphertext::ModifyNP"));
  this->StoreNP(checked);
}

template <typename T>
void Ciphertext<T>::ModifyNP(const NPInfo& np, std::shared_ptr<const ParameterBasis<T>> basis) {
  // All checks precede any change, so a failure leaves buffers, layout and basis as they were; the
  // basis is then bound without a second check.
  if (!basis) Fail("ModifyNP: missing basis parameters");
  if (basis->Ring() != this->GetRingId()) Fail("ModifyNP: parameter ring differs from ciphertext");
  basis->AssertValidNP(np);
  if (seed_) Fail("ModifyNP: seed_ must be cleared before resizing ax_");
  const NPInfo checked = np;
  ResizeComponents(CheckedWordCount(checked, this->GetRingDegree(), "Ciphertext::ModifyNP"));
  this->StoreNP(checked);
  this->BindUnchecked(std::move(basis));
}

template <typename T>
void Ciphertext<T>::ModifyNP(const NPInfo& np, const Parameter<T>& parameter) {
  ModifyNP(np, parameter.GetBasisParameters());
}

template <typename T>
void Ciphertext<T>::ResizePolynomials(const NPInfo& np) {
  const NPInfo checked = np;
  const int words =
      CheckedWordCount(checked, this->GetRingDegree(), "Ciphertext::ResizePolynomials");
  // Unlike ModifyNP, this drops the seed itself rather than failing, and checks no basis.
  seed_.reset();
  ResizeComponents(words);
  this->StoreNP(checked);
}

template <typename T>
void Ciphertext<T>::SetFormat(PolynomialFormat f) {
  // The seed is kept only while the format stays unchanged.
  if (f != this->GetFormat()) seed_.reset();
  Container<T>::SetFormat(f);
}

template <typename T>
void Ciphertext<T>::AdoptRing(const RingId& ring) {
  if (ring != this->GetRingId()) seed_.reset();
  Container<T>::AdoptRing(ring);
}

template <typename T>
void Ciphertext<T>::MatchRing(const Container<T>& other) {
  // The seed survives only when both ring and format match.
  if (other.GetRingId() != this->GetRingId() || other.GetFormat() != this->GetFormat()) {
    seed_.reset();
  }
  Container<T>::MatchRing(other);
}

template <typename T>
void Ciphertext<T>::SetNumSlots(int n) {
  if (!SlotCountFits<T>(n, this->GetRingDegree(), this->GetRingType())) {
    Fail("Ciphertext num slots must be a positive power of two within ring capacity");
  }
  num_slots_ = n;
}

template <typename T>
int Ciphertext<T>::GetSparsity() const {
  if (num_slots_ < 1) Fail("Ciphertext GetSparsity requires a positive slot count");
  // The ring's slot capacity over the used slots. For example, degree 16 on a standard ring holds
  // 8 slots, so 2 slots give sparsity 4.
  return this->GetMaxSlots() / num_slots_;
}

template <typename T>
DvView<T> Ciphertext<T>::BxView(int first_prime) {
  const int n = this->GetRingDegree();
  // Both arguments are prime counts scaled to words by the degree; the stored aux count and
  // first_prime set where the view lies. The other views follow the same pattern.
  return bx_.View(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvView<T> Ciphertext<T>::AxView(int first_prime) {
  const int n = this->GetRingDegree();
  return ax_.View(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvView<T> Ciphertext<T>::RxView(int first_prime) {
  const int n = this->GetRingDegree();
  return rx_.View(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvConstView<T> Ciphertext<T>::BxConstView(int first_prime) const {
  const int n = this->GetRingDegree();
  return bx_.ConstView(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvConstView<T> Ciphertext<T>::AxConstView(int first_prime) const {
  const int n = this->GetRingDegree();
  return ax_.ConstView(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvConstView<T> Ciphertext<T>::RxConstView(int first_prime) const {
  const int n = this->GetRingDegree();
  return rx_.ConstView(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
std::vector<DvView<T>> Ciphertext<T>::ViewVector(int first_prime, bool exclude_rx) {
  std::vector<DvView<T>> views{BxView(first_prime), AxView(first_prime)};
  // rx is added only when it exists and is not excluded, so callers get two or three views.
  if (!exclude_rx && HasRx()) views.push_back(RxView(first_prime));
  return views;
}

template <typename T>
std::vector<DvConstView<T>> Ciphertext<T>::ConstViewVector(int first_prime, bool exclude_rx) const {
  std::vector<DvConstView<T>> views{BxConstView(first_prime), AxConstView(first_prime)};
  if (!exclude_rx && HasRx()) views.push_back(RxConstView(first_prime));
  return views;
}

// ---- Plaintext -------------------------------------------------------------

template <typename T>
Plaintext<T>::Plaintext(const NPInfo& np, int degree, RingType type)
    : Container<T>(np, degree, type),
      num_slots_(Container<T>::MaxSlots(this->GetRingDegree(), type)),
      mx_(CheckedWordCount(np, this->GetRingDegree(), "Plaintext"), nullptr) {}

template <typename T>
NPInfo Plaintext<T>::GetNP() const {
  // The same size check as Ciphertext::GetNP, over the single mx_ buffer.
  if (!WordCountIs(this->StoredNP(), this->GetRingDegree(), mx_.size())) {
    Fail("Plaintext num primes mismatch");
  }
  return this->StoredNP();
}

template <typename T>
void Plaintext<T>::ModifyNP(const NPInfo& np) {
  // Neither a seed nor a basis is checked here; the word count is checked before the layout is
  // stored.
  const NPInfo checked = np;
  const int words = CheckedWordCount(checked, this->GetRingDegree(), "Plaintext::ModifyNP");
  this->StoreNP(checked);
  mx_.resize(words);
}

template <typename T>
void Plaintext<T>::SetNumSlots(int n) {
  // The same slot rule as Ciphertext::SetNumSlots.
  if (!SlotCountFits<T>(n, this->GetRingDegree(), this->GetRingType())) {
    Fail("Plaintext num slots must be a positive power of two within ring capacity");
  }
  num_slots_ = n;
}

template <typename T>
int Plaintext<T>::GetSparsity() const {
  // Computed the same way as Ciphertext::GetSparsity.
  if (num_slots_ < 1) Fail("Plaintext GetSparsity requires a positive slot count");
  return this->GetMaxSlots() / num_slots_;
}

template <typename T>
DvView<T> Plaintext<T>::View(int first_prime) {
  const int n = this->GetRingDegree();
  return mx_.View(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvConstView<T> Plaintext<T>::ConstView(int first_prime) const {
  const int n = this->GetRingDegree();
  return mx_.ConstView(this->StoredNP().num_aux * n, first_prime * n);
}

// ---- Secret ----------------------------------------------------------------

template <typename T>
Secret<T>::Secret(const NPInfo& np, int degree, RingType type)
    : Container<T>(np, degree, type),
      sx_(CheckedWordCount(np, this->GetRingDegree(), "Secret"), nullptr) {}

template <typename T>
Secret<T>::~Secret() {
  // The words are wiped before the buffer is released.
  detail::WipeStorage(sx_);
}

template <typename T>
Secret<T>& Secret<T>::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // The old storage is wiped before it is replaced by the other secret's buffer.
    detail::WipeStorage(sx_);
    Container<T>::operator=(std::move(other));
    sx_ = std::move(other.sx_);
  }
  return *this;
}

template <typename T>
NPInfo Secret<T>::GetNP() const {
  if (!WordCountIs(this->StoredNP(), this->GetRingDegree(), sx_.size())) {
    Fail("Secret num primes mismatch");
  }
  return this->StoredNP();
}

template <typename T>
void Secret<T>::WipingResize(int words) {
  if (words < 0) Fail("DeviceVector::resize: size must be non-negative");
  // Shrinking to zero wipes the whole capacity first.
  if (words == 0) {
    detail::WipeStorage(sx_);
    sx_.resize(0);
  } else if (words > sx_.capacity()) {
    // Grow into a fresh buffer so the old storage can be wiped before it goes.
    DeviceVector<T> grown(words, nullptr);
    // Growth copies the kept prefix into the new buffer, then wipes the old one before moving the
    // new one in.
    if (sx_.size() > 0) {
      std::memcpy(grown.data(), sx_.data(), static_cast<size_t>(sx_.size()) * sizeof(T));
    }
    detail::WipeStorage(sx_);
    sx_ = std::move(grown);
  } else {
    // Within capacity the buffer is resized in place.
    sx_.resize(words);
  }
}

template <typename T>
void Secret<T>::ModifyNP(const NPInfo& np) {
  const NPInfo checked = np;
  const int words = CheckedWordCount(checked, this->GetRingDegree(), "Secret::ModifyNP");
  this->StoreNP(checked);
  WipingResize(words);
}

template <typename T>
void Secret<T>::CopyFromHost(const HostVector<T>& words) {
  // A count with bit 31 set reads as negative and fails in WipingResize.
  const int n = static_cast<int>(words.size());
  // The size is checked against INT32_MAX even though the int conversion above happens first.
  if (words.size() > static_cast<size_t>(INT32_MAX)) {
    Fail("DeviceVector::resize: size must be non-negative");
  }
  WipingResize(n);
  // The buffer has just been sized to n words, so the copy stays in bounds.
  if (n > 0) std::memcpy(sx_.data(), words.data(), static_cast<size_t>(n) * sizeof(T));
}

template <typename T>
DvView<T> Secret<T>::View(int first_prime) {
  const int n = this->GetRingDegree();
  return sx_.View(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvConstView<T> Secret<T>::ConstView(int first_prime) const {
  const int n = this->GetRingDegree();
  return sx_.ConstView(this->StoredNP().num_aux * n, first_prime * n);
}

// ---- Constant --------------------------------------------------------------

template <typename T>
Constant<T>::Constant(const NPInfo& np, int degree, RingType type)
    : Container<T>(np, degree, type),
      scalars_(CheckedWordCount(np, kConstScalarsPerPrime, "Constant"), nullptr) {}

template <typename T>
NPInfo Constant<T>::GetNP() const {
  // A constant's size is counted in kConstScalarsPerPrime scalars per prime, independent of the
  // degree.
  if (!WordCountIs(this->StoredNP(), kConstScalarsPerPrime, scalars_.size())) {
    Fail("Constant num primes mismatch");
  }
  return this->StoredNP();
}

template <typename T>
void Constant<T>::ModifyNP(const NPInfo& np) {
  const NPInfo checked = np;
  // The layout is stored first and the scalars are then resized to match it.
  const int words = CheckedWordCount(checked, kConstScalarsPerPrime, "Constant::ModifyNP");
  this->StoreNP(checked);
  scalars_.resize(words);
}

template <typename T>
void Constant<T>::SetScalars(const HostVector<T>& words) {
  // The size is bounded before the cast to int, so the word-count comparison cannot see a wrapped
  // value.
  if (words.size() > static_cast<size_t>(INT32_MAX) ||
      !WordCountIs(this->StoredNP(), kConstScalarsPerPrime, static_cast<int>(words.size()))) {
    Fail("Constant: kConstScalarsPerPrime per prime expected");
  }
  CopyHostToDevice(scalars_, words);
}

template <typename T>
DvView<T> Constant<T>::View(int first_prime) {
  // Offsets are counted in scalars per prime rather than in ring words.
  return scalars_.View(kConstScalarsPerPrime * this->StoredNP().num_aux,
                       kConstScalarsPerPrime * first_prime);
}

template <typename T>
DvConstView<T> Constant<T>::ConstView(int first_prime) const {
  return scalars_.ConstView(kConstScalarsPerPrime * this->StoredNP().num_aux,
                            kConstScalarsPerPrime * first_prime);
}

// Explicit instantiations for both word types.
template class Container<uint32_t>;
template class Container<uint64_t>;
template class Ciphertext<uint32_t>;
template class Ciphertext<uint64_t>;
template class Plaintext<uint32_t>;
template class Plaintext<uint64_t>;
template class Secret<uint32_t>;
template class Secret<uint64_t>;
template class Constant<uint32_t>;
template class Constant<uint64_t>;

}  // namespace talvorn
