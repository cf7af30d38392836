// The encryption kernels: b = m + e - a*s for a ciphertext, b = e - a*s for a
// key row, the gadget part of a key row, one limb of a whole key row, and the
// expansion of a uniform polynomial from its seed. Every polynomial is in NTT Montgomery form over
// raw word arrays; callers choose the limbs that take part.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/prng/RejectionSample.h"

namespace talvorn {

// K output pointers taken from K views in order; any other number of views
// fails with "OutputPtrList size mismatch". Entry 0 is written, entry 1 read.
template <typename T, int K>
struct OutputPtrList {
  T* ptrs[K];

  OutputPtrList() = default;
  explicit OutputPtrList(std::vector<DvView<T>> views);
  T* operator[](int i) const { return ptrs[i]; }
};

// An input: word i of a limb below numQ is data[i], word i of a limb at or
// past numQ is data[i + aux_offset]. With data advanced to the first limb
// that takes part and aux_offset skipping the Q limbs left out before the
// aux limbs, a buffer over the whole prime pool serves any prime set.
template <typename T, int K>
struct InputPtrList {
  const T* data;
  int32_t aux_offset;
};

// Word i belongs to limb i >> log2(N); primes[limb] and q_inv[limb]
// (q^-1 mod 2^w, as Parameter::GetInvPrimesPtr supplies) apply to it. The
// arithmetic kernels check nothing: every array must hold the words and
// limbs the index rules read, with values in [0, q) limb by limb, and give
// results in [0, q). Outputs may not alias inputs other than as stated.
// Holds a pointer to the parameter set, which must outlive it; stateless,
// so threads may share it on disjoint outputs.
template <typename T>
class ClientOps {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  using SignedWord = std::make_signed_t<T>;
  static constexpr int32_t kBlockDim = 256;

  explicit ClientOps(const Parameter<T>& parameter) : parameter_(&parameter) {}

  // out[0][i] = ((y_i - MontMul(x_i, out[1][i])) mod q + z_i) mod q, i < n.
  // With x and out[1] in Montgomery form the product is the plain x*a, so
  // the result stays in the representation of y and z.
  void Encrypt(OutputPtrList<T, 2> out, const T* primes, const SignedWord* q_inv, int numQ,
               InputPtrList<T, 1> x, InputPtrList<T, 1> y, InputPtrList<T, 1> z, int n) const;
  // out[0][i] = (y_i - MontMul(x_i, out[1][i])) mod q, i < n.
  void EncryptZero(OutputPtrList<T, 2> out, const T* primes, const SignedWord* q_inv, int numQ,
                   InputPtrList<T, 1> x, InputPtrList<T, 1> y, int n) const;
  // dst[i] = (dst[i] + MontMul(c[limb], x[i])) mod q, i < n; dst, primes,
  // q_inv, x and c all start at the first limb taken part (no aux offset).
  void AddEvkPart(T* dst, const T* primes, const SignedWord* q_inv, const T* x, const T* c,
                  int n) const;

  // One limb of N words of a key row over prime q:
  //   b[k] = (e[k] - MontMul(a[k], s[k])) mod q, plus MontMul(c, t[k])
  // when t is not null (the limbs of the row's own digit, c = P mod q in
  // Montgomery form, t the target secret). b may be the very array of e;
  // no other overlap. The words equal those of Mult, then (e - product),
  // then AddEvkPart.
  void KeyRowLimb(T* b, const T* e, const T* a, const T* s, const T* t, T c, T q,
                  SignedWord q_inv) const;
  // out[k] = error[k] mod q in [0, q), k < N; |error[k]| < q.
  void ErrorResiduesLimb(T* out, const int32_t* error, T q) const;

  // out[0 .. num_limbs * n), limb-major, limb l uniform in [0, primes[l]),
  // expanded from the seed by the backend's stream in independent chunks on
  // worker threads; the evaluator expands the same words. A backend outside
  // 0..3 prints "ERROR: Prng: unknown backend :(" and exits with status 1.
  // Static in effect: reads nothing of the parameter set. With `threads`,
  // at most that many workers (1: the calling thread alone, for callers
  // that spread their own work over threads); the words do not depend on it.
  void SampleSeededPolynomial(T* out, const T* primes, int num_limbs, int n, const prng::Seed& seed,
                              prng::Backend backend) const;
  void SampleSeededPolynomial(T* out, const T* primes, int num_limbs, int n, const prng::Seed& seed,
                              prng::Backend backend, int32_t threads) const;
  // Limbs [first_limb, first_limb + num_limbs) of SampleSeededPolynomial's
  // words: out[0 .. num_limbs * n) gets what that call writes from word
  // first_limb * n on, primes pointing at those limbs' primes (a caller can
  // expand a limb just before it uses it). Only the SHAKE backends expand
  // limbs apart: for the others this returns false and writes nothing.
  bool SampleSeededLimbs(T* out, const T* primes, int first_limb, int num_limbs, int n,
                         const prng::Seed& seed, prng::Backend backend, int32_t threads) const;

 private:
  const Parameter<T>* parameter_;
};

extern template struct OutputPtrList<uint32_t, 2>;
extern template struct OutputPtrList<uint64_t, 2>;
extern template class ClientOps<uint32_t>;
extern template class ClientOps<uint64_t>;

}  // namespace talvorn
