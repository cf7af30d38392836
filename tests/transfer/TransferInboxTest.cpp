// The directory receiver, one call at a time: what it takes in, what it
// leaves in place, and how it fails, reading everything before it removes
// anything.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "tests/support/CpuAffinity.h"
#include "tests/support/DeathTest.h"
#include "tests/transfer/FilesTestDirectory.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;

using TransferInboxTest = testing::FilesTestDirectory;
using TransferInboxDeathTest = TransferInboxTest;

// Every byte value, a few times, and zeros at the end.
std::string AllByteValues() {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<char>(v));
  }
  bytes.append(5, '\0');
  return bytes;
}

TEST_F(TransferInboxTest, AnEmptyDirectoryGivesNothingAndStays) {
  EXPECT_TRUE(ReceiveFilesFromDir(root_.string()).empty());
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferInboxTest, EveryFileIsReadThenRemoved) {
  const std::vector<std::string> contents = {"", AllByteValues(), "third"};
  Put(root_ / "a.bin", contents[0]);
  Put(root_ / "b.bin", contents[1]);
  Put(root_ / ".hidden", contents[2]);

  std::vector<std::string> received = ReceiveFilesFromDir(root_.string());
  std::sort(received.begin(), received.end());
  std::vector<std::string> expected = contents;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(Names(root_).empty());
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(TransferInboxTest, OnlyRegularFilesAreTakenTheRestStays) {
  Put(root_ / "key.bin", "key");
  fs::create_directory(root_ / "sub");
  Put(root_ / "sub" / "inner.bin", "inner");
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "-target");
  Put(outside, "target");
  fs::create_symlink(outside, root_ / "link.bin");
  ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // A writer's unfinished temporary file is not yet a received file.
  Put(root_ / ".key2.bin.talvorn-tmp.1-2-3", "partial");

  EXPECT_EQ(ReceiveFilesFromDir(root_.string()), std::vector<std::string>{"key"});
  EXPECT_EQ(Names(root_),
            (std::vector<std::string>{".key2.bin.talvorn-tmp.1-2-3", "link.bin", "pipe", "sub"}));
  EXPECT_EQ(ReadBytesFromFile((root_ / "sub" / "inner.bin").string()), "inner");
  EXPECT_EQ(ReadBytesFromFile(outside.string()), "target");
  fs::remove(outside);
}

TEST_F(TransferInboxTest, EntriesThatVanishedAreSkipped) {
  Put(root_ / "kept.bin", "kept");
  const std::vector<fs::path> listed = {root_ / "gone.bin", root_ / "kept.bin",
                                        root_ / "gone-dir" / "x.bin"};
  EXPECT_EQ(transfer_internal::ReceiveListedFiles(listed), std::vector<std::string>{"kept"});
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferInboxTest, AnUnlistableDirectoryThrowsAndNothingIsDeleted) {
  EXPECT_THROW(ReceiveFilesFromDir(Path("absent")), fs::filesystem_error);
  Put(root_ / "plain.bin", "plain");
  EXPECT_THROW(ReceiveFilesFromDir(Path("plain.bin")), fs::filesystem_error);
  EXPECT_EQ(Names(root_), std::vector<std::string>{"plain.bin"});
}

// A claim namer that spoils the read of the files named in `unreadable`,
// listed in `dir`: it runs once such a file is open and locked, and puts a
// descriptor of `dir` (a directory, which opens but does not read) in the
// place of the file's own, found by its path among the process's
// descriptors. The read of that claim then fails, as one from a failing
// disk does.
transfer_internal::ClaimNamer SpoilingTheReadOf(const fs::path& dir,
                                                std::vector<std::string> unreadable) {
  return [dir, unreadable](const std::string& name, size_t name_limit) {
    if (std::find(unreadable.begin(), unreadable.end(), name) != unreadable.end()) {
      for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != dir / name) continue;
        const int spoiler = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (spoiler < 0 || dup2(spoiler, std::stoi(entry.path().filename().string())) < 0) {
          _exit(2);
        }
        close(spoiler);
      }
    }
    return transfer_internal::ClaimNameFor(name, name_limit);
  };
}

TEST_F(TransferInboxDeathTest, AFailurePartWayLosesNothing) {
  // Three files, one of which opens but does not read, at each place in
  // the listing: the process ends before any removal, every file back
  // under its name.
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
  std::vector<fs::path> listing;
  for (const std::string& name : names) {
    Put(root_ / name, name);
    listing.push_back(root_ / name);
  }
  for (const std::string& unreadable : names) {
    SCOPED_TRACE(unreadable);
    const auto read_then_remove = [&] {
      std::vector<transfer_internal::ListedFile> read =
          transfer_internal::ReadListedFiles(listing, SpoilingTheReadOf(root_, {unreadable}));
      transfer_internal::RemoveReadFiles(read);
    };
    EXPECT_FAIL(read_then_remove(),
                "ReadBytesFromFile: read failed for " + (root_ / unreadable).string());
    EXPECT_EQ(Names(root_), names);
  }
}

// The files are claimed, then read side by side, on one CPU or on all, and
// come back in the order of the paths, each with its own bytes (sizes
// across the read block) and a claim name of its own, the skipped entries
// left out; put back, they are at their names again.
TEST_F(TransferInboxTest, ListedFilesComeBackInThePathOrder) {
  std::vector<fs::path> paths;
  std::vector<std::string> contents;
  const int files = 3 * prng::HardwareThreads() + 1;
  for (int i = 0; i < files; ++i) {
    const fs::path path = root_ / fmt::format("{:02}.bin", files - i);
    std::string bytes(static_cast<size_t>(i) * 91367 % 700000, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i) % 251);
    Put(path, bytes);
    paths.push_back(path);
    contents.push_back(bytes);
    if (i % 4 == 1) paths.push_back(root_ / fmt::format("gone-{}.bin", i));
    if (i % 4 == 2) {
      fs::create_directory(root_ / fmt::format("dir-{}", i));
      paths.push_back(root_ / fmt::format("dir-{}", i));
    }
  }
  const std::vector<std::string> before = Names(root_);
  for (int cpus : {1, prng::HardwareThreads()}) {
    SCOPED_TRACE(cpus);
    std::vector<transfer_internal::ListedFile> read;
    testing::OnCpus(testing::FirstCpus(cpus),
                    [&] { read = transfer_internal::ReadListedFiles(paths); });
    ASSERT_EQ(read.size(), contents.size());
    for (size_t i = 0; i < read.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string name = fmt::format("{:02}.bin", files - static_cast<int>(i));
      EXPECT_EQ(read[i].path, root_ / name);
      EXPECT_TRUE(read[i].content == contents[i]);
      EXPECT_EQ(read[i].refusal, 0);
      EXPECT_EQ(read[i].claim.parent_path(), root_);
      EXPECT_EQ(read[i].claim.filename().string().rfind("." + name + ".talvorn-claim.", 0), 0u);
      EXPECT_FALSE(fs::exists(read[i].path));
      EXPECT_TRUE(fs::is_regular_file(read[i].claim));
    }
    transfer_internal::PutBackListedFiles(read);
    EXPECT_EQ(Names(root_), before);
  }
}

TEST_F(TransferInboxDeathTest, TheFirstUnreadablePathIsReported) {
  // Readable files beyond the CPU count, and two whose read fails, read
  // side by side (a MiB each and more, worth a worker each): the message
  // names the one listed first, and nothing is removed.
  std::vector<fs::path> readable;
  for (int i = 0; i < prng::HardwareThreads() + 1; ++i) {
    readable.push_back(root_ / fmt::format("r{}.bin", i));
    Put(readable.back(), std::string((size_t{1} << 20) + static_cast<size_t>(i) * 1000, 'r'));
  }
  Put(root_ / "x.bin", "x");
  Put(root_ / "y.bin", "y");
  for (const char* first : {"x.bin", "y.bin"}) {
    std::vector<fs::path> paths = readable;
    paths.insert(paths.begin() + 1, root_ / first);
    paths.push_back(root_ / (first[0] == 'x' ? "y.bin" : "x.bin"));
    const auto read_then_remove = [&] {
      std::vector<transfer_internal::ListedFile> read =
          transfer_internal::ReadListedFiles(paths, SpoilingTheReadOf(root_, {"x.bin", "y.bin"}));
      transfer_internal::RemoveReadFiles(read);
    };
    EXPECT_FAIL(read_then_remove(),
                "ReadBytesFromFile: read failed for " + (root_ / first).string());
  }
  EXPECT_EQ(Names(root_).size(), readable.size() + 2);
}

// Becomes `uid` (its group too, and no other) in the death-test child,
// when run as root.
void BecomeUser(uid_t uid) {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
    fprintf(stderr, "cannot drop privileges\n");
    _exit(2);
  }
}

// Ends the death-test child with what `receive` came to as its last line:
// "returned " and the contents in sorted order, comma-separated, or
// "threw " and the error's message.
[[noreturn]] void ReportReceived(const std::function<std::vector<std::string>()>& receive) {
  std::string line;
  try {
    std::vector<std::string> contents = receive();
    std::sort(contents.begin(), contents.end());
    line = "returned";
    for (size_t i = 0; i < contents.size(); ++i) line += (i == 0 ? " " : ",") + contents[i];
  } catch (const fs::filesystem_error& error) {
    line = "threw " + error.code().message();
  }
  fprintf(stderr, "%s\n", line.c_str());
  _exit(0);
}

// Receives `dir` in the death-test child as `uid` and reports it.
[[noreturn]] void ReceiveAsAndReport(uid_t uid, const std::string& dir) {
  BecomeUser(uid);
  ReportReceived([&] { return ReceiveFilesFromDir(dir); });
}

TEST_F(TransferInboxTest, FilesThatCannotBeRemovedAreLeftAndNotReturned) {
  // Real removal failures for an unprivileged receiver (uid 65534): a
  // shared sticky inbox where some files belong to another user, and a
  // directory it may read but not change. Every file read comes back or
  // stays, never both, never neither.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the inbox's files two owners";
  constexpr uid_t kReceiver = 65534;
  struct Case {
    const char* name;
    mode_t dir_mode;
    std::vector<std::string> mine;    // owned by the receiver
    std::vector<std::string> theirs;  // owned by root
    std::string outcome;
    std::vector<std::string> left;
  } cases[] = {
      {"sticky inbox, two owners",
       01777,
       {"m1", "m2"},
       {"t1", "t2"},
       "returned m1,m2",
       {"t1", "t2"}},
      {"sticky inbox, only the other's files",
       01777,
       {},
       {"t1", "t2"},
       "threw Operation not permitted",
       {"t1", "t2"}},
      {"read-only directory", 0555, {"m1", "m2"}, {}, "threw Permission denied", {"m1", "m2"}},
      {"sticky inbox, only the receiver's files",
       01777,
       {"m1", "m2", "m3"},
       {},
       "returned m1,m2,m3",
       {}},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path inbox = root_ / ("inbox" + std::to_string(number++));
    ASSERT_TRUE(fs::create_directory(inbox));
    for (const std::string& name : c.mine) {
      Put(inbox / name, name);
      ASSERT_EQ(chown((inbox / name).c_str(), kReceiver, kReceiver), 0);
    }
    for (const std::string& name : c.theirs) {
      Put(inbox / name, name);
      ASSERT_EQ(chmod((inbox / name).c_str(), 0644), 0);
    }
    ASSERT_EQ(chmod(inbox.c_str(), c.dir_mode), 0);
    EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(ReceiveAsAndReport(kReceiver, inbox.string())),
                ::testing::ExitedWithCode(0), testing::LastLineIs(c.outcome));
    EXPECT_EQ(Names(inbox), c.left);
    for (const std::string& name : c.left) {
      EXPECT_EQ(ReadBytesFromFile((inbox / name).string()), name);
    }
    ASSERT_EQ(chmod(inbox.c_str(), 0755), 0);
  }
}

// A child process that holds a file in some way until it is let go.
struct Holder {
  pid_t pid = -1;
  int let_go = -1;  // closed by the parent to let the child go
  bool held = false;
};

// Forks a child that runs `hold`, reports through a pipe whether it holds,
// and then runs `serve(told)` until `told` (the other end of let_go) reads
// end of file; the default waits for it.
Holder StartHolder(const std::function<bool()>& hold,
                   const std::function<void(int told)>& serve = {}) {
  int ready[2];
  int told[2];
  if (pipe(ready) != 0 || pipe(told) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(told[1]);
    const char held = hold() ? 1 : 0;
    if (write(ready[1], &held, 1) != 1) _exit(2);
    if (serve) {
      serve(told[0]);
    } else {
      char byte;
      while (read(told[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(ready[1]);
  close(told[0]);
  char held = 0;
  const bool reported = pid > 0 && read(ready[0], &held, 1) == 1;
  close(ready[0]);
  return {pid, told[1], reported && held == 1};
}

void LetGo(Holder& holder) {
  if (holder.let_go >= 0) close(holder.let_go);
  if (holder.pid > 0) waitpid(holder.pid, nullptr, 0);
  holder = {};
}

// Answers every open of the file that `fan` watches with a refusal until
// `told` reads end of file.
void RefuseOpens(int fan, int told) {
  for (;;) {
    pollfd waiting[2] = {{told, POLLIN, 0}, {fan, POLLIN, 0}};
    if (poll(waiting, 2, -1) < 0) continue;
    if (waiting[0].revents != 0) return;
    alignas(fanotify_event_metadata) char events[4096];
    const ssize_t got = read(fan, events, sizeof events);
    auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
    for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;
      const fanotify_response refusal{event->fd, FAN_DENY};
      if (write(fan, &refusal, sizeof refusal) != sizeof refusal) _exit(3);
      close(event->fd);
    }
  }
}

// A way the kernel will not open a listed file for the consumer now.
struct OpenRefusal {
  const char* name;        // the case's name in the test's
  const char* needs_root;  // what for, where only root can set the case up
  uid_t consumer;          // 0: the test's own user
  // Makes `blocked` unopenable for the consumer: another process's hold,
  // or nothing (the probe replaces it, or its mode keeps the consumer out).
  std::function<Holder(const fs::path& blocked)> hold;
  transfer_internal::OpenProbe probe;  // run on every listed path
};

const std::vector<OpenRefusal>& OpenRefusals() {
  static const std::vector<OpenRefusal> refusals = {
      {"eacces_another_users_file_of_mode_0600",
       "to consume as another user",
       65534,
       [](const fs::path& blocked) {
         chmod(blocked.c_str(), 0600);
         return Holder{};
       },
       {}},
      {"eperm_refused_by_a_permission_listener",
       "for a permission listener (fanotify)",
       0,
       [](const fs::path& blocked) {
         int fan = -1;
         return StartHolder(
             [&] {
               fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
               return fan >= 0 && fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                                                blocked.c_str()) == 0;
             },
             [&](int told) { RefuseOpens(fan, told); });
       },
       {}},
      {"ewouldblock_another_processs_write_lease",
       nullptr,
       0,
       [](const fs::path& blocked) {
         return StartHolder([&] {
           // The signal that asks a lease holder to let go must not end it.
           signal(SIGIO, SIG_IGN);
           const int fd = open(blocked.c_str(), O_RDWR | O_CLOEXEC);
           return fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
         });
       },
       {}},
      {"enxio_a_socket_bound_in_its_place",
       nullptr,
       0,
       {},
       [](const fs::path& path) {
         if (path.filename() != "blocked.bin") return;
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
         const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         if (unlink(path.c_str()) != 0 ||
             bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
           _exit(2);
         }
       }},
      {"enxio_a_device_node_without_a_driver_in_its_place",
       "to make a device node",
       0,
       {},
       [](const fs::path& path) {
         if (path.filename() != "blocked.bin") return;
         if (unlink(path.c_str()) != 0 || mknod(path.c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0) {
           _exit(2);
         }
       }},
  };
  return refusals;
}

class TransferInboxRefusalTest : public testing::FilesTestDirectory,
                                 public ::testing::WithParamInterface<size_t> {};

TEST_P(TransferInboxRefusalTest, AFileThatCannotBeOpenedNowIsLeftInPlace) {
  // Between two files the consumer reads, one the kernel will not open for
  // it: it stays under its name, unreturned and unharmed, the other two
  // come back, and once the hold is gone a later call takes it in. A
  // socket or device put in place of a listed file (after the look at it,
  // before its open) stays too. A case the system does not let the test
  // set up is skipped, and says why.
  const OpenRefusal& c = OpenRefusals()[GetParam()];
  if (c.needs_root != nullptr && geteuid() != 0) GTEST_SKIP() << "needs root " << c.needs_root;
  // A shared inbox without the sticky bit: the consumer may take in and
  // remove every file it may open.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const fs::path inbox = root_ / "inbox";
  ASSERT_TRUE(fs::create_directory(inbox));
  ASSERT_EQ(chmod(inbox.c_str(), 0777), 0);
  const std::vector<fs::path> listing = {inbox / "a.bin", inbox / "blocked.bin", inbox / "b.bin"};
  for (const fs::path& path : listing) {
    Put(path, path.stem().string());
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
  Holder holder = c.hold ? c.hold(inbox / "blocked.bin") : Holder{};
  if (c.hold && holder.pid > 0 && !holder.held) {
    LetGo(holder);
    GTEST_SKIP() << "the system refuses the hold (a permission listener or a lease)";
  }
  const auto consume = [&] {
    BecomeUser(c.consumer);
    ReportReceived([&] {
      std::vector<transfer_internal::ListedFile> read =
          transfer_internal::ReadListedFiles(listing, transfer_internal::ClaimNameFor, c.probe);
      return transfer_internal::RemoveReadFiles(read);
    });
  };
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(consume()), ::testing::ExitedWithCode(0),
              testing::LastLineIs("returned a,b"));
  LetGo(holder);
  EXPECT_EQ(Names(inbox), std::vector<std::string>{"blocked.bin"});
  if (c.probe) {
    // The probe ran in the child: the entry there now is what it put.
    EXPECT_FALSE(fs::is_regular_file(inbox / "blocked.bin"));
  } else {
    EXPECT_EQ(ReadBytesFromFile((inbox / "blocked.bin").string()), "blocked");
    EXPECT_EQ(ReceiveFilesFromDir(inbox.string()), std::vector<std::string>{"blocked"});
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, TransferInboxRefusalTest,
                         ::testing::Range<size_t>(0, OpenRefusals().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(OpenRefusals()[info.param].name);
                         });

TEST_F(TransferInboxTest, AFileLeftUnderItsClaimNameIsTakenByALaterCall) {
  // What a receiver that ended between claiming and removing leaves behind.
  Put(root_ / ".key.bin.talvorn-claim.1f-2-3", "key");
  EXPECT_EQ(ReceiveFilesFromDir(root_.string()), std::vector<std::string>{"key"});
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferInboxTest, AClaimThatCannotBeRemovedIsTakenByALaterCall) {
  // The receiver (uid 65534, owner of the inbox) has taken a file in when
  // the inbox becomes read-only: the removal fails, the claim cannot go
  // back either, and the file waits under its claim name.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to receive as another user";
  constexpr uid_t kReceiver = 65534;
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const fs::path inbox = root_ / "inbox";
  ASSERT_TRUE(fs::create_directory(inbox));
  Put(inbox / "key.bin", "key");
  ASSERT_EQ(chown(inbox.c_str(), kReceiver, kReceiver), 0);
  const auto take_in_then_remove = [&] {
    BecomeUser(kReceiver);
    std::vector<transfer_internal::ListedFile> read =
        transfer_internal::ReadListedFiles({inbox / "key.bin"});
    chmod(inbox.c_str(), 0555);
    try {
      transfer_internal::RemoveReadFiles(read);
      fprintf(stderr, "returned\n");
    } catch (const fs::filesystem_error& error) {
      fprintf(stderr, "threw %s\n", error.code().message().c_str());
    }
    _exit(0);
  };
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(take_in_then_remove()), ::testing::ExitedWithCode(0),
              testing::LastLineIs("threw Permission denied"));
  const std::vector<std::string> names = Names(inbox);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".key.bin.talvorn-claim.", 0), 0u);
  EXPECT_EQ(ReceiveFilesFromDir(inbox.string()), std::vector<std::string>{"key"});
  EXPECT_TRUE(Names(inbox).empty());
}

TEST_F(TransferInboxTest, AClaimNameThatIsTakenIsNeverReplaced) {
  // The first claim name drawn is held by a file already: that file stays,
  // and the listed one is claimed under the next name.
  const fs::path occupied = root_ / ".key.bin.talvorn-claim.1-2-3";
  Put(occupied, "another file");
  Put(root_ / "key.bin", "key");
  int drawn = 0;
  const auto claim_name_for = [&](const std::string& name, size_t name_limit) {
    return drawn++ == 0 ? occupied.filename().string()
                        : transfer_internal::ClaimNameFor(name, name_limit);
  };
  std::vector<transfer_internal::ListedFile> read =
      transfer_internal::ReadListedFiles({root_ / "key.bin"}, claim_name_for);
  EXPECT_EQ(drawn, 2);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].claim, occupied);
  EXPECT_EQ(read[0].content, "key");
  EXPECT_EQ(ReadBytesFromFile(occupied.string()), "another file");
  EXPECT_EQ(transfer_internal::RemoveReadFiles(read), std::vector<std::string>{"key"});
  EXPECT_EQ(Names(root_), std::vector<std::string>{occupied.filename().string()});
}

// Sets the soft open-file limit so that exactly `free` descriptor numbers
// below it are not in use (those above it do not count: the process can
// open no more); false where the hard limit is too low.
bool LeaveFreeDescriptors(size_t free) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  size_t unused = 0;
  for (rlim_t fd = 0; fd < limit.rlim_max && fd < rlim_t{1} << 20; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) < 0 && ++unused == free) {
      limit.rlim_cur = fd + 1;
      return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
  }
  return false;
}

// Puts an empty file system over /proc in a mount namespace of this
// process's own (root only): /proc/self/fd is no longer there to count.
bool HideProc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && access("/proc/self/fd", F_OK) != 0;
}

// Where a call is made, for its count of the descriptors it may take.
enum class Caller {
  kMainThread,  // the process's main thread
  kProcHidden,  // the main thread, /proc hidden (as root, in a mount namespace of its own)
  kMainExited,  // another thread, once the main thread has exited
  kOwnTable,    // a thread with a descriptor table of its own (unshare(CLONE_FILES))
};

// The exiting main thread's id, which the kernel clears as the thread ends.
int g_exiting_thread = 0;

// Runs `body`, which ends the process, as `caller`; returns only where that
// cannot be set up.
void RunAs(Caller caller, const std::function<void()>& body) {
  switch (caller) {
    case Caller::kMainThread:
      body();
      return;
    case Caller::kProcHidden:
      if (HideProc()) body();
      return;
    case Caller::kMainExited:
      // The main thread ends as pthread_exit ends it, but without unwinding
      // the test's frames (whose catch-all would stop the unwind): its stack
      // stays, and so does `body`.
      g_exiting_thread = static_cast<int>(gettid());
      syscall(SYS_set_tid_address, &g_exiting_thread);
      std::thread([&body] {
        while (std::atomic_ref<int>(g_exiting_thread).load() != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        body();
      }).detach();
      syscall(SYS_exit, 0);
      return;
    case Caller::kOwnTable: {
      std::thread worker([&body] {
        if (unshare(CLONE_FILES) == 0) body();
      });
      worker.join();
      return;
    }
  }
}

class TransferInboxBatchTest : public testing::FilesTestDirectory,
                               public ::testing::WithParamInterface<Caller> {};

TEST_P(TransferInboxBatchTest, OneCallTakesInABoundedBatch) {
  // An inbox larger than one batch (two batches and five files, at most
  // 300), received call after call by a thread that has 900 descriptors
  // open and so many others free: each call returns at most 256 and a
  // quarter of those free (at least one), the others waiting under their
  // names, until each came back once. The count is the calling thread's
  // own: also where /proc is hidden, on a thread after the main thread has
  // exited (/proc/self then shows the main thread's table, which has gone
  // with it) and on a thread whose table is its own.
  constexpr size_t kOpen = 900;
  const struct Case {
    size_t free;
    size_t batch;
  } cases[] = {{3000, 256}, {1024, 256}, {1023, 255}, {40, 10}, {7, 1}, {2, 1}};
  const Caller caller = GetParam();
  if (caller == Caller::kProcHidden && geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc";
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kOpen + cases[0].free + 64) {
    GTEST_SKIP() << "the hard open-file limit is below " << kOpen + cases[0].free + 64;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} free", c.free));
    const size_t files = std::min<size_t>(300, 2 * c.batch + 5);
    for (size_t i = 0; i < files; ++i) {
      Put(root_ / fmt::format("{:03}", i), fmt::format("{:03}", i));
    }
    const auto drain = [&] {
      for (size_t k = 0; k < kOpen; ++k) {
        if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) _exit(2);
      }
      // Listed once before the limit too: UBSan's check of a dynamic type
      // (the listing's) takes two descriptors the first time it meets it.
      const auto listed = [&] {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(root_), fs::directory_iterator()));
      };
      if (listed() != files || !LeaveFreeDescriptors(c.free)) _exit(2);
      std::vector<std::string> all;
      for (int call = 0; all.size() < files; ++call) {
        const size_t expected = std::min(c.batch, files - all.size());
        std::vector<std::string> got = ReceiveFilesFromDir(root_.string());
        all.insert(all.end(), got.begin(), got.end());
        const size_t left = listed();
        if (got.size() != expected || left != files - all.size()) {
          fprintf(stderr, "call %d returned %zu, left %zu\n", call, got.size(), left);
          _exit(0);
        }
      }
      std::sort(all.begin(), all.end());
      const bool once = std::adjacent_find(all.begin(), all.end()) == all.end();
      fprintf(stderr, "%s\n", once ? "each once" : "some twice");
      _exit(0);
    };
    const auto run = [&] {
      RunAs(caller, drain);
      fprintf(stderr, "cannot set the caller up\n");
      _exit(2);
    };
    EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(run()), ::testing::ExitedWithCode(0),
                testing::LastLineIs("each once"));
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove(entry.path(), ignored);
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, TransferInboxBatchTest,
                         ::testing::Values(Caller::kMainThread, Caller::kProcHidden,
                                           Caller::kMainExited, Caller::kOwnTable),
                         [](const ::testing::TestParamInfo<Caller>& info) {
                           switch (info.param) {
                             case Caller::kMainThread:
                               return "main_thread";
                             case Caller::kProcHidden:
                               return "proc_hidden";
                             case Caller::kMainExited:
                               return "after_the_main_thread_exited";
                             case Caller::kOwnTable:
                               return "own_descriptor_table";
                           }
                           return "";
                         });

// Fills `dir` with files "<name>-000", "<name>-001", ..., holding their
// names, after emptying it.
void FillInbox(const fs::path& dir, const std::string& name, size_t files) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directory(dir);
  for (size_t i = 0; i < files; ++i) {
    const std::string file = fmt::format("{}-{:03}", name, i);
    std::ofstream(dir / file, std::ios::binary) << file;
  }
}

TEST_F(TransferInboxTest, CallsOfOneProcessShareOneBudget) {
  // One call holds its claims (read, not removed yet) while another call of
  // the same process, on another thread, receives a second inbox: the
  // second takes only what the first has left of the budget they share, at
  // most 256 claims and a quarter of the descriptors free, the first's
  // claims counted free. Where the first leaves no room for a least share
  // (8 claims, or the whole budget where that is less), the second waits
  // until the first gives claims back (as it removes its files) and then
  // takes what is left, at least one file; a call after it takes a whole
  // batch of what remains.
  struct Case {
    size_t free;
    size_t first_listing;
    size_t first;
    size_t second;  // 0: it waits, then takes between 1 and `budget`
    size_t budget;  // once the first's claims are removed
  } cases[] = {
      {1000, 300, 250, 0, 250},  {1000, 100, 100, 150, 250},
      {3000, 200, 200, 56, 256}, {40, 4, 4, 0, 10},
      {2, 1, 1, 0, 1},
  };
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 3000 + 64) GTEST_SKIP() << "the hard open-file limit is below 3064";
  const fs::path first = root_ / "first";
  const fs::path second = root_ / "second";
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} free, {} listed first", c.free, c.first_listing));
    FillInbox(first, "first", c.first_listing);
    FillInbox(second, "second", 300);
    const bool waits = c.second == 0;
    const auto share = [&] {
      // Listed before the limit, which also leaves UBSan's check of the
      // listing's dynamic type the two descriptors it takes once; so is the
      // receiving thread started, which then waits for the first's claims.
      std::vector<fs::path> listing;
      for (const auto& entry : fs::directory_iterator(first)) listing.push_back(entry.path());
      std::atomic<bool> holding{false};
      std::atomic<bool> returned{false};
      size_t taken = 0;
      std::thread receiver([&] {
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        taken = ReceiveFilesFromDir(second.string()).size();
        returned = true;
      });
      if (!LeaveFreeDescriptors(c.free)) _exit(2);
      std::vector<transfer_internal::ListedFile> held = transfer_internal::ReadListedFiles(listing);
      holding = true;
      // A call that does not wait returns at once; one that must wait has
      // not returned after a while.
      if (waits) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      } else {
        receiver.join();
      }
      const bool returned_before = returned;
      const size_t removed = transfer_internal::RemoveReadFiles(held).size();
      if (receiver.joinable()) receiver.join();
      const size_t then = ReceiveFilesFromDir(second.string()).size();
      std::string second_took = fmt::format("{}", taken);
      if (waits && !returned_before && taken >= 1 && taken <= c.budget) second_took = "its share";
      const bool whole_batch = then == std::min(300 - taken, c.budget);
      fprintf(stderr, "first %zu, second %s, then %s\n", removed, second_took.c_str(),
              whole_batch ? "a whole batch" : fmt::format("{}", then).c_str());
      _exit(0);
    };
    const std::string second_took = waits ? "its share" : fmt::format("{}", c.second);
    EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(share()), ::testing::ExitedWithCode(0),
                testing::LastLineIs(
                    fmt::format("first {}, second {}, then a whole batch", c.first, second_took)));
  }
}

TEST_F(TransferInboxTest, AFileTooLargeToHoldIsLeftAndTheOthersAreReceived) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than any cap allows";
#else
  // A sparse file of 1 TiB beside a small one, received under a 4 GiB
  // address-space limit: the small one comes back, the large one stays
  // under its name, unharmed; so it does call after call.
  constexpr uintmax_t kLarge = uintmax_t{1} << 40;
  Put(root_ / "large.bin", "head");
  fs::resize_file(root_ / "large.bin", kLarge);
  // Also in a batch of one file, the large one listed first: it gives its
  // place to the small one.
  for (const char* small : {"small", "other"}) {
    for (const bool batch_of_one : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", small, batch_of_one ? ", batch of one" : ""));
      Put(root_ / "small.bin", small);
      const auto receive_capped = [&] {
        const rlimit cap{uintmax_t{4} << 30, uintmax_t{4} << 30};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
        if (!batch_of_one) ReceiveAsAndReport(geteuid(), root_.string());
        if (!LeaveFreeDescriptors(4)) _exit(2);
        ReportReceived([&] {
          return transfer_internal::ReceiveListedFiles({root_ / "large.bin", root_ / "small.bin"});
        });
      };
      EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(receive_capped()), ::testing::ExitedWithCode(0),
                  testing::LastLineIs(std::string("returned ") + small));
      EXPECT_EQ(Names(root_), std::vector<std::string>{"large.bin"});
      EXPECT_EQ(fs::file_size(root_ / "large.bin"), kLarge);
      std::ifstream in(root_ / "large.bin", std::ios::binary);
      std::string head(4, '\0');
      in.read(head.data(), 4);
      EXPECT_EQ(head, "head");
    }
  }
#endif
}

TEST_F(TransferInboxTest, ARemovalWithoutRoomForTheResultLosesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not run out under an address-space cap";
#else
  // Every allocation fails once the files are read: the removal throws
  // before it unlinks anything, and every file is back under its name.
  Put(root_ / "a.bin", "a");
  Put(root_ / "b.bin", "b");
  const auto remove_without_memory = [&] {
    std::vector<transfer_internal::ListedFile> read =
        transfer_internal::ReadListedFiles({root_ / "a.bin", root_ / "b.bin"});
    if (read.size() != 2) _exit(2);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_AS, &none) != 0) _exit(2);
    // The heap's free blocks of every size too.
    for (size_t size = 1 << 16; size > 0; size -= size > 4096 ? 4096 : 8) {
      while (malloc(size) != nullptr) {
      }
    }
    try {
      transfer_internal::RemoveReadFiles(read);
      fprintf(stderr, "returned\n");
    } catch (const std::bad_alloc&) {
      fprintf(stderr, "threw\n");
    }
    _exit(0);
  };
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(remove_without_memory()), ::testing::ExitedWithCode(0),
              testing::LastLineIs("threw"));
  ASSERT_EQ(Names(root_), (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(ReadBytesFromFile(Path("a.bin")), "a");
#endif
}

}  // namespace
}  // namespace talvorn
