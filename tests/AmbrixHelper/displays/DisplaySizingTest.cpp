#include "AmbrixHelper/displays/DisplaySizing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ambrix;

namespace {

struct SizingCase {
  double width, height, scale;
  double pointsWide, pointsHigh;
};

class DisplaySizingCases : public testing::TestWithParam<SizingCase> {};

TEST_P(DisplaySizingCases, GivesWholePointSizeAtTwoPixelsPerPoint) {
  const SizingCase c = GetParam();
  const DisplaySizing sizing(c.width, c.height, c.scale);
  EXPECT_EQ(sizing.points, (Size{c.pointsWide, c.pointsHigh}));
  EXPECT_EQ(sizing.pixelSize(), (Size{2 * c.pointsWide, 2 * c.pointsHigh}));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DisplaySizingCases,
    testing::Values(SizingCase{1194, 834, 2, 1194, 834},     // an iPad: as many pixels as the device
                    SizingCase{393, 852, 3, 640, 1387},      // an upright phone grows to 640 wide
                    SizingCase{852, 393, 3, 1301, 600},      // a lying phone grows to 600 high
                    SizingCase{100, 100, 1, 640, 640},       // tiny: both minimums
                    SizingCase{5000, 3000, 2, 4096, 2458},   // huge: longer side cut, aspect kept
                    SizingCase{1024, 768, 0, 1024, 768},     // no scale counts as 2
                    SizingCase{1024, 768, -3, 1024, 768},    // nor does a negative one
                    SizingCase{0, 0, 2, 640, 640},           // nothing at all: the minimum
                    SizingCase{640.5, 600.5, 2, 641, 601},   // halves round away from zero
                    SizingCase{1, 100000, 2, 1, 4096}));     // a sliver keeps at least one point

TEST(DisplaySizing, NumbersThatAreNotFiniteStillGiveAValidDisplay) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(DisplaySizing(1024, 768, nan).points, (Size{1024, 768}));  // NaN is not greater than 0
  const DisplaySizing odd[] = {DisplaySizing(nan, 768, 2), DisplaySizing(1024, inf, 2), DisplaySizing(1024, 768, inf),
                               DisplaySizing(1e308, 1e308, 1e308)};
  for (const auto& sizing : odd) {
    for (double side : {sizing.points.width, sizing.points.height}) {
      EXPECT_TRUE(std::isfinite(side));
      EXPECT_EQ(side, std::round(side));
      EXPECT_GE(side, 1);
      EXPECT_LE(side, 4096);
    }
  }
}

TEST(DisplaySizing, EqualWhenBothSidesAre) {
  EXPECT_EQ(DisplaySizing(1194, 834, 2), DisplaySizing(597, 417, 4));
  EXPECT_NE(DisplaySizing(1194, 834, 2), DisplaySizing(834, 1194, 2));
}

}  // namespace
