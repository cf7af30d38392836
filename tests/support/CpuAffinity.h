// Running a test's body as a process started under taskset would: on a new
// thread allowed on a few CPUs only, the test process keeping its own mask.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <thread>
#include <vector>

namespace talvorn::testing {

// The first `count` CPUs of the calling thread's affinity mask (fewer when it
// has fewer).
inline std::vector<int> FirstCpus(int count) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < count; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs body on a new thread allowed on `cpus` only.
inline void OnCpus(const std::vector<int>& cpus, const std::function<void()>& body) {
  std::thread worker([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : cpus) CPU_SET(cpu, &mask);
    ASSERT_EQ(sched_setaffinity(0, sizeof(mask), &mask), 0);
    body();
  });
  worker.join();
}

}  // namespace talvorn::testing
