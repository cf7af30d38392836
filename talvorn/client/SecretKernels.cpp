// Kernels of the key makers over secrets and key rows in NTT Montgomery form.
#include "talvorn/client/SecretKernelsInternal.h"
#include "talvorn/core/Fail.h"

namespace talvorn::client_internal {

namespace {

// Reverses the low `bits` bits of x.
uint32_t ReverseBits(uint32_t x, int bits) {
  // Builds r by shifting in the low bit of x once per step, so bits 3 maps 0b011 to 0b110; bits
  // above `bits` in x are dropped.
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i) {
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

// q^-1 mod 2^w by Newton's iteration (q odd).
template <typename T>
T InverseModWord(T q) {
  // Any odd q satisfies q*q = 1 mod 8, so q is its own inverse to 3 bits. Each Newton step doubles
  // the correct bits (3, 6, 12, 24, 48, 96), so six steps cover 64-bit words.
  T inv = q;  // correct to 3 bits
  for (int i = 0; i < 6; ++i) inv *= T(2) - q * inv;
  return inv;
}

// Word offset of limb l of a source read for np (see the header).
template <typename T>
int64_t SourceLimb(const DvConstView<T>& src, const NPInfo& np, int n, int limb) {
  // Q limbs sit at limb * n. Aux limbs are moved past the source's extra Q limbs: with n 4, np
  // holding 2 Q limbs and src.QSize() 12, the first aux limb (2) starts at 8 + 12 - 8 = 12.
  const int64_t base = static_cast<int64_t>(limb) * n;
  if (limb < np.GetNumQ()) return base;
  return base + src.QSize() - static_cast<int64_t>(n) * np.GetNumQ();
}

}  // namespace

template <typename T>
void SquareSecret(DvView<T> dst, const Parameter<T>& p, const NPInfo& np, DvConstView<T> src) {
  const int n = p.degree_;
  const std::vector<T> primes = p.GetPrimeVector(np);
  for (int l = 0; l < np.GetNumTotal(); ++l) {
    const T q = primes[static_cast<size_t>(l)];
    // Recomputed for each limb from that limb's prime, because the primes differ from limb to
    // limb.
    const T q_inv = InverseModWord(q);
    const T* s = src.data() + SourceLimb(src, np, n, l);
    T* d = dst.data() + static_cast<int64_t>(l) * n;
    for (int i = 0; i < n; ++i) d[i] = cpu_ntt::MontMul<T>(s[i], s[i], q, q_inv);
  }
}

template <typename T>
void PermuteSecret(DvView<T> dst, const Parameter<T>& p, const NPInfo& np, int amount,
                   DvConstView<T> src) {
  uint32_t g;
  if (amount == -1) {
    if (p.IsConjugateInvariant()) {
      Fail("Permute: conjugation is the identity on the conjugate-invariant ring");
    }
    // 2N - 1 is -1 mod 2N, the factor of conjugation.
    g = static_cast<uint32_t>(2 * p.degree_ - 1);
  } else {
    g = static_cast<uint32_t>(p.GetGaloisFactor(amount));
  }
  const int n = p.degree_;
  const int bits = p.LogNthRoot();
  // Masking keeps the index arithmetic mod 2^bits, so wraparound of the 32-bit product in the next
  // loop does not change the result.
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  // The position map is the same on every limb.
  std::vector<uint32_t> from(static_cast<size_t>(n));
  for (int o = 0; o < n; ++o) {
    // Example with bits 3 and g 3: for o = 1, rev(1) = 4, (4 + 1) * 3 - 1 = 14, 14 & 7 = 6, rev(6)
    // = 3, so from[1] = 3.
    const uint32_t r = ((ReverseBits(static_cast<uint32_t>(o), bits) + 1) * g - 1) & mask;
    from[static_cast<size_t>(o)] = ReverseBits(r, bits);
  }
  for (int l = 0; l < np.GetNumTotal(); ++l) {
    const T* s = src.data() + SourceLimb(src, np, n, l);
    T* d = dst.data() + static_cast<int64_t>(l) * n;
    // A gather, which is why dst must not overlap src.
    for (int o = 0; o < n; ++o) d[o] = s[from[static_cast<size_t>(o)]];
  }
}

template <typename T>
void SumRowsInto(DvView<T> dst, const Parameter<T>& p, const NPInfo& np,
                 const std::vector<DvConstView<T>>& rows) {
  const int n = p.degree_;
  const std::vector<T> primes = p.GetPrimeVector(np);
  for (int l = 0; l < np.GetNumTotal(); ++l) {
    const T q = primes[static_cast<size_t>(l)];
    std::vector<const T*> limbs;
    // Pointers are rebuilt for every limb, because aux limbs of each row are shifted by that row's
    // own QSize.
    for (const DvConstView<T>& row : rows) limbs.push_back(row.data() + SourceLimb(row, np, n, l));
    T* d = dst.data() + static_cast<int64_t>(l) * n;
    for (int i = 0; i < n; ++i) {
      T sum = 0;
      for (const T* r : limbs) {
        // Each input word must already be below q, so the running sum stays below 2q and one
        // conditional subtraction brings it back into [0, q). With no rows, every output word is
        // 0.
        sum += r[i];
        if (sum >= q) sum -= q;
      }
      d[i] = sum;
    }
  }
}

// Provides the uint32_t and uint64_t instantiations that the header's extern declarations promise.
#define TALVORN_INSTANTIATE_SECRET_KERNELS(T)                                        \
  template void SquareSecret(DvView<T>, const Parameter<T>&, const NPInfo&,          \
                             DvConstView<T>);                                        \
  template void PermuteSecret(DvView<T>, const Parameter<T>&, const NPInfo&, int,    \
                              DvConstView<T>);                                       \
  template void SumRowsInto(DvView<T>, const Parameter<T>&, const NPInfo&,           \
                            const std::vector<DvConstView<T>>&);
TALVORN_INSTANTIATE_SECRET_KERNELS(uint32_t)
TALVORN_INSTANTIATE_SECRET_KERNELS(uint64_t)

}  // namespace talvorn::client_internal
