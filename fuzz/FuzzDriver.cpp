// main of every fuzz harness: one input under afl-fuzz, or a replay of many
// inputs in child processes.
#include "fuzz/FuzzDriver.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cereal/details/helpers.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <sstream>

// The allocation limit, enforced by the replaced operators new; SIZE_MAX
// outside RunOne. Under AddressSanitizer its allocator keeps a fixed limit
// instead (ASAN_OPTIONS=max_allocation_size_mb, set by fuzz/run) and the
// operators stay its own.
namespace {
size_t g_allocation_limit = SIZE_MAX;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
namespace {
void* CheckedAllocate(size_t n) {
  if (n > g_allocation_limit) {
    std::fprintf(stderr, "fuzz: allocation of %zu bytes above the limit of %zu\n", n,
                 g_allocation_limit);
    std::abort();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(size_t n) { return CheckedAllocate(n); }
void* operator new[](size_t n) { return CheckedAllocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

using talvorn::fuzz::FuzzTarget;

// One input to the receiver; the refusals that are its normal outcome end
// here or, through an exiting Fail, end the process with status 1.
void RunOne(const FuzzTarget& target, const std::string& bytes) {
  g_allocation_limit = talvorn::fuzz::AllocationLimit(bytes.size());
  try {
    target(bytes);
  } catch (const cereal::Exception&) {
    // A binary body shorter than its record.
#if defined(TALVORN_FUZZ_THROWING_FAIL)
  } catch (const talvorn::FailRefusal&) {
    // Fail, while it throws.
#endif
  }
  g_allocation_limit = SIZE_MAX;
}

bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Seconds an input may run in replay before it counts as a hang: afl-fuzz's
// own limit (fuzz/run's -t 2000) in the AFL++ build, more under the
// sanitizers, which run several times slower.
#if defined(TALVORN_FUZZ_AFL)
constexpr unsigned kReplaySeconds = 2;
#else
constexpr unsigned kReplaySeconds = 10;
#endif

int Replay(const FuzzTarget& target, int count, char** paths) {
  int accepted = 0, refused = 0, findings = 0;
  for (int i = 0; i < count; ++i) {
    std::string bytes;
    if (!ReadFile(paths[i], bytes)) {
      std::fprintf(stderr, "fuzz: cannot read %s\n", paths[i]);
      return 2;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      // The child's refusals go to /dev/null: only findings are reported.
      if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(3);
      alarm(kReplaySeconds);
      RunOne(target, bytes);
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
      std::perror("waitpid");
      return 2;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++accepted;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
      ++refused;
    } else {
      ++findings;
      if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        std::fprintf(stderr, "fuzz: %s: %s (signal %d)\n", paths[i],
                     sig == SIGALRM ? "hang" : strsignal(sig), sig);
      } else {
        std::fprintf(stderr, "fuzz: %s: exit status %d\n", paths[i], WEXITSTATUS(status));
      }
    }
  }
  std::printf("replayed %d inputs: %d accepted, %d refused, %d findings\n", count, accepted,
              refused, findings);
  return findings == 0 ? 0 : 1;
}

// The input of a run outside afl-fuzz's shared memory: FILE or standard
// input.
bool ReadInput(int argc, char** argv, std::string& bytes) {
  if (argc >= 2) {
    if (ReadFile(argv[1], bytes)) return true;
    std::fprintf(stderr, "fuzz: cannot read %s\n", argv[1]);
    return false;
  }
  std::ostringstream all;
  all << std::cin.rdbuf();
  bytes = all.str();
  return true;
}

}  // namespace

#if defined(TALVORN_FUZZ_THROWING_FAIL)
namespace {

std::terminate_handler g_default_terminate = nullptr;

// A thrown refusal that reaches std::terminate (a noexcept frame, the end of
// a thread) ends the process as an exiting Fail would have at the throw;
// anything else goes to the default handler, which reports it and aborts.
[[noreturn]] void TerminateOnRefusal() {
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const talvorn::FailRefusal&) {
      std::_Exit(1);
    } catch (...) {
    }
  }
  if (g_default_terminate != nullptr) g_default_terminate();
  std::abort();
}

// From here on Fail throws its refusals: only for inputs from afl-fuzz.
void ThrowRefusals() {
  if (g_default_terminate != nullptr) return;
  g_default_terminate = std::set_terminate(TerminateOnRefusal);
  talvorn::ThrowRefusalsFromFail(true);
}

}  // namespace
#endif

#if defined(TALVORN_FUZZ_AFL)
// AFL++'s runtime. afl-fuzz finds the two markers in the binary and then
// starts the fork server where __afl_manual_init is called (after the set
// is built) and runs inputs in the persistent loop; an input that ends the
// process costs one fork from that point, which is why refusals throw there.
extern "C" {
void __afl_manual_init();
int __afl_persistent_loop(unsigned int max_count);
extern unsigned char* __afl_fuzz_ptr;
extern unsigned int* __afl_fuzz_len;
}
__attribute__((used)) static const char kAflPersistentMarker[] = "##SIG_AFL_PERSISTENT##";
__attribute__((used)) static const char kAflDeferredMarker[] = "##SIG_AFL_DEFER_FORKSRV##";
#endif

int main(int argc, char** argv) {
  const FuzzTarget target = talvorn::fuzz::MakeFuzzTarget();
  if (argc >= 2 && std::strcmp(argv[1], "--replay") == 0) {
    return Replay(target, argc - 2, argv + 2);
  }
#if defined(TALVORN_FUZZ_AFL)
  __afl_manual_init();
  std::string bytes;
  while (__afl_persistent_loop(10000)) {
    if (__afl_fuzz_ptr != nullptr) {
      ThrowRefusals();
      bytes.assign(reinterpret_cast<const char*>(__afl_fuzz_ptr), *__afl_fuzz_len);
    } else if (!ReadInput(argc, argv, bytes)) {
      return 2;
    }
    RunOne(target, bytes);
  }
  return 0;
#else
  std::string bytes;
  if (!ReadInput(argc, argv, bytes)) return 2;
  RunOne(target, bytes);
  return 0;
#endif
}
