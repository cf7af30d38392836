// The worker spread of the key-map and directory functions.
#include <exception>
#include <vector>

#include "talvorn/prng/ParallelChunks.h"
#include "talvorn/transfer/TransferInternal.h"

namespace talvorn::transfer_internal {

// Runs fn once for each index in [0, count) across the worker chunks. Each index writes only its
// own failure slot, so the workers share no lock.
void ForEachEntryInParallel(size_t count, const std::function<void(size_t)>& fn) {
  std::vector<std::exception_ptr> failures(count);
  prng::ForEachChunkParallel(static_cast<int32_t>(count), [&](int32_t i) {
    const auto entry = static_cast<size_t>(i);
    try {
      fn(entry);
    } catch (...) {
      failures[entry] = std::current_exception();
    }
  });
  // Failures are read after the parallel loop returns, in index order. Only the lowest failing
  // index is rethrown: if entries 2 and 5 throw, entry 2's exception surfaces and entry 5's is
  // dropped.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace talvorn::transfer_internal
