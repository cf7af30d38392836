// The rights of a file that WriteBytesToFile writes over another one: its
// mode, owner and group, ACLs, and what every class of user may do after.
#include "talvorn/transfer/TransferFileRights.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/transfer/Transfer.h"
#include "tests/support/DeathTest.h"
#include "tests/transfer/FilesTestDirectory.h"

// Faults injected beneath the writer and libacl. The definitions below take
// the place of the C library's for every library of this program; unset,
// they pass each call on. While set, the access ACL's extended attribute
// cannot be read (get_error) or written (set_error), as a failing disk or a
// full attribute block gives, fchmod fails (chmod_error), the next fsync,
// which flushes a write before its rename, first runs `during_fsync`, and
// the next close, which follows it, first runs `during_close`. The reads of
// an access ACL by name are counted: the one numbered `hooked_acl_read` (1:
// the first look's, 2: the second look's) first runs `before_acl_read` and,
// once read, `after_acl_read`. The lstats of `lstat_path` are counted too,
// and those picked by `failing_lstats` (bit k - 1: the k-th) fail with
// `lstat_error`, as on a file system whose getattr fails.
namespace {

struct InjectedFaults {
  int get_error = 0;
  int set_error = 0;
  int chmod_error = 0;
  std::function<void()> during_fsync;
  std::function<void()> during_close;
  int hooked_acl_read = 0;
  int acl_reads = 0;
  std::function<void()> before_acl_read;
  std::function<void()> after_acl_read;
  const char* lstat_path = nullptr;
  int lstats = 0;
  unsigned failing_lstats = 0;
  int lstat_error = 0;
} g_faults;

template <typename Function>
Function* RealDefinition(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

bool NamesAccessAcl(const char* name) {
  return name != nullptr && strcmp(name, "system.posix_acl_access") == 0;
}

// Runs `hook` once, if it is set, and clears it first.
void RunOnce(std::function<void()>& hook) {
  std::function<void()> once;
  once.swap(hook);
  if (once) once();
}

// Counts an lstat of `path`; true, with errno set, where it is to fail.
bool LstatFails(const char* path) {
  if (g_faults.lstat_path == nullptr || strcmp(path, g_faults.lstat_path) != 0) return false;
  const int number = ++g_faults.lstats;
  if (number > 32 || (g_faults.failing_lstats >> (number - 1) & 1) == 0) return false;
  errno = g_faults.lstat_error;
  return true;
}

}  // namespace

extern "C" ssize_t getxattr(const char* path, const char* name, void* value, size_t size) noexcept {
  static const auto real = RealDefinition<decltype(getxattr)>("getxattr");
  if (!NamesAccessAcl(name)) return real(path, name, value, size);
  if (g_faults.get_error != 0) {
    errno = g_faults.get_error;
    return -1;
  }
  const bool hooked = ++g_faults.acl_reads == g_faults.hooked_acl_read;
  if (hooked) RunOnce(g_faults.before_acl_read);
  const ssize_t got = real(path, name, value, size);
  const int error = errno;
  if (hooked) RunOnce(g_faults.after_acl_read);
  errno = error;
  return got;
}

extern "C" ssize_t lgetxattr(const char* path, const char* name, void* value,
                             size_t size) noexcept {
  static const auto real = RealDefinition<decltype(lgetxattr)>("lgetxattr");
  if (NamesAccessAcl(name) && g_faults.get_error != 0) {
    errno = g_faults.get_error;
    return -1;
  }
  return real(path, name, value, size);
}

// Both names of the call: the writer's code is built without large-file
// names (lstat), others may be built with them (lstat64).
extern "C" int lstat(const char* path, struct stat* info) noexcept {
  static const auto real = RealDefinition<decltype(lstat)>("lstat");
  return LstatFails(path) ? -1 : real(path, info);
}

extern "C" int lstat64(const char* path, struct stat64* info) noexcept {
  static const auto real = RealDefinition<decltype(lstat64)>("lstat64");
  return LstatFails(path) ? -1 : real(path, info);
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size,
                         int flags) noexcept {
  static const auto real = RealDefinition<decltype(fsetxattr)>("fsetxattr");
  if (NamesAccessAcl(name) && g_faults.set_error != 0) {
    errno = g_faults.set_error;
    return -1;
  }
  return real(fd, name, value, size, flags);
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  static const auto real = RealDefinition<decltype(fchmod)>("fchmod");
  if (g_faults.chmod_error != 0) {
    errno = g_faults.chmod_error;
    return -1;
  }
  return real(fd, mode);
}

extern "C" int fsync(int fd) {
  static const auto real = RealDefinition<decltype(fsync)>("fsync");
  RunOnce(g_faults.during_fsync);
  return real(fd);
}

extern "C" int close(int fd) {
  static const auto real = RealDefinition<decltype(close)>("close");
  RunOnce(g_faults.during_close);
  return real(fd);
}

namespace talvorn {
namespace {

namespace fs = std::filesystem;

// Where a test changes the file that a write replaces: in the first look,
// between its stat and its ACL read; in the second look, there or between
// its ACL read and the stat that checks it; in the fsync that flushes the
// new bytes, or in the close that follows it.
enum class Seam { kFirstLookAclRead, kSecondLookAclRead, kSecondLookRecheck, kFsync, kClose };

// Sets `hook` to run once at `seam` in this process.
void HookAt(Seam seam, std::function<void()> hook) {
  g_faults.acl_reads = 0;
  g_faults.hooked_acl_read = seam == Seam::kFirstLookAclRead ? 1 : 2;
  switch (seam) {
    case Seam::kFirstLookAclRead:
    case Seam::kSecondLookAclRead:
      g_faults.before_acl_read = std::move(hook);
      break;
    case Seam::kSecondLookRecheck:
      g_faults.after_acl_read = std::move(hook);
      break;
    case Seam::kFsync:
      g_faults.during_fsync = std::move(hook);
      break;
    case Seam::kClose:
      g_faults.during_close = std::move(hook);
      break;
  }
}

class TransferFileRightsTest : public testing::FilesTestDirectory {
 protected:
  // Writers that can keep the replaced file's owner and group (root) and
  // that can keep neither replace files whose rights change at `seam`; the
  // kernel lets no principal do more with the new file than with the file
  // either look found.
  void ExpectRightsChangedAtTheSeamToNarrowTheNewFile(Seam seam);
};

// Whether a user of the given kind may, by the first class of the file's
// that it matches: the rwx bits it gets from `mode`.
mode_t BitsFor(bool owner, bool in_group, mode_t mode) {
  return owner ? (mode >> 6) & 7 : in_group ? (mode >> 3) & 7 : mode & 7;
}

TEST(NarrowedModeTest, NoUserGainsAnyBitAndOthersKeepAllTheySafelyCan) {
  // Against a model of every kind of user: the file's old owner or not, in
  // the old group or not, in the writer's group or not, and, where root gave
  // the new file another owner, that owner or not (the writer itself, the
  // new owner where it is not the old one, may change the mode anyway). No
  // one may gain a bit, and the other bits, and another owner's bits, are
  // the widest that allow it.
  using transfer_internal::NewOwner;
  for (mode_t mode = 0; mode < 0777 + 1; ++mode) {
    for (const NewOwner owner : {NewOwner::kKept, NewOwner::kWriter, NewOwner::kAnother}) {
      for (const bool group_kept : {true, false}) {
        const char* const owner_name = owner == NewOwner::kKept     ? "kept"
                                       : owner == NewOwner::kWriter ? "the writer"
                                                                    : "another";
        SCOPED_TRACE(fmt::format("{:03o}, owner {}, group {}kept", mode, owner_name,
                                 group_kept ? "" : "not "));
        const mode_t narrowed = transfer_internal::NarrowedMode(mode, owner, group_kept);
        if (owner != NewOwner::kAnother) {
          EXPECT_EQ(narrowed & 0700, mode & 0700);
        }
        // Whether `candidate` lets no kind of user gain a bit.
        const auto safe = [&](mode_t candidate) {
          for (int kind = 0; kind < 16; ++kind) {
            const bool old_owner = kind & 1, in_old_group = kind & 2, in_writer_group = kind & 4;
            const bool another_owner = kind & 8;
            if (another_owner && (owner != NewOwner::kAnother || old_owner)) continue;
            const bool new_owner = owner == NewOwner::kKept ? old_owner : another_owner;
            const bool in_new_group = group_kept ? in_old_group : in_writer_group;
            const mode_t before = BitsFor(old_owner, in_old_group, mode);
            const mode_t after = BitsFor(new_owner, in_new_group, candidate);
            if ((after & ~before) != 0) return false;
          }
          return true;
        };
        EXPECT_TRUE(safe(narrowed));
        mode_t widest_other = 0;
        mode_t widest_owner = 0;
        for (mode_t bits = 0; bits < 8; ++bits) {
          if (safe((narrowed & 0770) | bits)) widest_other |= bits;
          if (safe((narrowed & 0077) | (bits << 6))) widest_owner |= bits;
        }
        EXPECT_EQ(narrowed & 07, widest_other);
        if (owner == NewOwner::kAnother) {
          EXPECT_EQ(narrowed >> 6, widest_owner);
        }
      }
    }
  }
}

TEST_F(TransferFileRightsTest, AReplacedFileKeepsItsMode) {
  // Under the usual umask and one that would narrow every mode.
  for (const mode_t mask : {022, 077}) {
    const mode_t previous = umask(mask);
    for (const mode_t mode : {0600, 0640, 0604, 0666, 0700, 0000}) {
      SCOPED_TRACE(::testing::Message() << std::oct << "umask " << mask << ", mode " << mode);
      const std::string path = Path("mode.bin");
      Put(path, "old");
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
      WriteBytesToFile(path, "new");
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, mode);
      EXPECT_EQ(ReadBytesFromFile(path), "new");
    }
    umask(previous);
  }
  EXPECT_EQ(Names(root_), std::vector<std::string>{"mode.bin"});
}

TEST_F(TransferFileRightsTest, AReplacedFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  const std::string path = Path("owned.bin");
  Put(path, "old");
  ASSERT_EQ(chown(path.c_str(), 65534, 65533), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  WriteBytesToFile(path, "new");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65533u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Replaces `path` with "new" in a death-test child running as `uid`, with
// primary group `gid` and `groups` as its only supplementary groups.
void WriteAsAndExit(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                    const std::string& path) {
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    fprintf(stderr, "cannot drop privileges\n");
    _exit(2);
  }
  WriteBytesToFile(path, "new");
  _exit(0);
}

TEST_F(TransferFileRightsTest, AReplacedFileIsNeverReadableByMoreThanBefore) {
  // A writer (uid and group 65534) replaces files of other owners and
  // groups. A group it cannot give the new file loses its rights instead of
  // handing them to the writer's own group; an owner it cannot keep is
  // replaced by the writer, with the owner's bits.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
  constexpr uid_t kWriter = 65534;
  constexpr gid_t kWriterGroup = 65534;
  constexpr gid_t kHsm = 65533;  // a group the writer is not always in
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::vector<gid_t> writer_groups;
    uid_t new_owner;
    gid_t new_group;
    mode_t new_mode;
  } cases[] = {
      {"root's file, a group the writer is not in", 0, kHsm, 0640, {}, kWriter, kWriterGroup, 0600},
      {"the same, others may read", 0, kHsm, 0664, {}, kWriter, kWriterGroup, 0604},
      {"the writer's file, a group it is not in",
       kWriter,
       kHsm,
       0660,
       {},
       kWriter,
       kWriterGroup,
       0600},
      {"root's file, a group the writer is in", 0, kHsm, 0640, {kHsm}, kWriter, kHsm, 0640},
      {"the writer's file and group", kWriter, kWriterGroup, 0664, {}, kWriter, kWriterGroup, 0664},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("shared.bin");
    Put(path, "old");
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EXIT(
        TALVORN_DEATH_TEST_CHILD(WriteAsAndExit(kWriter, kWriterGroup, c.writer_groups, path)),
        ::testing::ExitedWithCode(0), "");
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.new_owner);
    EXPECT_EQ(info.st_gid, c.new_group);
    EXPECT_EQ(fmt::format("{:04o}", info.st_mode & 07777), fmt::format("{:04o}", c.new_mode));
    EXPECT_EQ(ReadBytesFromFile(path), "new");
  }
  EXPECT_EQ(Names(root_), std::vector<std::string>{"shared.bin"});
}

// Whether a process of `uid`, primary group `gid` and supplementary
// `groups` may read, write and run `path`: the bits 4, 2, 1 (as in a mode),
// checked by the kernel in a child; -1 when the child cannot drop to them.
int AccessAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      _exit(100);
    }
    int bits = 0;
    const int read_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (read_fd >= 0) bits |= 4, close(read_fd);
    const int write_fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (write_fd >= 0) bits |= 2, close(write_fd);
    if (access(path.c_str(), X_OK) == 0) bits |= 1;
    _exit(bits);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

TEST_F(TransferFileRightsTest, NoClassGainsAnyRightWhenTheOwnerOrGroupCannotBeKept) {
  // A writer (uid and group 65534) replaces files of its own or of another
  // owner, in a group it is or is not in. Whoever falls into another class
  // (the old owner, members of the old group or of the writer's, others)
  // may do nothing after the replace that they could not do before. The
  // writer itself owns the new file and may change its mode anyway.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write and look as other users";
  constexpr uid_t kWriter = 65534;
  constexpr gid_t kWriterGroup = 65534;
  constexpr uid_t kOtherOwner = 65532;
  constexpr gid_t kFileGroup = 65533;
  struct Who {
    const char* name;
    bool owner;  // the file's old owner, whichever it is
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
  };
  const std::vector<Who> lookers = {
      {"the old owner", true, 0, 65531, {}},
      {"the old owner, in the file's group", true, 0, 65531, {kFileGroup}},
      {"a member of the file's group", false, 65530, 65530, {kFileGroup}},
      {"a member of the writer's group", false, 65529, 65529, {kWriterGroup}},
      {"someone else", false, 65528, 65528, {}},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  const std::string path = Path("shared.bin");
  for (const mode_t mode : {0600, 0640, 0660, 0604, 0707, 0044, 0070, 0755, 0444, 04755, 02750}) {
    for (const bool writer_owns : {true, false}) {
      for (const bool writer_in_group : {true, false}) {
        SCOPED_TRACE(fmt::format("mode {:04o}, the writer {} it, {} its group", mode,
                                 writer_owns ? "owns" : "does not own",
                                 writer_in_group ? "in" : "not in"));
        const uid_t owner = writer_owns ? kWriter : kOtherOwner;
        Put(path, "old");
        ASSERT_EQ(chown(path.c_str(), owner, kFileGroup), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        std::vector<int> before;
        for (const Who& who : lookers) {
          before.push_back(AccessAs(who.owner ? owner : who.uid, who.gid, who.groups, path));
          ASSERT_GE(before.back(), 0) << who.name;
        }
        const std::vector<gid_t> writer_groups =
            writer_in_group ? std::vector<gid_t>{kFileGroup} : std::vector<gid_t>{};
        EXPECT_EXIT(
            TALVORN_DEATH_TEST_CHILD(WriteAsAndExit(kWriter, kWriterGroup, writer_groups, path)),
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(ReadBytesFromFile(path), "new");
        for (size_t k = 0; k < lookers.size(); ++k) {
          const Who& who = lookers[k];
          const int after = AccessAs(who.owner ? owner : who.uid, who.gid, who.groups, path);
          EXPECT_EQ(after & ~before[k], 0)
              << who.name << ": " << fmt::format("{:03b} before, {:03b} after", before[k], after);
        }
      }
    }
  }
  EXPECT_EQ(Names(root_), std::vector<std::string>{"shared.bin"});
}

// The bytes of an access or default ACL in its extended attribute: version
// 2, then each entry's tag, rwx bits and id, little-endian.
struct AclEntry {
  uint16_t tag;
  uint16_t bits;
  uint32_t id;
};
std::string AclBytes(const std::vector<AclEntry>& entries) {
  std::string bytes;
  const auto put = [&](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(2, 4);
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.bits, 2);
    put(entry.id, 4);
  }
  return bytes;
}

// The access ACL of `path`, empty when it has none.
std::string AccessAcl(const fs::path& path) {
  std::string bytes(256, '\0');
  const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), 256);
  bytes.resize(size < 0 ? 0 : static_cast<size_t>(size));
  return bytes;
}

TEST_F(TransferFileRightsTest, ADirectoryDefaultAclDoesNotWidenAReplacedFile) {
  // In a directory whose default ACL grants uid 65534 read, a 0640 file of
  // root's without an ACL is replaced: 65534 still cannot open it, and it
  // has no ACL. A file with an access ACL of its own keeps exactly that one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  constexpr uint32_t kNobody = 65534;
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const fs::path dir = root_ / "acl";
  ASSERT_TRUE(fs::create_directory(dir));
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const fs::path plain = dir / "plain.bin";
  const fs::path shared = dir / "shared.bin";
  Put(plain, "old");
  Put(shared, "old");
  ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0640), 0);
  const std::string shared_acl = AclBytes({{kUserObj, 6, kNone},
                                           {kUser, 4, kNobody},
                                           {kGroupObj, 4, kNone},
                                           {kMask, 4, kNone},
                                           {kOther, 0, kNone}});
  if (setxattr(shared.c_str(), "system.posix_acl_access", shared_acl.data(), shared_acl.size(),
               0) != 0) {
    GTEST_SKIP() << "the file system under " << root_ << " keeps no ACLs (" << strerror(errno)
                 << ")";
  }
  const std::string inherited = AclBytes({{kUserObj, 7, kNone},
                                          {kUser, 4, kNobody},
                                          {kGroupObj, 5, kNone},
                                          {kMask, 5, kNone},
                                          {kOther, 5, kNone}});
  ASSERT_EQ(
      setxattr(dir.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0)
      << strerror(errno);
  ASSERT_EQ(AccessAs(kNobody, kNobody, {}, plain.string()) & 4, 0);
  ASSERT_EQ(AccessAs(kNobody, kNobody, {}, shared.string()) & 4, 4);

  WriteBytesToFile(plain.string(), "new");
  WriteBytesToFile(shared.string(), "new");
  EXPECT_EQ(AccessAs(kNobody, kNobody, {}, plain.string()) & 4, 0);
  EXPECT_EQ(AccessAs(kNobody, kNobody, {}, shared.string()) & 4, 4);
  EXPECT_EQ(AccessAcl(plain), "");
  EXPECT_EQ(AccessAcl(shared), shared_acl);
  for (const fs::path& path : {plain, shared}) {
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << path;
    EXPECT_EQ(ReadBytesFromFile(path.string()), "new");
  }
  // A new file takes the directory's default ACL, as any file created there.
  WriteBytesToFile((dir / "fresh.bin").string(), "fresh");
  EXPECT_FALSE(AccessAcl(dir / "fresh.bin").empty());
}

// The bytes of an ACL given in its short text form, entries in the order
// the kernel keeps: "user::rw-,user:3001:r--,group::---,mask::r--,other::---".
std::string AclBytesFromText(const std::string& text) {
  std::vector<AclEntry> entries;
  std::istringstream in(text);
  for (std::string entry; std::getline(in, entry, ',');) {
    const size_t id_at = entry.find(':') + 1;
    const size_t bits_at = entry.rfind(':') + 1;
    const std::string tag = entry.substr(0, id_at - 1);
    const std::string id = entry.substr(id_at, bits_at - 1 - id_at);
    const std::string bits = entry.substr(bits_at);
    const uint16_t tag_code = tag == "user"    ? (id.empty() ? 0x01 : 0x02)
                              : tag == "group" ? (id.empty() ? 0x04 : 0x08)
                              : tag == "mask"  ? 0x10
                                               : 0x20;
    entries.push_back({tag_code,
                       static_cast<uint16_t>((bits[0] == 'r' ? 4 : 0) | (bits[1] == 'w' ? 2 : 0) |
                                             (bits[2] == 'x' ? 1 : 0)),
                       id.empty() ? 0xFFFFFFFFu : static_cast<uint32_t>(std::stoul(id))});
  }
  return AclBytes(entries);
}

// Gives the file at `path` the access ACL of `text` (its bits follow);
// false, with errno, where the file system refuses it.
bool SetAclText(const std::string& path, const std::string& text) {
  const std::string bytes = AclBytesFromText(text);
  return setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

// The owner, group, users and groups of the ACL tests, and a principal of
// every kind: the old owner, a member of the old group, a user and a
// member of a group the ACLs name, and a stranger to all of them.
constexpr uid_t kAclOwner = 3000;
constexpr uid_t kNamedUser = 3001;
constexpr uid_t kGroupWriter = 3002;  // in kAclGroup
constexpr uid_t kGroupMember = 3003;  // in kAclGroup
constexpr gid_t kNamedGroup = 3006;
constexpr uid_t kNamedGroupMember = 3007;  // in kNamedGroup
constexpr uid_t kStranger = 3009;
constexpr uid_t kOutsider = 3010;
constexpr gid_t kAclGroup = 3100;

struct Principal {
  const char* name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

const std::vector<Principal> kAclPrincipals = {
    {"the old owner", kAclOwner, kAclOwner, {}},
    {"a member of the old group", kGroupMember, kGroupMember, {kAclGroup}},
    {"the named user", kNamedUser, kNamedUser, {}},
    {"a member of the named group", kNamedGroupMember, kNamedGroupMember, {kNamedGroup}},
    {"a stranger", kStranger, kStranger, {}},
};

// What each of kAclPrincipals may do with `path` (AccessAs's bits).
std::vector<int> AccessOfPrincipals(const std::string& path) {
  std::vector<int> bits;
  for (const Principal& who : kAclPrincipals)
    bits.push_back(AccessAs(who.uid, who.gid, who.groups, path));
  return bits;
}

// Expects no principal to gain a right between `before` and `after`.
void ExpectNoPrincipalGains(const std::vector<int>& before, const std::vector<int>& after) {
  for (size_t k = 0; k < kAclPrincipals.size(); ++k) {
    EXPECT_GE(before[k], 0) << kAclPrincipals[k].name;
    EXPECT_EQ(after[k] & ~before[k], 0)
        << kAclPrincipals[k].name << ": "
        << fmt::format("{:03b} before, {:03b} after", before[k], after[k]);
  }
}

TEST_F(TransferFileRightsTest, AFileWithAnAclGivesNoOneMoreWhoeverReplacesIt) {
  // Files of kAclOwner and kAclGroup whose ACLs deny or grant what their
  // bits alone would not, replaced by writers that can keep their owner,
  // their group, both or neither. The ACL stays only where both are kept;
  // else the new file has its owner bits alone. Whoever the writer is, the
  // kernel lets no principal do anything it could not do before.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write and look as other users";
  const char* const acls[] = {
      "user::rw-,user:3001:rw-,group::---,mask::rw-,other::r--",   // the owning group denied
      "user::rw-,group::r--,group:3006:r--,mask::rwx,other::rwx",  // a named group, less than
                                                                   // others
      "user::rwx,user:3001:---,group::r-x,mask::r-x,other::r-x",   // a named user denied
      "user::rw-,user:3001:rwx,group::---,mask::rwx,other::---",   // a named user, more than the
                                                                   // group
  };
  struct Writer {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool keeps_owner_and_group;
  } const writers[] = {
      {"a writer outside owner and group", kOutsider, kOutsider, {}, false},
      {"the owner, outside the group", kAclOwner, kAclOwner, {}, false},
      {"a member of the group, not the owner", kGroupWriter, kGroupWriter, {kAclGroup}, false},
      {"root", 0, 0, {}, true},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  const std::string path = Path("acl.bin");
  for (const char* acl : acls) {
    for (const Writer& writer : writers) {
      SCOPED_TRACE(fmt::format("{}, replaced by {}", acl, writer.name));
      Put(path, "old");
      ASSERT_EQ(chown(path.c_str(), kAclOwner, kAclGroup), 0);
      if (!SetAclText(path, acl)) {
        GTEST_SKIP() << "the file system under " << root_ << " keeps no ACLs (" << strerror(errno)
                     << ")";
      }
      struct stat old_info;
      ASSERT_EQ(stat(path.c_str(), &old_info), 0);
      const std::vector<int> before = AccessOfPrincipals(path);
      EXPECT_EXIT(
          TALVORN_DEATH_TEST_CHILD(WriteAsAndExit(writer.uid, writer.gid, writer.groups, path)),
          ::testing::ExitedWithCode(0), "");
      EXPECT_EQ(ReadBytesFromFile(path), "new");
      ExpectNoPrincipalGains(before, AccessOfPrincipals(path));
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      const mode_t expected_mode = old_info.st_mode & (writer.keeps_owner_and_group ? 0777 : 0700);
      EXPECT_EQ(fmt::format("{:04o}", info.st_mode & 07777), fmt::format("{:04o}", expected_mode));
      EXPECT_EQ(AccessAcl(path), writer.keeps_owner_and_group ? AclBytesFromText(acl) : "");
    }
  }
  EXPECT_EQ(Names(root_), std::vector<std::string>{"acl.bin"});
}

TEST_F(TransferFileRightsTest, AnAclThatCannotBeReadOrGivenLeavesTheFileItsOwnersAlone) {
  // Root replaces a file whose ACL denies its owning group what its mask
  // grants the named user; the ACL cannot be read, or not be given to the
  // new file, or neither. The new file is its owner's alone, with no ACL:
  // nobody gains.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to look as other users";
  const char* const acl = "user::rw-,user:3001:r--,group::---,mask::r--,other::---";
  struct Case {
    const char* name;
    int get_error;
    int set_error;
  } const cases[] = {
      {"the ACL cannot be read", EIO, 0},
      {"the ACL cannot be given", 0, ENOSPC},
      {"neither", EIO, ENOSPC},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string path = Path("acl.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(path, "old");
    ASSERT_EQ(chown(path.c_str(), kAclOwner, kAclGroup), 0);
    if (!SetAclText(path, acl)) {
      GTEST_SKIP() << "the file system under " << root_ << " keeps no ACLs (" << strerror(errno)
                   << ")";
    }
    const std::vector<int> before = AccessOfPrincipals(path);
    g_faults.get_error = c.get_error;
    g_faults.set_error = c.set_error;
    WriteBytesToFile(path, "new");
    g_faults = {};
    EXPECT_EQ(ReadBytesFromFile(path), "new");
    ExpectNoPrincipalGains(before, AccessOfPrincipals(path));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(fmt::format("{:04o}", info.st_mode & 07777), "0600");
    EXPECT_EQ(AccessAcl(path), "");
  }
}

TEST_F(TransferFileRightsTest, AFileSystemWithoutAclsKeepsTheBits) {
  // Where the file system keeps no ACLs (ENOTSUP on reading and on giving
  // one), a replaced file has none, which is no failure: it keeps its bits.
  const std::string path = Path("plain.bin");
  for (const mode_t mode : {0644, 0640, 0604}) {
    SCOPED_TRACE(fmt::format("{:04o}", mode));
    Put(path, "old");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    g_faults.get_error = ENOTSUP;
    g_faults.set_error = ENOTSUP;
    WriteBytesToFile(path, "new");
    g_faults = {};
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(fmt::format("{:04o}", info.st_mode & 07777), fmt::format("{:04o}", mode));
    EXPECT_EQ(ReadBytesFromFile(path), "new");
  }
}

// Fills this process's descriptor table, under a limit of 64, so that
// exactly `free` numbers are free; false where it cannot.
bool FillDescriptorTableLeaving(size_t free) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 64) return false;
  limit.rlim_cur = 64;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  if (errno != EMFILE || taken.size() < free) return false;
  for (size_t k = 0; k < free; ++k) {
    close(taken.back());
    taken.pop_back();
  }
  return true;
}

// Replaces `path` with "new" in a child running as `writer` (root
// included), with `free_descriptors` numbers free in its descriptor table
// where that is set; when the child reaches `seam`, it waits while this
// process runs `change`. The child's exit status, or -1 when it did not
// exit or never reached the seam.
int WriteAsWhileChanging(const Principal& writer, const std::string& path, Seam seam,
                         const std::function<void()>& change,
                         std::optional<size_t> free_descriptors = std::nullopt) {
  int reached[2], resume[2];
  if (pipe(reached) != 0) return -1;
  if (pipe(resume) != 0) {
    close(reached[0]);
    close(reached[1]);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(reached[0]);
    close(resume[1]);
    if (setgroups(writer.groups.size(), writer.groups.data()) != 0 || setgid(writer.gid) != 0 ||
        setuid(writer.uid) != 0) {
      _exit(100);
    }
    HookAt(seam, [&] {
      char byte = 0;
      if (write(reached[1], &byte, 1) != 1 || read(resume[0], &byte, 1) != 1) _exit(101);
    });
    if (free_descriptors && !FillDescriptorTableLeaving(*free_descriptors)) _exit(102);
    WriteBytesToFile(path, "new");
    _exit(0);
  }
  close(reached[1]);
  close(resume[0]);
  char byte = 0;
  const bool at_seam = pid > 0 && read(reached[0], &byte, 1) == 1;
  if (at_seam) change();
  const bool resumed = !at_seam || write(resume[1], &byte, 1) == 1;
  close(reached[0]);
  close(resume[1]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || !at_seam || !resumed) {
    return -1;
  }
  return WEXITSTATUS(status);
}

void TransferFileRightsTest::ExpectRightsChangedAtTheSeamToNarrowTheNewFile(Seam seam) {
  // Where the second look finds another owner or group, the new file is
  // given as if that file had been there from the start (by root; the
  // other writer keeps neither, and owns the new file with no group bits),
  // narrowed to what the first look gave.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  const char* const acl = "user::rw-,user:3001:r--,group::r--,mask::r--,other::---";
  const char* const wider_acl =
      "user::rw-,user:3001:r--,user:3002:r--,group::r--,mask::r--,other::---";
  struct Case {
    const char* name;
    bool exists;  // before the write
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* acl;  // nullptr: none
    std::function<void(const std::string&)> change;
    // The new file root writes.
    uid_t new_uid;
    gid_t new_gid;
    mode_t new_mode;
    const char* new_acl;
    // The mode of the new file the other writer owns: no group bits, no ACL.
    mode_t outsiders_mode = 0600;
    // Whether the row runs at the seams inside the second look too: a file
    // removed there is seen going under the look, which then counts as the
    // narrowest, and where there was nothing the look reads no ACL.
    bool inside_the_second_look = true;
  };
  const Case cases[] = {
      {"0644 made 0600", true, 0, 0, 0644, nullptr,
       [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, 0, 0, 0600,
       nullptr},
      {"0600 made 0644", true, 0, 0, 0600, nullptr,
       [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0644), 0); }, 0, 0, 0600,
       nullptr},
      {"0640 made 0604", true, 0, 0, 0640, nullptr,
       [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0604), 0); }, 0, 0, 0600,
       nullptr},
      {"its group changed", true, kAclOwner, kAclGroup, 0640, nullptr,
       [](const std::string& path) {
         ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), kNamedGroup), 0);
       },
       kAclOwner, kNamedGroup, 0600, nullptr},
      {"its owner changed", true, kAclOwner, kAclGroup, 0640, nullptr,
       [](const std::string& path) {
         ASSERT_EQ(chown(path.c_str(), kNamedUser, static_cast<gid_t>(-1)), 0);
       },
       kNamedUser, kAclGroup, 0040, nullptr},
      {"its owner changed, and it made 0664 from 0644", true, kAclOwner, kAclGroup, 0644, nullptr,
       [](const std::string& path) {
         ASSERT_EQ(chown(path.c_str(), kNamedUser, static_cast<gid_t>(-1)), 0);
         ASSERT_EQ(chmod(path.c_str(), 0664), 0);
       },
       kNamedUser, kAclGroup, 0444, nullptr, 0604},
      {"another user's file put in its place", true, kAclOwner, kAclGroup, 0640, nullptr,
       [](const std::string& path) {
         const std::string other = path + ".other";
         Put(other, "other");
         ASSERT_EQ(chown(other.c_str(), kNamedUser, kNamedUser), 0);
         ASSERT_EQ(chmod(other.c_str(), 0600), 0);
         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
       },
       kNamedUser, kNamedUser, 0000, nullptr},
      {"unchanged, with an ACL", true, kAclOwner, kAclGroup, 0, acl, [](const std::string&) {},
       kAclOwner, kAclGroup, 0640, acl},
      {"an ACL made wider", true, kAclOwner, kAclGroup, 0, acl,
       [&](const std::string& path) { ASSERT_TRUE(SetAclText(path, wider_acl)); }, kAclOwner,
       kAclGroup, 0600, nullptr},
      {"an ACL's file made 0600", true, kAclOwner, kAclGroup, 0, acl,
       [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, kAclOwner,
       kAclGroup, 0600, nullptr},
      {"an ACL's file given another owner", true, kAclOwner, kAclGroup, 0, acl,
       [](const std::string& path) {
         ASSERT_EQ(chown(path.c_str(), kNamedUser, static_cast<gid_t>(-1)), 0);
       },
       kNamedUser, kAclGroup, 0000, nullptr},
      {"removed", true, 0, 0, 0640, nullptr,
       [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, 0, 0, 0640, nullptr,
       0600, false},
      {"put there meanwhile", false, 0, 0, 0, nullptr,
       [](const std::string& path) {
         Put(path, "other");
         ASSERT_EQ(chown(path.c_str(), kAclOwner, kAclGroup), 0);
         ASSERT_EQ(chmod(path.c_str(), 0640), 0);
       },
       kAclOwner, kAclGroup, 0640, nullptr, 0600, false},
  };
  const Principal writers[] = {
      {"root", 0, 0, {}},
      {"a writer that can keep neither owner nor group", kOutsider, kOutsider, {}},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  const std::string path = Path("changing.bin");
  const bool inside_the_second_look =
      seam == Seam::kSecondLookAclRead || seam == Seam::kSecondLookRecheck;
  for (const Case& c : cases) {
    if (inside_the_second_look && !c.inside_the_second_look) continue;
    // What the principals may do at each look, the same for both writers.
    std::vector<int> at_first, at_second;
    for (const Principal& writer : writers) {
      SCOPED_TRACE(fmt::format("{}, replaced by {}", c.name, writer.name));
      std::error_code ignored;
      fs::remove(path, ignored);
      if (c.exists) {
        Put(path, "old");
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.acl != nullptr && !SetAclText(path, c.acl)) {
          GTEST_SKIP() << "the file system under " << root_ << " keeps no ACLs (" << strerror(errno)
                       << ")";
        }
        if (at_first.empty()) at_first = AccessOfPrincipals(path);
      }
      const auto change = [&] {
        c.change(path);
        if (at_second.empty() && fs::exists(path)) at_second = AccessOfPrincipals(path);
      };
      EXPECT_EQ(WriteAsWhileChanging(writer, path, seam, change), 0);
      EXPECT_EQ(ReadBytesFromFile(path), "new");
      const std::vector<int> after = AccessOfPrincipals(path);
      if (!at_first.empty()) {
        SCOPED_TRACE("against the first look");
        ExpectNoPrincipalGains(at_first, after);
      }
      if (!at_second.empty()) {
        SCOPED_TRACE("against the second look");
        ExpectNoPrincipalGains(at_second, after);
      }
      const bool root = writer.uid == 0;
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, root ? c.new_uid : kOutsider);
      EXPECT_EQ(info.st_gid, root ? c.new_gid : kOutsider);
      EXPECT_EQ(fmt::format("{:04o}", info.st_mode & 07777),
                fmt::format("{:04o}", root ? c.new_mode : c.outsiders_mode));
      const char* const new_acl = root ? c.new_acl : nullptr;
      EXPECT_EQ(AccessAcl(path), new_acl != nullptr ? AclBytesFromText(new_acl) : "");
    }
  }
  EXPECT_EQ(Names(root_), std::vector<std::string>{"changing.bin"});
}

TEST_F(TransferFileRightsTest, RightsChangedDuringTheWriteNarrowTheNewFile) {
  ExpectRightsChangedAtTheSeamToNarrowTheNewFile(Seam::kFsync);
}

TEST_F(TransferFileRightsTest, RightsChangedAsTheFileIsClosedNarrowTheNewFile) {
  // A network file system may take its time in the close that ends the
  // write: a change made then is heeded too.
  ExpectRightsChangedAtTheSeamToNarrowTheNewFile(Seam::kClose);
}

TEST_F(TransferFileRightsTest, RightsChangedAsTheSecondLookReadsTheAclNarrowTheNewFile) {
  // A change between the second look's stat and its ACL read is seen by
  // the look, which takes the file as it is after the change.
  ExpectRightsChangedAtTheSeamToNarrowTheNewFile(Seam::kSecondLookAclRead);
}

TEST_F(TransferFileRightsTest, RightsChangedAfterTheSecondLookReadsTheAclNarrowTheNewFile) {
  // So is one between its ACL read and the stat that checks it.
  ExpectRightsChangedAtTheSeamToNarrowTheNewFile(Seam::kSecondLookRecheck);
}

TEST_F(TransferFileRightsTest, AFileSwappedForAnotherAsALookReadsItsAclWidensNothing) {
  // Between a look's stat of A's 0600 file and its ACL read, the file is
  // removed and a symlink to another user's file with a wide ACL, or a FIFO
  // of A's and A's group with that ACL, is made in its place (the ACL read
  // by name follows the symlink). The look does not mix the two: A's file,
  // held, keeps its inode number, and where no descriptor is left to hold
  // it (one free, the new file's), the type and change time differ; the
  // look, seeing no regular file any more, counts as A's file with its
  // owner bits alone. Whoever writes, nobody may do more with the new file
  // than with A's.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  const char* const wide_acl =
      "user::rw-,user:3001:rw-,group::rw-,group:3006:rw-,mask::rw-,other::rw-";
  const std::string path = Path("swapped.bin");
  const std::string wide = Path("wide.bin");
  Put(wide, "wide");
  ASSERT_EQ(chown(wide.c_str(), kStranger, kNamedGroup), 0);
  if (!SetAclText(wide, wide_acl)) {
    GTEST_SKIP() << "the file system under " << root_ << " keeps no ACLs (" << strerror(errno)
                 << ")";
  }
  struct Swap {
    const char* name;
    std::function<void()> make;  // makes the swapped-in file at `path`
  } const swaps[] = {
      {"a symlink to a wide ACL's file", [&] { ASSERT_EQ(symlink(wide.c_str(), path.c_str()), 0); }},
      {"a FIFO with a wide ACL",
       [&] {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         ASSERT_EQ(chown(path.c_str(), kAclOwner, kAclGroup), 0);
         ASSERT_TRUE(SetAclText(path, wide_acl));
       }},
  };
  const Principal writers[] = {
      {"root", 0, 0, {}},
      {"a writer that can keep neither owner nor group", kOutsider, kOutsider, {}},
  };
  struct Where {
    const char* name;
    Seam seam;
    std::optional<size_t> free_descriptors;
  } const wheres[] = {
      {"at the first look", Seam::kFirstLookAclRead, std::nullopt},
      {"at the second look", Seam::kSecondLookAclRead, std::nullopt},
      {"at the second look, one descriptor free", Seam::kSecondLookAclRead, 1},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  for (const Where& where : wheres) {
    for (const Swap& swap : swaps) {
      for (const Principal& writer : writers) {
        SCOPED_TRACE(fmt::format("{}, {}, replaced by {}", swap.name, where.name, writer.name));
        // Made anew, A's file takes the lowest free inode number, and the
        // file swapped in takes it in turn where A's is not held (ext4
        // does): the number alone does not tell the two apart.
        std::error_code ignored;
        fs::remove(path, ignored);
        Put(path, "old");
        ASSERT_EQ(chown(path.c_str(), kAclOwner, kAclGroup), 0);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        const std::vector<int> before = AccessOfPrincipals(path);
        const auto change = [&] {
          ASSERT_EQ(unlink(path.c_str()), 0);
          swap.make();
        };
        EXPECT_EQ(WriteAsWhileChanging(writer, path, where.seam, change, where.free_descriptors),
                  0);
        EXPECT_EQ(ReadBytesFromFile(path), "new");
        ExpectNoPrincipalGains(before, AccessOfPrincipals(path));
        const bool root = writer.uid == 0;
        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, root ? kAclOwner : kOutsider);
        EXPECT_EQ(info.st_gid, root ? kAclGroup : kOutsider);
        EXPECT_EQ(fmt::format("{:04o}", info.st_mode & 07777), "0600");
        EXPECT_EQ(AccessAcl(path), "");
        EXPECT_EQ(ReadBytesFromFile(wide), "wide");
      }
    }
  }
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"swapped.bin", "wide.bin"}));
}

// Replaces `path` with "new" in a death-test child running as `writer`,
// whose lstats of `path` picked by `failing` (InjectedFaults's
// failing_lstats) fail with `error`.
void WriteAsWhileLstatFails(const Principal& writer, const std::string& path, unsigned failing,
                            int error) {
  g_faults.lstat_path = path.c_str();
  g_faults.failing_lstats = failing;
  g_faults.lstat_error = error;
  WriteAsAndExit(writer.uid, writer.gid, writer.groups, path);
}

TEST_F(TransferFileRightsTest, ALookWhoseStatFailsFailsTheWrite) {
  // An lstat that fails with anything but ENOENT or ENOTDIR (a network or
  // FUSE file system, a security module that denies getattr) tells nothing
  // of what is there: at either look, the write fails and the old file, A's
  // 0640 file of A's group, stays as it was, with no temporary beside it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  const std::string path = Path("looked.bin");
  Put(path, "old");
  // Each look stats the name twice, through the definitions above.
  g_faults.lstat_path = path.c_str();
  WriteBytesToFile(path, "new");
  EXPECT_EQ(g_faults.lstats, 4);
  g_faults = {};
  struct Failing {
    const char* name;
    unsigned lstats;  // as InjectedFaults::failing_lstats
  } const failing[] = {
      {"the first look's stat", 0b0001},       {"the first look's second stat", 0b0010},
      {"the second look's stat", 0b0100},      {"the second look's second stat", 0b1000},
      {"every stat of both looks", ~0u},
  };
  const Principal writers[] = {
      {"root", 0, 0, {}},
      {"a writer that can keep neither owner nor group", kOutsider, kOutsider, {}},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  Put(path, "old");
  ASSERT_EQ(chown(path.c_str(), kAclOwner, kAclGroup), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat old_info;
  ASSERT_EQ(stat(path.c_str(), &old_info), 0);
  const std::vector<int> before = AccessOfPrincipals(path);
  for (const Failing& f : failing) {
    for (const int error : {EIO, EACCES}) {
      for (const Principal& writer : writers) {
        SCOPED_TRACE(fmt::format("{} fails with {}, replaced by {}", f.name, strerrorname_np(error),
                                 writer.name));
        EXPECT_FAIL(WriteAsWhileLstatFails(writer, path, f.lstats, error),
                    "WriteBytesToFile: write failed for " + path);
        EXPECT_EQ(ReadBytesFromFile(path), "old");
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, old_info.st_ino);
        EXPECT_EQ(info.st_uid, kAclOwner);
        EXPECT_EQ(info.st_gid, kAclGroup);
        EXPECT_EQ(fmt::format("{:04o}", info.st_mode & 07777), "0640");
        EXPECT_EQ(AccessOfPrincipals(path), before);
        EXPECT_EQ(Names(root_), std::vector<std::string>{"looked.bin"});
      }
    }
  }
}

TEST_F(TransferFileRightsTest, BitsThatCannotBeSetAreNeverTakenForGiven) {
  // Root replaces files of kAclOwner's and kAclGroup's while fchmod fails
  // (EIO), giving the new file an ACL fails (ENOSPC) and reading one fails
  // or not (EIO), or while only fchmod fails. Where no bits can be set, the
  // new file has those it was created with, 0600, its owner's alone: where
  // they give the owner more than the replaced file did, the write fails
  // and the old file stays as it was; otherwise the new file stands and no
  // one gains. Where an ACL can still be given, it carries the bits.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  struct Faults {
    const char* name;
    int get_error;
    int set_error;
  } const faults[] = {
      {"neither bits nor an ACL can be set", 0, ENOSPC},
      {"nor can the ACL be read", EIO, ENOSPC},
      {"an ACL can be set, not the bits", 0, 0},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string path = Path("rights.bin");
  for (const mode_t mode : {0600, 0640, 0660, 0604, 0707, 0044, 0070, 0755, 0444, 04755, 02750}) {
    std::vector<int> before;
    for (const Faults& f : faults) {
      SCOPED_TRACE(fmt::format("{:04o}, {}", mode, f.name));
      Put(path, "old");
      ASSERT_EQ(chown(path.c_str(), kAclOwner, kAclGroup), 0);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
      if (before.empty()) before = AccessOfPrincipals(path);
      const bool fails = f.set_error != 0 && (mode & 0600) != 0600;
      g_faults.chmod_error = EIO;
      g_faults.get_error = f.get_error;
      g_faults.set_error = f.set_error;
      if (fails) {
        EXPECT_FAIL(WriteBytesToFile(path, "new"), "WriteBytesToFile: write failed for " + path);
      } else {
        WriteBytesToFile(path, "new");
      }
      g_faults = {};
      EXPECT_EQ(ReadBytesFromFile(path), fails ? "old" : "new");
      const std::vector<int> after = AccessOfPrincipals(path);
      if (fails) {
        EXPECT_EQ(after, before);
      } else {
        ExpectNoPrincipalGains(before, after);
      }
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, kAclOwner);
      EXPECT_EQ(info.st_gid, kAclGroup);
      const mode_t expected = fails ? mode : f.set_error != 0 ? 0600 : mode & 0777;
      EXPECT_EQ(fmt::format("{:04o}", info.st_mode & 07777), fmt::format("{:04o}", expected));
    }
  }
  EXPECT_EQ(Names(root_), std::vector<std::string>{"rights.bin"});
}

}  // namespace
}  // namespace talvorn
