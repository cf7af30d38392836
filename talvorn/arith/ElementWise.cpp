// Element-wise kernels on RNS polynomials in NTT form.
#include "talvorn/arith/ElementWise.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/arith/NTTInternal.h"
#include "talvorn/core/Fail.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn::cpu_ntt::detail {

// Each pass of the loop below doubles the count of correct low bits (3, 6, 12, 24, ...). It stops
// once that count reaches the word width: four passes for uint32_t (48 bits) and five for uint64_t
// (96 bits). All arithmetic wraps in T, so x ends as the exact inverse of q modulo 2^w.
template <typename T>
std::vector<std::make_signed_t<T>> InvPrimes(const std::vector<T>& primes) {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
  std::vector<std::make_signed_t<T>> out;
  out.reserve(primes.size());
  for (const T q : primes) {
    // Newton's iteration x <- x * (2 - q*x) doubles the correct low bits;
    // x = q is already right modulo 8 for odd q.
    T x = q;
    // The cast keeps 2 - q*x in T, so the product wraps modulo 2^w as the iteration needs.
    for (int bits = 3; bits < WordTraits<T>::kBits; bits *= 2) x *= static_cast<T>(2 - q * x);
    // Stored as a signed word because that is the q_inv form MontMul takes. Callers cast it back
    // to T when passing it to the limb kernels.
    out.push_back(static_cast<std::make_signed_t<T>>(x));
  }
  return out;
}

template std::vector<int32_t> InvPrimes(const std::vector<uint32_t>&);
template std::vector<int64_t> InvPrimes(const std::vector<uint64_t>&);

}  // namespace talvorn::cpu_ntt::detail

namespace talvorn::element_wise {

// Scalar product loop, used as the portable kernel and for the words the vector kernels leave
// over. n <= 0 writes nothing.
template <typename T>
void MultLimbPortable(T* dst, const T* a, const T* b, int n, T q, T q_inv) {
  for (int i = 0; i < n; ++i) dst[i] = cpu_ntt::MontMul<T>(a[i], b[i], q, q_inv);
}

// With the Montgomery product and b[i] both below q, t is below 2q, so one conditional subtraction
// brings it back into [0, q).
template <typename T>
void MulAddLimbPortable(T* dst, const T* c, const T* a, const T* b, int n, T q, T q_inv) {
  for (int i = 0; i < n; ++i) {
    const T t = cpu_ntt::MontMul<T>(c[i], a[i], q, q_inv) + b[i];
    dst[i] = t >= q ? t - q : t;
  }
}

// The prime does not affect the 32-bit choice: the widest available instruction set wins, tried in
// the order AVX-512, AVX2, portable. The string names the chosen kernels.
template <>
LimbKernels<uint32_t> ChooseLimbKernels(uint32_t) {
  const cpu_ntt::CpuFeatures& cpu = cpu_ntt::GetCpuFeatures();
  if (cpu.avx512) return {MultLimbAvx512U32, MulAddLimbAvx512U32, "avx512"};
  if (cpu.avx2) return {MultLimbAvx2U32, MulAddLimbAvx2U32, "avx2"};
  return {MultLimbPortable<uint32_t>, MulAddLimbPortable<uint32_t>, "portable"};
}

// The 64-bit choice depends on q. With IFMA, primes below 2^50 take the IFMA kernels and primes
// below 2^62 the IFMA62 form. A prime of 2^62 or more skips both and falls to plain AVX-512, then
// AVX2, then portable.
template <>
LimbKernels<uint64_t> ChooseLimbKernels(uint64_t q) {
  const cpu_ntt::CpuFeatures& cpu = cpu_ntt::GetCpuFeatures();
  if (cpu.avx512_ifma && q < (uint64_t{1} << 50)) {
    return {MultLimbAvx512IfmaU64, MulAddLimbAvx512IfmaU64, "avx512ifma"};
  }
  if (cpu.avx512_ifma && q < (uint64_t{1} << 62)) {
    return {MultLimbAvx512Ifma62U64, MulAddLimbAvx512Ifma62U64, "avx512ifma62"};
  }
  if (cpu.avx512) return {MultLimbAvx512U64, MulAddLimbAvx512U64, "avx512"};
  if (cpu.avx2) return {MultLimbAvx2U64, MulAddLimbAvx2U64, "avx2"};
  return {MultLimbPortable<uint64_t>, MulAddLimbPortable<uint64_t>, "portable"};
}

// Explicit instantiations, because the vector kernel files call these scalar loops for their
// tails.
template void MultLimbPortable(uint32_t*, const uint32_t*, const uint32_t*, int, uint32_t,
                               uint32_t);
template void MultLimbPortable(uint64_t*, const uint64_t*, const uint64_t*, int, uint64_t,
                               uint64_t);
template void MulAddLimbPortable(uint32_t*, const uint32_t*, const uint32_t*, const uint32_t*, int,
                                 uint32_t, uint32_t);
template void MulAddLimbPortable(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, int,
                                 uint64_t, uint64_t);

}  // namespace talvorn::element_wise

namespace talvorn {
namespace {

// Words of a polynomial of `limbs` limbs over degree n, in 64 bits.
int64_t Words(int n, int limbs) { return static_cast<int64_t>(n) * limbs; }

// Where a source's limb starts: its own offset on the Q limbs, shifted past
// any extra Q limbs it holds on the aux limbs (see the class comment).
template <typename T>
class SourceLimbs {
 public:
  // Example: n = 8, num_q = 2, and a source whose Q part is 32 words (four Q limbs) gives shift_ =
  // 32 - 16 = 16. Limb 2, the first aux limb, then starts at 16 + 16 = 32, just after the source's
  // Q part.
  SourceLimbs(const DvConstView<T>& view, int n, int num_q)
      : data_(view.data()), n_(n), num_q_(num_q), shift_(view.QSize() - Words(n, num_q)) {}

  // Q limbs read at limb * n, as in the destination. Aux limbs are moved by shift_.
  const T* Limb(int limb) const {
    const int64_t offset = Words(n_, limb) + (limb >= num_q_ ? shift_ : 0);
    return data_ + offset;
  }

 private:
  const T* data_;
  int n_;
  int num_q_;
  int64_t shift_;
};

// Words summed per block of Accum: the sum is formed in a small buffer so that
// a destination equal to any of its sources is read before it is written.
constexpr int kAccumBlock = 256;

// NTT positions whose source index Permute computes at once.
constexpr int kPermuteBlock = 512;

}  // namespace

// Summation works per destination, then per limb, then per block of up to 256 words. Each block is
// summed into the stack buffer and copied out only when complete, which is why a destination may
// also be a source. When n is not a multiple of kAccumBlock, the last block is shorter (len). With
// no sources, every block is copied out as zeros.
template <typename T>
void ElementWiseHandler<T>::Accum(std::vector<DvView<T>>& dst, const NPInfo& np,
                                  const std::vector<std::vector<DvConstView<T>>>& srcs) const {
  const int n = param_->degree_;
  const int num_q = np.GetNumQ();
  const std::vector<T> primes = param_->GetPrimeVector(np);
  const int limbs = static_cast<int>(primes.size());
  std::vector<SourceLimbs<T>> sources;
  sources.reserve(srcs.size());
  std::array<T, kAccumBlock> sum;
  for (size_t k = 0; k < dst.size(); ++k) {
    sources.clear();
    // Reads the k-th view of every source list, so each list must hold at least dst.size() views.
    for (const auto& list : srcs) sources.emplace_back(list[k], n, num_q);
    T* out = dst[k].data();
    for (int limb = 0; limb < limbs; ++limb) {
      const T q = primes[limb];
      T* out_limb = out + Words(n, limb);
      for (int start = 0; start < n; start += kAccumBlock) {
        const int len = std::min(kAccumBlock, n - start);
        std::fill_n(sum.begin(), len, T{0});
        for (const auto& source : sources) {
          const T* in = source.Limb(limb) + start;
          for (int i = 0; i < len; ++i) {
            // sum[i] and in[i] are both below q, so s is below 2q and one subtraction suffices.
            const T s = sum[i] + in[i];
            sum[i] = s >= q ? s - q : s;
          }
        }
        std::copy_n(sum.begin(), len, out_limb + start);
      }
    }
  }
  // The key makers sum secrets: leave no partial sum on the stack.
  prng::WipeBytes(sum.data(), sizeof(sum));
}

// Only one destination and one pair (a, b) are used. The kernel is chosen again for each limb,
// because the 64-bit choice depends on that limb's prime.
template <typename T>
void ElementWiseHandler<T>::PAccum(std::vector<DvView<T>>& dst, const NPInfo& np,
                                   const std::vector<std::vector<DvConstView<T>>>& srcs,
                                   const std::vector<DvConstView<T>>& consts) const {
  // Empty inner lists are refused too: there would be no a or b to read.
  if (dst.size() != 1 || consts.size() != 1 || srcs.size() != 2 || srcs[0].empty() ||
      srcs[1].empty()) {
    Fail("CPU PAccum: only the decrypt shape is supported");
  }
  // Without aux primes all three views are laid out alike, so every limb of every view sits at
  // limb * n with no shift.
  if (np.num_aux != 0) Fail("CPU PAccum: decrypt requires num_aux == 0");
  const int n = param_->degree_;
  const std::vector<T> primes = param_->GetPrimeVector(np);
  const auto q_inv = cpu_ntt::detail::InvPrimes<T>(primes);
  T* out = dst[0].data();
  const T* s = consts[0].data();
  const T* a = srcs[0][0].data();
  const T* b = srcs[1][0].data();
  for (size_t limb = 0; limb < primes.size(); ++limb) {
    const int64_t offset = Words(n, static_cast<int>(limb));
    element_wise::ChooseLimbKernels<T>(primes[limb])
        .mul_add(out + offset, s + offset, a + offset, b + offset, n, primes[limb],
                 static_cast<T>(q_inv[limb]));
  }
}

// Both factors go through SourceLimbs, so either may carry the aux-limb shift. The kernel is
// chosen per limb because the 64-bit choice depends on that limb's prime.
template <typename T>
void ElementWiseHandler<T>::Mult(std::vector<DvView<T>>& dst, const NPInfo& np,
                                 const std::vector<DvConstView<T>>& a,
                                 const std::vector<DvConstView<T>>& b) const {
  const int n = param_->degree_;
  const int num_q = np.GetNumQ();
  const std::vector<T> primes = param_->GetPrimeVector(np);
  const auto q_inv = cpu_ntt::detail::InvPrimes<T>(primes);
  for (size_t k = 0; k < dst.size(); ++k) {
    const SourceLimbs<T> left(a[k], n, num_q);
    const SourceLimbs<T> right(b[k], n, num_q);
    T* out = dst[k].data();
    for (size_t limb = 0; limb < primes.size(); ++limb) {
      const int l = static_cast<int>(limb);
      element_wise::ChooseLimbKernels<T>(primes[limb])
          .mult(out + Words(n, l), left.Limb(l), right.Limb(l), n, primes[limb],
                static_cast<T>(q_inv[limb]));
    }
  }
}

template <typename T>
int ElementWiseHandler<T>::PermuteAmountToGaloisFactor(int amount) const {
  if (amount != -1) return param_->GetGaloisFactor(amount);
  if (param_->IsConjugateInvariant()) {
    Fail("Permute: conjugation is the identity on the conjugate-invariant ring");
  }
  // Amount -1 maps to the factor 2N - 1.
  return 2 * param_->degree_ - 1;
}

template <typename T>
void ElementWiseHandler<T>::Permute(std::vector<DvView<T>>& dst, const NPInfo& np, int amount,
                                    const std::vector<DvConstView<T>>& srcs) const {
  // The factor is computed before any write, so a failing amount leaves every destination
  // untouched.
  const auto g = static_cast<uint32_t>(PermuteAmountToGaloisFactor(amount));
  const int b = param_->LogNthRoot();
  const int n = param_->degree_;
  const int num_q = np.GetNumQ();
  const int limbs = np.GetNumTotal();
  // Source positions for one block of up to 512 NTT positions. The block is computed once and
  // reused for every destination and every limb.
  std::array<uint32_t, kPermuteBlock> from;
  for (int start = 0; start < n; start += kPermuteBlock) {
    const int len = std::min(kPermuteBlock, n - start);
    for (int i = 0; i < len; ++i) {
      from[i] = element_wise::PermuteSourceIndex(static_cast<uint32_t>(start + i), g, b);
    }
    for (size_t k = 0; k < dst.size(); ++k) {
      const SourceLimbs<T> source(srcs[k], n, num_q);
      T* out = dst[k].data() + start;
      for (int limb = 0; limb < limbs; ++limb) {
        const T* in = source.Limb(limb);
        T* out_limb = out + Words(n, limb);
        // in is the start of the whole source limb, not offset by start, because from[i] indexes
        // positions across the full limb.
        for (int i = 0; i < len; ++i) out_limb[i] = in[from[i]];
      }
    }
  }
}

// Both sizes are checked before anything is written. Example for one limb with N = 8 and q = 17:
// in[0] = 10 and in[7] = 9 sum to 19, which reduces to 2 and is stored in out[0].
template <typename T>
void ElementWiseHandler<T>::FoldConjugatePairs(DvView<T>& dst, const DvConstView<T>& src,
                                               const NPInfo& np) const {
  if (np.num_aux != 0) Fail("FoldConjugatePairs: aux primes are not supported");
  const int n = param_->degree_;
  const int half = n / 2;
  const int limbs = np.GetNumTotal();
  if (Words(half, limbs) != dst.TotalSize()) Fail("FoldConjugatePairs: invalid dst size");
  if (Words(n, limbs) != src.TotalSize()) Fail("FoldConjugatePairs: invalid src size");
  const std::vector<T> primes = param_->GetPrimeVector(np);
  // In place, limb l writes words below l*N + N/2, never ahead of a word
  // still to be read.
  for (int limb = 0; limb < limbs; ++limb) {
    const T q = primes[limb];
    const T* in = src.data() + Words(n, limb);
    T* out = dst.data() + Words(half, limb);
    for (int j = 0; j < half; ++j) {
      // Both terms are below q, so s is below 2q and one subtraction suffices.
      const T s = in[j] + in[n - 1 - j];
      out[j] = s >= q ? s - q : s;
    }
  }
}

template class ElementWiseHandler<uint32_t>;
template class ElementWiseHandler<uint64_t>;

}  // namespace talvorn
