#include "talvorn/prng/ParallelChunks.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <vector>

#include "talvorn/prng/FloatEnvironmentInternal.h"
#include "talvorn/prng/ParallelChunksInternal.h"

namespace talvorn::prng {
namespace {

// Joins every started worker, in start order, however the scope is left: a
// joinable std::thread must never reach its destructor.
class JoinAll {
 public:
  explicit JoinAll(std::vector<std::thread>& workers) : workers_(workers) {}
  ~JoinAll() {
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

 private:
  std::vector<std::thread>& workers_;
};

void RunRange(const std::function<void(int32_t)>& fn, int32_t begin, int32_t end) {
  for (int32_t i = begin; i < end; ++i) fn(i);
}

}  // namespace

int32_t HardwareThreads() {
  // The mask may name more CPUs than the machine reports (hot-plug slots),
  // so the set grows until the kernel accepts its size.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return std::max(count, 1);
    if (errno != EINVAL) break;
  }
  const unsigned reported = std::thread::hardware_concurrency();
  if (reported == 0) return 1;
  return static_cast<int32_t>(std::min<unsigned>(reported, std::numeric_limits<int32_t>::max()));
}

void ForEachChunkOnThreads(int32_t count, const std::function<void(int32_t)>& fn,
                           int32_t hardware_threads, const ThreadStarter& start) {
  // A new thread takes its starter's floating-point environment: set the
  // default before any starts, for them and for the chunks run here.
  const DefaultFloatEnvironmentScope default_environment;
  int32_t threads = std::min(std::max(hardware_threads, 1), count);
  if (threads <= 1) {
    RunRange(fn, 0, count);
    return;
  }
  const int64_t per = (int64_t{count} + threads - 1) / threads;
  std::vector<std::thread> workers;
  workers.reserve(threads);
  JoinAll join_all(workers);
  for (int32_t t = 0; t < threads; ++t) {
    const int64_t begin = t * per;
    const int64_t end = std::min<int64_t>(begin + per, count);
    if (end <= begin) break;
    const auto b = static_cast<int32_t>(begin), e = static_cast<int32_t>(end);
    std::function<void()> work = [&fn, b, e] { RunRange(fn, b, e); };
    try {
      workers.push_back(start ? start(std::move(work)) : std::thread(std::move(work)));
    } catch (const std::exception&) {
      // No further worker: this and every later range run here.
      RunRange(fn, b, count);
      break;
    }
  }
}

void ForEachChunkParallel(int32_t count, const std::function<void(int32_t)>& fn) {
  ForEachChunkOnThreads(count, fn, HardwareThreads());
}

}  // namespace talvorn::prng
