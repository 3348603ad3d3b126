#include "AmbrixHelper/displays/DisplaySizing.hpp"

#include <algorithm>
#include <cmath>

namespace ambrix {

namespace {
double halvedPixels(double length, double scale) {
  double v = length * scale * 0.5;
  return std::isfinite(v) ? std::max(v, 1.0) : 1.0;
}
}  // namespace

DisplaySizing::DisplaySizing(double width, double height, double scale) {
  if (!(scale > 0)) scale = 2;
  double w = halvedPixels(width, scale);
  double h = halvedPixels(height, scale);
  const double grow = std::max({640 / w, 600 / h, 1.0});
  w *= grow;
  h *= grow;
  const double shrink = std::min(4096 / std::max(w, h), 1.0);
  w *= shrink;
  h *= shrink;
  // std::round rounds halves away from zero; the clamp keeps a side that shrank below half a
  // point at 1.
  points = Size{std::max(std::round(w), 1.0), std::max(std::round(h), 1.0)};
}

}  // namespace ambrix
