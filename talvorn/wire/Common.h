// What every transport record relies on: the parameter-set identifier, the
// seed-or-full form of a uniform polynomial A, and the shape check of a
// received word vector.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "talvorn/arith/ClientOps.h"
#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/prng/RejectionSample.h"

namespace talvorn {

// The 32-bit fingerprint of a parameter set that every record carries in its
// `id`: FNV-1a (offset basis 0x811C9DC5, prime 0x01000193) over these values,
// each least significant byte first, signed ones in two's complement:
//
//   #   value                                     bytes
//   1   log_degree_                               4
//   2   GetRingType()                             4
//   3   default_num_digits_                       4
//   4   default_num_aux_                          4
//   5   base_scale_ (IEEE-754 binary64 bits)      8
//   6   MaxResidualLevel()                        4
//   7   max_level_                                4
//   8   GetMaxKeySwitchAux()                      4
//   9   IsLevelSpecificKS()                       1 (0 or 1)
//   10  Hamming weight of the residual secret     4
//   11  Hamming weight of the sparse companion    4
//   12  main_primes_, pool order                  W each (4 for u32, 8 for u64)
//   13  terminal_primes_, pool order              W each
//   14  aux_primes_, pool order                   W each
//   15  level_configs_: main, terminal per level   4 + 4 each
//   16  additional_base_: main, terminal          4 + 4
//
// No list length is hashed, so sets whose lists split differently can
// collide: a consistency check between peers, not a cryptographic binding.
// The secrets' budgets (max_log_pq) are not hashed. The evaluator computes
// the same function.
template <typename T>
uint32_t ParameterSetId(const Parameter<T>& p);

// The A polynomial of a ciphertext or key digit as transported: its seed, or
// its full words in limb order (rows x N), exactly one of the two on the
// sending side. On receipt a present seed decides and `full` is ignored.
// WordVector is the record's own vector; the send and receive functions use
// records whose words stay where they are (WireWordsInternal.h).
template <typename T, typename WordVector = HostVector<T>>
struct AxWire {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

  std::optional<prng::SeedInfo> seed;
  WordVector full;

  bool operator==(const AxWire& other) const = default;
};

// A and its seed as a live object holds them: with a seed only the seed is
// taken (A's words are not read), else every word of A. No seed and an empty
// A fails with "SaveAxOrSeed: exactly one of seed or full ax must be set".
template <typename T>
AxWire<T> SaveAxOrSeed(const DeviceVector<T>& a, const std::optional<prng::SeedInfo>& seed);

// Fills a live object's A from a received part and clears its seed. A seed is
// expanded with ops.SampleSeededPolynomial into rows x cols words, row r
// uniform modulo primes[r] (primes holds at least rows entries; only its
// emptiness is tested): no primes, rows < 1 or cols < 1 fail with
// "LoadAxOrSeed: invalid shape for seed expansion". Full words must number
// rows x cols ("LoadAxOrSeed: ax: size doesn't match np") and are copied.
// The device form serves ciphertexts and key rows, the host form the
// sparse-to-dense key.
template <typename T>
void LoadAxOrSeed(DeviceVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T>& wire, const ClientOps<T>& ops, const std::vector<T>& primes,
                  int rows, int cols);
template <typename T>
void LoadAxOrSeed(HostVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T>& wire, const ClientOps<T>& ops, const std::vector<T>& primes,
                  int rows, int cols);

// Returns only when v holds exactly rows x cols words (the product taken in
// 64 bits); else fails with label + ": size doesn't match np".
template <typename T>
void AssertExpectedSize(const HostVector<T>& v, int rows, int cols, const char* label);

#define TALVORN_WIRE_COMMON_EXTERN(T)                                                    \
  extern template uint32_t ParameterSetId<T>(const Parameter<T>&);                       \
  extern template struct AxWire<T>;                                                      \
  extern template AxWire<T> SaveAxOrSeed<T>(const DeviceVector<T>&,                      \
                                            const std::optional<prng::SeedInfo>&);       \
  extern template void LoadAxOrSeed<T>(DeviceVector<T>&, std::optional<prng::SeedInfo>&, \
                                       const AxWire<T>&, const ClientOps<T>&,            \
                                       const std::vector<T>&, int, int);                 \
  extern template void LoadAxOrSeed<T>(HostVector<T>&, std::optional<prng::SeedInfo>&,   \
                                       const AxWire<T>&, const ClientOps<T>&,            \
                                       const std::vector<T>&, int, int);                 \
  extern template void AssertExpectedSize<T>(const HostVector<T>&, int, int, const char*);

TALVORN_WIRE_COMMON_EXTERN(uint32_t)
TALVORN_WIRE_COMMON_EXTERN(uint64_t)

#undef TALVORN_WIRE_COMMON_EXTERN

}  // namespace talvorn
