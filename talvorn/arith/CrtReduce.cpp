// CRT reduction kernels (portable, AVX2, AVX-512, AVX-512 IFMA) and the
// process-wide choice among them.
#include "talvorn/arith/CrtReduce.h"

#include <immintrin.h>

#include <atomic>
#include <type_traits>

#include "talvorn/arith/CrtReduceInternal.h"
#include "talvorn/prng/CpuSupportInternal.h"

namespace talvorn::crt {

// Barrett estimate of the quotient, then up to two subtractions of p, then a masked pick between r
// and p - r; e.g. p = 7, x = 20 gives quotient 2 and r = 6, and a set sign turns that into 1,
// since -20 = -3 * 7 + 1.
template <typename T>
void ReduceScalar(T* out, const uint64_t* magnitudes, const uint64_t* signs, int n, uint64_t p,
                  uint64_t barrett) {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>,
                "ReduceScalar: word type must be uint32_t or uint64_t");
  for (int k = 0; k < n; ++k) {
    const uint64_t x = magnitudes[k];
    // The high word of x * barrett never exceeds x / p, because barrett is at most 2^64 / p.
    const uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * barrett) >> 64);
    uint64_t r = x - q * p;  // q * p <= x, and r < 2p for a valid barrett
    // Two conditional subtractions, as in the vector kernels, and the sign
    // step, through all-ones masks: signs are random, so branches would miss.
    r -= p & -static_cast<uint64_t>(r >= p);
    r -= p & -static_cast<uint64_t>(r >= p);
    // The r != 0 mask keeps a zero residue at 0 rather than p, so a negative multiple of p comes
    // out as 0.
    const uint64_t negated = (p - r) & -static_cast<uint64_t>(r != 0);
    // Any nonzero sign word counts as negative here; the mask is then all ones and picks negated
    // in the next line.
    const uint64_t negative = -static_cast<uint64_t>(signs[k] != 0);
    // The narrowing to T keeps the value whole only when it fits, which the U32 bound p < 2^31
    // gives.
    out[k] = static_cast<T>((negated & negative) | (r & ~negative));
  }
}

namespace {

// ---- AVX2 --------------------------------------------------------------

// Unsigned high 64 bits of a * b per lane, from four 32 x 32-bit products.
__attribute__((target("avx2"))) inline __m256i MulHiAvx2(__m256i a, __m256i b) {
  const __m256i lo32 = _mm256_set1_epi64x(0xffffffff);
  const __m256i a_hi = _mm256_srli_epi64(a, 32);
  const __m256i b_hi = _mm256_srli_epi64(b, 32);
  // _mm256_mul_epu32 multiplies the low 32 bits of each 64-bit lane into a full 64-bit product, so
  // a 64 x 64 multiply needs these four partial products.
  const __m256i ll = _mm256_mul_epu32(a, b);
  const __m256i lh = _mm256_mul_epu32(a, b_hi);
  const __m256i hl = _mm256_mul_epu32(a_hi, b);
  const __m256i hh = _mm256_mul_epu32(a_hi, b_hi);
  // Carry column: at most 3 * (2^32 - 1), no overflow.
  const __m256i mid =
      _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, lo32)),
                       _mm256_and_si256(hl, lo32));
  // hh holds bits 64 and up; the high halves of lh and hl and the carry out of the middle column
  // complete the top word.
  return _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
                          _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
}

// Low 64 bits of a * b per lane.
__attribute__((target("avx2"))) inline __m256i MulLoAvx2(__m256i a, __m256i b) {
  // Only the low 32 bits of the cross terms survive the shift by 32 in 64-bit lanes, so their sum
  // may wrap harmlessly, and the a_hi * b_hi term drops out entirely.
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                         _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
  return _mm256_add_epi64(_mm256_mul_epu32(a, b), _mm256_slli_epi64(cross, 32));
}

// r - p where r >= p as unsigned 64-bit lanes, else r. p < 2^63.
__attribute__((target("avx2"))) inline __m256i SubIfGeAvx2(__m256i r, __m256i p,
                                                           __m256i p_flipped) {
  const __m256i top = _mm256_set1_epi64x(static_cast<int64_t>(1ULL << 63));
  // Signed comparison after flipping the top bit is the unsigned comparison.
  const __m256i p_gt_r = _mm256_cmpgt_epi64(p_flipped, _mm256_xor_si256(r, top));
  // p_gt_r is all ones where p > r; andnot turns that into p exactly where r >= p, else 0.
  return _mm256_sub_epi64(r, _mm256_andnot_si256(p_gt_r, p));
}

// Four residues in [0, p) as 64-bit lanes.
__attribute__((target("avx2"))) inline __m256i ReduceStepAvx2(const uint64_t* magnitudes,
                                                              const uint64_t* signs, __m256i p,
                                                              __m256i p_flipped, __m256i barrett) {
  // Unaligned loads, so callers may pass any offset into their arrays.
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitudes));
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(signs));
  const __m256i q = MulHiAvx2(x, barrett);
  // Same quotient estimate as ReduceScalar, so the vector and scalar roads give the same r for the
  // same x.
  __m256i r = _mm256_sub_epi64(x, MulLoAvx2(q, p));
  r = SubIfGeAvx2(r, p, p_flipped);
  r = SubIfGeAvx2(r, p, p_flipped);
  const __m256i is_zero = _mm256_cmpeq_epi64(r, _mm256_setzero_si256());
  // Lanes where r is 0 get 0 rather than p, as in the scalar step.
  const __m256i negated = _mm256_andnot_si256(is_zero, _mm256_sub_epi64(p, r));
  return _mm256_blendv_epi8(r, negated, s);  // byte select on the mask's top bits
}

// ---- AVX-512 -----------------------------------------------------------

// GCC 12 reports its own undefined-register placeholder inside the AVX-512
// intrinsics as maybe uninitialized; the value is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx512f"))) inline __m512i MulHiAvx512(__m512i a, __m512i b) {
  // Same four-product high multiply as MulHiAvx2, in eight lanes.
  const __m512i lo32 = _mm512_set1_epi64(0xffffffff);
  const __m512i a_hi = _mm512_srli_epi64(a, 32);
  const __m512i b_hi = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b);
  const __m512i lh = _mm512_mul_epu32(a, b_hi);
  const __m512i hl = _mm512_mul_epu32(a_hi, b);
  const __m512i hh = _mm512_mul_epu32(a_hi, b_hi);
  const __m512i mid =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, lo32)),
                       _mm512_and_si512(hl, lo32));
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                          _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
}

// Two conditional subtractions (r < 3p) and the sign select.
__attribute__((target("avx512f"))) inline __m512i FinishAvx512(__m512i r, __m512i p,
                                                               const uint64_t* signs) {
  // Native unsigned compare masks replace the flipped-sign comparison of the AVX2 code.
  r = _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, p), r, p);
  r = _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, p), r, p);
  const __m512i s = _mm512_loadu_si512(signs);
  // A lane is negated only when its sign word and its residue are both nonzero, so zero stays
  // zero.
  const __mmask8 negate = _mm512_test_epi64_mask(s, s) & _mm512_test_epi64_mask(r, r);
  // With r as the pass-through source, the selected lanes receive p - r and the rest keep r.
  return _mm512_mask_sub_epi64(r, negate, p, r);
}

__attribute__((target("avx512f,avx512dq"))) inline __m512i ReduceStepAvx512(
    const uint64_t* magnitudes, const uint64_t* signs, __m512i p, __m512i barrett) {
  const __m512i x = _mm512_loadu_si512(magnitudes);
  const __m512i q = MulHiAvx512(x, barrett);
  // _mm512_mullo_epi64 needs AVX-512DQ, which is why this step and its callers name it in their
  // target.
  const __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(q, p));
  return FinishAvx512(r, p, signs);
}

// ---- AVX-512 IFMA ------------------------------------------------------

// m = floor(2^52 / p), or 0 when p >= 2^52 (then every magnitude is already
// below p).
__attribute__((target("avx512f,avx512ifma"))) inline __m512i ReduceStepIfma(
    const uint64_t* magnitudes, const uint64_t* signs, __m512i p, __m512i m) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i x = _mm512_loadu_si512(magnitudes);
  // Both IFMA multiplies read only the low 52 bits of each lane, so every magnitude must be below
  // 2^52; madd52hi adds bits 52 to 103 of x * m to zero, giving floor(x * m / 2^52), which is at
  // most x / p.
  const __m512i q = _mm512_madd52hi_epu64(zero, x, m);
  // The quotient times p is at most x and x < 2^52, so the low 52 bits of that product are the
  // whole product and the subtraction is exact.
  const __m512i r = _mm512_sub_epi64(x, _mm512_madd52lo_epu64(zero, q, p));
  return FinishAvx512(r, p, signs);
}

// For p = 1000 this is floor(2^52 / 1000); for p >= 2^52 the quotient is 0, r stays x, and x <
// 2^52 <= p is already reduced.
uint64_t IfmaQuotientConstant(uint64_t p) { return p < (1ULL << 52) ? (1ULL << 52) / p : 0; }

}  // namespace

__attribute__((target("avx2"))) void ReduceAvx2U32(uint32_t* out, const uint64_t* magnitudes,
                                                   const uint64_t* signs, int n, uint64_t p,
                                                   uint64_t barrett) {
  const __m256i pv = _mm256_set1_epi64x(static_cast<int64_t>(p));
  // p with its top bit flipped is made once per call for the signed comparison in SubIfGeAvx2.
  const __m256i pf = _mm256_set1_epi64x(static_cast<int64_t>(p ^ (1ULL << 63)));
  const __m256i bv = _mm256_set1_epi64x(static_cast<int64_t>(barrett));
  // Picks the low 32-bit half of each 64-bit lane; residues below p < 2^31 lose nothing, and the
  // four results land in the low 128 bits stored next.
  const __m256i even_words = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256i r = ReduceStepAvx2(magnitudes + k, signs + k, pv, pf, bv);
    const __m256i packed = _mm256_permutevar8x32_epi32(r, even_words);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm256_castsi256_si128(packed));
  }
  // The n % 4 values left over go through the scalar road with the same barrett; for n <= 0 both
  // loops are skipped, so nothing is written.
  ReduceScalar<uint32_t>(out + k, magnitudes + k, signs + k, n - k, p, barrett);
}

__attribute__((target("avx2"))) void ReduceAvx2U64(uint64_t* out, const uint64_t* magnitudes,
                                                   const uint64_t* signs, int n, uint64_t p,
                                                   uint64_t barrett) {
  const __m256i pv = _mm256_set1_epi64x(static_cast<int64_t>(p));
  const __m256i pf = _mm256_set1_epi64x(static_cast<int64_t>(p ^ (1ULL << 63)));
  const __m256i bv = _mm256_set1_epi64x(static_cast<int64_t>(barrett));
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        ReduceStepAvx2(magnitudes + k, signs + k, pv, pf, bv));
  }
  ReduceScalar<uint64_t>(out + k, magnitudes + k, signs + k, n - k, p, barrett);
}

__attribute__((target("avx512f,avx512dq"))) void ReduceAvx512U32(uint32_t* out,
                                                                 const uint64_t* magnitudes,
                                                                 const uint64_t* signs, int n,
                                                                 uint64_t p, uint64_t barrett) {
  const __m512i pv = _mm512_set1_epi64(static_cast<int64_t>(p));
  const __m512i bv = _mm512_set1_epi64(static_cast<int64_t>(barrett));
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m512i r = ReduceStepAvx512(magnitudes + k, signs + k, pv, bv);
    // _mm512_cvtepi64_epi32 truncates each 64-bit residue to 32 bits, giving eight words for one
    // 256-bit store.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm512_cvtepi64_epi32(r));
  }
  ReduceScalar<uint32_t>(out + k, magnitudes + k, signs + k, n - k, p, barrett);
}

__attribute__((target("avx512f,avx512dq"))) void ReduceAvx512U64(uint64_t* out,
                                                                 const uint64_t* magnitudes,
                                                                 const uint64_t* signs, int n,
                                                                 uint64_t p, uint64_t barrett) {
  const __m512i pv = _mm512_set1_epi64(static_cast<int64_t>(p));
  const __m512i bv = _mm512_set1_epi64(static_cast<int64_t>(barrett));
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    _mm512_storeu_si512(out + k, ReduceStepAvx512(magnitudes + k, signs + k, pv, bv));
  }
  ReduceScalar<uint64_t>(out + k, magnitudes + k, signs + k, n - k, p, barrett);
}

__attribute__((target("avx512f,avx512ifma"))) void ReduceAvx512IfmaU32(uint32_t* out,
                                                                       const uint64_t* magnitudes,
                                                                       const uint64_t* signs, int n,
                                                                       uint64_t p,
                                                                       uint64_t barrett) {
  const __m512i pv = _mm512_set1_epi64(static_cast<int64_t>(p));
  // m is derived once per call from p; barrett is unused by the vector loop and serves only the
  // scalar tail below.
  const __m512i mv = _mm512_set1_epi64(static_cast<int64_t>(IfmaQuotientConstant(p)));
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m512i r = ReduceStepIfma(magnitudes + k, signs + k, pv, mv);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm512_cvtepi64_epi32(r));
  }
  ReduceScalar<uint32_t>(out + k, magnitudes + k, signs + k, n - k, p, barrett);
}

__attribute__((target("avx512f,avx512ifma"))) void ReduceAvx512IfmaU64(uint64_t* out,
                                                                       const uint64_t* magnitudes,
                                                                       const uint64_t* signs, int n,
                                                                       uint64_t p,
                                                                       uint64_t barrett) {
  const __m512i pv = _mm512_set1_epi64(static_cast<int64_t>(p));
  const __m512i mv = _mm512_set1_epi64(static_cast<int64_t>(IfmaQuotientConstant(p)));
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    _mm512_storeu_si512(out + k, ReduceStepIfma(magnitudes + k, signs + k, pv, mv));
  }
  ReduceScalar<uint64_t>(out + k, magnitudes + k, signs + k, n - k, p, barrett);
}

#pragma GCC diagnostic pop

// Queries each feature afresh on every call; keeping the result is left to EnsureSelected.
CpuFeatures QueryCpuFeatures() {
  using prng::CpuFeature;
  using prng::CpuSupports;
  return CpuFeatures{
      .avx2 = CpuSupports(CpuFeature::kAvx2),
      .avx512f = CpuSupports(CpuFeature::kAvx512f),
      .avx512dq = CpuSupports(CpuFeature::kAvx512dq),
      .avx512ifma = CpuSupports(CpuFeature::kAvx512ifma),
  };
}

BackendChoice ChooseBackends(const CpuFeatures& features) {
  // Starts from the scalar kernels; the two lo52 pointers begin as nullptr, and each branch of the
  // second if fills them.
  BackendChoice choice{
      ReduceScalar<uint32_t>, ReduceScalar<uint64_t>, nullptr, nullptr, "scalar", nullptr};
  // The general AVX-512 kernels need DQ for the 64-bit low multiply, so F alone falls back to
  // AVX2.
  if (features.avx512f && features.avx512dq) {
    choice.reduce32 = ReduceAvx512U32;
    choice.reduce64 = ReduceAvx512U64;
    choice.name = "avx512";
  } else if (features.avx2) {
    choice.reduce32 = ReduceAvx2U32;
    choice.reduce64 = ReduceAvx2U64;
    choice.name = "avx2";
  }
  // The narrow choice does not depend on DQ: with AVX2, AVX-512F and IFMA but no DQ, the general
  // name is avx2 while the Lo52 name is avx512ifma.
  if (features.avx512f && features.avx512ifma) {
    choice.reduce32_lo52 = ReduceAvx512IfmaU32;
    choice.reduce64_lo52 = ReduceAvx512IfmaU64;
    choice.name_lo52 = "avx512ifma";
  } else {
    // Without IFMA the Lo52 entry points use the general kernels, which also handle magnitudes
    // below 2^52.
    choice.reduce32_lo52 = choice.reduce32;
    choice.reduce64_lo52 = choice.reduce64;
    choice.name_lo52 = choice.name;
  }
  return choice;
}

namespace {

// The process-wide choice. g_reduce32 marks it made: it is stored last with
// release order, and every reader loads it with acquire order before reading
// the other five. Threads that race on the first call store identical values.
std::atomic<Reduce32Fn> g_reduce32{nullptr};
std::atomic<Reduce64Fn> g_reduce64{nullptr};
std::atomic<Reduce32Fn> g_reduce32_lo52{nullptr};
std::atomic<Reduce64Fn> g_reduce64_lo52{nullptr};
std::atomic<const char*> g_backend_name{nullptr};
std::atomic<const char*> g_backend_name_lo52{nullptr};

void EnsureSelected() {
  // Once any call has stored the choice, later calls take this early return and never query the
  // processor again.
  if (g_reduce32.load(std::memory_order_acquire) != nullptr) return;
  const BackendChoice choice = ChooseBackends(QueryCpuFeatures());
  g_reduce64.store(choice.reduce64, std::memory_order_relaxed);
  g_backend_name.store(choice.name, std::memory_order_relaxed);
  g_reduce32_lo52.store(choice.reduce32_lo52, std::memory_order_relaxed);
  g_reduce64_lo52.store(choice.reduce64_lo52, std::memory_order_relaxed);
  g_backend_name_lo52.store(choice.name_lo52, std::memory_order_relaxed);
  g_reduce32.store(choice.reduce32, std::memory_order_release);
}

}  // namespace

void ReducePrimeU32(uint32_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                    uint64_t p, uint64_t barrett) {
  EnsureSelected();
  // A relaxed load is enough here: this thread has either done the acquire load that saw this
  // pointer set or stored it itself.
  g_reduce32.load(std::memory_order_relaxed)(out, magnitudes, signs, n, p, barrett);
}

void ReducePrimeU64(uint64_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                    uint64_t p, uint64_t barrett) {
  EnsureSelected();
  g_reduce64.load(std::memory_order_relaxed)(out, magnitudes, signs, n, p, barrett);
}

void ReducePrimeU32Lo52(uint32_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                        uint64_t p, uint64_t barrett) {
  EnsureSelected();
  // Callers must keep every magnitude below 2^52, since the kernel behind this pointer may be the
  // IFMA one.
  g_reduce32_lo52.load(std::memory_order_relaxed)(out, magnitudes, signs, n, p, barrett);
}

void ReducePrimeU64Lo52(uint64_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                        uint64_t p, uint64_t barrett) {
  EnsureSelected();
  g_reduce64_lo52.load(std::memory_order_relaxed)(out, magnitudes, signs, n, p, barrett);
}

const char* ActiveBackendName() {
  EnsureSelected();
  // Never nullptr once EnsureSelected has run, since every BackendChoice name is set from a string
  // literal.
  return g_backend_name.load(std::memory_order_relaxed);
}

const char* ActiveBackendNameLo52() {
  EnsureSelected();
  return g_backend_name_lo52.load(std::memory_order_relaxed);
}

// Explicit instantiations matching the extern template declarations in the internal header, so
// calls to ReduceScalar from other files link against these copies.
template void ReduceScalar<uint32_t>(uint32_t*, const uint64_t*, const uint64_t*, int, uint64_t,
                                     uint64_t);
template void ReduceScalar<uint64_t>(uint64_t*, const uint64_t*, const uint64_t*, int, uint64_t,
                                     uint64_t);

}  // namespace talvorn::crt
