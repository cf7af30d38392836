/*
 * Builds and serves one parameter set for one ring over the word type T. The constructor checks
 * the degree, ring type, scale, every prime and the level table, registers the dense secret and
 * its sparse companion, and derives the Galois factors, the table order of Q with its inverses,
 * the short base, the scale chain and the log2 prefix sums. Level and NP lookups, the secret
 * setters and the key-switch sizing queries read only that stored state, and the sizing sums run
 * inside a default-environment scope. Prime tables are built per space on first use under a
 * per-slot lock, freed by the destructor, and handed out as windows by the pointer getters.
 */
#include "talvorn/core/Parameter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "talvorn/core/BigInt_tommath.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/PrimeUtil.h"
#include "talvorn/core/Scale.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"

namespace talvorn {
namespace {

// The sparse companion every set registers beside its dense secret.
constexpr int kSparseCompanionWeight = 32;
// Budget the sparse companion is registered with; SetMaxLogPQ rewrites only the residual and
// native descriptors, so the companion keeps this value.
constexpr double kSparseCompanionBudget = 120.0;

// Strict order of (num_main, num_ter) pairs: fewer Q primes first, then fewer
// main primes. Only equal pairs are equivalent.
bool CompareNPPair(const std::pair<int, int>& a, const std::pair<int, int>& b) {
  // Summed in int64_t so two large counts cannot overflow int; e.g. (3, 1) and (2, 2) both total
  // 4, so (2, 2) sorts first for its smaller main count.
  const int64_t total_a = int64_t{a.first} + a.second;
  const int64_t total_b = int64_t{b.first} + b.second;
  return total_a < total_b || (total_a == total_b && a.first < b.first);
}

template <typename T>
bool InPool(int count, const std::vector<T>& pool) {
  // A count equal to the pool size is accepted and selects the whole pool.
  return count >= 0 && static_cast<uint64_t>(count) <= pool.size();
}

// Entry j = sum of log2(pool[i]) for i < j, each prime converted to double.
template <typename T>
std::vector<double> Log2Prefix(const std::vector<T>& pool) {
  // prefix[0] is 0, so prefix[k] is log2 of the product of the first k primes for every k up to
  // the pool size; e.g. pool {3, 5} gives about {0, 1.585, 3.907}.
  std::vector<double> prefix(pool.size() + 1, 0.0);
  for (size_t j = 0; j < pool.size(); ++j) {
    prefix[j + 1] = prefix[j] + std::log2(static_cast<double>(pool[j]));
  }
  return prefix;
}

// Appends to out a null entry, then for i = 1..q.size() a block holding
// q[0..i) followed by aux. On a throw, out holds every block made so far.
template <typename W>
void AppendWindowBlocks(int space, const std::vector<W>& q, const std::vector<W>& aux,
                        std::vector<void*>& out) {
  std::vector<W> words;
  words.reserve(q.size() + aux.size());
  // Entry 0 stays null so that entry i holds exactly i Q primes followed by every aux prime; e.g.
  // q = {q0, q1} and aux = {a} give null, {q0, a}, {q0, q1, a}.
  out.push_back(nullptr);
  for (size_t i = 1; i <= q.size(); ++i) {
    words.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(i));
    words.insert(words.end(), aux.begin(), aux.end());
    out.push_back(nullptr);  // reserve the slot first, so a throw leaks nothing
    out.back() = PrimeTableAlloc(space, words.data(), words.size() * sizeof(W));
  }
}

void ReleaseBlocks(int space, std::vector<void*>& blocks) {
  // Passes every slot, the null first entry included, to PrimeTableFree, then clears the list so a
  // second release frees nothing again.
  for (void* block : blocks) PrimeTableFree(space, block);
  blocks.clear();
}

void ReleaseTables(int space, PrimeTables& tables) {
  ReleaseBlocks(space, tables.primes);
  ReleaseBlocks(space, tables.inv_primes);
}

}  // namespace

// The order of steps matters: the secrets are registered before BootSecret supplies the ring type
// for the root order, the primes are checked before the basis is built, and CheckLevelTable runs
// before level_configs_[0] is read for the short base and before BuildScaleChain walks the table.
template <typename T>
Parameter<T>::Parameter(int log_degree, double scale, int max_residual_level,
                        std::vector<std::pair<int, int>> level_configs, const std::vector<T>& main,
                        const std::vector<T>& aux, const std::vector<T>& terminal,
                        const std::pair<int, int>& additional_base, int default_num_aux,
                        RingType ring_type)
    : short_base_(0, 0, 0) {
  // The budgets, the scale chain and the log2 sums are the same bits
  // whatever floating-point mode the caller runs in.
  const prng::DefaultFloatEnvironmentScope default_environment;
  // Keeps 1 << log_degree within int and the root order at most 2^28.
  if (log_degree < 1 || log_degree > 26) {
    Fail("Parameter: log_degree must be between 1 and 26");
  }
  CheckRingType("Parameter", ring_type);
  log_degree_ = log_degree;
  degree_ = 1 << log_degree;

  const int num_main = static_cast<int>(main.size());
  const int num_ter = static_cast<int>(terminal.size());
  const int num_aux = static_cast<int>(aux.size());
  // A negative default_num_aux selects every aux prime; e.g. -1 with three aux primes gives k = 3,
  // so k is never negative. A k of 0 fails here, one above the aux pool after the scale chain is
  // built.
  const int k = default_num_aux >= 0 ? default_num_aux : num_aux;
  if (k == 0) Fail("Parameter: at least one auxiliary prime is required");

  // Every level's scale derives from this one; a scale outside the range
  // would only surface as wrong decodings.
  CheckScale("Parameter: base scale", scale);
  max_num_q_ = num_main + num_ter;
  base_scale_ = scale;
  // Ceiling of Q primes over k; e.g. 7 Q primes and k = 3 give (7 + 2) / 3 = 3 digits.
  default_num_digits_ =
      static_cast<int>((static_cast<unsigned>(max_num_q_) + static_cast<unsigned>(k) - 1u) /
                       static_cast<unsigned>(k));
  max_num_aux_ = num_aux;
  max_residual_level_ = max_residual_level;
  default_num_aux_ = k;
  max_level_ = static_cast<int>(level_configs.size()) - 1;

  main_primes_ = main;
  terminal_primes_ = terminal;
  aux_primes_ = aux;
  level_configs_ = std::move(level_configs);
  additional_base_ = additional_base;
  level_specific_ks_ = true;
  // Starts at the kernel limit; SetMaxKeySwitchAux may later set any value from 1 to that limit.
  max_key_switch_aux_ = key_switch_aux_kernel_limit_;
  // -1 marks each id unset until RegisterSecret returns it, so CheckSecret refuses any earlier
  // read.
  residual_secret_id_ = native_secret_id_ = sparse_secret_id_ = -1;

  const RingId ring{ring_type, degree_};
  // The native budget scales with N: 1730 bits at N = 2^16.
  const double native_budget = (static_cast<double>(degree_) * 0x1p-16) * 1730.0;
  const int dense_weight = degree_ / 2;
  // At N = 64 the companion would have the dense secret's ring and weight:
  // the same secret under a second budget. A set keeps the two distinct, so
  // that degree is refused before either is registered.
  if (dense_weight == kSparseCompanionWeight) {
    Fail(fmt::format(
        "Parameter: log_degree {} is not supported: the dense secret's Hamming weight N/2 = {} "
        "equals the sparse companion's {}, so the companion would be no distinct secret",
        log_degree, dense_weight, kSparseCompanionWeight));
  }
  // RegisterSecret returns the existing id for the same ring and weight, so the test below catches
  // a companion that collapsed onto the dense secret. The residual id starts as the native one.
  native_secret_id_ = RegisterSecret({ring, dense_weight, native_budget});
  residual_secret_id_ = native_secret_id_;
  sparse_secret_id_ = RegisterSecret({ring, kSparseCompanionWeight, kSparseCompanionBudget});
  if (sparse_secret_id_ == native_secret_id_) {
    Fail("Parameter: the sparse companion must be a distinct secret");
  }

  CheckSecret(native_secret_id_);
  // 2N for a standard ring and 4N for a conjugate-invariant one; e.g. log_degree 16 on a standard
  // ring gives 2^17.
  const uint64_t root_order = uint64_t{BootSecret().ring.type == kConjugateInvariant ? 4u : 2u}
                              << log_degree_;
  // One set across all three pools, so a prime repeated within or between pools fails.
  std::unordered_set<T> seen;
  seen.reserve(main.size() + aux.size() + terminal.size());
  for (T p : main_primes_) CheckPrime(p, root_order, seen);
  for (T p : aux_primes_) CheckPrime(p, root_order, seen);
  for (T p : terminal_primes_) CheckPrime(p, root_order, seen);

  basis_ =
      std::make_shared<const ParameterBasis<T>>(ring, main_primes_, terminal_primes_, aux_primes_);
  CheckLevelTable();

  // Galois factors 5^i mod M; M <= 2^28, so 5 * entry stays below 2^31.
  const int slots = GetMaxNumSlots();
  const int m = static_cast<int>(root_order);
  // Entry i is galois_number_^i mod m, each from the previous by one multiply and reduce; e.g. a
  // factor of 5 with m = 16 gives 1, 5, 9, 13 for the first four entries.
  galois_factors_.assign(static_cast<size_t>(slots) + 1, 1);
  for (int i = 1; i < slots; ++i) {
    galois_factors_[i] = (galois_factors_[i - 1] * galois_number_) % m;
  }

  // Terminal primes last to first, then main primes in order; e.g. terminal {t0, t1} and main {m0}
  // give {t1, t0, m0}.
  q_primes_.assign(terminal_primes_.rbegin(), terminal_primes_.rend());
  q_primes_.insert(q_primes_.end(), main_primes_.begin(), main_primes_.end());
  inv_q_primes_.reserve(q_primes_.size());
  // One InvModBase value per prime in the same order, so the inverse tables line up with the prime
  // tables.
  for (T q : q_primes_) inv_q_primes_.push_back(primeutil::InvModBase(q));
  inv_aux_primes_.reserve(aux_primes_.size());
  for (T a : aux_primes_) inv_aux_primes_.push_back(primeutil::InvModBase(a));

  const int spaces = PrimeTableSpaceCount();
  if (spaces < 1) Fail("PrimeTableSpaceCount must be positive");
  // One table pointer and one build slot per space, all empty until TablesFor builds that space.
  prime_tables_.resize(static_cast<size_t>(spaces));
  prime_table_slots_ = std::make_unique<PrimeTableSlot[]>(static_cast<size_t>(spaces));

  // The short base is level 0 minus the additional base, with as many aux primes as its Q primes;
  // e.g. level 0 = (3, 1) and additional (1, 0) give (2, 1, 3), which passes only when k >= 3.
  const auto [m0, t0] = level_configs_[0];
  const auto [am, at] = additional_base_;
  short_base_.num_main = m0 - am;
  short_base_.num_ter = t0 - at;
  short_base_.num_aux = short_base_.num_main + short_base_.num_ter;
  if (am < 0 || at < 0 || short_base_.num_main < 0 || short_base_.num_ter < 0 ||
      short_base_.num_aux > k) {
    Fail("Invalid additional base configuration");
  }

  BuildScaleChain();

  if (k < 1 || k > num_aux) Fail("Invalid default number of aux primes");

  // Read by the sizing queries; each vector has one entry more than its pool.
  log2_ter_prefix_ = Log2Prefix(terminal_primes_);
  log2_main_prefix_ = Log2Prefix(main_primes_);
  log2_aux_prefix_ = Log2Prefix(aux_primes_);
}

template <typename T>
Parameter<T>::~Parameter() {
  for (size_t space = 0; space < prime_tables_.size(); ++space) {
    if (prime_tables_[space]) ReleaseTables(static_cast<int>(space), *prime_tables_[space]);
  }
}

template <typename T>
void Parameter<T>::CheckPrime(T p, uint64_t root_order, std::unordered_set<T>& seen) const {
  // p must fit in 8 x word_size_ - 1 bits, leaving the top bit clear.
  if (p >> (8 * word_size_ - 1) != 0) Fail("Max prime is too large for the word size");
  // p = 1 mod root_order gives p a root of unity of that order; the cheap tests run before the
  // primality test.
  if (p <= 2 || uint64_t{p} % root_order != 1) Fail("Prime is not NTT-friendly");
  if (!seen.insert(p).second) Fail("Parameter: duplicate prime across modulus pools");
  if (!BigInt::IsPrime(uint64_t{p})) Fail("Parameter: modulus is not prime");
}

template <typename T>
void Parameter<T>::CheckLevelTable() const {
  if (level_configs_.empty()) Fail("Parameter: level configuration must not be empty");
  // Each level must sort strictly after the previous one under CompareNPPair, the first after
  // kZeroPair; e.g. (1, 0), (1, 1), (2, 0) pass, while a repeated pair or (2, 0) then (1, 1)
  // fails. This strict order lets NPToLevelNoFail binary-search the table.
  std::pair<int, int> previous = kZeroPair;
  for (size_t i = 0; i < level_configs_.size(); ++i) {
    const auto [m, t] = level_configs_[i];
    if (!InPool(m, main_primes_)) {
      Fail(fmt::format("Invalid number of main primes ({}) at level {}", m, i));
    }
    if (!InPool(t, terminal_primes_)) {
      Fail(fmt::format("Invalid number of terminal primes ({}) at level {}", t, i));
    }
    if (!CompareNPPair(previous, level_configs_[i])) {
      Fail(fmt::format("Invalid level configuration at level {}", i));
    }
    previous = level_configs_[i];
  }
}

template <typename T>
void Parameter<T>::BuildScaleChain() {
  const size_t levels = static_cast<size_t>(max_level_) + 1;
  scales_.assign(levels, 0.0);
  rescale_prime_prods_.assign(levels, 0.0);
  scales_[0] = base_scale_;
  // Multiplies pool[from..to) into num when the level gains them, into den
  // when it loses them.
  auto account = [](const std::vector<T>& pool, int lower, int upper, double& num, double& den) {
    // Only one loop runs: a higher count walks the gained primes pool[lower, upper), a lower one
    // the lost primes pool[upper, lower).
    for (int i = lower; i < upper; ++i) num *= static_cast<double>(pool[i]);
    for (int i = upper; i < lower; ++i) den *= static_cast<double>(pool[i]);
  };
  for (size_t j = 0; j + 1 < levels; ++j) {
    const auto [lm, lt] = level_configs_[j];
    const auto [hm, ht] = level_configs_[j + 1];
    double num = 1.0, den = 1.0;
    account(terminal_primes_, lt, ht, num, den);
    account(main_primes_, lm, hm, num, den);
    // Level j + 1's scale is the geometric mean of level j's scale and the gained-over-lost
    // product; e.g. scale 2^40 and one gained main prime near 2^50 give about 2^45.
    rescale_prime_prods_[j + 1] = num / den;
    scales_[j + 1] = std::sqrt((num / den) * scales_[j]);
  }
}

// ---------------------------------------------------------------------------
// Levels and scales

template <typename T>
NPInfo Parameter<T>::LevelToNP(int level, int num_aux) const {
  // Level -1 names the short base, whose own aux count bounds num_aux; e.g. short base (2, 1, 3)
  // and num_aux 2 give NPInfo(2, 1, 2).
  if (num_aux < 0 || num_aux > max_num_aux_) Fail("Invalid number of aux primes (level)");
  if (level == -1) {
    if (num_aux > short_base_.num_aux) Fail("Invalid number of aux primes for short base");
    return NPInfo(short_base_.num_main, short_base_.num_ter, num_aux);
  }
  // A negative level wraps to a huge index, so at() throws for it as well.
  const auto& [m, t] = level_configs_.at(static_cast<size_t>(level));
  return NPInfo(m, t, num_aux);
}

template <typename T>
int Parameter<T>::NPToLevelNoFail(const NPInfo& np) const {
  // The aux count is ignored for levels but bounded for the short base; at most one level can
  // match, and a pair that is both a level and the short base returns the level.
  const std::pair<int, int> key{np.num_main, np.num_ter};
  const auto range =
      std::equal_range(level_configs_.begin(), level_configs_.end(), key, CompareNPPair);
  if (range.first != range.second) {
    return static_cast<int>(range.first - level_configs_.begin());
  }
  if (np.num_main == short_base_.num_main && np.num_ter == short_base_.num_ter &&
      np.num_aux <= short_base_.num_aux) {
    return -1;
  }
  return kLevelUnknown;
}

template <typename T>
int Parameter<T>::NPToLevel(const NPInfo& np) const {
  const int level = NPToLevelNoFail(np);
  if (level == kLevelUnknown) Fail("NPInfo not found");
  return level;
}

template <typename T>
double Parameter<T>::GetScale(int level) const {
  if (level == -1) return scales_[0];
  if (level < -1 || level > max_level_) Fail("GetScale: Invalid level");
  return scales_[level];
}

template <typename T>
double Parameter<T>::GetRescalePrimeProd(int level) const {
  // Level 0 has no previous level, so its entry holds no product.
  if (level < 1 || level > max_level_) Fail("GetRescalePrimeProd: Invalid level");
  return rescale_prime_prods_[level];
}

// ---------------------------------------------------------------------------
// Secrets

template <typename T>
SecretId Parameter<T>::RegisterSecret(const SecretDescriptor& d) {
  // Linear search on ring and Hamming weight: a match returns its old id, and a match with another
  // budget fails, so each pair has one id. Budgets compare with ==, so a NaN never matches.
  for (size_t i = 0; i < secrets_.size(); ++i) {
    const SecretDescriptor& s = secrets_[i];
    if (s.ring == d.ring && s.hamming_weight == d.hamming_weight) {
      if (!(s.max_log_pq == d.max_log_pq)) {
        Fail(
            "RegisterSecret: an identical secret (same ring and Hamming weight) is "
            "already registered with a different max_log_pq");
      }
      return static_cast<SecretId>(i);
    }
  }
  secrets_.push_back(d);
  return static_cast<SecretId>(secrets_.size() - 1);
}

template <typename T>
void Parameter<T>::CheckSecret(SecretId id) const {
  if (id < 0) Fail("CheckSecret: unset secret handle (untagged container?)");
  if (static_cast<size_t>(id) >= secrets_.size()) {
    Fail("CheckSecret: the handle does not index this parameter set's descriptor list");
  }
}

template <typename T>
const SecretDescriptor& Parameter<T>::GetSecret(SecretId id) const {
  CheckSecret(id);
  return secrets_[id];
}

template <typename T>
double Parameter<T>::GetMaxLogPQ(SecretId id) const {
  return GetSecret(id).max_log_pq;
}

template <typename T>
const SecretDescriptor& Parameter<T>::ResidualSecret() const {
  return GetSecret(residual_secret_id_);
}

template <typename T>
const SecretDescriptor& Parameter<T>::BootSecret() const {
  return GetSecret(native_secret_id_);
}

template <typename T>
RingType Parameter<T>::GetRingType() const {
  return BootSecret().ring.type;
}

template <typename T>
bool Parameter<T>::IsConjugateInvariant() const {
  return GetRingType() == kConjugateInvariant;
}

template <typename T>
int Parameter<T>::GetMaxNumSlots() const {
  return IsConjugateInvariant() ? degree_ : degree_ / 2;
}

template <typename T>
int Parameter<T>::LogNthRoot() const {
  return log_degree_ + (IsConjugateInvariant() ? 2 : 1);
}

template <typename T>
int Parameter<T>::GetDenseHammingWeight() const {
  return BootSecret().hamming_weight;
}

template <typename T>
int Parameter<T>::GetSparseHammingWeight() const {
  return GetSecret(sparse_secret_id_).hamming_weight;
}

template <typename T>
bool Parameter<T>::IsUsingSparseSecretEncapsulation() const {
  return GetSparseHammingWeight() < GetDenseHammingWeight();
}

// ---------------------------------------------------------------------------
// Settings

template <typename T>
void Parameter<T>::SetMaxLogPQ(double budget) {
  // A denormal budget is positive here also for a caller that reads it as 0.
  const prng::DefaultFloatEnvironmentScope default_environment;
  // Written as !(budget > 0) so that NaN is refused too.
  if (!(budget > 0)) Fail("SetMaxLogPQ: budget must be positive");
  // An unbounded budget would admit keys of any modulus.
  if (std::isinf(budget)) Fail(fmt::format("SetMaxLogPQ: budget {} must be finite", budget));
  CheckSecret(residual_secret_id_);
  // As the constructor sets them, residual and native are one id, so one descriptor is written
  // twice.
  secrets_[residual_secret_id_].max_log_pq = budget;
  CheckSecret(native_secret_id_);
  secrets_[native_secret_id_].max_log_pq = budget;
}

template <typename T>
void Parameter<T>::SetDenseHammingWeight(int w) {
  // The sparse weight is the lower bound; e.g. a sparse weight of 32 on N = 2^16 allows 32 to
  // 65536.
  if (w < GetSparseHammingWeight() || w > degree_) {
    Fail(
        "SetDenseHammingWeight: Dense Hamming weight must be at least the sparse "
        "Hamming weight and at most the degree");
  }
  CheckSecret(residual_secret_id_);
  secrets_[residual_secret_id_].hamming_weight = w;
  CheckSecret(native_secret_id_);
  secrets_[native_secret_id_].hamming_weight = w;
}

template <typename T>
void Parameter<T>::SetSparseHammingWeight(int w) {
  // w equal to the dense weight passes, after which IsUsingSparseSecretEncapsulation returns
  // false.
  if (w <= 0 || w > GetDenseHammingWeight()) {
    Fail(
        "SetSparseHammingWeight: Sparse Hamming weight must be smaller than dense "
        "Hamming weight");
  }
  CheckSecret(sparse_secret_id_);
  secrets_[sparse_secret_id_].hamming_weight = w;
}

template <typename T>
void Parameter<T>::SetMaxKeySwitchAux(int v) {
  if (v < 1 || v > key_switch_aux_kernel_limit_) {
    Fail(
        fmt::format("SetMaxKeySwitchAux: value {} out of range [1, {}] (compiled kernel "
                    "ceiling; raise MAX_SRC_LEN in ModSwitch and "
                    "key_switch_aux_kernel_limit_ in Parameter to go higher)",
                    v, key_switch_aux_kernel_limit_));
  }
  max_key_switch_aux_ = v;
}

template <typename T>
int Parameter<T>::GetGaloisFactor(int i) const {
  if (i < 0 || i > GetMaxNumSlots()) Fail("GetGaloisFactor: Invalid Galois factor index");
  return galois_factors_[i];
}

// ---------------------------------------------------------------------------
// Key-switching sizing

// Every public sizing query opens one default-environment scope and runs its
// bodies inside it: their sums and comparisons are made in the default
// environment whatever mode the caller runs in.

template <typename T>
int Parameter<T>::OptimalNumAuxImpl(int nq, double logQ, double budget) const {
  const InDefaultEnvironment in_default;
  return OptimalNumAuxImpl(nq, logQ, budget, in_default);
}

template <typename T>
int Parameter<T>::OptimalNumAuxImpl(int nq, double logQ, double budget,
                                    const InDefaultEnvironment&) const {
  // cap is the tighter of the kernel ceiling and the aux pool; k fits when log2 of the first k aux
  // primes plus logQ stays within budget. If nq aux primes exceed Q by less than kMinLogPQMargin
  // bits, nq + 1 is tried first. Otherwise d counts digits up from 1; e.g. nq = 5 and cap = 3 skip
  // k = 5 and return 3 if it fits. With no fit, the capped default is returned.
  const int cap = std::min(max_key_switch_aux_, max_num_aux_);
  const int fallback = std::min(default_num_aux_, cap);
  auto fits = [&](int k) { return budget >= (log2_aux_prefix_.at(k) + logQ); };
  if (nq <= 0) return fallback;
  if (nq < cap && log2_aux_prefix_.at(nq) - logQ < kMinLogPQMargin && fits(nq + 1)) {
    return nq + 1;
  }
  // d digits of ceil(nq / d) primes each; the first hit has the fewest digits.
  for (int d = 1; d <= nq; ++d) {
    const int k = static_cast<int>((int64_t{nq} + d - 1) / d);
    if (k <= cap && fits(k)) return k;
  }
  return fallback;
}

template <typename T>
int Parameter<T>::OptimalNumAuxExact(int num_main, int num_ter, SecretId id) const {
  const InDefaultEnvironment in_default;
  return OptimalNumAuxExact(num_main, num_ter, id, in_default);
}

template <typename T>
int Parameter<T>::OptimalNumAuxExact(int num_main, int num_ter, SecretId id,
                                     const InDefaultEnvironment& in_default) const {
  if (!InPool(num_main, main_primes_) || !InPool(num_ter, terminal_primes_)) {
    Fail("OptimalNumAuxExact: invalid (num_main, num_ter)");
  }
  // log2 of the first num_ter terminal and num_main main primes, from the prefix sums.
  const double logQ = log2_ter_prefix_.at(num_ter) + log2_main_prefix_.at(num_main);
  return OptimalNumAuxImpl(num_main + num_ter, logQ, GetMaxLogPQ(id), in_default);
}

template <typename T>
int Parameter<T>::OptimalNumAuxForRelinExact(int level, SecretId id) const {
  const NPInfo np = LevelToNP(level, 0);
  return OptimalNumAuxExact(np.num_main, np.num_ter, id);
}

template <typename T>
int Parameter<T>::GetStDNumAux() const {
  return OptimalNumAuxExact(GetMaxNumMain(), GetMaxNumTer(), native_secret_id_);
}

template <typename T>
int Parameter<T>::DefaultKeyMaxMain(SecretId id) const {
  const InDefaultEnvironment in_default;
  return DefaultKeyMaxMain(id, in_default);
}

template <typename T>
int Parameter<T>::DefaultKeyMaxMain(SecretId id, const InDefaultEnvironment&) const {
  const double budget = GetMaxLogPQ(id);
  // Finds the largest n with every terminal prime, the first n main primes and default_num_aux_
  // aux primes within budget; -1 if terminal and aux alone exceed it, 0 if no main prime fits.
  // E.g. budget 100, base 60 and 30-bit main primes give n = 1.
  const double base = log2_ter_prefix_.at(GetMaxNumTer()) + log2_aux_prefix_.at(default_num_aux_);
  if (base > budget) return -1;
  for (int n = GetMaxNumMain(); n >= 1; --n) {
    if (!(log2_main_prefix_.at(n) + base > budget)) return n;  // NaN counts as fitting
  }
  return 0;
}

template <typename T>
int Parameter<T>::MaxMainUpToLevel(int level) const {
  // The pair order sorts by total first, so main counts need not grow with level and the maximum
  // over levels 0 to level is taken; e.g. levels (2, 0), (1, 2) give 2 at level 1.
  int most = level_configs_.at(0).first;
  for (int i = 1; i <= level; ++i) {
    most = std::max(most, level_configs_.at(static_cast<size_t>(i)).first);
  }
  return most;
}

template <typename T>
bool Parameter<T>::IsDefaultKeyApplicable(int level, SecretId id) const {
  const InDefaultEnvironment in_default;
  return IsDefaultKeyApplicable(level, id, in_default);
}

template <typename T>
bool Parameter<T>::IsDefaultKeyApplicable(int level, SecretId id,
                                          const InDefaultEnvironment& in_default) const {
  if (level < 0 || level > max_level_) Fail("IsDefaultKeyApplicable: invalid level");
  return DefaultKeyMaxMain(id, in_default) >= MaxMainUpToLevel(level);
}

template <typename T>
KeySwitchConfig Parameter<T>::DefaultKeySwitchConfigForMain(int num_main, SecretId id) const {
  const InDefaultEnvironment in_default;
  return DefaultKeySwitchConfigForMain(num_main, id, in_default);
}

template <typename T>
KeySwitchConfig Parameter<T>::DefaultKeySwitchConfigForMain(
    int num_main, SecretId id, const InDefaultEnvironment& in_default) const {
  if (num_main < 0 || DefaultKeyMaxMain(id, in_default) < num_main) {
    Fail(
        "DefaultKeySwitchConfigForMain: requested main-prime coverage exceeds the "
        "default-key budget");
  }
  // Fields in the order LevelSpecificConfig uses: aux count, terminal count, main count, then true
  // here where that one gives false.
  return {default_num_aux_, GetMaxNumTer(), num_main, true};
}

template <typename T>
KeySwitchConfig Parameter<T>::DefaultKeySwitchConfig(int level, SecretId id) const {
  const InDefaultEnvironment in_default;
  return DefaultKeySwitchConfig(level, id, in_default);
}

template <typename T>
KeySwitchConfig Parameter<T>::DefaultKeySwitchConfig(int level, SecretId id,
                                                     const InDefaultEnvironment& in_default) const {
  if (!IsDefaultKeyApplicable(level, id, in_default)) {
    Fail("DefaultKeySwitchConfig: default key cannot cover this level");
  }
  return DefaultKeySwitchConfigForMain(MaxMainUpToLevel(level), id, in_default);
}

template <typename T>
KeySwitchConfig Parameter<T>::LevelSpecificConfig(int level, SecretId id,
                                                  const InDefaultEnvironment& in_default) const {
  const NPInfo np = LevelToNP(level, 0);
  return {OptimalNumAuxExact(np.num_main, np.num_ter, id, in_default), np.num_ter, np.num_main,
          false};
}

template <typename T>
KeySwitchConfig Parameter<T>::ResolveKeySwitchConfig(int level, KeyMode mode,
                                                     bool /*for_multiplication*/,
                                                     SecretId id) const {
  if (level < 0 || level > max_level_) Fail("ResolveKeySwitchConfig: invalid level");
  // kAmbient is replaced by AmbientKeyMode(), and a second kAmbient becomes level-specific.
  // Level-specific mode with level_specific_ks_ set returns the level's own config; any other case
  // prefers the default key when it covers the level and otherwise falls back to the
  // level-specific config.
  CheckKeyMode("ResolveKeySwitchConfig: key mode", mode);
  if (mode == kAmbient) {
    mode = AmbientKeyMode();
    CheckKeyMode("ResolveKeySwitchConfig: ambient key mode", mode);
  }
  if (mode == kAmbient) mode = kLevelSpecific;
  const InDefaultEnvironment in_default;
  if (mode == kLevelSpecific && level_specific_ks_)
    return LevelSpecificConfig(level, id, in_default);
  if (IsDefaultKeyApplicable(level, id, in_default)) {
    return DefaultKeySwitchConfig(level, id, in_default);
  }
  return LevelSpecificConfig(level, id, in_default);
}

template <typename T>
KeySwitchConfig Parameter<T>::BootKeySwitchConfig(int level, bool /*flag*/, SecretId id) const {
  const InDefaultEnvironment in_default;
  return LevelSpecificConfig(level, id, in_default);
}

// ---------------------------------------------------------------------------
// Prime tables

template <typename T>
std::unique_ptr<PrimeTables> Parameter<T>::BuildTables(int space) const {
  // On any throw the blocks made so far are freed before rethrowing, so a failed build leaves
  // nothing allocated.
  auto tables = std::make_unique<PrimeTables>();
  try {
    AppendWindowBlocks(space, q_primes_, aux_primes_, tables->primes);
    AppendWindowBlocks(space, inv_q_primes_, inv_aux_primes_, tables->inv_primes);
  } catch (...) {
    ReleaseTables(space, *tables);
    throw;
  }
  return tables;
}

template <typename T>
const PrimeTables& Parameter<T>::TablesFor(int space) const {
  if (space < 0 || static_cast<size_t>(space) >= prime_tables_.size()) {
    Fail(fmt::format("Invalid prime table space {}, expected 0-{}", space, prime_tables_.size()));
  }
  PrimeTableSlot& slot = prime_table_slots_[space];
  // The acquire load pairs with the release store below, so a thread that sees built also sees the
  // finished tables; the relaxed recheck is ordered by the mutex. If BuildTables throws, built
  // stays false and a later call tries again.
  if (!slot.built.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.built.load(std::memory_order_relaxed)) {
      prime_tables_[space] = BuildTables(space);
      slot.built.store(true, std::memory_order_release);
    }
  }
  return *prime_tables_[space];
}

template <typename T>
void Parameter<T>::WarmTables(int space) const {
  TablesFor(space < 0 ? PrimeTableSpace() : space);
}

template <typename T>
const PrimeTables& Parameter<T>::CurrentTables() const {
  return TablesFor(PrimeTableSpace());
}

template <typename T>
std::pair<size_t, int> Parameter<T>::PrimesWindow(const NPInfo& np, const char* name) const {
  // Entry ter + num_main holds every terminal prime reversed, the first num_main main primes and
  // all aux primes; skipping ter - num_ter words leaves the first num_ter terminal primes at the
  // start. E.g. ter = 2, num_ter = 1, num_main = 3 give entry 5, offset 1: t0, m0, m1, m2, then
  // aux. A num_main above the main pool makes at() throw in the getters.
  const int ter = GetMaxNumTer();
  // Entry 0 is null, and a terminal count outside the pool would point
  // outside the entry.
  if (np.num_main < 0 || ter + np.num_main == 0 || !InPool(np.num_ter, terminal_primes_)) {
    Fail(fmt::format("Invalid np for {}", name));
  }
  return {static_cast<size_t>(ter + np.num_main), ter - np.num_ter};
}

template <typename T>
const T* Parameter<T>::GetPrimesPtr(const NPInfo& np) const {
  const auto [entry, offset] = PrimesWindow(np, "GetPrimesPtr");
  return static_cast<const T*>(CurrentTables().primes.at(entry)) + offset;
}

template <typename T>
auto Parameter<T>::GetInvPrimesPtr(const NPInfo& np) const -> const SignedWord* {
  const auto [entry, offset] = PrimesWindow(np, "GetInvPrimesPtr");
  return static_cast<const SignedWord*>(CurrentTables().inv_primes.at(entry)) + offset;
}

template <typename T>
std::pair<size_t, int> Parameter<T>::ModDownWindow(const NPInfo& from, const NPInfo& to,
                                                   const char* name) const {
  // Entry ter - to.num_ter holds the terminal primes from to.num_ter up, reversed, then aux; the
  // offset skips those from from.num_ter up, leaving the ones the mod-down drops. E.g. ter = 3,
  // from 3, to 1 give entry 2, offset 0: t2, t1, then aux. to.num_ter = ter is refused because it
  // would name the null entry 0.
  const int ter = GetMaxNumTer();
  if (to.num_ter < 0 || to.num_ter > from.num_ter || from.num_ter > ter || to.num_ter >= ter) {
    Fail(fmt::format("Invalid np for {}", name));
  }
  return {static_cast<size_t>(ter - to.num_ter), ter - from.num_ter};
}

template <typename T>
const T* Parameter<T>::__GetPrimesPtrModDownWithTerPrimes(const NPInfo& from,
                                                          const NPInfo& to) const {
  const auto [entry, offset] = ModDownWindow(from, to, "__GetPrimesPtrModDownWithTerPrimes");
  return static_cast<const T*>(CurrentTables().primes.at(entry)) + offset;
}

template <typename T>
auto Parameter<T>::__GetInvPrimesPtrModDownWithTerPrimes(const NPInfo& from, const NPInfo& to) const
    -> const SignedWord* {
  const auto [entry, offset] = ModDownWindow(from, to, "__GetInvPrimesPtrModDownWithTerPrimes");
  return static_cast<const SignedWord*>(CurrentTables().inv_primes.at(entry)) + offset;
}

template class Parameter<uint32_t>;
template class Parameter<uint64_t>;

}  // namespace talvorn
