// Constant encoding: the two NTT-domain values per prime of a constant
// plaintext, and the cached square roots of -1 they need.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "talvorn/arith/Encode.h"
#include "talvorn/arith/EncodeInternal.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/core/BigInt_tommath.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/core/PrimeUtil.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"

namespace talvorn {

namespace detail {

// psi is a primitive (2 * degree)-th root of unity mod q, so r = psi^(degree/2) squares to
// psi^degree = -1 mod q. For example, with degree 8, psi has order 16 and r = psi^4, so r^2 =
// psi^8 = -1. Results are cached per (q, degree) for the life of the process.
template <typename T>
T SqrtMinusOne(T q, int degree) {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
  static std::map<std::pair<T, int>, T> cache;
  static std::mutex cache_mutex;
  // The lock is held while the root is searched, so concurrent first requests for the same pair
  // compute it once and all later ones just read the map.
  std::lock_guard<std::mutex> lock(cache_mutex);
  const auto it = cache.find({q, degree});
  if (it != cache.end()) return it->second;
  const T psi = primeutil::FindPrimitiveMthRoot<T>(2 * degree, q);
  const T r = primeutil::PowMod<T>(psi, degree / 2, q);
  cache.emplace(std::make_pair(q, degree), r);
  return r;
}

template uint32_t SqrtMinusOne<uint32_t>(uint32_t, int);
template uint64_t SqrtMinusOne<uint64_t>(uint64_t, int);

}  // namespace detail

// With N = degree_, each NTT evaluation point is an odd power of psi, so X^(N/2) there equals r or
// -r. The plaintext a + b X^(N/2) therefore takes only two values per prime: s0 = a + r b and s1 =
// a - r b mod q.
template <typename T>
void Encoder<T>::EncodeConstant(Constant<T>& c, const NPInfo& np, double scale,
                                const std::complex<double>& v) const {
  const prng::DefaultFloatEnvironmentScope default_environment;
  using Wide = typename cpu_ntt::WordTraits<T>::Wide;
  constexpr int kBits = cpu_ntt::WordTraits<T>::kBits;
  c.AdoptRing(param_->BootSecret().ring);
  // -0.0 counts as zero, NaN does not.
  if (param_->IsConjugateInvariant() && !(v.imag() == 0.0)) {
    Fail("EncodeConstant: conjugate-invariant constants are real");
  }
  // A non-finite scaled value fails in the BigInt conversion.
  const double ra = std::round(scale * v.real());
  const double rb = std::round(scale * v.imag());
  const BigInt a(ra);
  const BigInt b(rb);
  const std::vector<T> primes = param_->GetPrimeVector(np);
  const double half = detail::HalfModulus(primes);
  // The bound is taken on the rounded doubles before any reduction, so a value that would wrap mod
  // Q is refused rather than silently changed.
  const double largest = std::fmax(std::fabs(ra), std::fabs(rb));
  if (largest >= half) {
    Fail(
        fmt::format("EncodeConstant: scaled value {} reaches half the modulus ({}) of "
                    "NPInfo ({} main, {} terminal, {} aux)",
                    largest, half, np.num_main, np.num_ter, np.num_aux));
  }
  HostVector<T> scalars(2 * primes.size());
  BigInt residue(uint64_t{0});
  for (size_t i = 0; i < primes.size(); ++i) {
    const T q = primes[i];
    const BigInt modulus(static_cast<uint64_t>(q));
    BigInt::Mod(residue, a, modulus);
    const T ar = static_cast<T>(residue.GetUnsigned());
    BigInt::Mod(residue, b, modulus);
    const T br = static_cast<T>(residue.GetUnsigned());
    const T r = detail::SqrtMinusOne<T>(q, param_->degree_);
    // The product r * br is formed in Wide, twice the word width, so it cannot overflow before the
    // reduction mod q.
    const T k = static_cast<T>(static_cast<Wide>(r) * br % q);
    T s0 = ar + k;  // no overflow: q < 2^(w-1)
    if (s0 >= q) s0 -= q;
    // Adds q when ar < k so the difference stays in [0, q) without going negative.
    const T s1 = ar >= k ? ar - k : static_cast<T>(ar + q - k);
    // Shifting left by kBits multiplies by 2^w mod q, which puts each value in Montgomery form.
    // The pair for prime i sits at scalars[2i] and scalars[2i + 1], following np's prime order.
    scalars[2 * i] = static_cast<T>((static_cast<Wide>(s0) << kBits) % q);
    scalars[2 * i + 1] = static_cast<T>((static_cast<Wide>(s1) << kBits) % q);
  }
  c.ModifyNP(np);
  c.SetScale(scale);
  c.SetScalars(scalars);
}

template <typename T>
void Encoder<T>::EncodeConstant(Constant<T>& c, int level, double scale,
                                const std::complex<double>& v, int num_aux) const {
  // LevelToNP applies its own refusals before any encoding starts.
  EncodeConstant(c, param_->LevelToNP(level, num_aux), scale, v);
}

#define TALVORN_ENCODE_CONSTANT_INSTANTIATE(T)                                                     \
  template void Encoder<T>::EncodeConstant(Constant<T>&, const NPInfo&, double,                    \
                                           const std::complex<double>&) const;                     \
  template void Encoder<T>::EncodeConstant(Constant<T>&, int, double, const std::complex<double>&, \
                                           int) const;
TALVORN_ENCODE_CONSTANT_INSTANTIATE(uint32_t)
TALVORN_ENCODE_CONSTANT_INSTANTIATE(uint64_t)
#undef TALVORN_ENCODE_CONSTANT_INSTANTIATE

}  // namespace talvorn
