// Sending and receiving through the envelope and both codecs at N = 2^16:
// a ciphertext over 24 primes (2 terminal, 22 main) with A in full and with
// A as its seed, and the parameter set it belongs to; 60-bit primes in
// 64-bit words and 30-bit primes in 32-bit words. Bytes processed count the
// ciphertext's words (B and A, 2 x 24 x 2^16 words), also when only A's seed
// travels, so the seeded receive includes the seed's expansion. The
// FreshPages pair hands the freed memory back before every call and counts
// the minor page faults the call takes (getrusage), per page of the
// ciphertext's own words: the memory a send or receive touches first.
//
// The key map pair sends and receives a seeded key holder's map at N = 2^16
// with 64-bit words (2 terminal, 8 main and 3 auxiliary primes of 60 bits;
// the basic keys and rotations by 1, 2, 4 and 8), its envelopes written and
// its keys built on every CPU the process may use (run under taskset for
// fewer); bytes processed count the keys' words in full.
//
// The directory pair receives an inbox of no file and of one small file
// (linked in again, outside the timing, before every call) with 10, 1,000
// and 10,000 descriptors open in the process, the soft open-file limit
// raised to the hard one: what a server that polls its inbox pays a call
// for all else it holds open.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/EvkRequest.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/transfer/Transfer.h"
#include "tests/support/ParameterFixtures.h"

namespace {

// Steady state: freed buffers stay in the process. By default glibc hands
// blocks of this size (12 to 25 MB) back to the system and every call faults
// them in again, which under some hypervisors costs tens of microseconds a
// page and swamps what is measured here.
const bool g_keep_freed_memory = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

using talvorn::NPInfo;
using talvorn::WireSerializer;

constexpr int kTerminal = 2;
constexpr int kMain = 22;

template <typename T>
struct Setup {
  Setup()
      : parameter(talvorn::testing::ChainArgs<T>(16, talvorn::kStandard,
                                                 talvorn::testing::kWidePrimeBits<T>, kTerminal,
                                                 kMain, 2, 1)
                      .Build()),
        full(MakeCiphertext(false)),
        seeded(MakeCiphertext(true)) {
    // Grows the heap to its working size once, outside any timed loop.
    for (WireSerializer codec : {WireSerializer::kCereal, WireSerializer::kProto}) {
      const std::string wire = talvorn::SendCiphertext(codec, parameter, full, false, 0);
      benchmark::DoNotOptimize(talvorn::ReceiveCiphertext(parameter, wire).ciphertext.bx_.data());
    }
  }

  // Uniform words at the highest level, bound and tagged like an encryption.
  talvorn::Ciphertext<T> MakeCiphertext(bool with_seed) const {
    const NPInfo np = parameter.LevelToNP(parameter.max_level_, 0);
    talvorn::Ciphertext<T> ct(np, false, parameter.degree_, talvorn::kStandard);
    ct.BindParameters(parameter);
    ct.SetSecretId(parameter.NativeSecretId());
    ct.SetScale(parameter.GetScale(parameter.max_level_));
    const std::vector<T> primes = parameter.GetPrimeVector(np);
    std::mt19937_64 rng(with_seed ? 2 : 1);
    const size_t n = static_cast<size_t>(parameter.degree_);
    for (size_t limb = 0; limb < primes.size(); ++limb) {
      for (size_t i = 0; i < n; ++i) {
        ct.bx_.data()[limb * n + i] = static_cast<T>(rng() % primes[limb]);
        ct.ax_.data()[limb * n + i] = static_cast<T>(rng() % primes[limb]);
      }
    }
    if (with_seed) ct.seed_ = talvorn::prng::SeedInfo{};
    return ct;
  }

  static Setup& Get() {
    static Setup setup;
    return setup;
  }

  int64_t CiphertextBytes() const {
    return 2 * static_cast<int64_t>(full.bx_.size()) * static_cast<int64_t>(sizeof(T));
  }

  talvorn::Parameter<T> parameter;
  talvorn::Ciphertext<T> full;
  talvorn::Ciphertext<T> seeded;
};

const char* CodecName(int codec) { return codec == 0 ? "cereal" : "proto"; }

template <typename T>
void BM_SendCiphertext(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const auto serializer = static_cast<WireSerializer>(state.range(0));
  const talvorn::Ciphertext<T>& ct = state.range(1) != 0 ? s.seeded : s.full;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string wire = talvorn::SendCiphertext(serializer, s.parameter, ct, false, 1);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(state.iterations() * s.CiphertextBytes());
  state.SetLabel(std::string(CodecName(static_cast<int>(state.range(0)))) + ", envelope " +
                 std::to_string(bytes) + " bytes");
}

template <typename T>
void BM_ReceiveCiphertext(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const auto serializer = static_cast<WireSerializer>(state.range(0));
  const talvorn::Ciphertext<T>& ct = state.range(1) != 0 ? s.seeded : s.full;
  const std::string wire = talvorn::SendCiphertext(serializer, s.parameter, ct, false, 1);
  for (auto _ : state) {
    talvorn::ReceivedCiphertext<T> received = talvorn::ReceiveCiphertext(s.parameter, wire);
    benchmark::DoNotOptimize(received.ciphertext.bx_.data());
  }
  state.SetBytesProcessed(state.iterations() * s.CiphertextBytes());
  state.SetLabel(std::string(CodecName(static_cast<int>(state.range(0)))) + ", envelope " +
                 std::to_string(wire.size()) + " bytes");
}

long MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Runs call() once an iteration with the process's free memory returned to
// the system first (outside the timing), and reports the minor faults of
// the calls per page of `object_bytes`.
template <typename Call>
void CountFreshPages(benchmark::State& state, int64_t object_bytes, Call&& call) {
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const long before = MinorFaults();
    state.ResumeTiming();
    call();
    state.PauseTiming();
    faults += MinorFaults() - before;
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["faults"] = static_cast<double>(faults) / iterations;
  state.counters["faults_per_page"] =
      static_cast<double>(faults) / iterations / (static_cast<double>(object_bytes) / 4096.0);
}

template <typename T>
void BM_SendCiphertextFreshPages(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const auto serializer = static_cast<WireSerializer>(state.range(0));
  const talvorn::Ciphertext<T>& ct = state.range(1) != 0 ? s.seeded : s.full;
  CountFreshPages(state, s.CiphertextBytes(), [&] {
    std::string wire = talvorn::SendCiphertext(serializer, s.parameter, ct, false, 1);
    benchmark::DoNotOptimize(wire.data());
  });
  state.SetLabel(CodecName(static_cast<int>(state.range(0))));
}

template <typename T>
void BM_ReceiveCiphertextFreshPages(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const auto serializer = static_cast<WireSerializer>(state.range(0));
  const talvorn::Ciphertext<T>& ct = state.range(1) != 0 ? s.seeded : s.full;
  const std::string wire = talvorn::SendCiphertext(serializer, s.parameter, ct, false, 1);
  CountFreshPages(state, s.CiphertextBytes(), [&] {
    talvorn::ReceivedCiphertext<T> received = talvorn::ReceiveCiphertext(s.parameter, wire);
    benchmark::DoNotOptimize(received.ciphertext.bx_.data());
  });
  state.SetLabel(CodecName(static_cast<int>(state.range(0))));
}

template <typename T>
void BM_SendParameter(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const auto serializer = static_cast<WireSerializer>(state.range(0));
  for (auto _ : state) {
    std::string wire = talvorn::SendParameter(serializer, s.parameter, true, 3, 4);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetLabel(CodecName(static_cast<int>(state.range(0))));
}

template <typename T>
void BM_ReceiveParameter(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const auto serializer = static_cast<WireSerializer>(state.range(0));
  const std::string wire = talvorn::SendParameter(serializer, s.parameter, true, 3, 4);
  for (auto _ : state) {
    talvorn::ParameterFile<T> file = talvorn::ReceiveParameter<T>(wire);
    benchmark::DoNotOptimize(&file);
  }
  state.SetLabel(CodecName(static_cast<int>(state.range(0))));
}

struct KeyMapSetup {
  KeyMapSetup()
      : parameter(std::make_unique<talvorn::Parameter<uint64_t>>(
            talvorn::testing::ChainArgs<uint64_t>(16, talvorn::kStandard, 60, 2, 8, 3, 1).Build())),
        context(talvorn::ClientContext<uint64_t>::Create(*parameter)),
        holder(context, true, talvorn::prng::kShake128, true, std::nullopt) {
    talvorn::EvkRequest request;
    for (int rotation : {1, 2, 4, 8}) {
      request.AddRequest(rotation, parameter->max_level_, talvorn::KeyMode::kPreferDefaultKey, -1);
    }
    holder.PrepareRotationKey(request, parameter->NativeSecretId(), false);
    for (const auto& entry : talvorn::SendEvkMap(WireSerializer::kProto, *parameter, Map())) {
      full_bytes += static_cast<int64_t>(entry.full_bytes);
    }
  }

  static KeyMapSetup& Get() {
    static KeyMapSetup setup;
    return setup;
  }

  const talvorn::EvkMap<uint64_t>& Map() const { return holder.GetEvkMap(); }

  // Behind a pointer: the context keeps the parameter set's address.
  std::unique_ptr<talvorn::Parameter<uint64_t>> parameter;
  std::shared_ptr<talvorn::ClientContext<uint64_t>> context;
  talvorn::UserInterface<uint64_t> holder;
  int64_t full_bytes = 0;
};

void BM_SendEvkMap(benchmark::State& state) {
  auto& s = KeyMapSetup::Get();
  const auto serializer = static_cast<WireSerializer>(state.range(0));
  for (auto _ : state) {
    std::vector<talvorn::EvkWireEntry<uint64_t>> entries =
        talvorn::SendEvkMap(serializer, *s.parameter, s.Map());
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(state.iterations() * s.full_bytes);
  state.SetLabel(std::string(CodecName(static_cast<int>(state.range(0)))) + ", " +
                 std::to_string(s.Map().size()) + " keys");
}

void BM_ReceiveEvkMap(benchmark::State& state) {
  auto& s = KeyMapSetup::Get();
  const auto serializer = static_cast<WireSerializer>(state.range(0));
  std::vector<std::string> wires;
  for (auto& entry : talvorn::SendEvkMap(serializer, *s.parameter, s.Map())) {
    wires.push_back(std::move(entry.wire));
  }
  for (auto _ : state) {
    talvorn::EvkMap<uint64_t> map = talvorn::ReceiveEvkMap(*s.parameter, wires);
    benchmark::DoNotOptimize(&map);
  }
  state.SetBytesProcessed(state.iterations() * s.full_bytes);
  state.SetLabel(std::string(CodecName(static_cast<int>(state.range(0)))) + ", " +
                 std::to_string(wires.size()) + " keys");
}

// `count` descriptors of /dev/null open beside those the process had, under
// a soft open-file limit raised to the hard one: at the lowest numbers, as
// the kernel gives them, or parked at the top of the range, as runtimes and
// shells that move their descriptors out of the way with F_DUPFD leave
// them. All back as they were when it goes.
class OpenDescriptors {
 public:
  OpenDescriptors(int count, bool at_top) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
    const int top = static_cast<int>(std::min<rlim_t>(raised.rlim_cur, 1 << 30));
    for (int k = 0; k < count; ++k) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && at_top) {
        const int parked = fcntl(fd, F_DUPFD_CLOEXEC, top - count + k);
        close(fd);
        fd = parked == top - count + k ? parked : -1;
      }
      if (fd < 0) return;
      opened_.push_back(fd);
    }
    ok_ = true;
  }
  ~OpenDescriptors() {
    for (const int fd : opened_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> opened_;
  bool ok_ = false;
};

// A directory of its own under the system's temporary directory (on the
// disk where that is one), removed with all it holds when it goes.
class BenchDirectory {
 public:
  BenchDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "talvorn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~BenchDirectory() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// One call on an inbox of `files` (0 or 1) files, with `open` descriptors
// open besides, at the bottom of the range or at its top (`at_top`).
void BM_ReceiveFilesFromDir(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const BenchDirectory directory;
  if (directory.root().empty()) {
    state.SkipWithError("cannot make a directory");
    return;
  }
  const std::filesystem::path inbox = directory.root() / "inbox";
  const std::filesystem::path stash = directory.root() / "stash.bin";
  const std::filesystem::path file = inbox / "file.bin";
  std::filesystem::create_directory(inbox);
  std::ofstream(stash, std::ios::binary) << std::string(64, 'x');
  const OpenDescriptors held(static_cast<int>(state.range(1)), state.range(2) != 0);
  if (!held.ok()) {
    state.SkipWithError("cannot open so many descriptors");
    return;
  }
  size_t received = 0;
  for (auto _ : state) {
    if (files > 0) {
      state.PauseTiming();
      std::filesystem::create_hard_link(stash, file);
      state.ResumeTiming();
    }
    std::vector<std::string> contents = talvorn::ReceiveFilesFromDir(inbox.string());
    received += contents.size();
    benchmark::DoNotOptimize(contents.data());
  }
  if (received != static_cast<size_t>(files) * state.iterations()) {
    state.SkipWithError("a call did not receive its inbox");
  }
  state.SetItemsProcessed(state.iterations());
}

// A drain of 2,000 files of 4 KiB on the disk by `consumers` threads of one
// process, each calling ReceiveFilesFromDir until a call returns nothing;
// the files are written before each drain, outside the time.
void BM_DrainInbox(benchmark::State& state) {
  constexpr int kFiles = 2000;
  const int consumers = static_cast<int>(state.range(0));
  const BenchDirectory directory;
  if (directory.root().empty()) {
    state.SkipWithError("cannot make a directory");
    return;
  }
  const std::filesystem::path inbox = directory.root() / "inbox";
  std::filesystem::create_directory(inbox);
  const std::string content(4096, 'x');
  size_t received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(inbox / (std::to_string(i) + ".bin"), std::ios::binary) << content;
    }
    state.ResumeTiming();
    std::vector<size_t> taken(static_cast<size_t>(consumers), 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&, c] {
        for (;;) {
          const size_t got = talvorn::ReceiveFilesFromDir(inbox.string()).size();
          if (got == 0) return;
          taken[static_cast<size_t>(c)] += got;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const size_t got : taken) received += got;
  }
  if (received != static_cast<size_t>(kFiles) * state.iterations()) {
    state.SkipWithError("the consumers did not drain the inbox");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void CiphertextArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"codec", "seeded"});
  for (int codec : {0, 1}) {
    for (int seeded : {0, 1}) b->Args({codec, seeded});
  }
  b->Unit(benchmark::kMillisecond);
}

void ParameterArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"codec"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}

void InboxArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"files", "open", "at_top"});
  for (int files : {0, 1}) {
    for (int open : {10, 1000, 10000}) b->Args({files, open, 0});
  }
  b->Args({1, 10000, 1});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_SendCiphertext, uint64_t)->Apply(CiphertextArgs);
BENCHMARK_TEMPLATE(BM_ReceiveCiphertext, uint64_t)->Apply(CiphertextArgs);
BENCHMARK_TEMPLATE(BM_SendCiphertext, uint32_t)->Apply(CiphertextArgs);
BENCHMARK_TEMPLATE(BM_ReceiveCiphertext, uint32_t)->Apply(CiphertextArgs);
BENCHMARK_TEMPLATE(BM_SendCiphertextFreshPages, uint64_t)->Apply(CiphertextArgs);
BENCHMARK_TEMPLATE(BM_ReceiveCiphertextFreshPages, uint64_t)->Apply(CiphertextArgs);
BENCHMARK_TEMPLATE(BM_SendParameter, uint64_t)->Apply(ParameterArgs);
BENCHMARK_TEMPLATE(BM_ReceiveParameter, uint64_t)->Apply(ParameterArgs);
BENCHMARK_TEMPLATE(BM_SendParameter, uint32_t)->Apply(ParameterArgs);
BENCHMARK_TEMPLATE(BM_ReceiveParameter, uint32_t)->Apply(ParameterArgs);
BENCHMARK(BM_SendEvkMap)
    ->ArgName("codec")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReceiveEvkMap)
    ->ArgName("codec")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReceiveFilesFromDir)->Apply(InboxArgs);
BENCHMARK(BM_DrainInbox)
    ->ArgName("consumers")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
