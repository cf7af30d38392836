// The budget of claims that the directory receiver's calls of one process
// share: the descriptors they hold files by, and the part of it one call
// reserves as it starts. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "talvorn/transfer/FileDescriptor.h"

namespace talvorn::transfer_internal {

// All calls of a process together hold at most kMaxClaims claims, and no
// more than 1/kClaimShare of the descriptors the process has free, the
// descriptors its calls hold counted as free.
inline constexpr size_t kMaxClaims = 256;
inline constexpr size_t kClaimShare = 4;

// A descriptor that a call holds a listed file by. It counts as held by the
// process's calls from its open to its close; once its call hands it one of
// its claims (ClaimReservation::HandOver), it keeps that claim of the budget
// until it closes. Moving it moves both. In a child forked since its open it
// is an ordinary descriptor: the child's calls count only their own.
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
  uint64_t generation_ = 0;  // the forks the process had come through at its open
  bool holds_claim_ = false;
};

// The claims one call may hold at once, reserved out of its process's
// budget as it starts, for a listing of `listing` entries: at most
// min(listing, kMaxClaims), fewer where the budget is short, and none where
// the process's other calls hold it all; at least one where no call of the
// process holds a claim (even where the limit cannot be read), so that a lone
// consumer always makes progress. The descriptors counted free are the
// numbers below the soft RLIMIT_NOFILE that the calling thread's own table
// has not in use (fcntl: no /proc, whatever thread it is), looked at from
// the top down and only until enough are found for the claims wanted; an
// empty listing counts none. What it has not handed over goes back to the
// budget when it goes.
class ClaimReservation {
 public:
  explicit ClaimReservation(size_t listing);
  ~ClaimReservation();
  ClaimReservation(const ClaimReservation&) = delete;
  ClaimReservation& operator=(const ClaimReservation&) = delete;

  // The claims reserved: as many descriptors as the call may hold at once.
  size_t size() const { return size_; }
  // Moves one of the claims not handed over yet to `held`, an open
  // descriptor of this call that holds none, which keeps it until it closes.
  void HandOver(ClaimDescriptor& held);

 private:
  size_t size_ = 0;
  size_t handed_over_ = 0;
  uint64_t generation_;
};

}  // namespace talvorn::transfer_internal
