/*
 * Checks rings and Galois elements, and builds the typed key-switching layer on top of the raw
 * containers. RingBasis fixes a parameter set, prime counts and format, and KeySwitchLayout adds
 * the split of the Q primes into gadget digits. An RLWE view binds a (b, a) buffer pair, and for
 * writing its seed, to a basis and a secret, but only after checking sizes and agreement.
 * SwitchingKey wraps an EvaluationKey whose rows, one per digit, are read and written as such
 * views. AutomorphismKey further pins a switching key's endpoints to {s, 1} and {s, p^-1}.
 */
#include "talvorn/core/KeyTypes.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "talvorn/core/Fail.h"
#include "talvorn/core/Parameter.h"

namespace talvorn {

namespace {

// Ring physical, then g odd and below 2N; name opens the exponent message.
void ValidateAction(GaloisElement g, RingId ring, std::string_view name) {
  // The ring is checked first, so N is bounded before 2N is formed. With N = 8 only odd g from 1
  // to 15 pass, so g = 4 and g = 16 both fail.
  if (!IsPhysicalRing(ring)) Fail("Key types: unsupported physical ring");
  const uint64_t modulus = 2 * static_cast<uint64_t>(static_cast<int64_t>(ring.degree));
  if ((g & 1) == 0 || g >= modulus) {
    Fail(fmt::format("{}: expected canonical odd exponent modulo 2N", name));
  }
}

}  // namespace

SecretExpr::SecretExpr(SecretId id, GaloisElement action) : id_(id), action_(action) {
  // A negative id is refused at once; the action is checked against a ring only in Validate.
  if (id_ < 0) Fail("SecretExpr: unset secret ID");
}

void SecretExpr::Validate(RingId ring) const {
  if (id_ < 0) Fail("SecretExpr: unset secret ID");
  ValidateAction(action_, ring, "GaloisElement");
}

bool IsPhysicalRing(RingId ring) {
  // The tests in this order: 2 <= N <= 2^30 - 1 through one unsigned
  // comparison, the type, then N a power of two (N - 1 < N ^ (N - 1)).
  const int64_t n = ring.degree;
  // For n below 2, n - 2 is negative and wraps to a value above the bound, so one comparison
  // covers both ends of the range.
  if (static_cast<uint32_t>(n - 2) > (uint32_t{1} << 30) - 3) return false;
  if (ring.type != kStandard) return false;
  // A power of two has only its top bit set. For n = 8, 7 < (8 ^ 7 = 15) holds; for n = 6, 5 < (6
  // ^ 5 = 3) does not.
  return (n - 1) < (n ^ (n - 1));
}

GaloisElement InverseGaloisElement(GaloisElement g, RingId ring) {
  ValidateAction(g, ring, "GaloisElement");
  // Extended Euclid on (2N, g); g is odd and 2N a power of two, so the gcd is
  // 1. All values stay below 2^31 in magnitude.
  const int64_t modulus = 2 * static_cast<int64_t>(ring.degree);
  // Invariant: each r is congruent to its t times g modulo 2N. Reducing g here changes nothing
  // after ValidateAction. With N = 8 and g = 3 the remainders run 16, 3, 1, 0 and t0 ends at -5.
  int64_t r0 = modulus, r1 = static_cast<int64_t>(g % static_cast<uint64_t>(modulus));
  int64_t t0 = 0, t1 = 1;
  while (r1 != 0) {
    const int64_t q = r0 / r1;
    const int64_t r2 = r0 - q * r1;
    r0 = r1;
    r1 = r2;
    const int64_t t2 = t0 - q * t1;
    t0 = t1;
    t1 = t2;
  }
  // t0 may be negative and C++ % keeps the sign, so adding the modulus brings it into [0, 2N).
  // Here -5 becomes 11, and 3 x 11 = 33 = 1 mod 16.
  const int64_t inverse = ((t0 % modulus) + modulus) % modulus;
  return static_cast<GaloisElement>(inverse);
}

// ---- RingBasis ---------------------------------------------------------------

template <typename T>
RingBasis<T>::RingBasis(std::shared_ptr<const ParameterBasis<T>> parameters, const NPInfo& np,
                        PolynomialFormat format)
    : parameters_(std::move(parameters)), np_(np), format_(format) {
  if (!parameters_) Fail("RingBasis: missing basis parameters");
  const RingId ring = parameters_->Ring();
  if (!IsPhysicalRing(ring)) Fail("Key types: unsupported physical ring");
  parameters_->AssertValidNP(np_);
  // The sum is taken in 64 bits so that large counts cannot overflow before the emptiness and
  // range tests.
  const int64_t total = int64_t{np_.num_main} + np_.num_ter + np_.num_aux;
  if (total == 0) Fail("RingBasis: prime basis must not be empty");
  // Dividing instead of multiplying keeps the test itself from overflowing. With N = 65536,
  // INT32_MAX / N is 32767, so at most 32767 primes fit in one int-indexed polynomial.
  if (int64_t{INT32_MAX} / ring.degree < total) {
    Fail("RingBasis: polynomial exceeds buffer indexing range");
  }
  // The cast turns any negative format value into a huge one, so only the values 0 and 1 pass.
  if (static_cast<uint32_t>(format_) > 1) Fail("RingBasis: unsupported polynomial format");
}

template <typename T>
RingBasis<T>::RingBasis(const Parameter<T>& parameter, const NPInfo& np, PolynomialFormat format)
    : RingBasis(parameter.GetBasisParameters(), np, format) {}

// For example, 3 primes at N = 4096 give 12288 words.
template <typename T>
int RingBasis<T>::PolynomialSize() const {
  // Below 2^31 by construction.
  return np_.GetNumTotal() * Ring().degree;
}

template <typename T>
bool RingBasis<T>::operator==(const RingBasis& other) const {
  if (format_ != other.format_) return false;
  // The same parameter object with equal counts decides at once. Otherwise two bases are equal
  // when their rings and Primes() lists agree, even if they come from distinct parameter objects.
  // A format difference always makes them unequal.
  if (parameters_ == other.parameters_ && np_ == other.np_) return true;
  return Ring() == other.Ring() && Primes() == other.Primes();
}

// ---- KeySwitchLayout -----------------------------------------------------------

template <typename T>
KeySwitchLayout<T>::KeySwitchLayout(std::shared_ptr<const ParameterBasis<T>> parameters,
                                    const NPInfo& np, int digit_size, PolynomialFormat format)
    : basis_(std::move(parameters), np, format),
      digit_size_(digit_size != 0 ? digit_size : np.num_aux) {
  // Key switching needs at least one Q prime to split into digits and at least one aux prime.
  if (basis_.NP().GetNumQ() < 1 || basis_.NP().num_aux < 1) {
    Fail("KeySwitchLayout: Q and P must be nonempty");
  }
  // The raw argument is tested, not digit_size_. A 0, already replaced by num_aux, passes; a
  // negative value fails.
  if (digit_size < 0) Fail("KeySwitchLayout: digit size must not be negative");
}

template <typename T>
KeySwitchLayout<T>::KeySwitchLayout(const Parameter<T>& parameter, const NPInfo& np, int digit_size,
                                    PolynomialFormat format)
    : KeySwitchLayout(parameter.GetBasisParameters(), np, digit_size, format) {}

template <typename T>
std::vector<T> KeySwitchLayout<T>::DataPrimes() const {
  // The data primes are the main and terminal ones with no aux; SpecialPrimes below asks for the
  // aux primes alone.
  return Parameters()->GetPrimeVector(NPInfo(NP().num_main, NP().num_ter, 0));
}

template <typename T>
std::vector<T> KeySwitchLayout<T>::SpecialPrimes() const {
  return Parameters()->GetPrimeVector(NPInfo(0, 0, NP().num_aux));
}

template <typename T>
uint64_t KeySwitchLayout<T>::NumDigits() const {
  // Ceiling of q over the digit size. Both are at least 1 by construction, so q - 1 cannot wrap.
  // With q = 5 and digit size 2 there are 3 digits.
  const uint64_t q = static_cast<uint64_t>(NP().GetNumQ());
  return (q - 1) / static_cast<uint64_t>(digit_size_) + 1;
}

template <typename T>
uint64_t KeySwitchLayout<T>::DigitBegin(uint64_t i) const {
  if (i >= NumDigits()) Fail("KeySwitchLayout: digit index out of range");
  return i * static_cast<uint64_t>(digit_size_);
}

template <typename T>
uint64_t KeySwitchLayout<T>::DigitEnd(uint64_t i) const {
  if (i >= NumDigits()) Fail("KeySwitchLayout: digit index out of range");
  const uint64_t q = static_cast<uint64_t>(NP().GetNumQ());
  // The last digit is clipped to q: with q = 5 and digit size 2 the digits cover [0, 2), [2, 4)
  // and [4, 5).
  return std::min(q, (i + 1) * static_cast<uint64_t>(digit_size_));
}

template <typename T>
bool KeySwitchLayout<T>::operator==(const KeySwitchLayout& other) const {
  // A digit size given as 0 compares as the num_aux it stood for.
  return basis_ == other.basis_ && NP().GetNumQ() == other.NP().GetNumQ() &&
         digit_size_ == other.digit_size_;
}

// ---- RLWE ciphertext views ---------------------------------------------------------

namespace {

template <typename T>
void ValidateRlwePair(const DeviceVector<T>& bx, const DeviceVector<T>& ax,
                      const RingBasis<T>& basis, const SecretExpr& secret) {
  secret.Validate(basis.Ring());
  const int words = basis.PolynomialSize();
  // Each component must hold exactly one polynomial over the basis, that is, total primes x N
  // words.
  if (bx.size() != words || ax.size() != words) {
    Fail("RLWE view: component size differs from basis");
  }
  // One buffer passed as both b and a would let a write through one change the other.
  if (&bx == &ax) Fail("RLWE view: B and A must be separate polynomial buffers");
}

// What a view built from a ciphertext checks after the pair itself.
template <typename T>
void ValidateCiphertextAgainst(const Ciphertext<T>& ct, const RingBasis<T>& basis,
                               const SecretExpr& secret) {
  // A ciphertext that has an rx component is not a two-component RLWE pair.
  if (ct.HasRx()) Fail("RLWE view: expected two components");
  const RingId ring = basis.Ring();
  if (ct.GetRingDegree() != ring.degree || ct.GetRingType() != ring.type ||
      !(ct.GetNP() == basis.NP())) {
    Fail("RLWE view: ciphertext ring or prime counts differ from basis");
  }
  if (ct.GetFormat() != basis.Format())
    Fail("RLWE view: ciphertext format differs from descriptor");
  // Basis equality is tested only when the ciphertext has parameters bound; an unbound one is held
  // only to the ring, prime counts and format checked above.
  if (ct.GetParameters() && !(ct.Basis() == basis)) {
    Fail("RLWE view: ciphertext basis differs from descriptor");
  }
  if (SecretExpr(ct.GetSecretId(), ct.GetSecretAction()) != secret) {
    Fail("RLWE view: ciphertext secret differs from descriptor");
  }
}

}  // namespace

template <typename T>
RlweCiphertextConstView<T>::RlweCiphertextConstView(const DeviceVector<T>& bx,
                                                    const DeviceVector<T>& ax, RingBasis<T> basis,
                                                    SecretExpr secret)
    : bx_(&bx), ax_(&ax), basis_(std::move(basis)), secret_(secret) {
  Validate();
}

template <typename T>
RlweCiphertextConstView<T>::RlweCiphertextConstView(const Ciphertext<T>& ct, RingBasis<T> basis,
                                                    SecretExpr secret)
    : RlweCiphertextConstView(ct.bx_, ct.ax_, std::move(basis), secret) {
  // The delegated constructor has already checked the pair. basis_ and secret_ are read here
  // because the basis argument was moved into the member.
  ValidateCiphertextAgainst(ct, basis_, secret_);
}

template <typename T>
void RlweCiphertextConstView<T>::Validate() const {
  ValidateRlwePair(*bx_, *ax_, basis_, secret_);
}

template <typename T>
RlweCiphertextView<T>::RlweCiphertextView(DeviceVector<T>& bx, DeviceVector<T>& ax,
                                          std::optional<prng::SeedInfo>& seed, RingBasis<T> basis,
                                          SecretExpr secret)
    : bx_(&bx), ax_(&ax), seed_(&seed), basis_(std::move(basis)), secret_(secret) {
  Validate();
}

template <typename T>
RlweCiphertextView<T>::RlweCiphertextView(Ciphertext<T>& ct, RingBasis<T> basis, SecretExpr secret)
    : RlweCiphertextView(ct.bx_, ct.ax_, ct.seed_, std::move(basis), secret) {
  // Same order as in the const view: the pair first, then agreement with the ciphertext.
  ValidateCiphertextAgainst(ct, basis_, secret_);
}

template <typename T>
RlweCiphertextConstView<T> RlweCiphertextView<T>::ConstView() const {
  // The const view is rebuilt from the same buffers and so runs its pair check again.
  return RlweCiphertextConstView<T>(*bx_, *ax_, basis_, secret_);
}

template <typename T>
void RlweCiphertextView<T>::Validate() const {
  ValidateRlwePair(*bx_, *ax_, basis_, secret_);
}

template <typename T>
DeviceVector<T>& RlweCiphertextView<T>::BxMutable() const {
  // Either accessor drops the seed, which may stay only while a is exactly its expansion; the
  // const view reads the buffers without dropping it.
  seed_->reset();
  return *bx_;
}

template <typename T>
DeviceVector<T>& RlweCiphertextView<T>::AxMutable() const {
  seed_->reset();
  return *ax_;
}

// ---- Ciphertext members of the key-type interface ----------------------------

template <typename T>
Ciphertext<T>::Ciphertext(const RingBasis<T>& basis, const SecretExpr& secret)
    : Ciphertext(basis.NP(), false, basis.Ring().degree, basis.Ring().type) {
  // Parameters are bound before the format and secret are set, because the final Validate builds
  // the basis from them and checks it against the buffers just sized from basis.NP().
  this->BindParameters(basis.Parameters());
  SetFormat(basis.Format());
  SetSecret(secret);
  Validate();
}

template <typename T>
SecretExpr Ciphertext<T>::Secret() const {
  return SecretExpr(this->GetSecretId(), this->GetSecretAction());
}

template <typename T>
void Ciphertext<T>::SetSecret(const SecretExpr& secret) {
  // The secret is checked against this ciphertext's own ring before its id and action are stored.
  secret.Validate(this->GetRingId());
  this->SetSecretId(secret.Id());
  this->SetSecretAction(secret.Action());
}

template <typename T>
RingBasis<T> Ciphertext<T>::Basis() const {
  if (!this->GetParameters()) Fail("Ciphertext: explicit basis requires bound parameters");
  return RingBasis<T>(this->GetParameters(), GetNP(), this->GetFormat());
}

template <typename T>
RlweCiphertextView<T> Ciphertext<T>::View() & {
  RingBasis<T> basis = Basis();
  return RlweCiphertextView<T>(*this, std::move(basis), Secret());
}

template <typename T>
RlweCiphertextConstView<T> Ciphertext<T>::ConstView() const& {
  RingBasis<T> basis = Basis();
  return RlweCiphertextConstView<T>(*this, std::move(basis), Secret());
}

template <typename T>
void Ciphertext<T>::Validate() const {
  // The view is built only for its checks and is then discarded.
  ConstView();
  if (seed_ && this->GetFormat() != kNttMontgomery) {
    Fail("RLWE ciphertext: seeded A requires the original NTT representation");
  }
}

// ---- Switching keys ---------------------------------------------------------------

template <typename T>
SwitchingKey<T>::SwitchingKey(KeySwitchLayout<T> layout, SecretExpr from, SecretExpr to)
    : layout_(std::move(layout)),
      from_(from),
      to_(to),
      storage_(layout_.NP(), static_cast<int>(layout_.NumDigits()), layout_.Ring().degree,
               layout_.Ring().type) {
  // storage_ is initialised from layout_, so layout_ must stay declared before it; the rows come
  // from NumDigits, one per gadget digit.
  storage_.SetSecretId(to_.Id());  // also sets the action to 1
  storage_.SetFormat(layout_.Format());
  Validate();
}

template <typename T>
SwitchingKey<T>::SwitchingKey(KeySwitchLayout<T> layout, SecretExpr from, SecretExpr to,
                              EvaluationKey<T>&& storage)
    : layout_(std::move(layout)), from_(from), to_(to), storage_(std::move(storage)) {
  // A storage with bound parameters must describe the layout's basis; one without parameters is
  // checked only on ring, prime counts and rows in Validate.
  if (storage_.GetParameters()) {
    const RingBasis<T> stored(storage_.GetParameters(), storage_.GetNP(), storage_.GetFormat());
    if (!(stored == layout_.Basis())) {
      Fail("SwitchingKey: storage basis or format differs from layout");
    }
  }
  // The parameters are then cleared, so the layout is the only basis the key carries.
  storage_.ClearParameters();
  storage_.SetSecretId(to_.Id());  // also sets the action to 1
  Validate();
}

template <typename T>
void SwitchingKey<T>::Validate() const {
  const RingId ring = layout_.Ring();
  from_.Validate(ring);
  to_.Validate(ring);
  if (storage_.GetRingType() != ring.type || storage_.GetRingDegree() != ring.degree ||
      !(storage_.GetNP() == layout_.NP())) {
    Fail("SwitchingKey: storage ring or prime counts differ from layout");
  }
  const uint64_t digits = layout_.NumDigits();
  // The b/a row count and the seed list must both equal the digit count; GetBeta itself fails when
  // b and a differ in length.
  if (static_cast<uint64_t>(storage_.GetBeta()) != digits || storage_.seed_.size() != digits) {
    Fail("SwitchingKey: row count differs from gadget digit count");
  }
  for (uint64_t i = 0; i < digits; ++i) {
    // The seed rule is checked against the layout's format, which the first constructor also gave
    // to storage_.
    if (storage_.seed_[i] && layout_.Format() != kNttMontgomery) {
      Fail("SwitchingKey: seeded A requires the original NTT representation");
    }
  }
}

template <typename T>
void SwitchingKey<T>::ValidateRowIndex(uint64_t row) const {
  // Every list is bounded separately, because the row lists are public and can be resized apart
  // from the digit count.
  if (row >= layout_.NumDigits() || row >= storage_.bx_.size() || row >= storage_.ax_.size() ||
      row >= storage_.seed_.size()) {
    Fail("SwitchingKey: row index out of range");
  }
}

template <typename T>
RlweCiphertextView<T> SwitchingKey<T>::RowAsCiphertext(uint64_t row) & {
  ValidateRowIndex(row);
  // The view holds pointers into storage_'s lists, so it may dangle once they are resized; its
  // constructor checks the row against the layout basis and the target secret.
  return RlweCiphertextView<T>(storage_.bx_[row], storage_.ax_[row], storage_.seed_[row],
                               layout_.Basis(), to_);
}

template <typename T>
RlweCiphertextConstView<T> SwitchingKey<T>::RowAsCiphertext(uint64_t row) const& {
  ValidateRowIndex(row);
  return RlweCiphertextConstView<T>(storage_.bx_[row], storage_.ax_[row], layout_.Basis(), to_);
}

template <typename T>
void SwitchingKey<T>::SetRow(uint64_t row, Ciphertext<T>&& ct) {
  ValidateRowIndex(row);
  ct.Validate();
  // Basis() needs bound parameters, so an unbound ciphertext fails here; the comparison then
  // covers ring, primes and format.
  if (!(ct.Basis() == layout_.Basis())) Fail("SetRow: ciphertext basis, ring or format mismatch");
  if (ct.Secret() != to_) Fail("SetRow: ciphertext encryption secret mismatch");
  // The buffers are moved, leaving ct's b and a empty, while the seed is copied and also stays in
  // ct.
  storage_.bx_[row] = std::move(ct.bx_);
  storage_.ax_[row] = std::move(ct.ax_);
  storage_.seed_[row] = ct.seed_;
}

// ---- Automorphism keys -----------------------------------------------------------

namespace {

// p canonical on the key's ring, then from = {s, 1} and to = {s, p^-1}.
template <typename T>
void CheckAutomorphismEndpoints(const SwitchingKey<T>& key, GaloisElement p) {
  const RingId ring = key.Layout().Ring();
  ValidateAction(p, ring, "AutomorphismKey::p");
  const SecretId s = key.From().Id();
  // s is read from the key itself, so the test is that both ids agree and the actions are 1 and
  // p^-1. With N = 8 and p = 3 the key must switch to {s, 11}, since 3 x 11 = 1 mod 16.
  if (key.From() != SecretExpr(s, 1) || key.To() != SecretExpr(s, InverseGaloisElement(p, ring))) {
    Fail("AutomorphismKey: endpoints do not match the requested automorphism");
  }
}

}  // namespace

template <typename T>
AutomorphismKey<T>::AutomorphismKey(SwitchingKey<T>&& key, GaloisElement p)
    : key_(std::move(key)), p_(p) {
  // The whole switching key is checked, and then its endpoints against p.
  Validate();
}

template <typename T>
void AutomorphismKey<T>::Validate() const {
  key_.Validate();
  ValidateAutomorphism();
}

template <typename T>
void AutomorphismKey<T>::ValidateAutomorphism() const {
  CheckAutomorphismEndpoints(key_, p_);
}

template <typename T>
RlweCiphertextView<T> RowAsCiphertext(AutomorphismKey<T>& key, uint64_t row) {
  // Each row access rechecks only the endpoints; the row range and buffer checks follow inside the
  // switching key.
  key.ValidateAutomorphism();
  return key.key_.RowAsCiphertext(row);
}

template <typename T>
RlweCiphertextConstView<T> RowAsCiphertext(const AutomorphismKey<T>& key, uint64_t row) {
  key.ValidateAutomorphism();
  return key.key_.RowAsCiphertext(row);
}

template <typename T>
void SetRow(AutomorphismKey<T>& key, uint64_t row, Ciphertext<T>&& ct) {
  key.ValidateAutomorphism();
  key.key_.SetRow(row, std::move(ct));
}

template <typename T>
SwitchingKey<T> TakeSwitchingKey(AutomorphismKey<T>&& key) {
  // The key is validated before its switching key is moved out, which leaves this automorphism key
  // holding a moved-from key.
  key.Validate();
  return std::move(key.key_);
}

template <typename T>
AutomorphismKey<T> TakeAutomorphismKey(SwitchingKey<T>&& key, GaloisElement p) {
  key.Validate();
  // Bad endpoints are refused before the move; the constructor then repeats both checks on the
  // moved key.
  CheckAutomorphismEndpoints(key, p);
  return AutomorphismKey<T>(std::move(key), p);
}

#define TALVORN_KEY_TYPES_INSTANTIATE(T)                                                    \
  template class RingBasis<T>;                                                              \
  template class KeySwitchLayout<T>;                                                        \
  template class RlweCiphertextConstView<T>;                                                \
  template class RlweCiphertextView<T>;                                                     \
  template class SwitchingKey<T>;                                                           \
  template class AutomorphismKey<T>;                                                        \
  template Ciphertext<T>::Ciphertext(const RingBasis<T>&, const SecretExpr&);               \
  template SecretExpr Ciphertext<T>::Secret() const;                                        \
  template void Ciphertext<T>::SetSecret(const SecretExpr&);                                \
  template RingBasis<T> Ciphertext<T>::Basis() const;                                       \
  template RlweCiphertextView<T> Ciphertext<T>::View()&;                                    \
  template RlweCiphertextConstView<T> Ciphertext<T>::ConstView() const&;                    \
  template void Ciphertext<T>::Validate() const;                                            \
  template RlweCiphertextView<T> RowAsCiphertext(AutomorphismKey<T>&, uint64_t);            \
  template RlweCiphertextConstView<T> RowAsCiphertext(const AutomorphismKey<T>&, uint64_t); \
  template void SetRow(AutomorphismKey<T>&, uint64_t, Ciphertext<T>&&);                     \
  template SwitchingKey<T> TakeSwitchingKey(AutomorphismKey<T>&&);                          \
  template AutomorphismKey<T> TakeAutomorphismKey(SwitchingKey<T>&&, GaloisElement);
// Instantiates every class and Ciphertext member defined here for 32- and 64-bit words, so other
// files link to these definitions without seeing them.
TALVORN_KEY_TYPES_INSTANTIATE(uint32_t)
TALVORN_KEY_TYPES_INSTANTIATE(uint64_t)
#undef TALVORN_KEY_TYPES_INSTANTIATE

}  // namespace talvorn
