/*
 * Converts window frames between absolute coordinates and fractions of a usable area, one axis at
 * a time. Both directions limit the size first and then pass it to clampedOrigin, because the
 * range of allowed origins depends on the final size.
 */
#include "AmbrixHelper/windows/RelativeFrame.hpp"

#include <algorithm>
#include <cmath>

namespace ambrix {
namespace {

// With an area from 100 to 1100 and a length of 400, a wanted 900 becomes 700, the last start that
// still fits, and a wanted 50 becomes 100.
double clampedSide(double length, double wanted, double minEdge, double extent, double maxEdge) {
  // Without this exit, maxEdge - length would fall before minEdge and push the window's start out
  // of the area.
  if (length >= extent) return minEdge;
  return std::min(std::max(wanted, minEdge), maxEdge - length);
}

}  // namespace

bool RelativeFrame::isFinite() const {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
}

Point clampedOrigin(Size size, Point wanted, const Rect& usable) {
  return {clampedSide(size.width, wanted.x, usable.minX(), usable.width(), usable.maxX()),
          clampedSide(size.height, wanted.y, usable.minY(), usable.height(), usable.maxY())};
}

RelativeFrame relativeFrame(const Rect& frame, const Rect& usable) {
  // Written as "not greater than zero" so that an area of unknown size counts as empty too.
  if (!(usable.width() > 0) || !(usable.height() > 0)) return {0, 0, 1, 1};
  double w = std::min(usable.width(), std::max(frame.size.width, 0.0));
  double h = std::min(usable.height(), std::max(frame.size.height, 0.0));
  Point origin = clampedOrigin({w, h}, frame.origin, usable);
  return {(origin.x - usable.minX()) / usable.width(), (origin.y - usable.minY()) / usable.height(),
          w / usable.width(), h / usable.height()};
}

Rect targetFrame(const RelativeFrame& relative, const Rect& usable, Size minimum) {
  double x = usable.minX() + relative.x * usable.width();
  double y = usable.minY() + relative.y * usable.height();
  double w = std::abs(relative.width * usable.width());
  double h = std::abs(relative.height * usable.height());
  // The minimum is itself capped by the area: with a minimum of 200, an area 150 wide gives 150,
  // not 200.
  double fittedWidth = std::min(usable.width(), std::max(w, std::min(usable.width(), minimum.width)));
  double fittedHeight = std::min(usable.height(), std::max(h, std::min(usable.height(), minimum.height)));
  Point origin = clampedOrigin({fittedWidth, fittedHeight}, {x, y}, usable);
  return Rect(origin, {fittedWidth, fittedHeight}).integral();
}

}  // namespace ambrix
