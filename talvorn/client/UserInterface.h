// UserInterface: the key holder. It owns a user's secrets, draws every
// random polynomial of its ciphertexts and keys, and encrypts and decrypts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "talvorn/client/SensitiveBuffer.h"
#include "talvorn/prng/RejectionSample.h"

namespace talvorn {

template <typename T>
class UserInterface {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  // Secret sampling. Secrets are ternary (-1, 0, +1) with a fixed Hamming
  // weight; coefficient i of the result is the coefficient of X^i. Every
  // random value comes from rng.SampleUniformWord<uint32_t>, so the same
  // stream state gives the same secret. None touches the key holder.

  // Ends the process unless a secret of degree N and weight h can be
  // sampled, independently (source_N = 0) or by extending a secret of degree
  // source_N and weight source_h. Each message is `prefix` followed by the
  // text of the failed check: N a power of two >= 2; 0 <= h <= cap (cap = N,
  // or N / 2 when extending); source_N a power of two >= 2 below N;
  // h >= (N / source_N) * source_h.
  static void ValidateSecretSampling(const std::string& prefix, int N, int h, int source_N,
                                     int source_h);

  // h distinct positions of [0, N) first, then h sign bytes (0 gives +1).
  // Weight 0 draws nothing.
  static SensitiveBuffer<std::vector<int8_t>> SampleIndependentSecretCoefficients(
      int N, int h, prng::Prng& rng);

  // The independent secret when source is empty; otherwise source (of a
  // smaller power-of-two degree) extended by doubling steps up to degree N:
  // each step keeps the current secret at the even positions, every step
  // but the last doubles the weight and the last brings it to exactly h.
  // Coefficient i of the source ends at position (N / source.size()) * i.
  static SensitiveBuffer<std::vector<int8_t>> SampleSecretCoefficients(
      int N, int h, std::span<const int8_t> source, prng::Prng& rng);
};

extern template class UserInterface<uint32_t>;
extern template class UserInterface<uint64_t>;

}  // namespace talvorn
