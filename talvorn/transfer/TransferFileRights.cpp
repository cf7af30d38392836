// The rights of a file written over another one: owner, group, permission
// bits and access ACL, never wider.
#include "talvorn/transfer/TransferFileRights.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talvorn::transfer_internal {
namespace {

// The extended attribute that holds a file's access ACL; a file without an
// ACL has none. Its bytes: a 4-byte version, then one 8-byte entry per
// line of the ACL, little-endian:
//   offset  width  meaning
//   0       2      tag (below)
//   2       2      rwx bits
//   4       4      uid or gid of a named entry
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr size_t kAclHeaderBytes = 4;
constexpr size_t kAclEntryBytes = 8;
constexpr uint16_t kAclUserObj = 0x01;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOther = 0x20;

uint16_t Tag(const std::string& acl, size_t entry) {
  const size_t at = kAclHeaderBytes + entry * kAclEntryBytes;
  return static_cast<uint16_t>(static_cast<unsigned char>(acl[at]) |
                               static_cast<unsigned char>(acl[at + 1]) << 8);
}

void SetPermissions(std::string& acl, size_t entry, mode_t bits) {
  const size_t at = kAclHeaderBytes + entry * kAclEntryBytes + 2;
  acl[at] = static_cast<char>(bits & 07);
  acl[at + 1] = 0;
}

// `acl` with the bits of its owner entry, its group class (the mask where
// there is one, else the owning group's entry) and its other entry cut to
// those of `mode`, as fchmod would set them; empty when it is empty or
// malformed.
std::string NarrowedAcl(std::string acl, mode_t mode) {
  if (acl.size() < kAclHeaderBytes || (acl.size() - kAclHeaderBytes) % kAclEntryBytes != 0) {
    return {};
  }
  const size_t entries = (acl.size() - kAclHeaderBytes) / kAclEntryBytes;
  bool has_mask = false;
  for (size_t i = 0; i < entries; ++i) has_mask = has_mask || Tag(acl, i) == kAclMask;
  for (size_t i = 0; i < entries; ++i) {
    const uint16_t tag = Tag(acl, i);
    if (tag == kAclUserObj) SetPermissions(acl, i, mode >> 6);
    if (tag == kAclMask || (tag == kAclGroupObj && !has_mask)) SetPermissions(acl, i, mode >> 3);
    if (tag == kAclOther) SetPermissions(acl, i, mode);
  }
  return acl;
}

// The access ACL of the file at `path`; empty when it has none or when it
// cannot be read.
std::string ReadAccessAcl(const std::string& path) {
  std::string acl;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::lgetxattr(path.c_str(), kAccessAcl, nullptr, 0);
    if (size <= 0) return {};
    acl.resize(static_cast<size_t>(size));
    const ssize_t got = ::lgetxattr(path.c_str(), kAccessAcl, acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<size_t>(got));
      return acl;
    }
    if (errno != ERANGE) return {};  // ERANGE: it grew in between
  }
  return {};
}

// Gives the file open at fd the access ACL `acl`, or none when it is empty
// or cannot be given (none is never wider); false when the file may still
// carry another one.
bool SetAccessAcl(int fd, const std::string& acl) {
  if (!acl.empty() && ::fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) == 0) return true;
  // ENODATA: it has none; EOPNOTSUPP: its file system keeps none.
  return ::fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

}  // namespace

bool LookAtReplacedFile(const std::string& path, ReplacedFile& replaced) {
  if (::lstat(path.c_str(), &replaced.info) != 0 || !S_ISREG(replaced.info.st_mode)) return false;
  replaced.access_acl = ReadAccessAcl(path);
  return true;
}

mode_t NarrowedMode(mode_t mode, bool owner_kept, bool group_kept) {
  const mode_t owner = (mode >> 6) & 07;
  const mode_t group = (mode >> 3) & 07;
  mode_t group_bits = group;
  mode_t other_bits = mode & 07;
  if (!group_kept) {
    group_bits = 0;
    other_bits &= group;
  }
  if (!owner_kept) {
    group_bits &= owner;
    other_bits &= owner;
  }
  return (owner << 6) | (group_bits << 3) | other_bits;
}

void GiveReplacedRights(int fd, const ReplacedFile& replaced) {
  const struct stat& existing = replaced.info;
  if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
  }
  struct stat now;
  if (::fstat(fd, &now) != 0) return;
  const mode_t mode = NarrowedMode(existing.st_mode & 0777, now.st_uid == existing.st_uid,
                                   now.st_gid == existing.st_gid);
  // Root may change the ACL of a file it gave away; any other writer still
  // owns the file.
  if (!SetAccessAcl(fd, NarrowedAcl(replaced.access_acl, mode))) return;
  (void)::fchmod(fd, mode);
}

}  // namespace talvorn::transfer_internal
