// Overwriting of secret stream state before its memory is released.
#pragma once

#include <cstddef>
#include <cstring>

namespace talvorn::prng {

// Zeroes n bytes at p in a way the compiler may not drop as a dead store.
inline void WipeBytes(void* p, size_t n) {
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

}  // namespace talvorn::prng
