// The rights of a file written over another one: owner, group, permission
// bits and access ACL, never wider.
#include "talvorn/transfer/TransferFileRights.h"

#include <acl/libacl.h>
#include <unistd.h>

#include <cerrno>

namespace talvorn::transfer_internal {
namespace {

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

// Gives the file open at fd the owner and group of `info` where the process
// may set them: the group alone when the owner is refused.
void GiveOwnerAndGroup(int fd, const struct stat& info) {
  if (::fchown(fd, info.st_uid, info.st_gid) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), info.st_gid);
  }
}

// Gives the file open at fd `rights`, whose ACL, where they keep one, is
// `acl`. False when the file may still carry other bits or another ACL.
bool GiveRights(int fd, NewFileRights rights, acl_t acl) {
  // Root may change the ACL of a file it gave away; any other writer still
  // owns the file. Setting an ACL sets the bits it mirrors.
  return rights.keeps_acl ? acl_set_fd(fd, acl) == 0 : SetModeWithoutAcl(fd, rights.mode);
}

// The rights that give nobody more than either of `a` and `b`, which
// RightsFrom gave for the same owner and group from looks whose ACLs are
// `a_acl` and `b_acl`: the bits both give, the ACL where both keep the same
// one, else the owner bits both give alone.
NewFileRights Narrower(NewFileRights a, acl_t a_acl, NewFileRights b, acl_t b_acl) {
  if (!a.keeps_acl && !b.keeps_acl) return {a.mode & b.mode, false};
  if (a.keeps_acl && b.keeps_acl && acl_cmp(a_acl, b_acl) == 0) return a;
  return {a.mode & b.mode & 0700, false};
}

// Gives the file open at fd the rights of `second` as if it had been the
// file replaced from the start, narrowed to what `first` gave (nullptr:
// nothing was there). The file gives no one anything while its owner and
// group change, and stays so should its rights not be given. False when
// it could not be narrowed.
bool GiveRightsOfSecondLook(int fd, const ReplacedFile& second, const ReplacedFile* first) {
  if (!MakeOwnersAlone(fd, 0)) return false;
  GiveOwnerAndGroup(fd, second.info);
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  NewFileRights rights = RightsFrom(second, now.st_uid, now.st_gid);
  if (first != nullptr) {
    rights = Narrower(RightsFrom(*first, now.st_uid, now.st_gid), first->access_acl.get(), rights,
                      second.access_acl.get());
  }
  if (!GiveRights(fd, rights, second.access_acl.get())) (void)MakeOwnersAlone(fd, rights.mode);
  return true;
}

}  // namespace

mode_t NarrowedMode(mode_t mode, NewOwner owner, bool group_kept) {
  const mode_t old_owner = (mode >> 6) & 07;
  const mode_t group = (mode >> 3) & 07;
  const mode_t other = mode & 07;
  const mode_t owner_bits = owner == NewOwner::kAnother ? group & other : old_owner;
  mode_t group_bits = group;
  mode_t other_bits = other;
  if (!group_kept) {
    group_bits = 0;
    other_bits &= group;
  }
  if (owner != NewOwner::kKept) {
    group_bits &= old_owner;
    other_bits &= old_owner;
  }
  return (owner_bits << 6) | (group_bits << 3) | other_bits;
}

NewFileRights RightsFrom(const ReplacedFile& replaced, uid_t owner, gid_t group) {
  const mode_t mode = replaced.info.st_mode & 0777;
  const NewOwner new_owner = owner == replaced.info.st_uid ? NewOwner::kKept
                             : owner == ::geteuid()        ? NewOwner::kWriter
                                                           : NewOwner::kAnother;
  const bool group_kept = group == replaced.info.st_gid;
  switch (replaced.acl_look) {
    case AclLook::kNone:
      return {NarrowedMode(mode, new_owner, group_kept), false};
    case AclLook::kExtended:
      if (new_owner == NewOwner::kKept && group_kept) return {mode, true};
      break;
    case AclLook::kUnreadable:
      break;
  }
  return {new_owner == NewOwner::kAnother ? mode_t{0} : mode & 0700, false};
}

NewFileRights GiveReplacedRights(int fd, const ReplacedFile& replaced) {
  const NewFileRights owners_alone{replaced.info.st_mode & 0700, false};
  // The owner the file is given gets no more than it had, and no one else
  // anything, until the rights are set.
  const NewFileRights had =
      ::fchmod(fd, owners_alone.mode) == 0 ? owners_alone : NewFileRights{0600, false};
  GiveOwnerAndGroup(fd, replaced.info);
  struct stat now;
  if (::fstat(fd, &now) != 0) return had;
  const NewFileRights rights = RightsFrom(replaced, now.st_uid, now.st_gid);
  if (GiveRights(fd, rights, replaced.access_acl.get())) return rights;
  if (MakeOwnersAlone(fd, rights.mode)) return {rights.mode & 0700, false};
  return had;
}

bool NarrowToSecondLook(int fd, const std::string& path, const ReplacedFile* first,
                        NewFileRights given) {
  ReplacedFile second;
  const Found found = LookAtReplacedFile(path, second);
  if (found == Found::kFailed) return false;
  if (found == Found::kNoRegularFile) return true;
  if (first == nullptr || second.info.st_uid != first->info.st_uid ||
      second.info.st_gid != first->info.st_gid) {
    return GiveRightsOfSecondLook(fd, second, first);
  }
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  const NewFileRights both =
      Narrower(given, first->access_acl.get(), RightsFrom(second, now.st_uid, now.st_gid),
               second.access_acl.get());
  // Both keep an ACL only where owner and group are those of both looks.
  if (both.keeps_acl) return true;
  if (!given.keeps_acl) return both.mode == given.mode || ::fchmod(fd, both.mode) == 0;
  return MakeOwnersAlone(fd, both.mode);
}

}  // namespace talvorn::transfer_internal
