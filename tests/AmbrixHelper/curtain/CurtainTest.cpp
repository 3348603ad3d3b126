/*
 * Checks the curtain against simulated displays: the windows it raises and closes, the marker file
 * it keeps while up, and the plan that picks which displays to cover. The fixture gives a Curtain
 * the simulated Mac, a recording log, a private folder and a main loop, and the tests read the
 * outcome back from window records, log lines, the marker and a counter of change notices. Screen
 * changes arrive through the loop, so a test runs it after connecting or disconnecting a display
 * and only then looks at the windows. The plan tests need no curtain and pass display lists
 * straight to CurtainPlan.
 */
#include "AmbrixHelper/curtain/Curtain.hpp"
#include "AmbrixHelper/curtain/CurtainPlan.hpp"
#include "AmbrixHelper/displays/VirtualDisplays.hpp"
#include "AmbrixHelper/platform/ApplicationSupport.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedDisplays.hpp"
#include "common/AtomicFile.hpp"
#include "link/concurrency/Pause.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using namespace ambrix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Compared as a whole line, so a change to the logged wording has to be made here too.
const char* const leftoverLine = "Ambrix Helper: the curtain was up when the last run ended; it is down now.";

// Cover windows that note whether the marker existed when each window was made.
class MarkerWatchingWindows final : public CoverWindows {
 public:
  MarkerWatchingWindows(CoverWindows& inner, fs::path marker) : inner_(inner), marker_(std::move(marker)) {}
  std::unique_ptr<CoverWindow> makeCoverWindow(const CoverWindowStyle& style) override {
    // Looked up before the call is passed on, so a true entry proves that the marker was written
    // ahead of the window and not just after it.
    markerAtCreation.push_back(fs::exists(marker_));
    return inner_.makeCoverWindow(style);
  }
  std::vector<bool> markerAtCreation;

 private:
  CoverWindows& inner_;
  fs::path marker_;
};

class CurtainTest : public testing::Test {
 protected:
  // The process ID and the test name keep tests that run at the same time out of each other's
  // folders.
  CurtainTest()
      : folder(fs::temp_directory_path() /
               ("curtain-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name())),
        support(folder / "Ambrix Helper"),
        windows(mac, Curtain::markerIn(support)) {
    // Process IDs are reused, so an earlier run that was cut short may have left a folder of the
    // same name, and a marker in it would change what a new curtain logs.
    fs::remove_all(folder);
  }
  ~CurtainTest() override { fs::remove_all(folder); }

  // Stands for one start of the helper: the constructor already deals with a leftover marker. The
  // callbacks are set after it, so the counter covers what happens from then on.
  std::unique_ptr<Curtain> makeCurtain() {
    auto curtain = std::make_unique<Curtain>(mac, mac, windows, log, Curtain::markerIn(support), loop.executor());
    // Reads the member at each call, so a test may change the set after the curtain is made.
    curtain->ambrixDisplays = [this] { return own; };
    curtain->onChange = [this] { ++changes; };
    return curtain;
  }

  // Lets posted screen-change notices arrive.
  void settle() { loop.runFor(20ms); }

  std::vector<Rect> shownFrames() const {
    std::vector<Rect> frames;
    for (const auto& w : mac.shownCoverWindows()) frames.push_back(w.frame);
    return frames;
  }

  // Members are built in this order: the support takes the folder, and the windows take both the
  // simulated Mac and the marker path from the support. Moving one above what it needs would hand
  // it an unbuilt object.
  fs::path folder;
  FixedApplicationSupport support;
  MainLoop loop;
  SimulatedDisplays mac{{SimulatedDisplay::builtIn(1)}};
  MarkerWatchingWindows windows;
  RecordingLog log;
  std::set<DisplayID> own;
  int changes = 0;
};

TEST_F(CurtainTest, CoversThePhysicalScreenButNotTheHelpersOwnDisplay) {
  VirtualDisplays displays(mac, mac, loop.executor(), VirtualDisplaysTiming{1ms, 1ms, 1ms});
  bool made = false;
  spawnDetached(loop.executor(), [&]() -> asio::awaitable<void> {
    co_await displays.create(1194, 834, 2);
    made = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return made; }, 20s));
  ASSERT_EQ(mac.screens().size(), 2u);  // the device display has a screen of its own
  // Without these IDs the curtain could not be told which of the two screens is the device's.
  own = displays.displayIDs();

  auto curtain = makeCurtain();
  curtain->turnOn();

  EXPECT_TRUE(curtain->isOn());
  EXPECT_EQ(curtain->status(), (CurtainStatus{true, 1}));
  const auto shown = mac.shownCoverWindows();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].frame, mac.screens()[0].frame);
  EXPECT_EQ(shown[0].style, Curtain::coverWindowStyle());
  EXPECT_EQ(shown[0].style.level, 1000);
  EXPECT_EQ(shown[0].style.collectionBehavior, 0x151u);
  EXPECT_TRUE(shown[0].style.ignoresMouseEvents);
  EXPECT_EQ(shown[0].style.note.text, "This Mac is being used remotely");
  EXPECT_EQ(changes, 1);

  // The marker went down before the first window went up; it is empty.
  EXPECT_EQ(windows.markerAtCreation, std::vector<bool>{true});
  EXPECT_EQ(readFile(curtain->markerURL()), std::optional<std::string>(""));
}

TEST_F(CurtainTest, LoweringTakesEverythingAwayOnce) {
  auto curtain = makeCurtain();
  curtain->turnOn();
  curtain->turnOff();

  EXPECT_FALSE(curtain->isOn());
  EXPECT_EQ(curtain->coveredScreens(), 0);
  EXPECT_FALSE(fs::exists(curtain->markerURL()));
  const auto records = mac.coverWindowRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].closed);
  EXPECT_EQ(changes, 2);

  // Down: screen changes are no longer followed, and lowering again does nothing.
  mac.connect(SimulatedDisplay::external(2, Rect(1512, 0, 1920, 1080)));
  settle();
  curtain->turnOff();
  // An explicit refresh must not raise a curtain that is down: a second screen is connected by
  // now, yet the record count stays at 1.
  curtain->refresh();
  EXPECT_EQ(mac.coverWindowRecords().size(), 1u);
  EXPECT_EQ(changes, 2);
}

TEST_F(CurtainTest, RaisingTwiceKeepsOneWindowPerScreen) {
  auto curtain = makeCurtain();
  curtain->turnOn();
  curtain->turnOn();
  // Records keep closed windows as well, so a count of 1 shows that the first window was kept and
  // not closed and replaced.
  EXPECT_EQ(mac.coverWindowRecords().size(), 1u);
  EXPECT_EQ(mac.shownCoverWindows().size(), 1u);
  EXPECT_EQ(curtain->coveredScreens(), 1);
  EXPECT_EQ(changes, 2);  // each a refresh
}

TEST_F(CurtainTest, FollowsScreensAsTheyComeAndGo) {
  auto curtain = makeCurtain();
  curtain->turnOn();

  mac.connect(SimulatedDisplay::external(2, Rect(1512, -200, 1920, 1080)));
  settle();
  EXPECT_EQ(curtain->coveredScreens(), 2);
  // Displays are placed from the top left, window frames from the bottom left of the first screen,
  // which is 982 high. The external one starts at y = -200, so its frame starts at 982 - (-200 +
  // 1080) = 102.
  EXPECT_EQ(shownFrames(), (std::vector<Rect>{Rect(0, 0, 1512, 982), Rect(1512, 102, 1920, 1080)}));

  // A screen that mirrors the built-in one is covered through its source.
  SimulatedDisplay mirror = SimulatedDisplay::external(3, Rect(0, 0, 1512, 982));
  mirror.mirrors = 1;
  mac.connect(mirror);
  settle();
  EXPECT_EQ(curtain->coveredScreens(), 2);

  mac.disconnect(2);
  settle();
  EXPECT_EQ(curtain->coveredScreens(), 1);
  EXPECT_EQ(shownFrames(), std::vector<Rect>{Rect(0, 0, 1512, 982)});
  // Windows are recorded in the order they were made, so index 1 is the external screen's window.
  // It has to be closed, not merely left out of the shown ones.
  EXPECT_TRUE(mac.coverWindowRecords()[1].closed);
}

TEST_F(CurtainTest, DeviceDisplayMirroringTheBuiltInScreenLeavesItUncovered) {
  SimulatedDisplay device;
  device.id = 9;
  device.frame = Rect(0, 0, 1512, 982);
  device.mirrors = 1;
  mac.connect(device);
  // Display 9 is the device's and shows the picture of display 1. A cover on display 1 would
  // appear on the device too, so the curtain counts as on with nothing covered.
  own = {9};
  auto curtain = makeCurtain();
  curtain->turnOn();
  EXPECT_TRUE(curtain->isOn());
  EXPECT_EQ(curtain->coveredScreens(), 0);
}

TEST_F(CurtainTest, ScreenTheToolkitDoesNotKnowIsNeitherCoveredNorCounted) {
  SimulatedDisplay hidden = SimulatedDisplay::external(2, Rect(1512, 0, 1920, 1080));
  // The display is active but has no toolkit screen, hence no frame to put a window on. The count
  // must follow the windows raised and not the displays planned.
  hidden.hasScreen = false;
  mac.connect(hidden);
  auto curtain = makeCurtain();
  curtain->turnOn();
  EXPECT_EQ(curtain->coveredScreens(), 1);
  EXPECT_EQ(shownFrames(), std::vector<Rect>{Rect(0, 0, 1512, 982)});
}

TEST_F(CurtainTest, LeftoverMarkerIsLoggedAndRemovedAtStart) {
  fs::create_directories(support.stateFolder());
  writeFileAtomically(Curtain::markerIn(support), "");
  // What a write interrupted by a crash leaves beside the marker goes too.
  const fs::path interrupted = support.stateFolder() / ".curtain-up.Ab12Z9";
  writeFileAtomically(interrupted, "");
  // Dated an hour back, so that it looks abandoned and not like a write still in progress.
  fs::last_write_time(interrupted, fs::file_time_type::clock::now() - std::chrono::hours(1));

  auto curtain = makeCurtain();
  EXPECT_FALSE(curtain->isOn());
  EXPECT_FALSE(fs::exists(Curtain::markerIn(support)));
  EXPECT_FALSE(fs::exists(interrupted));
  EXPECT_EQ(log.lines(), std::vector<std::string>{leftoverLine});

  // The next start finds nothing.
  curtain.reset();
  // The temporary curtain is destroyed at once; its constructor alone would have added a second
  // log line.
  makeCurtain();
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(mac.coverWindowRecords().empty());
}

TEST_F(CurtainTest, MarkerThatCannotBeWrittenDoesNotStopTheCurtain) {
  // The state folder's place is taken by a file.
  fs::create_directories(folder);
  // With a plain file at this path, nothing can be created below it, so writing the marker has to
  // fail.
  writeFileAtomically(support.stateFolder(), "not a folder");

  auto curtain = makeCurtain();
  curtain->turnOn();
  EXPECT_TRUE(curtain->isOn());
  EXPECT_EQ(curtain->coveredScreens(), 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // next check wants more text after it: the reason for the failure.
  EXPECT_EQ(lines[0].rfind("Ambrix Helper: could not write the curtain marker: ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("Ambrix Helper: could not write the curtain marker: ").size());
}

// Each display is given as its ID, whether it is the device's, and the display it mirrors, if
// there is one. In the third case 7 is the device's and 1 is its source, so both drop out and 2
// remains. The order of the input is kept, as {3, 1} shows.
TEST(CurtainPlan, CoversScreensThatShowTheirOwnPictureAndNoDevicesSource) {
  using D = CurtainPlan::Display;
  struct Case {
    const char* what;
    std::vector<D> displays;
    std::vector<DisplayID> cover;
  } cases[] = {
      {"built-in and device display", {{1, false, {}}, {7, true, {}}}, {1}},
      {"external mirroring the built-in", {{1, false, {}}, {2, false, 1}}, {1}},
      {"device display mirroring the built-in", {{1, false, {}}, {2, false, {}}, {7, true, 1}}, {2}},
      {"two physical screens in order", {{3, false, {}}, {1, false, {}}}, {3, 1}},
      {"only device displays", {{7, true, {}}, {8, true, 7}}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CurtainPlan::toCover(c.displays), c.cover) << c.what;
}

TEST(CurtainPlan, RecognisesHelperDisplaysByIdentityAndReadsMirroring) {
  SimulatedDisplay leftover = SimulatedDisplay::external(4, Rect(-1194, 0, 1194, 834));
  leftover.vendor = 0xF0F0;
  leftover.model = 0x5054;
  SimulatedDisplay sameMaker = SimulatedDisplay::external(5, Rect(1512, 0, 800, 600));
  sameMaker.vendor = 0xF0F0;  // another model of the same maker is a physical screen
  SimulatedDisplay mirror = SimulatedDisplay::external(6, Rect(0, 0, 1512, 982));
  mirror.mirrors = 1;
  SimulatedDisplays mac({SimulatedDisplay::builtIn(1), SimulatedDisplay::external(2, Rect(1512, 600, 800, 600)),
                         leftover, sameMaker, mirror});

  using D = CurtainPlan::Display;
  // Display 2 counts as the helper's because its ID is passed in, and 4 because both vendor and
  // model match, though its ID is not in the set. Display 5 matches the vendor alone and stays
  // physical.
  EXPECT_EQ(CurtainPlan::displays(mac, {2}),
            (std::vector<D>{{1, false, {}}, {2, true, {}}, {4, true, {}}, {5, false, {}}, {6, false, 1}}));
  // Of the five, 2 and 4 are the helper's and 6 mirrors 1, which leaves 1 and 5.
  EXPECT_EQ(CurtainPlan::toCover(CurtainPlan::displays(mac, {2})), (std::vector<DisplayID>{1, 5}));
}

}  // namespace
