#include "talvorn/prng/ParallelChunks.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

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
  unsigned reported = std::thread::hardware_concurrency();
  if (reported == 0) return 1;
  return static_cast<int32_t>(
      std::min<unsigned>(reported, std::numeric_limits<int32_t>::max()));
}

void ForEachChunkOnThreads(int32_t count, const std::function<void(int32_t)>& fn,
                           int32_t hardware_threads, const ThreadStarter& start) {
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
