#include "link/records/DisplayLayout.hpp"

#include <gtest/gtest.h>

using namespace ambrix;

namespace {

DisplayInfo displayOf(std::uint32_t id, Rect frame, double scale, Size pixelSize, Rect framebuffer = Rect()) {
  return DisplayInfo{id, "D" + std::to_string(id), id == 1, false, frame, pixelSize, scale, framebuffer};
}

// A 1512 × 982 Retina laptop with a 1920 × 1080 display to its right.
std::vector<DisplayInfo> laptopAndMonitor() {
  return {displayOf(1, Rect(0, 0, 1512, 982), 2, Size{3024, 1964}, Rect(0, 0, 3024, 1964)),
          displayOf(2, Rect(1512, 0, 1920, 1080), 1, Size{1920, 1080}, Rect(3024, 0, 1920, 1080))};
}

}  // namespace

TEST(DisplayLayout, BoundsIsTheUnionOfTheFrames) {
  EXPECT_EQ(DisplayLayout::bounds(laptopAndMonitor()), Rect(0, 0, 3432, 1080));
  std::vector<DisplayInfo> withLeft = laptopAndMonitor();
  withLeft.push_back(displayOf(3, Rect(-1194, 100, 1194, 834), 2, Size{}));
  EXPECT_EQ(DisplayLayout::bounds(withLeft), Rect(-1194, 0, 4626, 1080));
  EXPECT_TRUE(DisplayLayout::bounds({}).isNull());
}

TEST(DisplayLayout, PixelLayoutStretchesByTheSharpestDisplay) {
  auto layout = DisplayLayout::pixelLayout(laptopAndMonitor());
  EXPECT_EQ(layout, (std::map<std::uint32_t, Rect>{{1, Rect(0, 0, 3024, 1964)}, {2, Rect(3024, 0, 1920, 1080)}}));

  // A display below the laptop starts at y 982, which maps to 1964 pixels.
  std::vector<DisplayInfo> stacked = laptopAndMonitor();
  stacked.push_back(displayOf(3, Rect(0, 982, 800, 600), 1, Size{800, 600}));
  EXPECT_EQ(DisplayLayout::pixelLayout(stacked).at(3), Rect(0, 1964, 800, 600));
}

TEST(DisplayLayout, PixelLayoutDetails) {
  // A gap that no display covers keeps a factor of 1; without a pixel size the size is
  // scale × frame; origins are measured from the smallest boundary.
  std::vector<DisplayInfo> gap = {displayOf(1, Rect(-100, -50, 100, 50), 2, Size{}),
                                  displayOf(2, Rect(100, 0, 10, 10), 3, Size{0, 77})};
  EXPECT_EQ(DisplayLayout::pixelLayout(gap),
            (std::map<std::uint32_t, Rect>{{1, Rect(0, 0, 200, 100)}, {2, Rect(300, 100, 30, 30)}}));

  // Overlapping displays: the sharper one sets the stretch they share.
  std::vector<DisplayInfo> overlap = {displayOf(1, Rect(0, 0, 100, 100), 1, Size{100, 100}),
                                      displayOf(2, Rect(50, 0, 100, 100), 2, Size{200, 200})};
  EXPECT_EQ(DisplayLayout::pixelLayout(overlap).at(2), Rect(50, 0, 200, 200));

  // A later display with the same id replaces the earlier one.
  std::vector<DisplayInfo> twice = {displayOf(1, Rect(0, 0, 10, 10), 1, Size{10, 10}),
                                    displayOf(1, Rect(10, 0, 10, 10), 1, Size{10, 10})};
  EXPECT_EQ(DisplayLayout::pixelLayout(twice), (std::map<std::uint32_t, Rect>{{1, Rect(10, 0, 10, 10)}}));

  EXPECT_TRUE(DisplayLayout::pixelLayout({}).empty());
}

TEST(DisplayLayout, CanvasRectScalesIntoTheCanvasAndRoundsOutwards) {
  auto displays = laptopAndMonitor();
  // The layout spans 4944 × 1964 pixels.
  EXPECT_EQ(DisplayLayout::canvasRect(displays[1], displays, Size{1236, 982}), Rect(756, 0, 480, 540));
  // 1000 / 4944 × 3024 = 611.65…: the width rounds up; 500 / 1964 × 1080 = 274.95…
  EXPECT_EQ(DisplayLayout::canvasRect(displays[0], displays, Size{1000, 500}), Rect(0, 0, 612, 500));
  Rect second = DisplayLayout::canvasRect(displays[1], displays, Size{1000, 500});
  EXPECT_EQ(second.origin, (Point{611, 0}));
  EXPECT_EQ(second.size.height, 275);
}

TEST(DisplayLayout, CanvasRectFallsBackToTheFramebufferRect) {
  const Rect own(5, 6, 7, 8);
  DisplayInfo stranger = displayOf(9, Rect(0, 0, 10, 10), 1, Size{10, 10}, own);
  EXPECT_EQ(DisplayLayout::canvasRect(stranger, {}, Size{100, 100}), own);
  EXPECT_EQ(DisplayLayout::canvasRect(stranger, laptopAndMonitor(), Size{100, 100}), own);
  // A layout without area cannot be scaled.
  DisplayInfo flat = displayOf(1, Rect(0, 0, 100, 0), 1, Size{}, own);
  EXPECT_EQ(DisplayLayout::canvasRect(flat, std::vector{flat}, Size{100, 100}), own);
}
