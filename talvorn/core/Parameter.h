// Parameter<T>: one RNS-CKKS parameter set, validated at construction: ring,
// prime pools, level table and scale chain, registered secret kinds,
// key-switching limits and sizing, and the lazily built prime tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "talvorn/core/KeyMode.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/ParameterBasis.h"
#include "talvorn/core/PrimeTableStorage.h"

namespace talvorn {

namespace prng {
class DefaultFloatEnvironmentScope;
}  // namespace prng

// Index into a parameter set's list of SecretDescriptors; -1 means unset.
using SecretId = int32_t;

// One secret kind registered with a parameter set: its ring, its number of
// nonzero coefficients and the budget in bits for log2 of the key-switching
// modulus PQ of keys made for it.
struct SecretDescriptor {
  RingId ring;
  int32_t hamming_weight;
  double max_log_pq;
};

// Built only from validated arguments; every refusal ends the process through
// Fail. After construction (and the setters, applied once right after it by
// the parameter reader) a set is read-only and may be queried from any number
// of threads; only the prime tables are built later, once per table space
// under a mutex and a built flag. Movable (the moved-from set may only be destroyed), not
// copyable. Levels run from 0 (fewest primes) to max_level_; level -1 names
// the short base. What a set computes from doubles (its budgets, level
// scales and log2 sums, the sizing below) is computed in the default
// floating-point environment whatever mode the caller runs in, so the same
// arguments give the same bits and the same choices under any mode.
template <typename T>
class Parameter {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  using SignedWord = std::make_signed_t<T>;

  static constexpr int key_switch_aux_kernel_limit_ = 30;
  static constexpr int galois_number_ = 5;
  static constexpr std::pair<int, int> kZeroPair{0, 0};
  static constexpr double kMinLogPQMargin = 4.0;
  static constexpr int kLevelUnknown = -1000;
  static constexpr int word_size_ = sizeof(T);

  // Pools come in the order main, aux, terminal. level_configs holds the
  // (num_main, num_ter) pair of each level, strictly increasing in total
  // primes, then in main primes. additional_base = (main, terminal) primes of
  // level 0 left out of the short base. default_num_aux < 0 means the whole
  // aux pool. Every prime must be an odd prime below 2^(w-1), 1 modulo 2N
  // (4N for kConjugateInvariant), and occur once across the pools.
  // ring_type must be one of its two values ("Parameter: ring type <t> is
  // neither kStandard (0) nor kConjugateInvariant (1)", right after the
  // degree). scale, level 0's scale, must lie in [1, 2^1000) ("Parameter:
  // base scale <s> must be finite and positive", or "... must be at least 1
  // and below 2^1000", checked after the aux count; CheckScale).
  // log_degree lies in 1..26 ("Parameter: log_degree must be between 1 and
  // 26", checked first) and is not 6: at N = 64 the dense secret's weight
  // N/2 would be the sparse companion's 32, and the set is refused right
  // after the scale check ("Parameter: log_degree 6 is not supported: ...").
  // Sets of log_degree 1 to 5 build, but the senders refuse them while their
  // dense weight is below 32 (ToPayload).
  Parameter(int log_degree, double scale, int max_residual_level,
            std::vector<std::pair<int, int>> level_configs, const std::vector<T>& main,
            const std::vector<T>& aux, const std::vector<T>& terminal,
            const std::pair<int, int>& additional_base, int default_num_aux, RingType ring_type);
  Parameter(Parameter&&) = default;
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;
  Parameter& operator=(Parameter&&) = delete;
  // Releases every block of every built table space.
  ~Parameter();

  // --- Levels and scales ---

  // The counts of a level (or -1, the short base) with num_aux aux primes.
  // Fails when num_aux is outside [0, aux pool size] or, at level -1, above
  // the short base's aux count; a level below -1 or above max_level_ throws
  // std::out_of_range.
  NPInfo LevelToNP(int level, int num_aux) const;
  // The level whose (main, terminal) pair equals np's (aux not compared),
  // else -1 for the short base's pair with at most its aux count; otherwise
  // NPToLevel fails and NPToLevelNoFail returns kLevelUnknown.
  int NPToLevel(const NPInfo& np) const;
  int NPToLevelNoFail(const NPInfo& np) const;
  // Scale of a level in [-1, max_level_]; -1 gives level 0's.
  double GetScale(int level) const;
  // For level in [1, max_level_]: the product of the primes the level has and
  // level - 1 lacks, over the product of those level - 1 has and it lacks.
  double GetRescalePrimeProd(int level) const;

  // --- Secrets ---

  // Fails for a negative id or one past the descriptor list.
  void CheckSecret(SecretId id) const;
  const SecretDescriptor& GetSecret(SecretId id) const;
  double GetMaxLogPQ(SecretId id) const;
  SecretId ResidualSecretId() const { return residual_secret_id_; }
  SecretId NativeSecretId() const { return native_secret_id_; }
  SecretId SparseSecretId() const { return sparse_secret_id_; }
  const SecretDescriptor& ResidualSecret() const;
  // The native (dense) secret, whose ring is the parameter set's ring.
  const SecretDescriptor& BootSecret() const;

  // Derived from the native secret's ring.
  RingType GetRingType() const;
  bool IsConjugateInvariant() const;
  // N/2 for the standard ring, N for the conjugate-invariant ring.
  int GetMaxNumSlots() const;
  // log2 of the root order M: log2(2N) or, conjugate-invariant, log2(4N).
  int LogNthRoot() const;
  int GetDenseHammingWeight() const;
  int GetSparseHammingWeight() const;
  // The sparse weight is strictly below the dense weight.
  bool IsUsingSparseSecretEncapsulation() const;

  // --- Settings, applied by the parameter reader right after construction;
  // single-threaded, no lock. Each fails outside its range. ---

  // The dense secret's key-switching budget in bits: unless budget > 0 (NaN
  // included) "SetMaxLogPQ: budget must be positive"; an infinite budget
  // fails with "SetMaxLogPQ: budget inf must be finite".
  void SetMaxLogPQ(double budget);
  // sparse weight <= w <= N.
  void SetDenseHammingWeight(int w);
  // 0 < w <= dense weight (equal weights are accepted).
  void SetSparseHammingWeight(int w);
  // 1 <= v <= key_switch_aux_kernel_limit_.
  void SetMaxKeySwitchAux(int v);
  void SetLevelSpecificKS(bool on) { level_specific_ks_ = on; }

  // 5^i mod M for 0 <= i < GetMaxNumSlots(), and 1 at i = GetMaxNumSlots().
  int GetGaloisFactor(int i) const;

  // --- Plain accessors ---

  const std::shared_ptr<const ParameterBasis<T>>& GetBasisParameters() const { return basis_; }
  int GetMaxNumMain() const { return static_cast<int>(main_primes_.size()); }
  int GetMaxNumTer() const { return static_cast<int>(terminal_primes_.size()); }
  int GetMaxNumQ() const { return GetMaxNumMain() + GetMaxNumTer(); }
  int GetMaxNumAux() const { return max_num_aux_; }
  int MaxResidualLevel() const { return max_residual_level_; }
  bool IsLevelSpecificKS() const { return level_specific_ks_; }
  int GetMaxKeySwitchAux() const { return max_key_switch_aux_; }
  // The short base's aux count: level 0's primes minus the additional base.
  int GetSSENumAux() const { return short_base_.num_aux; }

  // Forward to the shared basis: each count within its pool; the primes of
  // np in limb order.
  void AssertValidNP(const NPInfo& np) const { basis_->AssertValidNP(np); }
  std::vector<T> GetPrimeVector(const NPInfo& np) const { return basis_->GetPrimeVector(np); }

  // --- Key-switching sizing. Budgets are a secret's max_log_pq; a count k of
  // aux primes fits over Q primes of log2 product logQ when
  // budget >= log2P(k) + logQ (a NaN never fits). The aux cap is
  // min(GetMaxKeySwitchAux(), aux pool size). ---

  // Aux primes for a key over nq Q primes: the fewest gadget digits that fit,
  // one aux prime more for a single digit whose P would exceed Q by less than
  // kMinLogPQMargin bits; never fails, falling back to
  // min(default_num_aux_, cap) when nothing fits.
  int OptimalNumAuxImpl(int nq, double logQ, double budget) const;
  // The same over the first num_main main and num_ter terminal primes, with
  // secret id's budget; counts outside their pools fail.
  int OptimalNumAuxExact(int num_main, int num_ter, SecretId id) const;
  // Over the primes of LevelToNP(level, 0); level -1 is the short base.
  int OptimalNumAuxForRelinExact(int level, SecretId id) const;
  // Aux primes of the sparse-to-dense key, made over the highest level.
  int GetStDNumAux() const;
  // Main primes the default key (all terminal primes, default_num_aux_ aux
  // primes) covers within id's budget: -1 when even no main prime fits.
  int DefaultKeyMaxMain(SecretId id) const;
  // Largest main count among levels 0..level (level 0's for level <= 0); a
  // level above max_level_ throws std::out_of_range.
  int MaxMainUpToLevel(int level) const;
  // Whether id's default key serves level (in [0, max_level_], else fails);
  // holding for a level implies it for every lower level.
  bool IsDefaultKeyApplicable(int level, SecretId id) const;
  // The default key's configuration covering num_main main primes; fails
  // when num_main is negative or beyond DefaultKeyMaxMain(id).
  KeySwitchConfig DefaultKeySwitchConfigForMain(int num_main, SecretId id) const;
  // The default key's configuration for a level it serves, else fails.
  KeySwitchConfig DefaultKeySwitchConfig(int level, SecretId id) const;
  // The key a request at level (in [0, max_level_], else fails) resolves to
  // under mode; kAmbient reads the calling thread's AmbientKeyMode(). A mode,
  // or an ambient mode read, outside the enumeration fails (CheckKeyMode:
  // "ResolveKeySwitchConfig: key mode <m> ..." or "...: ambient key mode
  // <m> ..."). for_multiplication does not change the result.
  KeySwitchConfig ResolveKeySwitchConfig(int level, KeyMode mode, bool for_multiplication,
                                         SecretId id) const;
  // The level-specific configuration of a level, -1 included; other levels
  // outside the table throw std::out_of_range. flag does not change the
  // result.
  KeySwitchConfig BootKeySwitchConfig(int level, bool flag, SecretId id) const;

  // --- Prime tables (current space unless a space is given). Built once per
  // space on first use, thread-safe; a build that throws is retried by the
  // next call. ---

  const PrimeTables& TablesFor(int space) const;
  // Builds the tables of a space (negative: the current one) ahead of use.
  void WarmTables(int space) const;
  const PrimeTables& CurrentTables() const;
  // np's Q primes (inverses) in limb order followed by every aux prime
  // (inverse); the caller reads the first np.GetNumQ() + np.num_aux words.
  // Fails when np reaches no Q prime or its counts are negative or its
  // terminal count exceeds the pool; a main count beyond the pool throws
  // std::out_of_range.
  const T* GetPrimesPtr(const NPInfo& np) const;
  const SignedWord* GetInvPrimesPtr(const NPInfo& np) const;
  // The terminal primes (inverses) that `from` uses and `to` does not, in
  // limb order, followed by every aux prime (inverse). Requires
  // 0 <= to.num_ter <= from.num_ter <= terminal pool size and
  // to.num_ter < terminal pool size, else fails.
  const T* __GetPrimesPtrModDownWithTerPrimes(const NPInfo& from, const NPInfo& to) const;
  const SignedWord* __GetInvPrimesPtrModDownWithTerPrimes(const NPInfo& from,
                                                          const NPInfo& to) const;

  // --- Read directly by kernels, keys and the wire layer; fixed at
  // construction, never to be written by callers. ---

  int log_degree_;
  int degree_;
  // Gadget digits of the default key: ceil(GetMaxNumQ() / default_num_aux_).
  int default_num_digits_;
  // Number of Q primes; also the index of the first aux prime in full vectors.
  int max_num_q_;
  int default_num_aux_;
  double base_scale_;
  int max_level_;
  std::vector<T> main_primes_;
  std::vector<T> terminal_primes_;
  std::vector<T> aux_primes_;
  std::vector<std::pair<int, int>> level_configs_;
  std::pair<int, int> additional_base_;
  std::shared_ptr<const ParameterBasis<T>> basis_;

 private:
  // Returns the index of the first descriptor with d's ring and weight
  // (failing when its budget differs), else appends d.
  SecretId RegisterSecret(const SecretDescriptor& d);
  void CheckPrime(T p, uint64_t root_order, std::unordered_set<T>& seen) const;
  void CheckLevelTable() const;
  void BuildScaleChain();
  // The sizing queries' bodies. Each takes the default-environment scope
  // that its public query opened, so one query opens one scope however many
  // of them it runs.
  using InDefaultEnvironment = prng::DefaultFloatEnvironmentScope;
  int OptimalNumAuxImpl(int nq, double logQ, double budget, const InDefaultEnvironment&) const;
  int OptimalNumAuxExact(int num_main, int num_ter, SecretId id, const InDefaultEnvironment&) const;
  int DefaultKeyMaxMain(SecretId id, const InDefaultEnvironment&) const;
  bool IsDefaultKeyApplicable(int level, SecretId id, const InDefaultEnvironment&) const;
  KeySwitchConfig DefaultKeySwitchConfigForMain(int num_main, SecretId id,
                                                const InDefaultEnvironment&) const;
  KeySwitchConfig DefaultKeySwitchConfig(int level, SecretId id, const InDefaultEnvironment&) const;
  KeySwitchConfig LevelSpecificConfig(int level, SecretId id, const InDefaultEnvironment&) const;
  std::unique_ptr<PrimeTables> BuildTables(int space) const;
  // Table entry and word offset of a window; fail with `name` in the message.
  std::pair<size_t, int> PrimesWindow(const NPInfo& np, const char* name) const;
  std::pair<size_t, int> ModDownWindow(const NPInfo& from, const NPInfo& to,
                                       const char* name) const;

  int max_num_aux_;
  int max_residual_level_;
  std::vector<int> galois_factors_;
  std::vector<SecretDescriptor> secrets_;
  SecretId residual_secret_id_;
  SecretId native_secret_id_;
  SecretId sparse_secret_id_;
  bool level_specific_ks_;
  int max_key_switch_aux_;
  // Entry j: sum of log2 of pool primes 0..j-1.
  std::vector<double> log2_ter_prefix_;
  std::vector<double> log2_main_prefix_;
  std::vector<double> log2_aux_prefix_;
  // All Q primes in limb order (terminal reversed, then main) and the
  // Montgomery inverses p^-1 mod 2^w.
  std::vector<T> q_primes_;
  std::vector<SignedWord> inv_q_primes_;
  std::vector<SignedWord> inv_aux_primes_;
  mutable std::vector<std::unique_ptr<PrimeTables>> prime_tables_;
  // One per space: the build runs under `mutex`; `built` is set after a
  // build that returned, so a build that throws is retried by the next call.
  struct PrimeTableSlot {
    std::mutex mutex;
    std::atomic<bool> built{false};
  };
  std::unique_ptr<PrimeTableSlot[]> prime_table_slots_;
  NPInfo short_base_;
  std::vector<double> scales_;
  std::vector<double> rescale_prime_prods_;
};

extern template class Parameter<uint32_t>;
extern template class Parameter<uint64_t>;

}  // namespace talvorn
