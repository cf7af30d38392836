// The directory receiver: the listing, claims that their owner's lock marks
// as alive, the read side by side, and the removal.
//
// A call takes each listed file in by opening it, taking an exclusive
// flock on it, and renaming it to a claim name of its own; it holds the
// lock until the claim is unlinked or put back. The rename is the one
// atomic step that decides which call owns a file. A call renames only what
// it has locked, so it never takes over a claim whose owner is still
// alive; the kernel drops the lock of a call that dies, and its claims are
// then taken in like any other file. After every claim is read, the claims
// are unlinked: a call returns a file exactly when its unlink of its own
// claim succeeds. Every descriptor a call holds, its listing's included, is
// one of the claims it takes out of the budget that all calls of the
// process share (ClaimBudget.h): one for the listing, waited for where the
// other calls hold the budget, then its share for the files, each file
// holding a descriptor until the call returns; the files after its batch
// wait for the next call.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/ClaimBudget.h"
#include "talvorn/transfer/ThreadCancellation.h"
#include "talvorn/transfer/TransferInternal.h"

namespace talvorn::transfer_internal {
namespace {

// What one listed entry came to.
enum class Entry {
  kSkipped,   // gone, not a regular file, a writer's temporary, another live call's,
              // or not to be opened now (left in place)
  kClaimed,   // locked and moved to its claim name, not read yet
  kRefused,   // the move was refused (ListedFile::refusal): left in place
  kRead,      // claimed and read
  kTooLarge,  // claimed, but its content cannot be held: goes back
  kFailed,    // cannot be looked at or read (the message is kept)
};

// Draws claim names until one is free and moves the listed file there
// (0), or gives the errno of the move. A file system without the
// no-replace rename (EINVAL) gets a plain one: claim names are unique.
int MoveToClaim(ListedFile& file, const ClaimNamer& claim_name_for, std::filesystem::path& claim) {
  const std::filesystem::path dir = file.path.parent_path();
  const size_t name_limit = NameLimit(dir);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    claim = dir / claim_name_for(file.path.filename().string(), name_limit);
    error = RenameWithoutReplace(file.path, claim);
    if (error == EINVAL) error = ::rename(file.path.c_str(), claim.c_str()) == 0 ? 0 : errno;
  }
  return error;
}

// A file whose open fails for a reason that does not leave it for later (an
// I/O error, say): moved to a claim without a lock, as any other file, so
// that it goes back with every other claim before its failure ends the
// process, or stays in place where its move is refused.
Entry ClaimUnopenable(ListedFile& file, const ClaimNamer& claim_name_for, std::string& failure) {
  std::filesystem::path claim;
  const int error = MoveToClaim(file, claim_name_for, claim);
  if (error == ENOENT || error == ENOTDIR) return Entry::kSkipped;
  if (error != 0) {
    file.refusal = error;
    return Entry::kRefused;
  }
  file.claim = claim;
  failure = "ReadBytesFromFile: cannot open " + file.path.string();
  return Entry::kFailed;
}

// Locks the listed entry and moves it to a claim name of this call; `size`
// is then the file's size as it was opened.
Entry ClaimListedFile(ListedFile& file, const ClaimNamer& claim_name_for,
                      const OpenProbe& before_open, std::string& failure, uint64_t& size) {
  const std::string name = file.path.string();
  struct stat listed;
  if (::lstat(name.c_str(), &listed) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Entry::kSkipped;
    failure = "ReadBytesFromFile: cannot open " + name;
    return Entry::kFailed;
  }
  // Only a name of exactly the temporary form is skipped, never a claim: a
  // crashed call's claim of any file is taken in, whatever its name holds.
  const std::string base = file.path.filename().string();
  if (!S_ISREG(listed.st_mode) || IsTemporaryFileName(base)) {
    return Entry::kSkipped;
  }
  if (before_open) before_open(file.path);
  // No symlink is followed and no FIFO can block the open, should the entry
  // have been replaced since the lstat.
  ClaimDescriptor held =
      ClaimDescriptor::Open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!held) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ELOOP:
        return Entry::kSkipped;  // gone, or no longer a file
      case EMFILE:
      case ENFILE:
      case ENOMEM:
        return Entry::kSkipped;  // no room to hold it open: left for a later call
      case EACCES:
      case EPERM:
        return Entry::kSkipped;  // this caller may not read it: left in place
      case EWOULDBLOCK:
        return Entry::kSkipped;  // another program's lease on it: left in place
      case ENXIO:
      case ENODEV:
        return Entry::kSkipped;  // a socket or device put there since the lstat
      default:
        return ClaimUnopenable(file, claim_name_for, failure);
    }
  }
  struct stat opened;
  if (::fstat(held.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return Entry::kSkipped;
  // Held by a live call. Where the file system has no locks (another
  // error) the claim still goes ahead: only one unlink of it can succeed.
  if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return Entry::kSkipped;
  std::filesystem::path claim;
  const int error = MoveToClaim(file, claim_name_for, claim);
  if (error == ENOENT || error == ENOTDIR) return Entry::kSkipped;  // another call's now
  if (error != 0) {
    file.refusal = error;
    return Entry::kRefused;
  }
  // The name may have gone to another file between the open and the move
  // (a writer wrote it anew): that file is not the one locked and goes back.
  struct stat moved;
  if (::lstat(claim.c_str(), &moved) != 0) return Entry::kSkipped;
  if (moved.st_dev != opened.st_dev || moved.st_ino != opened.st_ino) {
    (void)RenameWithoutReplace(claim, file.path);
    return Entry::kSkipped;
  }
  file.claim = claim;
  file.held = std::move(held);
  size = static_cast<uint64_t>(std::max<off_t>(opened.st_size, 0));
  return Entry::kClaimed;
}

// Reads a claimed file through its locked descriptor. Refuses nothing
// itself, so claims can be read side by side.
Entry ReadClaimedFile(ListedFile& file, std::string& failure) {
  try {
    if (ReadWholeFile(file.held.get(), file.content)) return Entry::kRead;
  } catch (const std::bad_alloc&) {
    std::string().swap(file.content);
    return Entry::kTooLarge;
  } catch (const std::length_error&) {
    std::string().swap(file.content);
    return Entry::kTooLarge;
  }
  failure = "ReadBytesFromFile: read failed for " + file.path.string();
  return Entry::kFailed;
}

// Reads the claims of a round side by side where their size pays for the
// workers: a worker for each kBytesPerReader of content, as many as the
// claims at most; claims of less than that are read on the calling
// thread, one after another, as a worker costs more to start than a small
// file costs to read.
void ReadClaims(const std::vector<size_t>& claimed, const std::vector<uint64_t>& sizes,
                std::vector<ListedFile>& files, std::vector<Entry>& entries,
                std::vector<std::string>& failures) {
  constexpr uint64_t kBytesPerReader = uint64_t{1} << 20;
  if (claimed.empty()) return;
  uint64_t bytes = 0;
  for (const size_t i : claimed) bytes += sizes[i];
  const size_t readers =
      static_cast<size_t>(std::clamp<uint64_t>(bytes / kBytesPerReader, 1, claimed.size()));
  ForEachEntryInParallel(readers, [&](size_t reader) {
    const size_t begin = reader * claimed.size() / readers;
    const size_t end = (reader + 1) * claimed.size() / readers;
    for (size_t k = begin; k < end; ++k) {
      const size_t i = claimed[k];
      entries[i] = ReadClaimedFile(files[i], failures[i]);
    }
  });
}

// Moves a claim back to the name it was listed under, unless that name has
// been taken again meanwhile: then it stays under its claim name, where a
// later call takes it in. Forgets the claim and drops its lock either way.
void PutBack(ListedFile& file) {
  if (!file.claim.empty()) (void)RenameWithoutReplace(file.claim, file.path);
  file.claim.clear();
  file.held.Reset();
}

}  // namespace

int RenameWithoutReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

std::vector<ListedFile> ReadListedFiles(const std::vector<std::filesystem::path>& paths,
                                        const ClaimNamer& claim_name_for,
                                        const OpenProbe& before_open) {
  if (paths.empty()) return {};
  ClaimReservation reservation;
  reservation.TakeFirst();
  const std::vector<std::string> names(paths.begin(), paths.end());
  return ReadListedFiles(reservation, names, claim_name_for, before_open);
}

std::vector<ListedFile> ReadListedFiles(ClaimReservation& reservation,
                                        const std::vector<std::string>& paths,
                                        const ClaimNamer& claim_name_for,
                                        const OpenProbe& before_open) {
  if (paths.empty()) return {};
  reservation.Grow(paths.size());
  const size_t batch = reservation.size();
  const size_t count = paths.size();
  // Where other calls hold claims, each call starts at a place of its own
  // in the listing, so that calls on one directory claim apart rather than
  // race for the same files; it still looks at every path, and returns
  // what it took in the paths' order.
  const size_t start = reservation.StartingPlace(count);
  const auto at = [&](size_t looked) { return (start + looked) % count; };
  std::vector<ListedFile> files(count);
  std::vector<Entry> entries(count, Entry::kSkipped);
  std::vector<std::string> failures(count);
  std::vector<uint64_t> sizes(count, 0);
  std::vector<ListedFile> taken;
  std::vector<size_t> claimed;
  size_t looked = 0;  // the paths looked at, from `start` on
  size_t kept = 0;    // the claims read, each holding its descriptor
  try {
    // Rounds of claims, each read side by side, until the batch holds as
    // many read files as it may or the paths run out. A file too large to
    // hold gives its place back, so one never keeps the others out.
    while (kept < batch && looked < count) {
      claimed.clear();
      const size_t round = looked;
      bool failed = false;
      for (; looked < count && kept + claimed.size() < batch && !failed; ++looked) {
        const size_t i = at(looked);
        files[i].path = paths[i];
        entries[i] = ClaimListedFile(files[i], claim_name_for, before_open, failures[i], sizes[i]);
        if (entries[i] == Entry::kClaimed) claimed.push_back(i);
        failed = entries[i] == Entry::kFailed;
      }
      // Workers only for what was claimed: a call that finds every file held
      // by others starts none.
      ReadClaims(claimed, sizes, files, entries, failures);
      // The first failure in the order looked at is the one reported, as
      // when they are read one after another, every claim being put back
      // first.
      for (size_t k = round; k < looked; ++k) {
        if (entries[at(k)] == Entry::kFailed) {
          PutBackListedFiles(files);
          Fail(failures[at(k)]);
        }
      }
      for (const size_t i : claimed) {
        if (entries[i] == Entry::kTooLarge) {
          PutBack(files[i]);
        } else {
          ++kept;
        }
      }
    }
    taken.reserve(looked);
  } catch (...) {
    PutBackListedFiles(files);
    throw;
  }
  // Each claim returned keeps its share of the budget until it is closed.
  for (size_t i = 0; i < count; ++i) {
    if (entries[i] == Entry::kRead || entries[i] == Entry::kRefused) {
      if (files[i].held) reservation.HandOver(files[i].held);
      taken.push_back(std::move(files[i]));
    }
  }
  return taken;
}

void PutBackListedFiles(std::vector<ListedFile>& files) {
  for (ListedFile& file : files) PutBack(file);
}

std::vector<std::string> RemoveReadFiles(std::vector<ListedFile>& files) {
  // Room first: once a claim is unlinked, its content must reach the result.
  // The descriptors of the claims removed keep their share of the budget
  // until the contents are returned, so the files that a process killed
  // meanwhile loses are never more than its calls' budget.
  std::vector<std::string> contents;
  std::vector<ClaimDescriptor> removed;
  try {
    contents.reserve(files.size());
    removed.reserve(files.size());
  } catch (...) {
    PutBackListedFiles(files);
    throw;
  }
  std::error_code failure;
  const std::filesystem::path* failed = nullptr;
  for (ListedFile& file : files) {
    int error = file.refusal;
    if (!file.claim.empty()) {
      if (::unlink(file.claim.c_str()) == 0) {
        contents.push_back(std::move(file.content));
        removed.push_back(std::move(file.held));
      } else if (errno != ENOENT) {
        error = errno;
        PutBack(file);
      }
      // ENOENT: another consumer took the claim over after the read; it
      // returns the file or puts it back.
      file.claim.clear();
      file.held.Reset();
    }
    if (error != 0 && failed == nullptr) {
      failure.assign(error, std::generic_category());
      failed = &file.path;
    }
  }
  // Nothing read is lost either way: the files not removed are in place.
  if (contents.empty() && failed != nullptr) {
    throw std::filesystem::filesystem_error("cannot remove", *failed, failure);
  }
  return contents;
}

std::vector<std::string> ReceiveListedFiles(const std::vector<std::filesystem::path>& paths) {
  std::vector<ListedFile> files = ReadListedFiles(paths);
  return RemoveReadFiles(files);
}

std::vector<std::string> ListTakeableEntries(const std::string& dir) {
  const ClaimDescriptor listing =
      ClaimDescriptor::Open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (!listing) {
    const std::error_code error(errno, std::generic_category());
    throw std::filesystem::filesystem_error("directory iterator cannot open directory", dir, error);
  }
  // `dir` joined with a name as std::filesystem::path joins them.
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + '/';
  std::vector<std::string> paths;
  constexpr size_t kBlockBytes = size_t{1} << 16;
  const std::unique_ptr<char[]> block(new char[kBlockBytes]);
  for (;;) {
    const ssize_t got = ::getdents64(listing.get(), block.get(), kBlockBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::error_code error(errno, std::generic_category());
      throw std::filesystem::filesystem_error("directory iterator cannot advance", dir, error);
    }
    if (got == 0) return paths;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(block.get() + at);
      at += entry->d_reclen;
      const std::string name(entry->d_name);
      const bool may_be_file = entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN;
      if (name == "." || name == ".." || !may_be_file || IsTemporaryFileName(name)) continue;
      paths.push_back(base + name);
    }
  }
}

std::vector<std::string> ReceiveDirectory(const std::string& dir) {
  const CancellationDeferred deferred;
  ClaimReservation reservation;
  reservation.TakeFirst();
  std::vector<ListedFile> files = ReadListedFiles(reservation, ListTakeableEntries(dir));
  return RemoveReadFiles(files);
}

}  // namespace talvorn::transfer_internal
