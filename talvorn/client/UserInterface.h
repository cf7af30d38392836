// UserInterface: the key holder. It owns a user's secrets (derived from one
// 32-byte secret seed), its evaluation keys and its random stream, and
// encrypts and decrypts messages under its secret key.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "talvorn/arith/ClientOps.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/client/EvkMap.h"
#include "talvorn/client/EvkRequest.h"
#include "talvorn/client/SensitiveBuffer.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/KeyMode.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/prng/RejectionSample.h"

namespace talvorn {

// How EncryptMessage encodes and DecryptMessage decodes. Only the value 1
// selects boosted deflation; any other stored value acts as kSlots.
//   kSlots             slot encoding at the requested level and its scale
//   kBoostedDeflation  boosted-deflation encoding at level 0, level ignored
enum EncodingMode : int32_t {
  kSlots = 0,
  kBoostedDeflation = 1,
};

// Secrets are deterministic: each is a function of the secret seed, the
// boot ring, the whole prime pool, its SecretId and Hamming weight (and for
// an extended secret of the lower key holder's secret), so a key holder
// rebuilt from the same seed on the same parameter set has the same secrets.
// Everything else (error streams, seeds of uniform polynomials) is fresh.
//
// Not safe for concurrent use; fresh seeds are drawn under a process-wide
// lock. Neither copied nor moved. Every refusal ends the process through
// Fail. All secret material (coefficients, prepared secrets, the secret
// seed, derived stream seeds and host copies) is wiped before its memory is
// released or reused; nothing secret is printed.
template <typename T>
class UserInterface {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  // Standard deviation of the error; errors are clamped at 6 sigma.
  static constexpr double kErrorStandardDeviation = 3.2;

  // Builds the key holder on a shared context (whose parameter set P must
  // outlive it):
  //  - its error stream: the backend's expander over a fresh seed when
  //    seeded (a backend outside 0..3 fails with "Prng: unknown backend :("),
  //    SHAKE128 over a fresh seed otherwise, whatever backend says;
  //  - the secret seed given, else a fresh one (drawn after the first);
  //  - the native secret, sampled from its secret-key stream (SecretPrng)
  //    independently or, with a lower key holder on the ring of half (or a
  //    quarter, ...) the degree, by extending lower's native secret, which is
  //    read once and not retained; then prepared in NTT form;
  //  - with prepare_basic_evks, the basic evaluation keys.
  // Sampling requests are validated first, with the prefixes
  // "UserInterface: native secret: " and "UserInterface: sparse secret: ".
  UserInterface(std::shared_ptr<ClientContext<T>> context, bool seeded, prng::Backend backend,
                bool prepare_basic_evks, const std::optional<prng::Seed>& secret_seed,
                const UserInterface<T>* lower);
  UserInterface(std::shared_ptr<ClientContext<T>> context, bool seeded, prng::Backend backend,
                bool prepare_basic_evks, const std::optional<prng::Seed>& secret_seed);
  ~UserInterface();
  UserInterface(const UserInterface&) = delete;
  UserInterface& operator=(const UserInterface&) = delete;

  // ---- Accessors ----

  const ClientContext<T>& GetContext() const { return *context_; }
  EncodingMode GetEncodingMode() const { return encoding_mode_; }
  // Stored unchecked.
  void SetEncodingMode(EncodingMode mode) { encoding_mode_ = mode; }
  bool IsSeeded() const { return seeded_; }
  const prng::Seed& GetSecretSeed() const { return secret_seed_; }
  const EvkMap<T>& GetEvkMap() const { return evk_map_; }
  EvkMap<T>& MutableEvkMap() { return evk_map_; }
  // Whether a prepared secret of this id exists (with a non-empty buffer).
  bool HasSecret(SecretId id) const;
  bool HasMultiplicationKey(SecretId id) const;
  // The prepared secret of id over the whole prime pool from limb k (aux
  // size: the aux limbs). A secret never prepared throws std::out_of_range;
  // k outside 0 .. GetMaxNumQ() fails with "MainSecretConstView: first limb
  // <k> is not between 0 and the secret's <q> Q limbs" (MainSecretView
  // likewise).
  DvView<T> MainSecretView(SecretId id, int k);
  DvConstView<T> MainSecretConstView(SecretId id, int k) const;
  // Forward to the key store (EvkMap) for the native secret where no id is
  // given.
  const EvaluationKey<T>& GetRotationKey(int rotation, int level, SecretId id, KeyMode mode) const;
  const EvaluationKey<T>& GetDenseToSparseKey() const;
  const EvaluationKey<T>& GetSparseToDenseKey() const;

  // ---- Secrets ----

  // The secret-key stream of id: SHAKE256 over the first 32 bytes of
  // SHAKE256 of the 94-byte transcript
  //   "talvorn-secret" (14) | secret seed (32) | boot ring type (4, LE) |
  //   boot degree N (4, LE) | prime-pool digest (32) | id (4, LE) |
  //   Hamming weight of id (4, LE),
  // the digest chaining D = SHAKE256(D || next 12 primes as 8-byte LE)[0..32)
  // from 32 zero bytes over the whole pool in limb order (one round for an
  // empty pool). The same for both word types.
  prng::Prng SecretPrng(SecretId id) const;
  // Samples the secret of id if it has none yet, then (re)builds its
  // prepared form: the coefficients in every limb of the pool, in NTT
  // Montgomery form.
  void PrepareMainSecret(SecretId id);
  // Makes the basic evaluation keys (the constructor's prepare_basic_evks).
  void PrepareBasicEvks();

  // ---- Evaluation keys. Every key is made for the native secret and filed
  // under {index, native id} in the key store, replacing the key stored
  // there. Each row draws a fresh seed from the random device and an error
  // from the key holder's stream, in row order; the rest of a key's work is
  // spread over threads with the same result. Every maker first checks np
  // (counts within their pools, else Parameter's message; num_aux >= 1, else
  // "PrepareEvk: num_aux must be positive"). A key holder whose native secret
  // was never prepared throws std::out_of_range. ----

  // Hybrid key switching with the first np.num_aux aux primes of the pool
  // as P: beta = ceil(numQ / num_aux) rows, row i = (b_i, a_i) over np's
  // limbs with a_i uniform from a fresh seed (kept in seed_[i] when seeded)
  // and b_i = e_i - a_i * s_enc, plus (P mod q_j) * s_tgt on the Q limbs j
  // of digit i (limbs i * num_aux .. min((i + 1) * num_aux, numQ) - 1).
  // Each secret is over the whole pool (its prepared form) or exactly over
  // np's limbs, told apart by size; other sizes fail with "PrepareEvk:
  // encryption secret is not sized correctly" (tested first) or "PrepareEvk:
  // target secret is not sized correctly". log2(PQ) above
  // descriptor.max_log_pq (the encryption secret's budget; equality passes)
  // fails with "KSK modulus too large: key for <name> on ..." quoting both;
  // log2(PQ), the check and the headroom below are computed in the default
  // floating-point environment whatever mode the caller runs in.
  // The key with the least headroom so far is recorded for the planner's
  // summary; equal headroom keeps the earlier record.
  void PrepareEvk(int index, const NPInfo& np, const DeviceVector<T>& encryption_secret,
                  const DeviceVector<T>& target_secret, SecretId id,
                  const SecretDescriptor& descriptor, const std::string& name);
  // Relinearisation key: s^2 under s.
  void PrepareMultiplicationKey(int index, const NPInfo& np);
  // s under the conjugate of s; fails on the conjugate-invariant ring
  // ("Permute: conjugation is the identity on the conjugate-invariant ring");
  // the planner makes no conjugation key on that ring.
  void PrepareConjugationKey(int index, const NPInfo& np);
  // s under s acted on by 5^(S - rotation) (S = slot count), the inverse of
  // the rotation's automorphism; s^2 likewise for the rotated
  // multiplication key. rotation outside 1 .. S - 1 fails with "Invalid
  // rotation index <rotation>". Unless regenerate, a stored key at index
  // whose NPInfo contains np is kept and nothing is drawn.
  void PrepareRotationKeyForNP(int index, int rotation, const NPInfo& np, bool regenerate);
  void PrepareRotatedMultiplicationKeyForNP(int index, int rotation, const NPInfo& np,
                                            bool regenerate);
  // PrepareBasicEvks again; any id but the native one fails with
  // "RegenerateSwitchingKeys: unknown secret handle".
  void RegenerateSwitchingKeys(SecretId id);
  // The default key's layout serving a level: all terminal primes, the
  // default aux count and the most main primes of levels 0..level; level -1
  // gives the short base with its aux count. A level outside -1 ..
  // max_level_ fails with "GetNPForEvk: level <l> is not between -1 and
  // <max>"; one beyond the default key's budget with "GetNPForEvk: level <l>
  // needs <m> main primes but the default-key budget allows <d>".
  NPInfo GetNPForEvk(int level) const;
  // With sparse secret encapsulation: the dense-to-sparse key (index
  // kDenseToSparseKeyIndex, short base, sparse secret's budget) and the
  // sparse-to-dense key (kSparseToDenseKeyIndex, highest level with
  // GetStDNumAux() aux primes, native budget). The sparse-to-dense key's
  // row 0 then holds the modular sum of all its rows (b and a): a
  // single-digit key; rows 1 and up and every seed stay as made, so a
  // seeded row 0's seed describes its a before the sum. Both secrets must
  // be prepared (else std::out_of_range).
  void PrepareDenseSparseKeys();

  // ---- Rotation-key planner. Serves only the native secret (any other id
  // fails with "PrepareRotationKey: unknown secret handle"). For each
  // family (rotation, rotated multiplication, conjugation, multiplication)
  // every request resolves to a key-switching configuration at its level
  // and mode; requests served by the default configuration share one
  // default key per rotation, sized for the largest main count among them
  // (conjugation and multiplication: the basic key, made when missing);
  // the others become exact keys, one per layout, which are left out when
  // the rotation's default key or a larger key already chosen serves every
  // request they would serve at least as cheaply. Keys already stored are
  // not made again unless regenerate. On the conjugate-invariant ring,
  // where conjugation is the identity, conjugation requests are checked
  // and make nothing. Then prints to standard output
  //   "[KSK] total key material: <keys> keys, <GiB:.2f> GiB"
  // over the whole key store and, once any key was made,
  //   "[KSK] tightest KSK modulus across all keys: logPQ = <:.1f> bits
  //   (ring budget <:.1f> bits, key <index>)". ----

  void PrepareRotationKey(const EvkRequest& request, SecretId secret, bool regenerate);
  // One rotation at `level` (negative: the highest level), any aux count.
  void PrepareRotationKey(int rotation, SecretId secret, int level, bool regenerate, KeyMode mode);
  // The planner with regenerate: every planned key and default key anew.
  void RegenerateRotationKeys(const EvkRequest& request, SecretId secret);

  // ---- Random polynomials ----

  // out (already N * np.GetNumTotal() words, else "SampleRandomPolynomial:
  // Invalid poly size") = the uniform polynomial over np's primes expanded
  // from seed by backend, the words used directly as NTT Montgomery form.
  // The two-argument form draws a fresh seed (backend_ when seeded, else
  // SHAKE128) and forgets it.
  void SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np, const prng::Seed& seed,
                              prng::Backend backend) const;
  void SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np) const;
  // out (N * np.GetNumTotal() words, else "SampleError: Invalid poly size")
  // = one rounded Gaussian integer polynomial (sigma 3.2, clamped to
  // [-19, 19]) in every limb, aux limbs included, in NTT Montgomery form.
  // Advances the key holder's error stream (2N draws).
  void SampleError(DeviceVector<T>& out, const NPInfo& np) const;

  // ---- Encryption and decryption ----

  // Encodes (re, im; im empty for a real message) by the encoding mode and
  // encrypts under the native secret. kSlots: at `level` with its scale;
  // kBoostedDeflation: at level 0.
  void EncryptMessage(Ciphertext<T>& out, const std::vector<double>& re,
                      const std::vector<double>& im, int level) const;
  void EncryptBoostedDeflation(Ciphertext<T>& out, const std::vector<double>& re,
                               const std::vector<double>& im) const;
  // out = (b, a), b = e - a*s + m, a uniform from a fresh seed (kept in
  // out.seed_ when seeded), e fresh from the error stream, s the secret of
  // pt's SecretId. pt must be in the context ring and in NTT Montgomery
  // form, its secret valid, its scale within [1, 2^1000) ("Encrypt:
  // plaintext scale <s> must be ...", CheckScale), its secret prepared, and
  // log2 of its modulus (aux primes included) within its secret's budget
  // (equality passes), that log2 summed in the default floating-point
  // environment whatever mode the caller runs in. out is rebuilt entirely.
  void Encrypt(Ciphertext<T>& out, const Plaintext<T>& pt) const;
  // out = b + a*s. ct must pass the context's evaluator checks, have no aux
  // primes and no third component, and its secret must be prepared here;
  // then its scale must lie in [1, 2^1000) (CheckScale: "Decrypt:
  // ciphertext scale <s> must be finite and positive", or "... must be at
  // least 1 and below 2^1000"), and it must have a Q prime ("Decrypt:
  // ciphertext has no Q primes"). out carries ct's secret id, so the senders
  // refuse it.
  void Decrypt(Plaintext<T>& out, const Ciphertext<T>& ct) const;
  // Decrypt, then decode by the encoding mode current now.
  void DecryptMessage(std::vector<double>& re, std::vector<double>& im,
                      const Ciphertext<T>& ct) const;
  void DecryptBoostedDeflation(std::vector<double>& re, std::vector<double>& im,
                               const Ciphertext<T>& ct) const;

  // ---- Keys between adjacent rings ----

  // On the upper key holder of two adjacent rings (twice lower's degree on
  // the same prime pool; equal ring types, or a conjugate-invariant lower
  // ring under a standard one): for every residual level L of both sets, in
  // increasing order, the promotion key (the lower secret carried into this
  // ring, s_emb, under this secret; index EvkMap::PromotionKeyIndex(L,
  // lower type), named "promotion from <lower label>", this secret's
  // budget) and the descent key (this secret under s_emb; DescentKeyIndex,
  // "descent to <lower label>", the lower secret's budget), both filed
  // under the native id over (L's main and terminal counts, lower's exact
  // aux count for L). s_emb is the lower prepared secret duplicated (equal
  // types) or mirrored into this ring's NTT form. lower is only read.
  // Checks, in order, each "PrepareAdjacentRingKeys: " followed by: "clients
  // must own adjacent lower/upper rings", "upper native secret is not
  // resident", "lower native secret is not resident", "full prime-pool
  // shapes differ", "full prime pools differ", "lower secret buffer size
  // mismatch", "upper secret buffer size mismatch", "clients must own
  // secrets on the same device"; then per level: "residual level <L> is
  // outside the upper level table" / "... lower level table" (the residual
  // bound is not checked against the table when a set is built), "residual
  // level layouts differ", "residual level primes differ", "lower P basis
  // is unsupported by the upper context"; then PrepareEvk's budget check.
  void PrepareAdjacentRingKeys(const UserInterface<T>& lower);

  // ---- Key views for the multi-ring sender ----

  // Ring (of each key holder's boot secret) -> that key holder's own key
  // store, in chain order. A null entry fails with "GetMultiRingEvkMapView:
  // null client in chain", a repeated ring with "GetMultiRingEvkMapView:
  // duplicate ring in client chain". The key holders must outlive the view.
  static std::map<RingId, const EvkMap<T>*> GetMultiRingEvkMapView(
      const std::vector<std::unique_ptr<UserInterface<T>>>& chain);

  // ---- Secret sampling. Secrets are ternary (-1, 0, +1) with a fixed
  // Hamming weight; coefficient i is that of X^i. Every random value comes
  // from rng.SampleUniformWord<uint32_t>, so the same stream state gives
  // the same secret. ----

  // Ends the process unless a secret of degree N and weight h can be
  // sampled, independently (source_N = 0) or by extending a secret of degree
  // source_N and weight source_h. Each message is `prefix` followed by the
  // text of the failed check: N a power of two >= 2; 0 <= h <= cap (cap = N,
  // or N / 2 when extending); source_N a power of two >= 2 below N;
  // h >= (N / source_N) * source_h.
  static void ValidateSecretSampling(const std::string& prefix, int N, int h, int source_N,
                                     int source_h);
  // h distinct positions of [0, N) first, then h sign bytes (0 gives +1).
  // Weight 0 draws nothing.
  static SensitiveBuffer<std::vector<int8_t>> SampleIndependentSecretCoefficients(int N, int h,
                                                                                  prng::Prng& rng);
  // The independent secret when source is empty; otherwise source (of a
  // smaller power-of-two degree) extended by doubling steps up to degree N:
  // each step keeps the current secret at the even positions, every step
  // but the last doubles the weight and the last brings it to exactly h.
  // Coefficient i of the source ends at position (N / source.size()) * i.
  static SensitiveBuffer<std::vector<int8_t>> SampleSecretCoefficients(
      int N, int h, std::span<const int8_t> source, prng::Prng& rng);

 private:
  const Parameter<T>& P() const { return context_->GetParameter(); }
  // The prepared secret of id, or a failure naming `operation`.
  const Secret<T>& PreparedSecret(SecretId id, const char* operation) const;
  // SampleError in two steps: the integer error (N draws pairs of the error
  // stream, in [-19, 19]), then its residues over np (out already sized) in
  // NTT Montgomery form. Only the first step reads the stream: key rows and
  // Encrypt draw their errors in order, then form the residues limb by limb
  // (on several threads for key rows).
  std::vector<int32_t> DrawErrorCoefficients() const;
  void ErrorToNttForm(DeviceVector<T>& out, const NPInfo& np,
                      const std::vector<int32_t>& error) const;
  // np's counts within their pools and num_aux >= 1.
  void CheckKeyNP(const NPInfo& np) const;
  // The rotation makers' rotation check; true when a stored key at index
  // already covers np and regenerate is false.
  bool SkipRotationMaker(int index, int rotation, const NPInfo& np, bool regenerate) const;
  // The planner's summary lines.
  void PrintKeySummary() const;

  std::shared_ptr<ClientContext<T>> context_;
  ClientOps<T> client_ops_;
  EncodingMode encoding_mode_ = kSlots;
  // SHAKE128 (0) for an unseeded key holder.
  prng::Backend backend_ = prng::kShake128;
  bool seeded_ = false;
  // The error stream; only SampleError reads it.
  mutable prng::Prng prng_;
  prng::Seed secret_seed_{};
  // NTT Montgomery form over the whole pool; Secret wipes its own storage.
  std::map<SecretId, Secret<T>> main_secrets_;
  std::map<SecretId, SensitiveBuffer<std::vector<int8_t>>> secret_coeffs_;
  EvkMap<T> evk_map_;
  // Parameter::GetPrimeVector of the whole pool, limb order.
  std::vector<T> full_primes_;
  // The evaluation key with the smallest budget margin so far: log2 PQ,
  // its secret's budget and its index in decimal.
  double tightest_log_pq_ = 0.0;
  double tightest_budget_ = std::numeric_limits<double>::infinity();
  std::string tightest_key_;
};

extern template class UserInterface<uint32_t>;
extern template class UserInterface<uint64_t>;

}  // namespace talvorn
