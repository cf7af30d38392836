// Word-by-word kernels on RNS polynomials in NTT form: sums, the
// multiply-add of decryption, pointwise Montgomery products, Galois
// automorphisms applied as a permutation of NTT positions, and the fold of a
// standard-ring polynomial onto the conjugate-invariant ring of half its
// degree.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/Parameter.h"

namespace talvorn::cpu_ntt::detail {

// q^-1 mod 2^w for each odd prime q, read as a signed word (the q_inv of
// MontMul), in input order.
template <typename T>
std::vector<std::make_signed_t<T>> InvPrimes(const std::vector<T>& primes);

extern template std::vector<int32_t> InvPrimes(const std::vector<uint32_t>&);
extern template std::vector<int64_t> InvPrimes(const std::vector<uint64_t>&);

}  // namespace talvorn::cpu_ntt::detail

namespace talvorn {

// The element-wise kernels of one parameter set. Holds only a pointer to the
// parameter set, which must outlive it; immutable, so any number of threads
// may share it on disjoint destinations.
//
// Every kernel walks the words i < N * np.GetNumTotal() of each destination;
// word i lies in limb i >> log2(N), over the limb-th prime of
// Parameter::GetPrimeVector(np). Inputs are residues in [0, q) and so are the
// outputs. Destination lists are taken by reference and written through
// their views; no list is resized.
//
// Aux-limb source shift: a source view may cover more Q limbs than np (a
// secret over the whole prime pool read at a level), with its own aux limbs
// right after its Q part. Destination word i is read from source word i on
// the Q limbs and from word i + shift on the aux limbs, with
// shift = source.QSize() - N * np.GetNumQ() (0 for a source laid out like
// the destination).
//
// Accum, PAccum, Mult and Permute do not check view sizes or list lengths:
// every source must hold the words the rules above read. A destination may
// be the very view of a source of Accum, PAccum or Mult with shift 0 (each
// word is read before it is written); no other overlap is allowed.
template <typename T>
class ElementWiseHandler {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  explicit ElementWiseHandler(const Parameter<T>& param) : param_(&param) {}

  // For each k < dst.size(): dst[k] = sum over j of srcs[j][k] mod q, word by
  // word; srcs[j] must hold at least dst.size() views. No sources write
  // zeros.
  void Accum(std::vector<DvView<T>>& dst, const NPInfo& np,
             const std::vector<std::vector<DvConstView<T>>>& srcs) const;

  // The decryption shape only: dst[0] = MontMul(consts[0], srcs[0][0]) +
  // srcs[1][0] mod q, word by word (b + a*s with consts = {s},
  // srcs = {{a}, {b}}); further entries of srcs[0] and srcs[1] are ignored.
  // Fails with "CPU PAccum: only the decrypt shape is supported" unless
  // dst, consts and srcs hold 1, 1 and 2 entries and neither srcs[0] nor
  // srcs[1] is empty, then with
  // "CPU PAccum: decrypt requires num_aux == 0" when np has aux primes.
  void PAccum(std::vector<DvView<T>>& dst, const NPInfo& np,
              const std::vector<std::vector<DvConstView<T>>>& srcs,
              const std::vector<DvConstView<T>>& consts) const;

  // For each k < dst.size(): dst[k] = MontMul(a[k], b[k]), word by word;
  // two Montgomery-form inputs give a Montgomery-form product.
  void Mult(std::vector<DvView<T>>& dst, const NPInfo& np, const std::vector<DvConstView<T>>& a,
            const std::vector<DvConstView<T>>& b) const;

  // The Galois factor of rotation amount: Parameter::GetGaloisFactor(amount)
  // (which fails outside [0, GetMaxNumSlots()]), and for amount -1 complex
  // conjugation, 2N - 1. Conjugation fails with "Permute: conjugation is the
  // identity on the conjugate-invariant ring" on that ring.
  int PermuteAmountToGaloisFactor(int amount) const;

  // For each k < dst.size(): dst[k] = srcs[k] under X -> X^g,
  // g = PermuteAmountToGaloisFactor(amount), applied in NTT form as a gather
  // of positions within each limb; dst[k] must not overlap srcs[k]. Fails as
  // PermuteAmountToGaloisFactor does, before anything is written.
  void Permute(std::vector<DvView<T>>& dst, const NPInfo& np, int amount,
               const std::vector<DvConstView<T>>& srcs) const;

  // On the handler of a standard ring of degree N: the NTT form, on the
  // conjugate-invariant ring of degree N/2 over the same primes, of
  // a(X) + a(X^-1). Per limb l and j < N/2:
  //   dst[l*(N/2) + j] = src[l*N + j] + src[l*N + N-1-j] mod q.
  // This doubles: a constant c folds to 2c, and folding the mirror image of
  // a conjugate-invariant element gives twice that element. The remote
  // evaluator shares this convention, so it is kept.
  // dst may start at src's first word (in place); no other overlap.
  // Fails, in this order, with "FoldConjugatePairs: aux primes are not
  // supported", "FoldConjugatePairs: invalid dst size" (dst must hold
  // (N/2) * limbs words) and "FoldConjugatePairs: invalid src size" (src
  // must hold N * limbs words).
  void FoldConjugatePairs(DvView<T>& dst, const DvConstView<T>& src, const NPInfo& np) const;

 private:
  const Parameter<T>* param_;
};

extern template class ElementWiseHandler<uint32_t>;
extern template class ElementWiseHandler<uint64_t>;

}  // namespace talvorn
