#include "talvorn/prng/ParallelChunks.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "talvorn/prng/ParallelChunksInternal.h"
#include "tests/support/CpuAffinity.h"
#include "tests/support/FloatEnvironments.h"

namespace talvorn::prng {
namespace {

using talvorn::testing::FirstCpus;
using talvorn::testing::OnCpus;

// Records which thread ran each chunk, in the order each thread ran them, and
// counts the threads started through Starter().
class ChunkLog {
 public:
  std::function<void(int32_t)> Fn() {
    return [this](int32_t i) {
      std::lock_guard<std::mutex> lock(mutex_);
      by_thread_[std::this_thread::get_id()].push_back(i);
    };
  }

  // Starts threads normally until `refuse_from` have started, then refuses.
  ThreadStarter Starter(int refuse_from = 1 << 30) {
    return [this, refuse_from](std::function<void()> work) {
      if (started_ >= refuse_from) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++started_;
      return std::thread(std::move(work));
    };
  }

  int Started() const { return started_; }
  const std::map<std::thread::id, std::vector<int32_t>>& ByThread() const { return by_thread_; }

  // The chunks each thread ran, the calling thread's under `caller`.
  std::vector<std::vector<int32_t>> Ranges(std::vector<int32_t>* caller) const {
    std::vector<std::vector<int32_t>> ranges;
    for (const auto& [id, chunks] : by_thread_) {
      if (id == std::this_thread::get_id()) {
        *caller = chunks;
      } else {
        ranges.push_back(chunks);
      }
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::vector<int32_t>> by_thread_;
  std::atomic<int> started_{0};
};

std::vector<int32_t> Iota(int32_t begin, int32_t end) {
  std::vector<int32_t> v;
  for (int32_t i = begin; i < end; ++i) v.push_back(i);
  return v;
}

TEST(ForEachChunkParallelTest, SplitsIntoContiguousRanges) {
  using Ranges = std::vector<std::vector<int32_t>>;
  struct Case {
    int32_t count;
    int32_t hardware_threads;
    Ranges workers;  // sorted by first chunk
    std::vector<int32_t> caller;
  } cases[] = {
      // per = 2: [0, 2), [2, 4), [4, 5); the fourth range is empty.
      {5, 4, {{0, 1}, {2, 3}, {4}}, {}},
      {12, 5, {Iota(0, 3), Iota(3, 6), Iota(6, 9), Iota(9, 12)}, {}},
      {9, 4, {Iota(0, 3), Iota(3, 6), Iota(6, 9)}, {}},
      {3, 8, {{0}, {1}, {2}}, {}},
      // One worker, or a report of 0, runs every chunk here in order.
      {7, 1, {}, Iota(0, 7)},
      {7, 0, {}, Iota(0, 7)},
      {7, -3, {}, Iota(0, 7)},
      {1, 8, {}, {0}},
      // Nothing to do starts nothing.
      {0, 8, {}, {}},
      {-4, 8, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " chunks, " << c.hardware_threads);
    ChunkLog log;
    ForEachChunkOnThreads(c.count, log.Fn(), c.hardware_threads, log.Starter());
    std::vector<int32_t> caller;
    EXPECT_EQ(log.Ranges(&caller), c.workers);
    EXPECT_EQ(caller, c.caller);
    EXPECT_EQ(log.Started(), static_cast<int>(c.workers.size()));
  }
}

// The system refuses a worker: the chunks not yet handed out run on the
// caller, each exactly once, and every started worker is joined.
TEST(ForEachChunkParallelTest, RefusedWorkerLeavesTheRestToTheCaller) {
  for (int refuse_from : {0, 1, 2, 3}) {
    SCOPED_TRACE(refuse_from);
    ChunkLog log;
    ForEachChunkOnThreads(10, log.Fn(), 4, log.Starter(refuse_from));  // per = 3
    std::vector<int32_t> caller;
    std::vector<std::vector<int32_t>> workers = log.Ranges(&caller);
    EXPECT_EQ(log.Started(), refuse_from);
    EXPECT_EQ(caller, Iota(3 * refuse_from, 10));
    ASSERT_EQ(workers.size(), static_cast<size_t>(refuse_from));
    for (int t = 0; t < refuse_from; ++t) EXPECT_EQ(workers[t], Iota(3 * t, 3 * t + 3));
  }
}

TEST(ForEachChunkParallelTest, EveryChunkOnceOnTheMachine) {
  std::vector<std::atomic<int>> calls(1001);
  ForEachChunkParallel(1001, [&](int32_t i) { calls[i].fetch_add(1); });
  for (const auto& c : calls) ASSERT_EQ(c.load(), 1);
  ForEachChunkParallel(0, [](int32_t) { ADD_FAILURE() << "called"; });
  EXPECT_GE(HardwareThreads(), 1);
}

// The worker count follows the CPUs the thread may run on, not the machine's
// core count: on one CPU everything runs on the caller, on two at most two
// threads share the chunks.
TEST(ForEachChunkParallelTest, WorkersFollowTheAffinityMask) {
  for (int want : {1, 2}) {
    const std::vector<int> cpus = FirstCpus(want);
    SCOPED_TRACE(cpus.size());
    OnCpus(cpus, [&] {
      EXPECT_EQ(HardwareThreads(), static_cast<int32_t>(cpus.size()));
      std::mutex mutex;
      std::set<std::thread::id> threads;
      std::vector<std::atomic<int>> calls(64);
      ForEachChunkParallel(64, [&](int32_t i) {
        calls[i].fetch_add(1);
        const std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      });
      for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
      EXPECT_EQ(threads.size(), cpus.size());
      if (cpus.size() == 1) {
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
      }
    });
  }
}

// A worker takes its starter's floating-point environment: under every mode
// a caller may have set, each chunk, on a worker or on the calling thread,
// sees the default one, and the caller's is back after the call.
TEST(ForEachChunkParallelTest, ChunksRunInTheDefaultFloatEnvironment) {
  for (const talvorn::testing::FloatEnvironment& env :
       talvorn::testing::CallerFloatEnvironments()) {
    for (const int32_t threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << env.name << ", " << threads << " threads");
      const uint32_t callers = talvorn::testing::RunUnder(env, talvorn::testing::MxcsrControl);
      std::vector<uint32_t> seen(8, 0);
      std::set<std::thread::id> ids;
      std::mutex mutex;
      const uint32_t after = talvorn::testing::RunUnder(env, [&] {
        ForEachChunkOnThreads(
            8,
            [&](int32_t i) {
              seen[static_cast<size_t>(i)] = talvorn::testing::MxcsrControl();
              const std::lock_guard<std::mutex> lock(mutex);
              ids.insert(std::this_thread::get_id());
            },
            threads);
        return talvorn::testing::MxcsrControl();
      });
      EXPECT_EQ(seen, std::vector<uint32_t>(8, kMxcsrDefaultControl));
      EXPECT_EQ(after, callers);
      EXPECT_EQ(ids.size(), static_cast<size_t>(threads));
    }
  }
}

}  // namespace
}  // namespace talvorn::prng
