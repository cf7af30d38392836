// Shared by the key-holder tests: a parameter set with its context, key
// holders on it, and the plain coefficients of NTT-form polynomials.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "tests/support/CountingSeed.h"
#include "tests/support/ParameterFixtures.h"

namespace talvorn::testing {

// The parameter set lives on the heap so the context's pointer to it stays
// valid; key holders made here share the context.
template <typename T>
struct ClientSetup {
  explicit ClientSetup(const ParameterArgs<T>& args)
      : parameter(std::make_unique<Parameter<T>>(args.Build())),
        context(ClientContext<T>::Create(*parameter)) {}

  std::unique_ptr<UserInterface<T>> Holder(bool seeded = false,
                                           prng::Backend backend = prng::kShake128,
                                           const std::optional<prng::Seed>& seed = std::nullopt,
                                           const UserInterface<T>* lower = nullptr) const {
    return std::make_unique<UserInterface<T>>(context, seeded, backend, false, seed, lower);
  }

  int N() const { return parameter->degree_; }
  NPInfo Pool() const {
    return NPInfo(parameter->GetMaxNumMain(), parameter->GetMaxNumTer(), parameter->GetMaxNumAux());
  }

  std::unique_ptr<Parameter<T>> parameter;
  std::shared_ptr<ClientContext<T>> context;
};

// Plain coefficients of an NTT Montgomery polynomial over np, centred into
// (-q/2, q/2] limb by limb: result[limb][i].
template <typename T>
std::vector<std::vector<int64_t>> CentredCoefficients(const ClientSetup<T>& s, const T* words,
                                                      const NPInfo& np) {
  const int n = s.N();
  const int total = np.GetNumTotal();
  DeviceVector<T> buffer(n * total);
  std::copy(words, words + static_cast<size_t>(n) * total, buffer.data());
  DvView<T> view = buffer.View(n * np.num_aux, 0);
  s.context->GetNtt().INTT(view, np, buffer.ConstView(n * np.num_aux, 0), true);
  const std::vector<T> primes = s.parameter->GetPrimeVector(np);
  std::vector<std::vector<int64_t>> out(static_cast<size_t>(total));
  for (int l = 0; l < total; ++l) {
    const T q = primes[static_cast<size_t>(l)];
    for (int i = 0; i < n; ++i) {
      const T v = buffer.data()[static_cast<size_t>(l) * n + i];
      out[static_cast<size_t>(l)].push_back(
          v > q / 2 ? static_cast<int64_t>(v) - static_cast<int64_t>(q) : static_cast<int64_t>(v));
    }
  }
  return out;
}

// A plaintext over np with uniform words (a valid NTT Montgomery form),
// tagged with secret id.
template <typename T>
Plaintext<T> RandomPlaintext(const ClientSetup<T>& s, const NPInfo& np, SecretId id,
                             uint64_t seed) {
  Plaintext<T> pt = s.context->NewPlaintext(np);
  pt.SetSecretId(id);
  std::mt19937_64 rng(seed);
  const std::vector<T> primes = s.parameter->GetPrimeVector(np);
  for (int l = 0; l < np.GetNumTotal(); ++l) {
    for (int i = 0; i < s.N(); ++i) {
      pt.Buffer().data()[static_cast<size_t>(l) * s.N() + i] =
          static_cast<T>(rng() % primes[static_cast<size_t>(l)]);
    }
  }
  return pt;
}

// Coefficients from '+', '-' and '0', one per character.
template <typename I>
std::vector<I> Ternary(const std::string& text) {
  std::vector<I> out;
  for (char c : text) out.push_back(static_cast<I>(c == '+' ? 1 : c == '-' ? -1 : 0));
  return out;
}

}  // namespace talvorn::testing
