// Rounded Gaussian errors: the portable Box-Muller loop and the choice of
// back-end.
#include "talvorn/arith/GaussianErrors.h"

#include <algorithm>
#include <cmath>

#include "talvorn/arith/GaussianErrorsInternal.h"
#include "talvorn/prng/CpuSupportInternal.h"
#include "talvorn/prng/FloatEnvironmentInternal.h"

namespace talvorn::client_ops {

void ErrorsFromDrawsPortable(const uint64_t* draws, int pairs, double sigma, int32_t* out) {
  // The draws' conversions and the C library's log and cos round by the
  // environment, and a last bit can move a word.
  const prng::DefaultFloatEnvironmentScope default_environment;
  // The clamp for sigma = 3.2 is the double nearest to 6 * 3.2
  // (19.200000000000003), so rounded errors lie in [-19, 19].
  const double clamp = 6 * sigma;
  constexpr double kTwoPi = 6.283185307179586;
  constexpr double kTwoToMinus64 = 0x1p-64;
  for (int k = 0; k < pairs; ++k) {
    const double u1 = static_cast<double>(draws[2 * k] + 1) * kTwoToMinus64;
    const double u2 = static_cast<double>(draws[2 * k + 1] + 1) * kTwoToMinus64;
    const double x = (std::sqrt(-2 * std::log(u1)) * std::cos(kTwoPi * u2)) * sigma;
    const double clamped = x > clamp ? clamp : std::max(-clamp, x);
    out[k] = static_cast<int32_t>(std::llround(clamped));
  }
}

namespace {

using ErrorsLoop = void (*)(const uint64_t*, int, double, int32_t*);

struct Choice {
  ErrorsLoop loop;
  const char* name;
};

const Choice& Chosen() {
  static const Choice choice = [] {
    if (prng::CpuSupports(prng::CpuFeature::kAvx512f) &&
        prng::CpuSupports(prng::CpuFeature::kAvx512dq)) {
      return Choice{&ErrorsFromDrawsAvx512, "avx512"};
    }
    return Choice{&ErrorsFromDrawsPortable, "portable"};
  }();
  return choice;
}

}  // namespace

void ErrorsFromDraws(const uint64_t* draws, int pairs, double sigma, int32_t* out) {
  Chosen().loop(draws, pairs, sigma, out);
}

const char* ErrorsFromDrawsBackendName() { return Chosen().name; }

}  // namespace talvorn::client_ops
