// The driver that every fuzz harness shares. A harness is one source file
// that defines MakeFuzzTarget: it builds, once per process, what its
// receiver needs (the parameter set, a context) and returns the function that
// hands one input to the receiver. The driver supplies main:
//
//   harness [FILE]             one input, from FILE or standard input (the
//                              form afl-fuzz runs)
//   harness --replay FILE...   every FILE in a child process of its own,
//                              each ended by a signal reported; exit status 1
//                              when any was
//
// Outcomes. A receiver that returns, a refusal through Fail ("ERROR: ..."
// and exit status 1) and cereal::Exception from a binary body that runs short
// are the normal ends of an input. Everything else is a finding: a signal, an
// uncaught exception of any other type (std::terminate aborts), or a single
// allocation above AllocationLimit (reported on standard error, then abort).
//
// Under afl-fuzz a refusal throws instead (FailRefusal, talvorn/core/Fail.h)
// and the persistent loop catches it, so a refused input costs what its
// receiver costs rather than a fork; a refusal that meets a noexcept frame or
// ends a thread ends the process with status 1, as Fail would. Unwinding runs
// code that an exiting Fail never runs, and the next input meets whatever it
// left behind, so the persistent loop can report a crash that is not one and
// miss one that is: only a replay counts. The replay, and a single input
// outside afl-fuzz, run every input alone in a fresh process of the set, with
// Fail exiting exactly as in the library as shipped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "talvorn/core/Parameter.h"
#include "tests/support/ParameterFixtures.h"
#if TALVORN_FUZZ_TRANSFER
#include "talvorn/transfer/Transfer.h"
#endif

namespace talvorn::fuzz {

using FuzzTarget = std::function<void(const std::string& bytes)>;

// Defined once by each harness.
FuzzTarget MakeFuzzTarget();

// The largest single allocation while one input runs: 1 MiB plus four
// bytes per input byte, for either codec. Receivers check counts against
// the parameter set before they allocate for them and grow buffers only as
// bytes arrive (the protobuf framing refuses a body whose announced lengths
// exceed its bytes before the runtime could reserve them), so a larger
// request is an allocation that the input's own bytes do not justify,
// whatever count they claim. Setting up the harness is not limited.
inline constexpr size_t kAllocationFloor = size_t{1} << 20;
inline size_t AllocationLimit(size_t input_bytes) { return kAllocationFloor + 4 * input_bytes; }

// The parameter set every harness receives under and every seed is made
// with: N = 128 (a small ring whose dense weight N / 2 exceeds the
// sparse weight 32 that a parameter receiver starts from, so the set also
// travels); 2 terminal, 3 main and 2 aux primes of 60 bits; four levels;
// key-switching budget raised to 1000 bits so that every key fits. One
// input runs in microseconds. The harnesses use 64-bit words but for
// ReceiveWord32Fuzz, which receives under the same shape of set for 32-bit
// words (primes of the 32-bit width).
using FuzzWord = uint64_t;
template <typename T = FuzzWord>
Parameter<T> FuzzParameter(RingType ring = kStandard) {
  constexpr int bits = testing::kWidePrimeBits<T>;
  testing::ParameterArgs<T> args = testing::ChainArgs<T>(7, ring, bits, 2, 3, 2, 120 / (2 * bits));
  args.max_log_pq = 1000;
  return args.Build();
}

#if TALVORN_FUZZ_TRANSFER
// The profiles ReceiveMultiRingEvkMapFuzz routes keys to: the harness set on
// the standard and on the conjugate-invariant ring (one degree, two rings
// and identifiers).
inline MultiRingParameterFile<FuzzWord> FuzzProfiles() {
  MultiRingParameterFile<FuzzWord> file;
  file.profiles.emplace_back(FuzzParameter(kStandard));
  file.profiles.emplace_back(FuzzParameter(kConjugateInvariant));
  return file;
}
#endif

// A list of byte strings as one input: each string as its length (u32,
// little-endian) and its bytes. Reading, a length beyond the input's end
// takes what is left, and 1 to 3 trailing bytes are one last string.
inline std::vector<std::string> SplitEnvelopeList(const std::string& bytes) {
  std::vector<std::string> list;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) {
      list.push_back(bytes.substr(pos));
      break;
    }
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(bytes[pos + i]);
    pos += 4;
    const size_t take = std::min<size_t>(length, bytes.size() - pos);
    list.push_back(bytes.substr(pos, take));
    pos += take;
  }
  return list;
}
inline std::string JoinEnvelopeList(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    const auto length = static_cast<uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
    out += s;
  }
  return out;
}

}  // namespace talvorn::fuzz
