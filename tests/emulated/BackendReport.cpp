// Prints the build's instruction-set cap and the back-end every run-time
// kernel choice takes on this CPU, one "<dispatcher>: <name>" line each. The
// emulated runs check these names.
#include <cstdio>

#include "talvorn/prng/CpuSupportInternal.h"
#include "tests/support/ChosenBackends.h"

int main() {
  using namespace talvorn;
  std::printf("isa cap: %s\n", prng::IsaCapName(prng::BuildIsaCap()));
  for (const testing::ChosenBackend& chosen : testing::ChosenBackends()) {
    std::printf("%s: %s\n", chosen.dispatcher, chosen.name);
  }
  return 0;
}
