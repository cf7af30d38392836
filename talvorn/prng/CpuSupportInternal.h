// The one answer every run-time kernel choice asks: may this process use an
// instruction-set extension? It is the compiler's CPU-support query, capped
// by the build option TALVORN_MAX_ISA, so the lower back-ends can be run
// and measured natively on a bigger CPU. Not installed.
#pragma once

namespace talvorn::prng {

// The extensions the kernel choices depend on.
enum class CpuFeature { kAvx2, kFma, kAvx512f, kAvx512dq, kAvx512bw, kAvx512vbmi, kAvx512ifma };

// Caps in rising order; each allows the features of the ones below it.
// kAvx2: AVX2 and FMA. kAvx512: also AVX-512 F, DQ and BW (a first-generation
// AVX-512 server). kAvx512Ifma: also IFMA and VBMI, every feature above, which
// makes it the default (no cap).
enum class IsaCap { kPortable, kAvx2, kAvx512, kAvx512Ifma };

// The lowest cap that allows the feature.
IsaCap LowestCapAllowing(CpuFeature feature);

// Whether a feature the CPU reports as cpu_has may be used under cap. Pure.
bool CappedSupport(CpuFeature feature, bool cpu_has, IsaCap cap);

// The cap this library was built with, and the option value that names a cap:
// "portable", "avx2", "avx512" or "avx512ifma".
IsaCap BuildIsaCap();
const char* IsaCapName(IsaCap cap);

// Whether this CPU offers the feature and the build's cap allows it.
// Stateless; any thread, also before static constructors have run.
bool CpuSupports(CpuFeature feature);

}  // namespace talvorn::prng
