// Test seam of the table storage: a probe run before every allocation, so a
// test can make a table build fail part-way. Not installed.
#pragma once

#include <cstddef>

namespace talvorn::internal {

// Called with the block size before each PrimeTableAlloc allocates; it may
// throw, and the exception leaves PrimeTableAlloc. Null (the default) runs
// nothing. Set it only while no other thread allocates tables.
using PrimeTableAllocProbe = void (*)(size_t bytes);
void SetPrimeTableAllocProbe(PrimeTableAllocProbe probe);

}  // namespace talvorn::internal
