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

template <typename T, bool kHarvey>
struct Butterflies {
  T q;
  T c1;  // kHarvey ? 2q : q, the bound of a reduced left operand

  explicit Butterflies(T prime) : q(prime), c1(kHarvey ? 2 * prime : prime) {}

  T Mul(T y, T w, T wp) const { return MulShoupLazy<T>(y, w, wp, q); }
  // [0, 4q) or [0, 2q) to [0, q).
  T Finish(T v) const {
    if (kHarvey) v = ReduceOnce<T>(v, 2 * q);
    return ReduceOnce<T>(v, q);
  }
  // Cooley-Tukey: (u, y) -> (u + y*w, u - y*w), lazily.
  void Forward(T& x, T& y, T u, T w, T wp) const {
    u = ReduceOnce<T>(u, c1);
    T v = Mul(y, w, wp);
    if (!kHarvey) v = ReduceOnce<T>(v, q);
    x = u + v;
    y = u - v + c1;
  }
  // Gentleman-Sande: (x, y) -> (x + y, (x - y)*w), lazily.
  void Inverse(T& x, T& y, T w, T wp) const {
    T u = x;
    T v = y;
    if (!kHarvey) {
      u = ReduceOnce<T>(u, q);
      v = ReduceOnce<T>(v, q);
    }
    const T s = u + v;
    x = kHarvey ? ReduceOnce<T>(s, 2 * q) : s;
    y = Mul(u - v + c1, w, wp);
  }
};

template <typename T, bool kHarvey>
void Forward(T* a, const PrimeTwiddles<T>& tw, int n, bool to_montgomery) {
  const Butterflies<T, kHarvey> bf(tw.q);
  if (n == 1) {
    if (to_montgomery) a[0] = bf.Finish(bf.Mul(a[0], tw.r_mod_q, tw.r_mod_q_shoup));
    return;
  }
  const T* w = tw.psi.data();
  const T* wp = tw.psi_shoup.data();
  const int half = n / 2;
  // First stage; in Montgomery mode x * R and y * (psi^(n/2) * R).
  if (to_montgomery) {
    for (int j = 0; j < half; ++j) {
      bf.Forward(a[j], a[j + half], bf.Mul(a[j], tw.r_mod_q, tw.r_mod_q_shoup), tw.psi1_r,
                 tw.psi1_r_shoup);
    }
  } else {
    for (int j = 0; j < half; ++j) bf.Forward(a[j], a[j + half], a[j], w[1], wp[1]);
  }
  if (n == 2) {
    a[0] = bf.Finish(a[0]);
    a[1] = bf.Finish(a[1]);
    return;
  }
  int m = 2;
  for (int t = half / 2; t >= 2; m <<= 1, t >>= 1) {
    for (int i = 0; i < m; ++i) {
      T* x = a + 2 * static_cast<int64_t>(i) * t;
      T* y = x + t;
      const T wi = w[m + i];
      const T wpi = wp[m + i];
      for (int j = 0; j < t; ++j) bf.Forward(x[j], y[j], x[j], wi, wpi);
    }
  }
  // Last stage (distance 1, m = n/2), fully reduced.
  for (int i = 0; i < half; ++i) {
    T x;
    T y = a[2 * i + 1];
    bf.Forward(x, y, a[2 * i], w[half + i], wp[half + i]);
    a[2 * i] = bf.Finish(x);
    a[2 * i + 1] = bf.Finish(y);
  }
}

template <typename T, bool kHarvey>
void Inverse(T* a, const PrimeTwiddles<T>& tw, int n, T scale, FinalReduce mode) {
  const Butterflies<T, kHarvey> bf(tw.q);
  const T q = tw.q;
  const T half_q = q / 2;
  // MontMul(x, scale) = x * f with f = scale * R^-1 mod q.
  const T f = MontMul<T>(scale % q, 1, q, tw.q_inv);
  const T fp = ShoupQuotient<T>(f, q);
  auto out = [&](T v) {
    v = ReduceOnce<T>(v, q);
    return v > half_q ? v - q : v;
  };
  if (n == 1) {
    a[0] = ReduceOnce<T>(bf.Mul(a[0], f, fp), q);
    if (mode == kCentered) a[0] = out(a[0]);
    return;
  }
  const T* w = tw.inv_psi.data();
  const T* wp = tw.inv_psi_shoup.data();
  int h = 1;
  int g = n / 2;
  // First stage (distance 1) on neighbouring words.
  if (g > 1) {
    for (int i = 0; i < g; ++i) bf.Inverse(a[2 * i], a[2 * i + 1], w[g + i], wp[g + i]);
    g >>= 1;
    h <<= 1;
  }
  for (; g > 1; g >>= 1, h <<= 1) {
    for (int i = 0; i < g; ++i) {
      T* x = a + 2 * static_cast<int64_t>(i) * h;
      T* y = x + h;
      const T wi = w[g + i];
      const T wpi = wp[g + i];
      for (int j = 0; j < h; ++j) bf.Inverse(x[j], y[j], wi, wpi);
    }
  }
  // Last stage with the output scale: (x + y) * f and (x - y) * (w * f).
  const T wf = MulModExact<T>(w[1], f, q);
  const T wfp = ShoupQuotient<T>(wf, q);
  for (int j = 0; j < h; ++j) {
    T u = a[j];
    T v = a[j + h];
    if (!kHarvey) {
      u = ReduceOnce<T>(u, q);
      v = ReduceOnce<T>(v, q);
    }
    a[j] = ReduceOnce<T>(bf.Mul(u + v, f, fp), q);
    a[j + h] = ReduceOnce<T>(bf.Mul(u - v + bf.c1, wf, wfp), q);
  }
  if (mode == kCentered) {
    for (int i = 0; i < n; ++i) a[i] = a[i] > half_q ? a[i] - q : a[i];
  }
}

}  // namespace

template <typename T>
void NttForwardPortable(T* a, const PrimeTwiddles<T>& tw, int n, bool to_montgomery) {
  if (n <= 0) return;
  if (tw.harvey) {
    Forward<T, true>(a, tw, n, to_montgomery);
  } else {
    Forward<T, false>(a, tw, n, to_montgomery);
  }
}

template <typename T>
void NttInversePortable(T* a, const PrimeTwiddles<T>& tw, int n, T scale, FinalReduce mode) {
  if (n <= 0) return;
  if (tw.harvey) {
    Inverse<T, true>(a, tw, n, scale, mode);
  } else {
    Inverse<T, false>(a, tw, n, scale, mode);
  }
}

template void NttForwardPortable(uint32_t*, const PrimeTwiddles<uint32_t>&, int, bool);
template void NttForwardPortable(uint64_t*, const PrimeTwiddles<uint64_t>&, int, bool);
template void NttInversePortable(uint32_t*, const PrimeTwiddles<uint32_t>&, int, uint32_t,
                                 FinalReduce);
template void NttInversePortable(uint64_t*, const PrimeTwiddles<uint64_t>&, int, uint64_t,
                                 FinalReduce);

}  // namespace talvorn::cpu_ntt
