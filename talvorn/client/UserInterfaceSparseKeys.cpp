// The two keys between the dense native secret and its sparse companion.
#include "talvorn/client/UserInterface.h"

namespace talvorn {

template <typename T>
void UserInterface<T>::PrepareDenseSparseKeys() {
  const Parameter<T>& p = P();
  const NPInfo np_std = p.LevelToNP(p.max_level_, p.GetStDNumAux());
  const SecretId native = p.NativeSecretId();
  const SecretId sparse = p.SparseSecretId();
  const Secret<T>& s = main_secrets_.at(native);
  const Secret<T>& s_sparse = main_secrets_.at(sparse);
  const NPInfo np_dts = p.LevelToNP(-1, p.GetSSENumAux());

  PrepareEvk(EvkMap<T>::kDenseToSparseKeyIndex, np_dts, s_sparse.Buffer(), s.Buffer(), native,
             p.GetSecret(sparse), "dense-to-sparse");
  PrepareEvk(EvkMap<T>::kSparseToDenseKeyIndex, np_std, s.Buffer(), s_sparse.Buffer(), native,
             p.GetSecret(native), "sparse-to-dense");

  // Fold the key's own rows into row 0: its digits cover all its Q limbs, so
  // row 0 becomes a single-digit key. Each word of row 0 is read before it is
  // written, so its own contribution counts once. Seeds stay as made: a
  // seeded row 0's seed describes its a before the sum.
  EvaluationKey<T>& key = evk_map_.at(EvkIndex{EvkMap<T>::kSparseToDenseKeyIndex, native});
  const int rows = key.GetBeta();
  if (rows == 1) return;
  std::vector<DvView<T>> dst = key.ViewVector(0, 0);
  std::vector<std::vector<DvConstView<T>>> srcs;
  srcs.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) srcs.push_back(key.ConstViewVector(i, 0));
  context_->GetElementWise().Accum(dst, np_std, srcs);
}

template void UserInterface<uint32_t>::PrepareDenseSparseKeys();
template void UserInterface<uint64_t>::PrepareDenseSparseKeys();

}  // namespace talvorn
