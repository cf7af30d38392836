// Files and directories of envelopes: atomic writes, whole-file reads and
// the directory receiver.
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"

namespace talvorn {
namespace {

using transfer_internal::ForEachEntryInParallel;
using transfer_internal::ListedFile;

constexpr const char* kTemporaryMarker = ".talvorn-tmp.";
constexpr const char* kClaimMarker = ".talvorn-claim.";

// Distinguishes the temporary and claim files of concurrent calls in one process.
std::atomic<uint64_t> g_hidden_name_counter{0};

// 64-bit FNV-1a of `bytes`.
uint64_t NameHash(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  }
  return hash;
}

// The longest file name the file system of `dir` takes (NAME_MAX where it
// does not say).
size_t NameLimit(const std::filesystem::path& dir) {
  const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : size_t{NAME_MAX};
}

// ".<base><marker><pid>-<count>-<clock>", hex numbers: a hidden name no
// other call uses. Where that would pass `name_limit` bytes, the base is
// replaced by its hash, 16 hex digits, so every name the file system takes
// has one.
std::string HiddenName(const std::string& base, const char* marker, size_t name_limit) {
  const uint64_t count = g_hidden_name_counter.fetch_add(1, std::memory_order_relaxed);
  const uint64_t clock =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string unique =
      fmt::format("{}{:x}-{:x}-{:x}", marker, static_cast<unsigned>(getpid()), count, clock);
  if (1 + base.size() + unique.size() <= name_limit) return "." + base + unique;
  return fmt::format(".{:016x}{}", NameHash(base), unique);
}

// The hidden name beside `path` under `marker`.
std::string HiddenSiblingPath(const std::filesystem::path& path, const char* marker) {
  const std::filesystem::path dir = path.parent_path();
  return (dir / HiddenName(path.filename().string(), marker, NameLimit(dir))).string();
}

// The name beside `path` that WriteBytesToFile writes to first.
std::string TemporaryPathFor(const std::filesystem::path& path) {
  return HiddenSiblingPath(path, kTemporaryMarker);
}

// Files are written in blocks, and each block is handed to the device as
// soon as it is in the page cache (sync_file_range starts the writeback and
// does not wait for it). The fsync that ends a write then waits for the last
// blocks only, not for the whole file: a large key map reaches the disk while
// the rest of it is still being copied.
constexpr size_t kWritebackBlock = size_t{2} << 20;

// Writes all of [data, data + size) to fd; false on an error.
bool WriteAll(int fd, const char* data, size_t size) {
  off_t offset = 0;
  while (size > 0) {
    const size_t block = size < kWritebackBlock ? size : kWritebackBlock;
    for (size_t done = 0; done < block;) {
      const ssize_t written = ::write(fd, data + done, block - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(written);
    }
    // Only a hint: a writeback that fails is reported by the fsync after.
    (void)::sync_file_range(fd, offset, static_cast<off_t>(block), SYNC_FILE_RANGE_WRITE);
    data += block;
    offset += static_cast<off_t>(block);
    size -= block;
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

// What reading one listed entry gave.
enum class ListedRead { kRead, kSkipped, kFailed };

// Reads one listed entry into `file` (its content, device and inode):
// kSkipped when it is to be skipped (vanished, not a regular file, or
// replaced by one that is not); kFailed, with ReadBytesFromFile's message in
// `failure`, when it exists but cannot be opened or read. Refuses nothing
// itself, so entries can be read side by side.
ListedRead ReadListedFile(ListedFile& file, std::string& failure) {
  const std::string name = file.path.string();
  struct stat info;
  if (::lstat(name.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ListedRead::kSkipped;
    failure = "ReadBytesFromFile: cannot open " + name;
    return ListedRead::kFailed;
  }
  if (!S_ISREG(info.st_mode) ||
      transfer_internal::IsTemporaryFileName(file.path.filename().string())) {
    return ListedRead::kSkipped;
  }
  // No symlink is followed and no FIFO can block the open, should the entry
  // have been replaced since the lstat.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return ListedRead::kSkipped;
    failure = "ReadBytesFromFile: cannot open " + name;
    return ListedRead::kFailed;
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ListedRead::kSkipped;
  }
  const bool ok = ReadAll(fd, file.content);
  ::close(fd);
  if (!ok) {
    failure = "ReadBytesFromFile: read failed for " + name;
    return ListedRead::kFailed;
  }
  file.device = info.st_dev;
  file.inode = info.st_ino;
  return ListedRead::kRead;
}

// Gives the file open at fd the owner and group of `existing` where the
// process may set them (the group alone when the owner is refused), then
// its permission bits, whatever the umask. No right passes to anyone who
// did not hold it: a group that cannot be kept gets none of the group bits
// (the file's group is then the writer's), and an owner that cannot be kept
// is the writer, who gets the owner bits. Until then, and should fchmod
// fail, the file is its owner's alone.
void KeepOwnerAndMode(int fd, const struct stat& existing) {
  if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
  }
  mode_t mode = existing.st_mode & 0777;
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_gid != existing.st_gid) mode &= ~mode_t{070};
  (void)::fchmod(fd, mode);
}

// The name a file is moved to while the directory receiver checks that it
// is still the file it read. A file left under it (a crash in between) is
// a complete file, which a later call takes in like any other.
std::string ClaimPathFor(const std::filesystem::path& path) {
  return HiddenSiblingPath(path, kClaimMarker);
}

// Removes a file that was read unless it has changed since: it is moved to
// a claim name first (an atomic step that either takes whatever is at the
// path now or fails), and only the file that was read is unlinked there;
// anything else goes back to its name, or, should that name have been
// taken again meanwhile, waits under the claim name. 0 when the file read
// is removed, -1 when it is gone or replaced (another consumer took it, or
// a writer renamed a new file over it: nothing of ours to remove), else the
// errno of the failed step, the file read being left at its name.
int RemoveIfStillRead(const ListedFile& file) {
  const std::string claim = ClaimPathFor(file.path);
  if (::rename(file.path.c_str(), claim.c_str()) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? -1 : errno;
  }
  struct stat info;
  if (::lstat(claim.c_str(), &info) != 0) return -1;  // another consumer claimed it from us
  if (info.st_dev == file.device && info.st_ino == file.inode) {
    if (::unlink(claim.c_str()) == 0) return 0;
    const int error = errno;
    if (error == ENOENT) return -1;
    ::renameat2(AT_FDCWD, claim.c_str(), AT_FDCWD, file.path.c_str(), RENAME_NOREPLACE);
    return error;
  }
  ::renameat2(AT_FDCWD, claim.c_str(), AT_FDCWD, file.path.c_str(), RENAME_NOREPLACE);
  return -1;
}

}  // namespace

namespace transfer_internal {

bool IsTemporaryFileName(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.find(kTemporaryMarker) != std::string::npos;
}

std::vector<ListedFile> ReadListedFiles(const std::vector<std::filesystem::path>& paths) {
  // Read side by side; the first failure in the paths' order (a refusal or
  // an allocation that failed) is the one reported, as when they are read
  // one after another.
  std::vector<ListedFile> read(paths.size());
  std::vector<ListedRead> outcomes(paths.size(), ListedRead::kSkipped);
  std::vector<std::string> failures(paths.size());
  std::vector<std::exception_ptr> thrown(paths.size());
  ForEachEntryInParallel(paths.size(), [&](size_t i) {
    try {
      read[i].path = paths[i];
      outcomes[i] = ReadListedFile(read[i], failures[i]);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  });
  std::vector<ListedFile> files;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (outcomes[i] == ListedRead::kFailed) Fail(failures[i]);
    if (outcomes[i] == ListedRead::kRead) files.push_back(std::move(read[i]));
  }
  return files;
}

std::vector<std::string> RemoveReadFiles(std::vector<ListedFile>& files) {
  std::vector<std::string> contents;
  std::error_code failure;
  const std::filesystem::path* failed = nullptr;
  for (ListedFile& file : files) {
    const int error = RemoveIfStillRead(file);
    if (error == 0) {
      contents.push_back(std::move(file.content));
    } else if (error > 0 && failed == nullptr) {
      failure.assign(error, std::generic_category());
      failed = &file.path;
    }
  }
  // Nothing read is lost either way: the files not removed are in place.
  if (contents.empty() && failed != nullptr) {
    throw std::filesystem::filesystem_error("cannot remove", *failed, failure);
  }
  return contents;
}

std::vector<std::string> ReceiveListedFiles(const std::vector<std::filesystem::path>& paths) {
  std::vector<ListedFile> files = ReadListedFiles(paths);
  return RemoveReadFiles(files);
}

}  // namespace transfer_internal

void WriteBytesToFile(const std::string& path, const std::string& bytes) {
  const std::filesystem::path target(path);
  if (target.filename().empty()) {
    Fail("WriteBytesToFile: cannot open " + path);
  }
  // A file replaced keeps its mode: until it has it, the new one is
  // readable by its owner alone.
  struct stat existing;
  const bool replaces = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = TemporaryPathFor(target);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaces ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Fail("WriteBytesToFile: cannot open " + path);
  }
  if (replaces) KeepOwnerAndMode(fd, existing);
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
