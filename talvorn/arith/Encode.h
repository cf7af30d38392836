// The CKKS encoder and decoder: slot values to plaintexts in NTT Montgomery
// form and back, coefficient encoding, boosted-deflation placement and
// constants.
//
// Slot order and layout (shared with the remote evaluator): for n slots and
// zeta = e^(i*pi/(2n)), slot j holds the complex coefficient polynomial
// sum_k w_k X^k evaluated at zeta^(5^j mod 4n). The 2n doubles of a
// coefficient vector are c[k] = Re w_k and c[n + k] = Im w_k; in a plaintext
// c[k], scaled and rounded, is the coefficient of X^(k * stride) and, on the
// standard ring, c[n + k] that of X^(M + k * stride), with
// M = Parameter::GetMaxNumSlots() and stride = M / n. The conjugate-invariant
// ring stores only the real half.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <mutex>
#include <type_traits>
#include <vector>

#include "talvorn/arith/ReimReference.h"
#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/NPInfo.h"

namespace talvorn {

template <typename T>
class Parameter;
template <typename T>
class NTTHandler;
template <typename T>
class Plaintext;
template <typename T>
class Constant;

// ceil(log2 x): the bit length of x - 1 (1 -> 0, 2 -> 1, 3 -> 2, 5 -> 3).
// x <= 0 fails with "Log2Ceil only accepts positive values". A count n is a
// power of two exactly when 1 << Log2Ceil(n) == n; the encoder makes every
// such test this way.
template <typename Int>
int Log2Ceil(Int x);

// The low num_bits bits of i in reverse order, for unsigned i. num_bits = 0
// gives 0. num_bits above the width of Int fails with "BitReverseInt only
// accepts num_bits <= sizeof(Int) * 8"; a negative num_bits fails with
// "BitReverseInt: num_bits must not be negative".
template <typename Int>
Int BitReverseInt(Int i, int num_bits);

// Boosted-deflation placement: the n = 2^ceil(log2 |re|) message values go,
// times 1/sqrt(n), to the bit-reversed positions rev(j) of each half of a
// 2n-double coefficient vector; missing values are 0. im must be empty (the
// imaginary half stays 0) or as long as re, else "PreProcessForBoostedDeflation:
// the imaginary part must be empty or the same length as the real part"; an
// empty re fails in Log2Ceil. Both functions compute in the default
// floating-point environment, as the encoder does.
void PreProcessForBoostedDeflation(const std::vector<double>& re, const std::vector<double>& im,
                                   std::vector<double>& out);
// The inverse: re[j] = coeffs[rev(j)] * sqrt(n), im[j] = coeffs[n + rev(j)] *
// sqrt(n) for n = |coeffs| / 2. An odd count fails with
// "PostProcessForBoostedDeflation: the coefficient count must be even", an
// empty one in Log2Ceil, and a half count that is not a power of two with
// "PostProcessForBoostedDeflation: half the coefficient count must be a power
// of two". coeffs must not alias re or im.
void PostProcessForBoostedDeflation(const std::vector<double>& coeffs, std::vector<double>& re,
                                    std::vector<double>& im);

// A plaintext's residues on the host before upload: GetNumTotal(np) * N
// words, limb-major in limb order, with the slot count and the scale.
template <typename T>
struct EncodedCoeffs {
  HostVector<T> residues;
  NPInfo np{0, 0, 0};
  int num_slots = 0;
  double scale = 1.0;
};

// One encoder per parameter set (owned by its client context). Every method
// is const; the FFT table caches are the only shared state and are guarded
// by one mutex, so any number of threads may encode and decode at once as
// long as they do not share an output. Encoding and decoding compute in the
// default floating-point environment (round to nearest, no FTZ or DAZ)
// whatever the caller has set, so neither the words of an encoding nor the
// doubles of a decoding depend on it. Every refusal ends the process
// through Fail (messages below and in the source); all checks run before an
// output is touched.
template <typename T>
class Encoder {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>,
                "Encoder: word type must be uint32_t or uint64_t");

 public:
  // Keeps both pointers; param and ntt (of the same set) must outlive it.
  Encoder(const Parameter<T>& param, const NTTHandler<T>& ntt);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Parameter::GetScale(level).
  double GetScale(int level) const;

  // The tables of slot count n (a positive power of two), built on first
  // request under the lock; the reference stays valid for the encoder's life.
  const reim::ReimIFFTTable& GetIFFTTable(int n) const;
  const reim::ReimFFTTable& GetFFTTable(int n) const;

  // ---- Encoding ----

  // Slot values (re, im; im empty = real message) to the residues of the
  // level's primes with num_aux aux primes. n = 2^ceil(log2 |re|) slots, the
  // missing values 0; with 0 < slot_period < n the first slot_period values
  // repeat with that period. Refusals: im of another nonzero length
  // ("EncodeSlots: the imaginary part must be empty or the same length as the
  // real part"), a non-finite scale ("EncodeSlots: the scale must be
  // finite") or slot value ("EncodeSlots: slot values must be finite"), then
  // those of SpecialIFFT and CoeffsToRns.
  void EncodeSlots(EncodedCoeffs<T>& out, int level, double scale, const std::vector<double>& re,
                   const std::vector<double>& im, int num_aux, int slot_period) const;
  // The same into pt, which ends with the parameter set's ring, the level's
  // counts, n slots, the scale, in NTT Montgomery form. The second form
  // encodes a real message. pt keeps its secret id (as EncodeCoeffs does): a
  // plaintext that a decryption tagged stays tagged, so the senders refuse
  // it; a plaintext for the evaluator starts from NewPlaintext (id -1).
  void EncodeSlots(Plaintext<T>& pt, int level, double scale, const std::vector<double>& re,
                   const std::vector<double>& im, int num_aux, int slot_period) const;
  void EncodeSlots(Plaintext<T>& pt, int level, double scale, const std::vector<double>& re,
                   int num_aux, int slot_period) const;
  // A coefficient vector in the layout above (no FFT) into pt. At least two
  // coefficients ("EncodeCoeffs: need at least two coefficients") and a
  // power-of-two count ("EncodeCoeffs: the coefficient count must be a power
  // of two"), then the refusals of CoeffsToRns.
  void EncodeCoeffs(Plaintext<T>& pt, int level, double scale, const std::vector<double>& coeffs,
                    int num_aux) const;
  // Scales, rounds (half away from zero) and reduces the 2n coefficients c
  // into out: round(scale * c[k]) at X^(k * stride), on the standard ring
  // round(scale * c[n + k]) at X^(M + k * stride), 0 elsewhere. Magnitudes
  // below 2^63 take the word kernels, larger ones big integers. Refusals in
  // order: fewer than 2 coefficients ("CoeffsToRns: Empty coefficient
  // vector"), n not a power of two ("CoeffsToRns: Power of 2 num slots
  // only"), n > M ("CoeffsToRns: Too many slots"), a non-finite scale
  // ("CoeffsToRns: the scale must be finite") or coefficient ("CoeffsToRns:
  // coefficients must be finite"), any other scale outside [1, 2^1000)
  // ("CoeffsToRns: scale <s> must be ...", CheckScale), on the
  // conjugate-invariant ring a vector
  // that is not conjugate-invariant within 1e-7 of its largest value
  // ("CoeffsToRns: conjugate-invariant plaintexts encode real messages
  // only"); then those of Parameter::LevelToNP; then a rounded coefficient
  // whose magnitude reaches half the product of np's primes, aux included
  // (it would wrap and decode to another value): "CoeffsToRns: scaled
  // coefficient <c> reaches half the modulus (<Q/2>) of NPInfo (<m> main,
  // <t> terminal, <a> aux)".
  void CoeffsToRns(EncodedCoeffs<T>& out, int level, double scale,
                   const std::vector<double>& coeffs, int num_aux) const;
  // n slot values (im may be null: zeros) to 2n coefficients in out, with
  // packing by slot_period as for EncodeSlots. n not a power of two fails
  // with "Power of 2 num slots only"; 0 < slot_period < n not a power of two
  // dividing n with "slot_period must be a power of two dividing num_slots".
  // re (and im) must hold n values.
  void SpecialIFFT(const double* re, const double* im, int n, std::vector<double>& out,
                   int slot_period) const;
  // Stores ec in pt (ring of the boot secret, counts, slots, scale, words)
  // and brings it into NTT Montgomery form in place.
  void FinishEncodeOnDevice(Plaintext<T>& pt, const EncodedCoeffs<T>& ec) const;

  // ---- Decoding (the input plaintext is never modified) ----

  // The 2n coefficients of pt (NTT Montgomery form, no aux primes, ring of
  // the boot secret), reconstructed exactly and divided by pt's scale.
  // Refusals: "DecodeCoeffs: plaintext ring does not match encoder",
  // "DecodeCoeffs: Aux primes not supported", a scale outside [1, 2^1000)
  // (CheckScale: "DecodeCoeffs: plaintext scale <s> must be finite and
  // positive", or "... must be at least 1 and below 2^1000"), no Q prime
  // ("DecodeCoeffs: plaintext has no Q primes"), then those of
  // PlaintextToCoeffs.
  void DecodeCoeffs(std::vector<double>& out, const Plaintext<T>& pt) const;
  // The coefficients from a coefficient-form plaintext y whose limb i holds
  // x * (Q / q_i)^-1 mod q_i for each coefficient x: the centred x over the
  // product Q of its primes, divided by y's scale; on the conjugate-invariant
  // ring the imaginary half is rebuilt as -c[n - k]. Refusals: y of another
  // ring than the boot secret's ("PlaintextToCoeffs: plaintext ring does not
  // match encoder"), a slot count that is not a power of two
  // ("PlaintextToCoeffs: Power of 2 num slots only") or above M
  // ("PlaintextToCoeffs: Too many slots"), a scale outside [1, 2^1000)
  // ("PlaintextToCoeffs: plaintext scale <s> must be ...", CheckScale), no
  // Q prime ("PlaintextToCoeffs: plaintext has no Q primes").
  void PlaintextToCoeffs(std::vector<double>& out, const Plaintext<T>& y) const;
  // 2n coefficients to the n slot values (im may be null); the exact inverse
  // of SpecialIFFT without packing. n not a power of two fails with "Power of
  // 2 num slots only" (fewer than 2 coefficients in Log2Ceil).
  void SpecialFFT(const std::vector<double>& coeffs, std::vector<double>& re,
                  std::vector<double>* im) const;
  // DecodeCoeffs then SpecialFFT: pt's slot count of values.
  void DecodeSlots(std::vector<double>& re, const Plaintext<T>& pt) const;
  void DecodeSlots(std::vector<double>& re, std::vector<double>& im, const Plaintext<T>& pt) const;

  // ---- Boosted deflation ----

  // PreProcessForBoostedDeflation then EncodeCoeffs.
  void EncodeForBoostedDeflation(Plaintext<T>& pt, int level, double scale,
                                 const std::vector<double>& re, const std::vector<double>& im,
                                 int num_aux) const;
  // DecodeCoeffs then PostProcessForBoostedDeflation.
  void DecodeForBoostedDeflation(std::vector<double>& re, std::vector<double>& im,
                                 const Plaintext<T>& pt) const;

  // ---- Constants ----

  // The two NTT-domain values (Montgomery form) per prime of np that the
  // plaintext a + b X^(N/2) takes, a = round(scale * re v), b = round(scale
  // * im v): in every slot the constant v, scaled. c adopts the boot
  // secret's ring and gets np and the scale. On the conjugate-invariant ring
  // a nonzero or NaN imaginary part fails with "EncodeConstant:
  // conjugate-invariant constants are real"; a non-finite scaled value fails
  // in the BigInt conversion; |a| or |b| reaching half the product of np's
  // primes with "EncodeConstant: scaled value <v> reaches half the modulus
  // (<Q/2>) of NPInfo (<m> main, <t> terminal, <a> aux)".
  void EncodeConstant(Constant<T>& c, const NPInfo& np, double scale,
                      const std::complex<double>& v) const;
  // The same over Parameter::LevelToNP(level, num_aux).
  void EncodeConstant(Constant<T>& c, int level, double scale, const std::complex<double>& v,
                      int num_aux) const;

 private:
  // Step 1 of EncodeSlots (checks, padding, SpecialIFFT), and CoeffsToRns
  // plus FinishEncodeOnDevice writing straight into the plaintext.
  void SlotsToCoeffs(const std::vector<double>& re, const std::vector<double>& im, double scale,
                     int slot_period, std::vector<double>& coeffs) const;
  void EncodeCoeffsIntoPlaintext(Plaintext<T>& pt, int level, double scale,
                                 const std::vector<double>& coeffs, int num_aux) const;

  const Parameter<T>* param_;
  const NTTHandler<T>* ntt_;
  mutable std::map<int, reim::ReimIFFTTable> ifft_tables_;
  mutable std::map<int, reim::ReimFFTTable> fft_tables_;
  mutable std::mutex tables_mutex_;
};

extern template int Log2Ceil<int>(int);
extern template uint32_t BitReverseInt<uint32_t>(uint32_t, int);
extern template uint64_t BitReverseInt<uint64_t>(uint64_t, int);
extern template class Encoder<uint32_t>;
extern template class Encoder<uint64_t>;

}  // namespace talvorn
