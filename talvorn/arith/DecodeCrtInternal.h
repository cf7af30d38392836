// Exact centred Chinese-remainder reconstruction of the decoder, in word
// arithmetic, with the conversion to double that the big-integer road uses.
// Not installed: the decoder and its tests use it.
#pragma once

#include <cstdint>
#include <vector>

namespace talvorn::detail {

// For primes q_0 .. q_(L-1) with product Q, and per-prime words y_i in
// [0, q_i), the integer acc = sum_i y_i * (Q / q_i) is reduced modulo Q into
// the centred range [-(Q-1)/2, (Q-1)/2] and converted to double exactly as
// BigInt::GetDouble converts that integer (libtommath's digit-by-digit
// Horner sum, not a correctly rounded conversion). The result is then divided
// by the scale. Bit for bit the same as the big-integer road:
//   acc = sum BigInt(y_i) * BigInt(Q / q_i); NormalizeMod(acc, Q, Q / 2);
//   acc.GetDouble() / scale.
//
// Two roads, chosen per value:
//  - fast: acc - k*Q modulo 2^128 with k the nearest integer to
//    sum y_i / q_i (in doubles), read as a signed 128-bit candidate r; r is
//    accepted when r = acc modulo every q_i. Then r = acc mod Q and
//    |r| <= 2^127 <= (Q-1)/2, so r is the centred value. (A wrong k or a
//    value beyond 128 bits leaves r off by a nonzero multiple of 2^128 minus
//    a small multiple of Q, which no prime test passes.) Used only when
//    Q > 2^128;
//  - exact: the whole multiword sum, reduced and centred.
// Immutable after construction: threads may share one object.
class CentredCrt {
 public:
  // primes: L >= 1 distinct odd primes below 2^63.
  explicit CentredCrt(const std::vector<uint64_t>& primes);

  // out[k] = the centred value of the words y_i = limbs[i * limb_stride +
  // first + k * step] (i < L), as a double, divided by scale; k < count.
  // T is uint32_t or uint64_t. count <= 0 writes nothing.
  template <typename T>
  void ToDoubles(double* out, const T* limbs, int limb_stride, int first, int step, int count,
                 double scale) const;

  // The value of one set of words y[0 .. L) (before the division by the
  // scale) through one road: the exact multiword sum, or the 128-bit road,
  // which returns false (value untouched) when its candidate is refused or
  // the road is not available.
  double ExactDouble(const uint64_t* y) const;
  bool FastDouble(const uint64_t* y, double& value) const;

  int NumPrimes() const { return static_cast<int>(primes_.size()); }
  // Whether the 128-bit road is available (Q > 2^128).
  bool HasFastRoad() const { return fast_; }

 private:
  // The exact road with caller scratch of words_ words each.
  double ExactValue(const uint64_t* y, uint64_t* acc, uint64_t* tmp) const;

  struct PrimeConstants {
    uint64_t q;
    uint64_t barrett;            // floor(2^64 / q)
    uint64_t neg_q_inv;          // -q^-1 mod 2^64
    uint64_t qhat_mont;          // (Q / q mod q) * 2^-64 mod q
    uint64_t qhat_mont_sh;       // Shoup quotient of qhat_mont
    double inv_q;                // 1 / q
    unsigned __int128 qhat_low;  // Q / q mod 2^128
  };

  // Multiword Horner of the magnitude words[0 .. n) in libtommath digits.
  static double HornerDouble(const uint64_t* words, int n);

  std::vector<uint64_t> primes_;
  std::vector<PrimeConstants> consts_;
  int words_ = 0;                // words of the accumulator (Q's words + 1)
  std::vector<uint64_t> q_;      // Q, words_ words
  std::vector<uint64_t> half_;   // (Q - 1) / 2, words_ words
  std::vector<uint64_t> qhat_;   // Q / q_i, words_ words each, prime-major
  unsigned __int128 q_low_ = 0;  // Q mod 2^128
  bool fast_ = false;
};

}  // namespace talvorn::detail
