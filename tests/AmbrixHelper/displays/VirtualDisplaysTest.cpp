/*
 * Follows a virtual display through its life in a simulated Mac: made, switched to its 2x mode,
 * placed left of the foreign displays, then removed, dropped or ended by the system. Creation and
 * removal are coroutines that pause between checks, so the fixture's finish runs the main loop
 * until the task is done and hands back its value or its error. Trace lines show which checks ran,
 * a counter shows how often a change was announced, and the simulation's records show what the
 * system was asked for. Pauses last 1 ms here, so even the full number of checks ends quickly.
 */
#include "AmbrixHelper/displays/VirtualDisplays.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedDisplays.hpp"
#include "link/records/LinkError.hpp"
#include "link/concurrency/Pause.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

using namespace ambrix;
using namespace std::chrono_literals;

namespace {

// One millisecond for each pause also makes the times in the trace equal to the number of pauses.
VirtualDisplaysTiming quick() { return VirtualDisplaysTiming{1ms, 1ms, 1ms}; }

std::vector<std::string> repeated(const std::string& line, int times) { return std::vector<std::string>(times, line); }

class VirtualDisplaysTest : public testing::Test {
 protected:
  // The displays are built from the simulated Mac and the loop's executor, so both must stay
  // declared above them.
  explicit VirtualDisplaysTest(VirtualDisplaysTiming timing = quick()) : displays(mac, mac, loop.executor(), timing) {
    displays.trace = [this](const std::string& line) { lines.push_back(line); };
    displays.onChange = [this] { ++changes; };
  }

  // Starts from the current options, so a test changes what it names and keeps the rest.
  void options(const std::function<void(VirtualDisplayOptions&)>& change) {
    VirtualDisplayOptions o = mac.virtualDisplayOptions();
    change(o);
    mac.setVirtualDisplayOptions(o);
  }

  // Runs a task on the main loop to its end; rethrows what it threw.
  template <class T>
  T finish(asio::awaitable<T> task) {
    // Held as an optional because there is no value to store when the task throws.
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(loop.executor(), std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value = std::move(v);
      done = true;
    });
    // The limit turns a task that never ends into a failed test instead of a hang.
    if (!loop.runUntil([&] { return done; }, 20s)) throw std::runtime_error("the task did not end");
    // Comes before the value is read, which is empty after an error.
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  void finish(asio::awaitable<void> task) {
    // A void task has no value for the template to keep, so it is wrapped in one that returns an
    // int. The task is passed as a parameter, which moves it into the wrapper's own coroutine
    // frame.
    finish([](asio::awaitable<void> t) -> asio::awaitable<int> {
      co_await std::move(t);
      co_return 0;
    }(std::move(task)));
  }

  MainLoop loop;
  SimulatedDisplays mac{{SimulatedDisplay::builtIn(1)}};
  VirtualDisplays displays;
  std::vector<std::string> lines;
  int changes = 0;
};

TEST_F(VirtualDisplaysTest, MakesASettledTwoXDisplayLeftOfTheOthers) {
  std::set<DisplayID> idsWhileSettling;
  displays.trace = [&](const std::string& line) {
    // The first trace line comes from the first mode check, so this captures the IDs while
    // creation is still under way. The display has to be known by then, or its end during the
    // waits would go unnoticed.
    if (lines.empty()) idsWhileSettling = displays.displayIDs();
    lines.push_back(line);
  };

  const DisplayID id = finish(displays.create(1194, 834, 2));

  EXPECT_EQ(id, 256u);
  EXPECT_EQ(idsWhileSettling, std::set<DisplayID>{id});  // stored before the waits
  const auto records = mac.virtualDisplayRecords();
  ASSERT_EQ(records.size(), 1u);
  const VirtualDisplayDescriptor& d = records[0].descriptor;
  EXPECT_EQ(d.name, "Ambrix");
  // The descriptor's limits are in pixels, twice the 1194 by 834 points asked for, while the mode
  // set further down is in points.
  EXPECT_EQ(d.maxPixelsWide, 2388u);
  EXPECT_EQ(d.maxPixelsHigh, 1668u);
  // 2388 pixels / 220 per inch * 25.4 mm = 275.705 mm.
  EXPECT_NEAR(d.sizeInMillimeters.width, 275.705, 0.001);  // as at 220 pixels per inch
  EXPECT_NEAR(d.sizeInMillimeters.height, 192.578, 0.001);
  EXPECT_EQ(d.vendorID, 0xF0F0u);
  EXPECT_EQ(d.productID, 0x5054u);
  EXPECT_EQ(d.serialNum, 1u);
  EXPECT_TRUE(d.dispatchQueue == loop.executor());
  EXPECT_TRUE(d.terminationHandler);
  ASSERT_TRUE(records[0].settings);
  EXPECT_EQ(records[0].settings->hiDPI, 1u);
  EXPECT_EQ(records[0].settings->modes, (std::vector<VirtualDisplayMode>{{1194, 834, 60.0}}));

  // Two checks without the 2x mode, then the switch to it.
  EXPECT_EQ(lines, (std::vector<std::string>{"  no usable 2x mode yet (1 modes listed)",
                                             "  no usable 2x mode yet (1 modes listed)", "  set 2x mode: 0"}));
  const auto shown = mac.display(id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->frame, Rect(-1194, 0, 1194, 834));
  EXPECT_EQ(shown->pixelWidth, 2388u);
  const auto configurations = mac.configurations();
  ASSERT_EQ(configurations.size(), 1u);
  // The placement is completed for the session.
  EXPECT_EQ(configurations[0].completedWith, ConfigureOption::forSession);

  EXPECT_EQ(changes, 1);
  EXPECT_EQ(displays.displayIDs(), std::set<DisplayID>{id});
  EXPECT_EQ(displays.sizingOf(id), DisplaySizing(1194, 834, 2));
  // Display 1 is the built-in one, and sizes are known for the helper's own displays alone.
  EXPECT_FALSE(displays.sizingOf(1));
}

TEST_F(VirtualDisplaysTest, ModeChecksStopAtTheFirstReadyOneOrAfterThirty) {
  const std::string notYet = "  no usable 2x mode yet (1 modes listed)";
  // The optional number sets after how many checks the simulation lists the 2x mode; without a
  // value it never does. In the second case the first check finds nothing and the second finds the
  // mode already active, so there is no line about setting it. A failed switch is tried again at
  // each check until the thirtieth.
  struct Case {
    const char* what;
    std::optional<int> after;
    bool switchesItself;
    DisplayError setResult;
    int checks;
    std::vector<std::string> trace;
  } cases[] = {
      {"listed at once", 0, false, 0, 1, {"  set 2x mode: 0"}},
      {"taken by the system itself", 1, true, 0, 2, {notYet}},
      {"switching fails", 0, false, 1000, 30, repeated("  set 2x mode: 1000", 30)},
      {"never listed", std::nullopt, false, 0, 30, repeated(notYet, 30)},
  };
  for (const auto& c : cases) {
    options([&](VirtualDisplayOptions& o) {
      o.twoXModeAfterChecks = c.after;
      o.switchesModeItself = c.switchesItself;
      o.setModeResult = c.setResult;
    });
    lines.clear();
    const DisplayID id = finish(displays.create(1194, 834, 2));
    EXPECT_EQ(mac.virtualDisplayRecords().back().modeChecks, c.checks) << c.what;
    EXPECT_EQ(lines, c.trace) << c.what;
    // Running out of checks is not an error: the display is kept, in whatever mode it has.
    EXPECT_TRUE(displays.displayIDs().count(id)) << c.what;
    // Clears the display away, so the next case starts with none of the helper's.
    displays.dropAll();
  }
}

TEST_F(VirtualDisplaysTest, DisplayWithoutTwoXModeIsStillPlacedLeftOfTheLeftmost) {
  mac.connect(SimulatedDisplay::external(2, Rect(-1920, 0, 1920, 1080)));
  options([](VirtualDisplayOptions& o) { o.twoXModeAfterChecks.reset(); });

  const DisplayID id = finish(displays.create(1194, 834, 2));

  // Still in its 1x mode: twice as many points as asked for.
  EXPECT_EQ(mac.display(id)->frame, Rect(-1920 - 2388, 0, 2388, 1668));
  EXPECT_EQ(lines.size(), 30u);
  EXPECT_EQ(changes, 1);
}

TEST_F(VirtualDisplaysTest, HelperDisplaysDoNotCountAsOthersWhenPlacing) {
  const DisplayID first = finish(displays.create(1194, 834, 2));
  const DisplayID second = finish(displays.create(1366, 1024, 2));
  EXPECT_EQ(mac.display(first)->frame.origin, (Point{-1194, 0}));
  // Placed against the built-in display, not against the first helper display.
  EXPECT_EQ(mac.display(second)->frame.origin, (Point{-1366, 0}));
}

// With nothing to stand beside, the placement counts from x = 0, so the origin is 0 - 1194.
TEST(VirtualDisplaysAlone, WithNoOtherDisplayTheOriginIsMinusItsWidth) {
  MainLoop loop;
  SimulatedDisplays mac(std::vector<SimulatedDisplay>{});
  VirtualDisplays displays(mac, mac, loop.executor(), quick());
  bool done = false;
  spawnDetached(loop.executor(), [&]() -> asio::awaitable<void> {
    co_await displays.create(1194, 834, 2);
    done = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return done; }, 20s));
  const auto configurations = mac.configurations();
  // The requested origin is read from the configuration record, which shows what was asked for and
  // not where the display ended up.
  ASSERT_EQ(configurations.size(), 1u);
  ASSERT_EQ(configurations[0].origins.size(), 1u);
  EXPECT_EQ(configurations[0].origins[0].x, -1194);
  EXPECT_EQ(configurations[0].origins[0].y, 0);
}

TEST_F(VirtualDisplaysTest, SerialNumbersKeepGrowingAcrossRemovals) {
  const DisplayID first = finish(displays.create(1194, 834, 2));
  finish(displays.remove(first));
  const DisplayID second = finish(displays.create(1194, 834, 2));
  const auto records = mac.virtualDisplayRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].descriptor.serialNum, 1u);
  EXPECT_EQ(records[1].descriptor.serialNum, 2u);
  // The number is not given back on removal: two displays were made, so 3 is next although one is
  // left.
  EXPECT_EQ(displays.nextSerial(), 3u);
  EXPECT_NE(first, second);
}

// The cases fail at different steps, from the first look for the classes to the settings of a
// display that already exists. Whatever was made up to that step must be released again, and the
// caller sees one error code with a message for the kind of failure.
TEST_F(VirtualDisplaysTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(VirtualDisplayOptions&)> set;
    const char* message;
  } cases[] = {
      {"a class missing", [](auto& o) { o.missingClasses = {"CGVirtualDisplayMode"}; },
       "This macOS version does not offer virtual displays."},
      {"no descriptor", [](auto& o) { o.failDescriptor = true; }, "Could not set up the virtual display."},
      {"no settings", [](auto& o) { o.failSettings = true; }, "Could not set up the virtual display."},
      {"no display", [](auto& o) { o.refuseDisplay = true; }, "macOS refused to add a virtual display."},
      {"display ID 0", [](auto& o) { o.zeroDisplayID = true; }, "macOS refused to add a virtual display."},
      {"settings refused", [](auto& o) { o.refuseSettings = true; }, "macOS refused to add a virtual display."},
  };
  for (const auto& c : cases) {
    // Begins with fresh options, so the failure set by one case does not carry over into the next.
    VirtualDisplayOptions fresh;
    fresh.lingeringListings = 0;  // a released display leaves the listings at once
    mac.setVirtualDisplayOptions(fresh);
    options(c.set);
    try {
      finish(displays.create(1194, 834, 2));
      ADD_FAILURE() << c.what << ": no error";
    } catch (const LinkError& e) {
      EXPECT_EQ(e.code, LinkError::Code::displayFailed) << c.what;
      EXPECT_EQ(e.message, c.message) << c.what;
    }
    EXPECT_TRUE(displays.displayIDs().empty()) << c.what;
    EXPECT_EQ(mac.listedDisplayIDs(), std::vector<DisplayID>{1}) << c.what;
    for (const auto& r : mac.virtualDisplayRecords()) EXPECT_TRUE(r.released) << c.what;
  }
  // The display never became usable, so neither its short stay nor its release is announced.
  EXPECT_EQ(changes, 0);
}

TEST_F(VirtualDisplaysTest, FailedPlacementIsNotAnError) {
  // The first flag makes the placement fail before a configuration is recorded, the second makes
  // it fail later, so that it has to be cancelled. That is why a single record exists after both
  // creations.
  mac.setConfigurationFailures(true, false);
  const DisplayID unplaced = finish(displays.create(1194, 834, 2));
  // The built-in display spans 0 to 1512, so this is its right edge.
  EXPECT_EQ(mac.display(unplaced)->frame.origin, (Point{1512, 0}));  // where the system put it

  mac.setConfigurationFailures(false, true);
  const DisplayID cancelled = finish(displays.create(1194, 834, 2));
  const auto configurations = mac.configurations();
  ASSERT_EQ(configurations.size(), 1u);
  EXPECT_TRUE(configurations[0].cancelled);
  EXPECT_FALSE(configurations[0].completedWith);
  EXPECT_EQ(displays.displayIDs(), (std::set<DisplayID>{unplaced, cancelled}));
  // Displays left unplaced are still kept and announced, one notice each.
  EXPECT_EQ(changes, 2);
}

TEST_F(VirtualDisplaysTest, RemovingWaitsUntilTheSystemDropsTheDisplay) {
  // The released display stays listed for three more looks, each followed by a pause of 1 ms,
  // hence the 3 ms in the trace.
  options([](VirtualDisplayOptions& o) { o.lingeringListings = 3; });
  const DisplayID id = finish(displays.create(1194, 834, 2));
  lines.clear();

  finish(displays.remove(id));
  EXPECT_TRUE(mac.virtualDisplayRecords()[0].released);
  EXPECT_EQ(lines, std::vector<std::string>{"  gone after 3 ms"});
  EXPECT_TRUE(displays.displayIDs().empty());
  // One notice for the creation and one for the removal.
  EXPECT_EQ(changes, 2);

  // Not (or no longer) one of the helper's: nothing happens.
  lines.clear();
  finish(displays.remove(id));
  finish(displays.remove(1));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(mac.listedDisplayIDs(), std::vector<DisplayID>{1});
}

TEST_F(VirtualDisplaysTest, WaitingGivesUpAfterFiftyPauses) {
  // Well above the limit, so the wait must end by itself: 50 pauses of 1 ms. The removal still
  // finishes without an error.
  options([](VirtualDisplayOptions& o) { o.lingeringListings = 100; });
  const DisplayID id = finish(displays.create(1194, 834, 2));
  lines.clear();
  finish(displays.remove(id));
  EXPECT_EQ(lines, std::vector<std::string>{"  still listed after 50 ms"});

  lines.clear();
  // Neither ID was ever listed, so the first look ends the wait before any pause.
  finish(displays.waitUntilGone({77, 78}));
  EXPECT_EQ(lines, std::vector<std::string>{"  gone after 0 ms"});
}

TEST_F(VirtualDisplaysTest, DisplayEndedByTheSystemLeavesOnce) {
  const DisplayID id = finish(displays.create(1194, 834, 2));
  ASSERT_TRUE(mac.endVirtualDisplay(id));
  ASSERT_TRUE(loop.runUntil([&] { return changes == 2; }, 5s));
  // Gives a second notice time to arrive; stopping at the first would hide it.
  loop.runFor(20ms);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(displays.displayIDs().empty());
  // The entry left when the system ended the display, so removing it now finds nothing and
  // announces nothing.
  finish(displays.remove(id));
  EXPECT_EQ(changes, 2);
}

TEST_F(VirtualDisplaysTest, DisplayEndedWhileSettlingFailsTheCreation) {
  displays.trace = [&](const std::string& line) {
    // Ends the display at the first trace line, in the middle of the settling. The entry is
    // already stored by then, so its ID can be taken from the set.
    if (lines.empty()) mac.endVirtualDisplay(*displays.displayIDs().begin());
    lines.push_back(line);
  };
  try {
    finish(displays.create(1194, 834, 2));
    ADD_FAILURE() << "a display the system ended was reported as made";
  } catch (const LinkError& e) {
    EXPECT_EQ(e.message, "macOS refused to add a virtual display.");
  }
  EXPECT_TRUE(displays.displayIDs().empty());
  // The entry's departure is announced once, and the failed creation adds no notice of its own.
  EXPECT_EQ(changes, 1);  // the end itself
  // The checks go on after the end and find no modes for a display that no longer exists; whether
  // the entry is still there is what decides the outcome.
  EXPECT_EQ(lines.back(), "  no usable 2x mode yet (0 modes listed)");
}

TEST(VirtualDisplaysLifetime, TerminationAfterTheOwnerIsGoneDoesNothing) {
  MainLoop loop;
  SimulatedDisplays mac;
  int changes = 0;
  auto displays = std::make_unique<VirtualDisplays>(mac, mac, loop.executor(), quick());
  displays->onChange = [&] { ++changes; };
  bool done = false;
  spawnDetached(loop.executor(), [&]() -> asio::awaitable<void> {
    co_await displays->create(1194, 834, 2);
    done = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return done; }, 20s));
  // The loop does not run between this line and the reset, so the termination notice is delivered
  // after its owner is gone. It must not reach into the destroyed object.
  ASSERT_TRUE(mac.endVirtualDisplay(*displays->displayIDs().begin()));
  displays.reset();
  loop.runFor(20ms);
  // The one notice is that of the creation.
  EXPECT_EQ(changes, 1);
}

TEST(VirtualDisplaysCancel, CancelledTaskSkipsItsPausesAndFinishes) {
  MainLoop loop;
  SimulatedDisplays mac;
  VirtualDisplayOptions o;
  // The 2x mode never appears, so the task goes through the full number of checks, the longest
  // path with the most pauses.
  o.twoXModeAfterChecks.reset();
  mac.setVirtualDisplayOptions(o);
  // Pauses long enough that the task could not end within the test's time if it waited.
  VirtualDisplays displays(mac, mac, loop.executor(), VirtualDisplaysTiming{10s, 10s, 10s});
  std::optional<DisplayID> made;
  asio::cancellation_signal signal;
  asio::co_spawn(loop.executor(), displays.create(1194, 834, 2),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, DisplayID id) {
                   if (!e) made = id;
                 }));
  // Posted, so the signal is emitted on the loop that runs the task and not from outside it.
  loop.post([&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(loop.runUntil([&] { return made.has_value(); }, 5s));
  // Cancelling shortens the pauses but not the work. Thirty checks with 10 s between them would
  // take close to five minutes, far beyond the 5 s allowed above.
  EXPECT_EQ(mac.virtualDisplayRecords()[0].modeChecks, 30);
  // Without the 2x mode the display is 2388 points wide, hence this origin.
  EXPECT_EQ(mac.display(*made)->frame.origin.x, -2388);  // still placed
}

TEST_F(VirtualDisplaysTest, DroppingReleasesAtOnceWithoutNotice) {
  const DisplayID a = finish(displays.create(1194, 834, 2));
  const DisplayID b = finish(displays.create(834, 1194, 2));
  EXPECT_TRUE(displays.dropEntry(a));
  // The return value tells whether there was an entry to drop, so a second call for the same ID is
  // harmless and gives false.
  EXPECT_FALSE(displays.dropEntry(a));
  // Takes the remaining display; the first is gone already, and both must show as released without
  // the loop having run.
  displays.dropAll();
  EXPECT_TRUE(displays.displayIDs().empty());
  for (const auto& r : mac.virtualDisplayRecords()) EXPECT_TRUE(r.released);
  EXPECT_NE(a, b);
  EXPECT_EQ(changes, 2);  // only the two creations
}

}  // namespace
