// Word-by-word kernels the key makers apply to secrets and key rows in NTT
// Montgomery form: the square of a secret, the image of a secret under a
// Galois automorphism, and the modular sum of several key rows. Not
// installed.
#pragma once

#include <cstdint>
#include <vector>

#include "talvorn/arith/NTT.h"
#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/Parameter.h"

namespace talvorn::client_internal {

// Every destination is laid out exactly over np (GetNumTotal() limbs of N
// words). A source may cover more Q limbs than np, its aux limbs following
// its own Q part: word i of an aux limb is read at i + shift, shift =
// src.QSize() - N * np.GetNumQ(). Sources hold what that rule reads;
// destinations do not overlap sources (SumRowsInto excepted).

// dst = MontMul(src, src) limb by limb: the square in Montgomery form.
template <typename T>
void SquareSecret(DvView<T> dst, const Parameter<T>& p, const NPInfo& np, DvConstView<T> src);

// dst = src under X -> X^g in NTT form, g = p.GetGaloisFactor(amount), or
// g = 2N - 1 (conjugation) for amount -1; position o takes the value at
// rev_b(((rev_b(o) + 1) * g - 1) mod 2^b), b = p.LogNthRoot(). Conjugation on
// the conjugate-invariant ring fails with "Permute: conjugation is the
// identity on the conjugate-invariant ring".
template <typename T>
void PermuteSecret(DvView<T> dst, const Parameter<T>& p, const NPInfo& np, int amount,
                   DvConstView<T> src);

// dst = sum of rows mod q, word by word; dst may be one of the rows (each
// word is read from every row before it is written).
template <typename T>
void SumRowsInto(DvView<T> dst, const Parameter<T>& p, const NPInfo& np,
                 const std::vector<DvConstView<T>>& rows);

#define TALVORN_EXTERN_SECRET_KERNELS(T)                                                    \
  extern template void SquareSecret(DvView<T>, const Parameter<T>&, const NPInfo&,          \
                                    DvConstView<T>);                                        \
  extern template void PermuteSecret(DvView<T>, const Parameter<T>&, const NPInfo&, int,    \
                                     DvConstView<T>);                                       \
  extern template void SumRowsInto(DvView<T>, const Parameter<T>&, const NPInfo&,           \
                                   const std::vector<DvConstView<T>>&);
TALVORN_EXTERN_SECRET_KERNELS(uint32_t)
TALVORN_EXTERN_SECRET_KERNELS(uint64_t)
#undef TALVORN_EXTERN_SECRET_KERNELS

}  // namespace talvorn::client_internal
