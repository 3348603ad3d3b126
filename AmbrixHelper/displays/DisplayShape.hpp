#pragma once
// The shape of a display as layout memory sees it: its bounds size in whole points.

#include <cstdint>

#include "common/Geometry.hpp"

namespace ambrix {

struct DisplayShape {
  std::int64_t width = 0;
  std::int64_t height = 0;

  // Each side rounded to the nearest whole number, halves away from zero.
  static DisplayShape of(Size bounds);

  // Square shapes count as upright.
  bool isLandscape() const { return height < width; }
  // width ÷ height, or 1 when the height is not positive.
  double aspectRatio() const;

  friend bool operator==(const DisplayShape&, const DisplayShape&) = default;
};

}  // namespace ambrix
