// The budget of claims that the directory receiver's calls of one process
// share: the descriptors they hold directories and files by, and the part
// of it each call takes. Not installed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "talvorn/transfer/FileDescriptor.h"

namespace talvorn::transfer_internal {

// All calls of a process together hold at most kMaxClaims claims, and no
// more than 1/kClaimShare of the descriptors the process has free, the
// descriptors its calls hold counted as free. A claim is the right to hold
// one descriptor: the listing's, a file's while it is looked at, a claimed
// file's.
inline constexpr size_t kMaxClaims = 256;
inline constexpr size_t kClaimShare = 4;
// The least share of the budget a call takes where the budget allows: a
// call lists its whole directory, whatever its share, so shares much
// smaller than that cost more in listings than they gain in overlap.
inline constexpr size_t kLeastShare = 8;

// A descriptor that a call holds a directory or a listed file by. It counts
// as held by the process's calls from its open to its close; once its call
// hands it one of its claims (ClaimReservation::HandOver), it keeps that
// claim of the budget until it closes. Moving it moves both. In a child
// made since its open (by fork, _Fork or clone, with or without handlers)
// it is an ordinary descriptor: the child's calls count only their own.
class ClaimDescriptor {
 public:
  ClaimDescriptor() = default;
  ClaimDescriptor(ClaimDescriptor&& other) noexcept;
  ClaimDescriptor& operator=(ClaimDescriptor&& other) noexcept;
  ClaimDescriptor(const ClaimDescriptor&) = delete;
  ClaimDescriptor& operator=(const ClaimDescriptor&) = delete;
  ~ClaimDescriptor() { Reset(); }

  // open(path, flags); invalid where that fails, errno telling why.
  static ClaimDescriptor Open(const std::string& path, int flags);

  int get() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Closes it (with it any lock it holds), then gives its claim back.
  void Reset();

 private:
  friend class ClaimReservation;

  FileDescriptor fd_;
  pid_t process_ = 0;  // the process that opened it
  bool holds_claim_ = false;
};

// The claims of one call, out of its process's budget. The call counts
// among the process's calls from construction to destruction, and the
// budget is shared among them: a call takes at most its share, the budget
// over the number of calls but no less than kLeastShare (or the budget,
// where that is less), and never less than one claim. What it has not
// handed over goes back to the budget when it goes, and each claim that
// goes back wakes one call that waits for room.
//
// The descriptors counted free are the numbers below the soft RLIMIT_NOFILE
// that the calling thread's own table has not in use (poll's POLLNVAL: no
// /proc, whatever thread it is, and no descriptor made to find them), looked
// at upward from the lowest number a call of the process last opened (the
// kernel gives the lowest free one), then below it, only until enough are
// found for the claims wanted. A process whose open descriptors lie below
// its free ones, or are parked at the top of the range, pays nothing for
// them; one whose open descriptors are interleaved with its free ones pays
// for those among the free ones the count meets.
class ClaimReservation {
 public:
  ClaimReservation();
  ~ClaimReservation();
  ClaimReservation(const ClaimReservation&) = delete;
  ClaimReservation& operator=(const ClaimReservation&) = delete;

  // Takes the call's first claim, unless it holds one: at once, with no
  // count, where no call of the process holds a claim; else once the
  // budget leaves room for a least share beside the claims of the others,
  // which it waits for where it does not (they hold them only for their own
  // bounded work, and the last to give its claims back leaves room for
  // one).
  void TakeFirst();
  // Takes more claims, so that the call holds up to min(wanted, kMaxClaims)
  // claims: no more than its share and what the others leave of the budget,
  // and never fewer than it holds. Counts only where it wants more than it
  // holds; never waits.
  void Grow(size_t wanted);
  // The claims held: as many descriptors as the call may hold at once.
  size_t size() const { return size_; }
  // Where in a listing of `count` paths the call starts to look: at the
  // first where no other call held claims as it grew; else one batch on
  // from where the call that grew before it started (wrapping round), so
  // that calls growing at the same time look at different files first.
  size_t StartingPlace(size_t count) const { return count == 0 ? 0 : turn_ * size_ % count; }
  // Moves one of the claims not handed over yet to `held`, an open
  // descriptor of this call that holds none, which keeps it until it closes.
  void HandOver(ClaimDescriptor& held);

 private:
  size_t size_ = 0;
  size_t handed_over_ = 0;
  size_t turn_ = 0;  // of the calls that grew beside others: 0 alone
  pid_t process_;
};

}  // namespace talvorn::transfer_internal
