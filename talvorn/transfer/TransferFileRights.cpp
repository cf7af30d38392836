// The rights of a file written over another one: owner, group, permission
// bits and access ACL, never wider.
#include "talvorn/transfer/TransferFileRights.h"

#include <acl/libacl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talvorn::transfer_internal {
namespace {

// ENOTSUP, EOPNOTSUPP: the file system keeps no ACLs, so a file there has
// none beyond its bits.
bool AclsUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Gives the file open at fd the rwx bits `mode` and no extended ACL, in one
// step: the kernel stores an ACL that says no more than the bits as the bits
// alone. False when the file may still carry another ACL.
bool SetModeWithoutAcl(int fd, mode_t mode) {
  const AclHandle minimal(acl_from_mode(mode));
  if (minimal && acl_set_fd(fd, minimal.get()) == 0) return true;
  return minimal && AclsUnsupported(errno) && ::fchmod(fd, mode) == 0;
}

// Makes the file open at fd its owner's alone, with the owner bits of
// `mode`: first the bits, whose empty mask and other entry leave any ACL
// still there granting no one else, then the ACL is removed where it can
// be. False when even the bits could not be set.
bool MakeOwnersAlone(int fd, mode_t mode) {
  if (::fchmod(fd, mode & 0700) != 0) return false;
  (void)SetModeWithoutAcl(fd, mode & 0700);
  return true;
}

}  // namespace

bool LookAtReplacedFile(const std::string& path, ReplacedFile& replaced) {
  if (::lstat(path.c_str(), &replaced.info) != 0 || !S_ISREG(replaced.info.st_mode)) return false;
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
  // acl_get_file follows a symlink: the ACL read is that of the file looked
  // at only if that file is still there.
  struct stat again;
  if (::lstat(path.c_str(), &again) != 0 || again.st_dev != replaced.info.st_dev ||
      again.st_ino != replaced.info.st_ino) {
    replaced.acl_look = AclLook::kUnreadable;
    replaced.access_acl.reset();
  }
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

NewFileRights RightsFrom(const ReplacedFile& replaced, uid_t owner, gid_t group) {
  const mode_t mode = replaced.info.st_mode & 0777;
  const bool owner_kept = owner == replaced.info.st_uid;
  const bool group_kept = group == replaced.info.st_gid;
  switch (replaced.acl_look) {
    case AclLook::kNone:
      return {NarrowedMode(mode, owner_kept, group_kept), false};
    case AclLook::kExtended:
      if (owner_kept && group_kept) return {mode, true};
      break;
    case AclLook::kUnreadable:
      break;
  }
  return {mode & 0700, false};
}

NewFileRights GiveReplacedRights(int fd, const ReplacedFile& replaced) {
  const struct stat& existing = replaced.info;
  const NewFileRights owners_alone{existing.st_mode & 0700, false};
  if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
  }
  struct stat now;
  if (::fstat(fd, &now) != 0) return owners_alone;
  const NewFileRights rights = RightsFrom(replaced, now.st_uid, now.st_gid);
  // Root may change the ACL of a file it gave away; any other writer still
  // owns the file. Setting an ACL sets the bits it mirrors.
  const bool given = rights.keeps_acl ? acl_set_fd(fd, replaced.access_acl.get()) == 0
                                      : SetModeWithoutAcl(fd, rights.mode);
  if (given) return rights;
  (void)MakeOwnersAlone(fd, rights.mode);
  return owners_alone;
}

bool NarrowToSecondLook(int fd, const std::string& path, const ReplacedFile* first,
                        NewFileRights given) {
  ReplacedFile second;
  if (!LookAtReplacedFile(path, second)) return true;
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  if (first == nullptr) {
    // The new file has a new file's rights: from its owner's alone, as if
    // the file had been there at first.
    if (!MakeOwnersAlone(fd, now.st_mode)) return false;
    (void)GiveReplacedRights(fd, second);
    return true;
  }
  const NewFileRights allowed = RightsFrom(second, now.st_uid, now.st_gid);
  if (!given.keeps_acl && !allowed.keeps_acl) {
    const mode_t both = given.mode & allowed.mode;
    return both == given.mode || ::fchmod(fd, both) == 0;
  }
  // Both keep an ACL only where owner and group are those of both looks.
  if (given.keeps_acl && allowed.keeps_acl &&
      acl_cmp(first->access_acl.get(), second.access_acl.get()) == 0) {
    return true;
  }
  return MakeOwnersAlone(fd, given.mode & allowed.mode);
}

}  // namespace talvorn::transfer_internal
