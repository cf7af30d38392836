// Residual-level ciphertext maps between adjacent rings: embedding into the
// ring of twice the degree and extraction back, on one shared prime pool.
#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "talvorn/arith/NTTShuffles.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/core/Fail.h"

namespace talvorn {

namespace {

// Only compared with ==, this chooses the branch MoveComponent takes and which way round
// MapAdjacentRing tests adjacency.
enum class AdjacentRingMap : int32_t {
  kEmbed = 0,    // lower ring -> upper ring
  kExtract = 1,  // upper ring -> lower ring
};

// Whether `upper` is adjacent above `lower`.
bool AreAdjacent(const RingId& lower, const RingId& upper) {
  // Degrees are widened to int64 so doubling cannot overflow. Types must match, or a
  // conjugate-invariant lower ring may sit under a standard upper ring but never the reverse:
  // (4096, conjugate-invariant) under (8192, standard) passes, (4096, standard) under (8192,
  // conjugate-invariant) does not.
  return int64_t{upper.degree} == 2 * int64_t{lower.degree} &&
         (lower.type == upper.type ||
          (upper.type == kStandard && lower.type == kConjugateInvariant));
}

// One component (b or a) of ct over np (source ring) into out's over np_d.
template <typename T>
void MoveComponent(DeviceVector<T>& dst, const DeviceVector<T>& src,
                   const ClientContext<T>& destination, const ClientContext<T>& source,
                   const NPInfo& np, const NPInfo& np_d, AdjacentRingMap direction) {
  // Embedding and mixed-type extraction stay on NTT entries with no transform; only same-type
  // extraction goes through coefficients.
  const RingId s = source.GetRingId();
  const RingId d = destination.GetRingId();
  if (direction == AdjacentRingMap::kEmbed) {
    if (s.type == d.type) {
      DuplicateNTTEntries(dst, src);
    } else {
      // Types differ here only when the lower ring is conjugate-invariant and the upper standard,
      // so s.degree is the lower degree.
      MirrorNTTEntries(dst, src, s.degree);
    }
    return;
  }
  // Same-type extraction: INTT over the source primes at the upper degree, keep the even-indexed
  // coefficients in a buffer sized for the lower degree, then NTT over np_d.
  if (s.type == d.type) {
    DeviceVector<T> coefficients(static_cast<int>(int64_t{np.GetNumTotal()} * s.degree));
    DeviceVector<T> even(static_cast<int>(int64_t{np_d.GetNumTotal()} * d.degree));
    DvView<T> coefficient_view = coefficients.View(0, 0);
    source.GetNtt().INTT(coefficient_view, np, src.ConstView(0, 0), true);
    ExtractEvenCoefficients(even, coefficients);
    DvView<T> out = dst.View(0, 0);
    destination.GetNtt().NTT(out, np_d, even.ConstView(0, 0), true);
    return;
  }
  // The source is standard and the destination conjugate-invariant, and the fold runs through the
  // source's element-wise unit.
  DvView<T> out = dst.View(0, 0);
  source.GetElementWise().FoldConjugatePairs(out, src.ConstView(0, 0), np);
}

// The destination is always the calling context. Checks run in order: compatibility, adjacency,
// residual source level, destination residual bound, destination level table, slot count, equal
// prime vectors, buffer sizes; the first that fails calls Fail before anything is moved.
template <typename T>
Ciphertext<T> MapAdjacentRing(const ClientContext<T>& destination, const ClientContext<T>& source,
                              const Ciphertext<T>& ct, AdjacentRingMap direction) {
  const bool embed = direction == AdjacentRingMap::kEmbed;
  const char* operation = embed ? "EmbedFromLowerRing" : "ExtractFromUpperRing";
  source.AssertCiphertextCompatible(ct, true);
  const RingId s = source.GetRingId();
  const RingId d = destination.GetRingId();
  // Embedding needs the source below the destination and extraction the reverse, so AreAdjacent's
  // arguments swap with the direction.
  if (embed ? !AreAdjacent(s, d) : !AreAdjacent(d, s)) {
    Fail(fmt::format("{} requires adjacent rings", operation));
  }
  const Parameter<T>& sp = source.GetParameter();
  const Parameter<T>& dp = destination.GetParameter();
  const NPInfo np = ct.GetNP();
  const int level = sp.NPToLevel(np);
  if (level < 0 || level > sp.MaxResidualLevel()) {
    Fail("Adjacent ring maps require a residual source level");
  }
  if (level > dp.MaxResidualLevel()) {
    Fail("Adjacent ring map destination does not support the source level");
  }
  // The residual bound is not checked against the level table when a set is
  // built, so a bound past the table is refused here.
  if (level > dp.max_level_) {
    Fail(fmt::format("{}: residual level {} is outside the destination level table", operation,
                     level));
  }
  if (!Container<T>::IsValidNumSlots(ct.GetNumSlots(), d.degree, d.type)) {
    Fail("Adjacent ring map destination cannot hold the source slot count");
  }
  const NPInfo np_d = dp.LevelToNP(level, 0);
  // Both components are mapped over these two prime sets, so the vectors must be equal.
  if (dp.GetPrimeVector(np_d) != sp.GetPrimeVector(np)) {
    Fail("Adjacent ring map source and destination do not share the same prime pool");
  }
  // Prime count times degree is taken in int64 so large rings do not overflow before the size
  // comparison.
  const int64_t source_words = int64_t{np.GetNumTotal()} * s.degree;
  if (ct.bx_.size() != source_words || ct.ax_.size() != source_words) {
    Fail("Adjacent ring map source buffer size mismatch");
  }
  Ciphertext<T> out(np_d, false, d.degree, d.type);
  out.BindParameters(dp);
  // Secret id and action are set to fixed values, not copied from ct.
  out.SetSecretId(-1);
  out.SetSecretAction(1);
  const int64_t destination_words = int64_t{np_d.GetNumTotal()} * d.degree;
  if (out.bx_.size() != destination_words || out.ax_.size() != destination_words) {
    Fail("Adjacent ring map destination buffer size mismatch");
  }
  // Scale and slot count carry over unchanged; the slot count was checked against the destination
  // ring above.
  out.SetScale(ct.GetScale());
  out.SetNumSlots(ct.GetNumSlots());
  MoveComponent(out.bx_, ct.bx_, destination, source, np, np_d, direction);
  MoveComponent(out.ax_, ct.ax_, destination, source, np, np_d, direction);
  return out;
}

}  // namespace

template <typename T>
Ciphertext<T> ClientContext<T>::EmbedFromLowerRing(const ClientContext<T>& lower,
                                                   const Ciphertext<T>& ct) const {
  return MapAdjacentRing(*this, lower, ct, AdjacentRingMap::kEmbed);
}

template <typename T>
Ciphertext<T> ClientContext<T>::ExtractFromUpperRing(const ClientContext<T>& upper,
                                                     const Ciphertext<T>& ct) const {
  return MapAdjacentRing(*this, upper, ct, AdjacentRingMap::kExtract);
}

#define TALVORN_ADJACENT_FOR(T)                                                            \
  template Ciphertext<T> ClientContext<T>::EmbedFromLowerRing(const ClientContext<T>&,     \
                                                              const Ciphertext<T>&) const; \
  template Ciphertext<T> ClientContext<T>::ExtractFromUpperRing(const ClientContext<T>&,   \
                                                                const Ciphertext<T>&) const;
TALVORN_ADJACENT_FOR(uint32_t)
TALVORN_ADJACENT_FOR(uint64_t)
#undef TALVORN_ADJACENT_FOR

}  // namespace talvorn
