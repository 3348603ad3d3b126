/*
 * Turns a display arrangement in points, with a scale per display, into pixel rectangles and then
 * into places in a canvas. pixelLayout gathers the frames' edges per axis, builds one PixelMapping
 * for x and one for y, and looks up each display's minimum corner in them. canvasRect computes
 * that layout afresh on each call.
 */
#include "link/records/DisplayLayout.hpp"

#include <algorithm>
#include <vector>

namespace ambrix::DisplayLayout {
namespace {

struct Span {
  double min;
  double max;
  double scale;
};

// Maps a coordinate of the point arrangement to pixels. Between neighbouring span boundaries the
// distance is stretched by the largest scale of the spans covering that stretch (1 if none).
class PixelMapping {
 public:
  explicit PixelMapping(const std::vector<Span>& spans) {
    for (const Span& span : spans) {
      boundaries_.push_back(span.min);
      boundaries_.push_back(span.max);
    }
    std::sort(boundaries_.begin(), boundaries_.end());
    // Displays that touch share an edge, and unique drops the copy only because the list is
    // sorted. Each boundary left gets one entry in mapped_ at the same index.
    boundaries_.erase(std::unique(boundaries_.begin(), boundaries_.end()), boundaries_.end());
    if (boundaries_.empty()) return;
    mapped_.push_back(0);
    for (std::size_t i = 0; i + 1 < boundaries_.size(); ++i) {
      double low = boundaries_[i], high = boundaries_[i + 1];
      double middle = (low + high) * 0.5;
      double factor = 0;
      bool covered = false;
      for (const Span& span : spans) {
        // The flag lets the first covering span set the factor whatever its scale. Spans 0 to 1000
        // at scale 2 and 1000 to 3000 at scale 1 map the boundaries to 0, 2000 and 4000.
        if (span.min <= middle && middle < span.max && (!covered || span.scale > factor)) {
          factor = span.scale;
          covered = true;
        }
      }
      if (!covered) factor = 1;
      mapped_.push_back(mapped_.back() + (high - low) * factor);
    }
  }

  double operator()(double value) const {
    if (boundaries_.empty()) return value;
    auto found = std::lower_bound(boundaries_.begin(), boundaries_.end(), value);
    if (found != boundaries_.end() && *found == value) return mapped_[found - boundaries_.begin()];
    return value - boundaries_.front();
  }

 private:
  std::vector<double> boundaries_;
  std::vector<double> mapped_;
};

}  // namespace

Rect bounds(std::span<const DisplayInfo> displays) {
  Rect united = Rect::null();
  for (const DisplayInfo& display : displays) united = united.unionWith(display.frame);
  return united;
}

std::map<std::uint32_t, Rect> pixelLayout(std::span<const DisplayInfo> displays) {
  std::vector<Span> horizontal, vertical;
  for (const DisplayInfo& display : displays) {
    horizontal.push_back({display.frame.minX(), display.frame.maxX(), display.scale});
    vertical.push_back({display.frame.minY(), display.frame.maxY(), display.scale});
  }
  PixelMapping mapX(horizontal), mapY(vertical);

  std::map<std::uint32_t, Rect> layout;
  for (const DisplayInfo& display : displays) {
    // The size is the display's own, not the mapped stretch, so beside a sharper display it can
    // fill less than that.
    Size size = display.pixelSize.width > 0
                    ? display.pixelSize
                    : Size{display.scale * display.frame.width(), display.scale * display.frame.height()};
    layout.insert_or_assign(display.id, Rect(Point{mapX(display.frame.minX()), mapY(display.frame.minY())}, size));
  }
  return layout;
}

Rect canvasRect(const DisplayInfo& display, std::span<const DisplayInfo> displays, Size canvas) {
  auto layout = pixelLayout(displays);
  Rect united = Rect::null();
  for (const auto& [id, rect] : layout) united = united.unionWith(rect);

  auto entry = layout.find(display.id);
  // The negated comparisons also catch NaN, and a zero extent would be a divisor below.
  if (entry == layout.end() || united.isNull() || !(united.width() > 0) || !(united.height() > 0))
    return display.framebufferRect;
  const Rect& r = entry->second;
  // Each axis has its own factor, so proportions follow the canvas. With a layout from -2000 to
  // 2000 and a canvas 1000 wide, scaleX is 0.25 and a display at 0 lands at 500.
  double scaleX = canvas.width / united.width(), scaleY = canvas.height / united.height();
  return Rect(scaleX * (r.minX() - united.minX()), scaleY * (r.minY() - united.minY()), scaleX * r.width(),
              scaleY * r.height())
      .integral();
}

}  // namespace ambrix::DisplayLayout
