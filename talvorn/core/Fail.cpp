#include "talvorn/core/Fail.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(TALVORN_FUZZ_THROWING_FAIL)
#include <atomic>
#endif

namespace talvorn {

#if defined(TALVORN_FUZZ_THROWING_FAIL)
namespace {
std::atomic<bool> g_refusals_throw{false};
}  // namespace

void ThrowRefusalsFromFail(bool on) { g_refusals_throw.store(on, std::memory_order_relaxed); }
#endif

void Fail(const std::string& message) {
#if defined(TALVORN_FUZZ_THROWING_FAIL)
  if (g_refusals_throw.load(std::memory_order_relaxed)) throw FailRefusal(message);
#endif
  std::cerr << "ERROR: " << message << '\n' << std::flush;
  std::cout.flush();
  std::fflush(nullptr);
  // Other threads may still be inside the library: running static destructors
  // (the transform and prime-table caches) under them crashes, so the process
  // ends without static destructors or atexit handlers.
  std::_Exit(1);
}

}  // namespace talvorn
