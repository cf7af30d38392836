// The key holder's random polynomials, encryption and decryption.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "talvorn/arith/GaussianErrors.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/client/SensitiveBuffer.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/client/UserInterfaceInternal.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/Scale.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"
#include "talvorn/prng/ParallelChunks.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn {

namespace client_internal {

void ErrorsFromDraws(const uint64_t* draws, int pairs, double sigma, int32_t* out) {
  client_ops::ErrorsFromDraws(draws, pairs, sigma, out);
}

}  // namespace client_internal

template <typename T>
void UserInterface<T>::SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np,
                                              const prng::Seed& seed, prng::Backend backend) const {
  const Parameter<T>& p = P();
  const int total = np.GetNumTotal();
  if (static_cast<int64_t>(out.size()) != static_cast<int64_t>(p.degree_) * total) {
    Fail("SampleRandomPolynomial: Invalid poly size");
  }
  const std::vector<T> primes = p.GetPrimeVector(np);
  // The buffer is host memory: expand straight into it.
  client_ops_.SampleSeededPolynomial(out.data(), primes.data(), total, p.degree_, seed, backend);
}

template <typename T>
void UserInterface<T>::SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np) const {
  SampleRandomPolynomial(out, np, client_internal::GenerateSeed(),
                         seeded_ ? backend_ : prng::kShake128);
}

template <typename T>
void UserInterface<T>::SampleError(DeviceVector<T>& out, const NPInfo& np) const {
  const Parameter<T>& p = P();
  const int n = p.degree_;
  const int total = np.GetNumTotal();
  if (static_cast<int64_t>(out.size()) != static_cast<int64_t>(n) * total) {
    Fail("SampleError: Invalid poly size");
  }
  p.AssertValidNP(np);
  std::vector<int32_t> error = DrawErrorCoefficients();
  ErrorToNttForm(out, np, error);
  prng::WipeBytes(error.data(), error.size() * sizeof(int32_t));
}

template <typename T>
std::vector<int32_t> UserInterface<T>::DrawErrorCoefficients() const {
  const int n = P().degree_;
  std::vector<int32_t> error(static_cast<size_t>(n));
  // The draws come in batches; a batch holds consecutive (r1, r2) pairs, as
  // word-by-word draws would give them.
  constexpr int kPairsPerBatch = 512;
  uint64_t draws[2 * kPairsPerBatch];
  for (int first = 0; first < n; first += kPairsPerBatch) {
    const int pairs = std::min(kPairsPerBatch, n - first);
    prng_.SampleUniformWords<uint64_t>(draws, 2 * pairs, client_internal::kErrorDrawBound);
    client_internal::ErrorsFromDraws(draws, pairs, kErrorStandardDeviation, error.data() + first);
  }
  prng::WipeBytes(draws, sizeof(draws));
  return error;
}

template <typename T>
void UserInterface<T>::ErrorToNttForm(DeviceVector<T>& out, const NPInfo& np,
                                      const std::vector<int32_t>& error) const {
  const Parameter<T>& p = P();
  const int n = p.degree_;
  const int total = np.GetNumTotal();
  const std::vector<T> primes = p.GetPrimeVector(np);
  const NTTHandler<T>& ntt = context_->GetNtt();
  // The buffer is host memory: write the residues straight into it and
  // transform each limb while it is warm.
  T* words = out.data();
  for (int j = 0; j < total; ++j) {
    const T q = primes[static_cast<size_t>(j)];
    T* limb = words + static_cast<size_t>(j) * static_cast<size_t>(n);
    client_ops_.ErrorResiduesLimb(limb, error.data(), q);
    ntt.NTTLimb(limb, q, true);
  }
}

template <typename T>
void UserInterface<T>::EncryptMessage(Ciphertext<T>& out, const std::vector<double>& re,
                                      const std::vector<double>& im, int level) const {
  if (encoding_mode_ == kBoostedDeflation) {
    EncryptBoostedDeflation(out, re, im);
    return;
  }
  Plaintext<T> pt = context_->NewPlaintext(NPInfo(0, 0, 0));
  pt.SetSecretId(P().NativeSecretId());
  pt.SetSecretAction(1);
  const Encoder<T>& encoder = context_->GetEncoder();
  const double scale = encoder.GetScale(level);
  encoder.EncodeSlots(pt, level, scale, re, im, 0, 0);
  Encrypt(out, pt);
}

template <typename T>
void UserInterface<T>::EncryptBoostedDeflation(Ciphertext<T>& out, const std::vector<double>& re,
                                               const std::vector<double>& im) const {
  Plaintext<T> pt = context_->NewPlaintext(NPInfo(0, 0, 0));
  pt.SetSecretId(P().NativeSecretId());
  pt.SetSecretAction(1);
  const Encoder<T>& encoder = context_->GetEncoder();
  encoder.EncodeForBoostedDeflation(pt, 0, encoder.GetScale(0), re, im, 0);
  Encrypt(out, pt);
}

template <typename T>
void UserInterface<T>::Encrypt(Ciphertext<T>& out, const Plaintext<T>& pt) const {
  // The budget sum and its check do not depend on the caller's mode.
  const prng::DefaultFloatEnvironmentScope default_environment;
  const Parameter<T>& p = P();
  const int n = p.degree_;
  context_->AssertContextRing(pt);
  if (pt.GetFormat() != kNttMontgomery) {
    Fail("Encrypt: the plaintext must be in NTT Montgomery form");
  }
  const NPInfo np = pt.GetNP();
  const SecretId id = pt.GetSecretId();
  p.CheckSecret(id);
  // The ciphertext keeps the plaintext's scale, set by hand or by an encoder.
  CheckScale("Encrypt: plaintext scale", pt.GetScale());
  const SecretDescriptor& d = p.GetSecret(id);

  double log_q = 0;
  for (const T q : p.GetPrimeVector(np)) {
    log_q += std::log2(static_cast<double>(q));
  }
  if (d.max_log_pq < log_q) {
    const int level = p.NPToLevelNoFail(np);
    const std::string where =
        level >= 0 ? fmt::format("level {}", level)
                   : fmt::format("prime layout ({} main, {} terminal)", np.num_main, np.num_ter);
    Fail(
        fmt::format("Encrypt: modulus too large: ciphertext on {} at {} uses logQ = {:.2f} "
                    "bits > budget {:.2f} bits of its {} secret (h = {})",
                    client_internal::RingLabel(p.BootSecret().ring), where, log_q, d.max_log_pq,
                    client_internal::RingLabel(d.ring), d.hamming_weight));
  }
  const Secret<T>& s = PreparedSecret(id, "Encrypt");
  // Over no primes the ciphertext would hold nothing: no message to send.
  if (np.GetNumQ() == 0) Fail("Encrypt: plaintext has no Q primes");

  out.MatchRing(pt);
  out.RemoveRx();
  out.seed_.reset();
  out.ModifyNP(np, p);
  out.SetScale(pt.GetScale());
  out.SetNumSlots(pt.GetNumSlots());
  out.SetSecretId(id);
  out.SetFormat(kNttMontgomery);

  const prng::Seed seed = client_internal::GenerateSeed();
  const prng::Backend backend = seeded_ ? backend_ : prng::kShake128;
  // With a SHAKE stream each limb of a is expanded just before its limb of b
  // is made, while it is warm (the words are those of the whole expansion);
  // the other streams expand a first.
  const bool by_limb = backend == prng::kShake128 || backend == prng::kShake256;
  if (!by_limb) SampleRandomPolynomial(out.ax_, np, seed, backend);
  if (seeded_) {
    out.seed_ = prng::SeedInfo{seed, backend};
  }

  // Limb by limb: a's limb, the error's residues and transform in a
  // one-limb scratch, then b = m + e - a*s straight into the ciphertext, so
  // no whole error polynomial is allocated. The limbs are independent: on
  // rings large enough to repay starting threads they are spread over the
  // CPUs this thread may run on, one scratch each (the words do not depend on
  // the spread).
  std::vector<int32_t> error = DrawErrorCoefficients();
  const int total = np.GetNumTotal();
  constexpr int kThreadedDegree = 1 << 14;
  const int workers =
      n < kThreadedDegree ? 1 : std::max(1, std::min<int>(prng::HardwareThreads(), total));
  SensitiveBuffer<std::vector<T>> scratch(static_cast<size_t>(workers) * static_cast<size_t>(n));
  const T* primes = p.GetPrimesPtr(np);
  const auto* inv_primes = p.GetInvPrimesPtr(np);
  const NTTHandler<T>& ntt = context_->GetNtt();
  const int num_q = np.GetNumQ();
  const T* secret = s.Buffer().data() + static_cast<size_t>(p.GetMaxNumTer() - np.num_ter) * n;
  const int64_t secret_aux_offset = static_cast<int64_t>(p.GetMaxNumMain() - np.num_main) * n;
  T* b = out.bx_.data();
  T* a = out.ax_.data();
  const auto make_limb = [&](int j, T* limb_scratch) {
    const int64_t offset = static_cast<int64_t>(j) * n;
    const T q = primes[j];
    if (by_limb) {
      client_ops_.SampleSeededLimbs(a + offset, primes + j, j, 1, n, seed, backend, 1);
    }
    client_ops_.ErrorResiduesLimb(limb_scratch, error.data(), q);
    ntt.NTTLimb(limb_scratch, q, true);
    OutputPtrList<T, 2> limb_out;
    limb_out.ptrs[0] = b + offset;
    limb_out.ptrs[1] = a + offset;
    const T* x = secret + offset + (j >= num_q ? secret_aux_offset : 0);
    client_ops_.Encrypt(limb_out, primes + j, inv_primes + j, 1, {x, 0},
                        {pt.Buffer().data() + offset, 0}, {limb_scratch, 0}, n);
  };
  if (workers == 1) {
    for (int j = 0; j < total; ++j) make_limb(j, scratch.data());
  } else {
    std::atomic<int> next{0};
    prng::ForEachChunkParallel(workers, [&](int32_t w) {
      T* own = scratch.data() + static_cast<size_t>(w) * static_cast<size_t>(n);
      for (int j = next++; j < total; j = next++) make_limb(j, own);
    });
  }
  // The error together with b and a would give a*s: do not leave it behind
  // (the scratch wipes itself).
  prng::WipeBytes(error.data(), error.size() * sizeof(int32_t));
}

template <typename T>
void UserInterface<T>::Decrypt(Plaintext<T>& out, const Ciphertext<T>& ct) const {
  const Parameter<T>& p = P();
  context_->AssertCiphertextCompatible(ct, true);
  const NPInfo np = ct.GetNP();
  if (np.num_aux != 0) {
    Fail("Decrypt: ModDown required before decryption");
  }
  if (ct.HasRx()) {
    Fail("Decrypt: Rx should be removed before decryption");
  }
  const SecretId id = ct.GetSecretId();
  p.CheckSecret(id);
  const Secret<T>& s = PreparedSecret(id, "Decrypt");
  // The decoder divides by the scale.
  CheckScale("Decrypt: ciphertext scale", ct.GetScale());
  // Over no primes every word would decrypt to 0: an empty answer is no
  // message.
  if (np.GetNumQ() == 0) Fail("Decrypt: ciphertext has no Q primes");

  out.MatchRing(ct);
  out.ModifyNP(np);
  out.SetScale(ct.GetScale());
  out.SetNumSlots(ct.GetNumSlots());
  out.SetSecretId(id);

  // m = b + a*s word by word over np's limbs; the secret's limbs for np
  // start at limb GetMaxNumTer() - num_ter of the pool.
  const int k = p.GetMaxNumTer() - np.num_ter;
  std::vector<DvView<T>> dst{out.View(0)};
  context_->GetElementWise().PAccum(dst, np, {{ct.AxConstView(0)}, {ct.BxConstView(0)}},
                                    {s.ConstView(k)});
}

template <typename T>
void UserInterface<T>::DecryptMessage(std::vector<double>& re, std::vector<double>& im,
                                      const Ciphertext<T>& ct) const {
  if (encoding_mode_ == kBoostedDeflation) {
    DecryptBoostedDeflation(re, im, ct);
    return;
  }
  Plaintext<T> pt = context_->NewPlaintext(NPInfo(0, 0, 0));
  Decrypt(pt, ct);
  context_->GetEncoder().DecodeSlots(re, im, pt);
}

template <typename T>
void UserInterface<T>::DecryptBoostedDeflation(std::vector<double>& re, std::vector<double>& im,
                                               const Ciphertext<T>& ct) const {
  Plaintext<T> pt = context_->NewPlaintext(NPInfo(0, 0, 0));
  Decrypt(pt, ct);
  context_->GetEncoder().DecodeForBoostedDeflation(re, im, pt);
}

// The class is instantiated in UserInterface.cpp; these members are defined
// here.
#define TALVORN_INSTANTIATE_ENCRYPTION(T)                                                         \
  template void UserInterface<T>::SampleRandomPolynomial(DeviceVector<T>&, const NPInfo&,         \
                                                         const prng::Seed&, prng::Backend) const; \
  template void UserInterface<T>::SampleRandomPolynomial(DeviceVector<T>&, const NPInfo&) const;  \
  template void UserInterface<T>::SampleError(DeviceVector<T>&, const NPInfo&) const;             \
  template std::vector<int32_t> UserInterface<T>::DrawErrorCoefficients() const;                  \
  template void UserInterface<T>::ErrorToNttForm(DeviceVector<T>&, const NPInfo&,                 \
                                                 const std::vector<int32_t>&) const;              \
  template void UserInterface<T>::EncryptMessage(Ciphertext<T>&, const std::vector<double>&,      \
                                                 const std::vector<double>&, int) const;          \
  template void UserInterface<T>::EncryptBoostedDeflation(                                        \
      Ciphertext<T>&, const std::vector<double>&, const std::vector<double>&) const;              \
  template void UserInterface<T>::Encrypt(Ciphertext<T>&, const Plaintext<T>&) const;             \
  template void UserInterface<T>::Decrypt(Plaintext<T>&, const Ciphertext<T>&) const;             \
  template void UserInterface<T>::DecryptMessage(std::vector<double>&, std::vector<double>&,      \
                                                 const Ciphertext<T>&) const;                     \
  template void UserInterface<T>::DecryptBoostedDeflation(                                        \
      std::vector<double>&, std::vector<double>&, const Ciphertext<T>&) const;
TALVORN_INSTANTIATE_ENCRYPTION(uint32_t)
TALVORN_INSTANTIATE_ENCRYPTION(uint64_t)
#undef TALVORN_INSTANTIATE_ENCRYPTION

}  // namespace talvorn
