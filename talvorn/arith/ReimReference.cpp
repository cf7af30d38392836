// Special FFT: twiddle tables, the portable kernels and passes, execution by
// size and the once-per-process back-end choice.
//
// The transform walks a split tree. A block of L values with fraction y
// stands for a polynomial modulo X^L - e^(2*pi*i*y); its twiddle
// w = e^(i*pi*y) splits it into a first child modulo X^(L/2) - w (fraction
// y/2, the lower half of the block) and a second child modulo X^(L/2) + w
// (fraction (y+1)/2, twiddle i times the first child's). The root of size m
// has y = 1/4. Tables store, for each node the execution visits, the twiddle
// of the node and of its first child; the second child's is derived.
#include "talvorn/arith/ReimReference.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "talvorn/arith/ReimInternal.h"
#include "talvorn/core/Fail.h"
#include "talvorn/prng/CpuSupportInternal.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"

namespace talvorn::reim {
namespace {

// Subtrees up to this size run breadth first; larger ones halve recursively.
constexpr int kBfsMax = 2048;
// 2*pi as the table builders use it (angle = kTwoPi * (fraction / 2)).
constexpr double kTwoPi = 6.283185307179586;

bool IsLog2Odd(int power_of_two) { return (std::countr_zero(unsigned(power_of_two)) & 1) != 0; }

// ---------------------------------------------------------------- tables

// Appends twiddles of node fractions to a table; `sign` is -1 for the
// inverse table, which stores conjugates.
class TwiddleWriter {
 public:
  TwiddleWriter(double* out, double sign) : out_(out), sign_(sign) {}

  // (cos, sign * sin) of pi * f.
  void Pair(double f) {
    const double angle = kTwoPi * (f / 2);
    out_[pos_++] = std::cos(angle);
    out_[pos_++] = sign_ * std::sin(angle);
  }
  void Pairs(const std::vector<double>& fs) {
    for (double f : fs) Pair(f);
  }
  // All cosines, then all (signed) sines.
  void Split(const std::vector<double>& fs) {
    for (double f : fs) out_[pos_++] = std::cos(kTwoPi * (f / 2));
    for (double f : fs) out_[pos_++] = sign_ * std::sin(kTwoPi * (f / 2));
  }

 private:
  double* out_;
  double sign_;
  int pos_ = 0;
};

// The next depth of the tree, in tree order.
std::vector<double> Children(const std::vector<double>& level) {
  std::vector<double> next;
  next.reserve(2 * level.size());
  for (double f : level) {
    next.push_back(f / 2);
    next.push_back((f + 1) / 2);
  }
  return next;
}

std::vector<double> FirstChildren(const std::vector<double>& level) {
  std::vector<double> firsts;
  firsts.reserve(level.size());
  for (double f : level) firsts.push_back(f / 2);
  return firsts;
}

// The first-child fractions of depths 1 .. depths-1 below y, indexed by depth.
std::vector<std::vector<double>> FirstChildLevels(double y, int depths) {
  std::vector<std::vector<double>> firsts(depths);
  std::vector<double> level = {y};
  for (int d = 1; d < depths; ++d) {
    firsts[d] = FirstChildren(level);
    level = Children(level);
  }
  return firsts;
}

// Kernel block of 2^k points (k = 1 .. 4) rooted at y. Forward: the root
// pair, then depths 1 .. k-1 as pairs, the deepest as cosines then sines.
void FillFwdBlock(TwiddleWriter& w, int k, double y) {
  const auto firsts = FirstChildLevels(y, k);
  w.Pair(y);
  for (int d = 1; d < k; ++d) {
    if (d < k - 1) {
      w.Pairs(firsts[d]);
    } else {
      w.Split(firsts[d]);
    }
  }
}

// Inverse block: the deepest level first (cosines, negated sines), then the
// others upwards as pairs, the root last.
void FillInvBlock(TwiddleWriter& w, int k, double y) {
  const auto firsts = FirstChildLevels(y, k);
  if (k >= 2) w.Split(firsts[k - 1]);
  for (int d = k - 2; d >= 1; --d) w.Pairs(firsts[d]);
  w.Pair(y);
}

// Breadth-first layout of a subtree of L points, 16 < L <= 2048: the radix-2
// root when log2(L) is odd, radix-4 levels down to 64-point blocks (node and
// first-child pairs), then the 16-point kernel blocks.
void FillFwdBfs16(TwiddleWriter& w, int L, double y) {
  std::vector<double> level = {y};
  int block = L;
  if (IsLog2Odd(L)) {
    w.Pair(y);
    level = Children(level);
    block /= 2;
  }
  for (; block >= 64; block /= 4) {
    for (double f : level) {
      w.Pair(f);
      w.Pair(f / 2);
    }
    level = Children(Children(level));
  }
  for (double f : level) FillFwdBlock(w, 4, f);
}

// The inverse mirror: kernel blocks, radix-4 levels upwards (first-child
// pair, then node pair), the radix-2 root last.
void FillInvBfs16(TwiddleWriter& w, int L, double y) {
  std::vector<double> level = {y};
  int block = L;
  const bool odd = IsLog2Odd(L);
  if (odd) {
    level = Children(level);
    block /= 2;
  }
  std::vector<std::vector<double>> radix4_levels;
  for (; block >= 64; block /= 4) {
    radix4_levels.push_back(level);
    level = Children(Children(level));
  }
  for (double f : level) FillInvBlock(w, 4, f);
  for (auto it = radix4_levels.rbegin(); it != radix4_levels.rend(); ++it) {
    for (double f : *it) {
      w.Pair(f / 2);
      w.Pair(f);
    }
  }
  if (odd) w.Pair(y);
}

// Above 2048 points: forward in pre-order, inverse in post-order.
void FillFwdRec16(TwiddleWriter& w, int L, double y) {
  if (L <= kBfsMax) {
    FillFwdBfs16(w, L, y);
    return;
  }
  w.Pair(y);
  FillFwdRec16(w, L / 2, y / 2);
  FillFwdRec16(w, L / 2, (y + 1) / 2);
}

void FillInvRec16(TwiddleWriter& w, int L, double y) {
  if (L <= kBfsMax) {
    FillInvBfs16(w, L, y);
    return;
  }
  FillInvRec16(w, L / 2, y / 2);
  FillInvRec16(w, L / 2, (y + 1) / 2);
  w.Pair(y);
}

void CheckTableSize(int m, const char* owner) {
  // A negative m is refused here too, rather than by the allocation below.
  if (m <= 0 || (m & (m - 1)) != 0) {
    Fail(fmt::format("{}: m must be a power of two", owner));
  }
}

unsigned BitReverse(unsigned x, int bits) {
  unsigned r = 0;
  for (int b = 0; b < bits; ++b) r |= ((x >> b) & 1u) << (bits - 1 - b);
  return r;
}

// idx[j] = brv over log2(2m) bits of ((5^j mod 4m) - 1) / 2.
std::vector<int> SlotPositions(int m) {
  std::vector<int> idx(m);
  const int bits = std::countr_zero(unsigned(m)) + 1;
  const uint64_t four_m = 4 * uint64_t(m);
  uint64_t c = 1;
  for (int j = 0; j < m; ++j) {
    idx[j] = int(BitReverse(unsigned((c - 1) / 2), bits));
    c = c * 5 % four_m;
  }
  return idx;
}

constexpr double kRootFraction = 0.25;  // X^m - i

void FillForward(std::vector<double>& tw, int m) {
  TwiddleWriter w(tw.data(), 1.0);
  if (m == 1) return;
  if (m <= 16) {
    FillFwdBlock(w, std::countr_zero(unsigned(m)), kRootFraction);
  } else {
    FillFwdRec16(w, m, kRootFraction);
  }
}

void FillInverse(std::vector<double>& tw, int m) {
  TwiddleWriter w(tw.data(), -1.0);
  if (m == 1) return;
  if (m <= 16) {
    FillInvBlock(w, std::countr_zero(unsigned(m)), kRootFraction);
  } else {
    FillInvRec16(w, m, kRootFraction);
  }
}

// ---------------------------------------------------------------- kernels

// Forward butterflies for i in [begin, end): x[i], x[i+h] become
// x[i] +- w*x[i+h], w = c + i*s.
inline void FwdRange(double* re, double* im, int begin, int end, int h, double c, double s) {
  for (int i = begin; i < end; ++i) {
    const double br = re[i + h], bi = im[i + h];
    const double tr = c * br - s * bi;
    const double ti = c * bi + s * br;
    const double ar = re[i], ai = im[i];
    re[i + h] = ar - tr;
    im[i + h] = ai - ti;
    re[i] = ar + tr;
    im[i] = ai + ti;
  }
}

// Inverse butterflies for i in [begin, end): x[i], x[i+h] become
// x[i] + x[i+h] and (x[i] - x[i+h]) * (c + i*s).
inline void InvRange(double* re, double* im, int begin, int end, int h, double c, double s) {
  for (int i = begin; i < end; ++i) {
    const double ar = re[i], ai = im[i];
    const double br = re[i + h], bi = im[i + h];
    const double dr = ar - br, di = ai - bi;
    re[i] = ar + br;
    im[i] = ai + bi;
    re[i + h] = c * dr - s * di;
    im[i + h] = c * di + s * dr;
  }
}

// One whole node of 2*half values.
inline void FwdSpan(double* re, double* im, int half, double c, double s) {
  FwdRange(re, im, 0, half, half, c, s);
}
inline void InvSpan(double* re, double* im, int half, double c, double s) {
  InvRange(re, im, 0, half, half, c, s);
}

// A whole kernel block of 2^K points, level by level (second siblings use
// i*w forward, -i*c inverse).
template <int K>
void FwdBlock(double* re, double* im, const double* tw) {
  constexpr int n = 1 << K;
  FwdSpan(re, im, n / 2, tw[0], tw[1]);
  int pos = 2;
  for (int d = 1; d < K; ++d) {
    const int nodes = 1 << d, size = n >> d, firsts = nodes / 2;
    for (int j = 0; j < firsts; ++j) {
      const bool deepest = d == K - 1;
      const double c = deepest ? tw[pos + j] : tw[pos + 2 * j];
      const double s = deepest ? tw[pos + firsts + j] : tw[pos + 2 * j + 1];
      FwdSpan(re + 2 * j * size, im + 2 * j * size, size / 2, c, s);
      FwdSpan(re + (2 * j + 1) * size, im + (2 * j + 1) * size, size / 2, -s, c);
    }
    pos += nodes;
  }
}

template <int K>
void InvBlock(double* re, double* im, const double* tw) {
  constexpr int n = 1 << K;
  int pos = 0;
  for (int d = K - 1; d >= 1; --d) {
    const int nodes = 1 << d, size = n >> d, firsts = nodes / 2;
    for (int j = 0; j < firsts; ++j) {
      const bool deepest = d == K - 1;
      const double c = deepest ? tw[pos + j] : tw[pos + 2 * j];
      const double s = deepest ? tw[pos + firsts + j] : tw[pos + 2 * j + 1];
      InvSpan(re + 2 * j * size, im + 2 * j * size, size / 2, c, s);
      InvSpan(re + (2 * j + 1) * size, im + (2 * j + 1) * size, size / 2, s, -c);
    }
    pos += nodes;
  }
  InvSpan(re, im, n / 2, tw[pos], tw[pos + 1]);
}

// ---------------------------------------------------------------- execution

int FftBfs16(const ReimBackend& be, int L, double* re, double* im, const double* tw, int b) {
  int d = L;
  if (IsLog2Odd(L)) {
    be.fwd_twpass(L / 2, re, im, tw + b);
    b += 2;
    d = L / 2;
  }
  for (; d >= 64; d /= 4) {
    for (int start = 0; start < L; start += d) {
      be.fwd_bitpass(d / 4, re + start, im + start, tw + b);
      b += 4;
    }
  }
  return be.fwd_baseloop(L, re, im, tw, b);
}

int FftRec16(const ReimBackend& be, int L, double* re, double* im, const double* tw, int b) {
  if (L <= kBfsMax) return FftBfs16(be, L, re, im, tw, b);
  be.fwd_twpass(L / 2, re, im, tw + b);
  b = FftRec16(be, L / 2, re, im, tw, b + 2);
  return FftRec16(be, L / 2, re + L / 2, im + L / 2, tw, b);
}

int IfftBfs16(const ReimBackend& be, int L, double* re, double* im, const double* tw, int b) {
  b = be.baseloop(L, re, im, tw, b);
  for (int f = 16; f < L / 2; f *= 4) {
    for (int start = 0; start < L; start += 4 * f) {
      be.bitpass(f, re + start, im + start, tw + b);
      b += 4;
    }
  }
  if (IsLog2Odd(L)) {
    be.twpass(L / 2, re, im, tw + b);
    b += 2;
  }
  return b;
}

int IfftRec16(const ReimBackend& be, int L, double* re, double* im, const double* tw, int b) {
  if (L <= kBfsMax) return IfftBfs16(be, L, re, im, tw, b);
  b = IfftRec16(be, L / 2, re, im, tw, b);
  b = IfftRec16(be, L / 2, re + L / 2, im + L / 2, tw, b);
  be.twpass(L / 2, re, im, tw + b);
  return b + 2;
}

// ---------------------------------------------------------------- choice

// Published once: the record is constant, so a thread that reads the
// pointer sees every slot. Racing first calls store the same pointer.
std::atomic<const ReimBackend*> g_backend{nullptr};

const ReimBackend& ChooseBackend() {
  if (CpuHasAvx512F()) return kAvx512Backend;
  if (CpuHasAvx2Fma()) return kAvx2Backend;
  return kScalarBackend;
}

}  // namespace

// ---------------------------------------------------------------- tables

ReimFFTTable::ReimFFTTable(int m) : m(m) {
  const prng::DefaultFloatEnvironmentScope default_environment;
  CheckTableSize(m, "ReimFFTTable");
  twiddles.assign(2 * size_t(m), 0.0);
  FillForward(twiddles, m);
  idx = SlotPositions(m);
}

ReimIFFTTable::ReimIFFTTable(int m) : m(m) {
  const prng::DefaultFloatEnvironmentScope default_environment;
  CheckTableSize(m, "ReimIFFTTable");
  twiddles.assign(2 * size_t(m), 0.0);
  FillInverse(twiddles, m);
  idx = SlotPositions(m);
}

// ---------------------------------------------------------------- kernels

void Fft2(double* re, double* im, const double* tw) { FwdBlock<1>(re, im, tw); }
void Fft4(double* re, double* im, const double* tw) { FwdBlock<2>(re, im, tw); }
void Fft8(double* re, double* im, const double* tw) { FwdBlock<3>(re, im, tw); }
void Fft16(double* re, double* im, const double* tw) { FwdBlock<4>(re, im, tw); }
void Ifft2(double* re, double* im, const double* tw) { InvBlock<1>(re, im, tw); }
void Ifft4(double* re, double* im, const double* tw) { InvBlock<2>(re, im, tw); }
void Ifft8(double* re, double* im, const double* tw) { InvBlock<3>(re, im, tw); }
void Ifft16(double* re, double* im, const double* tw) { InvBlock<4>(re, im, tw); }

void FwdTwiddleTail(int begin, int h, double* re, double* im, const double* tw) {
  FwdRange(re, im, begin, h, h, tw[0], tw[1]);
}

void InvTwiddleTail(int begin, int h, double* re, double* im, const double* tw) {
  InvRange(re, im, begin, h, h, tw[0], tw[1]);
}

void FwdBitwiddleTail(int begin, int h, double* re, double* im, const double* tw) {
  const double c1 = tw[0], s1 = tw[1], c2 = tw[2], s2 = tw[3];
  for (int i = begin; i < h; ++i) {
    double r0 = re[i], r1 = re[i + h], r2 = re[i + 2 * h], r3 = re[i + 3 * h];
    double i0 = im[i], i1 = im[i + h], i2 = im[i + 2 * h], i3 = im[i + 3 * h];
    // Node: (x0, x2) and (x1, x3) with w1.
    double tr = c1 * r2 - s1 * i2, ti = c1 * i2 + s1 * r2;
    r2 = r0 - tr, i2 = i0 - ti, r0 = r0 + tr, i0 = i0 + ti;
    tr = c1 * r3 - s1 * i3, ti = c1 * i3 + s1 * r3;
    r3 = r1 - tr, i3 = i1 - ti, r1 = r1 + tr, i1 = i1 + ti;
    // First child (x0, x1) with w2, second child (x2, x3) with i*w2.
    tr = c2 * r1 - s2 * i1, ti = c2 * i1 + s2 * r1;
    re[i + h] = r0 - tr, im[i + h] = i0 - ti, re[i] = r0 + tr, im[i] = i0 + ti;
    tr = -s2 * r3 - c2 * i3, ti = -s2 * i3 + c2 * r3;
    re[i + 3 * h] = r2 - tr, im[i + 3 * h] = i2 - ti;
    re[i + 2 * h] = r2 + tr, im[i + 2 * h] = i2 + ti;
  }
}

void InvBitwiddleTail(int begin, int h, double* re, double* im, const double* tw) {
  const double c1 = tw[0], s1 = tw[1], c2 = tw[2], s2 = tw[3];
  for (int i = begin; i < h; ++i) {
    double r0 = re[i], r1 = re[i + h], r2 = re[i + 2 * h], r3 = re[i + 3 * h];
    double i0 = im[i], i1 = im[i + h], i2 = im[i + 2 * h], i3 = im[i + 3 * h];
    // Children: (x0, x1) with c1, (x2, x3) with -i*c1 = (s1, -c1).
    double dr = r0 - r1, di = i0 - i1;
    r0 = r0 + r1, i0 = i0 + i1;
    r1 = c1 * dr - s1 * di, i1 = c1 * di + s1 * dr;
    dr = r2 - r3, di = i2 - i3;
    r2 = r2 + r3, i2 = i2 + i3;
    r3 = s1 * dr + c1 * di, i3 = s1 * di - c1 * dr;
    // Node: (x0, x2) and (x1, x3) with c2.
    dr = r0 - r2, di = i0 - i2;
    re[i] = r0 + r2, im[i] = i0 + i2;
    re[i + 2 * h] = c2 * dr - s2 * di, im[i + 2 * h] = c2 * di + s2 * dr;
    dr = r1 - r3, di = i1 - i3;
    re[i + h] = r1 + r3, im[i + h] = i1 + i3;
    re[i + 3 * h] = c2 * dr - s2 * di, im[i + 3 * h] = c2 * di + s2 * dr;
  }
}

void FwdTwiddlePassScalar(int h, double* re, double* im, const double* tw) {
  FwdTwiddleTail(0, h, re, im, tw);
}
void InvTwiddlePassScalar(int h, double* re, double* im, const double* tw) {
  InvTwiddleTail(0, h, re, im, tw);
}
void FwdBitwiddleScalar(int h, double* re, double* im, const double* tw) {
  FwdBitwiddleTail(0, h, re, im, tw);
}
void InvBitwiddleScalar(int h, double* re, double* im, const double* tw) {
  InvBitwiddleTail(0, h, re, im, tw);
}

int BaseLoopFwdScalar(int L, double* re, double* im, const double* tw, int offset) {
  for (int b = 0; b < L; b += 16) Fft16(re + b, im + b, tw + offset + b);
  return offset + L;
}

int BaseLoopScalar(int L, double* re, double* im, const double* tw, int offset) {
  for (int b = 0; b < L; b += 16) Ifft16(re + b, im + b, tw + offset + b);
  return offset + L;
}

// ---------------------------------------------------------------- back-ends

const ReimBackend kScalarBackend = {
    "scalar",       BaseLoopFwdScalar,  FwdBitwiddleScalar,   FwdTwiddlePassScalar,
    BaseLoopScalar, InvBitwiddleScalar, InvTwiddlePassScalar,
};
const ReimBackend kAvx2Backend = {
    "avx2",       BaseLoopFwdAvx2,  FwdBitwiddleAvx2,   FwdTwiddlePassAvx2,
    BaseLoopAvx2, InvBitwiddleAvx2, InvTwiddlePassAvx2,
};
const ReimBackend kAvx512Backend = {
    "avx512",       BaseLoopFwdAvx512,  FwdBitwiddleAvx512,   FwdTwiddlePassAvx512,
    BaseLoopAvx512, InvBitwiddleAvx512, InvTwiddlePassAvx512,
};

bool CpuHasAvx2Fma() {
  return prng::CpuSupports(prng::CpuFeature::kAvx2) && prng::CpuSupports(prng::CpuFeature::kFma);
}

bool CpuHasAvx512F() { return prng::CpuSupports(prng::CpuFeature::kAvx512f); }

const ReimBackend& ActiveBackend() {
  const ReimBackend* backend = g_backend.load(std::memory_order_acquire);
  if (backend == nullptr) {
    backend = &ChooseBackend();
    g_backend.store(backend, std::memory_order_release);
  }
  return *backend;
}

const char* ReimBackendName() { return ActiveBackend().name; }

// ---------------------------------------------------------------- execution

void ReimFFTExecuteWith(const ReimBackend& be, const ReimFFTTable& table, double* data) {
  int m = table.m;
  double* re = data;
  double* im = data + m;
  const double* tw = table.twiddles.data();
  switch (m) {
    case 1:
      return;
    case 2:
      return Fft2(re, im, tw);
    case 4:
      return Fft4(re, im, tw);
    case 8:
      return Fft8(re, im, tw);
    case 16:
      return Fft16(re, im, tw);
    default:
      break;
  }
  if (m <= kBfsMax) {
    FftBfs16(be, m, re, im, tw, 0);
    return;
  }
  // Pre-order recursion over the whole array, its second halves iterated.
  int b = 0;
  while (m > kBfsMax) {
    m /= 2;
    be.fwd_twpass(m, re, im, tw + b);
    b = FftRec16(be, m, re, im, tw, b + 2);
    re += m;
    im += m;
  }
  FftBfs16(be, m, re, im, tw, b);
}

void ReimIFFTExecuteWith(const ReimBackend& be, const ReimIFFTTable& table, double* data) {
  const int m = table.m;
  double* re = data;
  double* im = data + m;
  const double* tw = table.twiddles.data();
  switch (m) {
    case 1:
      return;
    case 2:
      return Ifft2(re, im, tw);
    case 4:
      return Ifft4(re, im, tw);
    case 8:
      return Ifft8(re, im, tw);
    case 16:
      return Ifft16(re, im, tw);
    default:
      break;
  }
  if (m <= kBfsMax) {
    IfftBfs16(be, m, re, im, tw, 0);
    return;
  }
  int b = IfftRec16(be, m / 2, re, im, tw, 0);
  b = IfftRec16(be, m / 2, re + m / 2, im + m / 2, tw, b);
  be.twpass(m / 2, re, im, tw + b);
}

void ReimFFTExecute(const ReimFFTTable& table, double* data) {
  ReimFFTExecuteWith(ActiveBackend(), table, data);
}

void ReimIFFTExecute(const ReimIFFTTable& table, double* data) {
  ReimIFFTExecuteWith(ActiveBackend(), table, data);
}

}  // namespace talvorn::reim
