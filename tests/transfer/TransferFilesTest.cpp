// Files and directories of envelopes: atomic writes, whole reads, and the
// directory receiver that reads everything before it deletes anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "tests/support/DeathTest.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;

class TransferFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvorn-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string Path(const std::string& name) const { return (root_ / name).string(); }

  // Names in `dir`, sorted.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Plain stream writes, independent of the helper under test.
  static void Put(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  fs::path root_;
};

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

}  // namespace
}  // namespace talvorn
