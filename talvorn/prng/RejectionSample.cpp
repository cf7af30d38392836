#include "talvorn/prng/RejectionSample.h"

#include <type_traits>

#include "talvorn/prng/RejectionSampleInternal.h"

namespace talvorn::prng {

template <typename T>
void SampleUniformRange(T* out, int32_t n, T bound, const ByteSource& source) {
  SampleUniformRangeWith(out, n, bound, source);
}

template <typename T>
T Prng::SampleUniformWord(T bound) {
  T word = 0;
  SampleUniformRangeWith(&word, 1, bound, [this](uint8_t* bytes, uint64_t length) {
    std::visit(
        [&](auto& generator) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(generator)>, std::monostate>) {
            generator.Squeeze(bytes, length);
          }
        },
        generator_);
  });
  return word;
}

template void SampleUniformRange<uint32_t>(uint32_t*, int32_t, uint32_t, const ByteSource&);
template void SampleUniformRange<uint64_t>(uint64_t*, int32_t, uint64_t, const ByteSource&);
template uint32_t Prng::SampleUniformWord<uint32_t>(uint32_t);
template uint64_t Prng::SampleUniformWord<uint64_t>(uint64_t);

}  // namespace talvorn::prng
