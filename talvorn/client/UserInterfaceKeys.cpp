// Switching-key generation of the key holder: hybrid key switching with the
// auxiliary primes as the special modulus P, the four key makers, the basic
// keys and the default key's prime layout.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>

#include "talvorn/arith/NTT.h"
#include "talvorn/client/SensitiveBuffer.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/client/UserInterfaceInternal.h"
#include "talvorn/core/Fail.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"
#include "talvorn/prng/ParallelChunks.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn {

namespace {

// (a * b) mod q and (a * 2^w) mod q, exact, for a, b < q < 2^(w-1).
template <typename T>
T MulMod(T a, T b, T q) {
  using Wide = std::conditional_t<std::is_same_v<T, uint32_t>, uint64_t, unsigned __int128>;
  return static_cast<T>(static_cast<Wide>(a) * b % q);
}
template <typename T>
T ToMontgomery(T a, T q) {
  using Wide = std::conditional_t<std::is_same_v<T, uint32_t>, uint64_t, unsigned __int128>;
  return static_cast<T>((static_cast<Wide>(a) << (8 * sizeof(T))) % q);
}

// Where PrepareEvk reads a secret for a prime layout np: from word `offset`
// on, with the aux limbs `aux_offset` words past their place in np's layout.
struct SecretPlacement {
  int64_t offset;
  int32_t aux_offset;
};

}  // namespace

namespace client_internal {

void ForEachKeyRowLimb(int rows, int limbs, int workers,
                       const std::function<void(int row, int threads)>& expand,
                       const std::function<void(int row, int limb, int worker)>& make_limb) {
  workers = std::max(1, workers);
  if (!expand) {
    // One pool of (row, limb) tasks taken in row order: no worker waits for
    // another at the end of a round of rows.
    const int64_t tasks = rows > 0 && limbs > 0 ? int64_t{rows} * limbs : 0;
    if (tasks == 0) return;
    std::atomic<int64_t> next_task{0};
    prng::ForEachChunkParallel(
        static_cast<int32_t>(std::min<int64_t>(workers, tasks)), [&](int32_t w) {
          for (int64_t t = next_task++; t < tasks; t = next_task++) {
            make_limb(static_cast<int>(t / limbs), static_cast<int>(t % limbs), w);
          }
        });
    return;
  }
  // Work is claimed through counters rather than dealt out in advance, so a
  // worker slowed by other load on its core takes less of it.
  const int whole_rows = rows > 0 ? rows / workers * workers : 0;
  if (whole_rows > 0) {
    std::atomic<int> next_row{0};
    prng::ForEachChunkParallel(workers, [&](int32_t w) {
      for (int i = next_row++; i < whole_rows; i = next_row++) {
        expand(i, 1);
        for (int j = 0; j < limbs; ++j) make_limb(i, j, w);
      }
    });
  }
  const int limb_workers = std::max(1, std::min(workers, limbs));
  for (int i = whole_rows; i < rows; ++i) {
    expand(i, workers);
    if (limbs <= 0) continue;
    std::atomic<int> next_limb{0};
    prng::ForEachChunkParallel(limb_workers, [&](int32_t w) {
      for (int j = next_limb++; j < limbs; j = next_limb++) make_limb(i, j, w);
    });
  }
}

int KeyRowWorkers(int cpus) { return std::max(1, cpus); }

OrderedDraws::OrderedDraws(int rows, int lead, std::function<void(int)> draw)
    : rows_(rows), lead_(std::max(1, lead)), draw_(std::move(draw)) {
  try {
    thread_ = std::thread([this] { Run(true); });
  } catch (const std::system_error&) {
    Run(false);
  }
}

OrderedDraws::~OrderedDraws() {
  released_.store(rows_, std::memory_order_release);
  released_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OrderedDraws::Run(bool bounded) {
  const prng::DefaultFloatEnvironmentScope default_environment;
  for (int row = 0; row < rows_; ++row) {
    if (bounded) {
      for (int released = released_.load(std::memory_order_acquire); row - released >= lead_;
           released = released_.load(std::memory_order_acquire)) {
        released_.wait(released, std::memory_order_acquire);
      }
    }
    draw_(row);
    done_.store(row + 1, std::memory_order_release);
    done_.notify_all();
  }
}

void OrderedDraws::WaitFor(int row) const {
  for (int done = done_.load(std::memory_order_acquire); done <= row;
       done = done_.load(std::memory_order_acquire)) {
    done_.wait(done, std::memory_order_acquire);
  }
}

void OrderedDraws::Release() {
  released_.fetch_add(1, std::memory_order_acq_rel);
  released_.notify_all();
}

}  // namespace client_internal

template <typename T>
void UserInterface<T>::CheckKeyNP(const NPInfo& np) const {
  P().AssertValidNP(np);
  if (np.num_aux < 1) Fail("PrepareEvk: num_aux must be positive");
}

template <typename T>
void UserInterface<T>::PrepareEvk(int index, const NPInfo& np,
                                  const DeviceVector<T>& encryption_secret,
                                  const DeviceVector<T>& target_secret, SecretId id,
                                  const SecretDescriptor& descriptor, const std::string& name) {
  // The log2 sums, the budget check and the headroom record do not depend
  // on the caller's mode.
  const prng::DefaultFloatEnvironmentScope default_environment;
  const Parameter<T>& p = P();
  CheckKeyNP(np);

  const int n = p.degree_;
  const int max_main = p.GetMaxNumMain();
  const int max_ter = p.GetMaxNumTer();
  const int max_q = p.GetMaxNumQ();
  const int num_q = np.GetNumQ();
  const int alpha = np.num_aux;
  const int beta = (num_q + alpha - 1) / alpha;
  const int t0 = max_ter - np.num_ter;

  // A secret is either over the whole pool (its prepared form) or exactly
  // over np's limbs.
  const int64_t full_words = static_cast<int64_t>(max_q + p.GetMaxNumAux()) * n;
  const int64_t np_words = static_cast<int64_t>(np.GetNumTotal()) * n;
  const auto place = [&](const DeviceVector<T>& s, const char* message) {
    const int64_t size = static_cast<int64_t>(s.size());
    if (size == full_words) {
      return SecretPlacement{static_cast<int64_t>(t0) * n, (max_main - np.num_main) * n};
    }
    if (size == np_words) return SecretPlacement{0, 0};
    Fail(message);
  };
  const SecretPlacement enc =
      place(encryption_secret, "PrepareEvk: encryption secret is not sized correctly");
  const SecretPlacement tgt =
      place(target_secret, "PrepareEvk: target secret is not sized correctly");

  // factor_j = P mod q_j in Montgomery form, P the product of the first alpha
  // aux primes of the pool.
  std::vector<T> factors(static_cast<size_t>(num_q));
  double log_q = 0;
  for (int j = 0; j < num_q; ++j) {
    const T q = full_primes_[static_cast<size_t>(t0 + j)];
    log_q += std::log2(static_cast<double>(q));
    T m = 1;
    for (int k = 0; k < alpha; ++k) {
      m = MulMod<T>(m, full_primes_[static_cast<size_t>(max_q + k)] % q, q);
    }
    factors[static_cast<size_t>(j)] = ToMontgomery<T>(m, q);
  }
  double log_p = 0;
  for (int k = 0; k < alpha; ++k) {
    log_p += std::log2(static_cast<double>(full_primes_[static_cast<size_t>(max_q + k)]));
  }
  const double log_pq = log_q + log_p;

  const double budget = descriptor.max_log_pq;
  const int level = p.NPToLevelNoFail(np);
  const std::string where =
      level >= 0 ? fmt::format("level {}", level)
                 : fmt::format("prime layout ({} main, {} terminal)", np.num_main, np.num_ter);
  const std::string message = fmt::format(
      "KSK modulus too large: key for {} on {} at {} uses logPQ = {:.2f} bits > budget {:.2f} "
      "bits of its {} encryption secret (h = {}) (num_q = {}, num_aux = {}, beta = {})",
      name, client_internal::RingLabel(p.BootSecret().ring), where, log_pq, budget,
      client_internal::RingLabel(descriptor.ring), descriptor.hamming_weight, num_q, alpha, beta);
  if (budget < log_pq) Fail(message);

  // Strictly less headroom replaces the record; the first key always does.
  if (tightest_budget_ - tightest_log_pq_ > budget - log_pq) {
    tightest_log_pq_ = log_pq;
    tightest_budget_ = budget;
    tightest_key_ = std::to_string(index);
  }

  const T* primes = p.GetPrimesPtr(np);
  const auto* inv_primes = p.GetInvPrimesPtr(np);

  // The new key replaces the stored one. A key remade with the same rows
  // takes over the old rows' buffers (every word is rewritten below), so
  // regenerating keys does not fault in fresh memory.
  const EvkIndex key_index{index, id};
  EvaluationKey<T> made = context_->NewEvaluationKey(np, 0);
  const auto old = evk_map_.find(key_index);
  if (old != evk_map_.end()) {
    EvaluationKey<T>& stored = old->second;
    const bool same_rows =
        static_cast<int>(stored.bx_.size()) == beta && stored.ax_.size() == stored.bx_.size() &&
        std::all_of(stored.bx_.begin(), stored.bx_.end(),
                    [&](const DeviceVector<T>& b) { return int64_t(b.size()) == np_words; }) &&
        std::all_of(stored.ax_.begin(), stored.ax_.end(),
                    [&](const DeviceVector<T>& a) { return int64_t(a.size()) == np_words; });
    if (same_rows) {
      made.bx_ = std::move(stored.bx_);
      made.ax_ = std::move(stored.ax_);
    }
    evk_map_.erase(old);
  }
  if (made.bx_.empty()) made = context_->NewEvaluationKey(np, beta);
  made.seed_.assign(static_cast<size_t>(beta), std::nullopt);
  EvaluationKey<T>& key = evk_map_.emplace(key_index, std::move(made)).first->second;
  key.SetSecretId(id);
  key.SetSecretAction(1);

  // Fresh randomness is drawn in row order (every row's seed from the device
  // on this thread, then every row's error from the error stream), so the
  // rows do not depend on how the rest of the work is spread over threads.
  const prng::Backend backend = seeded_ ? backend_ : prng::kShake128;
  std::vector<prng::Seed> seeds(static_cast<size_t>(beta));
  std::vector<std::vector<int32_t>> errors(static_cast<size_t>(beta));
  for (int i = 0; i < beta; ++i) {
    const size_t row = static_cast<size_t>(i);
    seeds[row] = client_internal::GenerateSeed();
    if (seeded_) {
      key.seed_[row] = prng::SeedInfo{seeds[row], backend};
    } else {
      key.seed_[row].reset();
    }
  }
  // The errors follow in row order on a thread of their own while the rows
  // are made (the draws, of the one stream, are the serial part), each as
  // DrawErrorCoefficients gives it. The thread stays at most `lead` rows
  // ahead of the rows not yet finished: enough that a worker claiming a row
  // seldom waits, and the errors held stay a few rows' worth. The last limb
  // made of a row wipes and frees its error.
  const int workers = client_internal::KeyRowWorkers(prng::HardwareThreads());
  const int total = np.GetNumTotal();
  const int lead = total > 0 ? workers + 2 : beta;
  client_internal::OrderedDraws error_draws(
      beta, lead, [&](int i) { errors[static_cast<size_t>(i)] = DrawErrorCoefficients(); });
  const std::unique_ptr<std::atomic<int>[]> limbs_made(
      new std::atomic<int>[static_cast<size_t>(beta)]);
  for (int i = 0; i < beta; ++i) limbs_made[static_cast<size_t>(i)].store(0);
  const auto error_of = [&](int i) -> const int32_t* {
    error_draws.WaitFor(i);
    return errors[static_cast<size_t>(i)].data();
  };
  const auto limb_made = [&](int i) {
    const size_t row = static_cast<size_t>(i);
    if (limbs_made[row].fetch_add(1, std::memory_order_acq_rel) + 1 == total) {
      prng::WipeBytes(errors[row].data(), errors[row].size() * sizeof(int32_t));
      std::vector<int32_t>().swap(errors[row]);
      error_draws.Release();
    }
  };

  // The encryption secret's limb j (its aux limbs lie aux_offset words past
  // their place in np's layout) and the target secret's Q limb j.
  const T* enc_data = encryption_secret.data() + enc.offset;
  const T* tgt_data = target_secret.data() + tgt.offset;
  const auto limb_offset = [n](int j) { return static_cast<int64_t>(j) * n; };

  // Limb j of row i, once a_ij is expanded: e_ij into the worker's one-limb
  // scratch, its transform, then b_ij = e_ij - a_ij * s_enc_j, plus
  // (P mod q_j) * s_tgt_j on the limbs of digit i, written straight into
  // the row.
  // With a SHAKE stream each limb of a_i is expanded by the worker that
  // makes it, just before it is read (the words are those of the whole row's
  // expansion), and the workers share out the limbs of every row; the other
  // streams expand the row first.
  const bool by_limb = backend == prng::kShake128 || backend == prng::kShake256;
  const NTTHandler<T>& ntt = context_->GetNtt();
  const auto make_limb = [&](int i, int j, T* scratch) {
    const size_t row = static_cast<size_t>(i);
    const T q = primes[j];
    if (by_limb) {
      client_ops_.SampleSeededLimbs(key.ax_[row].data() + limb_offset(j), primes + j, j, 1, n,
                                    seeds[row], backend, 1);
    }
    client_ops_.ErrorResiduesLimb(scratch, error_of(i), q);
    ntt.NTTLimb(scratch, q, true);
    const T* s_enc = enc_data + limb_offset(j) + (j >= num_q ? enc.aux_offset : 0);
    const bool in_digit = j >= i * alpha && j < std::min(num_q, (i + 1) * alpha);
    client_ops_.KeyRowLimb(key.bx_[row].data() + limb_offset(j), scratch,
                           key.ax_[row].data() + limb_offset(j), s_enc,
                           in_digit ? tgt_data + limb_offset(j) : nullptr,
                           in_digit ? factors[static_cast<size_t>(j)] : T{0}, q, inv_primes[j]);
    limb_made(i);
  };

  // A worker on every CPU this thread may run on (the error draws share
  // them), no worker starting threads of its own; every word is a function of
  // its row's seed and error and the secrets only, so the key does not depend
  // on the worker count. Scratch: one limb per worker, wiped before it is
  // freed.
  SensitiveBuffer<std::vector<T>> scratch(static_cast<size_t>(workers) * static_cast<size_t>(n));
  const std::function<void(int, int)> expand_row = [&](int i, int threads) {
    const size_t row = static_cast<size_t>(i);
    client_ops_.SampleSeededPolynomial(key.ax_[row].data(), primes, total, n, seeds[row], backend,
                                       threads);
  };
  client_internal::ForEachKeyRowLimb(
      beta, total, workers, by_limb ? nullptr : expand_row,
      [&](int i, int j, int w) { make_limb(i, j, scratch.data() + limb_offset(w)); });
  error_draws.WaitFor(beta - 1);
  // Rows of no limb (a key without limbs) leave their errors behind.
  for (std::vector<int32_t>& error : errors) {
    if (!error.empty()) prng::WipeBytes(error.data(), error.size() * sizeof(int32_t));
  }
}

template <typename T>
void UserInterface<T>::PrepareMultiplicationKey(int index, const NPInfo& np) {
  CheckKeyNP(np);
  const Parameter<T>& p = P();
  const SecretId id = p.NativeSecretId();
  const Secret<T>& s = main_secrets_.at(id);
  const int k = p.GetMaxNumTer() - np.num_ter;
  Secret<T> squared = context_->NewSecret(np);
  std::vector<DvView<T>> squared_dst{squared.View(0)};
  context_->GetElementWise().Mult(squared_dst, np, {MainSecretConstView(id, k)},
                                  {MainSecretConstView(id, k)});
  PrepareEvk(index, np, s.Buffer(), squared.Buffer(), id, p.GetSecret(id), "multiplication");
}

template <typename T>
void UserInterface<T>::PrepareConjugationKey(int index, const NPInfo& np) {
  CheckKeyNP(np);
  const Parameter<T>& p = P();
  const SecretId id = p.NativeSecretId();
  const Secret<T>& s = main_secrets_.at(id);
  const int k = p.GetMaxNumTer() - np.num_ter;
  Secret<T> conjugated = context_->NewSecret(np);
  std::vector<DvView<T>> conjugated_dst{conjugated.View(0)};
  context_->GetElementWise().Permute(conjugated_dst, np, -1, {MainSecretConstView(id, k)});
  PrepareEvk(index, np, conjugated.Buffer(), s.Buffer(), id, p.GetSecret(id), "conjugation");
}

template <typename T>
bool UserInterface<T>::SkipRotationMaker(int index, int rotation, const NPInfo& np,
                                         bool regenerate) const {
  const Parameter<T>& p = P();
  const std::string message = fmt::format("Invalid rotation index {}", rotation);
  if (rotation < 1 || rotation >= p.GetMaxNumSlots()) Fail(message);
  if (regenerate) return false;
  const auto it = evk_map_.find(EvkIndex{index, p.NativeSecretId()});
  return it != evk_map_.end() && np.IsSubsetOf(it->second.GetNP());
}

template <typename T>
void UserInterface<T>::PrepareRotationKeyForNP(int index, int rotation, const NPInfo& np,
                                               bool regenerate) {
  CheckKeyNP(np);
  if (SkipRotationMaker(index, rotation, np, regenerate)) return;
  const Parameter<T>& p = P();
  const SecretId id = p.NativeSecretId();
  const Secret<T>& s = main_secrets_.at(id);
  const int k = p.GetMaxNumTer() - np.num_ter;
  // The inverse automorphism: factor 5^(S - rotation) undoes 5^rotation.
  Secret<T> rotated = context_->NewSecret(np);
  std::vector<DvView<T>> rotated_dst{rotated.View(0)};
  context_->GetElementWise().Permute(rotated_dst, np, p.GetMaxNumSlots() - rotation,
                                     {MainSecretConstView(id, k)});
  PrepareEvk(index, np, rotated.Buffer(), s.Buffer(), id, p.GetSecret(id),
             fmt::format("rotation {}", rotation));
}

template <typename T>
void UserInterface<T>::PrepareRotatedMultiplicationKeyForNP(int index, int rotation,
                                                            const NPInfo& np, bool regenerate) {
  CheckKeyNP(np);
  if (SkipRotationMaker(index, rotation, np, regenerate)) return;
  const Parameter<T>& p = P();
  const SecretId id = p.NativeSecretId();
  const int k = p.GetMaxNumTer() - np.num_ter;
  Secret<T> rotated = context_->NewSecret(np);
  Secret<T> squared = context_->NewSecret(np);
  std::vector<DvView<T>> rotated_dst{rotated.View(0)};
  context_->GetElementWise().Permute(rotated_dst, np, p.GetMaxNumSlots() - rotation,
                                     {MainSecretConstView(id, k)});
  std::vector<DvView<T>> squared_dst{squared.View(0)};
  context_->GetElementWise().Mult(squared_dst, np, {MainSecretConstView(id, k)},
                                  {MainSecretConstView(id, k)});
  PrepareEvk(index, np, rotated.Buffer(), squared.Buffer(), id, p.GetSecret(id),
             fmt::format("multiplication with rotation {}", rotation));
}

template <typename T>
void UserInterface<T>::PrepareBasicEvks() {
  const Parameter<T>& p = P();
  const bool sparse = p.IsUsingSparseSecretEncapsulation();
  if (sparse && !HasSecret(p.SparseSecretId())) PrepareMainSecret(p.SparseSecretId());

  const SecretId native = p.NativeSecretId();
  const int max_main = p.DefaultKeyMaxMain(native);
  if (max_main >= 0) {
    const KeySwitchConfig config = p.DefaultKeySwitchConfigForMain(max_main, native);
    const NPInfo np(config.num_main, config.num_ter, config.num_aux);
    PrepareMultiplicationKey(EvkMap<T>::kMultiplicationKeyIndex, np);
    if (!p.IsConjugateInvariant()) PrepareConjugationKey(EvkMap<T>::kConjugationKeyIndex, np);
  }
  if (sparse) PrepareDenseSparseKeys();
}

template <typename T>
void UserInterface<T>::RegenerateSwitchingKeys(SecretId id) {
  if (id != P().NativeSecretId()) Fail("RegenerateSwitchingKeys: unknown secret handle");
  PrepareBasicEvks();
}

template <typename T>
NPInfo UserInterface<T>::GetNPForEvk(int level) const {
  const Parameter<T>& p = P();
  if (level < -1 || level > p.max_level_) {
    Fail(fmt::format("GetNPForEvk: level {} is not between -1 and {}", level, p.max_level_));
  }
  if (level == -1) return p.LevelToNP(-1, p.GetSSENumAux());
  const SecretId native = p.NativeSecretId();
  const int needed = p.MaxMainUpToLevel(level);
  const int allowed = p.DefaultKeyMaxMain(native);
  const std::string message =
      fmt::format("GetNPForEvk: level {} needs {} main primes but the default-key budget allows {}",
                  level, needed, allowed);
  if (needed > allowed) Fail(message);
  const KeySwitchConfig config = p.DefaultKeySwitchConfigForMain(needed, native);
  return NPInfo(config.num_main, config.num_ter, config.num_aux);
}

// The class is instantiated in UserInterface.cpp; these members are defined
// here.
#define TALVORN_INSTANTIATE_SWITCHING_KEYS(T)                                                   \
  template void UserInterface<T>::CheckKeyNP(const NPInfo&) const;                              \
  template void UserInterface<T>::PrepareEvk(int, const NPInfo&, const DeviceVector<T>&,        \
                                             const DeviceVector<T>&, SecretId,                  \
                                             const SecretDescriptor&, const std::string&);      \
  template void UserInterface<T>::PrepareMultiplicationKey(int, const NPInfo&);                 \
  template void UserInterface<T>::PrepareConjugationKey(int, const NPInfo&);                    \
  template bool UserInterface<T>::SkipRotationMaker(int, int, const NPInfo&, bool) const;       \
  template void UserInterface<T>::PrepareRotationKeyForNP(int, int, const NPInfo&, bool);       \
  template void UserInterface<T>::PrepareRotatedMultiplicationKeyForNP(int, int, const NPInfo&, \
                                                                       bool);                   \
  template void UserInterface<T>::PrepareBasicEvks();                                           \
  template void UserInterface<T>::RegenerateSwitchingKeys(SecretId);                            \
  template NPInfo UserInterface<T>::GetNPForEvk(int) const;

TALVORN_INSTANTIATE_SWITCHING_KEYS(uint32_t)
TALVORN_INSTANTIATE_SWITCHING_KEYS(uint64_t)

}  // namespace talvorn
