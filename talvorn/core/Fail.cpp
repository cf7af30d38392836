#include "talvorn/core/Fail.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace talvorn {

void Fail(const std::string& message) {
  std::cerr << "ERROR: " << message << '\n' << std::flush;
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace talvorn
