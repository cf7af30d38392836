// Decoding: inverse NTT with the CRT factors folded in, exact centred
// reconstruction of each read coefficient, and the special FFT back to slots.

#include <algorithm>
#include <string>

#include "talvorn/arith/DecodeCrtInternal.h"
#include "talvorn/arith/Encode.h"
#include "talvorn/arith/EncodeInternal.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/arith/NTTInternal.h"
#include "talvorn/arith/ReimInternal.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/core/PrimeUtil.h"
#include "talvorn/core/Scale.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"

namespace talvorn {

namespace {

// NTTHandler::INTTAndMultConst (non-negative output) on the portable kernels.
template <typename T>
void InverseNttPortable(const Parameter<T>& param, DvView<T>& dst, const NPInfo& np,
                        const DvConstView<T>& src, const HostVector<T>& factors) {
  // Copies the plaintext's limbs into dst, then runs each limb's inverse NTT in place with
  // factors[i] multiplied in. On the conjugate-invariant ring, a fold step follows the inverse
  // NTT.
  const int n = param.degree_;
  const std::vector<T> primes = param.GetPrimeVector(np);
  std::copy(src.data(), src.data() + static_cast<int64_t>(primes.size()) * n, dst.data());
  T* limb = dst.data();
  // limb moves forward by n words per prime, matching the limb-major buffer layout.
  for (size_t i = 0; i < primes.size(); ++i, limb += n) {
    const T q = primes[i];
    cpu_ntt::NttInversePortable<T>(limb, cpu_ntt::CachedTwiddles<T>(q, n), n, factors[i],
                                   cpu_ntt::kNonNegative);
    if (param.IsConjugateInvariant()) {
      cpu_ntt::ConjugateFoldInverse<T>(limb, cpu_ntt::CachedConjFold<T>(q, n), n,
                                       cpu_ntt::kNonNegative);
    }
  }
}

}  // namespace

template <typename T>
void Encoder<T>::DecodeCoeffs(std::vector<double>& out, const Plaintext<T>& pt) const {
  const RingId ring = param_->BootSecret().ring;
  if (!(pt.GetRingId() == ring)) Fail("DecodeCoeffs: plaintext ring does not match encoder");
  // work starts with no primes; ModifyNP below resizes it to pt's counts, so pt itself is never
  // written.
  Plaintext<T> work(NPInfo(0, 0, 0), param_->degree_, ring.type);
  const NPInfo np = pt.GetNP();
  if (np.num_aux != 0) Fail("DecodeCoeffs: Aux primes not supported");
  // Decoding divides by the scale.
  CheckScale("DecodeCoeffs: plaintext scale", pt.GetScale());
  // Over no primes every coefficient would be 0: no message.
  if (np.GetNumQ() == 0) Fail("DecodeCoeffs: plaintext has no Q primes");

  // c_i = (N * prod_{j != i} q_j)^-1 mod q_i: the inverse NTT's factor N,
  // the Montgomery factor (cancelled by MontMul) and the CRT factor in one.
  using Wide = typename cpu_ntt::WordTraits<T>::Wide;
  const std::vector<T> primes = param_->GetPrimeVector(np);
  const int num = static_cast<int>(primes.size());
  HostVector<T> factors(num);
  // Worked example: primes 17 and 97 with N = 4. Here 97 mod 17 = 12, and 12 * 4 = 48 = 14 mod 17.
  // The inverse of 14 mod 17 is 11, since 14 * 11 = 154 = 9 * 17 + 1, so factors[0] = 11.
  for (int i = 0; i < num; ++i) {
    const T q = primes[i];
    T prod = 1;
    for (int j = 0; j < num; ++j) {
      // Each other prime is reduced mod q first, and the product is formed in Wide so it cannot
      // overflow.
      if (j != i) prod = static_cast<T>(static_cast<Wide>(prod) * (primes[j] % q) % q);
    }
    prod = static_cast<T>(static_cast<Wide>(prod) * (static_cast<T>(param_->degree_) % q) % q);
    factors[i] = primeutil::InvMod<T>(prod, q);
  }
  // The device copy feeds INTTAndMultConst; the portable path reads the host factors directly.
  DeviceVector<T> constants;
  CopyHostToDevice(constants, factors);

  work.ModifyNP(np);
  work.SetNumSlots(pt.GetNumSlots());
  work.SetScale(pt.GetScale());
  DvView<T> view = work.View(0);
  if (detail::PortableKernelsActive()) {
    InverseNttPortable(*param_, view, np, pt.ConstView(0), factors);
  } else {
    ntt_->INTTAndMultConst(view, np, pt.ConstView(0), constants.ConstView(0, 0), false);
  }
  // work now holds, on limb i, x * (Q / q_i)^-1 mod q_i, which is exactly the form
  // PlaintextToCoeffs expects.
  PlaintextToCoeffs(out, work);
}

template <typename T>
void Encoder<T>::PlaintextToCoeffs(std::vector<double>& out, const Plaintext<T>& y) const {
  const prng::DefaultFloatEnvironmentScope default_environment;
  const int n = y.GetNumSlots();
  // n <= 0 fails inside Log2Ceil, before any other check.
  if ((1 << Log2Ceil(n)) != n) Fail("PlaintextToCoeffs: Power of 2 num slots only");
  const int max_slots = param_->GetMaxNumSlots();
  if (n > max_slots) Fail("PlaintextToCoeffs: Too many slots");
  // The reads run up to limb L - 1, position N - 1 of this set's degree:
  // only sound for a plaintext of this ring.
  if (!(y.GetRingId() == param_->BootSecret().ring)) {
    Fail("PlaintextToCoeffs: plaintext ring does not match encoder");
  }
  CheckScale("PlaintextToCoeffs: plaintext scale", y.GetScale());
  const NPInfo np = y.GetNP();
  if (np.GetNumQ() == 0) Fail("PlaintextToCoeffs: plaintext has no Q primes");
  // Worked example: with M = 8 and n = 2, the stride is 4. The real parts are read at positions 0
  // and 4, and on the standard ring the imaginary parts at 8 and 12.
  const int stride = max_slots / n;
  const double scale = y.GetScale();
  const int degree = param_->degree_;
  const bool conjugate_invariant = param_->IsConjugateInvariant();

  out.assign(2 * static_cast<size_t>(n), 0.0);
  const std::vector<T> primes = param_->GetPrimeVector(np);
  // CentredCrt takes the primes widened to uint64_t whatever the word type, and rebuilds each read
  // coefficient in the range centred on zero over their product.
  const detail::CentredCrt crt(std::vector<uint64_t>(primes.begin(), primes.end()));
  const T* words = y.Buffer().data();
  crt.ToDoubles(out.data(), words, degree, 0, stride, n, scale);
  if (!conjugate_invariant) {
    crt.ToDoubles(out.data() + n, words, degree, max_slots, stride, n, scale);
  }
  // Only the real half is stored on this ring, so the imaginary half is rebuilt from it. For n =
  // 4: out[4] = 0, out[5] = -out[3], out[6] = -out[2] and out[7] = -out[1].
  if (conjugate_invariant) {
    out[n] = 0.0;
    for (int k = 1; k < n; ++k) out[n + k] = -out[n - k];
  }
}

template <typename T>
void Encoder<T>::SpecialFFT(const std::vector<double>& coeffs, std::vector<double>& re,
                            std::vector<double>* im) const {
  const prng::DefaultFloatEnvironmentScope default_environment;
  // An odd count drops its last coefficient here. A count below 2 gives n = 0, which fails in
  // Log2Ceil.
  const int n = static_cast<int>(coeffs.size()) / 2;
  if ((1 << Log2Ceil(n)) != n) Fail("Power of 2 num slots only");
  re.assign(n, 0.0);
  if (im != nullptr) im->assign(n, 0.0);
  // A single slot needs no table: its value is the two coefficients as they stand.
  if (n == 1) {
    re[0] = coeffs[0];
    if (im != nullptr) (*im)[0] = coeffs[1];
    return;
  }
  const reim::ReimFFTTable& table = GetFFTTable(n);
  // The FFT runs in place on a copy, so coeffs is left unchanged.
  std::vector<double> scratch(coeffs.begin(), coeffs.begin() + 2 * static_cast<ptrdiff_t>(n));
  if (detail::PortableKernelsActive()) {
    reim::ReimFFTExecuteWith(reim::kScalarBackend, table, scratch.data());
  } else {
    reim::ReimFFTExecute(table, scratch.data());
  }
  // table.idx maps slot j to its position in the FFT output, giving the same slot order that
  // SpecialIFFT reads.
  for (int j = 0; j < n; ++j) re[j] = scratch[table.idx[j]];
  if (im != nullptr) {
    for (int j = 0; j < n; ++j) (*im)[j] = scratch[n + table.idx[j]];
  }
}

template <typename T>
void Encoder<T>::DecodeSlots(std::vector<double>& re, const Plaintext<T>& pt) const {
  std::vector<double> coeffs;
  DecodeCoeffs(coeffs, pt);
  SpecialFFT(coeffs, re, nullptr);
}

// The same path as the one-part overload, but the imaginary parts are kept in im.
template <typename T>
void Encoder<T>::DecodeSlots(std::vector<double>& re, std::vector<double>& im,
                             const Plaintext<T>& pt) const {
  std::vector<double> coeffs;
  DecodeCoeffs(coeffs, pt);
  SpecialFFT(coeffs, re, &im);
}

#define TALVORN_DECODE_INSTANTIATE(T)                                                           \
  template void Encoder<T>::DecodeCoeffs(std::vector<double>&, const Plaintext<T>&) const;      \
  template void Encoder<T>::PlaintextToCoeffs(std::vector<double>&, const Plaintext<T>&) const; \
  template void Encoder<T>::SpecialFFT(const std::vector<double>&, std::vector<double>&,        \
                                       std::vector<double>*) const;                             \
  template void Encoder<T>::DecodeSlots(std::vector<double>&, const Plaintext<T>&) const;       \
  template void Encoder<T>::DecodeSlots(std::vector<double>&, std::vector<double>&,             \
                                        const Plaintext<T>&) const;
TALVORN_DECODE_INSTANTIATE(uint32_t)
TALVORN_DECODE_INSTANTIATE(uint64_t)
#undef TALVORN_DECODE_INSTANTIATE

}  // namespace talvorn
