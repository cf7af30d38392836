// A look at the file a write replaces, taken again while the file changes
// under it.
#include "talvorn/transfer/TransferFileLook.h"

#include <acl/libacl.h>
#include <fcntl.h>

#include <utility>

#include "talvorn/transfer/FileDescriptor.h"

namespace talvorn::transfer_internal {
namespace {

constexpr int kMaxSamples = 4;

// What one sample of a name found.
enum class Sample {
  kNoRegularFile,  // as Found::kNoRegularFile
  kOneFile,        // a regular file, unchanged while it was looked at
  kChanged,        // a regular file at first, changed, replaced or gone since
  kFailed,         // as Found::kFailed
};

// Whether `a` and `b` show the same inode with the same type and bits,
// owner, group and change time.
bool SameFileUnchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether an lstat that failed with `error` tells there is nothing at the
// name.
bool NothingThere(int error) { return error == ENOENT || error == ENOTDIR; }

// Reads the access ACL of the file at `path` into `replaced`. It follows a
// symlink: only the lstat after it tells whether it is that of the file
// looked at.
void ReadAccessAcl(const std::string& path, ReplacedFile& replaced) {
  replaced.acl_look = AclLook::kUnreadable;
  replaced.access_acl.reset();
  AclHandle acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) {
    if (AclsUnsupported(errno)) replaced.acl_look = AclLook::kNone;
  } else if (const int equivalent = acl_equiv_mode(acl.get(), nullptr); equivalent == 0) {
    replaced.acl_look = AclLook::kNone;
  } else if (equivalent == 1) {
    replaced.acl_look = AclLook::kExtended;
    replaced.access_acl = std::move(acl);
  }
}

// One sample of the name `path` into `replaced`.
Sample TakeSample(const std::string& path, ReplacedFile& replaced) {
  if (::lstat(path.c_str(), &replaced.info) != 0) {
    return NothingThere(errno) ? Sample::kNoRegularFile : Sample::kFailed;
  }
  if (!S_ISREG(replaced.info.st_mode)) return Sample::kNoRegularFile;
  // Held, the inode keeps its number while the name is read, so a file put
  // in its place has another. Without a descriptor (none free, say), the
  // change time and the type still tell a file put there from this one.
  const FileDescriptor pin(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat pinned;
  if (pin && (::fstat(pin.get(), &pinned) != 0 || !SameFileUnchanged(pinned, replaced.info))) {
    return Sample::kChanged;
  }
  ReadAccessAcl(path, replaced);
  // Where the inode is held, a file at the name with its number is that
  // inode, unchanged where its change time is.
  struct stat again;
  if (::lstat(path.c_str(), &again) != 0) {
    return NothingThere(errno) ? Sample::kChanged : Sample::kFailed;
  }
  return SameFileUnchanged(again, replaced.info) ? Sample::kOneFile : Sample::kChanged;
}

}  // namespace

Found LookAtReplacedFile(const std::string& path, ReplacedFile& replaced) {
  struct stat first_seen{};
  bool seen = false;
  for (int sample = 0; sample < kMaxSamples; ++sample) {
    const Sample taken = TakeSample(path, replaced);
    if (taken == Sample::kFailed) return Found::kFailed;
    if (taken == Sample::kOneFile) return Found::kRegularFile;
    if (taken == Sample::kNoRegularFile) {
      if (!seen) return Found::kNoRegularFile;
      break;
    }
    if (!seen) first_seen = replaced.info;
    seen = true;
  }
  replaced.info = first_seen;
  replaced.info.st_mode = S_IFREG | (first_seen.st_mode & S_IRWXU);
  replaced.acl_look = AclLook::kUnreadable;
  replaced.access_acl.reset();
  return Found::kRegularFile;
}

}  // namespace talvorn::transfer_internal
