// The senders' checks of their records against what a receiver takes.
#include "talvorn/transfer/TransferSendChecks.h"

#include <fmt/format.h>

#include "talvorn/core/Fail.h"
#include "talvorn/core/Scale.h"
#include "talvorn/transfer/ProtoCommon.h"
#include "talvorn/wire/CommonArchive.h"
#include "talvorn/wire/WireWordsInternal.h"

namespace talvorn::transfer_internal {
namespace {

// Both codecs' word ceiling for one received polynomial.
constexpr int64_t kPolynomialWordCeiling = kHostVectorMaxWords;
// The shared alias is only right while both codecs have the same ceiling, so this assert stops the
// build if they drift apart.
static_assert(kHostVectorMaxWords == kProtoPolynomialCeiling);

// The value is destined for a uint8_t field of the record and would wrap there, so it is refused
// first. For example, a level table of 256 entries fails with "level count 256 does not fit the
// record's byte (0 to 255)".
void CheckByte(const char* owner, const char* what, int64_t value) {
  if (value < 0 || value > 255) {
    Fail(fmt::format("{}: {} {} does not fit the record's byte (0 to 255)", owner, what, value));
  }
}

template <typename T>
void CheckLogDegree(const char* owner, uint8_t log_degree, const Parameter<T>& p) {
  // Requires exact equality, because a receiver rebuilds the ring from its own parameter set and
  // cannot decode words laid out for another degree.
  if (log_degree != p.log_degree_) {
    Fail(fmt::format("{}: log_degree {} does not match the parameter set's {}", owner, log_degree,
                     p.log_degree_));
  }
}

// What AssertValidNP refuses on receipt.
template <typename T>
void CheckCountsInPools(const char* owner, const NPInfo& np, const Parameter<T>& p) {
  // The aux bound is the length of p's aux prime list, while the main and terminal bounds come
  // from p's getters.
  const int pool_aux = static_cast<int>(p.aux_primes_.size());
  if (np.num_main > p.GetMaxNumMain() || np.num_ter > p.GetMaxNumTer() || np.num_aux > pool_aux) {
    Fail(fmt::format("{}: prime counts ({}, {}, {}) exceed the parameter set's pools ({}, {}, {})",
                     owner, np.num_main, np.num_ter, np.num_aux, p.GetMaxNumMain(),
                     p.GetMaxNumTer(), pool_aux));
  }
}

// Every polynomial of a record holds np.GetNumTotal() limbs of N words.
template <typename T>
void CheckPolynomialWords(const char* owner, const NPInfo& np, const Parameter<T>& p) {
  // The word count is the total limbs times 2^log_degree, worked in int64_t. For example, 4 limbs
  // at log_degree 14 give 4 << 14 = 65536 words.
  const int64_t words = int64_t{np.GetNumTotal()} << p.log_degree_;
  if (words > kPolynomialWordCeiling) {
    Fail(fmt::format("{}: polynomials of {} words exceed the {} a receiver takes", owner, words,
                     kPolynomialWordCeiling));
  }
}

// A key's checks after its digit count: the receiver's order.
// one_full_allowed: a single A part in full also serves (the folded
// sparse-to-dense key of an unseeded holder).
template <typename T>
void CheckKey(const char* owner, uint8_t log_degree, SecretId secret, const NPInfo& np,
              size_t digits, bool one_full_allowed, const Parameter<T>& p) {
  // The calls follow the receiver's order, so the first rule a record breaks is the one reported,
  // and later checks can rely on earlier ones having passed.
  CheckLogDegree(owner, log_degree, p);
  p.CheckSecret(secret);
  CheckCountsInPools(owner, np, p);
  // This comes after the pool bounds, so a key with too many aux primes reports the pool message
  // instead.
  if (np.num_aux <= 0) {
    Fail(fmt::format("{}: key has no aux primes; a receiver needs at least one", owner));
  }
  // q is every main and terminal prime of p, which is the most digits any key under p can have.
  const int q = p.GetMaxNumMain() + p.GetMaxNumTer();
  if (digits > static_cast<size_t>(q)) {
    Fail(fmt::format("{}: {} digits exceed the parameter set's {} main and terminal primes", owner,
                     digits, q));
  }
  // one_full_allowed waives only this layout equality; the q ceiling above still applies to it.
  if (digits != KeyLayoutDigits(np) && !one_full_allowed) {
    Fail(fmt::format("{}: key has {} digits but its layout has {}", owner, digits,
                     KeyLayoutDigits(np)));
  }
  CheckPolynomialWords(owner, np, p);
}

}  // namespace

template <typename T>
void CheckSendable(const ParameterWire<T>& wire, const Parameter<T>& p) {
  // The record's byte fields are checked first, in the order a receiver decodes them.
  const char* owner = "SendParameter";
  // The residual level is read from p, not from the record, since the record holds it only after
  // narrowing.
  CheckByte(owner, "residual level", p.MaxResidualLevel());
  CheckByte(owner, "level count", static_cast<int64_t>(wire.level_config.size()));
  CheckByte(owner, "main pool size", static_cast<int64_t>(wire.main_primes.size()));
  CheckByte(owner, "terminal pool size", static_cast<int64_t>(wire.terminal_primes.size()));
  CheckByte(owner, "aux pool size", static_cast<int64_t>(wire.aux_primes.size()));
  if (wire.log_degree > kLargestReceivedLogDegree) {
    Fail(fmt::format("{}: log_degree {} is above {}, the largest a receiver takes", owner,
                     wire.log_degree, kLargestReceivedLogDegree));
  }
  // A zero here means the budget was packed to nothing in the record's steps. The message quotes
  // the unpacked budget, read back from p at its residual secret.
  if (wire.max_log_pq == 0) {
    Fail(
        fmt::format("{}: key-switching budget {} bits rounds to 0 in the record's steps of "
                    "2^-16 bits",
                    owner, p.GetMaxLogPQ(p.ResidualSecretId())));
  }
}

template <typename T, typename WordVector>
void CheckSendable(const CiphertextWire<T, WordVector>& wire, const Parameter<T>& p) {
  const char* owner = "SendCiphertext";
  // The limb count is np.GetNumQ(), the number of entries in each of the record's limb lists.
  CheckByte(owner, "limb count", wire.np.GetNumQ());
  CheckLogDegree(owner, wire.log_degree, p);
  p.CheckSecret(wire.secret_id);
  CheckPolynomialWords(owner, wire.np, p);
  CheckScale("SendCiphertext: ciphertext scale", wire.scale);
}

template <typename T, typename WordVector>
void CheckSendable(const PlaintextWire<T, WordVector>& wire, const Parameter<T>& p) {
  const char* owner = "SendPlaintext";
  // A plaintext record carries no secret id to check, so its prime counts go through the pool
  // check instead.
  CheckLogDegree(owner, wire.log_degree, p);
  CheckCountsInPools(owner, wire.np, p);
  CheckPolynomialWords(owner, wire.np, p);
  CheckScale("SendPlaintext: plaintext scale", wire.scale);
}

template <typename T>
void CheckSendable(const PlainValuesWire& wire, const Parameter<T>& p, int level, int num_aux) {
  const char* owner = "SendPlainValues";
  // level and num_aux arrive as plain ints, so a negative value is refused here before the level
  // and pool comparisons below.
  CheckByte(owner, "level", level);
  CheckByte(owner, "num_aux", num_aux);
  // Real and imaginary lengths are each bounded on their own; whether they agree is left to the
  // receiver.
  const size_t slots = static_cast<size_t>(p.GetMaxNumSlots());
  if (wire.real.size() > slots) {
    Fail(fmt::format("{}: {} real values exceed the ring's {} slots", owner, wire.real.size(),
                     slots));
  }
  if (wire.imag.size() > slots) {
    Fail(fmt::format("{}: {} imag values exceed the ring's {} slots", owner, wire.imag.size(),
                     slots));
  }
  if (level > p.max_level_) {
    Fail(fmt::format("{}: level {} is above the parameter set's highest level {}", owner, level,
                     p.max_level_));
  }
  const int pool_aux = static_cast<int>(p.aux_primes_.size());
  if (num_aux > pool_aux) {
    Fail(fmt::format("{}: num_aux {} exceeds the parameter set's {} aux primes", owner, num_aux,
                     pool_aux));
  }
}

template <typename T, typename WordVector>
void CheckSendable(const EvaluationKeyWire<T, WordVector>& wire, const Parameter<T>& p) {
  const char* owner = "SendEvaluationKey";
  // The digit count is parts.size(), a size_t that can exceed the record's byte, so it is checked
  // before CheckKey uses it.
  CheckByte(owner, "digit count", static_cast<int64_t>(wire.parts.size()));
  CheckKey(owner, wire.log_degree, wire.secret_id, wire.np, wire.parts.size(), false, p);
}

template <typename T, typename WordVector>
void CheckSendable(const SparseToDenseKeyWire<T, WordVector>& wire, const Parameter<T>& p) {
  const char* owner = "SendSparseToDenseKey";
  CheckByte(owner, "A-part count", static_cast<int64_t>(wire.ax_parts.size()));
  // one_full holds only for exactly one A part that has no seed, that is, one stored in full. For
  // example, one unseeded part under a three-digit layout passes, while one seeded part must still
  // match the layout.
  const bool one_full = wire.ax_parts.size() == 1 && !wire.ax_parts[0].seed.has_value();
  CheckKey(owner, wire.log_degree, wire.secret_id, wire.np, wire.ax_parts.size(), one_full, p);
}

// Each record kind with word vectors is instantiated for both owning HostVector words and
// SentWords views.
#define TALVORN_TRANSFER_SEND_CHECKS_INSTANTIATE_WORDS(T, W)                              \
  template void CheckSendable(const CiphertextWire<T, W>&, const Parameter<T>&);         \
  template void CheckSendable(const PlaintextWire<T, W>&, const Parameter<T>&);          \
  template void CheckSendable(const EvaluationKeyWire<T, W>&, const Parameter<T>&);      \
  template void CheckSendable(const SparseToDenseKeyWire<T, W>&, const Parameter<T>&);
// The parameter and plain-values records carry no word vectors, so they are instantiated once per
// T.
#define TALVORN_TRANSFER_SEND_CHECKS_INSTANTIATE(T)                                   \
  template void CheckSendable(const ParameterWire<T>&, const Parameter<T>&);          \
  template void CheckSendable(const PlainValuesWire&, const Parameter<T>&, int, int); \
  TALVORN_TRANSFER_SEND_CHECKS_INSTANTIATE_WORDS(T, HostVector<T>)                    \
  TALVORN_TRANSFER_SEND_CHECKS_INSTANTIATE_WORDS(T, SentWords<T>)
TALVORN_TRANSFER_SEND_CHECKS_INSTANTIATE(uint32_t)
TALVORN_TRANSFER_SEND_CHECKS_INSTANTIATE(uint64_t)
#undef TALVORN_TRANSFER_SEND_CHECKS_INSTANTIATE
#undef TALVORN_TRANSFER_SEND_CHECKS_INSTANTIATE_WORDS

}  // namespace talvorn::transfer_internal
