// Shared by the encoder tests: a parameter set with its transform and encoder,
// and reference arithmetic written from the slot mapping alone.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "talvorn/arith/Encode.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/core/Parameter.h"
#include "tests/support/ParameterFixtures.h"

namespace talvorn::testing {

// One parameter set, its NTT handler and its encoder (not movable: the
// handler and the encoder point at the set).
template <typename T>
struct EncoderSetup {
  explicit EncoderSetup(Parameter<T> p) : param(std::move(p)), ntt(param), encoder(param, ntt) {}
  EncoderSetup(const EncoderSetup&) = delete;

  Parameter<T> param;
  NTTHandler<T> ntt;
  Encoder<T> encoder;
};

template <typename T>
std::unique_ptr<EncoderSetup<T>> MakeTinySetup(RingType ring) {
  return std::make_unique<EncoderSetup<T>>(MakeTinyParameter<T>(ring));
}
template <typename T>
std::unique_ptr<EncoderSetup<T>> MakeMidSetup(RingType ring) {
  return std::make_unique<EncoderSetup<T>>(MakeMidParameter<T>(ring));
}

// 5^j mod 4n: the exponent of zeta = e^(i*pi/(2n)) at which slot j is read.
inline uint64_t SlotExponent(int j, int n) {
  uint64_t e = 1;
  for (int t = 0; t < j; ++t) e = e * 5 % (4 * static_cast<uint64_t>(n));
  return e;
}

inline std::complex<long double> ZetaPow(uint64_t e, int n) {
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double angle =
      pi * static_cast<long double>(e % (4 * static_cast<uint64_t>(n))) / (2.0L * n);
  return {std::cos(angle), std::sin(angle)};
}

// The coefficient vector (2n doubles: real parts, then imaginary parts) whose
// slots are z: w_k = (1/n) sum_j z_j zeta^(-(5^j mod 4n) k), in long double.
inline std::vector<double> NaiveInverseSlots(const std::vector<std::complex<double>>& z) {
  const int n = static_cast<int>(z.size());
  std::vector<double> c(2 * n);
  for (int k = 0; k < n; ++k) {
    std::complex<long double> acc = 0;
    for (int j = 0; j < n; ++j) {
      const uint64_t e = SlotExponent(j, n) * static_cast<uint64_t>(k);
      acc += std::complex<long double>(z[j]) * std::conj(ZetaPow(e, n));
    }
    acc /= static_cast<long double>(n);
    c[k] = static_cast<double>(acc.real());
    c[n + k] = static_cast<double>(acc.imag());
  }
  return c;
}

// The slots of a coefficient vector: z_j = sum_k w_k zeta^((5^j mod 4n) k).
inline std::vector<std::complex<double>> NaiveSlots(const std::vector<double>& c) {
  const int n = static_cast<int>(c.size() / 2);
  std::vector<std::complex<double>> z(n);
  for (int j = 0; j < n; ++j) {
    std::complex<long double> acc = 0;
    for (int k = 0; k < n; ++k) {
      const uint64_t e = SlotExponent(j, n) * static_cast<uint64_t>(k);
      acc += std::complex<long double>(c[k], c[n + k]) * ZetaPow(e, n);
    }
    z[j] = std::complex<double>(static_cast<double>(acc.real()), static_cast<double>(acc.imag()));
  }
  return z;
}

// round(v) mod q (half away from zero) for |v| < 2^126, in 128-bit integers.
inline uint64_t RoundedResidue(double v, uint64_t q) {
  const long double r = std::round(static_cast<long double>(v));
  const bool negative = r < 0;
  const unsigned __int128 m = static_cast<unsigned __int128>(negative ? -r : r);
  const uint64_t res = static_cast<uint64_t>(m % q);
  return negative && res != 0 ? q - res : res;
}

}  // namespace talvorn::testing
