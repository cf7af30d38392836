// Files of envelopes: atomic writes, whole reads, and the hidden names of
// the writer's temporaries and the receiver's claims.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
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

// Writes `bytes` to `path` in a death-test child whose descriptor table,
// under a limit of 64, has exactly `free` numbers free, and exits 0; exits 2
// where the table cannot be filled so.
void WriteWithFreeDescriptors(size_t free, const std::string& path, const std::string& bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 64) _exit(2);
  limit.rlim_cur = 64;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  if (errno != EMFILE || taken.size() < free) _exit(2);
  for (size_t k = 0; k < free; ++k) {
    close(taken.back());
    taken.pop_back();
  }
  WriteBytesToFile(path, bytes);
  _exit(0);
}

TEST_F(TransferFilesDeathTest, AWriteNeedsOneFreeDescriptor) {
  // With 1, 2 and 3 numbers free, a new file and a replaced one are
  // written, with their content and rights: the default ones for a new
  // file, the replaced file's mode (and owner and group, as root) else.
  const mode_t mask = umask(0);
  umask(mask);
  const bool root = geteuid() == 0;
  for (const size_t free : {1, 2, 3}) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(fmt::format("{} free, {} file", free, replaced ? "a replaced" : "a new"));
      const std::string path = Path("limited.bin");
      std::error_code ignored;
      fs::remove(path, ignored);
      if (replaced) {
        Put(path, "old");
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        if (root) {
          ASSERT_EQ(chown(path.c_str(), 65534, 65533), 0);
        }
      }
      const std::string bytes = std::string(70000, 'n') + fmt::format("{}", free);
      EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(WriteWithFreeDescriptors(free, path, bytes)),
                  ::testing::ExitedWithCode(0), "");
      if (!fs::exists(path)) continue;
      EXPECT_EQ(ReadBytesFromFile(path), bytes);
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(fmt::format("{:04o}", info.st_mode & 07777),
                fmt::format("{:04o}", replaced ? 0640 : 0666 & ~mask));
      if (replaced && root) {
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65533u);
      }
      EXPECT_EQ(Names(root_), std::vector<std::string>{"limited.bin"});
    }
  }
}

// A writer of its own (a plain pthread, which pthread_cancel may end):
// writes `bytes` to `path` over and over, a cancellation point between
// writes.
struct CancelledWriter {
  std::string path;
  std::string bytes;
  std::atomic<int> writes{0};

  static void* Run(void* self) {
    auto& writer = *static_cast<CancelledWriter*>(self);
    for (;;) {
      WriteBytesToFile(writer.path, writer.bytes);
      ++writer.writes;
      pthread_testcancel();
    }
  }
};

TEST_F(TransferFilesDeathTest, AWriterCancelledPartWayEndsAfterItsWrite) {
  // A thread writing large files is cancelled mid-write: the write runs to
  // its end, the thread ends at the cancellation point after it, the target
  // holds a whole write and no temporary or descriptor is left. In a child.
  const auto cancel_writer = [&] {
    alarm(120);
    CancelledWriter writer;
    writer.path = Path("target.bin");
    writer.bytes.assign(size_t{8} << 20, 'w');
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(probe);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, CancelledWriter::Run, &writer) != 0) _exit(2);
    while (writer.writes < 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    pthread_cancel(thread);
    void* ended = nullptr;
    pthread_join(thread, &ended);
    // The lowest free number is the one free before: no descriptor leaked.
    const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool whole = fs::file_size(writer.path) == writer.bytes.size();
    fprintf(stderr, "%s\n",
            ended == PTHREAD_CANCELED && whole && Names(root_).size() == 1 && after == probe
                ? "ended after its write"
                : "a write was cut short");
    _exit(0);
  };
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(cancel_writer()), ::testing::ExitedWithCode(0),
              testing::LastLineIs("ended after its write"));
}

TEST_F(TransferFilesDeathTest, ReadRefusesWhatCannotBeRead) {
  EXPECT_FAIL(ReadBytesFromFile(Path("absent")),
              "ReadBytesFromFile: cannot open " + Path("absent"));
  // A directory opens but does not read.
  EXPECT_FAIL(ReadBytesFromFile(root_.string()),
              "ReadBytesFromFile: read failed for " + root_.string());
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

}  // namespace
}  // namespace talvorn
