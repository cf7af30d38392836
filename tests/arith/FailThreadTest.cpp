// Fail while another thread is inside the library: the process still ends
// with the one "ERROR: ..." line and status 1, never with a crash in the
// shared caches that other thread is reading.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "talvorn/arith/NTT.h"
#include "talvorn/arith/NTTInternal.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"

namespace talvorn {
namespace {

// Transforms one limb over each prime in turn, so each step also builds and
// caches that prime's record; returns only when the process ends.
void TransformForever(const std::vector<uint64_t>& primes, int n, std::atomic<int>& started) {
  std::vector<uint64_t> limb(n, 1);
  for (size_t i = 0;; ++i) {
    const uint64_t q = primes[i % primes.size()];
    cpu_ntt::NttOneLimb(limb.data(), cpu_ntt::CachedTwiddles(q, n), n, false);
    for (auto& v : limb) v %= primes[(i + 1) % primes.size()];
    if (i == 0) started.fetch_add(1, std::memory_order_release);
  }
}

// The main thread makes a refused call while workers run transforms.
void RefuseWhileTransforming(const Parameter<uint64_t>& param, const std::vector<uint64_t>& primes,
                             int workers) {
  std::atomic<int> started{0};
  for (int i = 0; i < workers; ++i) {
    std::thread([&primes, &started] { TransformForever(primes, 16, started); }).detach();
  }
  while (started.load(std::memory_order_acquire) < workers) std::this_thread::yield();
  const NTTHandler<uint64_t> handler(param);
  const NPInfo np = param.LevelToNP(param.max_level_, 0);
  std::vector<uint64_t> small(param.degree_);
  DvView<uint64_t> dst(small.data(), param.degree_, 0);
  handler.NTT(dst, np, DvConstView<uint64_t>(dst), false);
}

// An exit that runs static destructors frees the record cache under the
// workers: that crashed (SIGSEGV, heap corruption) in most of these runs.
TEST(FailDeathTest, EndsCleanlyWhileOtherThreadsTransform) {
  const Parameter<uint64_t> param = testing::MakeTinyParameter<uint64_t>();
  const std::vector<uint64_t> primes = testing::FindNttPrimes(50, 32, 4000);
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    EXPECT_FAIL(RefuseWhileTransforming(param, primes, 2), "NTT: invalid dst size");
  }
}

}  // namespace
}  // namespace talvorn
