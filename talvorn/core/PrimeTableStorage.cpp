/*
 * Allocates prime-table blocks in host memory, with one space numbered 0, and copies the caller's
 * bytes into each new block. An optional test probe is read with acquire ordering before each
 * allocation and may throw to fail a build partway.
 */
#include "talvorn/core/PrimeTableStorage.h"

#include <atomic>
#include <cstring>
#include <new>

#include "talvorn/core/PrimeTableStorageInternal.h"

namespace talvorn {
namespace {

std::atomic<internal::PrimeTableAllocProbe> g_alloc_probe{nullptr};

}  // namespace

int PrimeTableSpaceCount() { return 1; }

int PrimeTableSpace() { return 0; }

void* PrimeTableAlloc(int /*space*/, const void* data, size_t bytes) {
  if (auto probe = g_alloc_probe.load(std::memory_order_acquire)) probe(bytes);
  void* block = ::operator new(bytes);
  // With zero bytes nothing is copied, so data is not read.
  if (bytes > 0) std::memcpy(block, data, bytes);
  return block;
}

void PrimeTableFree(int /*space*/, void* p) { ::operator delete(p); }

namespace internal {

void SetPrimeTableAllocProbe(PrimeTableAllocProbe probe) {
  g_alloc_probe.store(probe, std::memory_order_release);
}

}  // namespace internal
}  // namespace talvorn
