// The process's record of the claims its directory receiver calls hold, and
// the count of free descriptors a call reserves its claims from.
#include "talvorn/transfer/ClaimBudget.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

namespace talvorn::transfer_internal {
namespace {

// What the calls of this process hold. Each claim of `reserved` is in a
// call's reservation or kept by a descriptor handed it. `opened` and
// `closed` count the ClaimDescriptors, each counted open after its open and
// closed before its close: so a descriptor is open all through a count of
// the free numbers when it was counted open before the count began and not
// counted closed before it ended, and only those are added back to the
// count as free (any other, the count finds free at most once).
struct ClaimRecord {
  std::atomic<size_t> reserved{0};
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> closed{0};
  // The forks the process has come through: a forked child starts with a
  // record of its own, its parent's calls being left behind, and what it
  // inherited from them no longer counts.
  std::atomic<uint64_t> generation{0};
};

ClaimRecord g_claims;

void StartAfreshInChild() {
  g_claims.reserved = 0;
  g_claims.opened = 0;
  g_claims.closed = 0;
  ++g_claims.generation;
}

// The record; every child forked after its first use starts it afresh.
ClaimRecord& Claims() {
  [[maybe_unused]] static const int registered =
      pthread_atfork(nullptr, nullptr, StartAfreshInChild);
  return g_claims;
}

// a - b, or 0 where b is the larger.
size_t Excess(uint64_t a, uint64_t b) { return a > b ? static_cast<size_t>(a - b) : 0; }

// The numbers below `soft` that the calling thread's table has not in use,
// looked at from the top down until `enough` are found. The kernel hands out
// the lowest free number, so the top of the range is where the free ones
// are: a process with many descriptors open pays for them only when it has
// few free.
size_t FreeDescriptorsFromTheTop(int soft, size_t enough) {
  size_t free = 0;
  for (int fd = soft - 1; fd >= 0 && free < enough; --fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ++free;
  }
  return free;
}

}  // namespace

ClaimDescriptor::ClaimDescriptor(ClaimDescriptor&& other) noexcept
    : fd_(std::move(other.fd_)),
      generation_(other.generation_),
      holds_claim_(std::exchange(other.holds_claim_, false)) {}

ClaimDescriptor& ClaimDescriptor::operator=(ClaimDescriptor&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::move(other.fd_);
    generation_ = other.generation_;
    holds_claim_ = std::exchange(other.holds_claim_, false);
  }
  return *this;
}

ClaimDescriptor ClaimDescriptor::Open(const std::string& path, int flags) {
  ClaimDescriptor held;
  held.fd_ = FileDescriptor(::open(path.c_str(), flags));
  if (held.fd_) {
    ClaimRecord& claims = Claims();
    held.generation_ = claims.generation.load();
    ++claims.opened;
  }
  return held;
}

void ClaimDescriptor::Reset() {
  if (!fd_) return;
  ClaimRecord& claims = Claims();
  const bool counted = generation_ == claims.generation.load();
  if (counted) ++claims.closed;
  fd_.Reset();
  if (counted && holds_claim_) --claims.reserved;
  holds_claim_ = false;
}

ClaimReservation::ClaimReservation(size_t listing) : generation_(Claims().generation.load()) {
  ClaimRecord& claims = Claims();
  const size_t wanted = std::min(listing, kMaxClaims);
  const size_t reserved = claims.reserved.load();
  if (wanted == 0 || reserved >= kMaxClaims) return;
  // The count stops once the free numbers leave room for the claims wanted
  // beside those reserved; the descriptors held as it starts are a guess at
  // what is added back, which only tells it when to stop.
  const uint64_t opened = claims.opened.load();
  const size_t room = kClaimShare * std::min(reserved + wanted, kMaxClaims);
  const size_t enough = room - std::min(room, Excess(opened, claims.closed.load()));
  size_t free = 0;
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    free = FreeDescriptorsFromTheTop(static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX)),
                                     enough);
  }
  const size_t held = Excess(opened, claims.closed.load());  // open all through the count
  const size_t budget = std::min(kMaxClaims, (free + held) / kClaimShare);
  // Calls starting together each take their part of what is left, not each
  // the whole of it.
  size_t now = claims.reserved.load();
  for (;;) {
    size_t take = budget > now ? std::min(wanted, budget - now) : 0;
    if (now == 0) take = std::max<size_t>(take, 1);
    if (take == 0) return;
    if (claims.reserved.compare_exchange_weak(now, now + take)) {
      size_ = take;
      return;
    }
  }
}

ClaimReservation::~ClaimReservation() {
  ClaimRecord& claims = Claims();
  if (size_ > handed_over_ && generation_ == claims.generation.load()) {
    claims.reserved -= size_ - handed_over_;
  }
}

void ClaimReservation::HandOver(ClaimDescriptor& held) {
  held.holds_claim_ = true;
  ++handed_over_;
}

}  // namespace talvorn::transfer_internal
