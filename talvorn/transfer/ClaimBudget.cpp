// The process's record of the claims its directory receiver calls hold, the
// wait for a claim, and the count of free descriptors the claims come from.
#include "talvorn/transfer/ClaimBudget.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace talvorn::transfer_internal {
namespace {

// What the calls of one process hold.
struct ClaimRecord {
  std::mutex lock;
  std::condition_variable room_changed;  // room_changes moved
  // Guarded by `lock`.
  size_t reserved = 0;              // claims of calls, or kept by descriptors handed them
  size_t calls = 0;                 // calls between their start and their end
  uint64_t room_changes = 0;        // the times claims went back or the budget rose
  size_t last_budget = kMaxClaims;  // what the latest count gave
  size_t turns = 0;                 // calls that grew beside others
  // The ClaimDescriptors, each counted open after its open and closed
  // before its close: so a descriptor is open all through a count of the
  // free numbers when it was counted open before the count began and not
  // counted closed before it ended, and only those are added back to the
  // count as free (any other, the count finds free at most once).
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> closed{0};
  // The number a call last opened: the lowest free one then.
  std::atomic<int> lowest_free{0};
};

// The record belongs to the process whose id g_owner holds. A process that
// finds another id there builds it afresh: at the first use, and in a child
// made by fork, _Fork or clone, with or without fork handlers, whose copy is
// its parent's in whatever state the parent's threads left it (a lock
// held, claims of calls the child does not have). g_adopting holds the id
// of the process one of whose threads builds it; a child inherits a
// parent's build in progress as a stale id and takes it over.
constinit std::atomic<pid_t> g_owner{0};
constinit std::atomic<pid_t> g_adopting{0};
alignas(ClaimRecord) unsigned char g_record[sizeof(ClaimRecord)];

ClaimRecord& Record() { return *std::launder(reinterpret_cast<ClaimRecord*>(g_record)); }

// The record of `process`, the caller's: built afresh where it is another's.
ClaimRecord& RecordOf(pid_t process) {
  if (g_owner.load(std::memory_order_acquire) == process) return Record();
  pid_t adopting = g_adopting.load();
  while (g_owner.load(std::memory_order_acquire) != process) {
    if (adopting == process) {
      sched_yield();  // another thread of this process builds it
      adopting = g_adopting.load();
    } else if (g_adopting.compare_exchange_weak(adopting, process)) {
      new (g_record) ClaimRecord;
      g_owner.store(process, std::memory_order_release);
    }
  }
  return Record();
}

// Gives `count` claims back to the budget and wakes as many of the calls
// that wait for one: each takes one, or finds the budget has shrunk.
void GiveBack(ClaimRecord& record, size_t count) {
  if (count == 0) return;
  {
    const std::lock_guard<std::mutex> hold(record.lock);
    record.reserved -= count;
    ++record.room_changes;
  }
  for (size_t woken = 0; woken < count; ++woken) record.room_changed.notify_one();
}

// a - b, or 0 where b is the larger.
size_t Excess(uint64_t a, uint64_t b) { return a > b ? static_cast<size_t>(a - b) : 0; }

// How many numbers of [lo, hi) the calling thread's table has not in use,
// looked at in order, a block at a time, until `enough` are found: one poll
// (no wait) answers POLLNVAL for each of a block's numbers that is free. A
// poll that fails (no memory, a limit lowered meanwhile) finds none more.
size_t FreeNumbersBetween(int lo, int hi, size_t enough) {
  constexpr int kBlock = 256;
  pollfd numbers[kBlock];
  size_t free = 0;
  for (int base = lo; base < hi && free < enough; base += kBlock) {
    const int count = std::min(kBlock, hi - base);
    for (int i = 0; i < count; ++i) numbers[i] = {base + i, 0, 0};
    int polled;
    do {
      polled = ::poll(numbers, static_cast<nfds_t>(count), 0);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) break;
    for (int i = 0; i < count; ++i) free += (numbers[i].revents & POLLNVAL) != 0;
  }
  return free;
}

// The numbers below the soft RLIMIT_NOFILE that the calling thread's table
// has not in use, looked at upward from `from`, then below it, until
// `enough` are found (a few more may be).
size_t FreeDescriptors(int from, size_t enough) {
  rlimit limit;
  if (enough == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const int soft = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
  from = std::clamp(from, 0, soft);
  size_t free = FreeNumbersBetween(from, soft, enough);
  if (free < enough) free += FreeNumbersBetween(0, from, enough - free);
  return free;
}

// The budget of all calls of the process: min(kMaxClaims, (free + held) /
// kClaimShare), the free descriptors counted only until they leave room for
// `claims` claims. The descriptors held as it starts are a guess at what is
// added back, which only tells it when to stop.
size_t CountBudget(ClaimRecord& record, size_t claims) {
  const uint64_t opened = record.opened.load();
  const size_t room = kClaimShare * std::min(claims, kMaxClaims);
  const size_t enough = room - std::min(room, Excess(opened, record.closed.load()));
  const size_t free = FreeDescriptors(record.lowest_free.load(std::memory_order_relaxed), enough);
  const size_t held = Excess(opened, record.closed.load());  // open all through the count
  return std::min(kMaxClaims, (free + held) / kClaimShare);
}

// Whether a budget of which `reserved` claims are held leaves room for
// another call: for a least share, or for the whole budget where that is
// less than one (then only where none is held).
bool LeavesRoomForACall(size_t reserved, size_t budget) {
  return reserved == 0 || reserved + std::min(kLeastShare, budget) <= budget;
}

}  // namespace

ClaimDescriptor::ClaimDescriptor(ClaimDescriptor&& other) noexcept
    : fd_(std::move(other.fd_)),
      process_(other.process_),
      holds_claim_(std::exchange(other.holds_claim_, false)) {}

ClaimDescriptor& ClaimDescriptor::operator=(ClaimDescriptor&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::move(other.fd_);
    process_ = other.process_;
    holds_claim_ = std::exchange(other.holds_claim_, false);
  }
  return *this;
}

ClaimDescriptor ClaimDescriptor::Open(const std::string& path, int flags) {
  const pid_t process = ::getpid();
  ClaimRecord& record = RecordOf(process);
  ClaimDescriptor held;
  held.fd_ = FileDescriptor(::open(path.c_str(), flags));
  if (held.fd_) {
    held.process_ = process;
    ++record.opened;
    record.lowest_free.store(held.fd_.get(), std::memory_order_relaxed);
  }
  return held;
}

void ClaimDescriptor::Reset() {
  if (!fd_) return;
  // In a child made since the open, an ordinary descriptor.
  ClaimRecord* record = ::getpid() == process_ ? &RecordOf(process_) : nullptr;
  if (record != nullptr) ++record->closed;
  fd_.Reset();
  if (record != nullptr && holds_claim_) GiveBack(*record, 1);
  holds_claim_ = false;
}

ClaimReservation::ClaimReservation() : process_(::getpid()) {
  ClaimRecord& record = RecordOf(process_);
  const std::lock_guard<std::mutex> hold(record.lock);
  ++record.calls;
}

ClaimReservation::~ClaimReservation() {
  if (::getpid() != process_) return;
  ClaimRecord& record = RecordOf(process_);
  {
    const std::lock_guard<std::mutex> hold(record.lock);
    --record.calls;
  }
  GiveBack(record, size_ - handed_over_);
}

void ClaimReservation::TakeFirst() {
  if (size_ > 0) return;
  ClaimRecord& record = RecordOf(process_);
  std::unique_lock<std::mutex> hold(record.lock);
  while (record.reserved > 0) {
    const uint64_t changes = record.room_changes;
    // A count only where the latest one left room: else the claims the
    // others give back, or a count of theirs, tell when to look again.
    if (LeavesRoomForACall(record.reserved, record.last_budget)) {
      const size_t claims = record.reserved + std::min(kLeastShare, record.last_budget);
      hold.unlock();
      const size_t budget = CountBudget(record, claims);
      hold.lock();
      record.last_budget = budget;
      if (LeavesRoomForACall(record.reserved, budget)) break;
    }
    record.room_changed.wait(hold, [&] { return record.room_changes != changes; });
  }
  ++record.reserved;
  size_ = 1;
}

void ClaimReservation::Grow(size_t wanted) {
  wanted = std::min(wanted, kMaxClaims);
  if (wanted <= size_) return;
  ClaimRecord& record = RecordOf(process_);
  std::unique_lock<std::mutex> hold(record.lock);
  const size_t claims = record.reserved - size_ + wanted;
  hold.unlock();
  const size_t budget = CountBudget(record, claims);
  hold.lock();
  const bool rose = budget > record.last_budget;
  record.last_budget = budget;
  const size_t others = record.reserved - size_;
  const size_t share = std::max(std::min(kLeastShare, budget), budget / record.calls);
  const size_t room = budget > others ? budget - others : 0;
  const size_t take = std::max(size_, std::min({wanted, share, room}));
  record.reserved += take - size_;
  size_ = take;
  turn_ = others > 0 ? ++record.turns : 0;
  if (rose) {
    ++record.room_changes;
    hold.unlock();
    record.room_changed.notify_all();
  }
}

void ClaimReservation::HandOver(ClaimDescriptor& held) {
  held.holds_claim_ = true;
  ++handed_over_;
}

}  // namespace talvorn::transfer_internal
