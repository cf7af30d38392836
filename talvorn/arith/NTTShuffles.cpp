/*
 * Copies words between limb-major buffers of a degree-n ring and its degree-2n neighbour, without
 * modular arithmetic: each word duplicated, every even word kept, or each limb followed by its
 * reversal. Every function checks sizes through Fail before taking raw pointers, so nothing is
 * written on a mismatch.
 */
#include "talvorn/arith/NTTShuffles.h"

#include <type_traits>

#include "talvorn/core/Fail.h"

namespace talvorn {

namespace {

// Limits the templates to the two word types that the instantiations at the end build.
template <typename T>
constexpr bool kIsWord = std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

// Whether big holds exactly twice the words of small, in 64 bits.
bool IsTwice(int big, int small) { return int64_t{big} == 2 * int64_t{small}; }

}  // namespace

template <typename T>
void DuplicateNTTEntries(DeviceVector<T>& dst, const DeviceVector<T>& src) {
  static_assert(kIsWord<T>);
  // A short dst would otherwise be written past its end by the loop.
  if (!IsTwice(dst.size(), src.size())) Fail("DuplicateNTTEntries: invalid destination size");
  const T* in = src.data();
  T* out = dst.data();
  const int64_t n = src.size();
  for (int64_t i = 0; i < n; ++i) {
    out[2 * i] = in[i];
    out[2 * i + 1] = in[i];
  }
}

template <typename T>
void ExtractEvenCoefficients(DeviceVector<T>& dst, const DeviceVector<T>& src) {
  static_assert(kIsWord<T>);
  if (!IsTwice(src.size(), dst.size())) Fail("ExtractEvenCoefficients: invalid source size");
  const T* in = src.data();
  T* out = dst.data();
  const int64_t n = dst.size();
  for (int64_t i = 0; i < n; ++i) out[i] = in[2 * i];
}

template <typename T>
void MirrorNTTEntries(DeviceVector<T>& dst, const DeviceVector<T>& src, int n_lower) {
  static_assert(kIsWord<T>);
  if (!IsTwice(dst.size(), src.size())) Fail("MirrorNTTEntries: invalid destination size");
  // Together with the first check, this makes limbs exact and keeps the division below from being
  // by zero.
  if (n_lower <= 0 || src.size() % n_lower != 0) Fail("MirrorNTTEntries: invalid lower degree");
  const int64_t n = n_lower;
  const int64_t limbs = src.size() / n_lower;
  for (int64_t l = 0; l < limbs; ++l) {
    const T* in = src.data() + l * n;
    // Output limbs are 2n apart because each holds its input limb twice.
    T* out = dst.data() + 2 * l * n;
    for (int64_t j = 0; j < n; ++j) {
      out[j] = in[j];
      // With n = 4 and the limb [a,b,c,d], the output limb is [a,b,c,d,d,c,b,a].
      out[n + j] = in[n - 1 - j];
    }
  }
}

#define TALVORN_SHUFFLES_INSTANTIATE(T)                                            \
  template void DuplicateNTTEntries(DeviceVector<T>&, const DeviceVector<T>&);     \
  template void ExtractEvenCoefficients(DeviceVector<T>&, const DeviceVector<T>&); \
  template void MirrorNTTEntries(DeviceVector<T>&, const DeviceVector<T>&, int);
// These must match the extern declarations in the header.
TALVORN_SHUFFLES_INSTANTIATE(uint32_t)
TALVORN_SHUFFLES_INSTANTIATE(uint64_t)
#undef TALVORN_SHUFFLES_INSTANTIATE

}  // namespace talvorn
