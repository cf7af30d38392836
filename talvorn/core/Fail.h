// The library's single failure routine: every violated precondition ends the
// process here.
#pragma once

#include <string>

namespace talvorn {

// Writes "ERROR: " + message + "\n" to standard error, flushes standard output
// and standard error and ends the process with exit status 1. Neither static
// destructors nor atexit handlers run, so a call from one thread ends the
// process cleanly while other threads are still inside the library. Callers
// build the whole message first.
[[noreturn]] void Fail(const std::string& message);

}  // namespace talvorn
