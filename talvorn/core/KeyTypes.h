// The key-type interface for applications that describe and check RLWE
// ciphertexts and keys explicitly: Galois elements, secret expressions and
// the physical rings the interface is restricted to.
#pragma once

#include <cstdint>
#include <string_view>

#include "talvorn/core/Container.h"
#include "talvorn/core/ParameterBasis.h"

namespace talvorn {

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

}  // namespace talvorn
