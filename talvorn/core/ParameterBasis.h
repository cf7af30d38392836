// Ring identity and the prime pools that containers share with their
// parameter set, with the one limb order of every RNS buffer.
#pragma once

#include <compare>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "talvorn/core/NPInfo.h"

namespace talvorn {

// kStandard: Z[X]/(X^N + 1), N/2 complex slots, Galois exponents mod 2N.
// kConjugateInvariant: the conjugate-invariant ring of degree N, N real
// slots, Galois exponents mod 4N.
enum RingType : int32_t {
  kStandard = 0,
  kConjugateInvariant = 1,
};

// Ordered by type first, then degree, both compared as signed integers.
struct RingId {
  RingType type;
  int32_t degree;

  bool operator==(const RingId& other) const = default;
  std::strong_ordering operator<=>(const RingId& other) const {
    if (auto c = static_cast<int32_t>(type) <=> static_cast<int32_t>(other.type); c != 0) {
      return c;
    }
    return degree <=> other.degree;
  }
};

// A ring type other than the two above fails with "<operation>: ring type
// <type> is neither kStandard (0) nor kConjugateInvariant (1)".
void CheckRingType(const char* operation, RingType type);

// The immutable ring and prime pools of a parameter set. Created once by the
// parameter set and shared (shared_ptr to const) with containers, so it may
// outlive the parameter set. Safe to read from any number of threads.
template <typename T>
class ParameterBasis {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  // Note the pool order main, terminal, aux. ring.type must be one of the
  // two ring types (CheckRingType).
  ParameterBasis(RingId ring, const std::vector<T>& main, const std::vector<T>& terminal,
                 const std::vector<T>& aux);

  RingId Ring() const { return ring_; }
  const std::vector<T>& MainPrimes() const { return main_primes_; }
  const std::vector<T>& TerminalPrimes() const { return terminal_primes_; }
  const std::vector<T>& AuxPrimes() const { return aux_primes_; }

  // Each count within 0..pool size, checked main, terminal, aux.
  void AssertValidNP(const NPInfo& np) const;

  // The primes of np in limb order: used terminal primes from the highest
  // index down, then used main primes, then used aux primes, in pool order.
  // Limb i of every polynomial over np belongs to entry i.
  std::vector<T> GetPrimeVector(const NPInfo& np) const;

 private:
  RingId ring_;
  std::vector<T> main_primes_;
  std::vector<T> terminal_primes_;
  std::vector<T> aux_primes_;
};

extern template class ParameterBasis<uint32_t>;
extern template class ParameterBasis<uint64_t>;

}  // namespace talvorn
