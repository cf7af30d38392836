#include "talvorn/core/KeyTypes.h"

#include <fmt/format.h>

#include "talvorn/core/Fail.h"

namespace talvorn {

namespace {

// Ring physical, then g odd and below 2N; name opens the exponent message.
void ValidateAction(GaloisElement g, RingId ring, std::string_view name) {
  if (!IsPhysicalRing(ring)) Fail("Key types: unsupported physical ring");
  const uint64_t modulus = 2 * static_cast<uint64_t>(static_cast<int64_t>(ring.degree));
  if ((g & 1) == 0 || g >= modulus) {
    Fail(fmt::format("{}: expected canonical odd exponent modulo 2N", name));
  }
}

}  // namespace

SecretExpr::SecretExpr(SecretId id, GaloisElement action) : id_(id), action_(action) {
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
  if (static_cast<uint32_t>(n - 2) > (uint32_t{1} << 30) - 3) return false;
  if (ring.type != kStandard) return false;
  return (n - 1) < (n ^ (n - 1));
}

GaloisElement InverseGaloisElement(GaloisElement g, RingId ring) {
  ValidateAction(g, ring, "GaloisElement");
  // Extended Euclid on (2N, g); g is odd and 2N a power of two, so the gcd is
  // 1. All values stay below 2^31 in magnitude.
  const int64_t modulus = 2 * static_cast<int64_t>(ring.degree);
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
  const int64_t inverse = ((t0 % modulus) + modulus) % modulus;
  return static_cast<GaloisElement>(inverse);
}

// ---- Ciphertext members of the key-type interface ----------------------------

template <typename T>
SecretExpr Ciphertext<T>::Secret() const {
  return SecretExpr(this->GetSecretId(), this->GetSecretAction());
}

template <typename T>
void Ciphertext<T>::SetSecret(const SecretExpr& secret) {
  secret.Validate(this->GetRingId());
  this->SetSecretId(secret.Id());
  this->SetSecretAction(secret.Action());
}

template SecretExpr Ciphertext<uint32_t>::Secret() const;
template SecretExpr Ciphertext<uint64_t>::Secret() const;
template void Ciphertext<uint32_t>::SetSecret(const SecretExpr&);
template void Ciphertext<uint64_t>::SetSecret(const SecretExpr&);

}  // namespace talvorn
