// The 24 rounds of Keccak-f[1600] over vectors of lanes, written once for the
// vector back-ends. Include only inside a region compiled for the target of
// `Ops`, after including <utility> and Fips202Internal.h outside it, so
// that the region holds only the templates below. Not installed.
//
// Ops supplies, for its vector type V (one 64-bit word per lane):
//   static V Xor(V a, V b);
//   static V Xor3(V a, V b, V c);
//   static V AndNotXor(V a, V b, V c);       // a ^ (~b & c)
//   template <int R> static V RotateLeft(V a);  // 0 < R < 64
//   static V Broadcast(uint64_t x);
#pragma once

#include <cstdint>
#include <utility>

#include "talvorn/prng/Fips202Internal.h"

namespace talvorn::prng::keccak_rounds {

template <typename Ops, typename V, int I>
inline void PiChainStep(V a[25], V& carried) {
  constexpr int lane = kPiChain.lane[I];
  const V displaced = a[lane];
  a[lane] = Ops::template RotateLeft<kPiChain.rotation[I]>(carried);
  carried = displaced;
}

template <typename Ops, typename V, int... I>
inline void RhoPi(V a[25], std::integer_sequence<int, I...>) {
  V carried = a[1];
  (PiChainStep<Ops, V, I>(a, carried), ...);
}

// a[25]: the state words, word x + 5y of every lane in one vector.
template <typename Ops, typename V>
inline void Permute(V a[25]) {
  for (int round = 0; round < 24; ++round) {
    V c[5], d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      c[x] = Ops::Xor3(Ops::Xor3(a[x], a[x + 5], a[x + 10]), a[x + 15], a[x + 20]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      d[x] = Ops::Xor(c[(x + 4) % 5], Ops::template RotateLeft<1>(c[(x + 1) % 5]));
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) a[i] = Ops::Xor(a[i], d[i % 5]);
    RhoPi<Ops>(a, std::make_integer_sequence<int, 24>{});
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      const V b0 = a[y], b1 = a[y + 1], b2 = a[y + 2], b3 = a[y + 3], b4 = a[y + 4];
      a[y] = Ops::AndNotXor(b0, b1, b2);
      a[y + 1] = Ops::AndNotXor(b1, b2, b3);
      a[y + 2] = Ops::AndNotXor(b2, b3, b4);
      a[y + 3] = Ops::AndNotXor(b3, b4, b0);
      a[y + 4] = Ops::AndNotXor(b4, b0, b1);
    }
    a[0] = Ops::Xor(a[0], Ops::Broadcast(kKeccakRoundConstants[round]));
  }
}

}  // namespace talvorn::prng::keccak_rounds
