// AVX-512 IFMA encryption loops of 64-bit words for primes below 2^50: the
// products of two inputs through MontMulIfma52 (MontMulVectorOps.h), the
// products by a per-limb constant in Shoup form.
#include <immintrin.h>

#include <cstdint>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/MontMulVectorOps.h"
#include "talvorn/arith/NTT.h"

// GCC 12's AVX-512 intrinsics pass a self-initialised "undefined" vector as
// the unused merge source, which -Wmaybe-uninitialized reports at every
// inlined use (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512ifma")

namespace talvorn::client_ops {
namespace {

using montgomery_simd::Ifma52Constants;
using montgomery_simd::MakeIfma52Constants;
using montgomery_simd::MontMulIfma52;

constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;

TALVORN_MONT_IFMA __m512i Load(const void* p) { return _mm512_loadu_si512(p); }
TALVORN_MONT_IFMA void Store(void* p, __m512i v) { _mm512_storeu_si512(p, v); }

TALVORN_MONT_IFMA __m512i AddMod(__m512i a, __m512i b, __m512i q) {
  const __m512i s = _mm512_add_epi64(a, b);
  return _mm512_min_epu64(s, _mm512_sub_epi64(s, q));
}
TALVORN_MONT_IFMA __m512i SubMod(__m512i a, __m512i b, __m512i q) {
  const __m512i d = _mm512_sub_epi64(a, b);
  return _mm512_min_epu64(d, _mm512_add_epi64(d, q));
}

// MontMul(c, z) = z * w mod q with w = c * 2^-64 mod q, in Shoup form:
// w_shoup = floor(w * 2^52 / q), t = hi52(z * w_shoup), and z*w - t*q lies
// in [0, 2q) for z < 2^52, so its low 52 bits are it.
struct ShoupConstant {
  __m512i w;
  __m512i w_shoup;
  __m512i mask52;

  TALVORN_MONT_IFMA ShoupConstant(uint64_t c, uint64_t q, uint64_t q_inv) {
    const uint64_t plain = cpu_ntt::MontMul<uint64_t>(c, 1, q, q_inv);
    const auto shoup = static_cast<uint64_t>((static_cast<unsigned __int128>(plain) << 52) / q);
    w = _mm512_set1_epi64(static_cast<long long>(plain));
    w_shoup = _mm512_set1_epi64(static_cast<long long>(shoup));
    mask52 = _mm512_set1_epi64(static_cast<long long>(kMask52));
  }
};

TALVORN_MONT_IFMA __m512i MulShoup(__m512i z, const ShoupConstant& c, __m512i q) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i t = _mm512_madd52hi_epu64(zero, z, c.w_shoup);
  const __m512i r = _mm512_and_si512(
      _mm512_sub_epi64(_mm512_madd52lo_epu64(zero, z, c.w), _mm512_madd52lo_epu64(zero, t, q)),
      c.mask52);
  return _mm512_min_epu64(r, _mm512_sub_epi64(r, q));
}

}  // namespace

__attribute__((target("avx512f,avx512dq,avx512ifma"))) void SubMulLimbAvx512IfmaU64(
    uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a, int n, uint64_t q,
    uint64_t q_inv) {
  const Ifma52Constants k = MakeIfma52Constants(q, q_inv);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    Store(dst + i, SubMod(Load(y + i), MontMulIfma52(Load(x + i), Load(a + i), k), k.q));
  }
  SubMulLimbPortable<uint64_t>(dst + i, y + i, x + i, a + i, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512dq,avx512ifma"))) void SubMulAddLimbAvx512IfmaU64(
    uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a, const uint64_t* z,
    int n, uint64_t q, uint64_t q_inv) {
  const Ifma52Constants k = MakeIfma52Constants(q, q_inv);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i d = SubMod(Load(y + i), MontMulIfma52(Load(x + i), Load(a + i), k), k.q);
    Store(dst + i, AddMod(d, Load(z + i), k.q));
  }
  SubMulAddLimbPortable<uint64_t>(dst + i, y + i, x + i, a + i, z + i, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512dq,avx512ifma"))) void SubMulAddScaledLimbAvx512IfmaU64(
    uint64_t* dst, const uint64_t* y, const uint64_t* x, const uint64_t* a, const uint64_t* z,
    uint64_t c, int n, uint64_t q, uint64_t q_inv) {
  const Ifma52Constants k = MakeIfma52Constants(q, q_inv);
  const ShoupConstant sc(c, q, q_inv);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i d = SubMod(Load(y + i), MontMulIfma52(Load(x + i), Load(a + i), k), k.q);
    Store(dst + i, AddMod(d, MulShoup(Load(z + i), sc, k.q), k.q));
  }
  SubMulAddScaledLimbPortable<uint64_t>(dst + i, y + i, x + i, a + i, z + i, c, n - i, q, q_inv);
}

__attribute__((target("avx512f,avx512dq,avx512ifma"))) void AddScaledLimbAvx512IfmaU64(
    uint64_t* dst, const uint64_t* x, uint64_t c, int n, uint64_t q, uint64_t q_inv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const ShoupConstant sc(c, q, q_inv);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    Store(dst + i, AddMod(Load(dst + i), MulShoup(Load(x + i), sc, vq), vq));
  }
  AddScaledLimbPortable<uint64_t>(dst + i, x + i, c, n - i, q, q_inv);
}

}  // namespace talvorn::client_ops

#pragma GCC pop_options
#pragma GCC diagnostic pop
