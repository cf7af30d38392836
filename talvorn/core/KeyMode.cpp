/*
 * Holds each thread's ambient key mode and the range check applied to key-mode values.
 */
#include "talvorn/core/KeyMode.h"

#include <fmt/format.h>

#include "talvorn/core/Fail.h"

namespace talvorn {

KeyMode& AmbientKeyMode() {
  thread_local KeyMode ambient = kAmbient;
  return ambient;
}

void CheckKeyMode(std::string_view what, KeyMode mode) {
  if (mode != kAmbient && mode != kPreferDefaultKey && mode != kLevelSpecific) {
    // The mode is printed as its integer, so an out-of-range value 7 reads "<what> 7 is not ...".
    Fail(fmt::format("{} {} is not kAmbient (0), kPreferDefaultKey (1) or kLevelSpecific (2)", what,
                     static_cast<int32_t>(mode)));
  }
}

}  // namespace talvorn
