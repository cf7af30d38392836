#include <gtest/gtest.h>

#include "talvorn/prng/CpuSupportInternal.h"

namespace talvorn::prng {
namespace {

constexpr CpuFeature kAllFeatures[] = {
    CpuFeature::kAvx2,     CpuFeature::kFma,        CpuFeature::kAvx512f,   CpuFeature::kAvx512dq,
    CpuFeature::kAvx512bw, CpuFeature::kAvx512vbmi, CpuFeature::kAvx512ifma};

// A set of features as a mask, bit k for kAllFeatures[k].
constexpr unsigned FeatureBit(CpuFeature f) { return 1u << static_cast<int>(f); }
constexpr unsigned kHaswell = FeatureBit(CpuFeature::kAvx2) | FeatureBit(CpuFeature::kFma);
constexpr unsigned kSkylakeServer = kHaswell | FeatureBit(CpuFeature::kAvx512f) |
                                    FeatureBit(CpuFeature::kAvx512dq) |
                                    FeatureBit(CpuFeature::kAvx512bw);
constexpr unsigned kIceLake =
    kSkylakeServer | FeatureBit(CpuFeature::kAvx512vbmi) | FeatureBit(CpuFeature::kAvx512ifma);
// AVX-512 without AVX2 is on no CPU; a cap still only takes features away.
constexpr unsigned kOddAvx512Only =
    FeatureBit(CpuFeature::kAvx512f) | FeatureBit(CpuFeature::kAvx512ifma);

// Each cap over CPUs of each generation: the features a chooser may use are
// those the CPU reports and the cap's generation has.
TEST(CpuSupportTest, CapAllowsOnlyWhatTheCpuHasUpToItsGeneration) {
  struct Case {
    IsaCap cap;
    unsigned cpu;
    unsigned allowed;
  };
  const Case cases[] = {
      {IsaCap::kAvx512Ifma, kIceLake, kIceLake},
      {IsaCap::kAvx512, kIceLake, kSkylakeServer},
      {IsaCap::kAvx2, kIceLake, kHaswell},
      {IsaCap::kPortable, kIceLake, 0},
      {IsaCap::kAvx512Ifma, kSkylakeServer, kSkylakeServer},
      {IsaCap::kAvx2, kSkylakeServer, kHaswell},
      {IsaCap::kAvx512Ifma, kHaswell, kHaswell},
      {IsaCap::kAvx512, kHaswell, kHaswell},
      {IsaCap::kPortable, kHaswell, 0},
      {IsaCap::kAvx512Ifma, 0, 0},
      {IsaCap::kAvx512Ifma, kOddAvx512Only, kOddAvx512Only},
      {IsaCap::kAvx512, kOddAvx512Only, FeatureBit(CpuFeature::kAvx512f)},
      {IsaCap::kAvx2, kOddAvx512Only, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "cap " << IsaCapName(c.cap) << ", cpu 0x" << std::hex << c.cpu);
    for (CpuFeature f : kAllFeatures) {
      EXPECT_EQ(CappedSupport(f, (c.cpu & FeatureBit(f)) != 0, c.cap),
                (c.allowed & FeatureBit(f)) != 0)
          << "feature " << static_cast<int>(f);
    }
  }
}

TEST(CpuSupportTest, CapNamesAreTheBuildOptionValues) {
  EXPECT_STREQ(IsaCapName(IsaCap::kPortable), "portable");
  EXPECT_STREQ(IsaCapName(IsaCap::kAvx2), "avx2");
  EXPECT_STREQ(IsaCapName(IsaCap::kAvx512), "avx512");
  EXPECT_STREQ(IsaCapName(IsaCap::kAvx512Ifma), "avx512ifma");
}

// The process's answer is the compiler's own query under the build's cap.
TEST(CpuSupportTest, AnswerIsTheCompilerQueryUnderTheBuildCap) {
  __builtin_cpu_init();
  const bool reported[] = {
      __builtin_cpu_supports("avx2") != 0,       __builtin_cpu_supports("fma") != 0,
      __builtin_cpu_supports("avx512f") != 0,    __builtin_cpu_supports("avx512dq") != 0,
      __builtin_cpu_supports("avx512bw") != 0,   __builtin_cpu_supports("avx512vbmi") != 0,
      __builtin_cpu_supports("avx512ifma") != 0,
  };
  for (CpuFeature f : kAllFeatures) {
    EXPECT_EQ(CpuSupports(f), CappedSupport(f, reported[static_cast<int>(f)], BuildIsaCap()))
        << "feature " << static_cast<int>(f) << ", cap " << IsaCapName(BuildIsaCap());
  }
}

}  // namespace
}  // namespace talvorn::prng
