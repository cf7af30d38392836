/*
 * Implements the evaluation-key container. The constructor sizes beta (b, a) row pairs with empty
 * seeds. GetBeta and GetNP recheck that the public row lists still agree with each other and with
 * the stored prime counts. ModifyNP resizes every row in place. The format and ring setters drop
 * seeds before handing over to the base. The view methods turn a row and a starting limb into word
 * windows over that row's buffers.
 */
#include "talvorn/core/EvaluationKey.h"

#include "talvorn/core/ContainerInternal.h"

namespace talvorn {

template <typename T>
EvaluationKey<T>::EvaluationKey(const NPInfo& np, int beta, int degree, RingType type)
    : Container<T>(np, degree, type) {
  if (beta < 0) Fail("Negative beta given for evaluation key");
  // The word count is checked before any row is allocated, so an oversized key fails before memory
  // is taken.
  const int words = detail::CheckedWordCount(np, this->GetRingDegree(), "EvaluationKey");
  bx_.reserve(beta);
  ax_.reserve(beta);
  seed_.reserve(beta);
  // Each pass appends to all three lists, which keeps them the same length; every row gets its own
  // buffer of uninitialised words and an empty seed.
  for (int i = 0; i < beta; ++i) {
    bx_.emplace_back(words, nullptr);
    ax_.emplace_back(words, nullptr);
    seed_.emplace_back();
  }
}

template <typename T>
int EvaluationKey<T>::GetBeta() const {
  if (bx_.size() != ax_.size()) Fail("Evk beta mismatch");
  return static_cast<int>(bx_.size());
}

template <typename T>
NPInfo EvaluationKey<T>::GetNP() const {
  const int beta = GetBeta();
  if (beta > 0) {
    const int size = bx_[0].size();
    // Only row 0 is measured against the stored counts; the loop below then holds every other b
    // and a to row 0's size.
    if (!detail::WordCountIs(this->StoredNP(), this->GetRingDegree(), size)) {
      Fail("Evaluation key num primes mismatch");
    }
    for (int i = 0; i < beta; ++i) {
      if (bx_[i].size() != size) Fail("Evk DV size mismatch");
      if (ax_[i].size() != size) Fail("Evk DV size mismatch");
    }
  }
  return this->StoredNP();
}

template <typename T>
void EvaluationKey<T>::ModifyNP(const NPInfo& np) {
  const NPInfo checked = np;
  const int beta = GetBeta();
  const int words =
      detail::CheckedWordCount(checked, this->GetRingDegree(), "EvaluationKey::ModifyNP");
  // Every row is checked before any is resized, so a refusal leaves the key
  // whole.
  for (int i = 0; i < beta; ++i) {
    if (seed_.at(i)) Fail("ModifyNP: seed_ must be cleared before resizing ax_");
  }
  // The new counts are stored before the rows are resized. Resize keeps each row's leading words:
  // shrinking from 5 to 3 primes leaves the first 3 x N words in place, and growing leaves the new
  // words uninitialised.
  this->StoreNP(checked);
  for (int i = 0; i < beta; ++i) {
    bx_[i].resize(words);
    ax_[i].resize(words);
  }
}

template <typename T>
void EvaluationKey<T>::DropSeeds() {
  for (auto& seed : seed_) seed.reset();
}

template <typename T>
void EvaluationKey<T>::SetFormat(PolynomialFormat f) {
  // A seed stands for a in one format and ring, so a change of either clears every row's seed
  // before the base records it; an unchanged value keeps the seeds.
  if (f != this->GetFormat()) DropSeeds();
  Container<T>::SetFormat(f);
}

template <typename T>
void EvaluationKey<T>::AdoptRing(const RingId& ring) {
  if (ring != this->GetRingId()) DropSeeds();
  Container<T>::AdoptRing(ring);
}

template <typename T>
void EvaluationKey<T>::MatchRing(const Container<T>& other) {
  if (other.GetRingId() != this->GetRingId() || other.GetFormat() != this->GetFormat()) {
    DropSeeds();
  }
  Container<T>::MatchRing(other);
}

template <typename T>
void EvaluationKey<T>::CheckRow(int row) const {
  if (row >= GetBeta()) Fail("Evk index out of range");
}

template <typename T>
DvView<T> EvaluationKey<T>::BxView(int row, int first_prime) {
  CheckRow(row);
  const int n = this->GetRingDegree();
  // Both arguments are in limbs and are scaled by N into words. With N = 4096, num_aux = 2 and
  // first_prime = 1, the window starts 4096 words in and its last 8192 words are marked auxiliary.
  return bx_.at(row).View(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvView<T> EvaluationKey<T>::AxView(int row, int first_prime) {
  CheckRow(row);
  const int n = this->GetRingDegree();
  return ax_.at(row).View(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvConstView<T> EvaluationKey<T>::BxConstView(int row, int first_prime) const {
  CheckRow(row);
  const int n = this->GetRingDegree();
  return bx_.at(row).ConstView(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
DvConstView<T> EvaluationKey<T>::AxConstView(int row, int first_prime) const {
  CheckRow(row);
  const int n = this->GetRingDegree();
  return ax_.at(row).ConstView(this->StoredNP().num_aux * n, first_prime * n);
}

template <typename T>
std::vector<DvView<T>> EvaluationKey<T>::ViewVector(int row, int first_prime) {
  return {BxView(row, first_prime), AxView(row, first_prime)};
}

template <typename T>
std::vector<DvConstView<T>> EvaluationKey<T>::ConstViewVector(int row, int first_prime) const {
  return {BxConstView(row, first_prime), AxConstView(row, first_prime)};
}

// These are the only instantiations of the container, for 32- and 64-bit words.
template class EvaluationKey<uint32_t>;
template class EvaluationKey<uint64_t>;

}  // namespace talvorn
