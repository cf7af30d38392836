// The rights of a file that WriteBytesToFile writes over another one: the
// replaced file's owner, group, permission bits and access ACL, never wider
// for anyone. An ACL is kept only with both its owner and its group, else
// the new file has the owner bits alone; an ACL that cannot be read, given
// or removed leaves it its owner's alone. The replaced file is looked at
// before the write and again just before the rename (TransferFileLook.h),
// and the new file gives nobody more than either look gave, but for a
// writer that owns it with the owner bits where the owner cannot be kept;
// where the second look finds another owner or group, the new file is
// given as if that file had been there from the start. Not installed.
#pragma once

#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "talvorn/transfer/TransferFileLook.h"

namespace talvorn::transfer_internal {

// Who owns a new file, as against a look at the file it replaces.
enum class NewOwner {
  kKept,     // the replaced file's owner
  kWriter,   // the writer (the process's effective user), not that owner
  kAnother,  // neither: root gave it the owner another look found
};

// The permission bits (rwx of owner, group, others) of a new file that
// gives nobody more than `mode` gave, when its owner or its group may not
// be the replaced file's, for a file without an extended ACL. A process
// gets the bits of the first class it matches (owner, group, other), so
// whoever changes class loses what the old class lacked: where the group
// is not kept, the new group gets no bits and the other bits lose what the
// old group bits lacked; where the owner is not kept, the group and other
// bits lose what the old owner bits lacked. The writer, owning the new
// file, keeps the owner bits; another new owner, which was in the old
// group or among the others, gets only the bits both of those gave.
mode_t NarrowedMode(mode_t mode, NewOwner owner, bool group_kept);

// The rights a new file owned by `owner` and `group` takes from `replaced`.
// A file without an extended ACL: NarrowedMode's bits, and no ACL. A file
// with one: that ACL unchanged where both its owner and its group are kept;
// else the owner bits alone, as where its ACL could not be read, and none
// for another owner (NewOwner::kAnother), whose rights such a look does not
// tell. No cut of such an ACL is safe for everyone: the group bits of its
// mode are the mask, not the owning group's entry, and once the mask is
// empty the kernel checks the bits alone, named users and groups falling
// to the other class.
struct NewFileRights {
  mode_t mode;     // the rwx bits; they mirror the ACL where one is kept
  bool keeps_acl;  // the replaced file's access ACL, unchanged
};
NewFileRights RightsFrom(const ReplacedFile& replaced, uid_t owner, gid_t group);

// Gives the new file open at fd (created with mode 0600, no wider) the
// rights of `replaced`: its owner and group where the process may set them
// (the group alone when the owner is refused), then RightsFrom's ACL and
// bits, whatever the umask; where it keeps no ACL, an ACL inherited from
// the directory's default ACL is removed. At no moment does the file give
// more than the replaced one: it has the replaced owner bits alone before
// it changes hands. Should its ACL not be given or removed, it is its
// owner's alone. Returns what the file then gives, or more: the rights
// given, or where even the bits could not be set, the 0600 it was created
// with, which the second look narrows.
NewFileRights GiveReplacedRights(int fd, const ReplacedFile& replaced);

// Looks at the file at `path` again, just before the new file open at fd
// is renamed over it, and narrows the new file to what both looks allow:
// `first` is the look before the write (nullptr: nothing was there) and
// `given` what GiveReplacedRights returned. With the same owner and group
// at both looks: without ACLs, the bits both give; where an ACL was kept
// and the second look is the same, that ACL; any other difference where an
// ACL is involved leaves the file its owner's alone, with the owner bits
// both give. Where the second look finds another owner or group, or a file
// that appeared meanwhile, the new file is given the rights of that file
// as if it had been there from the start (its owner and group where the
// process may set them), narrowed to what the first look gave; it gives no
// one anything while it changes hands. No regular file there (gone, or a
// symlink put there) leaves the first look's rights. False when the second
// look fails or the new file could not be narrowed: it must not be renamed
// then.
bool NarrowToSecondLook(int fd, const std::string& path, const ReplacedFile* first,
                        NewFileRights given);

}  // namespace talvorn::transfer_internal
