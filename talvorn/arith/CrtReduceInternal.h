// Every CRT reduction back-end and the rule that picks one, for tests and
// benchmarks. Not installed: applications go through CrtReduce.h.
#pragma once

#include <cstdint>

namespace talvorn::crt {

// Each kernel computes exactly what the matching ReducePrime* entry point
// promises, on any processor that has the features named beside it; calling
// one on a processor without them is undefined. Vector kernels reduce the
// values after their last full group of lanes with ReduceScalar.

// The portable definition (1 value per step). T is uint32_t or uint64_t.
template <typename T>
void ReduceScalar(T* out, const uint64_t* magnitudes, const uint64_t* signs, int n, uint64_t p,
                  uint64_t barrett);
extern template void ReduceScalar<uint32_t>(uint32_t*, const uint64_t*, const uint64_t*, int,
                                            uint64_t, uint64_t);
extern template void ReduceScalar<uint64_t>(uint64_t*, const uint64_t*, const uint64_t*, int,
                                            uint64_t, uint64_t);

// AVX2, 4 values per step.
void ReduceAvx2U32(uint32_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                   uint64_t p, uint64_t barrett);
void ReduceAvx2U64(uint64_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                   uint64_t p, uint64_t barrett);

// AVX-512F and AVX-512DQ, 8 values per step.
void ReduceAvx512U32(uint32_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                     uint64_t p, uint64_t barrett);
void ReduceAvx512U64(uint64_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                     uint64_t p, uint64_t barrett);

// AVX-512F and AVX-512 IFMA, 8 values per step; every magnitude below 2^52.
void ReduceAvx512IfmaU32(uint32_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                         uint64_t p, uint64_t barrett);
void ReduceAvx512IfmaU64(uint64_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                         uint64_t p, uint64_t barrett);

using Reduce32Fn = void (*)(uint32_t*, const uint64_t*, const uint64_t*, int, uint64_t, uint64_t);
using Reduce64Fn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, int, uint64_t, uint64_t);

// The processor features the choice depends on.
struct CpuFeatures {
  bool avx2;
  bool avx512f;
  bool avx512dq;
  bool avx512ifma;
};

// The features of this processor, from the compiler's CPU-support query.
CpuFeatures QueryCpuFeatures();

// The kernels and names behind the four entry points for a given set of
// features: general "avx512" (F and DQ), else "avx2", else "scalar"; narrow
// "avx512ifma" (F and IFMA), else the general choice. Pure function.
struct BackendChoice {
  Reduce32Fn reduce32;
  Reduce64Fn reduce64;
  Reduce32Fn reduce32_lo52;
  Reduce64Fn reduce64_lo52;
  const char* name;
  const char* name_lo52;
};
BackendChoice ChooseBackends(const CpuFeatures& features);

}  // namespace talvorn::crt
