// Files of envelopes: the hidden names of the file helpers, atomic writes,
// whole-file reads, and the directory receiver's entry point.
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/FileDescriptor.h"
#include "talvorn/transfer/ThreadCancellation.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferFileRights.h"
#include "talvorn/transfer/TransferInternal.h"

namespace talvorn {
namespace {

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

// Whether `fields` is "<pid>-<count>-<clock>" as HiddenName writes them:
// three fields of 1 to 16 lowercase hex digits.
bool IsUniqueTail(std::string_view fields) {
  int dashes = 0;
  size_t digits = 0;
  for (const char c : fields) {
    if (c == '-') {
      if (digits == 0 || ++dashes > 2) return false;
      digits = 0;
    } else if (((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) && digits < 16) {
      ++digits;
    } else {
      return false;
    }
  }
  return dashes == 2 && digits > 0;
}

// The position of `marker` in `name` when `name` is a hidden name of that
// marker (TransferInternal.h); npos when it is not.
size_t HiddenMarker(const std::string& name, const char* marker) {
  const size_t at = name.rfind(marker);
  const bool hidden = !name.empty() && name[0] == '.' && at != std::string::npos && at >= 2 &&
                      IsUniqueTail(std::string_view(name).substr(at + std::strlen(marker)));
  return hidden ? at : std::string::npos;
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

// The name beside `path` that WriteBytesToFile writes to first.
std::string TemporaryPathFor(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  return (dir /
          HiddenName(path.filename().string(), kTemporaryMarker, transfer_internal::NameLimit(dir)))
      .string();
}

// Closes the new file open at fd, the close checked (a network file system
// may report a failed flush only then), and narrows it to the second look
// at `path` (NarrowToSecondLook's `first` and `given`). Where a duplicate
// descriptor can be had, the close comes first and the duplicate, left in
// `held`, keeps the file open for the narrowing: nothing but the narrowing
// then stands between the second look and the rename. Where none can be
// had (no descriptor free), the narrowing comes first, on fd, and the close
// stands between them too. False where either fails.
bool CloseAndNarrow(int fd, const std::string& path, const transfer_internal::ReplacedFile* first,
                    transfer_internal::NewFileRights given, transfer_internal::FileDescriptor& held) {
  held = transfer_internal::FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!held) {
    const bool narrowed = transfer_internal::NarrowToSecondLook(fd, path, first, given);
    return (::close(fd) == 0) && narrowed;
  }
  const bool closed = ::close(fd) == 0;
  return closed && transfer_internal::NarrowToSecondLook(held.get(), path, first, given);
}

}  // namespace

namespace transfer_internal {

bool IsTemporaryFileName(const std::string& name) {
  return HiddenMarker(name, kTemporaryMarker) != std::string::npos;
}

std::string ClaimNameFor(const std::string& name, size_t name_limit) {
  // A claim left by a crash is claimed under its own base: claims of
  // claims do not grow.
  const size_t marker = HiddenMarker(name, kClaimMarker);
  return HiddenName(marker != std::string::npos ? name.substr(1, marker - 1) : name, kClaimMarker,
                    name_limit);
}

size_t NameLimit(const std::filesystem::path& dir) {
  const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : size_t{NAME_MAX};
}

// The bytes pass through a block that stays in the cache and are appended,
// so the string's memory is written once, never zero-filled before the read.
// A small file gets a block of its own size (a page at least), which also
// holds what it grows by meanwhile.
bool ReadWholeFile(int fd, std::string& out) {
  constexpr size_t kMaxBlockBytes = size_t{1} << 18;
  constexpr size_t kMinBlockBytes = size_t{1} << 12;
  size_t block_bytes = kMaxBlockBytes;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
    const size_t size = static_cast<size_t>(info.st_size);
    if (size > 0) out.reserve(size);
    block_bytes = std::clamp(size + 1, kMinBlockBytes, kMaxBlockBytes);
  }
  const std::unique_ptr<char[]> block(new char[block_bytes]);
  for (;;) {
    const ssize_t got = ::read(fd, block.get(), block_bytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    out.append(block.get(), static_cast<size_t>(got));
  }
  return true;
}

}  // namespace transfer_internal

void WriteBytesToFile(const std::string& path, const std::string& bytes) {
  // A cancel waits for the call's end: no temporary or descriptor is left.
  const transfer_internal::CancellationDeferred deferred;
  const std::filesystem::path target(path);
  if (target.filename().empty()) {
    Fail("WriteBytesToFile: cannot open " + path);
  }
  // The receiver skips such a name: what is written there is never received.
  if (transfer_internal::IsTemporaryFileName(target.filename().string())) {
    Fail("WriteBytesToFile: reserved temporary name " + path);
  }
  // A file replaced keeps its rights: until it has them, the new one is
  // readable by its owner alone. A look that fails tells nothing of what
  // is there, and fails the write once the temporary is created (a name
  // where no file can be created still fails with "cannot open").
  transfer_internal::ReplacedFile replaced;
  const transfer_internal::Found found = transfer_internal::LookAtReplacedFile(path, replaced);
  const bool replaces = found == transfer_internal::Found::kRegularFile;
  const bool owners_alone = found != transfer_internal::Found::kNoRegularFile;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = TemporaryPathFor(target);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                owners_alone ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Fail("WriteBytesToFile: cannot open " + path);
  }
  transfer_internal::NewFileRights given{};
  if (replaces) given = transfer_internal::GiveReplacedRights(fd, replaced);
  // After a failed look nothing is written: the temporary goes, the old
  // file stays.
  bool ok = found != transfer_internal::Found::kFailed;
  ok = ok && WriteAll(fd, bytes.data(), bytes.size());
  // The data is on the device before the rename makes it visible, so a crash
  // leaves the old file or the new one, not an empty one. A file system
  // without fsync (EINVAL) has nothing to flush.
  ok = ok && (::fsync(fd) == 0 || errno == EINVAL);
  // The duplicate CloseAndNarrow takes, if any, closed after the rename.
  transfer_internal::FileDescriptor held;
  if (ok) {
    // The rights are those of the replaced file when it is replaced, too: a
    // change during the write narrows the new file.
    ok = CloseAndNarrow(fd, path, replaces ? &replaced : nullptr, given, held);
  } else {
    ::close(fd);
  }
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    // A file system that refuses this too (remounted read-only meanwhile)
    // keeps the temporary; the old file is intact either way.
    ::unlink(temporary.c_str());
    Fail("WriteBytesToFile: write failed for " + path);
  }
}

std::string ReadBytesFromFile(const std::string& path) {
  const transfer_internal::CancellationDeferred deferred;
  const transfer_internal::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    Fail("ReadBytesFromFile: cannot open " + path);
  }
  std::string content;
  if (!transfer_internal::ReadWholeFile(fd.get(), content)) {
    Fail("ReadBytesFromFile: read failed for " + path);
  }
  return content;
}

std::vector<std::string> ReceiveFilesFromDir(const std::string& dir) {
  return transfer_internal::ReceiveDirectory(dir);
}

}  // namespace talvorn
