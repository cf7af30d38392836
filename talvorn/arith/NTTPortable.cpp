// Portable one-limb transforms: the definition every vector back-end is
// compared against.
//
// Harvey's lazy butterflies (D. Harvey, "Faster arithmetic for
// number-theoretic transforms", J. Symb. Comput. 2014) with Shoup products.
// When 4q fits the word (tw.harvey) values stay in [0, 4q) forward and
// [0, 2q) inverse; for the primes above 2^(w-2) both directions keep [0, 2q)
// at the cost of one extra conditional subtraction per butterfly. The last
// stage reduces fully, so the words equal those of the plain reduced
// butterflies. Montgomery entry (forward) and the output scale (inverse) are
// folded into the first and last stage.
#include <cstdint>

#include "talvorn/arith/NTTInternal.h"

namespace talvorn::cpu_ntt {
namespace {

template <typename T, int kShift, bool kHarvey>
void Forward(T* a, const PrimeTwiddles<T>& tw, int n, bool to_montgomery) {
  const T q = tw.q;
  const T c1 = kHarvey ? 2 * q : q;  // bound of the reduced left operand
  auto finish = [q](T v) {
    if (kHarvey) v = ReduceOnce<T>(v, 2 * q);
    return ReduceOnce<T>(v, q);
  };
  if (n == 1) {
    if (to_montgomery) {
      a[0] = ReduceOnce<T>(MulShoupLazy<T, kShift>(a[0], tw.r_mod_q, tw.r_mod_q_shoup, q), q);
    }
    return;
  }
  const T* w = tw.psi.data();
  const T* wp = tw.psi_shoup.data();
  int t = n / 2;
  for (int m = 1; m < n; m <<= 1, t >>= 1) {
    const bool premul = m == 1 && to_montgomery;
    const bool last = t == 1;
    for (int i = 0; i < m; ++i) {
      T* x = a + 2 * static_cast<int64_t>(i) * t;
      T* y = x + t;
      T wi = w[m + i];
      T wpi = wp[m + i];
      if (premul) {
        wi = tw.psi1_r;
        wpi = tw.psi1_r_shoup;
      }
      for (int j = 0; j < t; ++j) {
        T u = x[j];
        if (premul) u = MulShoupLazy<T, kShift>(u, tw.r_mod_q, tw.r_mod_q_shoup, q);
        u = ReduceOnce<T>(u, c1);
        T v = MulShoupLazy<T, kShift>(y[j], wi, wpi, q);
        if (!kHarvey) v = ReduceOnce<T>(v, q);
        T s = u + v;
        T d = u - v + c1;
        if (last) {
          s = finish(s);
          d = finish(d);
        }
        x[j] = s;
        y[j] = d;
      }
    }
  }
}

template <typename T, int kShift, bool kHarvey>
void Inverse(T* a, const PrimeTwiddles<T>& tw, int n, T scale, FinalReduce mode) {
  if (n <= 0) return;
  const T q = tw.q;
  const T half_q = q / 2;
  const bool centered = mode == kCentered;
  const T c1 = kHarvey ? 2 * q : q;
  // MontMul(x, scale) = x * f with f = scale * R^-1 mod q.
  const T f = MontMul<T>(scale % q, 1, q, tw.q_inv);
  const T fp = ShoupQuotient<T>(f, q, kShift);
  auto out = [&](T v) {
    v = ReduceOnce<T>(v, q);
    if (centered && v > half_q) v -= q;
    return v;
  };
  if (n == 1) {
    a[0] = out(MulShoupLazy<T, kShift>(a[0], f, fp, q));
    return;
  }
  const T* w = tw.inv_psi.data();
  const T* wp = tw.inv_psi_shoup.data();
  const T wf = MulModExact<T>(w[1], f, q);  // the last stage's one twiddle, scaled
  const T wfp = ShoupQuotient<T>(wf, q, kShift);
  int h = 1;
  for (int g = n / 2; g >= 1; g >>= 1, h <<= 1) {
    const bool last = g == 1;
    for (int i = 0; i < g; ++i) {
      T* x = a + 2 * static_cast<int64_t>(i) * h;
      T* y = x + h;
      const T wi = w[g + i];
      const T wpi = wp[g + i];
      for (int j = 0; j < h; ++j) {
        T u = x[j];
        T v = y[j];
        if (!kHarvey) {
          u = ReduceOnce<T>(u, q);
          v = ReduceOnce<T>(v, q);
        }
        const T s = u + v;
        const T d = u - v + c1;
        if (last) {
          x[j] = out(MulShoupLazy<T, kShift>(s, f, fp, q));
          y[j] = out(MulShoupLazy<T, kShift>(d, wf, wfp, q));
        } else {
          x[j] = kHarvey ? ReduceOnce<T>(s, 2 * q) : s;
          y[j] = MulShoupLazy<T, kShift>(d, wi, wpi, q);
        }
      }
    }
  }
}

}  // namespace

template <typename T>
void NttForwardPortable(T* a, const PrimeTwiddles<T>& tw, int n, bool to_montgomery) {
  if (n <= 0) return;
  if constexpr (sizeof(T) == 4) {
    if (tw.harvey) {
      Forward<T, 32, true>(a, tw, n, to_montgomery);
    } else {
      Forward<T, 32, false>(a, tw, n, to_montgomery);
    }
  } else if (tw.shoup_shift == 52) {
    Forward<T, 52, true>(a, tw, n, to_montgomery);
  } else if (tw.harvey) {
    Forward<T, 64, true>(a, tw, n, to_montgomery);
  } else {
    Forward<T, 64, false>(a, tw, n, to_montgomery);
  }
}

template <typename T>
void NttInversePortable(T* a, const PrimeTwiddles<T>& tw, int n, T scale, FinalReduce mode) {
  if (n <= 0) return;
  if constexpr (sizeof(T) == 4) {
    if (tw.harvey) {
      Inverse<T, 32, true>(a, tw, n, scale, mode);
    } else {
      Inverse<T, 32, false>(a, tw, n, scale, mode);
    }
  } else if (tw.shoup_shift == 52) {
    Inverse<T, 52, true>(a, tw, n, scale, mode);
  } else if (tw.harvey) {
    Inverse<T, 64, true>(a, tw, n, scale, mode);
  } else {
    Inverse<T, 64, false>(a, tw, n, scale, mode);
  }
}

template void NttForwardPortable(uint32_t*, const PrimeTwiddles<uint32_t>&, int, bool);
template void NttForwardPortable(uint64_t*, const PrimeTwiddles<uint64_t>&, int, bool);
template void NttInversePortable(uint32_t*, const PrimeTwiddles<uint32_t>&, int, uint32_t,
                                 FinalReduce);
template void NttInversePortable(uint64_t*, const PrimeTwiddles<uint64_t>&, int, uint64_t,
                                 FinalReduce);

}  // namespace talvorn::cpu_ntt
