// Running independent chunks of work on short-lived worker threads: the only
// threads the library starts.
#pragma once

#include <cstdint>
#include <functional>

namespace talvorn::prng {

// Calls fn(i) exactly once for every i in [0, count) and returns when all
// calls have finished; count <= 0 calls nothing. With t = min(c, count)
// workers, c the number of CPUs this thread may run on (its affinity mask,
// at least 1), t <= 1 runs every chunk on the calling thread in index order;
// otherwise worker j runs the chunks [j * per, min((j + 1) * per, count)) in
// order, per = ceil(count / t), and a worker whose range is empty is not
// started. Every worker is joined before the call returns. When the system
// refuses to start a worker, the chunks not yet handed out run on the
// calling thread. Every chunk, on a worker or on the calling thread, runs in
// the default floating-point environment (round to nearest, no FTZ or DAZ),
// and the caller's is back when the call returns. fn runs on several threads
// at once and must not throw.
void ForEachChunkParallel(int32_t count, const std::function<void(int32_t)>& fn);

}  // namespace talvorn::prng
