// Exact centred CRT reconstruction in word arithmetic: a 128-bit road with a
// per-prime proof, and the whole multiword sum where the proof fails.
#include <tommath.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "talvorn/arith/DecodeCrtInternal.h"
#include "talvorn/core/PrimeUtil.h"

namespace talvorn::detail {

namespace {

using u128 = unsigned __int128;

// libtommath's digit width: BigInt::GetDouble sums the digits of this width
// from the top, one rounding per digit.
constexpr int kDigitBits = MP_DIGIT_BIT;
static_assert(kDigitBits > 0 && kDigitBits < 64);
constexpr uint64_t kDigitMask = (uint64_t{1} << kDigitBits) - 1;

inline uint64_t MulHi(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<u128>(a) * b) >> 64);
}

// x mod q for any 64-bit x, with barrett = floor(2^64 / q).
inline uint64_t BarrettReduce(uint64_t x, uint64_t q, uint64_t barrett) {
  uint64_t r = x - MulHi(x, barrett) * q;
  return r >= q ? r - q : r;
}

// (hi * 2^64 + lo) * 2^-64 mod q, for hi < q.
inline uint64_t MontgomeryReduce(uint64_t hi, uint64_t lo, uint64_t q, uint64_t neg_q_inv) {
  const uint64_t u = lo * neg_q_inv;
  const u128 s = ((static_cast<u128>(hi) << 64) | lo) + static_cast<u128>(u) * q;
  const uint64_t t = static_cast<uint64_t>(s >> 64);
  return t >= q ? t - q : t;
}

// y * w mod q for w in [0, q) with quotient wp = floor(w * 2^64 / q).
inline uint64_t MulShoup(uint64_t y, uint64_t w, uint64_t wp, uint64_t q) {
  const uint64_t r = y * w - MulHi(y, wp) * q;
  return r >= q ? r - q : r;
}

// Multiword helpers over little-endian 64-bit words of equal length n.
void MulAddWord(uint64_t* acc, const uint64_t* a, uint64_t y, int n) {
  uint64_t carry = 0;
  for (int j = 0; j < n; ++j) {
    const u128 t = static_cast<u128>(a[j]) * y + acc[j] + carry;
    acc[j] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
}

// acc -= b; returns the borrow out.
uint64_t SubInPlace(uint64_t* acc, const uint64_t* b, int n) {
  uint64_t borrow = 0;
  for (int j = 0; j < n; ++j) {
    const u128 t = static_cast<u128>(acc[j]) - b[j] - borrow;
    acc[j] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  return borrow;
}

// -1, 0 or 1 as a < b, a == b or a > b.
int Compare(const uint64_t* a, const uint64_t* b, int n) {
  for (int j = n - 1; j >= 0; --j) {
    if (a[j] != b[j]) return a[j] < b[j] ? -1 : 1;
  }
  return 0;
}

// value *= y in place (the top word must have room).
void MultiplyByWord(std::vector<uint64_t>& value, uint64_t y) {
  std::vector<uint64_t> acc(value.size(), 0);
  MulAddWord(acc.data(), value.data(), y, static_cast<int>(value.size()));
  value.swap(acc);
}

}  // namespace

CentredCrt::CentredCrt(const std::vector<uint64_t>& primes) : primes_(primes) {
  const int num = static_cast<int>(primes_.size());
  // Q has at most 63 bits per prime; one extra word holds sums of L terms
  // below Q each.
  words_ = num + 1;
  q_.assign(words_, 0);
  q_[0] = 1;
  for (uint64_t q : primes_) MultiplyByWord(q_, q);
  qhat_.assign(static_cast<size_t>(num) * words_, 0);
  for (int i = 0; i < num; ++i) {
    std::vector<uint64_t> prod(words_, 0);
    prod[0] = 1;
    for (int j = 0; j < num; ++j) {
      if (j != i) MultiplyByWord(prod, primes_[j]);
    }
    std::copy(prod.begin(), prod.end(), qhat_.begin() + static_cast<ptrdiff_t>(i) * words_);
  }
  half_ = q_;
  for (int j = 0; j < words_; ++j) {
    half_[j] = (half_[j] >> 1) | (j + 1 < words_ ? half_[j + 1] << 63 : 0);
  }
  q_low_ = (static_cast<u128>(words_ > 1 ? q_[1] : 0) << 64) | q_[0];

  consts_.resize(num);
  for (int i = 0; i < num; ++i) {
    PrimeConstants& c = consts_[i];
    const uint64_t q = primes_[i];
    const uint64_t* qhat = &qhat_[static_cast<size_t>(i) * words_];
    c.q = q;
    c.barrett = static_cast<uint64_t>(~u128{0} / q >> 64);
    c.neg_q_inv = uint64_t{0} - static_cast<uint64_t>(primeutil::InvModBase<uint64_t>(q));
    // Q / q mod q, by Horner over its words from the top.
    const uint64_t two64 = static_cast<uint64_t>((u128{1} << 64) % q);
    uint64_t h = 0;
    for (int j = words_ - 1; j >= 0; --j) {
      h = static_cast<uint64_t>((static_cast<u128>(h) * two64 + qhat[j] % q) % q);
    }
    c.qhat_mont = MontgomeryReduce(0, h, q, c.neg_q_inv);
    c.qhat_mont_sh = static_cast<uint64_t>((static_cast<u128>(c.qhat_mont) << 64) / q);
    c.inv_q = 1.0 / static_cast<double>(q);
    c.qhat_low = (static_cast<u128>(words_ > 1 ? qhat[1] : 0) << 64) | qhat[0];
  }

  int top = words_ - 1;
  while (top > 0 && q_[top] == 0) --top;
  const int bits = 64 * top + (64 - __builtin_clzll(q_[top]));
  fast_ = bits >= 129;
}

double CentredCrt::HornerDouble(const uint64_t* words, int n) {
  int top = n - 1;
  while (top >= 0 && words[top] == 0) --top;
  if (top < 0) return 0.0;
  const int bits = 64 * top + (64 - __builtin_clzll(words[top]));
  const int digits = (bits + kDigitBits - 1) / kDigitBits;
  const double fac = std::ldexp(1.0, kDigitBits);
  double d = 0.0;
  for (int j = digits - 1; j >= 0; --j) {
    const int bit = j * kDigitBits;
    const int w = bit / 64;
    const int s = bit % 64;
    uint64_t digit = words[w] >> s;
    if (s + kDigitBits > 64 && w + 1 < n) digit |= words[w + 1] << (64 - s);
    d = d * fac + static_cast<double>(digit & kDigitMask);
  }
  return d;
}

bool CentredCrt::FastDouble(const uint64_t* y, double& value) const {
  if (!fast_) return false;
  const int num = static_cast<int>(consts_.size());
  double sum = 0.0;
  u128 acc = 0;
  for (int i = 0; i < num; ++i) {
    const PrimeConstants& c = consts_[i];
    sum += static_cast<double>(y[i]) * c.inv_q;
    acc += c.qhat_low * y[i];
  }
  const uint64_t k = static_cast<uint64_t>(sum + 0.5);
  const u128 r = acc - q_low_ * k;
  const bool negative = (r >> 127) != 0;
  const u128 m = negative ? u128{0} - r : r;
  const uint64_t hi = static_cast<uint64_t>(m >> 64);
  const uint64_t lo = static_cast<uint64_t>(m);
  for (int i = 0; i < num; ++i) {
    const PrimeConstants& c = consts_[i];
    // m * 2^-64 mod q against +-(acc mod q) * 2^-64 mod q.
    const uint64_t got = MontgomeryReduce(BarrettReduce(hi, c.q, c.barrett), lo, c.q, c.neg_q_inv);
    uint64_t want = MulShoup(y[i], c.qhat_mont, c.qhat_mont_sh, c.q);
    if (negative && want != 0) want = c.q - want;
    if (got != want) return false;
  }
  const uint64_t words[2] = {lo, hi};
  const double d = HornerDouble(words, 2);
  value = negative ? -d : d;
  return true;
}

double CentredCrt::ExactDouble(const uint64_t* y) const {
  std::vector<uint64_t> acc(words_);
  std::vector<uint64_t> tmp(words_);
  return ExactValue(y, acc.data(), tmp.data());
}

double CentredCrt::ExactValue(const uint64_t* y, uint64_t* acc, uint64_t* tmp) const {
  const int num = static_cast<int>(consts_.size());
  std::fill(acc, acc + words_, 0);
  std::fill(tmp, tmp + words_, 0);
  double sum = 0.0;
  for (int i = 0; i < num; ++i) {
    MulAddWord(acc, &qhat_[static_cast<size_t>(i) * words_], y[i], words_);
    sum += static_cast<double>(y[i]) * consts_[i].inv_q;
  }
  // sum is within far less than 1 of acc / Q, so k * Q <= acc.
  const double floor_sum = std::floor(sum);
  const uint64_t k = floor_sum >= 1.0 ? static_cast<uint64_t>(floor_sum) - 1 : 0;
  if (k != 0) {
    MulAddWord(tmp, q_.data(), k, words_);
    SubInPlace(acc, tmp, words_);
  }
  while (Compare(acc, q_.data(), words_) >= 0) SubInPlace(acc, q_.data(), words_);
  const bool negative = Compare(acc, half_.data(), words_) > 0;
  const uint64_t* magnitude = acc;
  if (negative) {
    std::copy(q_.begin(), q_.end(), tmp);
    SubInPlace(tmp, acc, words_);
    magnitude = tmp;
  }
  const double d = HornerDouble(magnitude, words_);
  return negative ? -d : d;
}

template <typename T>
void CentredCrt::ToDoubles(double* out, const T* limbs, int limb_stride, int first, int step,
                           int count, double scale) const {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>,
                "CentredCrt: word type must be uint32_t or uint64_t");
  const int num = static_cast<int>(consts_.size());
  // Scratch for the whole call: the words of one value and the multiword
  // accumulators of the exact road.
  std::vector<uint64_t> y(num);
  std::vector<uint64_t> acc(words_);
  std::vector<uint64_t> tmp(words_);
  for (int k = 0; k < count; ++k) {
    const int64_t pos = first + static_cast<int64_t>(k) * step;
    for (int i = 0; i < num; ++i) y[i] = limbs[static_cast<int64_t>(i) * limb_stride + pos];
    double value = 0.0;
    if (!FastDouble(y.data(), value)) value = ExactValue(y.data(), acc.data(), tmp.data());
    out[k] = value / scale;
  }
}

template void CentredCrt::ToDoubles<uint32_t>(double*, const uint32_t*, int, int, int, int,
                                              double) const;
template void CentredCrt::ToDoubles<uint64_t>(double*, const uint64_t*, int, int, int, int,
                                              double) const;

}  // namespace talvorn::detail
