// The multi-lane Keccak back-ends the lane tests run: every vector back-end,
// and the portable twin at each lane count the expansion can meet.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "talvorn/prng/KeccakLanesInternal.h"

namespace talvorn::prng::testing {

inline void PortableLanes4(uint64_t* states) { KeccakF1600LanesPortable(states, 4); }
inline void PortableLanes8(uint64_t* states) { KeccakF1600LanesPortable(states, 8); }

struct LaneBackendCase {
  std::string name;
  KeccakLanesBackend backend;
  bool (*runs_here)();
};

// Test names and failure messages show the case by its name.
inline void PrintTo(const LaneBackendCase& c, std::ostream* os) { *os << c.name; }

inline bool Always() { return true; }
inline bool HasAvx2() { return QueryKeccakCpuFeatures().avx2; }
inline bool HasAvx512() { return QueryKeccakCpuFeatures().avx512f; }

inline std::vector<LaneBackendCase> LaneBackendCases() {
  return {
      {"portable1", kKeccakLanesPortable, Always},
      {"portable4",
       {"portable", 4, PortableLanes4, SampleWordsPortable<uint32_t>,
        SampleWordsPortable<uint64_t>},
       Always},
      {"portable8",
       {"portable", 8, PortableLanes8, SampleWordsPortable<uint32_t>,
        SampleWordsPortable<uint64_t>},
       Always},
      {"avx2", kKeccakLanesAvx2, HasAvx2},
      {"avx512", kKeccakLanesAvx512, HasAvx512},
  };
}

inline std::string LaneBackendName(const ::testing::TestParamInfo<LaneBackendCase>& info) {
  return info.param.name;
}

}  // namespace talvorn::prng::testing
