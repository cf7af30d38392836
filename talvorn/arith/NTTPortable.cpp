// Portable one-limb transforms: the definition every vector back-end is
// compared against.
//
// Harvey's lazy butterflies (D. Harvey, "Faster arithmetic for
// number-theoretic transforms", J. Symb. Comput. 2014) with Shoup products.
// When 4q fits the word (tw.harvey) values stay in [0, 4q) forward and
// [0, 2q) inverse; for the primes above 2^(w-2) both directions keep [0, 2q)
// at the cost of one extra conditional subtraction per butterfly. The last
// stage reduces fully, so the words equal those of the plain reduced
// butterflies. Montgomery entry (forward) and the output scale and range
// (inverse) are folded into the first and last stage. Stages run in the
// blocked order of NTTSchedule.h, for 64-bit words two at a time.
#include <cstdint>

#include "talvorn/arith/NTTInternal.h"
#include "talvorn/arith/NTTSchedule.h"

namespace talvorn::cpu_ntt {
namespace {

// Whether two stages share a pass. For 32-bit words the compiler turns the
// one-stage loops into vector code that beats the scalar radix-4 loops.
template <typename T>
constexpr bool kRadix4 = sizeof(T) == 8;

// ReduceOnce as the smaller of x and x - m (for x < m the difference wraps
// above x). GCC keeps this form branch-free where it turns ReduceOnce into a
// branch on random data: the inverse sums and the products of large primes.
template <typename T>
inline T ReduceOnceMin(T x, T m) {
  const T d = x - m;
  return d < x ? d : x;
}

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
  // Cooley-Tukey: (x, y) -> (x + y*w, x - y*w), lazily.
  void Forward(T& x, T& y, T w, T wp) const {
    const T u = ReduceOnce<T>(x, c1);
    T v = Mul(y, w, wp);
    if (!kHarvey) v = ReduceOnceMin<T>(v, q);
    x = u + v;
    y = u - v + c1;
  }
  // Gentleman-Sande: (x, y) -> (x + y, (x - y)*w), lazily.
  void Inverse(T& x, T& y, T w, T wp) const {
    T u = x;
    T v = y;
    if (!kHarvey) {
      u = ReduceOnceMin<T>(u, q);
      v = ReduceOnceMin<T>(v, q);
    }
    const T s = u + v;
    x = kHarvey ? ReduceOnceMin<T>(s, 2 * q) : s;
    y = Mul(u - v + c1, w, wp);
  }
};

// The forward stages of one limb for RunForwardSchedule (t_min = 1). Group
// i of stage m pairs a[2it + j] with a[2it + t + j], j < t, under twiddle
// psi[m + i]. Stage 1 may enter Montgomery form: x * R, and psi^(n/2) * R as
// its twiddle. The last stage (t = 1) reduces to [0, q).
template <typename T, bool kHarvey>
class ForwardStages {
 public:
  ForwardStages(T* a, const PrimeTwiddles<T>& tw, bool to_montgomery)
      : a_(a), tw_(tw), to_montgomery_(to_montgomery) {}

  void Radix2(int m, int t, int i0, int i1) const {
    const bool enter = m == 1 && to_montgomery_;
    if (t == 1) {
      if (enter) return Radix2Loop<true, true>(m, t, i0, i1);
      return Radix2Loop<false, true>(m, t, i0, i1);
    }
    if (enter) return Radix2Loop<true, false>(m, t, i0, i1);
    Radix2Loop<false, false>(m, t, i0, i1);
  }

  void Radix4(int m, int t, int i0, int i1) const {
    if (!kRadix4<T>) {
      Radix2(m, t, i0, i1);
      Radix2(2 * m, t / 2, 2 * i0, 2 * i1);
      return;
    }
    const bool enter = m == 1 && to_montgomery_;
    if (t == 2) {
      if (enter) return Radix4Loop<true, true>(m, t, i0, i1);
      return Radix4Loop<false, true>(m, t, i0, i1);
    }
    if (enter) return Radix4Loop<true, false>(m, t, i0, i1);
    Radix4Loop<false, false>(m, t, i0, i1);
  }

  void Tail(int /*i0*/, int /*i1*/) const {}

 private:
  template <bool kEnter, bool kLast>
  void Radix2Loop(int m, int t, int i0, int i1) const {
    const Butterflies<T, kHarvey> bf(tw_.q);
    const T r = tw_.r_mod_q;
    const T rp = tw_.r_mod_q_shoup;
    const T* w = tw_.psi.data();
    const T* wp = tw_.psi_shoup.data();
    if (!kEnter && kLast) {
      // One flat loop over neighbouring words, which the compiler vectorises.
      for (int i = i0; i < i1; ++i) {
        T u = a_[2 * i];
        T v = a_[2 * i + 1];
        bf.Forward(u, v, w[m + i], wp[m + i]);
        a_[2 * i] = bf.Finish(u);
        a_[2 * i + 1] = bf.Finish(v);
      }
      return;
    }
    for (int i = i0; i < i1; ++i) {
      T* x = a_ + 2 * static_cast<int64_t>(i) * t;
      T* y = x + t;
      const T wi = kEnter ? tw_.psi1_r : w[m + i];
      const T wpi = kEnter ? tw_.psi1_r_shoup : wp[m + i];
      for (int j = 0; j < t; ++j) {
        T u = kEnter ? bf.Mul(x[j], r, rp) : x[j];
        T v = y[j];
        bf.Forward(u, v, wi, wpi);
        if (kLast) {
          u = bf.Finish(u);
          v = bf.Finish(v);
        }
        x[j] = u;
        y[j] = v;
      }
    }
  }

  // Words x0..x3 at distance t/2: stage m pairs (x0, x2) and (x1, x3), stage
  // 2m pairs (x0, x1) and (x2, x3) under the twiddles of groups 2i and 2i+1.
  template <bool kEnter, bool kLast>
  void Radix4Loop(int m, int t, int i0, int i1) const {
    const Butterflies<T, kHarvey> bf(tw_.q);
    const T r = tw_.r_mod_q;
    const T rp = tw_.r_mod_q_shoup;
    const T* w = tw_.psi.data();
    const T* wp = tw_.psi_shoup.data();
    const int h = t / 2;
    for (int i = i0; i < i1; ++i) {
      T* x = a_ + 2 * static_cast<int64_t>(i) * t;
      const T w1 = kEnter ? tw_.psi1_r : w[m + i];
      const T wp1 = kEnter ? tw_.psi1_r_shoup : wp[m + i];
      const T w2 = w[2 * m + 2 * i];
      const T wp2 = wp[2 * m + 2 * i];
      const T w3 = w[2 * m + 2 * i + 1];
      const T wp3 = wp[2 * m + 2 * i + 1];
      for (int j = 0; j < h; ++j) {
        T v0 = kEnter ? bf.Mul(x[j], r, rp) : x[j];
        T v1 = kEnter ? bf.Mul(x[j + h], r, rp) : x[j + h];
        T v2 = x[j + 2 * h];
        T v3 = x[j + 3 * h];
        bf.Forward(v0, v2, w1, wp1);
        bf.Forward(v1, v3, w1, wp1);
        bf.Forward(v0, v1, w2, wp2);
        bf.Forward(v2, v3, w3, wp3);
        if (kLast) {
          v0 = bf.Finish(v0);
          v1 = bf.Finish(v1);
          v2 = bf.Finish(v2);
          v3 = bf.Finish(v3);
        }
        x[j] = v0;
        x[j + h] = v1;
        x[j + 2 * h] = v2;
        x[j + 3 * h] = v3;
      }
    }
  }

  T* a_;
  const PrimeTwiddles<T>& tw_;
  bool to_montgomery_;
};

// The inverse stages of one limb for RunInverseSchedule (h_min = 1). Group
// i of stage g pairs a[2ih + j] with a[2ih + h + j], j < h, under twiddle
// psi^-1[g + i]. The last stage (g = 1) multiplies by f = scale * R^-1:
// (x + y) * f and (x - y) * (w * f), and gives the output range.
template <typename T, bool kHarvey>
class InverseStages {
 public:
  InverseStages(T* a, const PrimeTwiddles<T>& tw, T scale, FinalReduce mode)
      : a_(a), tw_(tw), last_(tw, scale, mode) {}

  void Tail(int /*i0*/, int /*i1*/) const {}

  void Radix2(int g, int h, int i0, int i1) const {
    const Butterflies<T, kHarvey> bf(tw_.q);
    if (g == 1) {
      if (last_.centered) return Radix2Last<true>(h);
      return Radix2Last<false>(h);
    }
    const T* w = tw_.inv_psi.data();
    const T* wp = tw_.inv_psi_shoup.data();
    if (h == 1) {
      // One flat loop over neighbouring words, which the compiler vectorises.
      for (int i = i0; i < i1; ++i) bf.Inverse(a_[2 * i], a_[2 * i + 1], w[g + i], wp[g + i]);
      return;
    }
    for (int i = i0; i < i1; ++i) {
      T* x = a_ + 2 * static_cast<int64_t>(i) * h;
      T* y = x + h;
      const T wi = w[g + i];
      const T wpi = wp[g + i];
      for (int j = 0; j < h; ++j) bf.Inverse(x[j], y[j], wi, wpi);
    }
  }

  // Words x0..x3 at distance h: stage g pairs (x0, x1) and (x2, x3) under
  // the twiddles of groups 2i and 2i+1, stage g/2 pairs (x0, x2) and
  // (x1, x3).
  void Radix4(int g, int h, int i0, int i1) const {
    if (!kRadix4<T>) {
      Radix2(g, h, 2 * i0, 2 * i1);
      Radix2(g / 2, 2 * h, i0, i1);
      return;
    }
    if (g == 2) {
      if (last_.centered) return Radix4Loop<true, true>(g, h, i0, i1);
      return Radix4Loop<true, false>(g, h, i0, i1);
    }
    Radix4Loop<false, false>(g, h, i0, i1);
  }

 private:
  // The last butterfly with the output scale and range.
  struct LastStage {
    T q, f, fp, wf, wfp;
    bool centered;

    LastStage(const PrimeTwiddles<T>& tw, T scale, FinalReduce mode)
        : q(tw.q), centered(mode == kCentered) {
      f = MontMul<T>(scale % q, 1, q, tw.q_inv);
      fp = ShoupQuotient<T>(f, q);
      wf = MulModExact<T>(tw.inv_psi[1], f, q);
      wfp = ShoupQuotient<T>(wf, q);
    }
    template <bool kCentered>
    T Out(T v) const {
      return kCentered && v > q / 2 ? v - q : v;
    }
    template <bool kCentered>
    void Apply(const Butterflies<T, kHarvey>& bf, T& x, T& y) const {
      T u = x;
      T v = y;
      if (!kHarvey) {
        u = ReduceOnce<T>(u, q);
        v = ReduceOnce<T>(v, q);
      }
      x = Out<kCentered>(ReduceOnce<T>(bf.Mul(u + v, f, fp), q));
      y = Out<kCentered>(ReduceOnce<T>(bf.Mul(u - v + bf.c1, wf, wfp), q));
    }
  };

  template <bool kCentered>
  void Radix2Last(int h) const {
    const Butterflies<T, kHarvey> bf(tw_.q);
    const LastStage last = last_;
    for (int j = 0; j < h; ++j) last.template Apply<kCentered>(bf, a_[j], a_[j + h]);
  }

  template <bool kLast, bool kCentered>
  void Radix4Loop(int g, int h, int i0, int i1) const {
    const Butterflies<T, kHarvey> bf(tw_.q);
    const LastStage last = last_;
    const T* w = tw_.inv_psi.data();
    const T* wp = tw_.inv_psi_shoup.data();
    for (int i = i0; i < i1; ++i) {
      T* x = a_ + 4 * static_cast<int64_t>(i) * h;
      const T w1 = w[g + 2 * i];
      const T wp1 = wp[g + 2 * i];
      const T w2 = w[g + 2 * i + 1];
      const T wp2 = wp[g + 2 * i + 1];
      const T w3 = w[g / 2 + i];
      const T wp3 = wp[g / 2 + i];
      for (int j = 0; j < h; ++j) {
        T v0 = x[j];
        T v1 = x[j + h];
        T v2 = x[j + 2 * h];
        T v3 = x[j + 3 * h];
        bf.Inverse(v0, v1, w1, wp1);
        bf.Inverse(v2, v3, w2, wp2);
        if (kLast) {
          last.template Apply<kCentered>(bf, v0, v2);
          last.template Apply<kCentered>(bf, v1, v3);
        } else {
          bf.Inverse(v0, v2, w3, wp3);
          bf.Inverse(v1, v3, w3, wp3);
        }
        x[j] = v0;
        x[j + h] = v1;
        x[j + 2 * h] = v2;
        x[j + 3 * h] = v3;
      }
    }
  }

  T* a_;
  const PrimeTwiddles<T>& tw_;
  LastStage last_;
};

template <typename T, bool kHarvey>
void Forward(T* a, const PrimeTwiddles<T>& tw, int n, bool to_montgomery) {
  if (n == 1) {
    if (to_montgomery) {
      const Butterflies<T, kHarvey> bf(tw.q);
      a[0] = bf.Finish(bf.Mul(a[0], tw.r_mod_q, tw.r_mod_q_shoup));
    }
    return;
  }
  RunForwardSchedule(ForwardStages<T, kHarvey>(a, tw, to_montgomery), n, kBlockWords<T>, 1);
}

template <typename T, bool kHarvey>
void Inverse(T* a, const PrimeTwiddles<T>& tw, int n, T scale, FinalReduce mode) {
  if (n == 1) {
    const T q = tw.q;
    const T f = MontMul<T>(scale % q, 1, q, tw.q_inv);
    T v = ReduceOnce<T>(MulShoupLazy<T>(a[0], f, ShoupQuotient<T>(f, q), q), q);
    if (mode == kCentered && v > q / 2) v -= q;
    a[0] = v;
    return;
  }
  RunInverseSchedule(InverseStages<T, kHarvey>(a, tw, scale, mode), n, kBlockWords<T>, 1);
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
