// Consumers sharing an inbox, with writers at work beside them: each file
// returned once, none lost, every consumer making progress, and the claims
// of a killed one taken back.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "tests/support/DeathTest.h"
#include "tests/transfer/FilesTestDirectory.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;

using TransferInboxSharingTest = testing::FilesTestDirectory;

TEST_F(TransferInboxSharingTest, AFileWrittenAgainAfterItWasTakenInIsLeftForALaterCall) {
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

TEST_F(TransferInboxSharingTest, AClaimWhoseNameWasWrittenAgainWaitsForALaterCall) {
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

TEST_F(TransferInboxSharingTest, AConsumerThatStallsNeverReturnsAFileTwice) {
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

TEST_F(TransferInboxSharingTest, TwoConsumersDrainingOneInboxReturnEachFileOnce) {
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

TEST_F(TransferInboxSharingTest, ClaimsOfAKilledConsumerAreTakenBack) {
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

TEST_F(TransferInboxSharingTest, ALiveClaimIsNotTakenOver) {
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

TEST_F(TransferInboxSharingTest, AChildForkedWithoutExecKeepsTheClaimsLocked) {
  // A consumer takes its files in, forks a child that does not exec, and
  // is killed before it removes them: the child's copies of the claims'
  // descriptors keep them locked, so other calls leave them alone until
  // the child exits; then a call takes them in.
  Put(root_ / "a.bin", "a");
  Put(root_ / "b.bin", "b");
  int let_go[2];
  int gone[2];
  ASSERT_EQ(pipe(let_go), 0);
  ASSERT_EQ(pipe(gone), 0);
  const auto claim_fork_and_die = [&] {
    const std::vector<transfer_internal::ListedFile> claims =
        transfer_internal::ReadListedFiles({root_ / "a.bin", root_ / "b.bin"});
    if (claims.size() != 2) _exit(2);
    if (fork() == 0) {
      // Keeps the claims' descriptors, and nothing the test waits on,
      // until the test lets it go; its end of `gone` closes as it exits.
      for (int fd = 0; fd < 1024; ++fd) {
        if (fd != claims[0].held.get() && fd != claims[1].held.get() && fd != let_go[0] &&
            fd != gone[1]) {
          close(fd);
        }
      }
      char byte;
      while (read(let_go[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    kill(getpid(), SIGKILL);
  };
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(claim_fork_and_die()), ::testing::KilledBySignal(SIGKILL),
              "");
  close(let_go[0]);
  close(gone[1]);
  EXPECT_TRUE(ReceiveFilesFromDir(root_.string()).empty());
  EXPECT_EQ(Names(root_).size(), 2u);
  close(let_go[1]);
  char byte;
  EXPECT_EQ(read(gone[0], &byte, 1), 0);  // the child has exited
  close(gone[0]);
  std::vector<std::string> received = ReceiveFilesFromDir(root_.string());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TransferInboxSharingTest, AChildForkedWhileEveryClaimIsHeldHasABudgetOfItsOwn) {
  // This process holds all the claims its calls may hold together (256 of
  // a larger inbox) when a child forks without exec: the child, a process
  // of its own, receives another inbox at once. Here, meanwhile, a call on
  // that inbox waits until the claims are removed, then takes it in.
  const fs::path large = root_ / "large";
  const fs::path other = root_ / "other";
  ASSERT_TRUE(fs::create_directory(large));
  ASSERT_TRUE(fs::create_directory(other));
  std::vector<fs::path> listing;
  for (int i = 0; i < 300; ++i) {
    listing.push_back(large / fmt::format("{:03}.bin", i));
    Put(listing.back(), fmt::format("{:03}", i));
  }
  Put(other / "a.bin", "a");
  Put(other / "b.bin", "b");
  std::vector<transfer_internal::ListedFile> held = transfer_internal::ReadListedFiles(listing);
  ASSERT_EQ(held.size(), 256u);
  const auto receive_in_child = [&] {
    fprintf(stderr, "returned %zu\n", ReceiveFilesFromDir(other.string()).size());
    _exit(0);
  };
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(receive_in_child()), ::testing::ExitedWithCode(0),
              testing::LastLineIs("returned 2"));
  EXPECT_TRUE(fs::is_empty(other));
  Put(other / "c.bin", "c");
  std::atomic<bool> returned{false};
  std::vector<std::string> received;
  std::thread waiting([&] {
    received = ReceiveFilesFromDir(other.string());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned) << "a call returned while the process's claims were all held";
  EXPECT_EQ(transfer_internal::RemoveReadFiles(held).size(), 256u);
  waiting.join();
  EXPECT_EQ(received, std::vector<std::string>{"c"});
  EXPECT_EQ(ReceiveFilesFromDir(large.string()).size(), 44u);
  EXPECT_TRUE(fs::is_empty(large));
}

// Puts `count` files "000.bin", "001.bin", ... into `dir`, each holding
// `content`; their paths, in that order.
std::vector<fs::path> PutFiles(const fs::path& dir, int count, const std::string& content) {
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back(dir / fmt::format("{:03}.bin", i));
    std::ofstream(paths.back(), std::ios::binary) << content;
  }
  return paths;
}

// Holds a call inside its batch: the OpenProbe of a call that blocks at
// the open of its second file, its claims held, until Release. Waits for
// that in Wait.
class CallHeldInside {
 public:
  transfer_internal::OpenProbe Probe() {
    return [this](const fs::path&) {
      if (++opens_ != 2) return;
      std::unique_lock<std::mutex> hold(lock_);
      inside_ = true;
      changed_.notify_all();
      changed_.wait(hold, [&] { return released_; });
    };
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return inside_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<int> opens_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
};

// Calls ReceiveFilesFromDir on `inbox` until a call returns nothing; the
// contents returned.
std::vector<std::string> DrainUntilNothing(const fs::path& inbox) {
  std::vector<std::string> all;
  for (;;) {
    std::vector<std::string> got = ReceiveFilesFromDir(inbox.string());
    if (got.empty()) return all;
    for (std::string& content : got) all.push_back(std::move(content));
  }
}

TEST_F(TransferInboxSharingTest, ADrainBesideACallHoldingTheBudgetEmptiesItsInbox) {
  // One thread is inside a call on inbox Y, holding every claim of the
  // budget, while another drains inbox X until a call returns nothing: the
  // drain waits for room rather than return nothing, and stops with X
  // empty once the call on Y has ended.
  const fs::path x = root_ / "x";
  const fs::path y = root_ / "y";
  ASSERT_TRUE(fs::create_directory(x));
  ASSERT_TRUE(fs::create_directory(y));
  const std::vector<fs::path> listing = PutFiles(y, 300, "y");
  for (int i = 0; i < 5; ++i) Put(x / fmt::format("{}.bin", i), fmt::format("x{}", i));
  CallHeldInside held;
  std::vector<std::string> from_y;
  std::thread on_y([&] {
    std::vector<transfer_internal::ListedFile> files =
        transfer_internal::ReadListedFiles(listing, transfer_internal::ClaimNameFor, held.Probe());
    from_y = transfer_internal::RemoveReadFiles(files);
  });
  held.Wait();
  std::atomic<bool> drained{false};
  std::vector<std::string> from_x;
  std::thread on_x([&] {
    from_x = DrainUntilNothing(x);
    drained = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(drained) << "the drain stopped while the call on Y held the budget";
  held.Release();
  on_y.join();
  on_x.join();
  std::sort(from_x.begin(), from_x.end());
  EXPECT_EQ(from_x, (std::vector<std::string>{"x0", "x1", "x2", "x3", "x4"}));
  EXPECT_TRUE(fs::is_empty(x));
  EXPECT_EQ(from_y.size(), 256u);
}

TEST_F(TransferInboxSharingTest, AChildMadeByForkWithoutHandlersHasABudgetOfItsOwn) {
  // A thread is inside a call holding every claim of the budget when the
  // process makes a child with _Fork, which runs no fork handlers: the
  // child drains an inbox of its own, its bound its own, and does not wait
  // for claims of a thread it does not have.
  const fs::path large = root_ / "large";
  const fs::path own = root_ / "own";
  ASSERT_TRUE(fs::create_directory(large));
  ASSERT_TRUE(fs::create_directory(own));
  const std::vector<fs::path> listing = PutFiles(large, 300, "large");
  for (int i = 0; i < 3; ++i) Put(own / fmt::format("{}.bin", i), "own");
  CallHeldInside held;
  std::thread inside([&] {
    std::vector<transfer_internal::ListedFile> files =
        transfer_internal::ReadListedFiles(listing, transfer_internal::ClaimNameFor, held.Probe());
    transfer_internal::PutBackListedFiles(files);
  });
  held.Wait();
  const pid_t child = _Fork();
  if (child == 0) {
    alarm(60);
    const size_t drained = DrainUntilNothing(own).size();
    _exit(drained == 3 && fs::is_empty(own) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  held.Release();
  inside.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended: " << status;
  EXPECT_TRUE(fs::is_empty(own));
}

// A consumer thread of its own (a plain pthread, which pthread_cancel may
// end): calls ReceiveFilesFromDir on `inbox` over and over, keeping what
// each call returned, with a cancellation point between calls.
struct CancelledConsumer {
  fs::path inbox;
  std::atomic<int> calls{0};
  std::mutex lock;
  std::vector<std::string> received;

  static void* Run(void* self) {
    auto& consumer = *static_cast<CancelledConsumer*>(self);
    for (;;) {
      std::vector<std::string> got = ReceiveFilesFromDir(consumer.inbox.string());
      {
        const std::lock_guard<std::mutex> hold(consumer.lock);
        for (std::string& content : got) consumer.received.push_back(std::move(content));
      }
      ++consumer.calls;
      pthread_testcancel();
    }
  }
};

TEST_F(TransferInboxSharingTest, ACancelledConsumerEndsOnlyAfterItsCall) {
  // A consumer thread is cancelled while it drains a large inbox, and one
  // while it waits for room beside a call that holds the budget: each call
  // runs to its end, the thread ends at its next cancellation point after
  // it, and the process lives on; every file is returned by a call that
  // ended, or is still in its inbox. In a child.
  const fs::path large = root_ / "large";
  const fs::path held_inbox = root_ / "held";
  const fs::path small = root_ / "small";
  for (const fs::path& dir : {large, held_inbox, small}) ASSERT_TRUE(fs::create_directory(dir));
  for (int i = 0; i < 2000; ++i) Put(large / fmt::format("{:04}.bin", i), "large");
  const std::vector<fs::path> listing = PutFiles(held_inbox, 300, "held");
  for (int i = 0; i < 3; ++i) Put(small / fmt::format("{}.bin", i), "small");
  const auto left_in = [](const fs::path& dir) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  };
  const auto cancel_consumers = [&] {
    alarm(120);
    // Cancelled while it drains, once it has made a few calls.
    CancelledConsumer draining;
    draining.inbox = large;
    pthread_t drainer;
    if (pthread_create(&drainer, nullptr, CancelledConsumer::Run, &draining) != 0) _exit(2);
    while (draining.calls < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
    pthread_cancel(drainer);
    void* drained = nullptr;
    pthread_join(drainer, &drained);
    const bool kept = draining.received.size() + left_in(large) == 2000;
    // Cancelled while it waits for room.
    CallHeldInside held;
    std::thread holder([&] {
      std::vector<transfer_internal::ListedFile> files = transfer_internal::ReadListedFiles(
          listing, transfer_internal::ClaimNameFor, held.Probe());
      transfer_internal::PutBackListedFiles(files);
    });
    held.Wait();
    CancelledConsumer waiting;
    waiting.inbox = small;
    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, CancelledConsumer::Run, &waiting) != 0) _exit(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_cancel(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.Release();
    holder.join();
    void* waited = nullptr;
    pthread_join(waiter, &waited);
    const bool waited_out = waiting.received.size() == 3 && left_in(small) == 0;
    fprintf(stderr, "%s\n",
            drained == PTHREAD_CANCELED && kept && waited == PTHREAD_CANCELED && waited_out
                ? "each ended after its call, nothing lost"
                : "a file was lost or a thread not cancelled");
    _exit(0);
  };
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(cancel_consumers()), ::testing::ExitedWithCode(0),
              testing::LastLineIs("each ended after its call, nothing lost"));
}

// What the drain of a large inbox under a small open-file limit came to.
struct LargeDrain {
  int calls = 0;          // ReceiveFilesFromDir calls that returned files
  int largest_call = 0;   // the most files one call returned
  double seconds = 0;     // the time the consumers took
  int opens = 0;          // opens of the thread beside them while they drained
  int open_failures = 0;  // of which failed (EMFILE), counted from its start to its end
  int writes = 0;         // WriteBytesToFile calls of the writing thread, all done
  int once = 0;           // files of the inbox returned exactly once
  int other = 0;          // files returned twice or more, and contents of no file
  int throws = 0;         // calls that threw
};

// In a child: lowers the soft open-file limit to `limit`, opens
// `descriptors` more (of /dev/null), and drains `inbox` (`files` files, file i holding
// "{i:04}") on `consumers` threads, which start together and each call
// ReceiveFilesFromDir until a call returns nothing (or throws), while one thread opens and closes
// `other` every millisecond and another writes a file into `written` every
// 2 ms; the consumers start once both are at work. Writes what it came to
// into `out`. A stall ends it by SIGALRM.
[[noreturn]] void DrainUnderLimitAndExit(const fs::path& inbox, int files, rlim_t limit,
                                         int descriptors, int consumers, const fs::path& other,
                                         const fs::path& written, int out) {
  alarm(600);
  rlimit open_files;
  if (getrlimit(RLIMIT_NOFILE, &open_files) != 0 || open_files.rlim_max < limit) _exit(2);
  open_files.rlim_cur = limit;
  if (setrlimit(RLIMIT_NOFILE, &open_files) != 0) _exit(2);
  for (int k = 0; k < descriptors; ++k) {
    if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) _exit(2);
  }
  std::atomic<int> opens{0};
  std::atomic<int> open_failures{0};
  std::atomic<int> writes{0};
  std::atomic<bool> working{true};
  std::thread opener([&] {
    while (working) {
      const int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
      } else {
        ++open_failures;
      }
      ++opens;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread writer([&] {
    while (working) {
      WriteBytesToFile((written / fmt::format("{}.bin", writes % 8)).string(), "written");
      ++writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (opens == 0 || writes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LargeDrain drain;
  const int opens_before = opens;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<std::string>> received(static_cast<size_t>(consumers));
  std::vector<int> calls(static_cast<size_t>(consumers), 0);
  std::vector<int> largest(static_cast<size_t>(consumers), 0);
  std::atomic<int> throws{0};
  std::barrier start_together(consumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      start_together.arrive_and_wait();
      for (;;) {
        std::vector<std::string> contents;
        try {
          contents = ReceiveFilesFromDir(inbox.string());
        } catch (const std::exception& error) {
          if (throws++ == 0) fprintf(stderr, "a call threw: %s\n", error.what());
          return;
        }
        if (contents.empty()) return;
        ++calls[static_cast<size_t>(c)];
        largest[static_cast<size_t>(c)] =
            std::max(largest[static_cast<size_t>(c)], static_cast<int>(contents.size()));
        for (std::string& content : contents) {
          received[static_cast<size_t>(c)].push_back(std::move(content));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  drain.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  drain.opens = opens - opens_before;
  working = false;
  opener.join();
  writer.join();
  drain.open_failures = open_failures;
  drain.writes = writes;
  drain.throws = throws;
  std::vector<int> returned(static_cast<size_t>(files), 0);
  for (int c = 0; c < consumers; ++c) {
    drain.calls += calls[static_cast<size_t>(c)];
    drain.largest_call = std::max(drain.largest_call, largest[static_cast<size_t>(c)]);
    for (const std::string& content : received[static_cast<size_t>(c)]) {
      const int index = content.size() == 4 ? std::atoi(content.c_str()) : -1;
      if (index >= 0 && index < files && content == fmt::format("{:04}", index)) {
        ++returned[static_cast<size_t>(index)];
      } else {
        ++drain.other;
      }
    }
  }
  for (const int times : returned) {
    if (times == 1) ++drain.once;
    if (times > 1) ++drain.other;
  }
  const bool reported = write(out, &drain, sizeof drain) == ssize_t(sizeof drain);
  _exit(reported ? 0 : 3);
}

TEST_F(TransferInboxSharingTest, ALargeInboxLeavesTheProcessDescriptorsToOpen) {
  // 3,000 small files under an open-file limit of 1,024, drained by 1, 4
  // and 12 consumer threads of one process while it does other work, and
  // by 128 and 256 threads with 900 descriptors open besides: one thread
  // opens a file every millisecond, and it opens while they drain and none
  // of its opens fails; another writes files elsewhere with
  // WriteBytesToFile and lives on. The calls of all consumers together,
  // their listings too, hold no more than their one budget, and none throws.
  // Every file comes back exactly once and none is left: the last consumer
  // to stop finds nothing to take. In a child, whose limit is its own.
  constexpr int kFiles = 3000;
  const fs::path inbox = root_ / "inbox";
  const fs::path written = root_ / "written";
  ASSERT_TRUE(fs::create_directory(inbox));
  ASSERT_TRUE(fs::create_directory(written));
  Put(root_ / "other.bin", "other");
  const struct Run {
    int consumers;
    int open;
  } runs[] = {{1, 0}, {4, 0}, {12, 0}, {128, 900}, {256, 900}};
  for (const Run& run : runs) {
    SCOPED_TRACE(fmt::format("{} consumers, {} open", run.consumers, run.open));
    for (int i = 0; i < kFiles; ++i) {
      Put(inbox / fmt::format("{:04}.bin", i), fmt::format("{:04}", i));
    }
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      DrainUnderLimitAndExit(inbox, kFiles, 1024, run.open, run.consumers, root_ / "other.bin",
                             written, report[1]);
    }
    close(report[1]);
    LargeDrain drain;
    const ssize_t got = read(report[0], &drain, sizeof drain);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended: " << status;
    ASSERT_EQ(got, ssize_t(sizeof drain));
    const std::string name = fmt::format("{}_consumers_{}_open", run.consumers, run.open);
    RecordProperty("drain_calls_" + name, drain.calls);
    RecordProperty("drain_largest_call_" + name, drain.largest_call);
    RecordProperty("drain_seconds_" + name, fmt::format("{:.3f}", drain.seconds));
    RecordProperty("drain_opens_" + name, drain.opens);
    RecordProperty("drain_writes_" + name, drain.writes);
    EXPECT_GT(drain.opens, 0) << "the opener never opened while the consumers drained";
    EXPECT_EQ(drain.open_failures, 0) << "while it opened " << drain.opens << " times draining";
    EXPECT_EQ(drain.throws, 0);
    EXPECT_EQ(drain.once, kFiles);
    EXPECT_EQ(drain.other, 0);
    EXPECT_LE(drain.largest_call, 256);
    EXPECT_GT(drain.writes, 0);
    EXPECT_TRUE(fs::is_empty(inbox));
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(inbox)) fs::remove(entry.path(), ignored);
  }
}

TEST_F(TransferInboxSharingTest, CallsStartingTogetherShareOneBudget) {
  // Eight threads of one process, each with an inbox of 100 files of its
  // own, start their calls together and each holds what it took in for a
  // while: all together they never hold more than one budget, at most 256
  // claims and a quarter of the descriptors free (under a soft limit of
  // 600 and of 4,096), and each takes at least one file, those that find the
  // budget held waiting for room. In a child, whose limit is its own.
  constexpr int kThreads = 8;
  constexpr int kFilesEach = 100;
  struct Case {
    rlim_t limit;
    size_t budget;  // at most
  } cases[] = {{600, 150}, {4096, 256}};
  for (int t = 0; t < kThreads; ++t) {
    const fs::path inbox = root_ / fmt::format("inbox{}", t);
    ASSERT_TRUE(fs::create_directory(inbox));
    for (int i = 0; i < kFilesEach; ++i) Put(inbox / fmt::format("{:03}.bin", i), "x");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("soft limit {}", c.limit));
    const auto take_together = [&] {
      rlimit open_files;
      if (getrlimit(RLIMIT_NOFILE, &open_files) != 0 || open_files.rlim_max < c.limit) _exit(2);
      open_files.rlim_cur = c.limit;
      if (setrlimit(RLIMIT_NOFILE, &open_files) != 0) _exit(2);
      std::vector<std::vector<fs::path>> listings(kThreads);
      for (int t = 0; t < kThreads; ++t) {
        for (const auto& entry : fs::directory_iterator(root_ / fmt::format("inbox{}", t))) {
          listings[static_cast<size_t>(t)].push_back(entry.path());
        }
      }
      std::atomic<size_t> holding{0};
      std::atomic<size_t> most{0};
      std::atomic<int> empty_handed{0};
      std::barrier start(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          std::vector<transfer_internal::ListedFile> held =
              transfer_internal::ReadListedFiles(listings[static_cast<size_t>(t)]);
          if (held.empty()) ++empty_handed;
          const size_t now = holding += held.size();
          for (size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          holding -= held.size();
          transfer_internal::PutBackListedFiles(held);
        });
      }
      for (std::thread& thread : threads) thread.join();
      if (empty_handed > 0) {
        fprintf(stderr, "%d threads took nothing\n", empty_handed.load());
      } else if (most > c.budget) {
        fprintf(stderr, "%zu held at once\n", most.load());
      } else {
        fprintf(stderr, "within the budget\n");
      }
      _exit(0);
    };
    EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(take_together()), ::testing::ExitedWithCode(0),
                testing::LastLineIs("within the budget"));
  }
}

// Fills `dir` (made where missing) with `files` files "<i:04>.<name>",
// each holding its name.
void FillInbox(const fs::path& dir, const std::string& name, int files) {
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    const std::string file = fmt::format("{:04}.{}", i, name);
    std::ofstream(dir / file, std::ios::binary) << file;
  }
}

TEST_F(TransferInboxSharingTest, DrainsOfSeveralInboxesBesideOneAnotherEmptyThemAll) {
  // Consumers of one process drain their inboxes at the same time, each
  // until a call returns nothing: a pool on one inbox beside a thread on a
  // second, two threads each on its own inbox under the example's limit of
  // 24 descriptors, and two such drains beside a thread that polls a
  // directory holding only temporaries a killed writer left. Whatever the
  // others hold, a call returns nothing only where its inbox has nothing it
  // could take: every inbox is empty once its consumers have stopped, each
  // file returned once. In a child, whose limit is its own.
  const struct Run {
    const char* name;
    rlim_t limit;
    std::vector<std::pair<int, int>> inboxes;  // (files, consumers) each
    bool poller;
  } runs[] = {
      {"a pool of four beside one consumer", 1024, {{3000, 4}, {300, 1}}, false},
      {"two consumers under 24 descriptors", 24, {{8, 1}, {8, 1}}, false},
      {"two consumers beside a poller of temporaries", 1024, {{600, 1}, {600, 1}}, true},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    std::error_code ignored;
    fs::remove_all(root_ / "inboxes", ignored);
    for (size_t k = 0; k < run.inboxes.size(); ++k) {
      FillInbox(root_ / "inboxes" / fmt::format("{}", k), fmt::format("in{}", k),
                run.inboxes[k].first);
    }
    const fs::path stale = root_ / "inboxes" / "stale";
    fs::create_directories(stale);
    for (int i = 0; i < 20; ++i) {
      Put(stale / fmt::format(".{}.bin.talvorn-tmp.1-{:x}-2", i, i), "unfinished");
    }
    const auto drain_all = [&] {
      alarm(300);
      rlimit open_files;
      if (getrlimit(RLIMIT_NOFILE, &open_files) != 0 || open_files.rlim_max < run.limit) _exit(2);
      open_files.rlim_cur = run.limit;
      if (setrlimit(RLIMIT_NOFILE, &open_files) != 0) _exit(2);
      std::atomic<bool> draining{true};
      std::thread poller;
      if (run.poller) {
        poller = std::thread([&] {
          while (draining) {
            if (!ReceiveFilesFromDir(stale.string()).empty()) _exit(3);
          }
        });
      }
      std::vector<std::vector<std::string>> received(run.inboxes.size() * 4);
      std::vector<std::thread> consumers;
      for (size_t k = 0; k < run.inboxes.size(); ++k) {
        for (int c = 0; c < run.inboxes[k].second; ++c) {
          consumers.emplace_back([&, k, c] {
            received[k * 4 + static_cast<size_t>(c)] =
                DrainUntilNothing(root_ / "inboxes" / fmt::format("{}", k));
          });
        }
      }
      for (std::thread& consumer : consumers) consumer.join();
      draining = false;
      if (poller.joinable()) poller.join();
      for (size_t k = 0; k < run.inboxes.size(); ++k) {
        std::vector<std::string> all;
        for (int c = 0; c < 4; ++c) {
          for (std::string& content : received[k * 4 + static_cast<size_t>(c)]) {
            all.push_back(std::move(content));
          }
        }
        std::sort(all.begin(), all.end());
        const fs::path inbox = root_ / "inboxes" / fmt::format("{}", k);
        const size_t left = static_cast<size_t>(
            std::distance(fs::directory_iterator(inbox), fs::directory_iterator()));
        const bool once = std::adjacent_find(all.begin(), all.end()) == all.end();
        if (left != 0 || !once || all.size() != static_cast<size_t>(run.inboxes[k].first)) {
          fprintf(stderr, "inbox %zu: %zu returned, %zu left\n", k, all.size(), left);
          _exit(0);
        }
      }
      fprintf(stderr, "every inbox empty\n");
      _exit(0);
    };
    EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(drain_all()), ::testing::ExitedWithCode(0),
                testing::LastLineIs("every inbox empty"));
  }
}

// A fixed inbox: 48 files of 4 MiB, each holding its index in every byte.
constexpr int kInboxFiles = 48;
constexpr size_t kInboxFileBytes = size_t{4} << 20;
// How long every run of consumers may take to drain it: a bound that only
// a stall or a livelock breaks. A single call reads it in well under a
// second, in several seconds under the sanitizers (which slow every copy),
// and a loaded machine may take ten times that. Consumers that take over
// each other's claims are told by their renames, not by the time: they
// drain it too, in seconds, having renamed its files many times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kDrainBound{300};
#else
constexpr std::chrono::seconds kDrainBound{60};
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

// The IN_MOVED_TO events waiting on the inotify descriptor `watch`; -1
// when its queue overflowed.
int RenamesInto(int watch) {
  int moved = 0;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = read(watch, events, sizeof events);
    if (got <= 0) return moved;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->mask & IN_Q_OVERFLOW) return -1;
      if (event->mask & IN_MOVED_TO) ++moved;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

TEST_F(TransferInboxSharingTest, ConsumersSharingAFixedInboxAllMakeProgress) {
  // Two and four consumers, threads and processes, loop on one inbox: no
  // consumer takes the live claims of another, so each file is renamed
  // once, to the claim of the call that returns it (the kernel's own count
  // of the renames into the inbox), each is returned exactly once, and the
  // inbox is drained within the bound.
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
      const int renames = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(renames, 0);
      ASSERT_GE(inotify_add_watch(renames, inbox.c_str(), IN_MOVED_TO), 0);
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
      const int moved = RenamesInto(renames);
      close(renames);
      RecordProperty("renames_" + run, moved);
      EXPECT_EQ(moved, kInboxFiles) << "claims were taken over (-1: too many to count)";
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(inbox)) fs::remove(entry.path(), ignored);
    }
  }
}

}  // namespace
}  // namespace talvorn
