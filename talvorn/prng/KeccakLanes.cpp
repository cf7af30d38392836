// The portable multi-lane permutation and word sampler, and the process-wide
// choice of back-end.
#include <atomic>
#include <cstring>

#include "talvorn/prng/CpuSupportInternal.h"
#include "talvorn/prng/Fips202Internal.h"
#include "talvorn/prng/KeccakLanesInternal.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn::prng {

// Gathers one state at a time out of the interleaved layout into the scratch state, permutes it
// and scatters it back; with lanes = 4, word 3 of state 2 sits at index 3 * 4 + 2 = 14.
void KeccakF1600LanesPortable(uint64_t* states, int lanes) {
  uint64_t one[25];
  for (int j = 0; j < lanes; ++j) {
    for (int w = 0; w < 25; ++w) one[w] = states[w * lanes + j];
    KeccakF1600Portable(one);
    for (int w = 0; w < 25; ++w) states[w * lanes + j] = one[w];
  }
  // Hands the scratch copy to WipeBytes once the last state has been written back.
  WipeBytes(one, sizeof(one));
}

// With one lane the layout index w * 1 + 0 is just w, so the plain state is permuted directly.
void KeccakF1600x1Portable(uint64_t* states) { KeccakF1600Portable(states); }

void SqueezeLanes8Portable(const uint64_t* states, uint8_t* out, int64_t stride, int words) {
  for (int j = 0; j < 8; ++j) {
    // memcpy copies the word in the host's byte order, which gives little-endian bytes on x86.
    for (int w = 0; w < words; ++w) std::memcpy(out + j * stride + 8 * w, &states[w * 8 + j], 8);
  }
}

template <typename T>
int32_t SampleWordsPortable(T* out, int32_t n, T bound, T mask, const uint8_t* bytes,
                            int32_t num_words, int32_t* used_words) {
  int32_t kept = 0, w = 0;
  // Every attempt is stored; only a kept one moves the output on.
  for (; kept < n && w < num_words; ++w) {
    T value;
    std::memcpy(&value, bytes + sizeof(T) * static_cast<size_t>(w), sizeof(T));
    value &= mask;
    // The value is written before the test, so a rejected one is overwritten by the next attempt.
    // With mask 7, bound 5 and words 3, 6, 5, the loop sets out[0] = 3, then out[1] = 6 (kept
    // stays 1), then out[1] = 5, and returns 2 with used_words 3.
    out[kept] = value;
    kept += value <= bound ? 1 : 0;
  }
  *used_words = w;
  return kept;
}

// These instantiations back the extern template declarations, so other files link against them.
template int32_t SampleWordsPortable<uint32_t>(uint32_t*, int32_t, uint32_t, uint32_t,
                                               const uint8_t*, int32_t, int32_t*);
template int32_t SampleWordsPortable<uint64_t>(uint64_t*, int32_t, uint64_t, uint64_t,
                                               const uint8_t*, int32_t, int32_t*);

const KeccakLanesBackend kKeccakLanesPortable{"portable", 1, KeccakF1600x1Portable,
                                              SampleWordsPortable<uint32_t>,
                                              SampleWordsPortable<uint64_t>};
const KeccakLanesBackend kKeccakLanesAvx2{"avx2", 4, KeccakF1600x4Avx2,
                                          SampleWordsPortable<uint32_t>, SampleWordsAvx2U64};
const KeccakLanesBackend kKeccakLanesAvx512{"avx512", 8, KeccakF1600x8Avx512, SampleWordsAvx512U32,
                                            SampleWordsAvx512U64};

KeccakCpuFeatures QueryKeccakCpuFeatures() {
  return KeccakCpuFeatures{
      .avx2 = CpuSupports(CpuFeature::kAvx2),
      .avx512f = CpuSupports(CpuFeature::kAvx512f),
  };
}

const KeccakLanesBackend& ChooseKeccakLanes(const KeccakCpuFeatures& features) {
  // AVX-512F is tested first, so a CPU with both features gets 8 lanes.
  if (features.avx512f) return kKeccakLanesAvx512;
  if (features.avx2) return kKeccakLanesAvx2;
  return kKeccakLanesPortable;
}

namespace {

// The process-wide choice, published with release order and read with
// acquire order. Threads that race on the first call store the same pointer.
std::atomic<const KeccakLanesBackend*> g_keccak_lanes{nullptr};

}  // namespace

const KeccakLanesBackend& ActiveKeccakLanes() {
  const KeccakLanesBackend* chosen = g_keccak_lanes.load(std::memory_order_acquire);
  if (chosen == nullptr) {
    // The query runs only while nothing is published; later calls take the stored pointer.
    chosen = &ChooseKeccakLanes(QueryKeccakCpuFeatures());
    g_keccak_lanes.store(chosen, std::memory_order_release);
  }
  return *chosen;
}

}  // namespace talvorn::prng
