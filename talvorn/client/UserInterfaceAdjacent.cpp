// Promotion and descent keys between the secrets of two key holders on
// adjacent rings.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "talvorn/arith/NTTShuffles.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/client/UserInterfaceInternal.h"
#include "talvorn/core/Fail.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn {

namespace {

// A DeviceVector holding secret words, wiped when it goes out of scope.
template <typename T>
struct WipedWords {
  explicit WipedWords(int size) : words(size) {}
  // Wipes all words.size() * sizeof(T) bytes when the holder leaves scope, so the embedded secret
  // does not outlive PrepareAdjacentRingKeys.
  ~WipedWords() { prng::WipeBytes(words.data(), sizeof(T) * static_cast<size_t>(words.size())); }
  // A copy would be a second buffer of secret words that nothing wipes, so copying is refused.
  WipedWords(const WipedWords&) = delete;
  WipedWords& operator=(const WipedWords&) = delete;
  DeviceVector<T> words;
};

}  // namespace

template <typename T>
void UserInterface<T>::PrepareAdjacentRingKeys(const UserInterface<T>& lower) {
  const Parameter<T>& up = P();
  const Parameter<T>& low = lower.P();
  const RingId r_up = up.BootSecret().ring;
  const RingId r_low = low.BootSecret().ring;
  // Widening to int64_t keeps 2 * degree from overflowing. For example, an upper degree of 65536
  // and a lower degree of 32768 pass if both rings have the same type, or if the upper is standard
  // and the lower is conjugate-invariant. A standard lower ring under a conjugate-invariant upper
  // ring is refused.
  const bool adjacent =
      int64_t{r_up.degree} == 2 * int64_t{r_low.degree} &&
      (r_low.type == r_up.type || (r_up.type == kStandard && r_low.type == kConjugateInvariant));
  if (!adjacent) {
    Fail("PrepareAdjacentRingKeys: clients must own adjacent lower/upper rings");
  }
  const SecretId id_up = up.NativeSecretId();
  const SecretId id_low = low.NativeSecretId();
  if (!HasSecret(id_up)) {
    Fail("PrepareAdjacentRingKeys: upper native secret is not resident");
  }
  if (!lower.HasSecret(id_low)) {
    Fail("PrepareAdjacentRingKeys: lower native secret is not resident");
  }
  const NPInfo pool_up(up.GetMaxNumMain(), up.GetMaxNumTer(), up.GetMaxNumAux());
  const NPInfo pool_low(low.GetMaxNumMain(), low.GetMaxNumTer(), low.GetMaxNumAux());
  // Only the counts are compared here. The next check compares the primes themselves, in limb
  // order.
  if (pool_up.num_main != pool_low.num_main || pool_up.num_ter != pool_low.num_ter ||
      pool_up.num_aux != pool_low.num_aux) {
    Fail("PrepareAdjacentRingKeys: full prime-pool shapes differ");
  }
  if (up.GetPrimeVector(pool_up) != low.GetPrimeVector(pool_low)) {
    Fail("PrepareAdjacentRingKeys: full prime pools differ");
  }
  const DeviceVector<T>& s_low = lower.main_secrets_.at(id_low).Buffer();
  const DeviceVector<T>& s_up = main_secrets_.at(id_up).Buffer();
  const int64_t pool_primes = pool_up.GetNumTotal();
  // Both prepared secrets must span the whole pool. For example, 30 pool primes at a lower degree
  // of 32768 require 983040 words.
  if (int64_t{s_low.size()} != pool_primes * r_low.degree) {
    Fail("PrepareAdjacentRingKeys: lower secret buffer size mismatch");
  }
  if (int64_t{s_up.size()} != pool_primes * r_up.degree) {
    Fail("PrepareAdjacentRingKeys: upper secret buffer size mismatch");
  }
  if (s_low.Device() != s_up.Device()) {
    Fail("PrepareAdjacentRingKeys: clients must own secrets on the same device");
  }
  // Has the upper secret's size, the pool's primes at the upper degree. PrepareEvk therefore
  // treats it as a whole-pool secret, as it does s_up.
  WipedWords<T> s_emb(s_up.size());
  if (r_low.type == r_up.type) {
    DuplicateNTTEntries(s_emb.words, s_low);
  } else {
    MirrorNTTEntries(s_emb.words, s_low, r_low.degree);
  }
  // Only levels that both sets' residual bounds allow are keyed. Each level is still checked
  // against both level tables below.
  const int max_level = std::min(up.MaxResidualLevel(), low.MaxResidualLevel());
  const std::string label = client_internal::RingLabel(r_low);
  for (int level = 0; level <= max_level; ++level) {
    // The residual bound travels with a set unchecked against its table.
    if (level > up.max_level_ || level > low.max_level_) {
      Fail(fmt::format("PrepareAdjacentRingKeys: residual level {} is outside the {} level table",
                       level, level > up.max_level_ ? "upper" : "lower"));
    }
    const NPInfo np_up = up.LevelToNP(level, 0);
    const NPInfo np_low = low.LevelToNP(level, 0);
    if (np_up.num_main != np_low.num_main || np_up.num_ter != np_low.num_ter ||
        np_up.num_aux != np_low.num_aux) {
      Fail("PrepareAdjacentRingKeys: residual level layouts differ");
    }
    if (up.GetPrimeVector(np_up) != low.GetPrimeVector(np_low)) {
      Fail("PrepareAdjacentRingKeys: residual level primes differ");
    }
    // The aux count comes from the lower set for the lower secret. It must also fit the upper pool
    // and the upper key-switching cap, because the keys are made and filed here.
    const int aux = low.OptimalNumAuxExact(np_low.num_main, np_low.num_ter, id_low);
    if (aux < 1 || aux > up.GetMaxNumAux() || aux > up.GetMaxKeySwitchAux()) {
      Fail("PrepareAdjacentRingKeys: lower P basis is unsupported by the upper context");
    }
    // The main and terminal counts are the upper ones, which equal the lower ones by the layout
    // check above, paired with the lower aux count.
    const NPInfo np(np_up.num_main, np_up.num_ter, aux);
    // The promotion key is made before the descent key at each level, so each level's fresh seeds
    // and errors are drawn in that order.
    PrepareEvk(EvkMap<T>::PromotionKeyIndex(level, r_low.type), np, s_up, s_emb.words, id_up,
               up.GetSecret(id_up), "promotion from " + label);
    // Swapping the encryption and target secrets gives the descent key. It takes the lower
    // secret's budget, since s_emb is the encryption secret here.
    PrepareEvk(EvkMap<T>::DescentKeyIndex(level, r_low.type), np, s_emb.words, s_up, id_up,
               low.GetSecret(id_low), "descent to " + label);
  }
}

// Explicit instantiations for both word types, because the member is defined in this file rather
// than in the header.
template void UserInterface<uint32_t>::PrepareAdjacentRingKeys(const UserInterface<uint32_t>&);
template void UserInterface<uint64_t>::PrepareAdjacentRingKeys(const UserInterface<uint64_t>&);

}  // namespace talvorn
