// The negacyclic number-theoretic transform of one limb, the per-(prime,
// degree) constant records it runs on, and the conjugate-invariant fold.
//
// NTT form (shared with the remote evaluator word for word): limb position k
// holds a(psi^(2*brv(k)+1)) * R mod q, psi = g^((q-1)/2N) for the smallest
// generator g of (Z/q)^*, brv reversing log2(N) bits, R = 2^w for the word
// width w. Every prime is odd and below 2^(w-1).
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/Parameter.h"

namespace talvorn::cpu_ntt {

// Same-width signed word and double-width unsigned product type.
template <typename T>
struct WordTraits;
template <>
struct WordTraits<uint32_t> {
  using Signed = int32_t;
  using Wide = uint64_t;
  using SignedWide = int64_t;
  static constexpr int kBits = 32;
};
template <>
struct WordTraits<uint64_t> {
  using Signed = int64_t;
  // The compiler's 128-bit integers (an extension, marked as one).
  __extension__ using Wide = unsigned __int128;
  __extension__ using SignedWide = __int128;
  static constexpr int kBits = 64;
};

// The signed Montgomery product a*b*2^-w mod q, in [0, q).
// a, b in [0, q), q odd below 2^(w-1), q_inv = q^-1 mod 2^w. This is the one
// modular product of the transform, the element-wise and encryption kernels.
template <typename T>
inline T MontMul(T a, T b, T q, T q_inv) {
  using W = WordTraits<T>;
  constexpr int kBits = W::kBits;
  const typename W::Wide t = static_cast<typename W::Wide>(a) * b;
  const auto m = static_cast<typename W::Signed>(static_cast<T>(t) * q_inv);
  const auto mq = static_cast<typename W::SignedWide>(m) * static_cast<typename W::Signed>(q);
  const auto u = static_cast<typename W::Signed>(
      static_cast<T>(t >> kBits) - static_cast<T>(static_cast<typename W::Wide>(mq) >> kBits));
  // u + q where u < 0, by the sign mask: a branch on it mispredicts half the
  // time in the word loops.
  return static_cast<T>(u + (static_cast<typename W::Signed>(q) & (u >> (kBits - 1))));
}

// Output range of an inverse transform. kCentered maps v > floor(q/2) to
// v - q, stored as the two's complement of the negative value. Any value
// other than kCentered behaves as kNonNegative.
enum FinalReduce : int32_t {
  kNonNegative = 0,
  kCentered = 1,
};

// Transform constants of one (prime q, degree N). The first seven fields are
// the shared contract; the rest are derived from them for the lazy
// butterflies and never leave this process.
template <typename T>
struct PrimeTwiddles {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

  T q;
  T q_inv;                     // q^-1 mod 2^w, used as a signed word by MontMul
  T n_inv;                     // N^-1 mod q
  T n_inv_mont;                // N^-1 * R mod q
  T r2;                        // R^2 mod q
  std::vector<T> psi_rev;      // psi^brv(k) * R mod q, k < N
  std::vector<T> inv_psi_rev;  // psi^-brv(k) * R mod q, k < N

  // Shoup quotients are floor(w * 2^w / q); the 52-bit multiplier uses
  // them shifted right by 12.
  // True when q < 2^(w-2): lazy values may reach 4q, otherwise they stay
  // below 2q.
  bool harvey;
  std::vector<T> psi;            // psi^brv(k) mod q (plain)
  std::vector<T> psi_shoup;      // Shoup quotients of psi
  std::vector<T> inv_psi;        // psi^-brv(k) mod q (plain)
  std::vector<T> inv_psi_shoup;  // Shoup quotients of inv_psi
  T r_mod_q;                     // R mod q (plain) and its quotient
  T r_mod_q_shoup;
  T psi1_r;        // psi^(N/2) * R mod q (plain) and its quotient:
  T psi1_r_shoup;  // the first forward stage in Montgomery mode
};

// Constants of the conjugate-invariant twist of one (q, N), plain residues.
// zeta = g^((q-1)/4N), zeta^2 is the psi of the same (q, N). The first seven
// fields are the shared contract; the Shoup quotients serve the fold loops.
template <typename T>
struct ConjFoldConstants {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

  T q;
  T iota;                        // zeta^N, a square root of -1
  T half;                        // 2^-1 mod q
  T iota_half;                   // iota * half mod q
  T mid;                         // zeta^(N/2) * (1 - iota)^-1 mod q
  std::vector<T> zeta_pows;      // zeta^j mod q, j < N
  std::vector<T> zeta_inv_pows;  // zeta^-j mod q, j < N

  T iota_shoup;
  T half_shoup;
  T iota_half_shoup;
  T mid_shoup;
  std::vector<T> zeta_pows_shoup;
  std::vector<T> zeta_inv_pows_shoup;
};

// New records for (q, N); N a power of two, q an odd prime below 2^(w-1).
// A prime without a primitive 2N-th (BuildTwiddles) or 4N-th (BuildConjFold)
// root of unity prints "Prime number is not NTT-friendly" and exits 1.
template <typename T>
PrimeTwiddles<T> BuildTwiddles(T q, int n);
template <typename T>
ConjFoldConstants<T> BuildConjFold(T q, int n);

// Forward negacyclic transform of a[0..n) in place: natural-order input in
// [0, q), bit-reversed output in [0, q). With to_montgomery the input is
// first taken into Montgomery form (times R). tw must be the record of
// (q, n). Chooses the fastest back-end the CPU offers for q; thread-safe on
// disjoint limbs.
template <typename T>
void NttOneLimb(T* a, const PrimeTwiddles<T>& tw, int n, bool to_montgomery);

// Inverse butterflies of a[0..n) in place (bit-reversed input in [0, q),
// natural-order output), then a[i] = MontMul(a[i], scale) and the output
// range of mode. The butterflies alone give n times the coefficients, so
// scale supplies n^-1 and any Montgomery adjustment. n <= 0 does nothing.
template <typename T>
void InttOneLimb(T* a, const PrimeTwiddles<T>& tw, int n, T scale, FinalReduce mode);

// Undoes the conjugate-invariant twist of a limb that went through
// InttOneLimb with kNonNegative; mode sets the output range.
template <typename T>
void ConjugateFoldInverse(T* a, const ConjFoldConstants<T>& cf, int n, FinalReduce mode);

extern template PrimeTwiddles<uint32_t> BuildTwiddles(uint32_t, int);
extern template PrimeTwiddles<uint64_t> BuildTwiddles(uint64_t, int);
extern template ConjFoldConstants<uint32_t> BuildConjFold(uint32_t, int);
extern template ConjFoldConstants<uint64_t> BuildConjFold(uint64_t, int);
extern template void NttOneLimb(uint32_t*, const PrimeTwiddles<uint32_t>&, int, bool);
extern template void NttOneLimb(uint64_t*, const PrimeTwiddles<uint64_t>&, int, bool);
extern template void InttOneLimb(uint32_t*, const PrimeTwiddles<uint32_t>&, int, uint32_t,
                                 FinalReduce);
extern template void InttOneLimb(uint64_t*, const PrimeTwiddles<uint64_t>&, int, uint64_t,
                                 FinalReduce);
extern template void ConjugateFoldInverse(uint32_t*, const ConjFoldConstants<uint32_t>&, int,
                                          FinalReduce);
extern template void ConjugateFoldInverse(uint64_t*, const ConjFoldConstants<uint64_t>&, int,
                                          FinalReduce);

}  // namespace talvorn::cpu_ntt

namespace talvorn {

// The transform facade of one parameter set: moves whole RNS polynomials
// (limb-major, limb i over the i-th prime of Parameter::GetPrimeVector(np))
// between coefficient form and NTT form, on the standard and on the
// conjugate-invariant ring. Holds only a pointer to the parameter set, which
// must outlive it; immutable, so any number of threads may share it on
// disjoint destinations. dst may equal src; dst must hold exactly
// N * np.GetNumTotal() words (checked before anything is written), src at
// least as many (not checked).
template <typename T>
class NTTHandler {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  explicit NTTHandler(const Parameter<T>& param) : param_(&param) {}

  // dst = NTT form of src (coefficients in [0, q)) on every limb of np, aux
  // limbs included; to_montgomery first takes the coefficients times R.
  // Fails with "NTT: invalid dst size".
  void NTT(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src, bool to_montgomery) const;

  // One limb in place: limb[0..N) (coefficients in [0, q)) becomes its NTT
  // form over q, exactly as NTT gives that limb; q must be a prime of the
  // parameter set (not checked). Threads may transform disjoint limbs.
  void NTTLimb(T* limb, T q, bool to_montgomery) const;

  // dst = the coefficients in [0, q) of the NTT-form src on every limb of
  // np, aux limbs included; from_montgomery says src is in Montgomery form.
  // Fails with "INTT: invalid dst size".
  void INTT(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src,
            bool from_montgomery) const;

  // Per limb i: the unscaled inverse transform of src times consts[i] under
  // MontMul (a Montgomery-form x*R ends as N * x * consts[i] mod q), in the
  // centred range when centered. consts holds one word per limb (not
  // checked). Fails with "INTTAndMultConst: invalid dst size", then with
  // "INTTAndMultConst: aux primes not supported on the CPU" when np has aux
  // primes.
  void INTTAndMultConst(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src,
                        const DvConstView<T>& consts, bool centered) const;

 private:
  const Parameter<T>* param_;
};

extern template class NTTHandler<uint32_t>;
extern template class NTTHandler<uint64_t>;

}  // namespace talvorn
