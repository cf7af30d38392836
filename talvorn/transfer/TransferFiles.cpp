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

// The name beside `path` that WriteBytesToFile writes to first.
std::string TemporaryPathFor(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  return (dir / HiddenName(path.filename().string(), kTemporaryMarker, NameLimit(dir))).string();
}

// ---- The directory receiver ----
//
// A call takes each listed file in by renaming it to a claim name of its
// own: the rename is the one atomic step that decides which call owns a
// file, so no identity check is needed later. It then reads every claim,
// and only then unlinks them. A call returns a file exactly when its
// unlink of its own claim succeeds, and only one unlink can: another
// consumer that took the claim over in between (see ClaimNameFor) returns
// it instead, or puts it back.

// What one listed entry came to.
enum class Entry {
  kSkipped,   // gone, not a regular file, or a writer's temporary file
  kClaimed,   // moved to its claim name, not read yet
  kRefused,   // the move was refused (ListedFile::refusal): left in place
  kRead,      // claimed and read
  kNotAFile,  // replaced, before the move, by something that is not a file
  kFailed,    // cannot be looked at or read (the message is kept)
};

// Moves the listed entry to a claim name of this call.
Entry ClaimListedFile(ListedFile& file, std::string& failure) {
  const std::string name = file.path.string();
  struct stat info;
  if (::lstat(name.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Entry::kSkipped;
    failure = "ReadBytesFromFile: cannot open " + name;
    return Entry::kFailed;
  }
  const std::string base = file.path.filename().string();
  if (!S_ISREG(info.st_mode) || transfer_internal::IsTemporaryFileName(base)) {
    return Entry::kSkipped;
  }
  const std::filesystem::path dir = file.path.parent_path();
  const std::filesystem::path claim = dir / transfer_internal::ClaimNameFor(base, NameLimit(dir));
  if (::rename(name.c_str(), claim.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Entry::kSkipped;  // another consumer's now
    file.refusal = errno;
    return Entry::kRefused;
  }
  file.claim = claim;
  return Entry::kClaimed;
}

// Reads a claimed file. kSkipped, the claim forgotten, when another
// consumer has taken the claim over. Refuses nothing itself, so claims can
// be read side by side.
Entry ReadClaimedFile(ListedFile& file, std::string& failure) {
  // No symlink is followed and no FIFO can block the open, should the entry
  // have been replaced between its lstat and the claim.
  const int fd = ::open(file.claim.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      file.claim.clear();
      return Entry::kSkipped;
    }
    if (errno == ELOOP) return Entry::kNotAFile;
    failure = "ReadBytesFromFile: cannot open " + file.path.string();
    return Entry::kFailed;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Entry::kNotAFile;
  }
  const bool ok = ReadAll(fd, file.content);
  ::close(fd);
  if (!ok) {
    failure = "ReadBytesFromFile: read failed for " + file.path.string();
    return Entry::kFailed;
  }
  return Entry::kRead;
}

// Moves a claim back to the name it was listed under, unless that name has
// been taken again meanwhile: then it stays under its claim name, where a
// later call takes it in. Forgets the claim either way.
void PutBack(ListedFile& file) {
  if (file.claim.empty()) return;
  (void)::renameat2(AT_FDCWD, file.claim.c_str(), AT_FDCWD, file.path.c_str(), RENAME_NOREPLACE);
  file.claim.clear();
}

}  // namespace

namespace transfer_internal {

bool IsTemporaryFileName(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.find(kTemporaryMarker) != std::string::npos;
}

std::string ClaimNameFor(const std::string& name, size_t name_limit) {
  // A claim left by a crash or held by another call is claimed under its
  // own base: claims of claims do not grow.
  const size_t marker = name.rfind(kClaimMarker);
  const bool claim = !name.empty() && name[0] == '.' && marker != std::string::npos && marker > 1;
  return HiddenName(claim ? name.substr(1, marker - 1) : name, kClaimMarker, name_limit);
}

std::vector<ListedFile> ReadListedFiles(const std::vector<std::filesystem::path>& paths) {
  std::vector<ListedFile> files(paths.size());
  std::vector<Entry> entries(paths.size());
  std::vector<std::string> failures(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    files[i].path = paths[i];
    entries[i] = ClaimListedFile(files[i], failures[i]);
  }
  // Read side by side; the first failure in the paths' order (a file that
  // cannot be read, an allocation that failed) is the one reported, as when
  // they are read one after another, every claim being put back first.
  std::vector<std::exception_ptr> thrown(paths.size());
  ForEachEntryInParallel(paths.size(), [&](size_t i) {
    if (entries[i] != Entry::kClaimed) return;
    try {
      entries[i] = ReadClaimedFile(files[i], failures[i]);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  });
  for (size_t i = 0; i < paths.size(); ++i) {
    if (thrown[i] || entries[i] == Entry::kFailed) {
      PutBackListedFiles(files);
      if (thrown[i]) std::rethrow_exception(thrown[i]);
      Fail(failures[i]);
    }
  }
  std::vector<ListedFile> taken;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (entries[i] == Entry::kNotAFile) PutBack(files[i]);
    if (entries[i] == Entry::kRead || entries[i] == Entry::kRefused) {
      taken.push_back(std::move(files[i]));
    }
  }
  return taken;
}

void PutBackListedFiles(std::vector<ListedFile>& files) {
  for (ListedFile& file : files) PutBack(file);
}

std::vector<std::string> RemoveReadFiles(std::vector<ListedFile>& files) {
  std::vector<std::string> contents;
  std::error_code failure;
  const std::filesystem::path* failed = nullptr;
  for (ListedFile& file : files) {
    int error = file.refusal;
    if (!file.claim.empty()) {
      if (::unlink(file.claim.c_str()) == 0) {
        contents.push_back(std::move(file.content));
      } else if (errno != ENOENT) {
        error = errno;
        PutBack(file);
      }
      // ENOENT: another consumer took the claim over after the read; it
      // returns the file or puts it back.
      file.claim.clear();
    }
    if (error != 0 && failed == nullptr) {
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
