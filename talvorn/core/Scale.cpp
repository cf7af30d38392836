/*
 * Rejects scales outside [1, 2^1000). Non-finite and non-positive values are tested first, so NaN,
 * which fails every comparison, gets the first message.
 */
#include "talvorn/core/Scale.h"

#include <fmt/format.h>

#include <cmath>

#include "talvorn/core/Fail.h"

namespace talvorn {

void CheckScale(std::string_view what, double scale) {
  if (!(std::isfinite(scale) && scale > 0)) {
    Fail(fmt::format("{} {} must be finite and positive", what, scale));
  }
  if (!(scale >= kMinScale && scale < kScaleLimit)) {
    Fail(fmt::format("{} {} must be at least 1 and below 2^1000", what, scale));
  }
}

}  // namespace talvorn
