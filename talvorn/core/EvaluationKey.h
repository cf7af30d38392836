// The evaluation-key container: one key-switching key of hybrid key
// switching, beta rows (one per gadget digit), each an RLWE pair (b, a) over
// the key's primes with an optional seed of its a.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "talvorn/core/Container.h"

namespace talvorn {

// Scale, ring, secret id and action, format and basis of the base apply to the
// whole key. The three row lists are open to the key maker and the wire code,
// which write row i of each directly; they keep one entry per row in each
// list and every buffer at GetNumTotal() x N words. One thread at a time.
template <typename T>
class EvaluationKey : public Container<T> {
 public:
  // beta rows of np.GetNumTotal() x N uninitialised words each (b, then a),
  // no seeds. beta < 0 fails with "Negative beta given for evaluation key";
  // sizes above 2^31 - 1 words fail. beta = 0 is a key without rows.
  EvaluationKey(const NPInfo& np, int beta, int degree, RingType type);
  ~EvaluationKey() override = default;
  EvaluationKey(EvaluationKey&&) = default;
  EvaluationKey& operator=(EvaluationKey&&) = default;

  // The row count; "Evk beta mismatch" when bx_ and ax_ differ in length.
  int GetBeta() const;
  // With rows: "Evaluation key num primes mismatch" unless row 0's b is
  // GetNumTotal() x N words, "Evk DV size mismatch" for any b or a of
  // another size. Without rows nothing is checked.
  NPInfo GetNP() const override;
  // Resizes every row; fails with "ModifyNP: seed_ must be cleared before
  // resizing ax_" when any row is seeded, before anything is resized. np is
  // not checked against a bound basis.
  void ModifyNP(const NPInfo& np) override;

  // A change of format drops every row's seed; then the base rules.
  void SetFormat(PolynomialFormat f);
  // As the base forms; a change of ring or format drops every row's seed.
  void AdoptRing(const RingId& ring);
  void MatchRing(const Container<T>& other);

  // Window of one row's b or a from limb first_prime, aux size num_aux x N.
  // row >= GetBeta() fails with "Evk index out of range"; a negative row
  // throws std::out_of_range. first_prime is not checked.
  DvView<T> BxView(int row, int first_prime);
  DvView<T> AxView(int row, int first_prime);
  DvConstView<T> BxConstView(int row, int first_prime) const;
  DvConstView<T> AxConstView(int row, int first_prime) const;
  // {b window, a window} of one row.
  std::vector<DvView<T>> ViewVector(int row, int first_prime);
  std::vector<DvConstView<T>> ConstViewVector(int row, int first_prime) const;

  std::vector<DeviceVector<T>> bx_;
  std::vector<DeviceVector<T>> ax_;
  // Row i's seed is present only while ax_[i] is exactly its expansion over
  // the key's primes.
  std::vector<std::optional<prng::SeedInfo>> seed_;

 private:
  void CheckRow(int row) const;
  void DropSeeds();
};

extern template class EvaluationKey<uint32_t>;
extern template class EvaluationKey<uint64_t>;

}  // namespace talvorn
