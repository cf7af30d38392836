// The key holder's secrets: validation of sampling requests, independent
// and extended ternary secrets.
#include <fmt/format.h>

#include "talvorn/client/Random.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/Fail.h"

namespace talvorn {

namespace {

// n & (n - 1) clears the lowest set bit, so it is zero only for powers of two (8 & 7 = 0, 6 & 5 =
// 4). n >= 2 excludes 0, 1 and negatives.
bool IsPowerOfTwoAtLeastTwo(int n) { return n >= 2 && (n & (n - 1)) == 0; }

}  // namespace

// A source_N of 0 means independent sampling; only then are the source checks skipped.
template <typename T>
void UserInterface<T>::ValidateSecretSampling(const std::string& prefix, int N, int h, int source_N,
                                              int source_h) {
  if (!IsPowerOfTwoAtLeastTwo(N)) {
    Fail(prefix + "secret degree must be a power of two at least 2");
  }
  // An extended secret may use at most half its positions, an independent one all of them.
  const int cap = source_N == 0 ? N : N / 2;
  // The unsigned casts turn a negative h into a huge value, so one comparison rejects both
  // negative and oversized weights.
  if (static_cast<unsigned>(h) > static_cast<unsigned>(cap)) {
    Fail(prefix + fmt::format("Hamming weight {} must be between zero and {} for degree {}{}", h,
                              cap, N, source_N != 0 ? " when extended" : ""));
  }
  if (source_N == 0) {
    return;
  }
  if (!IsPowerOfTwoAtLeastTwo(source_N) || source_N >= N) {
    Fail(prefix +
         "source degree must be a power of two at least 2 and below the destination degree");
  }
  // Weight must grow at least in proportion to degree. For example, source degree 1024 with weight
  // 64 extended to 4096 needs h >= 4 * 64 = 256. The product is formed in 64 bits.
  const int64_t min = static_cast<int64_t>(N / source_N) * source_h;
  if (h < min) {
    Fail(prefix + fmt::format("Hamming weight {} at degree {} must be at least {} for source "
                              "degree {} with weight {}; native weights must at least double "
                              "at every extension",
                              h, N, min, source_N, source_h));
  }
}

template <typename T>
SensitiveBuffer<std::vector<int8_t>> UserInterface<T>::SampleIndependentSecretCoefficients(
    int N, int h, prng::Prng& rng) {
  ValidateSecretSampling("UserInterface: ", N, h, 0, 0);
  SensitiveBuffer<std::vector<int8_t>> coeffs(static_cast<size_t>(N), int8_t{0});
  if (h == 0) {
    return coeffs;
  }
  SensitiveBuffer<std::vector<int>> positions(static_cast<size_t>(h));
  // The h positions are distinct values in [0, N - 1], so exactly h coefficients become nonzero.
  Random::SampleWithoutReplacement<int>(positions.data(), h, 0, N - 1, rng);
  SensitiveBuffer<std::vector<unsigned>> signs(static_cast<size_t>(h));
  for (unsigned& sign : signs) {
    sign = rng.SampleUniformWord<uint32_t>(1);
  }
  for (int i = 0; i < h; ++i) {
    // A sign word of 0 gives +1 and any other value gives -1.
    coeffs[static_cast<size_t>(positions[i])] = signs[i] == 0 ? 1 : -1;
  }
  return coeffs;
}

template <typename T>
SensitiveBuffer<std::vector<int8_t>> UserInterface<T>::SampleSecretCoefficients(
    int N, int h, std::span<const int8_t> source, prng::Prng& rng) {
  // An empty source means no extension; the secret is sampled independently.
  if (source.empty()) {
    return SampleIndependentSecretCoefficients(N, h, rng);
  }
  // The source's Hamming weight is counted from its nonzero coefficients and checked against h
  // like a caller-given weight.
  int weight = 0;
  for (int8_t c : source) {
    weight += c != 0;
  }
  ValidateSecretSampling("UserInterface: ", N, h, static_cast<int>(source.size()), weight);
  SensitiveBuffer<std::vector<int8_t>> current(source);
  // The final-step test 2 * size == N treats each ExtendSecret call as doubling the degree.
  // Earlier steps double the weight, and the last one tops it up to h. For example, 1024 at weight
  // 64 to 4096 with h 300 adds 64, then 172.
  while (current.size() < static_cast<size_t>(N)) {
    int extra;
    if (2 * current.size() == static_cast<size_t>(N)) {
      extra = h - weight;
      weight = h;
    } else {
      extra = weight;
      weight *= 2;
    }
    current = SensitiveBuffer<std::vector<int8_t>>(Random::ExtendSecret(current, extra, rng));
  }
  return current;
}

// The class is instantiated in UserInterface.cpp; these members are defined
// here.
#define TALVORN_INSTANTIATE_SECRET_SAMPLING(T)                                                    \
  template void UserInterface<T>::ValidateSecretSampling(const std::string&, int, int, int, int); \
  template SensitiveBuffer<std::vector<int8_t>>                                                   \
  UserInterface<T>::SampleIndependentSecretCoefficients(int, int, prng::Prng&);                   \
  template SensitiveBuffer<std::vector<int8_t>> UserInterface<T>::SampleSecretCoefficients(       \
      int, int, std::span<const int8_t>, prng::Prng&);
// Instantiates the sampling members for both word types.
TALVORN_INSTANTIATE_SECRET_SAMPLING(uint32_t)
TALVORN_INSTANTIATE_SECRET_SAMPLING(uint64_t)
#undef TALVORN_INSTANTIATE_SECRET_SAMPLING

}  // namespace talvorn
