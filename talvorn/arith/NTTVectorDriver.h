// The stage loops of the vector one-limb transforms, written once over a
// lane-operations struct. The butterflies are those of NTTPortable.cpp
// (Harvey's lazy form with Shoup products, the same reductions in the same
// places), so every back-end gives the portable twin's words. Stages run in
// the blocked order of NTTSchedule.h, wide stages (distance of two vectors
// or more) one or two per pass, and the stages of distance one vector and
// below (the last forward ones, the first inverse ones) all in one pass over
// pairs of vectors held in registers.
//
// Internal and not installed. Include it only from a back-end source, after
// every other header and inside that source's `#pragma GCC target` region:
// the templates here have internal linkage and take the region's
// instruction set, so no copy built for one CPU level leaks into another.
//
// Ops provides, for a vector of kLanes words of type T:
//   Load, Store (unaligned), Set1, Add, Sub (wrapping),
//   Min (unsigned; asked only for Min(x, x - m) with m <= 2^(w-1) and x < 2m),
//   Quotient(wp)           a full-width Shoup quotient in the form MulLazy takes,
//   MulLazy(y, w, wp, q)   y*w mod q in [0, 2q) for that quotient wp,
//   Center(v, q, half)     v > half ? v - q : v,
//   Perm2(a, idx, b)       lane l = (a|b)[idx[l]], idx in [0, 2*kLanes),
//   Perm1(idx, a)          lane l = a[idx[l]] (both unless it brings PairMoves),
// and kRadix4: whether two wide stages share a pass (a measured choice: it
// pays where the butterfly is short, as with the 52-bit multiplier).
// Within a pair of vectors (2 * kLanes words) the words move between stages
// with Perm2; the twiddles of such a stage are loaded contiguously and
// spread with Perm1 (PairLayouts). An Ops may bring its own moves instead, as
// a type Ops::PairMoves with the To, Back and Spread of PairLayouts, e.g.
// fixed shuffles where those are cheaper than index permutes.
#pragma once

#include <cstdint>

#include "talvorn/arith/NTTInternal.h"
#include "talvorn/arith/NTTSchedule.h"

namespace talvorn::cpu_ntt {
namespace {

template <class Ops>
inline typename Ops::Vec ReduceOnceV(typename Ops::Vec x, typename Ops::Vec m) {
  return Ops::Min(x, Ops::Sub(x, m));
}

// Chunks that go through the pair stages side by side: each chunk is a
// chain of dependent butterflies, and several chains keep the multipliers
// busy. Measured: eight for 256-bit vectors (despite the spills of sixteen
// registers), four for 512-bit ones.
template <class Ops>
constexpr int kTailWays = sizeof(typename Ops::Vec) == 32 ? 8 : 4;

constexpr int Log2(int v) { return v <= 1 ? 0 : 1 + Log2(v / 2); }

// Index vectors that move the words of a pair of vectors (2 * kLanes words
// of one chunk) between the operand layouts of the stages of distance d <=
// kLanes. In layout d, vector X holds the chunk positions
// (l / d) * 2d + l % d of its lanes l and vector Y those plus d, so a
// butterfly of distance d pairs X and Y lane by lane; layout kLanes is the
// chunk in memory order. Step k (1 <= k <= kSteps) leads from layout
// kLanes >> (k - 1) to layout kLanes >> k; step kSteps + 1 back to memory
// order. spread[k] makes lane l take twiddle l / d of layout d = kLanes >> k.
template <class Ops>
struct PairLayouts {
  using T = typename Ops::T;
  using Vec = typename Ops::Vec;
  static constexpr int kV = Ops::kLanes;
  static constexpr int kSteps = Log2(kV);

  // Indexed by step; index 0 is unused.
  Vec to_x[kSteps + 2], to_y[kSteps + 2];      // from layout kLanes >> (k-1) to the next
  Vec back_x[kSteps + 2], back_y[kSteps + 2];  // the same moves reversed
  Vec spread[kSteps + 1];

  // Built once per lane type, on first use; thread-safe.
  static const PairLayouts& Get() {
    static const PairLayouts layouts;
    return layouts;
  }

  // Step k of the pair (x, y): from layout kLanes >> (k - 1) to the next, or
  // for k = kSteps + 1 back to memory order. Back(k) undoes step k.
  void To(int k, Vec& x, Vec& y) const {
    const Vec u = Ops::Perm2(x, to_x[k], y);
    y = Ops::Perm2(x, to_y[k], y);
    x = u;
  }
  void Back(int k, Vec& x, Vec& y) const {
    const Vec u = Ops::Perm2(x, back_x[k], y);
    y = Ops::Perm2(x, back_y[k], y);
    x = u;
  }
  // The twiddles of the stage in layout d = kLanes >> k from the words at p:
  // lane l takes p[l / d].
  Vec Spread(int k, const T* p) const { return Ops::Perm1(spread[k], Ops::Load(p)); }

 private:
  PairLayouts() {
    for (int k = 1; k <= kSteps + 1; ++k) {
      const int from = kV >> (k - 1);
      const int to = k <= kSteps ? kV >> k : kV;
      Indices(from, to, to_x[k], to_y[k]);
      Indices(to, from, back_x[k], back_y[k]);
    }
    for (int k = 1; k <= kSteps; ++k) {
      const int d = kV >> k;
      T is[kV];
      for (int l = 0; l < kV; ++l) is[l] = static_cast<T>(l / d);
      spread[k] = Ops::Load(is);
    }
  }

  static int Position(int d, int l, bool upper) {
    return (l / d) * 2 * d + l % d + (upper ? d : 0);
  }

  // Perm2 indices that gather layout `to` from a pair in layout `from`.
  static void Indices(int from, int to, Vec& x, Vec& y) {
    int source[2 * kV];  // chunk position -> index into the pair (X | Y)
    for (int l = 0; l < kV; ++l) {
      source[Position(from, l, false)] = l;
      source[Position(from, l, true)] = kV + l;
    }
    T ix[kV], iy[kV];
    for (int l = 0; l < kV; ++l) {
      ix[l] = static_cast<T>(source[Position(to, l, false)]);
      iy[l] = static_cast<T>(source[Position(to, l, true)]);
    }
    x = Ops::Load(ix);
    y = Ops::Load(iy);
  }
};

// The pair moves the stage loops use: Ops::PairMoves, else PairLayouts.
template <class Ops>
struct PairMovesOf {
  using type = PairLayouts<Ops>;
};
template <class Ops>
requires requires { typename Ops::PairMoves; }
struct PairMovesOf<Ops> {
  using type = typename Ops::PairMoves;
};

// Lane constants of one prime and the two lazy butterflies.
template <class Ops, bool kHarvey>
struct VectorButterflies {
  using Vec = typename Ops::Vec;
  Vec q, two_q, c1;

  explicit VectorButterflies(typename Ops::T prime)
      : q(Ops::Set1(prime)), two_q(Ops::Set1(2 * prime)), c1(kHarvey ? two_q : q) {}

  // Cooley-Tukey: (x, y) -> (x + y*w, x - y*w), lazily.
  void Forward(Vec& x, Vec& y, Vec w, Vec wp) const {
    const Vec u = ReduceOnceV<Ops>(x, c1);
    Vec v = Ops::MulLazy(y, w, wp, q);
    if (!kHarvey) v = ReduceOnceV<Ops>(v, q);
    x = Ops::Add(u, v);
    y = Ops::Add(Ops::Sub(u, v), c1);
  }
  // [0, 4q) or [0, 2q) to [0, q).
  Vec Finish(Vec v) const {
    if (kHarvey) v = ReduceOnceV<Ops>(v, two_q);
    return ReduceOnceV<Ops>(v, q);
  }
  // Gentleman-Sande: (x, y) -> (x + y, (x - y)*w), lazily.
  void Inverse(Vec& x, Vec& y, Vec w, Vec wp) const {
    Vec u = x;
    Vec v = y;
    if (!kHarvey) {
      u = ReduceOnceV<Ops>(u, q);
      v = ReduceOnceV<Ops>(v, q);
    }
    const Vec s = Ops::Add(u, v);
    x = kHarvey ? ReduceOnceV<Ops>(s, two_q) : s;
    y = Ops::MulLazy(Ops::Add(Ops::Sub(u, v), c1), w, wp, q);
  }
};

// The forward stages of one limb for RunForwardSchedule with t_min = two
// vectors; n >= 2 * Ops::kLanes, a power of two. Stage m pairs
// a[2it + j] with a[2it + t + j] under psi[m + i]; stage 1 may enter
// Montgomery form (x * R and the twiddle psi^(n/2) * R); the last stage
// reduces to [0, q).
template <class Ops, bool kHarvey>
class VectorForward {
  using T = typename Ops::T;
  using Vec = typename Ops::Vec;
  static constexpr int kV = Ops::kLanes;
  static constexpr int kSteps = PairLayouts<Ops>::kSteps;

 public:
  VectorForward(T* a, const PrimeTwiddles<T>& tw, int n, bool to_montgomery)
      : a_(a), tw_(tw), n_(n), to_montgomery_(to_montgomery) {}

  // Distance t >= one vector.
  void Radix2(int m, int t, int i0, int i1) const {
    if (m == 1 && to_montgomery_) return Radix2Loop<true>(m, t, i0, i1);
    Radix2Loop<false>(m, t, i0, i1);
  }

  // Distance t >= two vectors.
  void Radix4(int m, int t, int i0, int i1) const {
    if (!Ops::kRadix4) {
      Radix2(m, t, i0, i1);
      Radix2(2 * m, t / 2, 2 * i0, 2 * i1);
      return;
    }
    if (m == 1 && to_montgomery_) return Radix4Loop<true>(m, t, i0, i1);
    Radix4Loop<false>(m, t, i0, i1);
  }

  // The stages of distance one vector down to 1 on the chunks [c0, c1) of
  // two vectors.
  void Tail(int c0, int c1) const {
    if (n_ == 2 * kV && to_montgomery_) return TailLoop<true>(c0, c1);
    TailLoop<false>(c0, c1);
  }

 private:
  Vec Splat(T w) const { return Ops::Set1(w); }
  Vec SplatQuotient(T wp) const { return Ops::Quotient(Ops::Set1(wp)); }

  template <bool kEnter>
  void Radix2Loop(int m, int t, int i0, int i1) const {
    const VectorButterflies<Ops, kHarvey> bf(tw_.q);
    const Vec r = Splat(tw_.r_mod_q);
    const Vec rp = SplatQuotient(tw_.r_mod_q_shoup);
    const T* w = tw_.psi.data();
    const T* wp = tw_.psi_shoup.data();
    for (int i = i0; i < i1; ++i) {
      const Vec wv = Splat(kEnter ? tw_.psi1_r : w[m + i]);
      const Vec wpv = SplatQuotient(kEnter ? tw_.psi1_r_shoup : wp[m + i]);
      T* x = a_ + 2 * static_cast<int64_t>(i) * t;
      for (int j = 0; j < t; j += kV) {
        Vec u = Ops::Load(x + j);
        if (kEnter) u = Ops::MulLazy(u, r, rp, bf.q);
        Vec v = Ops::Load(x + j + t);
        bf.Forward(u, v, wv, wpv);
        Ops::Store(x + j, u);
        Ops::Store(x + j + t, v);
      }
    }
  }

  // Words x0..x3 at distance t/2: stage m pairs (x0, x2) and (x1, x3), stage
  // 2m pairs (x0, x1) and (x2, x3).
  template <bool kEnter>
  void Radix4Loop(int m, int t, int i0, int i1) const {
    const VectorButterflies<Ops, kHarvey> bf(tw_.q);
    const Vec r = Splat(tw_.r_mod_q);
    const Vec rp = SplatQuotient(tw_.r_mod_q_shoup);
    const T* w = tw_.psi.data();
    const T* wp = tw_.psi_shoup.data();
    const int h = t / 2;
    for (int i = i0; i < i1; ++i) {
      const Vec w1 = Splat(kEnter ? tw_.psi1_r : w[m + i]);
      const Vec wp1 = SplatQuotient(kEnter ? tw_.psi1_r_shoup : wp[m + i]);
      const Vec w2 = Splat(w[2 * m + 2 * i]);
      const Vec wp2 = SplatQuotient(wp[2 * m + 2 * i]);
      const Vec w3 = Splat(w[2 * m + 2 * i + 1]);
      const Vec wp3 = SplatQuotient(wp[2 * m + 2 * i + 1]);
      T* x = a_ + 2 * static_cast<int64_t>(i) * t;
      for (int j = 0; j < h; j += kV) {
        Vec v0 = Ops::Load(x + j);
        Vec v1 = Ops::Load(x + j + h);
        if (kEnter) {
          v0 = Ops::MulLazy(v0, r, rp, bf.q);
          v1 = Ops::MulLazy(v1, r, rp, bf.q);
        }
        Vec v2 = Ops::Load(x + j + 2 * h);
        Vec v3 = Ops::Load(x + j + 3 * h);
        bf.Forward(v0, v2, w1, wp1);
        bf.Forward(v1, v3, w1, wp1);
        bf.Forward(v0, v1, w2, wp2);
        bf.Forward(v2, v3, w3, wp3);
        Ops::Store(x + j, v0);
        Ops::Store(x + j + h, v1);
        Ops::Store(x + j + 2 * h, v2);
        Ops::Store(x + j + 3 * h, v3);
      }
    }
  }

  // Chunk c is group c of the stage of distance kV (m = n / 2kV); the
  // stage of distance d < kV takes twiddles psi[n/2d + c * kV/d + l / d].
  template <bool kEnter>
  void TailLoop(int c0, int c1) const {
    const VectorButterflies<Ops, kHarvey> bf(tw_.q);
    const auto& moves = PairMovesOf<Ops>::type::Get();
    const Vec r = Splat(tw_.r_mod_q);
    const Vec rp = SplatQuotient(tw_.r_mod_q_shoup);
    const T* const w = tw_.psi.data();
    const T* const wp = tw_.psi_shoup.data();
    T* const a = a_;
    const int m = n_ / (2 * kV);
    const T w_enter = tw_.psi1_r;
    const T wp_enter = tw_.psi1_r_shoup;
    // Every stage of chunk c; two chunks go through side by side so that
    // each chain of dependent butterflies has a twin to overlap with.
    auto first = [&](int c, Vec& x, Vec& y) {
      T* p = a + 2 * static_cast<int64_t>(c) * kV;
      x = Ops::Load(p);
      y = Ops::Load(p + kV);
      if (kEnter) x = Ops::MulLazy(x, r, rp, bf.q);
      bf.Forward(x, y, Splat(kEnter ? w_enter : w[m + c]),
                 SplatQuotient(kEnter ? wp_enter : wp[m + c]));
    };
    auto step = [&](int k, int c, Vec& x, Vec& y) {
      const int at = (m << k) + (c << k);  // psi index n/2d + c * kV/d, d = kV >> k
      moves.To(k, x, y);
      bf.Forward(x, y, moves.Spread(k, w + at), Ops::Quotient(moves.Spread(k, wp + at)));
    };
    auto last = [&](int c, Vec x, Vec y) {
      T* p = a + 2 * static_cast<int64_t>(c) * kV;
      x = bf.Finish(x);
      y = bf.Finish(y);
      moves.To(kSteps + 1, x, y);
      Ops::Store(p, x);
      Ops::Store(p + kV, y);
    };
    int c = c0;
    for (; c + kTailWays<Ops> <= c1; c += kTailWays<Ops>) {
      Vec x[kTailWays<Ops>], y[kTailWays<Ops>];
      for (int e = 0; e < kTailWays<Ops>; ++e) first(c + e, x[e], y[e]);
      for (int k = 1; k <= kSteps; ++k) {
        for (int e = 0; e < kTailWays<Ops>; ++e) step(k, c + e, x[e], y[e]);
      }
      for (int e = 0; e < kTailWays<Ops>; ++e) last(c + e, x[e], y[e]);
    }
    for (; c < c1; ++c) {
      Vec x, y;
      first(c, x, y);
      for (int k = 1; k <= kSteps; ++k) step(k, c, x, y);
      last(c, x, y);
    }
  }

  T* a_;
  const PrimeTwiddles<T>& tw_;
  int n_;
  bool to_montgomery_;
};

// The inverse stages of one limb for RunInverseSchedule with h_min = two
// vectors; n >= 2 * Ops::kLanes, a power of two. Stage g pairs a[2ih + j]
// with a[2ih + h + j] under psi^-1[g + i]; the last stage (g = 1) multiplies
// by f = scale * R^-1 ((x + y) * f and (x - y) * (w * f)) and gives the
// output range.
template <class Ops, bool kHarvey>
class VectorInverse {
  using T = typename Ops::T;
  using Vec = typename Ops::Vec;
  static constexpr int kV = Ops::kLanes;
  static constexpr int kSteps = PairLayouts<Ops>::kSteps;

 public:
  VectorInverse(T* a, const PrimeTwiddles<T>& tw, int n, T scale, FinalReduce mode)
      : a_(a), tw_(tw), n_(n), centered_(mode == kCentered) {
    const T q = tw.q;
    f_ = MontMul<T>(scale % q, 1, q, tw.q_inv);
    fp_ = ShoupQuotient<T>(f_, q);
    wf_ = MulModExact<T>(tw.inv_psi[1], f_, q);
    wfp_ = ShoupQuotient<T>(wf_, q);
  }

  // The stages of distance 1 up to one vector on the chunks [c0, c1) of two
  // vectors.
  void Tail(int c0, int c1) const {
    if (n_ == 2 * kV) {
      if (centered_) return TailLoop<true, true>(c0, c1);
      return TailLoop<true, false>(c0, c1);
    }
    TailLoop<false, false>(c0, c1);
  }

  // Distance h >= two vectors.
  void Radix2(int g, int h, int i0, int i1) const {
    if (g == 1) {
      if (centered_) return Radix2Loop<true, true>(g, h, i0, i1);
      return Radix2Loop<true, false>(g, h, i0, i1);
    }
    Radix2Loop<false, false>(g, h, i0, i1);
  }

  // Distance h >= two vectors.
  void Radix4(int g, int h, int i0, int i1) const {
    if (!Ops::kRadix4) {
      Radix2(g, h, 2 * i0, 2 * i1);
      Radix2(g / 2, 2 * h, i0, i1);
      return;
    }
    if (g == 2) {
      if (centered_) return Radix4Loop<true, true>(g, h, i0, i1);
      return Radix4Loop<true, false>(g, h, i0, i1);
    }
    Radix4Loop<false, false>(g, h, i0, i1);
  }

 private:
  Vec Splat(T w) const { return Ops::Set1(w); }
  Vec SplatQuotient(T wp) const { return Ops::Quotient(Ops::Set1(wp)); }

  // The last butterfly with the output scale and range.
  struct LastStage {
    Vec f, fp, wf, wfp, half;
    template <bool kCentered>
    void Apply(const VectorButterflies<Ops, kHarvey>& bf, Vec& x, Vec& y) const {
      Vec u = x;
      Vec v = y;
      if (!kHarvey) {
        u = ReduceOnceV<Ops>(u, bf.q);
        v = ReduceOnceV<Ops>(v, bf.q);
      }
      const Vec s = Ops::Add(u, v);
      const Vec d = Ops::Add(Ops::Sub(u, v), bf.c1);
      x = Out<kCentered>(bf, Ops::MulLazy(s, f, fp, bf.q));
      y = Out<kCentered>(bf, Ops::MulLazy(d, wf, wfp, bf.q));
    }
    template <bool kCentered>
    Vec Out(const VectorButterflies<Ops, kHarvey>& bf, Vec v) const {
      v = ReduceOnceV<Ops>(v, bf.q);
      return kCentered ? Ops::Center(v, bf.q, half) : v;
    }
  };

  LastStage Last() const {
    return {Splat(f_), SplatQuotient(fp_), Splat(wf_), SplatQuotient(wfp_), Splat(tw_.q / 2)};
  }

  template <bool kLast, bool kCentered>
  void TailLoop(int c0, int c1) const {
    const VectorButterflies<Ops, kHarvey> bf(tw_.q);
    const auto& moves = PairMovesOf<Ops>::type::Get();
    const LastStage last = Last();
    const T* const w = tw_.inv_psi.data();
    const T* const wp = tw_.inv_psi_shoup.data();
    T* const a = a_;
    const int g_last = n_ / (2 * kV);  // groups of the stage of distance kV
    // As in the forward tail, several chunks go through side by side.
    auto step = [&](int k, int c, Vec& x, Vec& y) {
      const int at = (g_last << k) + (c << k);  // n/2d + c * kV/d, d = kV >> k
      moves.Back(k + 1, x, y);
      bf.Inverse(x, y, moves.Spread(k, w + at), Ops::Quotient(moves.Spread(k, wp + at)));
    };
    auto final_stage = [&](int c, Vec x, Vec y) {
      T* p = a + 2 * static_cast<int64_t>(c) * kV;
      moves.Back(1, x, y);
      if (kLast) {
        last.template Apply<kCentered>(bf, x, y);
      } else {
        bf.Inverse(x, y, Splat(w[g_last + c]), SplatQuotient(wp[g_last + c]));
      }
      Ops::Store(p, x);
      Ops::Store(p + kV, y);
    };
    auto load = [&](int c, Vec& x, Vec& y) {
      T* p = a + 2 * static_cast<int64_t>(c) * kV;
      x = Ops::Load(p);
      y = Ops::Load(p + kV);
    };
    int c = c0;
    for (; c + kTailWays<Ops> <= c1; c += kTailWays<Ops>) {
      Vec x[kTailWays<Ops>], y[kTailWays<Ops>];
      for (int e = 0; e < kTailWays<Ops>; ++e) load(c + e, x[e], y[e]);
      for (int k = kSteps; k >= 1; --k) {
        for (int e = 0; e < kTailWays<Ops>; ++e) step(k, c + e, x[e], y[e]);
      }
      for (int e = 0; e < kTailWays<Ops>; ++e) final_stage(c + e, x[e], y[e]);
    }
    for (; c < c1; ++c) {
      Vec x, y;
      load(c, x, y);
      for (int k = kSteps; k >= 1; --k) step(k, c, x, y);
      final_stage(c, x, y);
    }
  }

  template <bool kLast, bool kCentered>
  void Radix2Loop(int g, int h, int i0, int i1) const {
    const VectorButterflies<Ops, kHarvey> bf(tw_.q);
    const LastStage last = Last();
    const T* w = tw_.inv_psi.data();
    const T* wp = tw_.inv_psi_shoup.data();
    for (int i = i0; i < i1; ++i) {
      const Vec wv = Splat(w[g + i]);
      const Vec wpv = SplatQuotient(wp[g + i]);
      T* x = a_ + 2 * static_cast<int64_t>(i) * h;
      for (int j = 0; j < h; j += kV) {
        Vec u = Ops::Load(x + j);
        Vec v = Ops::Load(x + j + h);
        if (kLast) {
          last.template Apply<kCentered>(bf, u, v);
        } else {
          bf.Inverse(u, v, wv, wpv);
        }
        Ops::Store(x + j, u);
        Ops::Store(x + j + h, v);
      }
    }
  }

  // Words x0..x3 at distance h: stage g pairs (x0, x1) and (x2, x3), stage
  // g/2 pairs (x0, x2) and (x1, x3).
  template <bool kLast, bool kCentered>
  void Radix4Loop(int g, int h, int i0, int i1) const {
    const VectorButterflies<Ops, kHarvey> bf(tw_.q);
    const LastStage last = Last();
    const T* w = tw_.inv_psi.data();
    const T* wp = tw_.inv_psi_shoup.data();
    for (int i = i0; i < i1; ++i) {
      const Vec w1 = Splat(w[g + 2 * i]);
      const Vec wp1 = SplatQuotient(wp[g + 2 * i]);
      const Vec w2 = Splat(w[g + 2 * i + 1]);
      const Vec wp2 = SplatQuotient(wp[g + 2 * i + 1]);
      const Vec w3 = Splat(w[g / 2 + i]);
      const Vec wp3 = SplatQuotient(wp[g / 2 + i]);
      T* x = a_ + 4 * static_cast<int64_t>(i) * h;
      for (int j = 0; j < h; j += kV) {
        Vec v0 = Ops::Load(x + j);
        Vec v1 = Ops::Load(x + j + h);
        Vec v2 = Ops::Load(x + j + 2 * h);
        Vec v3 = Ops::Load(x + j + 3 * h);
        bf.Inverse(v0, v1, w1, wp1);
        bf.Inverse(v2, v3, w2, wp2);
        if (kLast) {
          last.template Apply<kCentered>(bf, v0, v2);
          last.template Apply<kCentered>(bf, v1, v3);
        } else {
          bf.Inverse(v0, v2, w3, wp3);
          bf.Inverse(v1, v3, w3, wp3);
        }
        Ops::Store(x + j, v0);
        Ops::Store(x + j + h, v1);
        Ops::Store(x + j + 2 * h, v2);
        Ops::Store(x + j + 3 * h, v3);
      }
    }
  }

  T* a_;
  const PrimeTwiddles<T>& tw_;
  int n_;
  bool centered_;
  T f_, fp_, wf_, wfp_;
};

// Forward transform; n >= 2 * Ops::kLanes, a power of two.
template <class Ops, bool kHarvey>
void ForwardVector(typename Ops::T* a, const PrimeTwiddles<typename Ops::T>& tw, int n,
                   bool to_montgomery) {
  RunForwardSchedule(VectorForward<Ops, kHarvey>(a, tw, n, to_montgomery), n,
                     kBlockWords<typename Ops::T>, 2 * Ops::kLanes);
}

// Inverse transform with the output scale folded into the last stage;
// n >= 2 * Ops::kLanes, a power of two.
template <class Ops, bool kHarvey>
void InverseVector(typename Ops::T* a, const PrimeTwiddles<typename Ops::T>& tw, int n,
                   typename Ops::T scale, FinalReduce mode) {
  RunInverseSchedule(VectorInverse<Ops, kHarvey>(a, tw, n, scale, mode), n,
                     kBlockWords<typename Ops::T>, 2 * Ops::kLanes);
}

}  // namespace
}  // namespace talvorn::cpu_ntt
