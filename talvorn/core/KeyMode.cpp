#include "talvorn/core/KeyMode.h"

namespace talvorn {

KeyMode& AmbientKeyMode() {
  thread_local KeyMode ambient = kAmbient;
  return ambient;
}

}  // namespace talvorn
