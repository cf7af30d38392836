// The stage loops of the vector one-limb transforms, written once over a
// lane-operations struct. The butterflies are those of NTTPortable.cpp
// (Harvey's lazy form with Shoup products, the same reductions in the same
// places), so every back-end gives the portable twin's words.
//
// Internal and not installed. Include it only from a back-end source, after
// every other header and inside that source's `#pragma GCC target` region:
// the templates here have internal linkage and take the region's
// instruction set, so no copy built for one CPU level leaks into another.
//
// Ops provides, for a vector of kLanes words of type T:
//   Load, Store (unaligned), Set1, Add, Sub (wrapping), Min (unsigned),
//   Quotient(wp)           a full-width Shoup quotient in the form MulLazy takes,
//   MulLazy(y, w, wp, q)   y*w mod q in [0, 2q) for that quotient wp,
//   Center(v, q, half)     v > half ? v - q : v,
//   Perm2(a, idx, b)       lane l = (a|b)[idx[l]], idx in [0, 2*kLanes),
//   Perm1(idx, a)          lane l = a[idx[l]].
// Distances below kLanes (the last forward stages, the first inverse ones)
// run on pairs of vectors whose lanes are regrouped with Perm2; their
// twiddles are loaded contiguously and spread with Perm1.
#pragma once

#include <cstdint>

#include "talvorn/arith/NTTInternal.h"

namespace talvorn::cpu_ntt {
namespace {

template <class Ops>
struct LaneShuffle {
  using T = typename Ops::T;
  using Vec = typename Ops::Vec;
  Vec x, y;    // gather the two operands of every butterfly from (A, B)
  Vec a, b;    // scatter the results back from (X, Y)
  Vec spread;  // lane l takes twiddle l / t

  explicit LaneShuffle(int t) {
    constexpr int kV = Ops::kLanes;
    T ix[kV], iy[kV], ia[kV], ib[kV], is[kV];
    for (int l = 0; l < kV; ++l) {
      ix[l] = static_cast<T>((l / t) * 2 * t + l % t);
      iy[l] = static_cast<T>(ix[l] + t);
      is[l] = static_cast<T>(l / t);
    }
    // Element e of the pair (A, B): operand X lane k when bit t of e is
    // clear, else operand Y lane k of e - t.
    for (int e = 0; e < 2 * kV; ++e) {
      const bool upper = (e & t) != 0;
      const int base = upper ? e - t : e;
      const int lane = (base / (2 * t)) * t + base % t;
      const T idx = static_cast<T>(upper ? kV + lane : lane);
      if (e < kV) {
        ia[e] = idx;
      } else {
        ib[e - kV] = idx;
      }
    }
    x = Ops::Load(ix);
    y = Ops::Load(iy);
    a = Ops::Load(ia);
    b = Ops::Load(ib);
    spread = Ops::Load(is);
  }
};

template <class Ops>
inline typename Ops::Vec ReduceOnceV(typename Ops::Vec x, typename Ops::Vec m) {
  return Ops::Min(x, Ops::Sub(x, m));
}

// Forward transform; n >= 2 * Ops::kLanes, a power of two.
template <class Ops, bool kHarvey>
void ForwardVector(typename Ops::T* a, const PrimeTwiddles<typename Ops::T>& tw, int n,
                   bool to_montgomery) {
  using T = typename Ops::T;
  using Vec = typename Ops::Vec;
  constexpr int kV = Ops::kLanes;
  const T qs = tw.q;
  const Vec q = Ops::Set1(qs);
  const Vec two_q = Ops::Set1(2 * qs);
  const Vec c1 = kHarvey ? two_q : q;
  const T* w = tw.psi.data();
  const T* wp = tw.psi_shoup.data();

  auto butterfly = [&](Vec u, Vec y, Vec wv, Vec wpv, Vec& s, Vec& d) {
    u = ReduceOnceV<Ops>(u, c1);
    Vec v = Ops::MulLazy(y, wv, wpv, q);
    if (!kHarvey) v = ReduceOnceV<Ops>(v, q);
    s = Ops::Add(u, v);
    d = Ops::Add(Ops::Sub(u, v), c1);
  };
  auto finish = [&](Vec v) {
    if (kHarvey) v = ReduceOnceV<Ops>(v, two_q);
    return ReduceOnceV<Ops>(v, q);
  };

  int m = 1;
  int t = n / 2;
  // First stage, optionally entering Montgomery form: x * R and y * psi * R.
  {
    const Vec wv = Ops::Set1(to_montgomery ? tw.psi1_r : w[1]);
    const Vec wpv = Ops::Quotient(Ops::Set1(to_montgomery ? tw.psi1_r_shoup : wp[1]));
    const Vec r = Ops::Set1(tw.r_mod_q);
    const Vec rp = Ops::Quotient(Ops::Set1(tw.r_mod_q_shoup));
    for (int j = 0; j < t; j += kV) {
      Vec u = Ops::Load(a + j);
      if (to_montgomery) u = Ops::MulLazy(u, r, rp, q);
      Vec s, d;
      butterfly(u, Ops::Load(a + j + t), wv, wpv, s, d);
      Ops::Store(a + j, s);
      Ops::Store(a + j + t, d);
    }
    m <<= 1;
    t >>= 1;
  }
  for (; t >= kV; m <<= 1, t >>= 1) {
    for (int i = 0; i < m; ++i) {
      const Vec wv = Ops::Set1(w[m + i]);
      const Vec wpv = Ops::Quotient(Ops::Set1(wp[m + i]));
      T* x = a + 2 * static_cast<int64_t>(i) * t;
      for (int j = 0; j < t; j += kV) {
        Vec s, d;
        butterfly(Ops::Load(x + j), Ops::Load(x + j + t), wv, wpv, s, d);
        Ops::Store(x + j, s);
        Ops::Store(x + j + t, d);
      }
    }
  }
  for (; m < n; m <<= 1, t >>= 1) {
    const LaneShuffle<Ops> sh(t);
    const bool last = t == 1;
    const int per_chunk = kV / t;  // twiddles per pair of vectors
    for (int c = 0; c < n / (2 * kV); ++c) {
      T* p = a + 2 * static_cast<int64_t>(c) * kV;
      const Vec va = Ops::Load(p);
      const Vec vb = Ops::Load(p + kV);
      const int base = m + c * per_chunk;
      const Vec wv = Ops::Perm1(sh.spread, Ops::Load(w + base));
      const Vec wpv = Ops::Quotient(Ops::Perm1(sh.spread, Ops::Load(wp + base)));
      Vec s, d;
      butterfly(Ops::Perm2(va, sh.x, vb), Ops::Perm2(va, sh.y, vb), wv, wpv, s, d);
      if (last) {
        s = finish(s);
        d = finish(d);
      }
      Ops::Store(p, Ops::Perm2(s, sh.a, d));
      Ops::Store(p + kV, Ops::Perm2(s, sh.b, d));
    }
  }
}

// Inverse transform with the output scale folded into the last stage;
// n >= 2 * Ops::kLanes, a power of two.
template <class Ops, bool kHarvey>
void InverseVector(typename Ops::T* a, const PrimeTwiddles<typename Ops::T>& tw, int n,
                   typename Ops::T scale, FinalReduce mode) {
  using T = typename Ops::T;
  using Vec = typename Ops::Vec;
  constexpr int kV = Ops::kLanes;
  const T qs = tw.q;
  const Vec q = Ops::Set1(qs);
  const Vec two_q = Ops::Set1(2 * qs);
  const Vec c1 = kHarvey ? two_q : q;
  const T* w = tw.inv_psi.data();
  const T* wp = tw.inv_psi_shoup.data();
  const bool centered = mode == kCentered;
  // MontMul(x, scale) = x * f with f = scale * R^-1 mod q; the last stage's
  // one twiddle carries f as well.
  const T f = MontMul<T>(scale % qs, 1, qs, tw.q_inv);
  const T fp = ShoupQuotient<T>(f, qs);
  const T wf = MulModExact<T>(w[1], f, qs);
  const T wfp = ShoupQuotient<T>(wf, qs);

  auto butterfly = [&](Vec u, Vec v, Vec wv, Vec wpv, Vec& s, Vec& d) {
    if (!kHarvey) {
      u = ReduceOnceV<Ops>(u, q);
      v = ReduceOnceV<Ops>(v, q);
    }
    s = Ops::Add(u, v);
    if (kHarvey) s = ReduceOnceV<Ops>(s, two_q);
    d = Ops::MulLazy(Ops::Add(Ops::Sub(u, v), c1), wv, wpv, q);
  };

  int h = 1;
  int g = n / 2;
  for (; h < kV; h <<= 1, g >>= 1) {
    const LaneShuffle<Ops> sh(h);
    const int per_chunk = kV / h;
    for (int c = 0; c < n / (2 * kV); ++c) {
      T* p = a + 2 * static_cast<int64_t>(c) * kV;
      const Vec va = Ops::Load(p);
      const Vec vb = Ops::Load(p + kV);
      const int base = g + c * per_chunk;
      const Vec wv = Ops::Perm1(sh.spread, Ops::Load(w + base));
      const Vec wpv = Ops::Quotient(Ops::Perm1(sh.spread, Ops::Load(wp + base)));
      Vec s, d;
      butterfly(Ops::Perm2(va, sh.x, vb), Ops::Perm2(va, sh.y, vb), wv, wpv, s, d);
      Ops::Store(p, Ops::Perm2(s, sh.a, d));
      Ops::Store(p + kV, Ops::Perm2(s, sh.b, d));
    }
  }
  for (; g > 1; h <<= 1, g >>= 1) {
    for (int i = 0; i < g; ++i) {
      const Vec wv = Ops::Set1(w[g + i]);
      const Vec wpv = Ops::Quotient(Ops::Set1(wp[g + i]));
      T* x = a + 2 * static_cast<int64_t>(i) * h;
      for (int j = 0; j < h; j += kV) {
        Vec s, d;
        butterfly(Ops::Load(x + j), Ops::Load(x + j + h), wv, wpv, s, d);
        Ops::Store(x + j, s);
        Ops::Store(x + j + h, d);
      }
    }
  }
  // Last stage (g = 1, distance n/2) with the output scale and range.
  const Vec fv = Ops::Set1(f);
  const Vec fpv = Ops::Quotient(Ops::Set1(fp));
  const Vec wfv = Ops::Set1(wf);
  const Vec wfpv = Ops::Quotient(Ops::Set1(wfp));
  const Vec half = Ops::Set1(qs / 2);
  auto out = [&](Vec v) {
    v = ReduceOnceV<Ops>(v, q);
    return centered ? Ops::Center(v, q, half) : v;
  };
  for (int j = 0; j < h; j += kV) {
    Vec u = Ops::Load(a + j);
    Vec v = Ops::Load(a + j + h);
    if (!kHarvey) {
      u = ReduceOnceV<Ops>(u, q);
      v = ReduceOnceV<Ops>(v, q);
    }
    const Vec s = Ops::Add(u, v);
    const Vec d = Ops::Add(Ops::Sub(u, v), c1);
    Ops::Store(a + j, out(Ops::MulLazy(s, fv, fpv, q)));
    Ops::Store(a + j + h, out(Ops::MulLazy(d, wfv, wfpv, q)));
  }
}

}  // namespace
}  // namespace talvorn::cpu_ntt
