// Reduction of signed 64-bit integers, given as magnitude and sign-mask words,
// modulo one prime: the innermost step of turning scaled message coefficients
// into RNS residues. The back-end (portable, AVX2, AVX-512, AVX-512 IFMA) is
// chosen once per process from the processor's features, on first use.
#pragma once

#include <cstdint>

namespace talvorn::crt {

// out[k] = (signs[k] ? -magnitudes[k] : magnitudes[k]) mod p, in [0, p), for
// k < n. signs[k] is 0 or ~0 (no other mask value is valid). p odd, 3 <= p;
// p < 2^31 for the U32 forms and p < 2^63 for the U64 forms;
// barrett = floor(2^64 / p). The Lo52 forms require every magnitude below
// 2^52 and may then use the 52-bit multiplier. n <= 0 writes nothing. out must
// not overlap the inputs. Never fails; stateless after the first call, so
// threads may share it on disjoint outputs.
void ReducePrimeU32(uint32_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                    uint64_t p, uint64_t barrett);
void ReducePrimeU64(uint64_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                    uint64_t p, uint64_t barrett);
void ReducePrimeU32Lo52(uint32_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                        uint64_t p, uint64_t barrett);
void ReducePrimeU64Lo52(uint64_t* out, const uint64_t* magnitudes, const uint64_t* signs, int n,
                        uint64_t p, uint64_t barrett);

// Name of the back-end behind the general entry points ("avx512", "avx2" or
// "scalar") and behind the Lo52 entry points ("avx512ifma", "avx512", "avx2"
// or "scalar"). Static strings; the same for the whole process.
const char* ActiveBackendName();
const char* ActiveBackendNameLo52();

}  // namespace talvorn::crt
