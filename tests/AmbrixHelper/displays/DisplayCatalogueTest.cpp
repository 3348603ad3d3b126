/*
 * Checks how displays are listed, named, measured and located, using simulated displays and, for
 * the listing call itself, a scripted service. Two coordinate systems meet here: display bounds
 * count down from the top left, while toolkit screen frames count up from the bottom left of the
 * first screen. The catalogue joins both under the display ID and falls back to the bounds when a
 * display has no screen. Expected values are written out as numbers, so a changed conversion shows
 * up as a wrong edge.
 */
#include "AmbrixHelper/displays/DisplayCatalogue.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedDisplays.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace ambrix;

namespace {

// A display with the helper's vendor and model, at two pixels per point: a frame 1194 wide gets
// 2388 pixels.
SimulatedDisplay deviceDisplay(DisplayID id, Rect frame) {
  SimulatedDisplay d;
  d.id = id;
  d.frame = frame;
  d.pixelWidth = static_cast<std::uint32_t>(frame.size.width * 2);
  d.pixelHeight = static_cast<std::uint32_t>(frame.size.height * 2);
  d.vendor = 0xF0F0;
  d.model = 0x5054;
  d.hasScreen = false;  // the toolkit has not listed it yet
  return d;
}

TEST(DisplayCatalogue, DescribesEveryDisplayInOneCanvas) {
  SimulatedDisplay foreign = SimulatedDisplay::external(5, Rect(1512, 0, 1920, 1080));
  foreign.hasScreen = false;
  // The fractional width makes the cut to whole pixels visible; a whole one would pass with or
  // without it.
  SimulatedDisplay modeless = SimulatedDisplay::external(6, Rect(3432, 0, 1280.7, 800));
  modeless.hasMode = false;
  // The leftmost display begins at x = -1194, so canvas positions are the global ones plus 1194:
  // the display at 1512 lands at 2706.
  SimulatedDisplays mac({SimulatedDisplay::builtIn(1), deviceDisplay(2, Rect(-1194, 0, 1194, 834)), foreign, modeless});
  DisplayCatalogue catalogue(mac, mac);

  const auto infos = catalogue.describeDisplays({2});
  ASSERT_EQ(infos.size(), 4u);
  // The canvas around all displays starts at (-1194, 0).
  EXPECT_EQ(infos[0], (DisplayInfo{1, "Built-in Retina Display", true, false, Rect(0, 0, 1512, 982), Size{3024, 1964}, 2,
                                   Rect(1194, 0, 1512, 982)}));
  EXPECT_EQ(infos[1], (DisplayInfo{2, "Ambrix", false, true, Rect(-1194, 0, 1194, 834), Size{2388, 1668}, 2,
                                   Rect(0, 0, 1194, 834)}));
  EXPECT_EQ(infos[2], (DisplayInfo{5, "Display 5", false, false, Rect(1512, 0, 1920, 1080), Size{1920, 1080}, 1,
                                   Rect(2706, 0, 1920, 1080)}));
  // Without a current mode the pixel size is the bounds, as whole numbers.
  EXPECT_EQ(infos[3].name, "External Display");
  EXPECT_EQ(infos[3].pixelSize, (Size{1280, 800}));
  // The scale is the whole pixel width over the unrounded width in points, so here it comes out
  // just below 1.
  EXPECT_DOUBLE_EQ(infos[3].scale, 1280 / 1280.7);

  // The same display not marked as the helper's is a foreign one.
  EXPECT_FALSE(catalogue.describeDisplays({})[1].isVirtual);
  EXPECT_EQ(catalogue.describeDisplays({})[1].name, "Display 2");
}

// Worked for the second line: the frame's top edge is at 102 + 1080 = 1182, and 982 - 1182 = -200,
// which puts the screen 200 points above the first one's top. The height is always that of the
// first screen, not of the screen being converted.
TEST(DisplayCatalogue, ScreenFrameConvertsAsMinXAndHeightLessMaxY) {
  // (minX, H - maxY, w, h) with H = 982, the first screen's height.
  EXPECT_EQ(DisplayCatalogue::toGlobal(Rect(0, 0, 1512, 957), 982), Rect(0, 25, 1512, 957));
  EXPECT_EQ(DisplayCatalogue::toGlobal(Rect(1512, 102, 1920, 1080), 982), Rect(1512, -200, 1920, 1080));
  EXPECT_EQ(DisplayCatalogue::toGlobal(Rect(-1194, 982, 1194, 834), 982), Rect(-1194, -834, 1194, 834));
}

TEST(DisplayCatalogue, UsableFrameComesFromTheScreenOrFromTheBounds) {
  SimulatedDisplay above = SimulatedDisplay::external(3, Rect(1512, -200, 1920, 1080));
  above.visibleInsets = ScreenInsets{25, 0, 70, 0};  // menu bar and Dock
  SimulatedDisplay bare = SimulatedDisplay::external(4, Rect(0, 982, 1920, 1080));
  bare.hasScreen = false;
  SimulatedDisplays mac({SimulatedDisplay::builtIn(1), above, bare});
  DisplayCatalogue catalogue(mac, mac);

  // The toolkit frames really are bottom-left based.
  const auto screens = mac.screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1].frame, Rect(1512, 102, 1920, 1080));
  // The 70 points at the bottom lift the origin from 102 to 172, and 25 + 70 come off the height:
  // 1080 - 95 = 985.
  EXPECT_EQ(screens[1].visibleFrame, Rect(1512, 172, 1920, 985));

  EXPECT_EQ(catalogue.usableFrame(1), Rect(0, 25, 1512, 957));
  // Back in global coordinates the top is 982 - (172 + 985) = -175, which is 25 below the
  // display's own top at -200.
  EXPECT_EQ(catalogue.usableFrame(3), Rect(1512, -175, 1920, 985));
  // This one has no screen, so 25 points are taken off the top of its bounds: y goes from 982 to
  // 1007 and the height from 1080 to 1055.
  EXPECT_EQ(catalogue.usableFrame(4), Rect(0, 1007, 1920, 1055));
  ASSERT_TRUE(catalogue.screenFor(3));
  EXPECT_EQ(catalogue.screenFor(3)->screenNumber, 3u);
  EXPECT_FALSE(catalogue.screenFor(4));
}

TEST(DisplayCatalogue, UsableFrameWithoutAScreenLosesTwentyFivePointsAtTheTop) {
  // The sole display has no screen either, so there is no first screen whose height could be used;
  // the fallback must work from the bounds alone.
  SimulatedDisplay d = SimulatedDisplay::external(1, Rect(0, 0, 1920, 1080));
  d.hasScreen = false;
  SimulatedDisplays mac({d});
  EXPECT_EQ(DisplayCatalogue(mac, mac).usableFrame(1), Rect(0, 25, 1920, 1055));
}

TEST(DisplayCatalogue, DisplayContainingTheMidpoint) {
  // The device display is listed first, so the shared edge shows which display owns it.
  SimulatedDisplays mac({deviceDisplay(2, Rect(-1194, 0, 1194, 834)), SimulatedDisplay::builtIn(1)}, 1);
  DisplayCatalogue catalogue(mac, mac);
  // The midpoint decides, not the overlap. The third rectangle has its midpoint at x = -200 + 200
  // = 0, the right edge of display 2 and the left edge of display 1; a left edge belongs to its
  // display and a right edge does not, so 1 wins although 2 comes first in the list.
  struct Case {
    Rect rect;
    std::optional<DisplayID> display;
  } cases[] = {
      {Rect(100, 100, 400, 300), 1},
      {Rect(-1000, 100, 1200, 300), 2},   // mostly left: midpoint (-400, 250)
      {Rect(-200, 0, 400, 100), 1},       // midpoint on the shared edge belongs to the right one
      {Rect(-1194, 900, 400, 100), std::nullopt},  // below the device display
      {Rect(5000, 5000, 10, 10), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalogue.displayContaining(c.rect), c.display) << c.rect.origin.x;
}

// Display services that answer the active-display list from a script.
class ScriptedList final : public DisplayServices {
 public:
  // The IDs and the reported count are kept apart, so the list can shrink between two calls.
  struct Answer {
    DisplayError error;
    std::vector<DisplayID> ids;  // what the system has
    std::uint32_t count;         // the count it reports
  };
  std::deque<Answer> answers;

  // Each call uses up one answer, so a test must queue one for each call it expects.
  DisplayError getActiveDisplayList(std::span<DisplayID> buffer, std::uint32_t& count) override {
    Answer a = answers.front();
    answers.pop_front();
    // Copies no more than the buffer holds; a call with an empty buffer learns just the count.
    std::copy_n(a.ids.begin(), std::min(a.ids.size(), buffer.size()), buffer.begin());
    count = a.count;
    return a.error;
  }
  // The remaining services give fixed answers, since listing the active displays does not depend
  // on them.
  Rect displayBounds(DisplayID) override { return Rect(0, 0, 100, 100); }
  bool displayIsMain(DisplayID) override { return false; }
  DisplayID mainDisplayID() override { return 0; }
  std::optional<DisplayMode> copyDisplayMode(DisplayID) override { return std::nullopt; }
  std::vector<DisplayMode> copyAllDisplayModes(DisplayID, bool) override { return {}; }
  DisplayError setDisplayMode(DisplayID, const DisplayMode&) override { return 0; }
  DisplayError beginConfiguration(DisplayConfiguration&) override { return 0; }
  DisplayError configureDisplayOrigin(DisplayConfiguration, DisplayID, std::int32_t, std::int32_t) override { return 0; }
  DisplayError completeConfiguration(DisplayConfiguration, ConfigureOption) override { return 0; }
  DisplayError cancelConfiguration(DisplayConfiguration) override { return 0; }
  std::uint32_t displayVendorNumber(DisplayID) override { return 0; }
  std::uint32_t displayModelNumber(DisplayID) override { return 0; }
  DisplayID displayMirrorsDisplay(DisplayID) override { return 0; }
};

// In the second case the buffer is sized for three, but the second call reports two, so the result
// must be cut to {4, 2} and not end in an unfilled entry. A failed call gives an empty list even
// though IDs were filled in.
TEST(DisplayCatalogue, ActiveDisplayListIsCountedThenFetched) {
  struct Case {
    const char* what;
    std::vector<ScriptedList::Answer> answers;
    std::vector<DisplayID> expected;
  } cases[] = {
      {"both calls succeed", {{0, {4, 2, 9}, 3}, {0, {4, 2, 9}, 3}}, {4, 2, 9}},
      {"one display left between the calls", {{0, {4, 2, 9}, 3}, {0, {4, 2}, 2}}, {4, 2}},
      {"the count fails", {{1000, {4}, 1}}, {}},
      {"no displays", {{0, {}, 0}}, {}},
      {"the listing fails", {{0, {4}, 1}, {1001, {4}, 1}}, {}},
  };
  for (auto& c : cases) {
    ScriptedList services;
    services.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(DisplayCatalogue::activeDisplayIDs(services), c.expected) << c.what;
    // An emptied script shows that the second call was made where one was queued. A failed count
    // or a count of zero has a single answer and must end there.
    EXPECT_TRUE(services.answers.empty()) << c.what;
  }
}

// With no displays there is no canvas to measure, and the result must be empty.
TEST(DisplayCatalogue, NoActiveDisplaysDescribeNothing) {
  SimulatedDisplays mac(std::vector<SimulatedDisplay>{});
  EXPECT_TRUE(DisplayCatalogue(mac, mac).describeDisplays({}).empty());
}

}  // namespace
