/*
 * Checks ring types and holds a parameter set's ring and its three prime pools. GetPrimeVector
 * first runs AssertValidNP, so its slicing never reads past a pool, then lists the primes in limb
 * order. The instantiations at the end supply the 32- and 64-bit word versions.
 */
#include "talvorn/core/ParameterBasis.h"

#include <fmt/format.h>

#include "talvorn/core/Fail.h"

namespace talvorn {

void CheckRingType(const char* operation, RingType type) {
  if (type != kStandard && type != kConjugateInvariant) {
    Fail(fmt::format("{}: ring type {} is neither kStandard (0) nor kConjugateInvariant (1)",
                     operation, static_cast<int32_t>(type)));
  }
}

template <typename T>
ParameterBasis<T>::ParameterBasis(RingId ring, const std::vector<T>& main,
                                  const std::vector<T>& terminal, const std::vector<T>& aux)
    : ring_(ring), main_primes_(main), terminal_primes_(terminal), aux_primes_(aux) {
  // Only the ring type is checked here; the pools are stored as given, and each prime count is
  // checked later, on every call that takes an NPInfo.
  CheckRingType("ParameterBasis", ring.type);
}

template <typename T>
void ParameterBasis<T>::AssertValidNP(const NPInfo& np) const {
  // Pool sizes compared in 64 bits: a pool never exceeds 2^31 primes, but the
  // comparison should not depend on that.
  auto in_pool = [](int count, const std::vector<T>& pool) {
    return count >= 0 && static_cast<uint64_t>(count) <= pool.size();
  };
  if (!in_pool(np.num_main, main_primes_)) Fail("Invalid number of main primes");
  if (!in_pool(np.num_ter, terminal_primes_)) Fail("Invalid number of terminal primes");
  if (!in_pool(np.num_aux, aux_primes_)) Fail("Invalid number of aux primes (np)");
}

template <typename T>
std::vector<T> ParameterBasis<T>::GetPrimeVector(const NPInfo& np) const {
  AssertValidNP(np);
  std::vector<T> primes;
  primes.reserve(static_cast<size_t>(np.GetNumTotal()));
  // Terminal primes are added from the highest used index down: with num_ter = 2 the list starts
  // terminal_primes_[1], terminal_primes_[0], then the main primes.
  for (int i = np.num_ter - 1; i >= 0; --i) primes.push_back(terminal_primes_[i]);
  primes.insert(primes.end(), main_primes_.begin(), main_primes_.begin() + np.num_main);
  primes.insert(primes.end(), aux_primes_.begin(), aux_primes_.begin() + np.num_aux);
  return primes;
}

template class ParameterBasis<uint32_t>;
template class ParameterBasis<uint64_t>;

}  // namespace talvorn
