// The floating-point environments a caller may have set when it calls the
// library, and a runner that calls a function under one and gives the test's
// own environment back afterwards.
#pragma once

#include <xmmintrin.h>

#include <cfenv>
#include <cstdint>
#include <vector>

#include "talvorn/prng/FloatEnvironmentInternal.h"

namespace talvorn::testing {

// MXCSR's DAZ (bit 6) and FTZ (bit 15): what -ffast-math start-up code sets.
inline constexpr uint32_t kDazFtzBits = 0x8040;

struct FloatEnvironment {
  const char* name;
  int rounding;         // FE_TONEAREST, FE_UPWARD, FE_DOWNWARD or FE_TOWARDZERO
  bool denormals_zero;  // DAZ and FTZ on
};

// DAZ and FTZ with the default rounding, then each rounding mode alone.
inline std::vector<FloatEnvironment> CallerFloatEnvironments() {
  return {{"daz_ftz", FE_TONEAREST, true},
          {"to_nearest", FE_TONEAREST, false},
          {"upward", FE_UPWARD, false},
          {"downward", FE_DOWNWARD, false},
          {"toward_zero", FE_TOWARDZERO, false}};
}

// fn() with env in force on this thread; the environment before the call
// comes back however fn returns. Only fn runs under env: build inputs and
// compare results outside it.
template <typename Fn>
auto RunUnder(const FloatEnvironment& env, Fn&& fn) -> decltype(fn()) {
  struct Restore {
    std::fenv_t fenv;
    uint32_t mxcsr;
    ~Restore() {
      std::fesetenv(&fenv);
      _mm_setcsr(mxcsr);
    }
  } restore;
  std::fegetenv(&restore.fenv);
  restore.mxcsr = _mm_getcsr();
  std::fesetround(env.rounding);
  if (env.denormals_zero) _mm_setcsr(_mm_getcsr() | kDazFtzBits);
  return fn();
}

// This thread's MXCSR without its exception flags.
inline uint32_t MxcsrControl() { return _mm_getcsr() & ~prng::kMxcsrFlagBits; }

}  // namespace talvorn::testing
