// Encryption kernels over NTT Montgomery words and the seeded expansion.
#include "talvorn/arith/ClientOps.h"

#include "talvorn/arith/NTT.h"
#include "talvorn/core/Fail.h"
#include "talvorn/prng/AesCtrDrbgExpander.h"
#include "talvorn/prng/ShakeExpanders.h"

namespace talvorn {

namespace {

template <typename T>
inline T SubMod(T a, T b, T q) {
  return a >= b ? a - b : a - b + q;
}

template <typename T>
inline T AddMod(T a, T b, T q) {
  const T s = a + b;
  return s >= q ? s - q : s;
}

template <typename T, typename Expander>
void Expand(T* out, const T* primes, int num_limbs, int n, const prng::Seed& seed) {
  const Expander expander(seed.data());
  expander.ExpandSeededPolynomial(out, primes, num_limbs, n);
}

}  // namespace

template <typename T, int K>
OutputPtrList<T, K>::OutputPtrList(std::vector<DvView<T>> views) {
  if (views.size() != static_cast<size_t>(K)) {
    Fail("OutputPtrList size mismatch");
  }
  for (int i = 0; i < K; ++i) {
    ptrs[i] = views[static_cast<size_t>(i)].data();
  }
}

// Both kernels walk limb by limb so the prime, inverse and input offset are
// loop invariants of the inner loop.
template <typename T>
void ClientOps<T>::Encrypt(OutputPtrList<T, 2> out, const T* primes, const SignedWord* q_inv,
                           int numQ, InputPtrList<T, 1> x, InputPtrList<T, 1> y,
                           InputPtrList<T, 1> z, int n) const {
  const int log_n = parameter_->log_degree_;
  const int limb_words = 1 << log_n;
  T* b = out[0];
  const T* a = out[1];
  for (int start = 0, limb = 0; start < n; start += limb_words, ++limb) {
    const int end = n - start < limb_words ? n : start + limb_words;
    const T q = primes[limb];
    const T qi = static_cast<T>(q_inv[limb]);
    const bool aux = limb >= numQ;
    const T* xs = x.data + (aux ? x.aux_offset : 0);
    const T* ys = y.data + (aux ? y.aux_offset : 0);
    const T* zs = z.data + (aux ? z.aux_offset : 0);
    for (int i = start; i < end; ++i) {
      const T t = cpu_ntt::MontMul<T>(xs[i], a[i], q, qi);
      b[i] = AddMod(SubMod(ys[i], t, q), zs[i], q);
    }
  }
}

template <typename T>
void ClientOps<T>::EncryptZero(OutputPtrList<T, 2> out, const T* primes,
                               const SignedWord* q_inv, int numQ, InputPtrList<T, 1> x,
                               InputPtrList<T, 1> y, int n) const {
  const int log_n = parameter_->log_degree_;
  const int limb_words = 1 << log_n;
  T* b = out[0];
  const T* a = out[1];
  for (int start = 0, limb = 0; start < n; start += limb_words, ++limb) {
    const int end = n - start < limb_words ? n : start + limb_words;
    const T q = primes[limb];
    const T qi = static_cast<T>(q_inv[limb]);
    const bool aux = limb >= numQ;
    const T* xs = x.data + (aux ? x.aux_offset : 0);
    const T* ys = y.data + (aux ? y.aux_offset : 0);
    for (int i = start; i < end; ++i) {
      b[i] = SubMod(ys[i], cpu_ntt::MontMul<T>(xs[i], a[i], q, qi), q);
    }
  }
}

template <typename T>
void ClientOps<T>::AddEvkPart(T* dst, const T* primes, const SignedWord* q_inv, const T* x,
                              const T* c, int n) const {
  const int log_n = parameter_->log_degree_;
  const int limb_words = 1 << log_n;
  for (int start = 0, limb = 0; start < n; start += limb_words, ++limb) {
    const int end = n - start < limb_words ? n : start + limb_words;
    const T q = primes[limb];
    const T qi = static_cast<T>(q_inv[limb]);
    const T constant = c[limb];
    for (int i = start; i < end; ++i) {
      dst[i] = AddMod(dst[i], cpu_ntt::MontMul<T>(constant, x[i], q, qi), q);
    }
  }
}

template <typename T>
void ClientOps<T>::SampleSeededPolynomial(T* out, const T* primes, int num_limbs, int n,
                                          const prng::Seed& seed,
                                          prng::Backend backend) const {
  switch (backend) {
    case prng::kShake128:
      return Expand<T, prng::ShakeExpander<prng::Shake128Ops>>(out, primes, num_limbs, n, seed);
    case prng::kShake256:
      return Expand<T, prng::ShakeExpander<prng::Shake256Ops>>(out, primes, num_limbs, n, seed);
    case prng::kAes128Ctr:
      return Expand<T, prng::AesCtrDrbgExpander<prng::Aes128CtrDrbg>>(out, primes, num_limbs, n,
                                                                     seed);
    case prng::kAes256Ctr:
      return Expand<T, prng::AesCtrDrbgExpander<prng::Aes256CtrDrbg>>(out, primes, num_limbs, n,
                                                                     seed);
  }
  Fail("Prng: unknown backend :(");
}

template struct OutputPtrList<uint32_t, 2>;
template struct OutputPtrList<uint64_t, 2>;
template class ClientOps<uint32_t>;
template class ClientOps<uint64_t>;

}  // namespace talvorn
