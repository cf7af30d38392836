// Reference arithmetic for the transform tests: exact modular products
// through 128-bit integers, roots of unity found by a quadratic non-residue,
// schoolbook evaluation and negacyclic products. Independent of the library.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace talvorn::testing {

using u128 = unsigned __int128;

inline uint64_t RefMul(uint64_t a, uint64_t b, uint64_t q) {
  return static_cast<uint64_t>(static_cast<u128>(a) * b % q);
}

inline uint64_t RefPow(uint64_t a, uint64_t e, uint64_t q) {
  uint64_t r = 1 % q;
  a %= q;
  for (; e != 0; e >>= 1) {
    if (e & 1) r = RefMul(r, a, q);
    a = RefMul(a, a, q);
  }
  return r;
}

// 2^bits mod q.
inline uint64_t RefRadix(int bits, uint64_t q) {
  return static_cast<uint64_t>((u128{1} << bits) % q);
}

// The word width of T in bits.
template <typename T>
constexpr int kBits = static_cast<int>(8 * sizeof(T));

// MontMul's result by exact arithmetic: a * b * 2^-w mod q, w the width of T.
template <typename T>
uint64_t RefMontMul(uint64_t a, uint64_t b, uint64_t q) {
  const uint64_t r_inv = RefPow(RefRadix(kBits<T>, q), q - 2, q);
  return RefMul(RefMul(a, b, q), r_inv, q);
}

// A primitive m-th root of unity mod q (m a power of two dividing q - 1):
// the smallest quadratic non-residue x gives x^((q-1)/m), since
// x^((q-1)/2) = -1.
inline uint64_t RefRootOfUnity(uint64_t m, uint64_t q) {
  for (uint64_t x = 2;; ++x) {
    if (RefPow(x, (q - 1) / 2, q) == q - 1) return RefPow(x, (q - 1) / m, q);
  }
}

inline uint32_t RefBitReverse(uint32_t k, int bits) {
  uint32_t r = 0;
  for (int b = 0; b < bits; ++b) r = (r << 1) | ((k >> b) & 1);
  return r;
}

inline int RefLog2(int n) { return __builtin_ctz(static_cast<unsigned>(n)); }

// sum_j a_j x^j mod q.
template <typename T>
uint64_t RefEvaluate(const std::vector<T>& a, uint64_t x, uint64_t q) {
  uint64_t acc = 0;
  for (size_t j = a.size(); j-- > 0;) acc = (RefMul(acc, x, q) + a[j]) % q;
  return acc;
}

// a * b mod (X^n + 1, q), schoolbook.
template <typename T>
std::vector<T> RefNegacyclicProduct(const std::vector<T>& a, const std::vector<T>& b, uint64_t q) {
  const size_t n = a.size();
  std::vector<uint64_t> acc(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const uint64_t p = RefMul(a[i], b[j], q);
      const size_t k = (i + j) % n;
      acc[k] = (i + j < n) ? (acc[k] + p) % q : (acc[k] + q - p) % q;
    }
  }
  return std::vector<T>(acc.begin(), acc.end());
}

// The negacyclic transform in the library's order (position k holds
// a(psi^(2*brv(k)+1))) by textbook Cooley-Tukey butterflies on fully reduced
// residues, psi = RefRootOfUnity(2n, q); O(n log n), so it serves the degrees
// where evaluation is too slow.
template <typename T>
std::vector<T> RefNtt(std::vector<T> a, uint64_t q) {
  const int n = static_cast<int>(a.size());
  const int bits = RefLog2(n);
  const uint64_t psi = RefRootOfUnity(2 * static_cast<uint64_t>(n), q);
  for (int m = 1, t = n / 2; m < n; m *= 2, t /= 2) {
    for (int i = 0; i < m; ++i) {
      const uint64_t w = RefPow(psi, RefBitReverse(static_cast<uint32_t>(m + i), bits), q);
      for (int j = 2 * i * t; j < 2 * i * t + t; ++j) {
        const uint64_t u = a[j];
        const uint64_t v = RefMul(a[j + t], w, q);
        a[j] = static_cast<T>((u + v) % q);
        a[j + t] = static_cast<T>((u + q - v) % q);
      }
    }
  }
  return a;
}

// The inverse of RefNtt: Gentleman-Sande butterflies, then times n^-1.
template <typename T>
std::vector<T> RefIntt(std::vector<T> a, uint64_t q) {
  const int n = static_cast<int>(a.size());
  const int bits = RefLog2(n);
  const uint64_t psi = RefRootOfUnity(2 * static_cast<uint64_t>(n), q);
  const uint64_t psi_inv = RefPow(psi, 2 * static_cast<uint64_t>(n) - 1, q);
  for (int g = n / 2, h = 1; g >= 1; g /= 2, h *= 2) {
    for (int i = 0; i < g; ++i) {
      const uint64_t w = RefPow(psi_inv, RefBitReverse(static_cast<uint32_t>(g + i), bits), q);
      for (int j = 2 * i * h; j < 2 * i * h + h; ++j) {
        const uint64_t u = a[j];
        const uint64_t v = a[j + h];
        a[j] = static_cast<T>((u + v) % q);
        a[j + h] = static_cast<T>(RefMul((u + q - v) % q, w, q));
      }
    }
  }
  const uint64_t n_inv = RefPow(static_cast<uint64_t>(n), q - 2, q);
  for (auto& x : a) x = static_cast<T>(RefMul(x, n_inv, q));
  return a;
}

template <typename T>
std::vector<T> RandomResidues(std::mt19937_64& rng, size_t n, uint64_t q) {
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(rng() % q);
  return v;
}

}  // namespace talvorn::testing
