// Helpers shared by the container sources and their tests; not installed.
#pragma once

#include <cstdint>

#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/NPInfo.h"

namespace talvorn::detail {

// np.GetNumTotal() x words_per_limb, summed and multiplied in 64 bits. A
// product above 2^31 - 1 fails with "{operation}: {limbs} primes x {words}
// words per prime exceed 2147483647 words". Counts must be non-negative.
int CheckedWordCount(const NPInfo& np, int64_t words_per_limb, const char* operation);

// Whether np.GetNumTotal() x words_per_limb, formed in 64 bits, equals size.
bool WordCountIs(const NPInfo& np, int64_t words_per_limb, int size);

// Overwrites every element of v's storage (its whole capacity, not only its
// size) with zeros in a way the compiler keeps. v's size is unchanged.
template <typename T>
void WipeStorage(DeviceVector<T>& v);

extern template void WipeStorage(DeviceVector<uint32_t>&);
extern template void WipeStorage(DeviceVector<uint64_t>&);

}  // namespace talvorn::detail
