// The library's single failure routine: every violated precondition ends the
// process here.
#pragma once

#include <string>
#if defined(TALVORN_FUZZ_THROWING_FAIL)
#include <utility>
#endif

namespace talvorn {

// Writes "ERROR: " + message + "\n" to standard error, flushes standard output
// and standard error and ends the process with exit status 1. Neither static
// destructors nor atexit handlers run, so a call from one thread ends the
// process cleanly while other threads are still inside the library. Callers
// build the whole message first.
[[noreturn]] void Fail(const std::string& message);

#if defined(TALVORN_FUZZ_THROWING_FAIL)
// Only in the AFL++ build of the fuzz harnesses (fuzz/CMakeLists.txt defines
// the macro; the library as built otherwise has neither of these): while
// ThrowRefusalsFromFail is on, Fail throws a FailRefusal with its message
// and writes nothing, so that a harness's persistent loop goes on to the
// next input instead of ending the process. FailRefusal derives from no
// standard exception: only a catch (...) sees it on its way out.
class FailRefusal {
 public:
  explicit FailRefusal(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Off when the process starts. Any thread may call it.
void ThrowRefusalsFromFail(bool on);
#endif

}  // namespace talvorn
