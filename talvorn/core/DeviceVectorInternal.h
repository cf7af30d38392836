// Helpers of the word buffers shared with their tests.
#pragma once

#include <cstdint>

namespace talvorn::detail {

// count as a signed 32-bit buffer size; a count above 2^31 - 1 fails with
// "DeviceVector::resize: size must be non-negative" instead of truncating.
int ToBufferSize(uint64_t count);

}  // namespace talvorn::detail
