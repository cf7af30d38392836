// Key holder construction, accessors, the secret-key streams and the
// preparation of secrets in NTT form.
#include "talvorn/client/UserInterface.h"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "talvorn/client/UserInterfaceInternal.h"
#include "talvorn/core/Fail.h"
#include "talvorn/prng/Fips202.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn {

namespace client_internal {

std::string RingLabel(const RingId& ring) {
  // countr_zero gives log2 of a power-of-two degree, so a normal ring of degree 65536 is labelled
  // "N16" and a conjugate-invariant one "C16".
  const int bits = std::countr_zero(static_cast<uint32_t>(ring.degree));
  return fmt::format("{}{}", ring.type == kConjugateInvariant ? 'C' : 'N', bits);
}

}  // namespace client_internal

namespace {

void PutLe32(uint8_t* out, uint32_t v) {
  // Little-endian: byte b holds bits 8b to 8b + 7.
  for (int b = 0; b < 4; ++b) {
    out[b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

// The Prng of a 32-byte seed for each backend; fails on any other value.
prng::Prng StreamOf(prng::Backend backend, const prng::Seed& seed) {
  prng::Prng stream;
  // Emplace's index selects the Prng alternative: 1 SHAKE128, 2 SHAKE256, 3 AES-128-CTR, 4
  // AES-256-CTR.
  switch (backend) {
    case prng::kShake128:
      stream.Emplace<1>(seed.data());
      return stream;
    case prng::kShake256:
      stream.Emplace<2>(seed.data());
      return stream;
    case prng::kAes128Ctr:
      stream.Emplace<3>(seed.data());
      return stream;
    case prng::kAes256Ctr:
      stream.Emplace<4>(seed.data());
      return stream;
  }
  Fail("Prng: unknown backend :(");
}

// A prepared secret spans the whole pool: a window from limb k keeps its aux
// limbs only for 0 <= k <= the pool's Q limbs.
void CheckSecretWindow(const char* operation, int k, int num_q) {
  // k == num_q is accepted: that window starts after every Q limb and covers the aux limbs only.
  if (k < 0 || k > num_q) {
    Fail(fmt::format("{}: first limb {} is not between 0 and the secret's {} Q limbs", operation, k,
                     num_q));
  }
}

}  // namespace

template <typename T>
UserInterface<T>::UserInterface(std::shared_ptr<ClientContext<T>> context, bool seeded,
                                prng::Backend backend, bool prepare_basic_evks,
                                const std::optional<prng::Seed>& secret_seed,
                                const UserInterface<T>* lower)
    : context_(std::move(context)), client_ops_(context_->GetParameter()) {
  const Parameter<T>& p = P();
  {
    prng::Seed stream_seed = client_internal::GenerateSeed();
    // An unseeded holder always draws from SHAKE128, whatever backend is passed, and leaves
    // backend_ and seeded_ as initialised.
    if (seeded) {
      backend_ = backend;
      seeded_ = true;
      prng_ = StreamOf(backend, stream_seed);
    } else {
      prng_ = StreamOf(prng::kShake128, stream_seed);
    }
    // The stream seed is fresh randomness kept only inside prng_, so the local copy is wiped as
    // soon as the stream exists.
    prng::WipeBytes(stream_seed.data(), stream_seed.size());
  }
  secret_seed_ = secret_seed.has_value() ? *secret_seed : client_internal::GenerateSeed();

  const SecretId native = p.NativeSecretId();
  const SecretDescriptor& d = p.GetSecret(native);
  int source_n = 0;
  int source_h = 0;
  // With a lower holder, its boot secret's degree and weight are checked against the native
  // secret, and the native secret is sampled from the lower holder's native coefficients.
  if (lower != nullptr) {
    const SecretDescriptor& ld = lower->P().BootSecret();
    source_n = ld.ring.degree;
    source_h = ld.hamming_weight;
  }
  ValidateSecretSampling("UserInterface: native secret: ", d.ring.degree, d.hamming_weight,
                         source_n, source_h);
  if (p.IsUsingSparseSecretEncapsulation()) {
    const SecretDescriptor& sd = p.GetSecret(p.SparseSecretId());
    ValidateSecretSampling("UserInterface: sparse secret: ", sd.ring.degree, sd.hamming_weight, 0,
                           0);
  }
  // Must be set before SecretPrng below, which digests these primes into the stream seed.
  full_primes_ = p.GetPrimeVector(NPInfo(p.GetMaxNumMain(), p.GetMaxNumTer(), p.GetMaxNumAux()));

  std::span<const int8_t> source;
  if (lower != nullptr) {
    // at() throws if the lower holder has no native coefficients.
    source = lower->secret_coeffs_.at(lower->P().NativeSecretId());
  }
  prng::Prng stream = SecretPrng(native);
  secret_coeffs_.insert_or_assign(
      native, SampleSecretCoefficients(d.ring.degree, d.hamming_weight, source, stream));
  // Finds the coefficients just inserted, so it does not sample them again.
  PrepareMainSecret(native);
  if (prepare_basic_evks) {
    PrepareBasicEvks();
  }
}

template <typename T>
UserInterface<T>::UserInterface(std::shared_ptr<ClientContext<T>> context, bool seeded,
                                prng::Backend backend, bool prepare_basic_evks,
                                const std::optional<prng::Seed>& secret_seed)
    : UserInterface(std::move(context), seeded, backend, prepare_basic_evks, secret_seed, nullptr) {
}

template <typename T>
UserInterface<T>::~UserInterface() {
  // The secret seed alone regenerates every secret through SecretPrng, so it is wiped here.
  prng::WipeBytes(secret_seed_.data(), secret_seed_.size());
}

template <typename T>
bool UserInterface<T>::HasSecret(SecretId id) const {
  const auto it = main_secrets_.find(id);
  // An entry whose buffer is empty does not count as a secret.
  return it != main_secrets_.end() && it->second.Buffer().size() > 0;
}

template <typename T>
bool UserInterface<T>::HasMultiplicationKey(SecretId id) const {
  return evk_map_.contains(EvkIndex{EvkMap<T>::kMultiplicationKeyIndex, id});
}

template <typename T>
DvView<T> UserInterface<T>::MainSecretView(SecretId id, int k) {
  Secret<T>& secret = main_secrets_.at(id);
  CheckSecretWindow("MainSecretView", k, P().GetMaxNumQ());
  return secret.View(k);
}

template <typename T>
DvConstView<T> UserInterface<T>::MainSecretConstView(SecretId id, int k) const {
  const Secret<T>& secret = main_secrets_.at(id);
  CheckSecretWindow("MainSecretConstView", k, P().GetMaxNumQ());
  return secret.ConstView(k);
}

template <typename T>
const EvaluationKey<T>& UserInterface<T>::GetRotationKey(int rotation, int level, SecretId id,
                                                         KeyMode mode) const {
  return evk_map_.GetRotationKey(rotation, id, P(), level, mode);
}

template <typename T>
const EvaluationKey<T>& UserInterface<T>::GetDenseToSparseKey() const {
  return evk_map_.GetDenseToSparseKey(P().NativeSecretId());
}

template <typename T>
const EvaluationKey<T>& UserInterface<T>::GetSparseToDenseKey() const {
  return evk_map_.GetSparseToDenseKey(P().NativeSecretId());
}

template <typename T>
prng::Prng UserInterface<T>::SecretPrng(SecretId id) const {
  const Parameter<T>& p = P();
  const int h = p.GetSecret(id).hamming_weight;
  const RingId boot = p.BootSecret().ring;

  // Digest of the pool, 12 primes per round so each input stays within one
  // SHAKE256 rate block.
  constexpr size_t kPrimesPerRound = 12;
  std::array<uint8_t, 32 + 8 * kPrimesPerRound> input{};
  std::array<uint8_t, 32> digest{};
  size_t m = 0;
  do {
    // Chained hashing: each round hashes the previous 32-byte digest plus up to 12 primes of 8
    // bytes, at most 128 bytes. With 20 primes the rounds take 12 and then 8. With no primes the
    // do-while still hashes the zero digest once.
    const size_t take = std::min(kPrimesPerRound, full_primes_.size() - m);
    std::copy(digest.begin(), digest.end(), input.begin());
    for (size_t j = 0; j < take; ++j) {
      const uint64_t prime = full_primes_[m + j];
      for (int b = 0; b < 8; ++b) {
        // Each prime is written as 8 little-endian bytes even when T is 32-bit.
        input[32 + 8 * j + static_cast<size_t>(b)] = static_cast<uint8_t>(prime >> (8 * b));
      }
    }
    prng::Shake256(digest.data(), digest.size(), input.data(), 32 + 8 * take);
    m += take;
  } while (m < full_primes_.size());

  // Layout: label 0..14, secret seed 14..46, boot ring type 46..50, degree 50..54, prime digest
  // 54..86, secret id 86..90, Hamming weight 90..94. The same seed and parameters therefore always
  // give the same stream.
  std::array<uint8_t, 94> transcript{};
  static constexpr char kLabel[] = "talvorn-secret";
  static_assert(sizeof(kLabel) - 1 == 14);
  std::copy(kLabel, kLabel + 14, transcript.begin());
  std::copy(secret_seed_.begin(), secret_seed_.end(), transcript.begin() + 14);
  PutLe32(&transcript[46], static_cast<uint32_t>(boot.type));
  PutLe32(&transcript[50], static_cast<uint32_t>(boot.degree));
  std::copy(digest.begin(), digest.end(), transcript.begin() + 54);
  PutLe32(&transcript[86], static_cast<uint32_t>(id));
  PutLe32(&transcript[90], static_cast<uint32_t>(h));

  prng::Seed stream_seed;
  prng::Shake256(stream_seed.data(), stream_seed.size(), transcript.data(), transcript.size());
  prng::Prng stream;
  // Always SHAKE256, independent of the holder's chosen backend.
  stream.Emplace<2>(stream_seed.data());
  // Both buffers are derived from the secret seed and are wiped before returning.
  prng::WipeBytes(transcript.data(), transcript.size());
  prng::WipeBytes(stream_seed.data(), stream_seed.size());
  return stream;
}

template <typename T>
void UserInterface<T>::PrepareMainSecret(SecretId id) {
  const Parameter<T>& p = P();
  const SecretDescriptor& d = p.GetSecret(id);
  const int n = d.ring.degree;
  auto coeffs_it = secret_coeffs_.find(id);
  // A secret with no coefficients yet (any besides those recorded earlier) is sampled
  // independently from its own stream.
  if (coeffs_it == secret_coeffs_.end()) {
    prng::Prng stream = SecretPrng(id);
    coeffs_it =
        secret_coeffs_.emplace(id, SampleIndependentSecretCoefficients(n, d.hamming_weight, stream))
            .first;
  }
  const SensitiveBuffer<std::vector<int8_t>>& c = coeffs_it->second;

  const NPInfo pool(p.GetMaxNumMain(), p.GetMaxNumTer(), p.GetMaxNumAux());
  Secret<T> secret(pool, n, d.ring.type);
  secret.SetSecretId(id);
  secret.SetSecretAction(1);
  {
    SensitiveBuffer<HostVector<T>> host(full_primes_.size() * static_cast<size_t>(n));
    for (size_t j = 0; j < full_primes_.size(); ++j) {
      const T q = full_primes_[j];
      T* limb = host.data() + j * static_cast<size_t>(n);
      for (int i = 0; i < n; ++i) {
        const int8_t v = c[static_cast<size_t>(i)];
        // Ternary to residues: -1 becomes q - 1, while 0 and 1 stay. Every limb of the full pool
        // gets the same coefficients.
        limb[i] = v < 0 ? q - 1 : static_cast<T>(v);
      }
    }
    // The host copy is wiped when the scope ends, right after the upload.
    secret.CopyFromHost(host.Vector());
  }
  // Replaces any secret prepared earlier under this id. The NTT then runs in place on the stored
  // copy, over the whole pool.
  Secret<T>& stored = main_secrets_.insert_or_assign(id, std::move(secret)).first->second;
  DvView<T> view = stored.View(0);
  context_->GetNtt().NTT(view, pool, stored.ConstView(0), true);
}

template <typename T>
const Secret<T>& UserInterface<T>::PreparedSecret(SecretId id, const char* operation) const {
  const auto it = main_secrets_.find(id);
  if (it == main_secrets_.end()) {
    Fail(fmt::format("{}: secret {} is not prepared in this key holder", operation, id));
  }
  return it->second;
}

template <typename T>
std::map<RingId, const EvkMap<T>*> UserInterface<T>::GetMultiRingEvkMapView(
    const std::vector<std::unique_ptr<UserInterface<T>>>& chain) {
  std::map<RingId, const EvkMap<T>*> view;
  for (const auto& holder : chain) {
    if (holder == nullptr) {
      Fail("GetMultiRingEvkMapView: null client in chain");
    }
    const RingId ring = holder->P().BootSecret().ring;
    // Keyed by boot ring; a second holder with the same ring fails. The pointers stay valid only
    // while the chain's holders live.
    if (!view.emplace(ring, &holder->evk_map_).second) {
      Fail("GetMultiRingEvkMapView: duplicate ring in client chain");
    }
  }
  return view;
}

// Explicit instantiations for 32- and 64-bit words.
template class UserInterface<uint32_t>;
template class UserInterface<uint64_t>;

}  // namespace talvorn
