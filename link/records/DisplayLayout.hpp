#pragma once
// Geometry over a list of displays, for drawing the computer's display arrangement on a device.

#include "link/records/DisplayRecords.hpp"
#include "common/Geometry.hpp"

#include <cstdint>
#include <map>
#include <span>

namespace ambrix::DisplayLayout {

// The union of every display's frame; the null rectangle for no displays.
Rect bounds(std::span<const DisplayInfo> displays);

// Each display's rectangle in pixel units. Every stretch of the arrangement, horizontally and
// vertically, is scaled by the sharpest display that covers it, so displays keep touching where
// their frames touch. A later display with the same id replaces an earlier one.
std::map<std::uint32_t, Rect> pixelLayout(std::span<const DisplayInfo> displays);

// Where `display` lies in a canvas of `canvas` size that holds the whole pixel layout, with edges
// rounded outwards to whole numbers; the display's own `framebufferRect` when the layout does not
// hold it or is empty.
Rect canvasRect(const DisplayInfo& display, std::span<const DisplayInfo> displays, Size canvas);

}  // namespace ambrix::DisplayLayout
