// Helpers of the key holder that tests reach directly. Not installed.
#pragma once

#include <string>

#include "talvorn/core/ParameterBasis.h"
#include "talvorn/prng/RejectionSample.h"

namespace talvorn::client_internal {

// 32 fresh bytes: four 64-bit words, each (first draw << 32) + second draw
// of Random::gen_, stored little-endian at bytes 8i..8i+7. Eight device
// reads under a process-wide mutex, so any thread may call it.
prng::Seed GenerateSeed();

// "N" (standard) or "C" (conjugate-invariant) followed by the number of
// trailing zero bits of the degree (32 for degree 0): N16 for 2^16.
std::string RingLabel(const RingId& ring);

}  // namespace talvorn::client_internal
