// Independent checks of evaluation keys: the secrets a key should switch
// between, rebuilt from the prepared secret's coefficients by plain integer
// arithmetic, and the row equation b_i + a_i * s_enc = e_i + P * s_tgt
// evaluated limb by limb through the public transform.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "talvorn/arith/NTT.h"
#include "talvorn/client/UserInterface.h"
#include "tests/client/ClientTestUtil.h"

namespace talvorn::testing {

// The integer coefficients of a prepared secret (identical on every limb of
// the pool, which is checked).
template <typename T>
std::vector<int64_t> SecretCoefficients(const ClientSetup<T>& s, const UserInterface<T>& holder,
                                        SecretId id) {
  const NPInfo pool = s.Pool();
  const auto limbs = CentredCoefficients(s, holder.MainSecretConstView(id, 0).data(), pool);
  for (size_t l = 1; l < limbs.size(); ++l) EXPECT_EQ(limbs[l], limbs[0]) << "limb " << l;
  return limbs[0];
}

// a * b in Z[X]/(X^N + 1), schoolbook over the non-zero coefficients of a.
inline std::vector<int64_t> NegacyclicProduct(const std::vector<int64_t>& a,
                                              const std::vector<int64_t>& b) {
  const size_t n = a.size();
  std::vector<int64_t> out(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == 0) continue;
    for (size_t j = 0; j < n; ++j) {
      const size_t k = i + j;
      if (k < n) {
        out[k] += a[i] * b[j];
      } else {
        out[k - n] -= a[i] * b[j];
      }
    }
  }
  return out;
}

// a(X^g) in Z[X]/(X^N + 1) for odd g: X^i goes to X^(i*g mod 2N), negated
// past N.
inline std::vector<int64_t> Automorphism(const std::vector<int64_t>& a, uint64_t g) {
  const uint64_t n = a.size();
  std::vector<int64_t> out(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t e = (i * g) % (2 * n);
    if (e < n) {
      out[e] += a[i];
    } else {
      out[e - n] -= a[i];
    }
  }
  return out;
}

// a(X^g) on the conjugate-invariant ring of degree N, for g = 1 mod 4 below
// 4N: a is a_0 + sum over 0 < j < N of a_j (X^j + X^-j) with X^(2N) = -1.
// X^(gj) + X^(-gj) depends on e = gj mod 4N only through min(e, 4N - e);
// below N that is basis element e, above N it is minus basis element
// 2N - e (X^e = -X^(e - 2N)). N itself never occurs for 0 < j < N.
inline std::vector<int64_t> ConjugateInvariantAutomorphism(const std::vector<int64_t>& a,
                                                           uint64_t g) {
  const uint64_t n = a.size();
  std::vector<int64_t> out(n, 0);
  out[0] = a[0];
  for (uint64_t j = 1; j < n; ++j) {
    const uint64_t e = (j * g) % (4 * n);
    const uint64_t folded = std::min(e, 4 * n - e);
    if (folded < n) {
      out[folded] += a[j];
    } else {
      out[2 * n - folded] -= a[j];
    }
  }
  return out;
}

// 5^k mod m.
inline uint64_t PowerOfFive(int k, uint64_t m) {
  uint64_t r = 1;
  for (int i = 0; i < k; ++i) r = r * 5 % m;
  return r;
}

// The NTT Montgomery form over np of an integer polynomial.
template <typename T>
std::vector<T> ToNttForm(const ClientSetup<T>& s, const std::vector<int64_t>& c, const NPInfo& np) {
  const int n = s.N();
  const std::vector<T> primes = s.parameter->GetPrimeVector(np);
  DeviceVector<T> buffer(n * np.GetNumTotal());
  for (int l = 0; l < np.GetNumTotal(); ++l) {
    const int64_t q = static_cast<int64_t>(primes[static_cast<size_t>(l)]);
    for (int i = 0; i < n; ++i) {
      const int64_t r = c[static_cast<size_t>(i)] % q;
      buffer.data()[static_cast<size_t>(l) * n + i] = static_cast<T>(r < 0 ? r + q : r);
    }
  }
  DvView<T> view = buffer.View(n * np.num_aux, 0);
  s.context->GetNtt().NTT(view, np, buffer.ConstView(n * np.num_aux, 0), true);
  return std::vector<T>(buffer.data(), buffer.data() + buffer.size());
}

// The pointwise square of an NTT Montgomery form over np: the ring's own
// product, for rings whose multiplication is not negacyclic in the
// coefficients the transform takes (the conjugate-invariant ring).
template <typename T>
std::vector<T> NttSquare(const ClientSetup<T>& s, const std::vector<T>& a, const NPInfo& np) {
  const std::vector<T> primes = s.parameter->GetPrimeVector(np);
  std::vector<T> out(a.size());
  for (size_t k = 0; k < a.size(); ++k) {
    const unsigned __int128 q = primes[k / static_cast<size_t>(s.N())];
    // a = x * R, so a * a / R = x^2 * R.
    unsigned __int128 r = 1;
    for (size_t b = 0; b < 8 * sizeof(T); ++b) r = r * 2 % q;
    unsigned __int128 r_inv = 1;
    for (unsigned __int128 e = q - 2, base = r; e > 0; e >>= 1, base = base * base % q) {
      if (e & 1) r_inv = r_inv * base % q;
    }
    out[k] = static_cast<T>(static_cast<unsigned __int128>(a[k]) * a[k] % q * r_inv % q);
  }
  return out;
}

template <typename T>
T ProductOfAuxPrimesMod(const ClientSetup<T>& s, int alpha, T q) {
  unsigned __int128 m = 1;
  for (int k = 0; k < alpha; ++k)
    m = m * (s.parameter->aux_primes_[static_cast<size_t>(k)] % q) % q;
  return static_cast<T>(m);
}

// Row `row` of key over np: b + a * s_enc - P * s_tgt on the Q limbs
// [first, first + count) (P the product of the key's aux primes), and
// b + a * s_enc elsewhere, must be one integer polynomial e on every limb
// with |e| <= bound. s_enc and s_tgt are NTT Montgomery forms over np.
template <typename T>
void ExpectRowEquation(const ClientSetup<T>& s, const EvaluationKey<T>& key, int row,
                       const std::vector<T>& s_enc, const std::vector<T>& s_tgt, int first,
                       int count, int64_t bound) {
  SCOPED_TRACE(::testing::Message() << "row " << row);
  const NPInfo np = key.GetNP();
  const int n = s.N();
  const std::vector<T> primes = s.parameter->GetPrimeVector(np);
  std::vector<T> r(static_cast<size_t>(n) * np.GetNumTotal());
  for (int l = 0; l < np.GetNumTotal(); ++l) {
    const T q = primes[static_cast<size_t>(l)];
    T q_inv = q;
    for (int i = 0; i < 6; ++i) q_inv *= T(2) - q * q_inv;
    const bool digit = l >= first && l < first + count && l < np.GetNumQ();
    const T p_mod_q = ProductOfAuxPrimesMod(s, np.num_aux, q);
    for (int i = 0; i < n; ++i) {
      const size_t k = static_cast<size_t>(l) * n + i;
      unsigned __int128 v = key.bx_[static_cast<size_t>(row)].data()[k];
      v += cpu_ntt::MontMul<T>(key.ax_[static_cast<size_t>(row)].data()[k], s_enc[k], q, q_inv);
      if (digit) v += static_cast<unsigned __int128>(q - p_mod_q) * s_tgt[k];
      r[k] = static_cast<T>(v % q);
    }
  }
  const auto e = CentredCoefficients(s, r.data(), np);
  int64_t largest = 0;
  for (int64_t c : e[0]) largest = std::max<int64_t>(largest, std::llabs(c));
  EXPECT_LE(largest, bound);
  for (size_t l = 1; l < e.size(); ++l) EXPECT_EQ(e[l], e[0]) << "limb " << l;
}

// Every row of a key made by hybrid key switching: ceil(numQ / alpha) rows,
// digit i over Q limbs i * alpha .. (i + 1) * alpha - 1 (the last one short).
template <typename T>
void ExpectKeyRows(const ClientSetup<T>& s, const EvaluationKey<T>& key,
                   const std::vector<T>& s_enc, const std::vector<T>& s_tgt) {
  const NPInfo np = key.GetNP();
  const int alpha = np.num_aux;
  ASSERT_EQ(key.GetBeta(), (np.GetNumQ() + alpha - 1) / alpha);
  for (int i = 0; i < key.GetBeta(); ++i) {
    ExpectRowEquation(s, key, i, s_enc, s_tgt, i * alpha, alpha, 19);
  }
}

// The key at index under the holder's own secret.
template <typename T>
const EvaluationKey<T>& NativeKey(const UserInterface<T>& holder, int index) {
  return holder.GetEvkMap().GetEvk(EvkIndex{index, holder.GetContext().NativeSecretId()});
}

}  // namespace talvorn::testing
