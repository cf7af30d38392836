// Encryption kernels over NTT Montgomery words, dispatched limb by limb to
// the loops of ClientOpsInternal.h, and the seeded expansion.
#include "talvorn/arith/ClientOps.h"

#include <algorithm>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/core/Fail.h"
#include "talvorn/prng/AesCtrDrbgExpander.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/prng/ShakeExpanders.h"
#include "talvorn/prng/ShakeLaneExpansionInternal.h"

namespace talvorn {

namespace {

// Each backend case of SampleSeededPolynomial instantiates this with its own expander type. The
// expander is built from the seed bytes and fills num_limbs limbs of n words, using up to
// `threads` workers.
template <typename T, typename Expander>
void Expand(T* out, const T* primes, int num_limbs, int n, const prng::Seed& seed,
            int32_t threads) {
  const Expander expander(seed.data());
  expander.ExpandSeededPolynomial(out, primes, num_limbs, n, threads);
}

}  // namespace

// Only the raw data pointers are kept, so the buffers behind the views must outlive the list. The
// size check runs before any pointer is copied.
template <typename T, int K>
OutputPtrList<T, K>::OutputPtrList(std::vector<DvView<T>> views) {
  if (views.size() != static_cast<size_t>(K)) {
    Fail("OutputPtrList size mismatch");
  }
  for (int i = 0; i < K; ++i) {
    ptrs[i] = views[static_cast<size_t>(i)].data();
  }
}

// The kernels walk limb by limb (the last limb may be partial) so the prime,
// inverse, input offset and loop (chosen per prime) are fixed for each
// one-limb loop.
template <typename T>
void ClientOps<T>::Encrypt(OutputPtrList<T, 2> out, const T* primes, const SignedWord* q_inv,
                           int numQ, InputPtrList<T, 1> x, InputPtrList<T, 1> y,
                           InputPtrList<T, 1> z, int n) const {
  // One limb is N = 2^log_degree words. For example, log_degree 12 with n = 10000 gives slices of
  // 4096, 4096 and 1808 words over limbs 0, 1 and 2.
  const int limb_words = 1 << parameter_->log_degree_;
  T* b = out[0];
  const T* a = out[1];
  for (int start = 0, limb = 0; start < n; start += limb_words, ++limb) {
    const int len = std::min(limb_words, n - start);
    // Only the inputs jump by aux_offset past the Q limbs. The outputs b and a are indexed
    // contiguously by start, so they must hold just the limbs that take part, in order.
    const bool aux = limb >= numQ;
    const T* xs = x.data + (aux ? x.aux_offset : 0) + start;
    const T* ys = y.data + (aux ? y.aux_offset : 0) + start;
    const T* zs = z.data + (aux ? z.aux_offset : 0) + start;
    // The kernel set is chosen per prime. The signed inverse is reinterpreted as an unsigned word
    // of the same width, which is the form the kernels take.
    const T q = primes[limb];
    client_ops::ChooseLimbKernels<T>(q).sub_mul_add(b + start, ys, xs, a + start, zs, len, q,
                                                    static_cast<T>(q_inv[limb]));
  }
}

template <typename T>
void ClientOps<T>::EncryptZero(OutputPtrList<T, 2> out, const T* primes, const SignedWord* q_inv,
                               int numQ, InputPtrList<T, 1> x, InputPtrList<T, 1> y, int n) const {
  const int limb_words = 1 << parameter_->log_degree_;
  T* b = out[0];
  const T* a = out[1];
  // This is the same limb walk as Encrypt, without a message input z.
  for (int start = 0, limb = 0; start < n; start += limb_words, ++limb) {
    const int len = std::min(limb_words, n - start);
    const bool aux = limb >= numQ;
    const T* xs = x.data + (aux ? x.aux_offset : 0) + start;
    const T* ys = y.data + (aux ? y.aux_offset : 0) + start;
    const T q = primes[limb];
    client_ops::ChooseLimbKernels<T>(q).sub_mul(b + start, ys, xs, a + start, len, q,
                                                static_cast<T>(q_inv[limb]));
  }
}

template <typename T>
void ClientOps<T>::AddEvkPart(T* dst, const T* primes, const SignedWord* q_inv, const T* x,
                              const T* c, int n) const {
  // There is no numQ split here: every pointer starts at the first limb that takes part, and c
  // supplies one Montgomery constant per limb.
  const int limb_words = 1 << parameter_->log_degree_;
  for (int start = 0, limb = 0; start < n; start += limb_words, ++limb) {
    const int len = std::min(limb_words, n - start);
    const T q = primes[limb];
    client_ops::ChooseLimbKernels<T>(q).add_scaled(dst + start, x + start, c[limb], len, q,
                                                   static_cast<T>(q_inv[limb]));
  }
}

template <typename T>
void ClientOps<T>::KeyRowLimb(T* b, const T* e, const T* a, const T* s, const T* t, T c, T q,
                              SignedWord q_inv) const {
  // This always covers a full limb of degree words, not a partial n. With t null, only e - a*s is
  // written and c is ignored.
  const client_ops::LimbKernels<T>& kernels = client_ops::ChooseLimbKernels<T>(q);
  const int n = parameter_->degree_;
  if (t != nullptr) {
    kernels.sub_mul_add_scaled(b, e, a, s, t, c, n, q, static_cast<T>(q_inv));
  } else {
    kernels.sub_mul(b, e, a, s, n, q, static_cast<T>(q_inv));
  }
}

template <typename T>
void ClientOps<T>::ErrorResiduesLimb(T* out, const int32_t* error, T q) const {
  // Unlike the other kernels here, the kernel set is picked without passing the prime. Only q
  // enters the reduction.
  client_ops::ChooseLimbKernels<T>().signed_to_residue(out, error, parameter_->degree_, q);
}

template <typename T>
void ClientOps<T>::SampleSeededPolynomial(T* out, const T* primes, int num_limbs, int n,
                                          const prng::Seed& seed, prng::Backend backend) const {
  // This defaults to every hardware thread. The expanded words are the same for any thread count.
  SampleSeededPolynomial(out, primes, num_limbs, n, seed, backend, prng::HardwareThreads());
}

template <typename T>
void ClientOps<T>::SampleSeededPolynomial(T* out, const T* primes, int num_limbs, int n,
                                          const prng::Seed& seed, prng::Backend backend,
                                          int32_t threads) const {
  // Each case returns from the function, so control falls out of the switch only for a backend
  // value outside the four enumerators.
  switch (backend) {
    case prng::kShake128:
      return Expand<T, prng::ShakeExpander<prng::Shake128Ops>>(out, primes, num_limbs, n, seed,
                                                               threads);
    case prng::kShake256:
      return Expand<T, prng::ShakeExpander<prng::Shake256Ops>>(out, primes, num_limbs, n, seed,
                                                               threads);
    case prng::kAes128Ctr:
      return Expand<T, prng::AesCtrDrbgExpander<prng::Aes128CtrDrbg>>(out, primes, num_limbs, n,
                                                                      seed, threads);
    case prng::kAes256Ctr:
      return Expand<T, prng::AesCtrDrbgExpander<prng::Aes256CtrDrbg>>(out, primes, num_limbs, n,
                                                                      seed, threads);
  }
  // This is reached only by a backend value matched by no case above.
  Fail("Prng: unknown backend :(");
}

template <typename T>
bool ClientOps<T>::SampleSeededLimbs(T* out, const T* primes, int first_limb, int num_limbs, int n,
                                     const prng::Seed& seed, prng::Backend backend,
                                     int32_t threads) const {
  // Only the SHAKE streams can start at an arbitrary limb. The Keccak lane count active at run
  // time sets how many limbs are absorbed side by side.
  switch (backend) {
    case prng::kShake128:
      prng::ExpandShakeLimbsInLanes<prng::Shake128Ops, T>(
          seed.data(), out, primes, first_limb, num_limbs, n, threads, prng::ActiveKeccakLanes());
      return true;
    case prng::kShake256:
      prng::ExpandShakeLimbsInLanes<prng::Shake256Ops, T>(
          seed.data(), out, primes, first_limb, num_limbs, n, threads, prng::ActiveKeccakLanes());
      return true;
    // The AES backends land here and leave out untouched. A caller must then expand the whole
    // range with SampleSeededPolynomial.
    default:
      return false;
  }
}

// These explicit instantiations back the extern declarations in the header. They cover 32-bit and
// 64-bit words only, matching the static_assert.
template struct OutputPtrList<uint32_t, 2>;
template struct OutputPtrList<uint64_t, 2>;
template class ClientOps<uint32_t>;
template class ClientOps<uint64_t>;

}  // namespace talvorn
