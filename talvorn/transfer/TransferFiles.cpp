// Files and directories of envelopes: atomic writes, whole-file reads and
// the directory receiver.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"

namespace talvorn {
namespace {

constexpr const char* kTemporaryMarker = ".talvorn-tmp.";

// Distinguishes the temporary files of concurrent writers in one process.
std::atomic<uint64_t> g_temporary_counter{0};

std::string TemporaryPathFor(const std::filesystem::path& target, int attempt) {
  const uint64_t count = g_temporary_counter.fetch_add(1, std::memory_order_relaxed);
  const uint64_t clock =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string name =
      fmt::format(".{}{}{:x}-{:x}-{:x}", target.filename().string(), kTemporaryMarker,
                  static_cast<unsigned>(getpid()), count, clock + static_cast<uint64_t>(attempt));
  return (target.parent_path() / name).string();
}

// Writes all of [data, data + size) to fd; false on an error.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const size_t chunk = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
    const ssize_t written = ::write(fd, data, chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Reads fd to its end into out; false on an error. The bytes pass through a
// block that stays in the cache and are appended, so the string's memory is
// written once, never zero-filled before the read.
bool ReadAll(int fd, std::string& out) {
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<size_t>(info.st_size));
  }
  constexpr size_t kBlockBytes = size_t{1} << 18;
  const std::unique_ptr<char[]> block(new char[kBlockBytes]);
  for (;;) {
    const ssize_t got = ::read(fd, block.get(), kBlockBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    out.append(block.get(), static_cast<size_t>(got));
  }
  return true;
}

// Reads one listed entry: false when it is to be skipped (vanished, not a
// regular file, or replaced by one that is not). Fails like
// ReadBytesFromFile when it exists but cannot be opened or read.
bool ReadListedFile(const std::filesystem::path& path, std::string& content, dev_t& device,
                    ino_t& inode) {
  const std::string name = path.string();
  struct stat info;
  if (::lstat(name.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    Fail("ReadBytesFromFile: cannot open " + name);
  }
  if (!S_ISREG(info.st_mode) || transfer_internal::IsTemporaryFileName(path.filename().string())) {
    return false;
  }
  // No symlink is followed and no FIFO can block the open, should the entry
  // have been replaced since the lstat.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return false;
    Fail("ReadBytesFromFile: cannot open " + name);
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  const bool ok = ReadAll(fd, content);
  ::close(fd);
  if (!ok) {
    Fail("ReadBytesFromFile: read failed for " + name);
  }
  device = info.st_dev;
  inode = info.st_ino;
  return true;
}

}  // namespace

namespace transfer_internal {

bool IsTemporaryFileName(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.find(kTemporaryMarker) != std::string::npos;
}

std::vector<std::string> ReceiveListedFiles(const std::vector<std::filesystem::path>& paths) {
  struct Taken {
    const std::filesystem::path* path;
    dev_t device;
    ino_t inode;
  };
  std::vector<std::string> contents;
  std::vector<Taken> taken;
  for (const std::filesystem::path& path : paths) {
    std::string content;
    dev_t device = 0;
    ino_t inode = 0;
    if (ReadListedFile(path, content, device, inode)) {
      contents.push_back(std::move(content));
      taken.push_back({&path, device, inode});
    }
  }
  // Every entry is read: only now does anything leave the directory. A file
  // renamed over a read one since is new content for a later call.
  for (const Taken& entry : taken) {
    struct stat info;
    if (::lstat(entry.path->c_str(), &info) != 0) continue;
    if (info.st_dev != entry.device || info.st_ino != entry.inode) continue;
    std::filesystem::remove(*entry.path);
  }
  return contents;
}

}  // namespace transfer_internal

void WriteBytesToFile(const std::string& path, const std::string& bytes) {
  const std::filesystem::path target(path);
  if (target.filename().empty()) {
    Fail("WriteBytesToFile: cannot open " + path);
  }
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = TemporaryPathFor(target, attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Fail("WriteBytesToFile: cannot open " + path);
  }
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  // The data is on the device before the rename makes it visible, so a crash
  // leaves the old file or the new one, not an empty one. A file system
  // without fsync (EINVAL) has nothing to flush.
  ok = ok && (::fsync(fd) == 0 || errno == EINVAL);
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    Fail("WriteBytesToFile: write failed for " + path);
  }
}

std::string ReadBytesFromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail("ReadBytesFromFile: cannot open " + path);
  }
  std::string content;
  const bool ok = ReadAll(fd, content);
  ::close(fd);
  if (!ok) {
    Fail("ReadBytesFromFile: read failed for " + path);
  }
  return content;
}

std::vector<std::string> ReceiveFilesFromDir(const std::string& dir) {
  std::vector<std::filesystem::path> paths;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
    paths.push_back(entry.path());
  }
  return transfer_internal::ReceiveListedFiles(paths);
}

}  // namespace talvorn
