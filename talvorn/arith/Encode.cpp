// Slot encoding: special inverse FFT, scaling and rounding, reduction into
// the RNS primes, and the final NTT; the FFT table caches.
#include "talvorn/arith/Encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "talvorn/arith/CrtReduce.h"
#include "talvorn/arith/CrtReduceInternal.h"
#include "talvorn/arith/EncodeInternal.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/arith/NTTInternal.h"
#include "talvorn/arith/ReimInternal.h"
#include "talvorn/core/BigInt_tommath.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/core/Scale.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"

namespace talvorn {

namespace {

// 2^52 and 2^63 as doubles: the narrow-reduction bound and the saturation bound of the quantised
// magnitudes.
constexpr double kTwo52 = 4503599627370496.0;
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

// Returns the bit length of x - 1, the smallest b with 2^b >= x. For x = 5, v = 4 shifts out in 3
// steps, giving 3; x = 8 also gives 3; x = 1 gives 0. Callers test (1 << Log2Ceil(n)) != n to
// detect a non-power of two.
template <typename Int>
int Log2Ceil(Int x) {
  static_assert(std::is_integral_v<Int>);
  if (x <= 0) Fail("Log2Ceil only accepts positive values");
  using U = std::make_unsigned_t<Int>;
  U v = static_cast<U>(x) - 1;
  int bits = 0;
  while (v != 0) {
    ++bits;
    v >>= 1;
  }
  return bits;
}

namespace detail {

// Scales each value, rounds its magnitude and keeps the sign apart as an all-ones or zero mask.
// For scale 1024 and value -1.3, t = -1331.2, so the magnitude is 1331 and the mask is all ones. A
// negative zero also sets the mask. max_abs tracks the unrounded |t|. n <= 0 gives empty vectors.
QuantizedStream QuantizeStream(const double* values, int n, double scale) {
  QuantizedStream s;
  s.magnitudes.resize(n > 0 ? n : 0);
  s.signs.resize(n > 0 ? n : 0);
  double max_abs = 0.0;
  for (int k = 0; k < n; ++k) {
    const double t = scale * values[k];
    const double a = std::fabs(t);
    if (a > max_abs) max_abs = a;  // a NaN compares false
    const double r = std::round(a);
    // Rounded magnitudes below 2^63 convert exactly; larger ones, and NaN (whose comparison is
    // false), saturate to 2^63.
    s.magnitudes[k] = r < kTwo63 ? static_cast<uint64_t>(r) : uint64_t{1} << 63;
    s.signs[k] = std::signbit(t) ? ~uint64_t{0} : 0;
  }
  s.max_abs = max_abs;
  return s;
}

namespace {

// Depth of the PortableKernelsScopes alive on this thread.
thread_local int g_portable_depth = 0;

}  // namespace

// The depth is a per-thread count, so scopes may nest and only this thread's encoding switches to
// the portable kernels.
PortableKernelsScope::PortableKernelsScope() { ++g_portable_depth; }
PortableKernelsScope::~PortableKernelsScope() { --g_portable_depth; }
bool PortableKernelsActive() { return g_portable_depth > 0; }

}  // namespace detail

namespace {

// Returns true for an empty vector.
bool AllFinite(const std::vector<double>& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Residues of one quantised half: value k of the stream modulo prime i goes
// to residues[offset + i * limb + k * step].
template <typename T>
void FillRnsStream(T* residues, const detail::QuantizedStream& stream,
                   const std::vector<uint64_t>& primes, const std::vector<uint64_t>& barretts,
                   int limb, int offset, int step, bool narrow) {
  using ReduceFn = void (*)(T*, const uint64_t*, const uint64_t*, int, uint64_t, uint64_t);
  // The scalar reducer is used under a portable scope. Otherwise the choice goes by word width,
  // and narrow selects the Lo52 variants when every rounded magnitude is below 2^52.
  ReduceFn reduce = nullptr;
  if (detail::PortableKernelsActive()) {
    reduce = crt::ReduceScalar<T>;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    reduce = narrow ? crt::ReducePrimeU32Lo52 : crt::ReducePrimeU32;
  } else {
    reduce = narrow ? crt::ReducePrimeU64Lo52 : crt::ReducePrimeU64;
  }
  const int n = static_cast<int>(stream.magnitudes.size());
  // Scratch is only needed for a stride other than 1. There the reducer writes n contiguous words,
  // which are then scattered.
  std::vector<T> scratch(step == 1 ? 0 : n);
  for (size_t i = 0; i < primes.size(); ++i) {
    // Each prime owns limb consecutive words. The stream starts offset words into that block.
    T* base = residues + static_cast<int64_t>(i) * limb + offset;
    if (step == 1) {
      reduce(base, stream.magnitudes.data(), stream.signs.data(), n, primes[i], barretts[i]);
      continue;
    }
    reduce(scratch.data(), stream.magnitudes.data(), stream.signs.data(), n, primes[i],
           barretts[i]);
    // With step 4 and offset 0, value k lands at word 4k of the prime's block.
    for (int k = 0; k < n; ++k) base[static_cast<int64_t>(k) * step] = scratch[k];
  }
}

// The same through big integers, for streams that reach 2^63.
template <typename T>
void FillRnsStreamBigInt(T* residues, const std::vector<T>& primes, const double* v, int n,
                         double scale, int limb, int offset, int step) {
  // Built once, so each coefficient reuses the prime moduli. This road recomputes from the doubles
  // because the quantised magnitudes saturate at 2^63.
  std::vector<BigInt> moduli;
  moduli.reserve(primes.size());
  for (T q : primes) moduli.emplace_back(static_cast<uint64_t>(q));
  BigInt r(uint64_t{0});
  for (int k = 0; k < n; ++k) {
    const BigInt b(std::round(scale * v[k]));
    for (size_t i = 0; i < primes.size(); ++i) {
      BigInt::Mod(r, b, moduli[i]);
      residues[static_cast<int64_t>(i) * limb + offset + static_cast<int64_t>(k) * step] =
          static_cast<T>(r.GetUnsigned());
    }
  }
}

// The checked shape of a coefficient encoding: slot count, stride and the
// level's prime counts. Every refusal of CoeffsToRns happens here, before
// any output is touched.
struct RnsPlan {
  // Slot count: half the coefficient count.
  int n;
  // Spacing of written positions: with 8 maximum slots and n = 2 it is 4.
  int stride;
  NPInfo np;
};

// All input checks of CoeffsToRns, run before anything is allocated or written.
template <typename T>
RnsPlan PlanRns(const Parameter<T>& param, int level, double scale, const std::vector<double>& c,
                int num_aux) {
  const int size = static_cast<int>(c.size());
  if (size <= 1) Fail("CoeffsToRns: Empty coefficient vector");
  const int n = size / 2;
  // n = 6 gives Log2Ceil 3 and 1 << 3 = 8, which differs from 6, so it is refused.
  if ((1 << Log2Ceil(n)) != n) Fail("CoeffsToRns: Power of 2 num slots only");
  const int max_slots = param.GetMaxNumSlots();
  if (n > max_slots) Fail("CoeffsToRns: Too many slots");
  // NaN and infinities would quantise to 2^63 and take whichever reduction
  // road the other values pick: refuse them rather than encode garbage.
  if (!std::isfinite(scale)) Fail("CoeffsToRns: the scale must be finite");
  if (!AllFinite(c)) Fail("CoeffsToRns: coefficients must be finite");
  // The plaintext keeps this scale: a decoder could not divide it out exactly.
  CheckScale("CoeffsToRns: scale", scale);
  // Requires c[n] to be near zero and c[n - k] = -c[n + k]. For n = 4 that checks c[4], c[3] +
  // c[5], c[2] + c[6] and c[1] + c[7].
  if (param.IsConjugateInvariant()) {
    // Invariance under Y -> Y^-1 modulo Y^(2n) + 1, up to rounding.
    double largest = 0.0;
    for (double x : c) largest = std::fmax(largest, std::fabs(x));
    // The tolerance is relative to the largest coefficient; the tiny floor lets an all-zero vector
    // pass.
    const double tol = largest * 1e-7 + 1e-300;
    bool ok = std::fabs(c[n]) <= tol;
    for (int k = 1; k < n && ok; ++k) ok = std::fabs(c[n - k] + c[n + k]) <= tol;
    if (!ok) Fail("CoeffsToRns: conjugate-invariant plaintexts encode real messages only");
  }
  return RnsPlan{n, max_slots / n, param.LevelToNP(level, num_aux)};
}

// The rounded scaled coefficients of a checked plan, both halves, and the
// plan's primes. Refuses a coefficient that reaches half the product of the
// primes, before any output is touched.
struct QuantizedCoeffs {
  detail::QuantizedStream re;
  detail::QuantizedStream im;
  double largest;
};

template <typename T>
QuantizedCoeffs QuantizeChecked(const Parameter<T>& param, const RnsPlan& plan, double scale,
                                const std::vector<double>& c) {
  QuantizedCoeffs q{detail::QuantizeStream(c.data(), plan.n, scale),
                    detail::QuantizeStream(c.data() + plan.n, plan.n, scale), 0.0};
  // Takes the largest unrounded scaled magnitude over both halves. It is rounded before the bound
  // check, and it later picks the reduction road.
  q.largest = std::fmax(q.re.max_abs, q.im.max_abs);
  const double rounded = std::round(q.largest);
  const double half = detail::HalfModulus(param.GetPrimeVector(plan.np));
  if (rounded >= half) {
    Fail(
        fmt::format("CoeffsToRns: scaled coefficient {} reaches half the modulus ({}) of "
                    "NPInfo ({} main, {} terminal, {} aux)",
                    rounded, half, plan.np.num_main, plan.np.num_ter, plan.np.num_aux));
  }
  return q;
}

// Writes the GetNumTotal(np) * N residue words of a checked plan: rounded
// scaled coefficients at their positions, zeros elsewhere.
template <typename T>
void FillResidues(const Parameter<T>& param, const RnsPlan& plan, const QuantizedCoeffs& q,
                  T* residues, double scale, const std::vector<double>& c) {
  const std::vector<T> primes = param.GetPrimeVector(plan.np);
  const int degree = param.degree_;
  const int max_slots = param.GetMaxNumSlots();
  const int n = plan.n;
  const bool conjugate_invariant = param.IsConjugateInvariant();
  // With stride 1 the written positions cover every word.
  if (plan.stride != 1) {
    // Zeroes every limb first, because a stride above 1 leaves gaps that stand for zero
    // coefficients.
    std::fill(residues, residues + static_cast<int64_t>(primes.size()) * degree, T{0});
  }
  const double largest = q.largest;
  // Below 2^63 every quantised magnitude is exact, so the fixed-width reducers apply.
  if (largest < kTwo63) {
    std::vector<uint64_t> wide(primes.begin(), primes.end());
    std::vector<uint64_t> barretts(primes.size());
    for (size_t i = 0; i < primes.size(); ++i) {
      // The high word of floor((2^128 - 1) / q), handed to the reducers with each prime.
      barretts[i] = static_cast<uint64_t>(~static_cast<unsigned __int128>(0) / wide[i] >> 64);
    }
    const bool narrow = std::round(largest) < kTwo52;
    // The real half starts at word 0 and the imaginary half at max_slots. With degree 16, 8
    // maximum slots, n = 2 and stride 4, the real parts go to words 0 and 4 and the imaginary
    // parts to words 8 and 12 of each limb.
    FillRnsStream<T>(residues, q.re, wide, barretts, degree, 0, plan.stride, narrow);
    // A conjugate-invariant ring writes only the real half.
    if (!conjugate_invariant) {
      FillRnsStream<T>(residues, q.im, wide, barretts, degree, max_slots, plan.stride, narrow);
    }
  } else {
    FillRnsStreamBigInt<T>(residues, primes, c.data(), n, scale, degree, 0, plan.stride);
    if (!conjugate_invariant) {
      FillRnsStreamBigInt<T>(residues, primes, c.data() + n, n, scale, degree, max_slots,
                             plan.stride);
    }
  }
}

// The last encoding step: every limb of pt (np's primes, aux included) into
// NTT Montgomery form, in place.
template <typename T>
void ForwardNtt(const Parameter<T>& param, const NTTHandler<T>& ntt, Plaintext<T>& pt,
                const NPInfo& np) {
  // The portable branch advances one limb of degree words per prime, in GetPrimeVector order,
  // matching the i * limb layout that FillResidues writes.
  DvView<T> view = pt.View(0);
  if (!detail::PortableKernelsActive()) {
    ntt.NTT(view, np, pt.ConstView(0), true);
    return;
  }
  const int n = param.degree_;
  T* limb = view.data();
  for (const T q : param.GetPrimeVector(np)) {
    if (param.IsConjugateInvariant()) {
      // A conjugate-invariant ring folds each limb before its forward transform.
      cpu_ntt::ConjugateFoldForward<T>(limb, cpu_ntt::CachedConjFold<T>(q, n), n);
    }
    cpu_ntt::NttForwardPortable<T>(limb, cpu_ntt::CachedTwiddles<T>(q, n), n, true);
    limb += n;
  }
}

}  // namespace

// Keeps pointers to param and ntt, so both must outlive the encoder.
template <typename T>
Encoder<T>::Encoder(const Parameter<T>& param, const NTTHandler<T>& ntt)
    : param_(&param), ntt_(&ntt) {}

template <typename T>
double Encoder<T>::GetScale(int level) const {
  return param_->GetScale(level);
}

// Under the lock, try_emplace builds the table for n only on the first request; later calls return
// the stored one.
template <typename T>
const reim::ReimIFFTTable& Encoder<T>::GetIFFTTable(int n) const {
  std::lock_guard<std::mutex> lock(tables_mutex_);
  return ifft_tables_.try_emplace(n, n).first->second;
}

template <typename T>
const reim::ReimFFTTable& Encoder<T>::GetFFTTable(int n) const {
  std::lock_guard<std::mutex> lock(tables_mutex_);
  return fft_tables_.try_emplace(n, n).first->second;
}

// Writes 2n doubles: the real parts of the coefficients, then the imaginary parts. Placement goes
// through the table's index order, and the transform result is scaled by 1/n.
template <typename T>
void Encoder<T>::SpecialIFFT(const double* re, const double* im, int n, std::vector<double>& out,
                             int slot_period) const {
  const prng::DefaultFloatEnvironmentScope default_environment;
  if ((1 << Log2Ceil(n)) != n) Fail("Power of 2 num slots only");
  // A period of 0, or one at least n, means a full transform.
  if (slot_period > 0 && slot_period < n) {
    if ((1 << Log2Ceil(slot_period)) != slot_period || n % slot_period != 0) {
      Fail("slot_period must be a power of two dividing num_slots");
    }
    const int p = slot_period;
    const int gap = n / p;
    std::vector<double> tmp;
    // For n = 8 and p = 2, gap is 4: tmp[0] and tmp[1] go to out[0] and out[4], and tmp[2] and
    // tmp[3] go to out[8] and out[12]. Every other word stays zero.
    SpecialIFFT(re, im, p, tmp, 0);
    out.assign(2 * static_cast<size_t>(n), 0.0);
    for (int j = 0; j < p; ++j) {
      out[static_cast<size_t>(j) * gap] = tmp[j];
      out[n + static_cast<size_t>(j) * gap] = tmp[p + j];
    }
    return;
  }
  out.assign(2 * static_cast<size_t>(n), 0.0);
  if (n == 1) {
    out[0] = re[0];
    out[1] = im != nullptr ? im[0] : 0.0;
    return;
  }
  const reim::ReimIFFTTable& table = GetIFFTTable(n);
  for (int j = 0; j < n; ++j) out[table.idx[j]] = re[j];
  // A null im leaves the imaginary slots zero.
  if (im != nullptr) {
    for (int j = 0; j < n; ++j) out[n + table.idx[j]] = im[j];
  }
  if (detail::PortableKernelsActive()) {
    reim::ReimIFFTExecuteWith(reim::kScalarBackend, table, out.data());
  } else {
    reim::ReimIFFTExecute(table, out.data());
  }
  const double f = 1.0 / n;
  for (double& x : out) x *= f;
}

template <typename T>
void Encoder<T>::CoeffsToRns(EncodedCoeffs<T>& out, int level, double scale,
                             const std::vector<double>& c, int num_aux) const {
  const prng::DefaultFloatEnvironmentScope default_environment;
  // Plan and quantisation may refuse the input; out is only assigned after both pass and the
  // residues are filled.
  const RnsPlan plan = PlanRns(*param_, level, scale, c, num_aux);
  const QuantizedCoeffs q = QuantizeChecked(*param_, plan, scale, c);
  HostVector<T> residues(static_cast<size_t>(plan.np.GetNumTotal()) * param_->degree_);
  FillResidues<T>(*param_, plan, q, residues.data(), scale, c);
  out.residues = std::move(residues);
  out.np = plan.np;
  out.num_slots = plan.n;
  out.scale = scale;
}

template <typename T>
void Encoder<T>::SlotsToCoeffs(const std::vector<double>& re, const std::vector<double>& im,
                               double scale, int slot_period, std::vector<double>& coeffs) const {
  if (!im.empty() && im.size() != re.size()) {
    Fail("EncodeSlots: the imaginary part must be empty or the same length as the real part");
  }
  const int count = static_cast<int>(re.size());
  // Pads to the next power of two with zero slots: a count of 5 gives n = 8. A count of 0 is
  // refused inside Log2Ceil.
  const int n = 1 << Log2Ceil(count);
  if (!std::isfinite(scale)) Fail("EncodeSlots: the scale must be finite");
  if (!AllFinite(re) || !AllFinite(im)) Fail("EncodeSlots: slot values must be finite");
  if (n == count) {
    SpecialIFFT(re.data(), im.empty() ? nullptr : im.data(), n, coeffs, slot_period);
    return;
  }
  std::vector<double> re_padded(re);
  re_padded.resize(n, 0.0);
  std::vector<double> im_padded;
  if (!im.empty()) {
    im_padded = im;
    im_padded.resize(n, 0.0);
  }
  SpecialIFFT(re_padded.data(), im.empty() ? nullptr : im_padded.data(), n, coeffs, slot_period);
}

template <typename T>
void Encoder<T>::EncodeSlots(EncodedCoeffs<T>& out, int level, double scale,
                             const std::vector<double>& re, const std::vector<double>& im,
                             int num_aux, int slot_period) const {
  std::vector<double> coeffs;
  // Produces the coefficients first; CoeffsToRns then checks them and reduces them into residues.
  SlotsToCoeffs(re, im, scale, slot_period, coeffs);
  CoeffsToRns(out, level, scale, coeffs, num_aux);
}

template <typename T>
void Encoder<T>::EncodeSlots(Plaintext<T>& pt, int level, double scale,
                             const std::vector<double>& re, const std::vector<double>& im,
                             int num_aux, int slot_period) const {
  std::vector<double> coeffs;
  SlotsToCoeffs(re, im, scale, slot_period, coeffs);
  EncodeCoeffsIntoPlaintext(pt, level, scale, coeffs, num_aux);
}

template <typename T>
void Encoder<T>::EncodeSlots(Plaintext<T>& pt, int level, double scale,
                             const std::vector<double>& re, int num_aux, int slot_period) const {
  // An empty imaginary vector reaches SpecialIFFT as a null pointer, so every slot is real.
  EncodeSlots(pt, level, scale, re, std::vector<double>(), num_aux, slot_period);
}

template <typename T>
void Encoder<T>::EncodeCoeffs(Plaintext<T>& pt, int level, double scale,
                              const std::vector<double>& coeffs, int num_aux) const {
  const int size = static_cast<int>(coeffs.size());
  // The power-of-two check here also rejects odd counts, which PlanRns would otherwise halve.
  if (size <= 1) Fail("EncodeCoeffs: need at least two coefficients");
  if ((1 << Log2Ceil(size)) != size) {
    Fail("EncodeCoeffs: the coefficient count must be a power of two");
  }
  EncodeCoeffsIntoPlaintext(pt, level, scale, coeffs, num_aux);
}

// CoeffsToRns then FinishEncodeOnDevice, with the residues written straight
// into pt's buffer (the same words, without a host copy).
template <typename T>
void Encoder<T>::EncodeCoeffsIntoPlaintext(Plaintext<T>& pt, int level, double scale,
                                           const std::vector<double>& coeffs, int num_aux) const {
  const prng::DefaultFloatEnvironmentScope default_environment;
  // All refusals happen here, before pt's metadata or buffer changes.
  const RnsPlan plan = PlanRns(*param_, level, scale, coeffs, num_aux);
  const QuantizedCoeffs q = QuantizeChecked(*param_, plan, scale, coeffs);
  pt.AdoptRing(param_->BootSecret().ring);
  pt.ModifyNP(plan.np);
  pt.SetNumSlots(plan.n);
  pt.SetScale(scale);
  pt.SetFormat(kNttMontgomery);  // what the words hold once transformed
  // The residues go straight into pt's buffer, which takes the place of a host copy.
  FillResidues<T>(*param_, plan, q, pt.Buffer().data(), scale, coeffs);
  ForwardNtt(*param_, *ntt_, pt, plan.np);
}

// Finishes the residues from CoeffsToRns: it sets the same metadata as EncodeCoeffsIntoPlaintext,
// copies the words, then runs the forward transform.
template <typename T>
void Encoder<T>::FinishEncodeOnDevice(Plaintext<T>& pt, const EncodedCoeffs<T>& ec) const {
  pt.AdoptRing(param_->BootSecret().ring);
  pt.ModifyNP(ec.np);
  pt.SetNumSlots(ec.num_slots);
  pt.SetScale(ec.scale);
  pt.SetFormat(kNttMontgomery);  // what the words hold once transformed
  CopyHostToDevice(pt.Buffer(), ec.residues);
  ForwardNtt(*param_, *ntt_, pt, ec.np);
}

// Explicit instantiations for the two word widths.
template int Log2Ceil<int>(int);
template class Encoder<uint32_t>;
template class Encoder<uint64_t>;

}  // namespace talvorn
