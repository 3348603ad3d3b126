#pragma once
// The size of a device display. A device display always has 2 pixels per point and as many
// pixels as the device's screen, enlarged (aspect kept) to at least 640 x 600 points and cut to
// at most 4096 points on its longer side.

#include "common/Geometry.hpp"

namespace ambrix {

struct DisplaySizing {
  // From a device's screen size in points and its scale (pixels per point); a scale that is not
  // greater than 0 counts as 2, and a size that is not a finite number counts as the smallest.
  DisplaySizing(double width, double height, double scale);

  // Whole numbers, each at least 1, the larger at most 4096.
  Size points;

  Size pixelSize() const { return Size{points.width * 2, points.height * 2}; }

  friend bool operator==(const DisplaySizing&, const DisplaySizing&) = default;
};

}  // namespace ambrix
