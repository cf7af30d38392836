// Files and directories of envelopes: atomic writes, whole reads, and the
// directory receiver that reads everything before it deletes anything.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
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

using TransferFilesTest = testing::FilesTestDirectory;
using TransferFilesDeathTest = TransferFilesTest;

std::string EveryByteValue() {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<char>(v));
  }
  bytes.append(5, '\0');
  return bytes;
}

TEST_F(TransferFilesTest, EmptyStringCreatesOrTruncates) {
  WriteBytesToFile(Path("fresh"), "");
  EXPECT_EQ(fs::file_size(Path("fresh")), 0u);
  EXPECT_EQ(ReadBytesFromFile(Path("fresh")), "");

  Put(Path("old"), "some earlier content");
  WriteBytesToFile(Path("old"), "");
  EXPECT_EQ(fs::file_size(Path("old")), 0u);
  EXPECT_EQ(ReadBytesFromFile(Path("old")), "");
}

TEST_F(TransferFilesTest, EveryByteValueRoundTrips) {
  const std::string bytes = EveryByteValue();
  WriteBytesToFile(Path("bytes"), bytes);
  EXPECT_EQ(ReadBytesFromFile(Path("bytes")), bytes);

  // Larger than any single read buffer, not a multiple of one.
  std::mt19937_64 gen(7);
  std::string large(3 * 65536 + 17, '\0');
  for (char& c : large) c = static_cast<char>(gen());
  WriteBytesToFile(Path("large"), large);
  EXPECT_EQ(ReadBytesFromFile(Path("large")), large);
  std::ifstream in(Path("large"), std::ios::binary);
  const std::string independent((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  EXPECT_EQ(independent, large);

  // Written in several blocks whose writeback starts one by one, the last
  // one short; replacing a longer file.
  std::string blocks(5 * (size_t{1} << 20) + 4099, '\0');
  for (char& c : blocks) c = static_cast<char>(gen());
  Put(Path("blocks"), std::string(8 << 20, 'o'));
  WriteBytesToFile(Path("blocks"), blocks);
  EXPECT_EQ(ReadBytesFromFile(Path("blocks")), blocks);
}

TEST_F(TransferFilesTest, ReplacesTheFileAndLeavesNoTemporary) {
  Put(Path("key.bin"), "first version, longer than the second");
  WriteBytesToFile(Path("key.bin"), "second");
  EXPECT_EQ(ReadBytesFromFile(Path("key.bin")), "second");
  EXPECT_EQ(Names(root_), std::vector<std::string>{"key.bin"});

  // A new file gets the default permissions (0666 under the umask).
  const mode_t mask = umask(0);
  umask(mask);
  WriteBytesToFile(Path("new.bin"), "x");
  EXPECT_EQ(fs::status(Path("new.bin")).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(TransferFilesTest, TemporaryNamesAreRecognised) {
  EXPECT_TRUE(transfer_internal::IsTemporaryFileName(".key.bin.talvorn-tmp.1f-2-3"));
  EXPECT_FALSE(transfer_internal::IsTemporaryFileName("key.bin.talvorn-tmp.1f-2-3"));
  EXPECT_FALSE(transfer_internal::IsTemporaryFileName(".hidden"));
  EXPECT_FALSE(transfer_internal::IsTemporaryFileName(""));
}

TEST_F(TransferFilesDeathTest, WriteRefusesWhatCannotBeCreated) {
  const std::string missing = Path("no-such-dir/file.bin");
  EXPECT_FAIL(WriteBytesToFile(missing, "abc"), "WriteBytesToFile: cannot open " + missing);
  EXPECT_FAIL(WriteBytesToFile(Path("dir/"), "abc"),
              "WriteBytesToFile: cannot open " + Path("dir/"));
  // An existing directory cannot be replaced by a file.
  fs::create_directory(Path("sub"));
  EXPECT_FAIL(WriteBytesToFile(Path("sub"), "abc"),
              "WriteBytesToFile: write failed for " + Path("sub"));
  EXPECT_EQ(Names(root_), std::vector<std::string>{"sub"});
}

TEST_F(TransferFilesDeathTest, AWriteThatDoesNotReachTheFileFailsAndKeepsTheOldContent) {
  Put(Path("result.bin"), "old");
  // The file-size limit makes the write itself fail part-way.
  const auto write_past_limit = [&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};  // room for the death message
    setrlimit(RLIMIT_FSIZE, &limit);
    WriteBytesToFile(Path("result.bin"), std::string(1 << 20, 'n'));
  };
  EXPECT_FAIL(write_past_limit(), "WriteBytesToFile: write failed for " + Path("result.bin"));
  EXPECT_EQ(ReadBytesFromFile(Path("result.bin")), "old");
  EXPECT_EQ(Names(root_), std::vector<std::string>{"result.bin"});
}

TEST_F(TransferFilesDeathTest, ReadRefusesWhatCannotBeRead) {
  EXPECT_FAIL(ReadBytesFromFile(Path("absent")),
              "ReadBytesFromFile: cannot open " + Path("absent"));
  // A directory opens but does not read.
  EXPECT_FAIL(ReadBytesFromFile(root_.string()),
              "ReadBytesFromFile: read failed for " + root_.string());
}

TEST_F(TransferFilesTest, AnEmptyDirectoryGivesNothingAndStays) {
  EXPECT_TRUE(ReceiveFilesFromDir(root_.string()).empty());
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferFilesTest, EveryFileIsReadThenRemoved) {
  const std::vector<std::string> contents = {"", EveryByteValue(), "third"};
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

TEST_F(TransferFilesTest, OnlyRegularFilesAreTakenTheRestStays) {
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

TEST_F(TransferFilesTest, EntriesThatVanishedAreSkipped) {
  Put(root_ / "kept.bin", "kept");
  const std::vector<fs::path> listed = {root_ / "gone.bin", root_ / "kept.bin",
                                        root_ / "gone-dir" / "x.bin"};
  EXPECT_EQ(transfer_internal::ReceiveListedFiles(listed), std::vector<std::string>{"kept"});
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferFilesTest, AnUnlistableDirectoryThrowsAndNothingIsDeleted) {
  EXPECT_THROW(ReceiveFilesFromDir(Path("absent")), fs::filesystem_error);
  Put(root_ / "plain.bin", "plain");
  EXPECT_THROW(ReceiveFilesFromDir(Path("plain.bin")), fs::filesystem_error);
  EXPECT_EQ(Names(root_), std::vector<std::string>{"plain.bin"});
}

TEST_F(TransferFilesDeathTest, AFailurePartWayLosesNothing) {
  // Three files, one unreadable; whichever order the listing yields, the
  // failure comes before any removal. Run unprivileged, in a directory the
  // reader could delete from.
  fs::permissions(root_, fs::perms::all);
  Put(root_ / "a.bin", "a");
  Put(root_ / "b.bin", "b");
  Put(root_ / "c.bin", "c");
  fs::permissions(root_ / "a.bin", fs::perms::all);
  fs::permissions(root_ / "b.bin", fs::perms::all);
  fs::permissions(root_ / "c.bin", fs::perms::none);
  const auto receive_unprivileged = [&] {
    if (geteuid() == 0 && setuid(65534) != 0) {
      fprintf(stderr, "cannot drop privileges\n");
      _exit(2);
    }
    ReceiveFilesFromDir(root_.string());
  };
  EXPECT_FAIL(receive_unprivileged(),
              "ReadBytesFromFile: cannot open " + (root_ / "c.bin").string());
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
}

// The files are claimed, then read side by side, on one CPU or on all, and
// come back in the order of the paths, each with its own bytes (sizes
// across the read block) and a claim name of its own, the skipped entries
// left out; put back, they are at their names again.
TEST_F(TransferFilesTest, ListedFilesComeBackInThePathOrder) {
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

TEST_F(TransferFilesDeathTest, TheFirstUnreadablePathIsReported) {
  // Readable files beyond the CPU count, then two unreadable ones: the
  // message names the one listed first, and nothing is removed.
  fs::permissions(root_, fs::perms::all);
  std::vector<fs::path> readable;
  for (int i = 0; i < prng::HardwareThreads() + 1; ++i) {
    readable.push_back(root_ / fmt::format("r{}.bin", i));
    Put(readable.back(), std::string(static_cast<size_t>(i) * 1000, 'r'));
    fs::permissions(readable.back(), fs::perms::all);
  }
  Put(root_ / "x.bin", "x");
  Put(root_ / "y.bin", "y");
  fs::permissions(root_ / "x.bin", fs::perms::none);
  fs::permissions(root_ / "y.bin", fs::perms::none);
  for (const char* first : {"x.bin", "y.bin"}) {
    std::vector<fs::path> paths = readable;
    paths.insert(paths.begin() + 1, root_ / first);
    paths.push_back(root_ / (first[0] == 'x' ? "y.bin" : "x.bin"));
    const auto read_unprivileged = [&] {
      if (geteuid() == 0 && setuid(65534) != 0) {
        fprintf(stderr, "cannot drop privileges\n");
        _exit(2);
      }
      transfer_internal::ReceiveListedFiles(paths);
    };
    EXPECT_FAIL(read_unprivileged(), "ReadBytesFromFile: cannot open " + (root_ / first).string());
  }
  EXPECT_EQ(Names(root_).size(), readable.size() + 2);
}

// Receives `dir` in the death-test child as `uid` (when run as root), and
// prints what came back as its last line: "returned " and the contents in
// sorted order, comma-separated, or "threw " and the error's message.
void ReceiveAsAndReport(uid_t uid, const std::string& dir) {
  if (geteuid() == 0 && setuid(uid) != 0) {
    fprintf(stderr, "cannot drop privileges\n");
    _exit(2);
  }
  std::string line;
  try {
    std::vector<std::string> contents = ReceiveFilesFromDir(dir);
    std::sort(contents.begin(), contents.end());
    line = "returned";
    for (size_t i = 0; i < contents.size(); ++i) line += (i == 0 ? " " : ",") + contents[i];
  } catch (const fs::filesystem_error& error) {
    line = "threw " + error.code().message();
  }
  fprintf(stderr, "%s\n", line.c_str());
  _exit(0);
}

TEST_F(TransferFilesTest, FilesThatCannotBeRemovedAreLeftAndNotReturned) {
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

TEST_F(TransferFilesTest, AFileWrittenAgainAfterItWasTakenInIsLeftForALaterCall) {
  Put(root_ / "kept.bin", "kept");
  Put(root_ / "replaced.bin", "first");
  Put(root_ / "taken.bin", "taken");
  const std::vector<fs::path> listed = {root_ / "kept.bin", root_ / "replaced.bin",
                                        root_ / "taken.bin"};
  std::vector<transfer_internal::ListedFile> read = transfer_internal::ReadListedFiles(listed);
  ASSERT_EQ(read.size(), 3u);
  // Between the read and the removal: a writer writes a new file under one
  // name, another consumer takes one claim over.
  WriteBytesToFile((root_ / "replaced.bin").string(), "second");
  const fs::path elsewhere = root_.parent_path() / (root_.filename().string() + "-taken");
  fs::rename(read[2].claim, elsewhere);
  EXPECT_EQ(transfer_internal::RemoveReadFiles(read), (std::vector<std::string>{"kept", "first"}));
  EXPECT_EQ(Names(root_), std::vector<std::string>{"replaced.bin"});
  EXPECT_EQ(ReceiveFilesFromDir(root_.string()), std::vector<std::string>{"second"});
  EXPECT_TRUE(Names(root_).empty());
  fs::remove(elsewhere);
}

TEST_F(TransferFilesTest, AClaimWhoseNameWasWrittenAgainWaitsForALaterCall) {
  // A call that gives its claims back (its read failed) finds one name
  // written anew: that claim stays under its claim name, and nothing of
  // either file is lost.
  Put(root_ / "a.bin", "old a");
  Put(root_ / "b.bin", "b");
  std::vector<transfer_internal::ListedFile> read =
      transfer_internal::ReadListedFiles({root_ / "a.bin", root_ / "b.bin"});
  ASSERT_EQ(read.size(), 2u);
  WriteBytesToFile((root_ / "a.bin").string(), "new a");
  transfer_internal::PutBackListedFiles(read);
  EXPECT_TRUE(read[0].claim.empty() && read[1].claim.empty());
  const std::vector<std::string> names = Names(root_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].rfind(".a.bin.talvorn-claim.", 0), 0u);
  EXPECT_EQ(names[1], "a.bin");
  EXPECT_EQ(names[2], "b.bin");
  std::vector<std::string> received = ReceiveFilesFromDir(root_.string());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"b", "new a", "old a"}));
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferFilesTest, AFileLeftUnderItsClaimNameIsTakenByALaterCall) {
  // What a receiver that ended between claiming and removing leaves behind.
  Put(root_ / ".key.bin.talvorn-claim.1f-2-3", "key");
  EXPECT_EQ(ReceiveFilesFromDir(root_.string()), std::vector<std::string>{"key"});
  EXPECT_TRUE(Names(root_).empty());
}

// A name of `length` bytes, unique among the lengths.
std::string NameOfLength(size_t length) {
  std::string name = std::to_string(length) + "-";
  name.resize(length, 'n');
  return name.substr(0, length);
}

TEST_F(TransferFilesTest, NamesUpToTheSystemLimitAreWrittenAndReceived) {
  // Around the lengths where a hidden name beside the file stops fitting,
  // up to the limit itself, plain and hidden, and a claim name left by a
  // receiver that ended with a long name.
  std::vector<std::string> names;
  for (const size_t length :
       {1, 150, 190, 197, 200, 210, 215, 220, 221, 223, 224, 230, 240, 254, NAME_MAX}) {
    names.push_back(NameOfLength(length));
  }
  names.push_back("." + NameOfLength(NAME_MAX - 1));
  names.push_back("." + NameOfLength(233) + ".talvorn-claim.1f-2-3");
  ASSERT_EQ(names.back().size(), size_t{NAME_MAX});
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());

  // Received one at a time, alone in the inbox, then all together.
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    Put(root_ / name, name);
    EXPECT_EQ(ReceiveFilesFromDir(root_.string()), std::vector<std::string>{name});
    EXPECT_TRUE(Names(root_).empty());
  }
  for (const std::string& name : names) Put(root_ / name, name);
  std::vector<std::string> received = ReceiveFilesFromDir(root_.string());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(Names(root_).empty());

  // Written new and written again over the first, then received.
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    WriteBytesToFile(Path(name), "first");
    WriteBytesToFile(Path(name), name);
    EXPECT_EQ(ReadBytesFromFile(Path(name)), name);
  }
  EXPECT_EQ(Names(root_), expected);
  received = ReceiveFilesFromDir(root_.string());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferFilesTest, ClaimNamesFitAndDoNotGrow) {
  // Where it fits, a claim name repeats the name; else the name's hash
  // stands in. The unique tail takes 20 to 57 bytes (its numbers vary), so
  // names up to 197 bytes always fit and from 235 bytes never. Claimed
  // again and again, a claim keeps its base.
  const std::string marker = ".talvorn-claim.";
  for (const size_t length : {1, 150, 197, 198, 220, 235, 240, NAME_MAX}) {
    SCOPED_TRACE(length);
    const std::string name = NameOfLength(length);
    std::string claim = transfer_internal::ClaimNameFor(name, NAME_MAX);
    EXPECT_LE(claim.size(), size_t{NAME_MAX});
    const std::string base = claim.substr(1, claim.rfind(marker) - 1);
    const bool hashed =
        base.size() == 16 && base.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (length <= 197) {
      EXPECT_EQ(base, name);
    }
    if (length >= 235) {
      EXPECT_TRUE(hashed) << base;
    }
    EXPECT_TRUE(base == name || hashed) << base;
    EXPECT_EQ(claim.rfind(".", 0), 0u);
    for (int again = 0; again < 4; ++again) {
      const std::string next = transfer_internal::ClaimNameFor(claim, NAME_MAX);
      EXPECT_NE(next, claim);
      EXPECT_EQ(next.substr(0, 1 + base.size() + marker.size()), "." + base + marker);
      EXPECT_LE(next.size(), size_t{NAME_MAX});
      claim = next;
    }
  }
  // Distinct long names, distinct bases; a smaller limit shortens sooner.
  EXPECT_NE(transfer_internal::ClaimNameFor(std::string(250, 'a'), NAME_MAX).substr(0, 17),
            transfer_internal::ClaimNameFor(std::string(250, 'b'), NAME_MAX).substr(0, 17));
  EXPECT_LE(transfer_internal::ClaimNameFor(std::string(100, 'a'), 143).size(), 143u);
}

TEST_F(TransferFilesTest, AClaimThatCannotBeRemovedIsTakenByALaterCall) {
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
    if (setuid(kReceiver) != 0) {
      fprintf(stderr, "cannot drop privileges\n");
      _exit(2);
    }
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

TEST_F(TransferFilesTest, AConsumerThatStallsNeverReturnsAFileTwice) {
  // Consumer B takes a file in and stalls; consumer A receives the inbox;
  // the writer writes the same name again, the new file taking, on many
  // file systems, the inode just freed; then B goes on. Each content comes
  // back once, whichever consumer returns it.
  const std::string path = Path("inbox.bin");
  std::vector<std::string> written;
  std::vector<std::string> returned;
  const auto keep = [&](std::vector<std::string> contents) {
    returned.insert(returned.end(), contents.begin(), contents.end());
  };
  for (int round = 0; round < 20; ++round) {
    written.push_back(fmt::format("round {}, first", round));
    WriteBytesToFile(path, written.back());
    std::vector<transfer_internal::ListedFile> stalled = transfer_internal::ReadListedFiles({path});
    keep(ReceiveFilesFromDir(root_.string()));
    written.push_back(fmt::format("round {}, second", round));
    WriteBytesToFile(path, written.back());
    keep(transfer_internal::RemoveReadFiles(stalled));
    keep(ReceiveFilesFromDir(root_.string()));
    EXPECT_TRUE(Names(root_).empty());
  }
  std::sort(written.begin(), written.end());
  std::sort(returned.begin(), returned.end());
  EXPECT_EQ(returned, written);
}

TEST_F(TransferFilesTest, TwoConsumersDrainingOneInboxReturnEachFileOnce) {
  // A writer keeps a few hundred names filled: each name, once taken, is
  // written again with new content, so new files keep taking the inodes
  // of the ones just removed. Two consumers drain the inbox meanwhile.
  // Whatever was written comes back exactly once, from one of them or, for
  // what arrived after their last listing, from a last call.
  constexpr int kNames = 300;
  constexpr int kWrites = 3000;
  std::vector<std::string> written;
  const auto write = [&](int name, int round) {
    const std::string content = fmt::format("{:03}.bin #{}", name, round);
    WriteBytesToFile(Path(fmt::format("{:03}.bin", name)), content);
    written.push_back(content);
  };
  for (int name = 0; name < kNames; ++name) write(name, 0);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int round = 1; static_cast<int>(written.size()) < kWrites; ++round) {
      for (int name = 0; name < kNames && static_cast<int>(written.size()) < kWrites; ++name) {
        // Only this thread creates the names: one that is absent stays so.
        if (!fs::exists(Path(fmt::format("{:03}.bin", name)))) write(name, round);
      }
    }
    writing = false;
  });
  std::vector<std::string> received[2];
  std::thread consumers[2];
  // One consumer receives as a caller does; the other stalls between
  // taking its listing's files in and removing them, as a slow one would.
  consumers[0] = std::thread([&] {
    while (writing) {
      for (std::string& content : ReceiveFilesFromDir(root_.string())) {
        received[0].push_back(std::move(content));
      }
    }
  });
  consumers[1] = std::thread([&] {
    while (writing) {
      std::vector<fs::path> listing;
      for (const auto& entry : fs::directory_iterator(root_)) listing.push_back(entry.path());
      std::vector<transfer_internal::ListedFile> read = transfer_internal::ReadListedFiles(listing);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (std::string& content : transfer_internal::RemoveReadFiles(read)) {
        received[1].push_back(std::move(content));
      }
    }
  });
  writer.join();
  for (std::thread& consumer : consumers) consumer.join();
  std::vector<std::string> all = ReceiveFilesFromDir(root_.string());
  for (const std::vector<std::string>& part : received) {
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  std::sort(written.begin(), written.end());
  std::vector<std::string> twice;
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i] == all[i - 1]) twice.push_back(all[i]);
  }
  EXPECT_TRUE(twice.empty()) << twice.size() << " returned twice, the first: " << twice[0];
  std::vector<std::string> lost;
  std::set_difference(written.begin(), written.end(), all.begin(), all.end(),
                      std::back_inserter(lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " never returned, the first: " << lost[0];
  EXPECT_EQ(all.size(), written.size());
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferFilesTest, HiddenNamesAreRecognisedByTheirExactForm) {
  // A claim or a temporary is "." + base + its last marker + exactly three
  // fields of lowercase hex digits; anything else is a user's file.
  struct Case {
    const char* name;
    bool claim;
    bool temporary;
  } cases[] = {
      {".key.bin.talvorn-tmp.1f-2-3", false, true},
      {".0123456789abcdef.talvorn-tmp.0-0-0", false, true},
      {".key.bin.talvorn-claim.1f-2-3", true, false},
      {".report.talvorn-tmp.txt.talvorn-claim.1-2-3", true, false},
      {".a.talvorn-tmp.1-2-3.talvorn-claim.4-5-6", true, false},
      {"..a.talvorn-claim.1-2-3.talvorn-tmp.4-5-6", false, true},
      {".a.talvorn-tmp.ffffffffffffffff-0-1", false, true},
      {"report.talvorn-tmp.txt", false, false},
      {"key.bin.talvorn-tmp.1f-2-3", false, false},
      {".a.talvorn-tmp.b", false, false},
      {".talvorn-tmp.", false, false},
      {".talvorn-tmp.1-2-3", false, false},
      {"..talvorn-tmp.1-2-3", false, false},
      {".a.talvorn-tmp.1-2", false, false},
      {".a.talvorn-tmp.1-2-3-4", false, false},
      {".a.talvorn-tmp.1-2-", false, false},
      {".a.talvorn-tmp.-1-2", false, false},
      {".a.talvorn-tmp.1F-2-3", false, false},
      {".a.talvorn-tmp.1-2-3.bin", false, false},
      {".a.talvorn-tmp.10000000000000000-2-3", false, false},
      {".a.talvorn-claim.1-2-3x", false, false},
      {".hidden", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transfer_internal::IsTemporaryFileName(c.name), c.temporary);
    // A claim is claimed again under its own base, any other name under
    // the whole name.
    const std::string name = c.name;
    const std::string base = c.claim ? name.substr(1, name.rfind(".talvorn-claim.") - 1) : name;
    EXPECT_EQ(
        transfer_internal::ClaimNameFor(name, NAME_MAX).rfind("." + base + ".talvorn-claim.", 0),
        0u);
  }
  // A claim of a file whose name holds the temporary marker is claimed
  // again under the same base.
  const std::string claim = transfer_internal::ClaimNameFor("report.talvorn-tmp.txt", NAME_MAX);
  EXPECT_EQ(claim.rfind(".report.talvorn-tmp.txt.talvorn-claim.", 0), 0u);
  const std::string again = transfer_internal::ClaimNameFor(claim, NAME_MAX);
  EXPECT_EQ(again.rfind(".report.talvorn-tmp.txt.talvorn-claim.", 0), 0u);
  EXPECT_NE(again, claim);
}

TEST_F(TransferFilesDeathTest, WriteRefusesTheTemporaryNameForm) {
  for (const char* name : {".key.bin.talvorn-tmp.1f-2-3", ".0123456789abcdef.talvorn-tmp.0-0-0"}) {
    EXPECT_FAIL(WriteBytesToFile(Path(name), "abc"),
                "WriteBytesToFile: reserved temporary name " + Path(name));
  }
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferFilesTest, EveryNameTheWriterTakesIsReceived) {
  // Names that hold a marker without being the library's own form, and
  // names of the claim form, which are taken in as a crashed call's claims.
  const std::vector<std::string> names = {
      "report.talvorn-tmp.txt",
      "key.bin.talvorn-tmp.1f-2-3",
      ".a.talvorn-tmp.b",
      ".talvorn-tmp.",
      ".talvorn-tmp.1-2-3",
      "..talvorn-tmp.1-2-3",
      ".a.talvorn-tmp.1-2",
      ".a.talvorn-tmp.1-2-3-4",
      ".a.talvorn-tmp.1F-2-3",
      ".a.talvorn-tmp.1-2-3.bin",
      ".a.talvorn-tmp.10000000000000000-2-3",
      ".x.talvorn-claim.1-2-3",
      ".a.talvorn-tmp.1-2-3.talvorn-claim.4-5-6",
      ".talvorn-claim.",
  };
  for (const std::string& name : names) WriteBytesToFile(Path(name), name);
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(root_), expected);
  std::vector<std::string> received = ReceiveFilesFromDir(root_.string());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferFilesTest, ClaimsOfAKilledConsumerAreTakenBack) {
  // A consumer killed after it took its listing in and read it, before any
  // removal: its claims stay, its locks go with it, and the next call
  // returns every file, whatever its name holds.
  for (const char* name : {"a.bin", "report.talvorn-tmp.txt"}) {
    SCOPED_TRACE(name);
    Put(root_ / name, name);
    const auto read_then_die = [&] {
      std::vector<fs::path> listing;
      for (const auto& entry : fs::directory_iterator(root_)) listing.push_back(entry.path());
      const std::vector<transfer_internal::ListedFile> read =
          transfer_internal::ReadListedFiles(listing);
      if (read.size() != 1 || read[0].content != name) _exit(2);
      kill(getpid(), SIGKILL);
    };
    EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(read_then_die()), ::testing::KilledBySignal(SIGKILL), "");
    const std::vector<std::string> left = Names(root_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("." + std::string(name) + ".talvorn-claim.", 0), 0u) << left[0];
    EXPECT_EQ(ReceiveFilesFromDir(root_.string()), std::vector<std::string>{name});
    EXPECT_TRUE(Names(root_).empty());
  }
  // Both at once.
  Put(root_ / "a.bin", "a.bin");
  Put(root_ / "report.talvorn-tmp.txt", "report.talvorn-tmp.txt");
  const auto read_then_die = [&] {
    (void)transfer_internal::ReadListedFiles({root_ / "a.bin", root_ / "report.talvorn-tmp.txt"});
    kill(getpid(), SIGKILL);
  };
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(read_then_die()), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(Names(root_).size(), 2u);
  std::vector<std::string> received = ReceiveFilesFromDir(root_.string());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"a.bin", "report.talvorn-tmp.txt"}));
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferFilesTest, ALiveClaimIsNotTakenOver) {
  // One call holds its claims (read, not yet removed); another call on the
  // inbox meanwhile leaves them to it, and the first returns them.
  Put(root_ / "a.bin", "a");
  Put(root_ / "b.bin", "b");
  std::vector<transfer_internal::ListedFile> held =
      transfer_internal::ReadListedFiles({root_ / "a.bin", root_ / "b.bin"});
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(ReceiveFilesFromDir(root_.string()).empty());
  EXPECT_EQ(Names(root_), (std::vector<std::string>{held[0].claim.filename().string(),
                                                    held[1].claim.filename().string()}));
  EXPECT_EQ(transfer_internal::RemoveReadFiles(held), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferFilesTest, AClaimNameThatIsTakenIsNeverReplaced) {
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

TEST_F(TransferFilesTest, AFileTooLargeToHoldIsLeftAndTheOthersAreReceived) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than any cap allows";
#else
  // A sparse file of 1 TiB beside a small one, received under a 4 GiB
  // address-space limit: the small one comes back, the large one stays
  // under its name, unharmed; so it does call after call.
  constexpr uintmax_t kLarge = uintmax_t{1} << 40;
  Put(root_ / "large.bin", "head");
  fs::resize_file(root_ / "large.bin", kLarge);
  for (const char* small : {"small", "other"}) {
    SCOPED_TRACE(small);
    Put(root_ / "small.bin", small);
    const auto receive_capped = [&] {
      const rlimit cap{uintmax_t{4} << 30, uintmax_t{4} << 30};
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
      ReceiveAsAndReport(geteuid(), root_.string());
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
#endif
}

TEST_F(TransferFilesTest, ARemovalWithoutRoomForTheResultLosesNothing) {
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

// A fixed inbox: 48 files of 4 MiB, each holding its index in every byte.
constexpr int kInboxFiles = 48;
constexpr size_t kInboxFileBytes = size_t{4} << 20;
// The time every run of consumers gets to drain it: a single call reads it
// in well under a second, in several seconds under the sanitizers (which
// slow every copy), while consumers that take over each other's claims
// return next to nothing for minutes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kDrainBound{30};
#else
constexpr std::chrono::seconds kDrainBound{5};
#endif

// The index that `content` holds, or -1 when it is no file of the inbox
// (looked at once a page, which is enough to tell the files apart and
// cheap under the sanitizers).
int InboxFileIndex(const std::string& content) {
  if (content.size() != kInboxFileBytes) return -1;
  const int index = static_cast<unsigned char>(content[0]);
  if (index >= kInboxFiles || content.back() != content[0]) return -1;
  for (size_t k = 0; k < content.size(); k += 4096) {
    if (content[k] != content[0]) return -1;
  }
  return index;
}

// Calls ReceiveFilesFromDir on `inbox` until it finds it empty or the
// deadline passes; returns the contents and sets `end` to the time it
// stopped.
std::vector<std::string> ConsumeUntilEmpty(const fs::path& inbox,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::steady_clock::time_point& end) {
  std::vector<std::string> contents;
  while (!fs::is_empty(inbox) && std::chrono::steady_clock::now() < deadline) {
    for (std::string& content : ReceiveFilesFromDir(inbox.string())) {
      contents.push_back(std::move(content));
    }
  }
  end = std::chrono::steady_clock::now();
  return contents;
}

// In a child: consumes `inbox`, then writes to `out` the time it stopped
// (nanoseconds of the steady clock, which all processes share) and the
// index of each file returned (255 for a content of no file).
[[noreturn]] void ConsumeInChildAndExit(const fs::path& inbox,
                                        std::chrono::steady_clock::time_point deadline, int out) {
  std::chrono::steady_clock::time_point end;
  const std::vector<std::string> contents = ConsumeUntilEmpty(inbox, deadline, end);
  std::string report(8, '\0');
  const int64_t nanoseconds = end.time_since_epoch().count();
  memcpy(report.data(), &nanoseconds, 8);
  for (const std::string& content : contents) {
    const int index = InboxFileIndex(content);
    report.push_back(static_cast<char>(index < 0 ? 255 : index));
  }
  const bool written = write(out, report.data(), report.size()) == ssize_t(report.size());
  _exit(written ? 0 : 3);
}

TEST_F(TransferFilesTest, ConsumersSharingAFixedInboxAllMakeProgress) {
  // Two and four consumers, threads and processes, loop on one inbox: it
  // is drained well within the bound (no consumer takes the live claims of
  // another), each file returned exactly once.
  const fs::path stash = root_ / "stash";
  const fs::path inbox = root_ / "inbox";
  ASSERT_TRUE(fs::create_directory(stash));
  ASSERT_TRUE(fs::create_directory(inbox));
  for (int i = 0; i < kInboxFiles; ++i) {
    const std::string block(size_t{1} << 16, static_cast<char>(i));
    std::ofstream out(stash / fmt::format("{:02}.bin", i), std::ios::binary);
    for (size_t done = 0; done < kInboxFileBytes; done += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_TRUE(out.good());
  }
  for (const bool processes : {false, true}) {
    for (const int consumers : {2, 4}) {
      const std::string run = fmt::format("{}_{}", consumers, processes ? "processes" : "threads");
      SCOPED_TRACE(run);
      for (int i = 0; i < kInboxFiles; ++i) {
        const std::string name = fmt::format("{:02}.bin", i);
        fs::create_hard_link(stash / name, inbox / name);
      }
      const auto start = std::chrono::steady_clock::now();
      const auto deadline = start + kDrainBound;
      std::vector<int> returned(kInboxFiles, 0);
      int foreign = 0;
      auto end = start;
      if (processes) {
        std::vector<std::pair<pid_t, int>> children;
        for (int c = 0; c < consumers; ++c) {
          int pipe_ends[2];
          ASSERT_EQ(pipe(pipe_ends), 0);
          const pid_t pid = fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            close(pipe_ends[0]);
            ConsumeInChildAndExit(inbox, deadline, pipe_ends[1]);
          }
          close(pipe_ends[1]);
          children.emplace_back(pid, pipe_ends[0]);
        }
        for (const auto& [pid, in] : children) {
          int status = 0;
          ASSERT_EQ(waitpid(pid, &status, 0), pid);
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
          std::string report(8 + kInboxFiles + 1, '\0');
          const ssize_t got = read(in, report.data(), report.size());
          close(in);
          ASSERT_GE(got, 8);
          int64_t nanoseconds = 0;
          memcpy(&nanoseconds, report.data(), 8);
          end = std::max(end, std::chrono::steady_clock::time_point(
                                  std::chrono::steady_clock::duration(nanoseconds)));
          for (ssize_t k = 8; k < got; ++k) {
            const int index = static_cast<unsigned char>(report[k]);
            if (index < kInboxFiles) {
              ++returned[index];
            } else {
              ++foreign;
            }
          }
        }
      } else {
        std::vector<std::vector<std::string>> contents(consumers);
        std::vector<std::chrono::steady_clock::time_point> ends(consumers);
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c) {
          threads.emplace_back(
              [&, c] { contents[c] = ConsumeUntilEmpty(inbox, deadline, ends[c]); });
        }
        for (std::thread& thread : threads) thread.join();
        for (int c = 0; c < consumers; ++c) {
          end = std::max(end, ends[c]);
          for (const std::string& content : contents[c]) {
            const int index = InboxFileIndex(content);
            if (index >= 0) {
              ++returned[index];
            } else {
              ++foreign;
            }
          }
        }
      }
      const double seconds = std::chrono::duration<double>(end - start).count();
      RecordProperty("drain_seconds_" + run, fmt::format("{:.3f}", seconds));
      EXPECT_LT(end, deadline) << "not drained within " << kDrainBound.count() << " s";
      EXPECT_TRUE(fs::is_empty(inbox));
      EXPECT_EQ(returned, std::vector<int>(kInboxFiles, 1));
      EXPECT_EQ(foreign, 0);
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(inbox)) fs::remove(entry.path(), ignored);
    }
  }
}

}  // namespace
}  // namespace talvorn
