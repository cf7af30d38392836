/*
 * Builds, caches and applies the per-prime tables of the number-theoretic transform on the CPU.
 * TwiddlesFromRoot and ConjFoldFromRoot derive the tables from a primitive root, BuildTwiddles and
 * BuildConjFold find that root, and CachedTwiddles and CachedConjFold keep one record per (q, n)
 * for the life of the process. NttOneLimb and InttOneLimb send each call to a vector or portable
 * kernel chosen from the CPU features and, for 64-bit words, the prime. NTTHandler walks a buffer
 * of contiguous n-word limbs, one per prime, copying src into dst first and transforming in place.
 * For conjugate-invariant parameters a fold step runs before the forward transform and after the
 * inverse one.
 */
#include "talvorn/arith/NTT.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "talvorn/arith/NTTInternal.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/PrimeUtil.h"
#include "talvorn/prng/CpuSupportInternal.h"

namespace talvorn::cpu_ntt {
namespace {

// Square-and-multiply over the bits of e, lowest first; e = 0 gives 1 % q, which is 0 when q = 1.
template <typename T>
T PowModExact(T base, uint64_t e, T q) {
  T result = 1 % q;
  base %= q;
  while (e != 0) {
    if (e & 1) result = MulModExact<T>(result, base, q);
    base = MulModExact<T>(base, base, q);
    e >>= 1;
  }
  return result;
}

// q^-1 mod 2^w by Newton's iteration (q * q = 1 mod 8 for odd q, and each
// step doubles the number of correct low bits).
template <typename T>
T InvModWord(T q) {
  // Starting from x = q, the correct low bits grow 3, 6, 12, 24, 48, 96, so five steps cover both
  // 32- and 64-bit words.
  T x = q;
  for (int i = 0; i < 5; ++i) x *= static_cast<T>(2 - q * x);
  return x;
}

// Reverses the low `bits` bits of k.
uint32_t ReverseBits(uint32_t k, int bits) {
  // For example, bits = 3 maps k = 1 (001) to 4 (100).
  uint32_t r = 0;
  for (int b = 0; b < bits; ++b) {
    r = (r << 1) | ((k >> b) & 1);
  }
  return r;
}

template <typename T>
void BitReversePermute(std::vector<T>& v, int n) {
  // n must be a power of two, so its trailing-zero count is log2 n; swapping only where j < r
  // moves each pair once.
  const int bits = __builtin_ctz(static_cast<unsigned>(n));
  for (int j = 0; j < n; ++j) {
    const auto r = static_cast<int>(ReverseBits(static_cast<uint32_t>(j), bits));
    if (j < r) std::swap(v[j], v[r]);
  }
}

template <typename T>
std::vector<T> ShoupQuotients(const std::vector<T>& w, T q) {
  std::vector<T> out(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) out[i] = ShoupQuotient<T>(w[i], q);
  return out;
}

}  // namespace

template <typename T>
PrimeTwiddles<T> TwiddlesFromRoot(T q, int n, T psi) {
  PrimeTwiddles<T> tw;
  constexpr int kBits = WordTraits<T>::kBits;
  // In unsigned arithmetic 0 - q is 2^w - q, so its residue is 2^w mod q, the Montgomery radix R.
  const T r_mod_q = static_cast<T>(T{0} - q) % q;  // 2^w mod q
  tw.q = q;
  tw.q_inv = InvModWord<T>(q);
  // n (q - (q-1)/n) = nq - (q - 1), which is 1 mod q. For q = 17 and n = 8 this gives 17 - 2 = 15,
  // and 8 * 15 = 120 = 7 * 17 + 1.
  tw.n_inv = static_cast<T>(q - (q - 1) / static_cast<T>(n));  // n divides q - 1
  tw.n_inv_mont = MulModExact<T>(tw.n_inv, r_mod_q, q);
  tw.r2 = MulModExact<T>(r_mod_q, r_mod_q, q);

  // psi has order 2n, so psi^(2n-1) is its inverse.
  const T psi_inv = PowModExact<T>(psi, 2 * static_cast<uint64_t>(n) - 1, q);
  const T psi_r = MulModExact<T>(psi, r_mod_q, q);
  const T psi_inv_r = MulModExact<T>(psi_inv, r_mod_q, q);
  tw.psi_rev.resize(n);
  tw.inv_psi_rev.resize(n);
  // Each entry is a power of psi in Montgomery form: the product of psi R with an entry times R
  // holds one factor R after MontMul removes the other, so entry j is psi^j R before the
  // bit-reversed reordering.
  tw.psi_rev[0] = tw.inv_psi_rev[0] = r_mod_q;
  for (int j = 1; j < n; ++j) {
    tw.psi_rev[j] = MontMul<T>(psi_r, tw.psi_rev[j - 1], q, tw.q_inv);
    tw.inv_psi_rev[j] = MontMul<T>(psi_inv_r, tw.inv_psi_rev[j - 1], q, tw.q_inv);
  }
  BitReversePermute(tw.psi_rev, n);
  BitReversePermute(tw.inv_psi_rev, n);

  // Lazy-butterfly tables, derived from the contract tables.
  tw.harvey = q < (T{1} << (kBits - 2));
  tw.psi.resize(n);
  tw.inv_psi.resize(n);
  for (int j = 0; j < n; ++j) {
    // MontMul by 1 strips the factor R, leaving the plain powers that the Shoup quotients below
    // are built for.
    tw.psi[j] = MontMul<T>(tw.psi_rev[j], 1, q, tw.q_inv);
    tw.inv_psi[j] = MontMul<T>(tw.inv_psi_rev[j], 1, q, tw.q_inv);
  }
  tw.psi_shoup = ShoupQuotients(tw.psi, q);
  tw.inv_psi_shoup = ShoupQuotients(tw.inv_psi, q);
  tw.r_mod_q = r_mod_q;
  tw.r_mod_q_shoup = ShoupQuotient<T>(r_mod_q, q);
  // After the bit-reversed reordering, index 1 holds the entry from index n/2, so this is
  // psi^(n/2) R; with n = 1 the table has one entry and R is used instead.
  tw.psi1_r = n > 1 ? tw.psi_rev[1] : r_mod_q;
  tw.psi1_r_shoup = ShoupQuotient<T>(tw.psi1_r, q);
  return tw;
}

template <typename T>
ConjFoldConstants<T> ConjFoldFromRoot(T q, int n, T zeta) {
  ConjFoldConstants<T> cf;
  cf.q = q;
  // zeta has order 4n, so iota = zeta^n has order 4 and iota^2 = -1.
  cf.iota = PowModExact<T>(zeta, static_cast<uint64_t>(n), q);
  // (q + 1) / 2 is the inverse of 2 for odd q; for q = 17 it is 9, and 2 * 9 = 18 = 1 mod 17.
  cf.half = static_cast<T>((q + 1) / 2);
  cf.iota_half = MulModExact<T>(cf.iota, cf.half, q);
  // iota^2 = -1, so (1 - iota)(1 + iota) = 2 and (1 - iota)^-1 = (1 + iota) / 2.
  const T one_minus_iota_inv = MulModExact<T>(static_cast<T>((cf.iota + 1) % q), cf.half, q);
  cf.mid =
      MulModExact<T>(PowModExact<T>(zeta, static_cast<uint64_t>(n / 2), q), one_minus_iota_inv, q);
  // The inverse of zeta, as zeta^(4n-1). These tables hold plain powers, not Montgomery forms.
  const T zeta_inv = PowModExact<T>(zeta, 4 * static_cast<uint64_t>(n) - 1, q);
  cf.zeta_pows.resize(n);
  cf.zeta_inv_pows.resize(n);
  cf.zeta_pows[0] = cf.zeta_inv_pows[0] = 1 % q;
  for (int j = 1; j < n; ++j) {
    cf.zeta_pows[j] = MulModExact<T>(cf.zeta_pows[j - 1], zeta, q);
    cf.zeta_inv_pows[j] = MulModExact<T>(cf.zeta_inv_pows[j - 1], zeta_inv, q);
  }

  cf.iota_shoup = ShoupQuotient<T>(cf.iota, q);
  cf.half_shoup = ShoupQuotient<T>(cf.half, q);
  cf.iota_half_shoup = ShoupQuotient<T>(cf.iota_half, q);
  cf.mid_shoup = ShoupQuotient<T>(cf.mid, q);
  cf.zeta_pows_shoup = ShoupQuotients(cf.zeta_pows, q);
  cf.zeta_inv_pows_shoup = ShoupQuotients(cf.zeta_inv_pows, q);
  return cf;
}

template <typename T>
PrimeTwiddles<T> BuildTwiddles(T q, int n) {
  // The transform needs a primitive 2n-th root of unity mod q.
  return TwiddlesFromRoot<T>(q, n, primeutil::FindPrimitiveMthRoot<T>(2 * n, q));
}

template <typename T>
ConjFoldConstants<T> BuildConjFold(T q, int n) {
  // The fold needs a primitive 4n-th root, whose n-th power is a square root of -1.
  return ConjFoldFromRoot<T>(q, n, primeutil::FindPrimitiveMthRoot<T>(4 * n, q));
}

namespace {

// One map per record kind and word type, keyed by (q, n), each under its own
// mutex; a missing record is built while the mutex is held. std::map never
// moves its nodes, so returned references stay valid as entries are added.
template <typename Record, typename T, Record (*kBuild)(T, int)>
const Record& CachedRecord(T q, int n) {
  static std::mutex mutex;
  static std::map<std::pair<T, int>, Record> records;
  // The build runs under the lock, so a concurrent lookup of the same word type and record kind
  // waits until the record is stored instead of building it twice.
  const std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_pair(q, n);
  auto it = records.find(key);
  if (it == records.end()) it = records.emplace(key, kBuild(q, n)).first;
  return it->second;
}

}  // namespace

template <typename T>
const PrimeTwiddles<T>& CachedTwiddles(T q, int n) {
  return CachedRecord<PrimeTwiddles<T>, T, BuildTwiddles<T>>(q, n);
}

template <typename T>
const ConjFoldConstants<T>& CachedConjFold(T q, int n) {
  return CachedRecord<ConjFoldConstants<T>, T, BuildConjFold<T>>(q, n);
}

const CpuFeatures& GetCpuFeatures() {
  // Probed once, on the first call; later calls return the stored flags. The 512-bit flag needs
  // both F and DQ, and the IFMA flag needs F and IFMA.
  static const CpuFeatures features = [] {
    using prng::CpuFeature;
    using prng::CpuSupports;
    CpuFeatures f;
    f.avx2 = CpuSupports(CpuFeature::kAvx2);
    f.avx2_fma = f.avx2 && CpuSupports(CpuFeature::kFma);
    f.avx512 = CpuSupports(CpuFeature::kAvx512f) && CpuSupports(CpuFeature::kAvx512dq);
    f.avx512_ifma = CpuSupports(CpuFeature::kAvx512f) && CpuSupports(CpuFeature::kAvx512ifma);
    return f;
  }();
  return features;
}

namespace {

template <typename T>
struct Kernels {
  void (*forward)(T*, const PrimeTwiddles<T>&, int, bool);
  void (*inverse)(T*, const PrimeTwiddles<T>&, int, T, FinalReduce);
  const char* name;
};

// The choice depends on the CPU and, for 64-bit words, on the prime: the
// 52-bit multiplier and the double-precision products serve primes below
// 2^50 only.
Kernels<uint32_t> ChooseKernels(uint32_t /*q*/) {
  // The prime plays no part for 32-bit words; the widest available vector set wins.
  const CpuFeatures& cpu = GetCpuFeatures();
  if (cpu.avx512) return {NttForwardAvx512U32, NttInverseAvx512U32, "avx512"};
  if (cpu.avx2) return {NttForwardAvx2U32, NttInverseAvx2U32, "avx2"};
  return {NttForwardPortable<uint32_t>, NttInversePortable<uint32_t>, "portable"};
}

Kernels<uint64_t> ChooseKernels(uint64_t q) {
  const CpuFeatures& cpu = GetCpuFeatures();
  // Order matters: on an IFMA CPU a prime of 2^55 skips the first branch and takes "avx512", and
  // on an AVX2 CPU with FMA it skips "avx2fma" and takes "avx2".
  if (cpu.avx512_ifma && q < (uint64_t{1} << 50)) {
    return {NttForwardAvx512IfmaU64, NttInverseAvx512IfmaU64, "avx512ifma"};
  }
  if (cpu.avx512) return {NttForwardAvx512U64, NttInverseAvx512U64, "avx512"};
  if (cpu.avx2_fma && q < (uint64_t{1} << 50)) {
    return {NttForwardAvx2FmaU64, NttInverseAvx2FmaU64, "avx2fma"};
  }
  if (cpu.avx2) return {NttForwardAvx2U64, NttInverseAvx2U64, "avx2"};
  return {NttForwardPortable<uint64_t>, NttInversePortable<uint64_t>, "portable"};
}

}  // namespace

template <typename T>
const char* ActiveBackendName(T q, int /*n*/) {
  // n is ignored; the name follows the same choice the transforms make for q.
  return ChooseKernels(q).name;
}

template <typename T>
void NttOneLimb(T* a, const PrimeTwiddles<T>& tw, int n, bool to_montgomery) {
  // The kernel is chosen again on every call, from the cached CPU flags and tw.q.
  ChooseKernels(tw.q).forward(a, tw, n, to_montgomery);
}

template <typename T>
void InttOneLimb(T* a, const PrimeTwiddles<T>& tw, int n, T scale, FinalReduce mode) {
  ChooseKernels(tw.q).inverse(a, tw, n, scale, mode);
}

namespace {

// x * w mod q in [0, q): a Shoup product reduced once more.
template <typename T>
T MulShoup(T x, T w, T wp, T q) {
  // The lazy Shoup product is brought into [0, q) so SubMod and the centering below see reduced
  // residues.
  return ReduceOnce<T>(MulShoupLazy<T>(x, w, wp, q), q);
}

template <typename T>
T SubMod(T a, T b, T q) {
  // For a, b in [0, q), adding q where a < b brings the result back into [0, q).
  return a >= b ? a - b : a - b + q;
}

}  // namespace

// Pairs (j, n-j) are read before either is written, so the twist runs in
// place without a scratch limb.
template <typename T>
void ConjugateFoldForward(T* a, const ConjFoldConstants<T>& cf, int n) {
  const T q = cf.q;
  const T* zi = cf.zeta_inv_pows.data();
  const T* zip = cf.zeta_inv_pows_shoup.data();
  auto twist = [&](T own, T mirror, int j) {
    // twist gives (own - iota * mirror) * zeta^-j mod q.
    const T t = MulShoup<T>(mirror, cf.iota, cf.iota_shoup, q);
    return MulShoup<T>(SubMod<T>(own, t, q), zi[j], zip[j], q);
  };
  // The loop runs for j below n/2; for n = 8 it pairs (1, 7), (2, 6) and (3, 5). a[0] is left as
  // it is, and the middle word a[n/2], its own mirror, is twisted after the loop.
  for (int j = 1; j < n - j; ++j) {
    const T x = a[j];
    const T y = a[n - j];
    a[j] = twist(x, y, j);
    a[n - j] = twist(y, x, n - j);
  }
  if (n >= 2) a[n / 2] = twist(a[n / 2], a[n / 2], n / 2);
}

template <typename T>
void ConjugateFoldInverse(T* a, const ConjFoldConstants<T>& cf, int n, FinalReduce mode) {
  if (n <= 0) return;
  const T q = cf.q;
  const T half_q = q / 2;
  const bool centered = mode == kCentered;
  // In centred mode a residue above q/2 becomes v - q, wrapped in the unsigned word; for q = 17, v
  // = 9 gives the word of -8.
  auto out = [&](T v) { return centered && v > half_q ? v - q : v; };
  auto mul = [&](T x, T w, T wp) { return MulShoup<T>(x, w, wp, q); };
  a[0] = out(a[0]);
  if (n < 2) return;
  // a[0] is only recentred, and the middle word is multiplied by mid; with n = 2 the loop has
  // nothing to pair.
  a[n / 2] = out(mul(a[n / 2], cf.mid, cf.mid_shoup));
  if (n < 4) return;
  const T* zp = cf.zeta_pows.data();
  const T* zpp = cf.zeta_pows_shoup.data();
  const T* zi = cf.zeta_inv_pows.data();
  const T* zip = cf.zeta_inv_pows_shoup.data();
  for (int j = 1; j < n / 2; ++j) {
    // For each pair, f = a[j] zeta^j and g = a[n-j] zeta^-j; a[j] becomes (f - g) / 2 and a[n-j]
    // becomes (f + g) iota / 2, both reduced before any centring.
    const T f = mul(a[j], zp[j], zpp[j]);
    const T g = mul(a[n - j], zi[j], zip[j]);
    const T diff = SubMod<T>(f, g, q);
    const T sum = ReduceOnce<T>(f + g, q);
    a[j] = out(mul(diff, cf.half, cf.half_shoup));
    a[n - j] = out(mul(sum, cf.iota_half, cf.iota_half_shoup));
  }
}

// Explicit instantiations for both word types, so the templates are defined only here.
template PrimeTwiddles<uint32_t> BuildTwiddles(uint32_t, int);
template PrimeTwiddles<uint64_t> BuildTwiddles(uint64_t, int);
template ConjFoldConstants<uint32_t> BuildConjFold(uint32_t, int);
template ConjFoldConstants<uint64_t> BuildConjFold(uint64_t, int);
template const PrimeTwiddles<uint32_t>& CachedTwiddles(uint32_t, int);
template const PrimeTwiddles<uint64_t>& CachedTwiddles(uint64_t, int);
template const ConjFoldConstants<uint32_t>& CachedConjFold(uint32_t, int);
template const ConjFoldConstants<uint64_t>& CachedConjFold(uint64_t, int);
template PrimeTwiddles<uint32_t> TwiddlesFromRoot(uint32_t, int, uint32_t);
template PrimeTwiddles<uint64_t> TwiddlesFromRoot(uint64_t, int, uint64_t);
template ConjFoldConstants<uint32_t> ConjFoldFromRoot(uint32_t, int, uint32_t);
template ConjFoldConstants<uint64_t> ConjFoldFromRoot(uint64_t, int, uint64_t);
template void ConjugateFoldForward(uint32_t*, const ConjFoldConstants<uint32_t>&, int);
template void ConjugateFoldForward(uint64_t*, const ConjFoldConstants<uint64_t>&, int);
template const char* ActiveBackendName(uint32_t, int);
template const char* ActiveBackendName(uint64_t, int);
template void NttOneLimb(uint32_t*, const PrimeTwiddles<uint32_t>&, int, bool);
template void NttOneLimb(uint64_t*, const PrimeTwiddles<uint64_t>&, int, bool);
template void InttOneLimb(uint32_t*, const PrimeTwiddles<uint32_t>&, int, uint32_t, FinalReduce);
template void InttOneLimb(uint64_t*, const PrimeTwiddles<uint64_t>&, int, uint64_t, FinalReduce);
template void ConjugateFoldInverse(uint32_t*, const ConjFoldConstants<uint32_t>&, int, FinalReduce);
template void ConjugateFoldInverse(uint64_t*, const ConjFoldConstants<uint64_t>&, int, FinalReduce);

}  // namespace talvorn::cpu_ntt

namespace talvorn {
namespace {

// Size products in 64 bits: degree times limbs may pass 2^31.
template <typename T>
void CheckDstSize(const char* operation, const DvView<T>& dst, int n, const NPInfo& np) {
  // For example, a degree of 2^17 with 2^15 limbs gives 2^32 words, past the int range.
  const int64_t words = static_cast<int64_t>(n) * np.GetNumTotal();
  if (words != dst.TotalSize()) Fail(fmt::format("{}: invalid dst size", operation));
}

template <typename T>
void CopyUnlessSame(DvView<T>& dst, const DvConstView<T>& src) {
  if (dst.data() != src.data() && dst.TotalSize() > 0) {
    // memmove, because dst and src may overlap without being equal; an empty dst copies nothing.
    std::memmove(dst.data(), src.data(), sizeof(T) * static_cast<size_t>(dst.TotalSize()));
  }
}

}  // namespace

template <typename T>
void NTTHandler<T>::NTT(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src,
                        bool to_montgomery) const {
  const int n = param_->degree_;
  // Limbs follow the prime order of this vector: limb i holds the n words for primes[i].
  const std::vector<T> primes = param_->GetPrimeVector(np);
  CheckDstSize("NTT", dst, n, np);
  CopyUnlessSame(dst, src);
  T* limb = dst.data();
  for (const T q : primes) {
    NTTLimb(limb, q, to_montgomery);
    limb += n;
  }
}

template <typename T>
void NTTHandler<T>::NTTLimb(T* limb, T q, bool to_montgomery) const {
  const int n = param_->degree_;
  if (param_->IsConjugateInvariant()) {
    // The fold runs before the transform; INTT undoes the two in the opposite order.
    cpu_ntt::ConjugateFoldForward<T>(limb, cpu_ntt::CachedConjFold<T>(q, n), n);
  }
  cpu_ntt::NttOneLimb<T>(limb, cpu_ntt::CachedTwiddles<T>(q, n), n, to_montgomery);
}

template <typename T>
void NTTHandler<T>::INTT(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src,
                         bool from_montgomery) const {
  const int n = param_->degree_;
  const std::vector<T> primes = param_->GetPrimeVector(np);
  CheckDstSize("INTT", dst, n, np);
  CopyUnlessSame(dst, src);
  const bool conjugate_invariant = param_->IsConjugateInvariant();
  T* limb = dst.data();
  for (const T q : primes) {
    const auto& tw = cpu_ntt::CachedTwiddles<T>(q, n);
    // from_montgomery picks the plain n^-1; otherwise the scale is n^-1 R mod q.
    cpu_ntt::InttOneLimb<T>(limb, tw, n, from_montgomery ? tw.n_inv : tw.n_inv_mont,
                            cpu_ntt::kNonNegative);
    if (conjugate_invariant) {
      cpu_ntt::ConjugateFoldInverse<T>(limb, cpu_ntt::CachedConjFold<T>(q, n), n,
                                       cpu_ntt::kNonNegative);
    }
    limb += n;
  }
}

template <typename T>
void NTTHandler<T>::INTTAndMultConst(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src,
                                     const DvConstView<T>& consts, bool centered) const {
  const int n = param_->degree_;
  const std::vector<T> primes = param_->GetPrimeVector(np);
  CheckDstSize("INTTAndMultConst", dst, n, np);
  // Only non-auxiliary primes are accepted; any aux prime stops the call through Fail.
  if (np.num_aux != 0) Fail("INTTAndMultConst: aux primes not supported on the CPU");
  CopyUnlessSame(dst, src);
  const bool conjugate_invariant = param_->IsConjugateInvariant();
  const cpu_ntt::FinalReduce mode = centered ? cpu_ntt::kCentered : cpu_ntt::kNonNegative;
  T* limb = dst.data();
  for (size_t i = 0; i < primes.size(); ++i, limb += n) {
    const T q = primes[i];
    const auto& tw = cpu_ntt::CachedTwiddles<T>(q, n);
    if (conjugate_invariant) {
      // consts[i] is the scale for prime i. With the fold, the transform keeps residues in [0, q)
      // and the centring is left to the fold, whose SubMod and Shoup steps expect reduced inputs.
      cpu_ntt::InttOneLimb<T>(limb, tw, n, consts.data()[i], cpu_ntt::kNonNegative);
      cpu_ntt::ConjugateFoldInverse<T>(limb, cpu_ntt::CachedConjFold<T>(q, n), n, mode);
    } else {
      cpu_ntt::InttOneLimb<T>(limb, tw, n, consts.data()[i], mode);
    }
  }
}

// Both word types are built here, matching the explicit instantiations above.
template class NTTHandler<uint32_t>;
template class NTTHandler<uint64_t>;

}  // namespace talvorn
