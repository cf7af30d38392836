// The rights of a file that WriteBytesToFile writes over another one: the
// replaced file's owner, group, permission bits and access ACL, never wider
// for anyone. Not installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace talvorn::transfer_internal {

// What the new file takes over from the one it replaces, looked at before
// the new one is written.
struct ReplacedFile {
  struct stat info;
  std::string access_acl;  // the "system.posix_acl_access" bytes; empty: none
};

// Fills `replaced` from the file at `path` (not following a symlink);
// false when nothing or no regular file is there. An ACL that cannot be
// read counts as none.
bool LookAtReplacedFile(const std::string& path, ReplacedFile& replaced);

// The permission bits (rwx of owner, group, others) of a new file that
// gives nobody more than `mode` gave, when its owner or its group may not
// be the replaced file's. A process gets the bits of the first class it
// matches (owner, group, other), so whoever changes class loses what the
// old class lacked: where the group is not kept, the new group gets no
// bits and the other bits lose what the old group bits lacked; where the
// owner is not kept, the group and other bits lose what the old owner bits
// lacked. The new owner, the writer, keeps the owner bits.
mode_t NarrowedMode(mode_t mode, bool owner_kept, bool group_kept);

// Gives the new file open at fd (created readable by its owner alone) the
// rights of `replaced`: its owner and group where the process may set them
// (the group alone when the owner is refused), then its access ACL with the
// owner, mask and other entries cut to NarrowedMode's bits, or none where
// it had none (an ACL inherited from the directory's default ACL is
// removed), then those bits, whatever the umask. At no moment does the file
// give more than the replaced one; should the ACL not be made right, it
// stays its owner's alone.
void GiveReplacedRights(int fd, const ReplacedFile& replaced);

}  // namespace talvorn::transfer_internal
