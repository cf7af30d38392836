/*
 * Gives the out-of-line bodies of the bounded sampler and of Prng's draws, all routed to the
 * inline rule templates. Single words go through the one-attempt-at-a-time form with a lambda over
 * the active expander, and batches hand the expander itself to the fetching form. The explicit
 * instantiations at the end supply the uint32_t and uint64_t bodies that the header declares
 * extern.
 */
#include "talvorn/prng/RejectionSample.h"

#include <algorithm>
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
  // In the monostate alternative the lambda writes nothing, so the zeroed attempt buffer gives
  // value 0, which passes any bound, and the word is 0 after one attempt.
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

template <typename T>
void Prng::SampleUniformWords(T* out, int32_t n, T bound) {
  if (n <= 0) return;
  std::visit(
      [&](auto& generator) {
        if constexpr (std::is_same_v<std::decay_t<decltype(generator)>, std::monostate>) {
          // Matches SampleUniformWord on an empty Prng without drawing anything.
          std::fill(out, out + n, T{0});
        } else {
          // The expander is the stream itself, so many attempts come per Squeeze.
          SampleUniformFromStream(out, n, bound, generator);
        }
      },
      generator_);
}

template void SampleUniformRange<uint32_t>(uint32_t*, int32_t, uint32_t, const ByteSource&);
template void SampleUniformRange<uint64_t>(uint64_t*, int32_t, uint64_t, const ByteSource&);
template uint32_t Prng::SampleUniformWord<uint32_t>(uint32_t);
template uint64_t Prng::SampleUniformWord<uint64_t>(uint64_t);
template void Prng::SampleUniformWords<uint32_t>(uint32_t*, int32_t, uint32_t);
template void Prng::SampleUniformWords<uint64_t>(uint64_t*, int32_t, uint64_t);

}  // namespace talvorn::prng
