#include <gtest/gtest.h>

#include <string_view>

#include "talvorn/prng/CpuSupportInternal.h"
#include "tests/support/ChosenBackends.h"

namespace talvorn {
namespace {

using prng::IsaCap;

// The lowest cap under which a back-end of that name may run.
IsaCap CapNeededBy(std::string_view name) {
  if (name.starts_with("avx512ifma") || name.starts_with("avx512vbmi")) return IsaCap::kAvx512Ifma;
  if (name.starts_with("avx512")) return IsaCap::kAvx512;
  if (name.starts_with("avx2")) return IsaCap::kAvx2;
  EXPECT_TRUE(name == "portable" || name == "scalar") << "unknown back-end " << name;
  return IsaCap::kPortable;
}

// Built with -DTALVORN_MAX_ISA=avx2, no kernel choice may take an AVX-512
// back-end, whatever the CPU offers.
TEST(BackendChoiceTest, EveryChoiceStaysWithinTheBuildCap) {
  const IsaCap cap = prng::BuildIsaCap();
  for (const testing::ChosenBackend& chosen : testing::ChosenBackends()) {
    EXPECT_TRUE(CapNeededBy(chosen.name) <= cap)
        << chosen.dispatcher << ": " << chosen.name << " under cap " << prng::IsaCapName(cap);
  }
}

}  // namespace
}  // namespace talvorn
