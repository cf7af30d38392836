// A scope that computes in the default floating-point environment whatever
// mode the caller has set (FTZ and DAZ, as every -ffast-math program sets at
// start-up, or another rounding mode through fesetround). Code that turns
// doubles into words opens one, and so does every worker start of the
// library. The library computes with SSE and AVX only (no long double), so
// MXCSR is the whole environment. Not installed.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace talvorn::prng {

// MXCSR: bits 0-5 the exception flags, 6 DAZ, 7-12 the exception masks,
// 13-14 the rounding control, 15 FTZ. The default control: every exception
// masked, round to nearest, denormals read and written as they are.
inline constexpr uint32_t kMxcsrFlagBits = 0x003F;
inline constexpr uint32_t kMxcsrDefaultControl = 0x1F80;

// Sets the default control for its lifetime and gives the caller's control
// back on destruction; the exception flags stay sticky across both (those
// raised inside remain raised for the caller). Where the caller's control is
// already the default it writes nothing. One thread's state only; nests.
class DefaultFloatEnvironmentScope {
 public:
  DefaultFloatEnvironmentScope() : DefaultFloatEnvironmentScope(_mm_getcsr()) {}
  ~DefaultFloatEnvironmentScope() {
    if (caller_control_ != kMxcsrDefaultControl) {
      _mm_setcsr(caller_control_ | (_mm_getcsr() & kMxcsrFlagBits));
    }
  }
  DefaultFloatEnvironmentScope(const DefaultFloatEnvironmentScope&) = delete;
  DefaultFloatEnvironmentScope& operator=(const DefaultFloatEnvironmentScope&) = delete;

 private:
  // One read of MXCSR gives the caller's control and its flags, which stay
  // the caller's until the write.
  explicit DefaultFloatEnvironmentScope(uint32_t caller_csr)
      : caller_control_(caller_csr & ~kMxcsrFlagBits) {
    if (caller_control_ != kMxcsrDefaultControl) {
      _mm_setcsr(kMxcsrDefaultControl | (caller_csr & kMxcsrFlagBits));
    }
  }

  uint32_t caller_control_;
};

}  // namespace talvorn::prng
