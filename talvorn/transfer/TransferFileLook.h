// A look at the file that WriteBytesToFile replaces: its owner, group,
// permission bits and access ACL, all of one file, the one at the name.
// Not installed.
#pragma once

#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <type_traits>

namespace talvorn::transfer_internal {

// An ACL of libacl's, freed with acl_free.
struct AclFree {
  void operator()(std::remove_pointer_t<acl_t>* acl) const { acl_free(acl); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// ENOTSUP, EOPNOTSUPP: the file system keeps no ACLs, so a file there has
// none beyond its bits.
inline bool AclsUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// What a look found of a file's access ACL.
enum class AclLook {
  kNone,        // none beyond the rwx bits, or a file system that keeps none
  kExtended,    // named entries and a mask: held in ReplacedFile::access_acl
  kUnreadable,  // it could not be read, or the file changed while it was read
};

// One look at the file a new one replaces.
struct ReplacedFile {
  struct stat info;
  AclLook acl_look = AclLook::kNone;
  AclHandle access_acl;  // set for kExtended
};

// What a look found at a name.
enum class Found {
  kNoRegularFile,  // nothing (ENOENT, ENOTDIR), or a symlink, directory or special file
  kRegularFile,    // a regular file, held in the ReplacedFile
  kFailed,         // lstat failed otherwise: what is there is not known
};

// Looks at the file at `path`, not following a symlink. A look takes
// samples: the name's lstat; for a regular file, a descriptor that holds
// its inode (O_PATH, where one is free: while it is held, no other file can
// take the inode's number), its access ACL read by name, and the name's
// lstat again. A sample holds one file where the second lstat finds the
// same inode with the same type and bits, owner, group and change time (any
// change of the file, a rename or a link moves its change time); one that
// finds the file changed is taken again, up to four samples in all. The
// result is the first sample that holds one file; where the look finds no
// regular file any more after one was seen, or no sample holds one file,
// it counts as the narrowest of what it saw: the first regular file's
// owner and group, its owner bits alone, its ACL unreadable. The look needs
// no descriptor where none is free.
Found LookAtReplacedFile(const std::string& path, ReplacedFile& replaced);

}  // namespace talvorn::transfer_internal
