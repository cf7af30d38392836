/*
 * Move assignment and Reset of the owning descriptor: -1 marks an empty holder, which Reset leaves
 * unclosed.
 */
#include "talvorn/transfer/FileDescriptor.h"

#include <unistd.h>

#include <utility>

namespace talvorn::transfer_internal {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace talvorn::transfer_internal
