// Prints the back-end every run-time kernel choice takes on this CPU, one
// "<dispatcher>: <name>" line each. The emulated runs check these names.
#include <cstdint>
#include <cstdio>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/CrtReduce.h"
#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/GaussianErrors.h"
#include "talvorn/arith/NTTInternal.h"
#include "talvorn/arith/ReimReference.h"
#include "talvorn/prng/Fips202Internal.h"
#include "talvorn/prng/KeccakLanesInternal.h"

int main() {
  using namespace talvorn;
  // Moduli of 30, 60 and 49 bits: the 64-bit choices also depend on whether
  // q is below 2^50.
  const uint32_t q30 = (1u << 30) - 35;
  const uint64_t q60 = (uint64_t{1} << 60) - 93;
  const uint64_t q49 = (uint64_t{1} << 49) - 81;
  const int n = 1 << 12;
  std::printf("ntt u32: %s\n", cpu_ntt::ActiveBackendName<uint32_t>(q30, n));
  std::printf("ntt u64: %s\n", cpu_ntt::ActiveBackendName<uint64_t>(q60, n));
  std::printf("ntt u64 below 2^50: %s\n", cpu_ntt::ActiveBackendName<uint64_t>(q49, n));
  std::printf("element-wise u32: %s\n", element_wise::ActiveBackendName<uint32_t>(q30));
  std::printf("element-wise u64: %s\n", element_wise::ActiveBackendName<uint64_t>(q60));
  std::printf("client ops u32: %s\n", client_ops::ChooseLimbKernels<uint32_t>().name);
  std::printf("client ops u64: %s\n", client_ops::ChooseLimbKernels<uint64_t>().name);
  std::printf("crt: %s\n", crt::ActiveBackendName());
  std::printf("crt lo52: %s\n", crt::ActiveBackendNameLo52());
  std::printf("reim: %s\n", reim::ReimBackendName());
  std::printf("keccak lanes: %s\n", prng::ActiveKeccakLanes().name);
  std::printf("keccak one state: %s\n", prng::KeccakF1600BackendName());
  std::printf("gaussian errors: %s\n", client_ops::ErrorsFromDrawsBackendName());
  return 0;
}
