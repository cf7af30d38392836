#include "talvorn/core/Fail.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace talvorn {

void Fail(const std::string& message) {
  std::cerr << "ERROR: " << message << '\n' << std::flush;
  std::cout.flush();
  std::fflush(nullptr);
  // Other threads may still be inside the library: running static destructors
  // (the transform and prime-table caches) under them crashes, so the process
  // ends without static destructors or atexit handlers.
  std::_Exit(1);
}

}  // namespace talvorn
