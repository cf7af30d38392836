// Table spaces: the memory spaces that hold a parameter set's precomputed
// prime arrays. This library has one space, 0, in host memory.
#pragma once

#include <cstddef>
#include <vector>

namespace talvorn {

// The prime arrays of one table space. Entry 0 of each list is null; entry i
// (1 <= i <= number of Q primes) is a block holding the first i Q primes in
// limb order followed by every aux prime (inv_primes: their Montgomery
// inverses, signed words). Blocks come from PrimeTableAlloc and are released
// with PrimeTableFree by their owning parameter set.
struct PrimeTables {
  std::vector<void*> primes;
  std::vector<void*> inv_primes;
};

// Number of table spaces (1) and the current one (0).
int PrimeTableSpaceCount();
int PrimeTableSpace();

// A new block of `bytes` bytes holding a copy of `data`; throws
// std::bad_alloc when memory is exhausted. The space selects where the block
// lives; every space is host memory here. Stateless and thread-safe.
void* PrimeTableAlloc(int space, const void* data, size_t bytes);

// Releases a block from PrimeTableAlloc of the same space; null does nothing.
void PrimeTableFree(int space, void* p);

}  // namespace talvorn
