// Edge coverage for afl-fuzz from g++'s -fsanitize-coverage=trace-pc: every
// instrumented block of the library and the harness calls
// __sanitizer_cov_trace_pc, which counts the edge (previous block, this
// block) in AFL++'s map. AFL++'s runtime (afl-compiler-rt.o, linked beside
// this file) owns the map, the fork server and the persistent loop.
//
// Blocks are named by a hash of their return address, so names are stable
// within one fork server (its children share the parent's layout) and
// change between runs of afl-fuzz under address randomisation; a resumed
// campaign recalibrates its queue.
#include <cstdint>

extern "C" {

extern uint8_t* __afl_area_ptr;
// Read by AFL++'s runtime: the harness takes its input from shared memory.
int __afl_sharedmem_fuzzing = 1;

namespace {
thread_local uint32_t g_prev_block = 0;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uint32_t block = static_cast<uint32_t>((pc ^ (pc >> 17)) * 0x9E3779B1u) >> 16;
  __afl_area_ptr[(block ^ g_prev_block) & 0xFFFF]++;
  g_prev_block = block >> 1;
}

}  // extern "C"
