// Helpers of the key holder that tests reach directly. Not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "talvorn/core/ParameterBasis.h"
#include "talvorn/prng/RejectionSample.h"

namespace talvorn::client_internal {

// 32 fresh bytes: four 64-bit words, each (first draw << 32) + second draw
// of Random::gen_, stored little-endian at bytes 8i..8i+7. Eight device
// reads under a process-wide mutex, so any thread may call it.
prng::Seed GenerateSeed();

// The schedule of a key's rows over `workers` threads (values below 1
// count as 1): expand(row, threads) fills row's uniform part using at most
// `threads` threads, then make_limb(row, limb, worker) runs once for every
// limb < limbs of that row, on a thread that no other call with the same
// worker index shares at that moment (worker < workers: it indexes
// per-worker scratch). The rows below floor(rows / W) * W are made whole,
// each by one worker alone (expand with 1 thread, then its limbs in order),
// W workers claiming rows as they finish. The remaining rows follow one by
// one, each expanded with W threads and its limbs then claimed by
// min(W, limbs) workers. Without expand (an empty function: the rows need
// nothing before their limbs), every (row, limb) is one task of a single
// pool that W workers take in row order, row 0's limbs first. Which worker
// makes what depends on timing. No call starts threads of its own beyond
// these, so at most W run at once. rows <= 0 or limbs <= 0 makes no limb
// call (expand still runs for rows > 0). The callbacks must not throw.
void ForEachKeyRowLimb(int rows, int limbs, int workers,
                       const std::function<void(int row, int threads)>& expand,
                       const std::function<void(int row, int limb, int worker)>& make_limb);

// The error sampler's bound for its uniform draws: words in [0, 2^64 - 2].
inline constexpr uint64_t kErrorDrawBound = ~uint64_t{0} - 1;

// The error sampler's Box-Muller step: out[k] for the draw pair
// (draws[2k], draws[2k+1]), k < pairs, each draw uniform in
// [0, kErrorDrawBound], sigma the standard deviation; the values are
// clamped to 6 sigma and rounded. Pure: any thread may convert any pairs.
void ErrorsFromDraws(const uint64_t* draws, int pairs, double sigma, int32_t* out);

// The workers a key maker runs on `cpus` CPUs (the affinity mask of the
// calling thread): one a CPU. The thread of OrderedDraws, which draws the
// rows' errors beside them, shares the CPUs: it needs about a tenth of the
// work, and a worker waiting for an error sleeps. Values below 1 count as 1.
int KeyRowWorkers(int cpus);

// Runs draw(0), draw(1), ..., draw(rows - 1) in this order on a thread of its
// own, at most `lead` rows (values below 1 count as 1) ahead of the consumer:
// draw(row) starts only once Release has been called at least row - lead + 1
// times, so no more than lead drawn rows are held unreleased. If the system
// refuses a thread, every draw runs on the constructing thread before the
// constructor returns, without the bound. WaitFor(row) returns once
// draw(row) has finished, its writes visible; any thread may wait or
// release. The destructor releases what is left and waits for every draw.
// Every draw runs in the default floating-point environment (round to
// nearest, no FTZ or DAZ). draw must not throw.
class OrderedDraws {
 public:
  OrderedDraws(int rows, int lead, std::function<void(int row)> draw);
  ~OrderedDraws();
  OrderedDraws(const OrderedDraws&) = delete;
  OrderedDraws& operator=(const OrderedDraws&) = delete;

  void WaitFor(int row) const;
  // One drawn row no longer needs what its draw holds.
  void Release();

 private:
  void Run(bool bounded);

  int rows_;
  int lead_;
  std::function<void(int)> draw_;
  std::atomic<int> done_{0};
  std::atomic<int> released_{0};
  std::thread thread_;
};

// "N" (standard) or "C" (conjugate-invariant) followed by the number of
// trailing zero bits of the degree (32 for degree 0): N16 for 2^16.
std::string RingLabel(const RingId& ring);

}  // namespace talvorn::client_internal
