// The default floating-point environment scope: inside it the default
// control under every mode a caller may set, the caller's control back
// after it, exception flags sticky across both, nesting, and a caller's
// unmasked exception that does not trap inside.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>

#include "talvorn/prng/FloatEnvironmentInternal.h"
#include "tests/support/FloatEnvironments.h"

namespace talvorn::prng {
namespace {

using talvorn::testing::MxcsrControl;

// One inexact division the compiler cannot fold.
void RaiseInexact() {
  volatile double three = 3.0;
  volatile double third = 1.0 / three;
  (void)third;
}

TEST(DefaultFloatEnvironmentScopeTest, DefaultInsideCallersControlAfter) {
  for (const talvorn::testing::FloatEnvironment& env :
       talvorn::testing::CallerFloatEnvironments()) {
    SCOPED_TRACE(env.name);
    talvorn::testing::RunUnder(env, [] {
      const uint32_t callers = MxcsrControl();
      {
        const DefaultFloatEnvironmentScope outer;
        EXPECT_EQ(MxcsrControl(), kMxcsrDefaultControl);
        {
          const DefaultFloatEnvironmentScope inner;
          EXPECT_EQ(MxcsrControl(), kMxcsrDefaultControl);
        }
        EXPECT_EQ(MxcsrControl(), kMxcsrDefaultControl);
      }
      EXPECT_EQ(MxcsrControl(), callers);
    });
  }
}

TEST(DefaultFloatEnvironmentScopeTest, FlagsStayRaisedAcrossTheScope) {
  for (const talvorn::testing::FloatEnvironment& env :
       talvorn::testing::CallerFloatEnvironments()) {
    SCOPED_TRACE(env.name);
    talvorn::testing::RunUnder(env, [] {
      std::feclearexcept(FE_ALL_EXCEPT);
      {
        const DefaultFloatEnvironmentScope scope;
        EXPECT_FALSE(std::fetestexcept(FE_INEXACT));
        RaiseInexact();
      }
      EXPECT_TRUE(std::fetestexcept(FE_INEXACT)) << "a flag raised inside is dropped";
      std::feclearexcept(FE_ALL_EXCEPT);
      RaiseInexact();
      {
        const DefaultFloatEnvironmentScope scope;
        EXPECT_TRUE(std::fetestexcept(FE_INEXACT)) << "the caller's flag is dropped";
      }
      EXPECT_TRUE(std::fetestexcept(FE_INEXACT));
    });
  }
}

// A caller that unmasks the invalid-operation exception to trap on it: 0/0
// inside the scope gives a NaN and no signal, and the mask is back after.
TEST(DefaultFloatEnvironmentScopeTest, CallersUnmaskedExceptionsAreMaskedInside) {
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(saved & ~uint32_t{_MM_MASK_INVALID});
  double quotient = 0;
  {
    const DefaultFloatEnvironmentScope scope;
    volatile double zero = 0.0;
    quotient = zero / zero;
  }
  const uint32_t after = MxcsrControl();
  _mm_setcsr(saved);
  EXPECT_NE(quotient, quotient);
  EXPECT_EQ(after & _MM_MASK_INVALID, 0u);
}

}  // namespace
}  // namespace talvorn::prng
