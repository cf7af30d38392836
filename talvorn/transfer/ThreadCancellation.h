// Thread cancellation held off over the file helpers' calls. Not installed.
#pragma once

#include <pthread.h>

namespace talvorn::transfer_internal {

// While it lives, a pthread_cancel of the calling thread waits: the call it
// covers runs to its end (its claims given back, its descriptors closed,
// its result made) and the cancel acts at the thread's next cancellation
// point after it, as the thread's own cancel type has it.
class CancellationDeferred {
 public:
  CancellationDeferred() { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
  ~CancellationDeferred() { (void)pthread_setcancelstate(state_, nullptr); }
  CancellationDeferred(const CancellationDeferred&) = delete;
  CancellationDeferred& operator=(const CancellationDeferred&) = delete;

 private:
  int state_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace talvorn::transfer_internal
