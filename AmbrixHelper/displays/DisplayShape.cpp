#include "AmbrixHelper/displays/DisplayShape.hpp"

#include <algorithm>
#include <cmath>

namespace ambrix {
namespace {

std::int64_t rounded(double value) {
  // Bounds far outside any real display (or not numbers at all) must not overflow the cast.
  constexpr double limit = 9.0e15;
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int64_t>(std::round(std::clamp(value, -limit, limit)));
}

}  // namespace

DisplayShape DisplayShape::of(Size bounds) { return {rounded(bounds.width), rounded(bounds.height)}; }

double DisplayShape::aspectRatio() const {
  return height > 0 ? static_cast<double>(width) / static_cast<double>(height) : 1.0;
}

}  // namespace ambrix
