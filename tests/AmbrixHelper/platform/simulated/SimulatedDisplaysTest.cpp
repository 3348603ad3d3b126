/*
 * Checks the simulated displays from three sides: what a JSON scenario section turns into, how
 * faulty sections are refused, and how the display list and its notices behave as displays come
 * and go. Scenario tests build a simulation with fromJson and query it through the calls the
 * helper would make. The others start from the default Mac, whose one display has ID 1, and change
 * it by hand. Timing matters in those: a released virtual display stays listed for a set number of
 * listings, and change notices wait on a main loop that the test has to run itself.
 */
#include "AmbrixHelper/platform/simulated/SimulatedDisplays.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace ambrix;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Asks for the count with no room for IDs, then fetches the list. The final resize covers a list
// that shrank between the two calls. In the lingering test one use of this helper counts as one
// listing, so the count query does not use one up.
std::vector<DisplayID> listing(SimulatedDisplays& mac) {
  std::uint32_t count = 0;
  mac.getActiveDisplayList({}, count);
  std::vector<DisplayID> ids(count);
  if (count) mac.getActiveDisplayList(ids, count);
  ids.resize(count);
  return ids;
}

TEST(SimulatedDisplays, ReadsTheScenarioSection) {
  const json section = json::parse(R"({
    "main": 2,
    "connected": [
      { "id": 1, "frame": [[-1920, 0], [1920, 1080]], "pixelSize": null, "mirrors": 2, "vendor": 7, "model": 8 },
      { "id": 2, "name": "Built-in Retina Display", "frame": [[0, 0], [1512, 982]], "pixelSize": [3024, 1964],
        "modes": [ { "size": [1280, 800], "pixelSize": [2560, 1600], "usable": false } ],
        "visibleInsets": { "bottom": 70 }, "setModeResult": 1000 }
    ],
    "virtualDisplays": { "twoXModeAfterChecks": null, "missingClasses": ["CGVirtualDisplay"],
                         "lingeringListings": 0, "firstDisplayID": 500, "withScreens": false }
  })");
  auto mac = SimulatedDisplays::fromJson(section);

  EXPECT_EQ(mac->listedDisplayIDs(), (std::vector<DisplayID>{1, 2}));
  EXPECT_EQ(mac->mainDisplayID(), 2u);
  // "pixelSize": null means the display has no current mode.
  EXPECT_FALSE(mac->copyDisplayMode(1));
  EXPECT_EQ(mac->displayMirrorsDisplay(1), 2u);
  EXPECT_EQ(mac->displayVendorNumber(1), 7u);
  EXPECT_EQ(mac->displayModelNumber(1), 8u);
  const auto modes = mac->copyAllDisplayModes(2, true);
  // The current mode, made from "pixelSize", comes first and the one from "modes" follows.
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].pixelWidth, 3024u);
  EXPECT_FALSE(modes[1].usableForDesktopGUI);
  // The "setModeResult" number is handed back as the call's error code.
  EXPECT_EQ(mac->setDisplayMode(2, modes[1]), 1000);

  // The mirroring display has no screen of its own; insets left out keep their defaults.
  const auto screens = mac->screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].localizedName, "Built-in Retina Display");
  // Measured from the bottom left: the given bottom inset lifts the origin to 70, and the default
  // top inset of 25 leaves 982 - 70 - 25 = 887.
  EXPECT_EQ(screens[0].visibleFrame, Rect(0, 70, 1512, 887));

  const VirtualDisplayOptions options = mac->virtualDisplayOptions();
  EXPECT_FALSE(options.twoXModeAfterChecks);
  EXPECT_FALSE(mac->classAvailable("CGVirtualDisplay"));
  EXPECT_TRUE(mac->classAvailable("CGVirtualDisplayMode"));
  EXPECT_EQ(options.firstDisplayID, 500u);
  EXPECT_FALSE(options.withScreens);

  // A null section gives the built-in Mac with one 1512 by 982 display, not a Mac without
  // displays.
  auto builtIn = SimulatedDisplays::fromJson(json(nullptr));
  EXPECT_EQ(builtIn->screens().size(), 1u);
  EXPECT_EQ(builtIn->displayBounds(1), Rect(0, 0, 1512, 982));
  EXPECT_FALSE(SimulatedDisplays::fromJson(json::parse(R"({"virtualDisplays": {"available": false}})"))
                   ->classAvailable("CGVirtualDisplayDescriptor"));
}

TEST(SimulatedDisplays, RejectsBadScenariosNamingTheKey) {
  struct Case {
    const char* section;
    const char* mentions;
  } cases[] = {
      {R"({"screens": []})", "unknown key \"screens\""},
      {R"({"connected": [{"frame": [[0,0],[10,10]]}]})", "connected[0]"},
      {R"({"connected": [{"id": 0, "frame": [[0,0],[10,10]]}]})", "connected[0].id"},
      {R"({"connected": [{"id": 1, "frame": [[0,0],[10,10]]}, {"id": 1, "frame": [[10,0],[10,10]]}]})",
       "connected[1].id"},
      {R"({"connected": [{"id": 1, "frame": [0, 0, 10, 10]}]})", "connected[0].frame"},
      {R"({"connected": [{"id": 1, "frame": [[0,0],[0,10]]}]})", "connected[0].frame"},
      {R"({"connected": [{"id": 1, "frame": [[0,0],[10,10]], "pixelSize": [20.5, 20]}]})", "connected[0].pixelSize"},
      {R"({"connected": [{"id": 1, "frame": [[0,0],[10,10]], "mirrors": 3}]})", "connected[0].mirrors"},
      {R"({"connected": [{"id": 1, "frame": [[0,0],[10,10]], "visibleInsets": {"top": -1}}]})", "visibleInsets.top"},
      {R"({"connected": [{"id": 1, "frame": [[0,0],[10,10]]}], "main": 2})", "displays.main"},
      {R"({"connected": [{"id": 1, "frame": [[5,0],[10,10]]}]})", "displays.main"},
      {R"({"connected": [{"id": -1, "frame": [[0,0],[10,10]]}]})", "connected[0].id"},
      {R"({"virtualDisplays": {"twoXModeAfterChecks": -2}})", "twoXModeAfterChecks"},
      {R"({"virtualDisplays": {"available": "yes"}})", "virtualDisplays.available"},
  };
  // Each section has one fault, and the message must carry its path. Of two displays with ID 1 the
  // second is blamed, connected[1].id. A lone display at (5, 0) without "main" is reported as
  // displays.main, since none sits at the origin.
  for (const auto& c : cases) {
    try {
      SimulatedDisplays::fromJson(json::parse(c.section));
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test.
      ADD_FAILURE() << c.section << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

TEST(SimulatedDisplays, ReleasedDisplayLingersForSomeListings) {
  SimulatedDisplays mac;
  VirtualDisplayOptions options;
  options.lingeringListings = 2;
  mac.setVirtualDisplayOptions(options);
  VirtualDisplayDescriptor descriptor;
  descriptor.maxPixelsWide = 200;
  descriptor.maxPixelsHigh = 100;
  auto display = mac.makeDisplay(descriptor);
  ASSERT_TRUE(display);
  // Read now, because the display object is gone after the reset while its ID goes on being
  // listed.
  const DisplayID id = display->displayID();
  display.reset();

  EXPECT_EQ(mac.screens().size(), 1u);  // its screen goes at once
  // With lingeringListings at 2 the released ID shows up in two listings and is missing from the
  // third, so these three lines depend on their order and number.
  EXPECT_EQ(listing(mac), (std::vector<DisplayID>{1, id}));
  EXPECT_EQ(listing(mac), (std::vector<DisplayID>{1, id}));
  EXPECT_EQ(listing(mac), (std::vector<DisplayID>{1}));
}

TEST(SimulatedDisplays, ScreenChangesArriveOnTheQueueWhileRegistered) {
  MainLoop loop;
  SimulatedDisplays mac;
  int calls = 0;
  bool onLoop = false;
  auto observation = mac.observeScreenChanges(loop.executor(), [&] {
    ++calls;
    onLoop = loop.isCurrent();
  });
  mac.connect(SimulatedDisplay::external(2, Rect(1512, 0, 800, 600)));
  EXPECT_EQ(calls, 0);  // posted, not called under the caller
  // The notice is delivered only while the loop runs; the 5 s limit turns a lost notice into a
  // failure instead of a hang.
  ASSERT_TRUE(loop.runUntil([&] { return calls == 1; }, 5s));
  EXPECT_TRUE(onLoop);

  // A notice already posted when the registration goes does not arrive.
  mac.disconnect(2);
  // Dropped after the change but before the loop runs, so the second notice is pending at this
  // moment.
  observation.reset();
  loop.runFor(20ms);
  EXPECT_EQ(calls, 1);
  // Both changes count as notifications sent, though only the first reached the callback.
  EXPECT_EQ(mac.screenChangeNotifications(), 2);
}

}  // namespace
