#include <cmath>
#include <limits>

#include "desktop/input.h"

namespace quorinth::desktop {
namespace {

// Truncation toward zero as a cast does, without the undefined behaviour of a
// cast whose value does not fit.
std::int64_t TruncateSaturating(float value) {
  constexpr float kLimit = 4611686018427387904.0f;  // 2^62: far beyond any screen, exact in float
  if (value >= kLimit) return std::int64_t{1} << 62;
  if (value <= -kLimit) return -(std::int64_t{1} << 62);
  return static_cast<std::int64_t>(value);
}

std::int32_t Saturate32(std::int64_t value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value > kMax ? kMax : value < kMin ? kMin : value);
}

}  // namespace

Result<ScreenPoint> MapNormalizedPoint(const ClientBounds& bounds, float nx, float ny) {
  if (bounds.Width == 0 || bounds.Height == 0) return Fail(Error("Window is not visible"));
  if (std::isnan(nx) || std::isnan(ny)) return Fail(Error("the pointer position is not a number"));
  // The products in 32-bit floats, as the viewer's coordinates are 32-bit floats:
  // this decides which pixel a position at a pixel boundary lands on.
  const float dx = nx * static_cast<float>(bounds.Width);
  const float dy = ny * static_cast<float>(bounds.Height);
  return ScreenPoint{Saturate32(std::int64_t{bounds.X} + TruncateSaturating(dx)),
                     Saturate32(std::int64_t{bounds.Y} + TruncateSaturating(dy))};
}

}  // namespace quorinth::desktop
