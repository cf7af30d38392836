// Evaluation-key generation of the key holder.
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/Fail.h"

namespace talvorn {

// Key generation (switching keys and the basic set) is not part of this
// build yet; asking for keys must not look like success.
template <typename T>
void UserInterface<T>::PrepareBasicEvks() {
  Fail("PrepareBasicEvks: evaluation-key generation is not available yet");
}

template void UserInterface<uint32_t>::PrepareBasicEvks();
template void UserInterface<uint64_t>::PrepareBasicEvks();

}  // namespace talvorn
