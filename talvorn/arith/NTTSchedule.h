// The order in which the one-limb transforms run their stages, shared by the
// portable and the vector back-ends. Internal and not installed.
//
// Stages are offered two at a time (radix 4; a back-end may run them as two
// passes where that is faster), and once a stage's groups fit a block of
// `block` words the block goes through every remaining
// stage before the next one is touched, so the late stages (early ones for
// the inverse) work in L1. Every word meets the same butterflies in the same
// order as with one pass per stage: the schedule changes speed, not words.
#pragma once

namespace talvorn::cpu_ntt {

// Words per block: 16 KiB stays in L1 with room for the twiddles even when
// a sibling hardware thread holds half the cache.
template <typename T>
constexpr int kBlockWords = static_cast<int>(16384 / sizeof(T));

// Forward stage m (m = 1, 2, 4, ..., n/2) has m groups at distance t = n/2m.
// Stages offers
//   Radix2(m, t, i0, i1)  stage m on its groups [i0, i1),
//   Radix4(m, t, i0, i1)  stages m and 2m on the groups [i0, i1) of stage m,
//   Tail(i0, i1)          every stage of distance below t_min on the groups
//                         [i0, i1) of the stage of distance t_min / 2.
// n, t_min and block are powers of two with t_min <= n and 2 * t_min <= block.
// With t_min = 1 there is no stage left for Tail, which may ignore its call.
template <class Stages>
void RunForwardSchedule(const Stages& s, int n, int block, int t_min) {
  const int b = n < block ? n : block;
  int m = 1;
  int t = n / 2;
  // Stages whose groups span more than a block, over the whole limb.
  while (2 * t > b) {
    if (t > b) {
      s.Radix4(m, t, 0, m);
      m *= 4;
      t /= 4;
    } else {
      s.Radix2(m, t, 0, m);
      m *= 2;
      t /= 2;
    }
  }
  // Now 2t = b: each of the m groups of stage m is one block.
  int block_stages = 0;
  for (int d = t; d >= t_min; d /= 2) ++block_stages;
  for (int blk = 0; blk < m; ++blk) {
    int mm = m;
    int tt = t;
    int i0 = blk;
    int count = 1;
    int left = block_stages;
    if (left % 2 == 1) {
      s.Radix2(mm, tt, i0, i0 + count);
      mm *= 2;
      tt /= 2;
      i0 *= 2;
      count *= 2;
      --left;
    }
    for (; left > 0; left -= 2) {
      s.Radix4(mm, tt, i0, i0 + count);
      mm *= 4;
      tt /= 4;
      i0 *= 4;
      count *= 4;
    }
    s.Tail(i0, i0 + count);
  }
}

// Inverse stage g (g = n/2, n/4, ..., 1) has g groups at distance h = n/2g.
// Stages offers
//   Tail(i0, i1)          every stage of distance below h_min on the groups
//                         [i0, i1) of the stage of distance h_min / 2,
//   Radix2(g, h, i0, i1)  stage g on its groups [i0, i1),
//   Radix4(g, h, i0, i1)  stages g and g/2 on the groups [i0, i1) of stage
//                         g/2.
// Stage g = 1 is the last one (it carries the output scale). Powers of two
// as for RunForwardSchedule, with h_min in place of t_min.
template <class Stages>
void RunInverseSchedule(const Stages& s, int n, int block, int h_min) {
  const int b = n < block ? n : block;
  int block_stages = 0;
  for (int d = h_min; d < b; d *= 2) ++block_stages;
  const int chunks = b / h_min;  // groups of distance h_min / 2 in a block
  for (int blk = 0; blk < n / b; ++blk) {
    s.Tail(blk * chunks, (blk + 1) * chunks);
    int h = h_min;
    int g = n / (2 * h_min);
    int count = b / (2 * h_min);
    int i0 = blk * count;
    int left = block_stages;
    for (; left >= 2; left -= 2) {
      s.Radix4(g, h, i0 / 2, (i0 + count) / 2);
      g /= 4;
      h *= 4;
      i0 /= 4;
      count /= 4;
    }
    if (left == 1) s.Radix2(g, h, i0, i0 + count);
  }
  // Stages whose groups span more than a block, over the whole limb.
  int h = b;
  for (int g = n / (2 * b); g >= 1;) {
    if (g >= 2) {
      s.Radix4(g, h, 0, g / 2);
      g /= 4;
      h *= 4;
    } else {
      s.Radix2(g, h, 0, g);
      g /= 2;
      h *= 2;
    }
  }
}

}  // namespace talvorn::cpu_ntt
