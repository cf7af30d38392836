// The library's single failure routine: every violated precondition ends the
// process here.
#pragma once

#include <string>

namespace talvorn {

// Writes "ERROR: " + message + "\n" to standard error, flushes it and ends the
// process with exit status 1 (std::exit: handlers registered with atexit run,
// destructors of stack objects do not). Callers build the whole message first.
[[noreturn]] void Fail(const std::string& message);

}  // namespace talvorn
