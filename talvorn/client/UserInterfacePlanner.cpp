// The rotation-key planner: resolves an EvkRequest family by family, leaves
// out keys that another key serves at least as cheaply, makes the rest and
// prints the key material summary.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "talvorn/client/PlannerOrderInternal.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/Fail.h"

namespace talvorn {

namespace {

using client_internal::PlannedKey;
using client_internal::PlanOrder;

// The four key families, each planned by its own FamilyPlanner; the switches below pick, per
// family, the index functions, the maker and the mismatch message.
enum class Family { kRotation, kRotatedMultiplication, kConjugation, kMultiplication };

// One stored request of any family; rotation 0 for conjugation and
// multiplication.
struct FamilyRequest {
  // Read only by the rotation families; the multiplication-mode Requests overload sets it to 0.
  int rotation;
  int level;
  // kAmbient is replaced by the holder's AmbientKeyMode() in Resolve before the config is
  // resolved.
  KeyMode mode;
  // A negative count places no constraint on the resolved aux count; any other value must match it
  // exactly, or Resolve fails.
  int num_aux;
};

// A request after its key-switch config is known. Every request is kept here, default-served ones
// included, so that Supersedes can test each request a planned key would have to serve.
struct ResolvedRequest {
  int rotation;
  int level;
  int required_aux;  // -1: any aux count
  KeySwitchConfig config;
};

// The prime layout (main, ter, aux) of a config. It is the form the makers take and the form
// Supersedes compares.
NPInfo KeyNP(const KeySwitchConfig& c) { return NPInfo(c.num_main, c.num_ter, c.num_aux); }

// Plans and makes the keys of one family for the native secret.
template <typename T>
class FamilyPlanner {
 public:
  // The planner keeps references to the holder and its parameter, so it must not outlive them;
  // PrepareRotationKey uses each planner as a temporary.
  FamilyPlanner(UserInterface<T>& holder, Family family, bool regenerate)
      : holder_(holder),
        p_(holder.GetContext().GetParameter()),
        native_(p_.NativeSecretId()),
        family_(family),
        regenerate_(regenerate) {}

  // Every request is resolved before any key is made, because default sizes and exact levels are
  // maxima over all requests. Default keys come before exact keys so that, for conjugation and
  // multiplication, DefaultKeyNP's stored lookup finds a basic key made in this call.
  void Run(const std::vector<FamilyRequest>& requests) {
    for (const FamilyRequest& r : requests) Resolve(r);
    // Conjugation is the identity on the conjugate-invariant ring: its
    // requests are resolved (and so checked) but need no key, as the basic
    // keys of that ring hold none.
    if (family_ == Family::kConjugation && p_.IsConjugateInvariant()) return;
    MakeDefaultKeys();
    EmitExactKeys();
  }

 private:
  bool IsRotationFamily() const {
    return family_ == Family::kRotation || family_ == Family::kRotatedMultiplication;
  }

  // A rotation-family request for rotation 0 is dropped silently. Negative rotations fail, and
  // rotated multiplication also rejects 0. Conjugation and multiplication requests carry rotation
  // 0 and are not range-checked.
  void Resolve(const FamilyRequest& r) {
    if (family_ == Family::kRotation && r.rotation == 0) return;
    const int min_rotation = family_ == Family::kRotatedMultiplication ? 1 : 0;
    if (IsRotationFamily() && r.rotation < min_rotation) {
      Fail(fmt::format("Invalid rotation index {}", r.rotation));
    }
    const KeyMode mode = r.mode == kAmbient ? AmbientKeyMode() : r.mode;
    const KeySwitchConfig config =
        p_.ResolveKeySwitchConfig(r.level, mode, family_ == Family::kMultiplication, native_);
    // The aux check runs on the resolved config, so a constrained request fails even when its key
    // would come from a default key.
    if (r.num_aux >= 0 && config.num_aux != r.num_aux) Fail(MismatchMessage());
    resolved_.push_back(ResolvedRequest{r.rotation, r.level, r.num_aux, config});

    // For rotation families, default-served requests keep only the largest main count per
    // rotation. For example, main counts 5 and 8 at rotation 3 give default_plan_[3] = 8 and one
    // key. operator[] starts a new entry at 0 before the max.
    if (config.uses_default_key) {
      if (IsRotationFamily()) {
        int& num_main = default_plan_[r.rotation];
        num_main = std::max(num_main, config.num_main);
      } else {
        default_requested_ = true;
      }
      return;
    }
    // The exact index encodes rotation and layout, so requests that share both merge into one
    // planned key at the highest requested level. For example, levels 4 and 7 plan one key at
    // level 7.
    const int index = ExactIndex(r.rotation, config);
    const auto it = exact_plan_.find(index);
    if (it != exact_plan_.end()) {
      it->second.level = std::max(it->second.level, r.level);
    } else {
      // build_rotation starts equal to rotation; it is the one passed to the maker and used to
      // find the default key.
      exact_plan_.emplace(index, PlannedKey{r.rotation, r.rotation, r.level, index, config});
    }
  }

  // Each text carries the PrepareRotationKey prefix, because that entry point drives all four
  // families.
  const char* MismatchMessage() const {
    switch (family_) {
      case Family::kRotation:
        return "PrepareRotationKey: planned key aux count does not match request constraint";
      case Family::kRotatedMultiplication:
        return "PrepareRotationKey: planned rotated-mult aux count does not match request "
               "constraint";
      case Family::kConjugation:
        return "PrepareRotationKey: planned conjugation aux count does not match request "
               "constraint";
      case Family::kMultiplication:
        break;
    }
    return "PrepareRotationKey: planned multiplication aux count does not match request "
           "constraint";
  }

  // Unlike DefaultIndex, the index includes the layout, so keys of one rotation with different
  // layouts get separate entries. The conjugation and multiplication indexes ignore the rotation.
  int ExactIndex(int rotation, const KeySwitchConfig& c) const {
    switch (family_) {
      case Family::kRotation:
        return EvkMap<T>::RotationKeyIndexExact(rotation, c.num_aux, c.num_ter, c.num_main);
      case Family::kRotatedMultiplication:
        return EvkMap<T>::RotatedMultiplicationKeyIndexExact(rotation, c.num_aux, c.num_ter,
                                                             c.num_main);
      case Family::kConjugation:
        return EvkMap<T>::ConjugationKeyIndexExact(c.num_aux, c.num_ter, c.num_main);
      case Family::kMultiplication:
        break;
    }
    return EvkMap<T>::MultiplicationKeyIndexExact(c.num_aux, c.num_ter, c.num_main);
  }

  // A rotation key's default index is the rotation itself. Conjugation and multiplication use
  // fixed indexes and ignore the argument, which is why callers may pass 0.
  int DefaultIndex(int rotation) const {
    switch (family_) {
      case Family::kRotation:
        return rotation;
      case Family::kRotatedMultiplication:
        return EvkMap<T>::RotatedMultiplicationKeyIndex(rotation);
      case Family::kConjugation:
        return EvkMap<T>::kConjugationKeyIndex;
      case Family::kMultiplication:
        break;
    }
    return EvkMap<T>::kMultiplicationKeyIndex;
  }

  // The conjugation and multiplication makers take neither a rotation nor the regenerate flag.
  void Make(int index, int rotation, const NPInfo& np) {
    switch (family_) {
      case Family::kRotation:
        return holder_.PrepareRotationKeyForNP(index, rotation, np, regenerate_);
      case Family::kRotatedMultiplication:
        return holder_.PrepareRotatedMultiplicationKeyForNP(index, rotation, np, regenerate_);
      case Family::kConjugation:
        return holder_.PrepareConjugationKey(index, np);
      case Family::kMultiplication:
        return holder_.PrepareMultiplicationKey(index, np);
    }
  }

  // Looks only at the native secret's entry; returns null when no key is stored at that index.
  const EvaluationKey<T>* Stored(int index) const {
    const auto it = holder_.GetEvkMap().find(EvkIndex{index, native_});
    return it == holder_.GetEvkMap().end() ? nullptr : &it->second;
  }

  // Rotation families: one default key per rotation, sized for the largest
  // main count among its requests; the makers skip a stored key that covers
  // it. Conjugation and multiplication: their default keys are the basic
  // keys; a holder built without them gets the basic key when a request
  // resolves to it, rather than a request left unserved.
  void MakeDefaultKeys() {
    if (IsRotationFamily()) {
      for (const auto& [rotation, num_main] : default_plan_) {
        Make(DefaultIndex(rotation), rotation,
             KeyNP(p_.DefaultKeySwitchConfigForMain(num_main, native_)));
      }
      return;
    }
    // Makes the basic key only when some request resolved to it and none is stored yet. Its size
    // comes from DefaultKeyMaxMain, not from the requests.
    if (default_requested_ && Stored(DefaultIndex(0)) == nullptr) {
      const int max_main = p_.DefaultKeyMaxMain(native_);
      Make(DefaultIndex(0), 0, KeyNP(p_.DefaultKeySwitchConfigForMain(max_main, native_)));
    }
  }

  // The default key that serves P's rotation, or (0, 0, 0) when there is none.
  NPInfo DefaultKeyNP(const PlannedKey& planned) const {
    // For rotation families the planned default answers first, since MakeDefaultKeys has already
    // made it. Otherwise a key stored under the default index, for example one made by an earlier
    // call, counts. (0, 0, 0) tells IsSuperseded there is none.
    if (IsRotationFamily()) {
      const auto it = default_plan_.find(planned.build_rotation);
      if (it != default_plan_.end()) {
        return KeyNP(p_.DefaultKeySwitchConfigForMain(it->second, native_));
      }
    }
    const EvaluationKey<T>* stored = Stored(DefaultIndex(planned.build_rotation));
    return stored != nullptr ? stored->GetNP() : NPInfo(0, 0, 0);
  }

  // Whether a key of layout x serves every request that the planned key
  // would serve (those of its rotation up to its level), at least as
  // cheaply: fewer digits, then fewer aux primes, then no more Q primes.
  bool Supersedes(const NPInfo& x, const PlannedKey& planned) const {
    // The test runs request by request over this rotation's resolved requests at or below the
    // planned level. Any single request on which x is worse decides false.
    const NPInfo key = KeyNP(planned.config);
    for (const ResolvedRequest& r : resolved_) {
      if (r.rotation != planned.rotation || r.level > planned.level) continue;
      // The request's own layout, without aux primes, is what a serving key must cover.
      const NPInfo l = p_.LevelToNP(r.level, 0);
      const auto serves = [&](const NPInfo& k) {
        return l.num_main <= k.num_main && l.num_ter <= k.num_ter &&
               (r.required_aux < 0 || r.required_aux == k.num_aux);
      };
      // Requests the planned key cannot serve impose nothing on x.
      if (!serves(key)) continue;
      if (!serves(x)) return false;
      // The digit count is the ceiling of (ter primes beyond the request's, plus its Q primes)
      // over the aux count. For example, aux 2, ter 3 against request ter 1 with 5 Q primes gives
      // (1 + 2 + 5) / 2 = 4 = ceil(7 / 2).
      const int x_digits = (x.num_aux - 1 + x.num_ter - l.num_ter + l.GetNumQ()) / x.num_aux;
      const int key_digits =
          (key.num_aux - 1 + key.num_ter - l.num_ter + l.GetNumQ()) / key.num_aux;
      // The comparison is lexicographic: a strictly lower digit count settles this request in x's
      // favour, and a higher one rejects x. Only ties go on to aux count, then Q count.
      if (x_digits != key_digits) {
        if (x_digits > key_digits) return false;
        continue;
      }
      if (x.num_aux != key.num_aux) {
        if (x.num_aux > key.num_aux) return false;
        continue;
      }
      if (x.GetNumQ() > key.GetNumQ()) return false;
    }
    return true;
  }

  void EmitExactKeys() {
    std::vector<PlannedKey> planned;
    planned.reserve(exact_plan_.size());
    for (const auto& entry : exact_plan_) planned.push_back(entry.second);
    // Keys are visited in PlanOrder, and a key can be superseded only by the default key or by a
    // key emitted before it, so the order decides which keys survive.
    std::sort(planned.begin(), planned.end(), PlanOrder);

    std::vector<PlannedKey> emitted;
    for (const PlannedKey& key : planned) {
      // With regenerate set nothing is pruned, and every planned key is made again even if stored.
      if (!regenerate_ && IsSuperseded(key, emitted)) continue;
      emitted.push_back(key);
      // A stored key is still recorded as emitted so that it can supersede later keys; it is just
      // not remade.
      if (!regenerate_ && Stored(key.index) != nullptr) continue;
      Make(key.index, key.build_rotation, KeyNP(key.config));
    }
  }

  bool IsSuperseded(const PlannedKey& key, const std::vector<PlannedKey>& emitted) const {
    const NPInfo d = DefaultKeyNP(key);
    // A zero total marks an absent default key, which must not be compared.
    if (d.GetNumTotal() != 0 && Supersedes(d, key)) return true;
    for (const PlannedKey& e : emitted) {
      // Only emitted keys of the same rotation are candidates, since Supersedes checks only the
      // planned key's rotation.
      if (e.rotation == key.rotation && Supersedes(KeyNP(e.config), key)) return true;
    }
    return false;
  }

  UserInterface<T>& holder_;
  const Parameter<T>& p_;
  const SecretId native_;
  const Family family_;
  const bool regenerate_;
  // Every resolved request of this family, read by Supersedes.
  std::vector<ResolvedRequest> resolved_;
  std::map<int, PlannedKey> exact_plan_;  // by EvkMap index
  std::map<int, int> default_plan_;       // rotation -> main-prime count
  // Set only by conjugation and multiplication requests that resolve to the basic key.
  bool default_requested_ = false;
};

// The request counts are dropped; only the keys matter, visited in map order. The second overload,
// for families without a rotation, sets rotation 0.
std::vector<FamilyRequest> Requests(const std::map<EvkRequestKey, int>& requests) {
  std::vector<FamilyRequest> out;
  out.reserve(requests.size());
  for (const auto& [k, count] : requests) {
    out.push_back(FamilyRequest{k.rotation, k.level, k.mode, k.num_aux});
  }
  return out;
}

std::vector<FamilyRequest> Requests(const std::map<EvkKeyModeRequest, int>& requests) {
  std::vector<FamilyRequest> out;
  out.reserve(requests.size());
  for (const auto& [k, count] : requests) {
    out.push_back(FamilyRequest{0, k.level, k.mode, k.num_aux});
  }
  return out;
}

}  // namespace

// Only the native secret is accepted. The families run in fixed order, each with a fresh planner,
// so they share state only through the holder's stored keys. The summary is printed once, after
// all four.
template <typename T>
void UserInterface<T>::PrepareRotationKey(const EvkRequest& request, SecretId secret,
                                          bool regenerate) {
  if (secret != P().NativeSecretId()) Fail("PrepareRotationKey: unknown secret handle");
  FamilyPlanner<T>(*this, Family::kRotation, regenerate).Run(Requests(request.AllRequests()));
  FamilyPlanner<T>(*this, Family::kRotatedMultiplication, regenerate)
      .Run(Requests(request.RotatedMultiplicationRequests()));
  FamilyPlanner<T>(*this, Family::kConjugation, regenerate)
      .Run(Requests(request.ConjugationRequests()));
  FamilyPlanner<T>(*this, Family::kMultiplication, regenerate)
      .Run(Requests(request.MultiplicationRequests()));
  PrintKeySummary();
}

template <typename T>
void UserInterface<T>::PrepareRotationKey(int rotation, SecretId secret, int level, bool regenerate,
                                          KeyMode mode) {
  EvkRequest request;
  // A negative level means the maximum level; aux -1 leaves the aux count unconstrained.
  request.AddRequest(rotation, level < 0 ? P().max_level_ : level, mode, -1);
  PrepareRotationKey(request, secret, regenerate);
}

template <typename T>
void UserInterface<T>::RegenerateRotationKeys(const EvkRequest& request, SecretId secret) {
  // Regeneration disables pruning and remakes every planned key of every family.
  PrepareRotationKey(request, secret, true);
}

template <typename T>
void UserInterface<T>::PrintKeySummary() const {
  // Counts the words of both rows of every stored key. Multiplied by sizeof(T) and by 0x1p-30,
  // this gives GiB; for example, 2^28 words of uint32_t make 2^30 bytes, printed as 1.00.
  uint64_t words = 0;
  for (const auto& entry : evk_map_) {
    const EvaluationKey<T>& key = entry.second;
    for (const DeviceVector<T>& b : key.bx_) words += static_cast<uint64_t>(b.size());
    for (const DeviceVector<T>& a : key.ax_) words += static_cast<uint64_t>(a.size());
  }
  const double gib = static_cast<double>(words) * static_cast<double>(sizeof(T)) * 0x1p-30;
  fmt::print(stdout, "[KSK] total key material: {} keys, {:.2f} GiB\n",
             static_cast<uint64_t>(evk_map_.size()), gib);
  std::fflush(stdout);
  // The tightest-modulus line is printed only once a positive logPQ has been recorded.
  if (tightest_log_pq_ > 0.0) {
    fmt::print(stdout,
               "[KSK] tightest KSK modulus across all keys: logPQ = {:.1f} bits (ring budget "
               "{:.1f} bits, key {})\n",
               tightest_log_pq_, tightest_budget_,
               tightest_key_.empty() ? std::string("n/a") : tightest_key_);
    std::fflush(stdout);
  }
}

#define TALVORN_INSTANTIATE_PLANNER(T)                                                   \
  template void UserInterface<T>::PrepareRotationKey(const EvkRequest&, SecretId, bool); \
  template void UserInterface<T>::PrepareRotationKey(int, SecretId, int, bool, KeyMode); \
  template void UserInterface<T>::RegenerateRotationKeys(const EvkRequest&, SecretId);   \
  template void UserInterface<T>::PrintKeySummary() const;

// Instantiates the planner members for both word types.
TALVORN_INSTANTIATE_PLANNER(uint32_t)
TALVORN_INSTANTIATE_PLANNER(uint64_t)

}  // namespace talvorn
