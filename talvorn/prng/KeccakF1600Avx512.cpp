// Keccak-f[1600] on one state with AVX-512F: plane y (lanes x + 5y,
// x < 5) in the low five words of one vector, the top three words zero.
// Theta's column sums and chi's neighbours are word permutations within a
// plane, rho a variable rotation (vprolvq), pi five blends and a permutation
// per output plane, and theta and chi's three-input steps vpternlogq.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/prng/Fips202Internal.h"

// GCC 12 reports its own intrinsics' placeholder operands as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f")

namespace talvorn::prng {
namespace {

// Word i of Turn(k) is word (i + k) mod 5 of its input (i < 5); the top
// words stay in place.
inline __m512i TurnIndex(int k) {
  return _mm512_set_epi64(7, 6, 5, (4 + k) % 5, (3 + k) % 5, (2 + k) % 5, (1 + k) % 5, k % 5);
}

inline __m512i RhoOffsets(int y) {
  return _mm512_set_epi64(0, 0, 0, kRotations[5 * y + 4], kRotations[5 * y + 3],
                          kRotations[5 * y + 2], kRotations[5 * y + 1], kRotations[5 * y]);
}

}  // namespace

void KeccakF1600Avx512(uint64_t lanes[25]) {
  constexpr __mmask8 kPlane = 0x1F;
  __m512i a0 = _mm512_maskz_loadu_epi64(kPlane, lanes);
  __m512i a1 = _mm512_maskz_loadu_epi64(kPlane, lanes + 5);
  __m512i a2 = _mm512_maskz_loadu_epi64(kPlane, lanes + 10);
  __m512i a3 = _mm512_maskz_loadu_epi64(kPlane, lanes + 15);
  __m512i a4 = _mm512_maskz_loadu_epi64(kPlane, lanes + 20);
  const __m512i turn1 = TurnIndex(1), turn2 = TurnIndex(2), turn3 = TurnIndex(3),
                turn4 = TurnIndex(4);
  const __m512i rho0 = RhoOffsets(0), rho1 = RhoOffsets(1), rho2 = RhoOffsets(2),
                rho3 = RhoOffsets(3), rho4 = RhoOffsets(4);
  for (int round = 0; round < 24; ++round) {
    // Theta: d[x] = c[x - 1] ^ rotl(c[x + 1], 1), c the column sums.
    __m512i c = _mm512_ternarylogic_epi64(a0, a1, a2, 0x96);
    c = _mm512_ternarylogic_epi64(c, a3, a4, 0x96);
    const __m512i d = _mm512_xor_si512(_mm512_permutexvar_epi64(turn4, c),
                                       _mm512_rol_epi64(_mm512_permutexvar_epi64(turn1, c), 1));
    // Rho.
    a0 = _mm512_rolv_epi64(_mm512_xor_si512(a0, d), rho0);
    a1 = _mm512_rolv_epi64(_mm512_xor_si512(a1, d), rho1);
    a2 = _mm512_rolv_epi64(_mm512_xor_si512(a2, d), rho2);
    a3 = _mm512_rolv_epi64(_mm512_xor_si512(a3, d), rho3);
    a4 = _mm512_rolv_epi64(_mm512_xor_si512(a4, d), rho4);
    // Pi: word x of output plane y is word (x + 3y) mod 5 of plane x. With
    // k = 3y mod 5, z_k takes word j from plane (j - k) mod 5, and the
    // output plane is Turn(k) of z_k; chi's neighbours are Turn(k + 1) and
    // Turn(k + 2) of it. Truth table 0xD2: a ^ (~b & c).
    const __m512i in[5] = {a0, a1, a2, a3, a4};
    const auto gather = [&in](int k) {
      // Word j from plane (j - k) mod 5, as a tree of blends.
      const __m512i lo = _mm512_mask_blend_epi64(0x02, in[(5 - k) % 5], in[(6 - k) % 5]);
      const __m512i mid = _mm512_mask_blend_epi64(0x08, in[(7 - k) % 5], in[(8 - k) % 5]);
      const __m512i low4 = _mm512_mask_blend_epi64(0x0C, lo, mid);
      const __m512i z = _mm512_mask_blend_epi64(0x10, low4, in[(9 - k) % 5]);
      return z;
    };
    const __m512i turns[5] = {TurnIndex(0), turn1, turn2, turn3, turn4};
    const auto chi = [&turns](__m512i z, int k) {
      const __m512i b0 = k == 0 ? z : _mm512_permutexvar_epi64(turns[k], z);
      const __m512i b1 = _mm512_permutexvar_epi64(turns[(k + 1) % 5], z);
      const __m512i b2 = _mm512_permutexvar_epi64(turns[(k + 2) % 5], z);
      return _mm512_ternarylogic_epi64(b0, b1, b2, 0xD2);
    };
    a0 = chi(gather(0), 0);
    a1 = chi(gather(3), 3);
    a2 = chi(gather(1), 1);
    a3 = chi(gather(4), 4);
    a4 = chi(gather(2), 2);
    // Iota.
    a0 = _mm512_mask_xor_epi64(
        a0, 0x01, a0, _mm512_set1_epi64(static_cast<long long>(kKeccakRoundConstants[round])));
  }
  _mm512_mask_storeu_epi64(lanes, kPlane, a0);
  _mm512_mask_storeu_epi64(lanes + 5, kPlane, a1);
  _mm512_mask_storeu_epi64(lanes + 10, kPlane, a2);
  _mm512_mask_storeu_epi64(lanes + 15, kPlane, a3);
  _mm512_mask_storeu_epi64(lanes + 20, kPlane, a4);
}

}  // namespace talvorn::prng

#pragma GCC pop_options
#pragma GCC diagnostic pop
