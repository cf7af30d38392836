// BigInt: the library's arbitrary-precision integer, a thin owning handle
// around one libtommath integer.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace talvorn {

// Every libtommath error ends the process through Fail with
// "<operation> failed: <libtommath's text>", e.g. "BigInt::Mod failed: Value
// out of range" for a zero modulus. A BigInt is always initialised and owned
// by one thread at a time; copies are deep. Outputs of the static operations
// may alias their inputs.
class BigInt {
 public:
  explicit BigInt(uint64_t v);
  // Any other integer, signed ones included, so that BigInt(1) or a 32-bit
  // word is not ambiguous between the word and the double form.
  template <std::integral I>
  requires(!std::is_same_v<I, uint64_t> && !std::is_same_v<I, bool>) explicit BigInt(I v)
      : BigInt(Magnitude(v)) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) Neg(*this, *this);
    }
  }
  // The integer part of a finite d (2.9 -> 2, -2.9 -> -2); NaN and infinities
  // fail as "BigInt::BigInt(double) failed: ...".
  explicit BigInt(double d);
  BigInt(const BigInt& other);
  BigInt& operator=(const BigInt& other);
  ~BigInt();

  // Nearest double, as libtommath converts; values beyond the double range
  // give what that conversion gives.
  double GetDouble() const;
  // The low 64 bits of a non-negative value; a negative value fails with
  // "BigInt::GetUnsigned: negative value".
  uint64_t GetUnsigned() const;

  // Deterministic for every 64-bit v (libtommath's fixed bases and strong
  // Lucas test).
  static bool IsPrime(uint64_t v);

  static void Neg(BigInt& out, const BigInt& a);
  static void Add(BigInt& out, const BigInt& a, const BigInt& b);
  static void Sub(BigInt& out, const BigInt& a, const BigInt& b);
  static void Mult(BigInt& out, const BigInt& a, const BigInt& b);
  // floor(a / 2) for a >= 0; a negative a fails with
  // "BigInt::Div2: negative value".
  static void Div2(BigInt& out, const BigInt& a);
  // a mod m in [0, m) for m > 0 (a zero m fails).
  static void Mod(BigInt& out, const BigInt& a, const BigInt& m);
  // The centred residue: a mod m, minus m when it exceeds half. With
  // half = floor(m / 2) the result lies in (-m/2, m/2].
  static void NormalizeMod(BigInt& out, const BigInt& a, const BigInt& m, const BigInt& half);

  // The libtommath integer; complete only inside the library.
  struct Value;

 private:
  template <typename I>
  static uint64_t Magnitude(I v) {
    if constexpr (std::is_signed_v<I>) {
      return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
      return static_cast<uint64_t>(v);
    }
  }

  Value* value_;
};

}  // namespace talvorn
