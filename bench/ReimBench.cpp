// Special FFT: forward and inverse transforms per back-end and through the
// dispatcher, at encoder sizes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "talvorn/arith/ReimInternal.h"
#include "talvorn/arith/ReimReference.h"

namespace talvorn::reim {
namespace {

// Holds the forward and inverse tables for m and a buffer of 2m + 16 doubles. A double's buffer is
// 8-byte aligned, so reaching a 64-byte boundary skips at most 7 doubles, and misalign adds at
// most 2. The 2m doubles therefore always fit. For example, at m = 2048 the storage holds 4112
// doubles, and an offset of 7 + 2 = 9 ends the data at 4105.
struct Inputs {
  // data starts `misalign` doubles past a 64-byte boundary.
  Inputs(int m, int misalign) : fwd(m), inv(m), storage(2 * size_t(m) + 16) {
    // Seeding with m gives every back-end and every run the same input for a given size.
    std::mt19937_64 gen(m);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // The padding is filled too, so restoring all of storage also restores whatever data points
    // at.
    for (double& x : storage) x = dist(gen);
    data = storage.data();
    while (reinterpret_cast<uintptr_t>(data) % 64 != 0) ++data;
    // Misalign 0 leaves data on a 64-byte boundary; 2 puts it 16 bytes past one.
    data += misalign;
  }
  ReimFFTTable fwd;
  ReimIFFTTable inv;
  // Owns the doubles that data points into, so a copied Inputs would still point into the
  // original's storage.
  std::vector<double> storage;
  // The transforms work in place on the 2m doubles from here; RunPieces passes data and data + m
  // as two arrays.
  double* data;
};

// Back-ends are told apart by address. Only the AVX2 and AVX-512 ones need a CPU check; the scalar
// one and the dispatcher always run.
bool Available(const ReimBackend& be) {
  if (&be == &kAvx512Backend) return CpuHasAvx512F();
  if (&be == &kAvx2Backend) return CpuHasAvx2Fma();
  return true;
}

// backend == nullptr: the dispatched entry points.
void RunForward(benchmark::State& state, const ReimBackend* backend) {
  // The skip comes before the tables are built, so an unsupported back-end costs nothing.
  if (backend != nullptr && !Available(*backend)) {
    state.SkipWithError("back-end not supported by this CPU");
    return;
  }
  // range(0) is m and range(1) the misalignment, as TALVORN_REIM_SIZES lays them out.
  Inputs in(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) {
    if (backend != nullptr) {
      ReimFFTExecuteWith(*backend, in.fwd, in.data);
    } else {
      ReimFFTExecute(in.fwd, in.data);
    }
    // Together with ClobberMemory, this keeps the in-place writes from being dropped as unused.
    benchmark::DoNotOptimize(in.data);
    benchmark::ClobberMemory();
  }
  // Each call counts m items, so the reported rate is values per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // For the dispatched run the label shows which back-end the dispatcher picked.
  state.SetLabel(backend != nullptr ? backend->name : ReimBackendName());
}

// The inverse returns m times its input, so the input is restored (untimed)
// every 16 calls, long before the values could overflow.
void RunInverse(benchmark::State& state, const ReimBackend* backend) {
  if (backend != nullptr && !Available(*backend)) {
    state.SkipWithError("back-end not supported by this CPU");
    return;
  }
  Inputs in(int(state.range(0)), int(state.range(1)));
  // Snapshot of the whole buffer, taken before any call. After 16 calls at m = 2^15 the values
  // have grown by at most 2^240, far below the double range of about 2^1024.
  const std::vector<double> start = in.storage;
  int calls = 0;
  for (auto _ : state) {
    if (backend != nullptr) {
      ReimIFFTExecuteWith(*backend, in.inv, in.data);
    } else {
      ReimIFFTExecute(in.inv, in.data);
    }
    benchmark::DoNotOptimize(in.data);
    benchmark::ClobberMemory();
    if (++calls == 16) {
      // The restore is excluded from the timing, so only the transforms are measured.
      state.PauseTiming();
      in.storage = start;
      calls = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(backend != nullptr ? backend->name : ReimBackendName());
}

// A null back-end takes the dispatched entry points; the others force one back-end.
void BM_ReimFFT_Dispatched(benchmark::State& s) { RunForward(s, nullptr); }
void BM_ReimFFT_Scalar(benchmark::State& s) { RunForward(s, &kScalarBackend); }
void BM_ReimFFT_Avx2(benchmark::State& s) { RunForward(s, &kAvx2Backend); }
void BM_ReimFFT_Avx512(benchmark::State& s) { RunForward(s, &kAvx512Backend); }
void BM_ReimIFFT_Dispatched(benchmark::State& s) { RunInverse(s, nullptr); }
void BM_ReimIFFT_Scalar(benchmark::State& s) { RunInverse(s, &kScalarBackend); }
void BM_ReimIFFT_Avx2(benchmark::State& s) { RunInverse(s, &kAvx2Backend); }
void BM_ReimIFFT_Avx512(benchmark::State& s) { RunInverse(s, &kAvx512Backend); }

// misalign 2: data 16 bytes past a cache line, where a large std::vector's
// storage starts.
// The base loop and the radix-2 pass of a back-end alone, over the whole
// array of m values (aligned).
void RunPieces(benchmark::State& state, const ReimBackend& backend, bool base_loop) {
  if (!Available(backend)) {
    state.SkipWithError("back-end not supported by this CPU");
    return;
  }
  // Only the aligned layout is measured here.
  const int m = int(state.range(0));
  Inputs in(m, 0);
  std::vector<double> tw(2 * size_t(m));
  // The first 16 table twiddles are repeated over 2m doubles, so the table must hold at least 16.
  for (size_t k = 0; k < tw.size(); ++k) tw[k] = in.fwd.twiddles[k % 16];
  for (auto _ : state) {
    if (base_loop) {
      backend.fwd_baseloop(m, in.data, in.data + m, tw.data(), 0);
    } else {
      // Half of m is passed, with the table's own twiddles rather than tw.
      backend.fwd_twpass(m / 2, in.data, in.data + m, in.fwd.twiddles.data());
    }
    benchmark::DoNotOptimize(in.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * m);
  state.SetLabel(backend.name);
}

void BM_ReimBaseLoopFwd_Avx2(benchmark::State& s) { RunPieces(s, kAvx2Backend, true); }
void BM_ReimBaseLoopFwd_Avx512(benchmark::State& s) { RunPieces(s, kAvx512Backend, true); }
void BM_ReimTwiddlePassFwd_Avx2(benchmark::State& s) { RunPieces(s, kAvx2Backend, false); }
void BM_ReimTwiddlePassFwd_Avx512(benchmark::State& s) { RunPieces(s, kAvx512Backend, false); }
// These passes run at m = 2^15 only, and only for the vector back-ends.
BENCHMARK(BM_ReimBaseLoopFwd_Avx2)->ArgName("m")->Arg(1 << 15);
BENCHMARK(BM_ReimBaseLoopFwd_Avx512)->ArgName("m")->Arg(1 << 15);
BENCHMARK(BM_ReimTwiddlePassFwd_Avx2)->ArgName("m")->Arg(1 << 15);
BENCHMARK(BM_ReimTwiddlePassFwd_Avx512)->ArgName("m")->Arg(1 << 15);

// ArgsProduct gives four runs per benchmark: m of 2^11 and 2^15, each at misalign 0 and 2.
#define TALVORN_REIM_SIZES ArgNames({"m", "misalign"})->ArgsProduct({{1 << 11, 1 << 15}, {0, 2}})

BENCHMARK(BM_ReimFFT_Dispatched)->TALVORN_REIM_SIZES;
BENCHMARK(BM_ReimFFT_Scalar)->TALVORN_REIM_SIZES;
BENCHMARK(BM_ReimFFT_Avx2)->TALVORN_REIM_SIZES;
BENCHMARK(BM_ReimFFT_Avx512)->TALVORN_REIM_SIZES;
BENCHMARK(BM_ReimIFFT_Dispatched)->TALVORN_REIM_SIZES;
BENCHMARK(BM_ReimIFFT_Scalar)->TALVORN_REIM_SIZES;
BENCHMARK(BM_ReimIFFT_Avx2)->TALVORN_REIM_SIZES;
BENCHMARK(BM_ReimIFFT_Avx512)->TALVORN_REIM_SIZES;

}  // namespace
}  // namespace talvorn::reim
