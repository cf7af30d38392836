// The back-end every run-time kernel choice takes on this CPU, one entry per
// dispatcher. The emulated runs print and check them; a test holds them to
// the build's instruction-set cap.
#pragma once

#include <cstdint>
#include <vector>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/CrtReduce.h"
#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/GaussianErrors.h"
#include "talvorn/arith/NTTInternal.h"
#include "talvorn/arith/ReimReference.h"
#include "talvorn/prng/Fips202Internal.h"
#include "talvorn/prng/KeccakLanesInternal.h"
#include "talvorn/prng/ShakeLaneExpansionInternal.h"

namespace talvorn::testing {

struct ChosenBackend {
  const char* dispatcher;
  const char* name;
};

inline std::vector<ChosenBackend> ChosenBackends() {
  // Moduli of 30, 60 and 49 bits: the 64-bit choices also depend on whether
  // q is below 2^50.
  const uint32_t q30 = (1u << 30) - 35;
  const uint64_t q60 = (uint64_t{1} << 60) - 93;
  const uint64_t q49 = (uint64_t{1} << 49) - 81;
  const int n = 1 << 12;
  return {
      {"ntt u32", cpu_ntt::ActiveBackendName<uint32_t>(q30, n)},
      {"ntt u64", cpu_ntt::ActiveBackendName<uint64_t>(q60, n)},
      {"ntt u64 below 2^50", cpu_ntt::ActiveBackendName<uint64_t>(q49, n)},
      {"element-wise u32", element_wise::ActiveBackendName<uint32_t>(q30)},
      {"element-wise u64", element_wise::ActiveBackendName<uint64_t>(q60)},
      {"client ops u32", client_ops::ChooseLimbKernels<uint32_t>().name},
      {"client ops u64", client_ops::ChooseLimbKernels<uint64_t>().name},
      {"crt", crt::ActiveBackendName()},
      {"crt lo52", crt::ActiveBackendNameLo52()},
      {"reim", reim::ReimBackendName()},
      {"keccak lanes", prng::ActiveKeccakLanes().name},
      {"keccak one state", prng::KeccakF1600BackendName()},
      {"narrow sampler", prng::ChooseNarrowSamplers().name},
      {"gaussian errors", client_ops::ErrorsFromDrawsBackendName()},
  };
}

}  // namespace talvorn::testing
