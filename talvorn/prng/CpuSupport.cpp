// The compiler's CPU-support query under the build's instruction-set cap.
#include <string_view>

#include "talvorn/prng/CpuSupportInternal.h"

// The build passes the option value, e.g. "avx2".
#ifndef TALVORN_MAX_ISA
#error "TALVORN_MAX_ISA must name the instruction-set cap"
#endif

namespace talvorn::prng {

namespace {

// The order must match the IsaCap enumerators, because CapNamed turns an index into a cap and
// IsaCapName indexes by the cap.
constexpr const char* kCapNames[] = {"portable", "avx2", "avx512", "avx512ifma"};

constexpr IsaCap CapNamed(std::string_view name) {
  int k = 0;
  for (const char* cap_name : kCapNames) {
    if (name == cap_name) return static_cast<IsaCap>(k);
    ++k;
  }
  // Reached only for an unmatched name. A throw cannot be evaluated in a constant expression, so
  // kBuildCap then fails to compile.
  throw "unknown TALVORN_MAX_ISA";  // a compile-time error in the constant below
}

constexpr IsaCap kBuildCap = CapNamed(TALVORN_MAX_ISA);

bool CpuReports(CpuFeature feature) {
  // Initialises the CPU model data that __builtin_cpu_supports reads, which lets this run before
  // static constructors have.
  __builtin_cpu_init();
  switch (feature) {
    case CpuFeature::kAvx2:
      return __builtin_cpu_supports("avx2");
    case CpuFeature::kFma:
      return __builtin_cpu_supports("fma");
    case CpuFeature::kAvx512f:
      return __builtin_cpu_supports("avx512f");
    case CpuFeature::kAvx512dq:
      return __builtin_cpu_supports("avx512dq");
    case CpuFeature::kAvx512bw:
      return __builtin_cpu_supports("avx512bw");
    case CpuFeature::kAvx512vbmi:
      return __builtin_cpu_supports("avx512vbmi");
    case CpuFeature::kAvx512ifma:
      return __builtin_cpu_supports("avx512ifma");
  }
  // Reached only by a value outside the listed enumerators.
  return false;
}

}  // namespace

IsaCap LowestCapAllowing(CpuFeature feature) {
  switch (feature) {
    case CpuFeature::kAvx2:
    case CpuFeature::kFma:
      return IsaCap::kAvx2;
    case CpuFeature::kAvx512f:
    case CpuFeature::kAvx512dq:
    case CpuFeature::kAvx512bw:
      return IsaCap::kAvx512;
    case CpuFeature::kAvx512vbmi:
    case CpuFeature::kAvx512ifma:
      return IsaCap::kAvx512Ifma;
  }
  return IsaCap::kAvx512Ifma;
}

// Example: on an IFMA-capable CPU under cap kAvx512, kAvx512ifma gives false, since its lowest cap
// kAvx512Ifma ranks above kAvx512.
bool CappedSupport(CpuFeature feature, bool cpu_has, IsaCap cap) {
  return cpu_has && LowestCapAllowing(feature) <= cap;
}

IsaCap BuildIsaCap() { return kBuildCap; }

// cap must be one of the four enumerators, since it indexes kCapNames directly.
const char* IsaCapName(IsaCap cap) { return kCapNames[static_cast<int>(cap)]; }

bool CpuSupports(CpuFeature feature) {
  return CappedSupport(feature, CpuReports(feature), kBuildCap);
}

}  // namespace talvorn::prng
