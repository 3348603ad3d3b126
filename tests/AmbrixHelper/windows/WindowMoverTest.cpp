// The window mover over a simulated Mac: a built-in display and a device display to its right.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "AmbrixHelper/windows/WindowMover.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "link/records/LinkError.hpp"

namespace ambrix {
namespace {

namespace fs = std::filesystem;

constexpr DisplayID mainDisplay = 1;
constexpr DisplayID device = 2;
constexpr pid_t safari = 501;
constexpr pid_t notes = 502;
// The device display's area below its menu bar.
const Rect deviceUsable(1512, 25, 1194, 809);
// The whole display, 834 points high, not the 809 below the menu bar. Layouts are looked up by
// this shape, but their frames are fractions of the usable area.
const DisplayShape deviceShape{1194, 834};
const std::string deniedText =
    "Allow Ambrix Helper in System Settings > Privacy & Security > Accessibility to move windows.";

SimulatedApplication safariApp() {
  return SimulatedApplication::regular(safari, "com.apple.Safari", "Safari")
      .withWindow(SimulatedWindow::standard(11, "Start", {100, 80, 800, 600}));
}

SimulatedApplication notesApp() {
  return SimulatedApplication::regular(notes, "com.apple.Notes", "Notes")
      .withWindow(SimulatedWindow::standard(21, "List", {200, 100, 600, 400}));
}

// Builds the mover with the stores and services it needs on top of one simulated Mac, and counts
// its change notices. Both stores keep their files in the simulated Mac's state folder, so a test
// can make a second mover that finds what the first one saved.
class Mac {
 public:
  explicit Mac(std::vector<SimulatedApplication> apps, std::optional<pid_t> front = std::nullopt) {
    SimulatedMac::Builder builder;
    builder.displays(std::make_shared<SimulatedDisplays>(std::vector<SimulatedDisplay>{
        SimulatedDisplay::builtIn(mainDisplay), SimulatedDisplay::external(device, {1512, 0, 1194, 834})}));
    for (auto& app : apps) builder.app(std::move(app));
    builder.frontmost(front);
    mac = builder.build();
    Platform platform = mac->platform();
    ax = std::make_unique<AccessibilityAccess>(platform.accessibility);
    catalogue = std::make_unique<DisplayCatalogue>(*platform.displayServices, *platform.screens);
    store = std::make_unique<MovedWindowStore>(mac->stateFolder() / MovedWindowStore::fileName, log);
    layouts = std::make_unique<LayoutStore>(LayoutStore::load(mac->stateFolder() / LayoutStore::fileName, log));
    start();
  }

  // A mover as the helper makes one at start, reading what an earlier one saved.
  void start() {
    mover = std::make_unique<WindowMover>(*mac->platform().workspace, *ax, *catalogue, *store, *layouts);
    // The mover asks this function which displays belong to a device. Only the right-hand one
    // does, so windows on the built-in display leave no layouts behind.
    mover->deviceDisplays = [] { return std::set<DisplayID>{device}; };
    // Counting starts afresh with each mover, so after a second start() the number covers the new
    // mover alone.
    changes = 0;
    mover->onChange = [this] { ++changes; };
  }

  SimulatedApps& apps() { return mac->apps(); }
  Rect frameOf(pid_t pid, std::uint32_t number) { return apps().window(pid, number)->frame; }
  WindowMover::Found find(std::uint32_t number) {
    auto found = mover->findWindow(number, std::nullopt);
    EXPECT_TRUE(found.has_value()) << "window " << number;
    return *found;
  }
  // Looks the window up again for each move, as the mover takes the element and app that
  // findWindow() returned, not a number.
  WindowInfo move(std::uint32_t number, DisplayID display, bool fit, std::optional<Uuid> session = {}) {
    auto found = find(number);
    return mover->moveWindow(found.window, found.app, display, fit, session);
  }
  // Writes to a window, or with number 0 to its app's element.
  int writesOf(std::string_view attribute, std::uint32_t number, pid_t pid = safari) {
    // Counts over the whole life of the simulated Mac, so a test that moves a window several times
    // sees the sum of all its moves.
    int count = 0;
    for (const auto& write : apps().writes())
      if (write.attribute == attribute && write.windowNumber == number && write.pid == pid) ++count;
    return count;
  }

  RecordingLog log;
  std::unique_ptr<SimulatedMac> mac;
  std::unique_ptr<AccessibilityAccess> ax;
  std::unique_ptr<DisplayCatalogue> catalogue;
  std::unique_ptr<MovedWindowStore> store;
  std::unique_ptr<LayoutStore> layouts;
  // Declared after everything it is built from, so it is destroyed first and does not outlive the
  // stores and services it was given.
  std::unique_ptr<WindowMover> mover;
  int changes = 0;
};

template <class F>
void expectLinkError(F&& call, LinkError::Code code, const std::string& message) {
  // Passes only when a LinkError with this code and this text is thrown. Other exceptions are not
  // caught here and fail the test through the framework.
  try {
    call();
    ADD_FAILURE() << "no error; expected " << message;
  } catch (const LinkError& error) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
  }
}

TEST(WindowMover, usableAreaOfTheDeviceDisplayIsBelowItsMenuBar) {
  Mac mac({});
  EXPECT_EQ(mac.catalogue->usableFrame(device), deviceUsable);
}

TEST(WindowMover, listsOnlyOrdinaryWindowsOfRegularApps) {
  // A window that reports number 0 could not be asked for later, so it is left out of the list.
  SimulatedWindow noNumber = SimulatedWindow::standard(0, "no number", {0, 0, 100, 100});
  SimulatedWindow unreadable = SimulatedWindow::standard(16, "unreadable", {0, 0, 100, 100});
  // Without a size there is no frame to report, so this window is left out.
  unreadable.sizeReadable = false;
  SimulatedWindow untitled = SimulatedWindow::standard(17, "", {1600, 100, 300, 200});
  // A missing title does not hide a window; it is listed with an empty one.
  untitled.title.reset();
  auto mixed = SimulatedApplication::regular(safari, "com.apple.Safari", "Safari")
                   .withWindow(SimulatedWindow::standard(11, "Start", {100, 80, 800, 600}))
                   .withWindow(SimulatedWindow::standard(12, "Down", {0, 0, 10, 10}).asMinimized())
                   .withWindow(SimulatedWindow::standard(13, "Panel", {0, 0, 10, 10}).withSubrole("AXFloatingWindow"))
                   .withWindow(SimulatedWindow::standard(14, "Bare", {0, 0, 10, 10}).withSubrole(std::nullopt))
                   .withWindow(noNumber)
                   .withWindow(unreadable)
                   .withWindow(untitled);
  // Has neither name nor bundle identifier, so its window is listed under the plain name "App".
  // The window lies on no display and is listed without one.
  SimulatedApplication nameless;
  nameless.pid = 503;
  nameless.windows.push_back(SimulatedWindow::standard(31, "Off screen", {-5000, -5000, 100, 100}));
  auto accessory = SimulatedApplication::regular(504, "com.example.Menu", "Menu")
                       .withPolicy(ActivationPolicy::accessory)
                       .withWindow(SimulatedWindow::standard(41, "Menu", {0, 0, 100, 100}));
  auto ended = SimulatedApplication::regular(505, "com.example.Gone", "Gone")
                   .withWindow(SimulatedWindow::standard(51, "Gone", {0, 0, 100, 100}));
  ended.terminated = true;
  auto unnamed = SimulatedApplication::regular(506, "com.example.Unnamed", "x")
                     .withWindow(SimulatedWindow::standard(61, "Unnamed", {10, 10, 100, 100}));
  // With a bundle identifier but no name, the identifier stands in for the name.
  unnamed.localizedName.reset();
  // Carries the pid of the helper process itself, whose own windows must not be offered for
  // moving.
  auto helper = SimulatedApplication::regular(SimulatedHelperProcess{}.pid, "com.ambrix.helper", "Ambrix Helper")
                    .withWindow(SimulatedWindow::standard(71, "Helper", {10, 10, 100, 100}));
  Mac mac({helper, mixed, std::move(nameless), accessory, ended, unnamed});

  // Four of the eleven windows remain. Window 17 starts at x 1600, beyond the 1512 points of the
  // built-in display, and so counts as being on the device.
  std::vector<WindowInfo> expected{
      {11, "Safari", "com.apple.Safari", "Start", {100, 80, 800, 600}, mainDisplay},
      {17, "Safari", "com.apple.Safari", "", {1600, 100, 300, 200}, device},
      {31, "App", std::nullopt, "Off screen", {-5000, -5000, 100, 100}, std::nullopt},
      {61, "com.example.Unnamed", "com.example.Unnamed", "Unnamed", {10, 10, 100, 100}, mainDisplay},
  };
  EXPECT_EQ(mac.mover->listWindows(), expected);

  // Missing permission is reported as an error, so the caller can tell it from a Mac with no open
  // windows.
  mac.apps().setTrusted(false);
  expectLinkError([&] { mac.mover->listWindows(); }, LinkError::Code::accessibilityDenied, deniedText);
}

TEST(WindowMover, findsWindowsInTheNamedAppOrAllApps) {
  auto safariWithHidden = safariApp().withWindow(SimulatedWindow::standard(12, "Down", {0, 0, 10, 10}).asMinimized());
  Mac mac({safariWithHidden, notesApp()});

  auto found = mac.mover->findWindow(21, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, notes);
  EXPECT_EQ(found->app.processIdentifier, notes);
  EXPECT_EQ(mac.ax->windowNumber(found->window.element), 21u);

  // Finding is not listing: a minimized window is found by its number.
  EXPECT_TRUE(mac.mover->findWindow(12, safari));
  // A running app named by its pid is the only one searched; an unknown pid searches all.
  EXPECT_FALSE(mac.mover->findWindow(21, safari));
  EXPECT_TRUE(mac.mover->findWindow(21, 9999));
  EXPECT_FALSE(mac.mover->findWindow(99, std::nullopt));
}

TEST(WindowMover, placesWindowsByDefaultCentredAtTheTop) {
  struct Case {
    const char* name;
    SimulatedWindow window;
    bool fit;
    Rect expected;
  };
  // Takes sizes in steps of 10 by 20 points. Asked for 1194 by 809 it settles at 1190 by 800, and
  // half of the 4 points left over in width moves it from x 1512 to 1514.
  SimulatedWindow terminal = SimulatedWindow::standard(11, "Shell", {100, 80, 800, 600})
                                 .withSizeLimits(Size{100, 100}, std::nullopt, Size{10, 20});
  // Without fit a window keeps its size and is centred across the area: (1194 - 800) / 2 = 197.
  // For a width of 1400 the same sum gives -103, which is raised to 0, so the window starts at the
  // left edge and runs over the right one.
  Case cases[] = {
      {"narrow, no fit", SimulatedWindow::standard(11, "A", {100, 80, 800, 600}), false,
       {1512 + 197, 25, 800, 600}},
      // The centring offset is never negative.
      {"wider than the area, no fit", SimulatedWindow::standard(11, "A", {0, 0, 1400, 600}), false,
       {1512, 25, 1400, 600}},
      {"fit", SimulatedWindow::standard(11, "A", {100, 80, 800, 600}), true, deviceUsable},
      // Cells leave the width 4 points short: it is asked again and centred on what it took.
      {"fit in cells", terminal, true, {1514, 25, 1190, 800}},
      // No settable size: fitting only moves the window.
      {"fit, fixed size", SimulatedWindow::standard(11, "A", {100, 80, 800, 600}).fixedSize(), true,
       {1512 + 197, 25, 800, 600}},
  };
  // Each case gets a Mac of its own, because a move to the device display remembers a layout and a
  // later fit would use it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac({SimulatedApplication::regular(safari, "com.apple.Safari", "Safari").withWindow(c.window)});
    WindowInfo info = mac.move(11, device, c.fit);
    EXPECT_EQ(mac.frameOf(safari, 11), c.expected);
    // The answer describes the frame the window really took, which for the cell window differs
    // from the one asked for.
    EXPECT_EQ(info, (WindowInfo{11, "Safari", "com.apple.Safari", c.window.title.value_or(""), c.expected, device}));
  }
}

TEST(WindowMover, asksForTheSizeAgainOnlyWhenTheFirstFitFellShort) {
  SimulatedWindow terminal = SimulatedWindow::standard(11, "Shell", {100, 80, 800, 600})
                                 .withSizeLimits(Size{100, 100}, std::nullopt, Size{10, 20});
  Mac cells({SimulatedApplication::regular(safari, "com.apple.Safari", "Safari").withWindow(terminal)});
  cells.move(11, device, true);
  EXPECT_EQ(cells.writesOf(AXAttribute::size, 11), 2);

  Mac plain({safariApp()});
  plain.move(11, device, true);
  EXPECT_EQ(plain.writesOf(AXAttribute::size, 11), 1);
  // A move without fit writes only the position, so the count of size writes stays at 1.
  plain.move(11, mainDisplay, false);
  EXPECT_EQ(plain.writesOf(AXAttribute::size, 11), 1);
}

TEST(WindowMover, refusesGoneDisplaysAndUnmovableWindows) {
  SimulatedWindow unreadable = SimulatedWindow::standard(13, "Unreadable", {0, 0, 100, 100});
  // With no readable position there would be no first frame to record, and the window could not be
  // put back later.
  unreadable.positionReadable = false;
  auto app = safariApp()
                 .withWindow(SimulatedWindow::standard(12, "Pinned", {0, 0, 100, 100}).notMovable())
                 .withWindow(unreadable);
  Mac mac({app});

  expectLinkError([&] { mac.move(11, 77, false); }, LinkError::Code::noSuchDisplay, "That display is gone.");
  for (std::uint32_t number : {12u, 13u})
    expectLinkError([&] { mac.move(number, device, true); }, LinkError::Code::windowNotMovable,
                    "This window cannot be moved.");
  // A refused move leaves nothing behind: no record that a restore would act on, and no change
  // notice.
  EXPECT_TRUE(mac.mover->moved().empty());
  EXPECT_EQ(mac.changes, 0);
  EXPECT_EQ(mac.frameOf(safari, 11), Rect(100, 80, 800, 600));
}

TEST(WindowMover, movingTwiceKeepsTheFirstFrameAndRestoringPutsItBack) {
  Mac mac({safariApp(), notesApp()});
  const Uuid first = Uuid::random(), second = Uuid::random();

  mac.move(11, device, true, first);
  EXPECT_EQ(mac.changes, 1);  // the old record out and the new one in, in one save
  // The record now names the second display, fit and session, but its frame is still the one from
  // before the first move. Taking the current frame here would make a restore put the window back
  // on the device.
  mac.move(11, mainDisplay, false, second);
  EXPECT_EQ(mac.changes, 2);
  mac.move(21, device, false);

  // Moving to the built-in display makes a record like any other move, and the records stand in
  // the order of the latest moves.
  std::vector<MovedWindow> expected{
      {11, safari, "Safari", {100, 80, 800, 600}, mainDisplay, false, second},
      {21, notes, "Notes", {200, 100, 600, 400}, device, false, std::nullopt},
  };
  EXPECT_EQ(mac.mover->moved(), expected);
  EXPECT_EQ(mac.store->load(), expected);
  EXPECT_EQ(mac.mover->movedOn(device), std::vector<MovedWindow>{expected[1]});

  // A new mover (the next start) picks the records up.
  mac.start();
  EXPECT_EQ(mac.mover->moved(), expected);

  // The test passed in picks the records to undo. Window 11 goes back and loses its record, while
  // the one of window 21 stays.
  mac.mover->restore([&](const MovedWindow& m) { return m.sessionID == second; });
  EXPECT_EQ(mac.frameOf(safari, 11), Rect(100, 80, 800, 600));
  EXPECT_EQ(mac.mover->moved(), std::vector<MovedWindow>{expected[1]});
  EXPECT_EQ(mac.changes, 1);

  mac.mover->restore([](const MovedWindow&) { return true; });
  EXPECT_EQ(mac.frameOf(notes, 21), Rect(200, 100, 600, 400));
  EXPECT_TRUE(mac.mover->moved().empty());
  // With the last record gone the store removes its file, so the next start finds nothing to
  // restore.
  EXPECT_FALSE(fs::exists(mac.store->url()));
  EXPECT_EQ(mac.changes, 2);

  // Nothing matches: nothing is saved or announced.
  mac.mover->restore([](const MovedWindow&) { return true; });
  EXPECT_EQ(mac.changes, 2);
}

TEST(WindowMover, everySaveOfAMoveKeepsWhereTheWindowCameFrom) {
  // What the file holds after each save is what the next start finds if the helper is killed
  // right then: a moved window must always have its record, with its first frame.
  Mac mac({safariApp(), notesApp()});
  std::vector<std::vector<MovedWindow>> saved;
  // Takes the place of the counting callback and reads the file inside the notice, which works
  // because the mover saves before it announces the change.
  mac.mover->onChange = [&] { saved.push_back(mac.store->load()); };
  mac.move(21, device, false);
  mac.move(11, device, true);
  mac.move(11, mainDisplay, false);
  mac.move(11, device, true);
  ASSERT_FALSE(saved.empty());
  // Starts at 1 because the first save belongs to the Notes window, when Safari had not been moved
  // and had no record yet.
  for (std::size_t i = 1; i < saved.size(); ++i) {
    const auto& list = saved[i];
    auto safariRecords = std::count_if(list.begin(), list.end(), [](const MovedWindow& m) { return m.windowID == 11; });
    EXPECT_EQ(safariRecords, 1) << "save " << i;
    for (const auto& record : list) {
      if (record.windowID == 11) {
        EXPECT_EQ(record.originalFrame, Rect(100, 80, 800, 600)) << "save " << i;
      }
    }
  }
  EXPECT_EQ(saved.back().size(), 2u);
  EXPECT_EQ(saved.back().back().windowID, 11u);  // the latest move last
  EXPECT_EQ(saved.back().back().displayID, device);
}

TEST(WindowMover, restoreWithoutTrustKeepsRecordsAndVanishedWindowsAreDropped) {
  Mac mac({safariApp(), notesApp()});
  mac.move(11, device, true);
  mac.move(21, device, true);
  // The two moves have been announced already, so the checks below compare with this number.
  const int changes = mac.changes;

  mac.apps().setTrusted(false);
  // Without permission no window can be put back. The records are kept in memory and on disk for a
  // later try, and nothing is announced.
  mac.mover->restore([](const MovedWindow&) { return true; });
  EXPECT_EQ(mac.mover->moved().size(), 2u);
  EXPECT_EQ(mac.store->load().size(), 2u);
  EXPECT_EQ(mac.changes, changes);

  mac.apps().setTrusted(true);
  // A closed window cannot be restored, and keeping its record would make every later restore try
  // again. It is dropped together with the restored Notes record, in a single change.
  mac.apps().closeWindow(safari, 11);
  mac.mover->restore([](const MovedWindow&) { return true; });
  EXPECT_TRUE(mac.mover->moved().empty());
  EXPECT_EQ(mac.changes, changes + 1);
  EXPECT_EQ(mac.frameOf(notes, 21), Rect(200, 100, 600, 400));
}

TEST(WindowMover, switchesTheEnhancedInterfaceOffOnlyWhileMoving) {
  Mac mac({safariApp().withEnhancedUserInterface(true)});
  mac.move(11, device, true);
  // The app ignores frame writes while the attribute is on, so the window moved only if it was off.
  EXPECT_EQ(mac.frameOf(safari, 11), deviceUsable);
  EXPECT_EQ(mac.apps().app(safari)->enhancedUserInterface, true);

  mac.mover->restore([](const MovedWindow&) { return true; });
  EXPECT_EQ(mac.frameOf(safari, 11), Rect(100, 80, 800, 600));
  EXPECT_EQ(mac.apps().app(safari)->enhancedUserInterface, true);
  // Two writes for the move and two for the restore: off before the frame is written, and on again
  // afterwards.
  EXPECT_EQ(mac.writesOf(AXAttribute::enhancedUserInterface, 0), 4);

  // An app that has it off, or does not have it, is left alone.
  Mac plain({safariApp().withEnhancedUserInterface(false), notesApp()});
  // Safari has the attribute switched off and Notes does not have it at all. Switching it on after
  // the move would change how these apps were set up, so neither gets a write.
  plain.move(11, device, true);
  plain.move(21, device, true);
  EXPECT_EQ(plain.writesOf(AXAttribute::enhancedUserInterface, 0, safari), 0);
  EXPECT_EQ(plain.writesOf(AXAttribute::enhancedUserInterface, 0, notes), 0);
}

TEST(WindowMover, remembersLayoutsOnlyOnDeviceDisplays) {
  Mac mac({safariApp()});
  // This move does make a record for restoring, but no layout, as the built-in display is not a
  // device display.
  mac.move(11, mainDisplay, false);
  EXPECT_TRUE(mac.layouts->book().entries.empty());

  mac.move(11, device, false);
  auto layout = mac.layouts->lookup("com.apple.Safari", deviceShape);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->appName, "Safari");
  EXPECT_EQ(layout->shape, deviceShape);
  // The frame is stored relative to the usable area: x is (1709 - 1512) / 1194. The y is 0 because
  // it is measured from below the menu bar, and the height is divided by 809, not by 834.
  EXPECT_DOUBLE_EQ(layout->frame.x, 197.0 / 1194);
  EXPECT_DOUBLE_EQ(layout->frame.y, 0);
  EXPECT_DOUBLE_EQ(layout->frame.width, 800.0 / 1194);
  EXPECT_DOUBLE_EQ(layout->frame.height, 600.0 / 809);
}

TEST(WindowMover, appliesARememberedLayoutWhenFitting) {
  Mac mac({safariApp()});
  // The right half; the width is below the minimum and grows to 200 points.
  mac.layouts->remember("com.apple.Safari", "Safari", deviceShape, {0.5, 0.1, 0.05, 0.5});
  // A width of 0.05 * 1194 is only 59.7 points, which is raised to 200. The assertion makes sure
  // that the minimum really comes into play before the move is compared with it.
  Rect target = targetFrame({0.5, 0.1, 0.05, 0.5}, deviceUsable);
  ASSERT_EQ(target.size.width, 200);

  WindowInfo info = mac.move(11, device, true);
  EXPECT_EQ(mac.frameOf(safari, 11), target);
  EXPECT_EQ(info.frame, target);

  // Without fit the layout is not used.
  mac.move(11, device, false);
  // The window keeps the size it had from the layout and is centred: (1194 - 200) / 2 = 497.
  EXPECT_EQ(mac.frameOf(safari, 11), Rect(Point{1512 + 497, 25}, target.size));
}

TEST(WindowMover, aRememberedFrameIsClampedToTheSizeTheWindowTook) {
  // The window cannot be narrower than 500 points, so it is moved left to stay inside the area.
  auto app = SimulatedApplication::regular(safari, "com.apple.Safari", "Safari")
                 .withWindow(SimulatedWindow::standard(11, "Start", {100, 80, 800, 600})
                                 .withSizeLimits(Size{500, 100}, std::nullopt));
  Mac mac({app});
  // Asks for x 2467.2 and a width of 238.8. With the 500 points the window insists on it would end
  // at 2967.2, past the right edge at 2706, so its x has to come down to 2206.
  mac.layouts->remember("com.apple.Safari", "Safari", deviceShape, {0.8, 0, 0.2, 0.5});
  mac.move(11, device, true);
  EXPECT_EQ(mac.frameOf(safari, 11).size.width, 500);
  EXPECT_EQ(mac.frameOf(safari, 11).maxX(), deviceUsable.maxX());
  // It was asked twice for the size it could not take.
  EXPECT_EQ(mac.writesOf(AXAttribute::size, 11), 2);
}

TEST(WindowMover, bringsTheFrontWindowUnlessTheHelperIsInFront) {
  Mac mac({safariApp(), notesApp()}, notes);
  WindowInfo info = mac.mover->bringFrontmostHere(device, true, std::nullopt);
  EXPECT_EQ(info.id, 21u);
  EXPECT_EQ(mac.frameOf(notes, 21), deviceUsable);

  const std::string noFront = "No window is in front on the Mac.";
  // When the helper itself is in front there is no window of another app to bring, and this counts
  // the same as nothing being in front.
  mac.apps().setFrontmost(mac.mac->platform().workspace->currentProcessIdentifier());
  expectLinkError([&] { mac.mover->bringFrontmostHere(device, true, std::nullopt); },
                  LinkError::Code::noFrontmostWindow, noFront);
  mac.apps().setFrontmost(std::nullopt);
  expectLinkError([&] { mac.mover->bringFrontmostHere(device, true, std::nullopt); },
                  LinkError::Code::noFrontmostWindow, noFront);
  mac.apps().setFrontmost(safari);
  // Safari is still the front app but has no window left, which gives the same error again.
  mac.apps().closeWindow(safari, 11);
  expectLinkError([&] { mac.mover->bringFrontmostHere(device, true, std::nullopt); },
                  LinkError::Code::noFrontmostWindow, noFront);
  // There is still no front window to bring, so this also shows that permission is checked first.
  mac.apps().setTrusted(false);
  expectLinkError([&] { mac.mover->bringFrontmostHere(device, true, std::nullopt); },
                  LinkError::Code::accessibilityDenied, deniedText);
}

TEST(WindowMover, bringsTheUsualWindowsOfAppsWithLayouts) {
  auto safariWindows = SimulatedApplication::regular(safari, "com.apple.Safari", "Safari")
                           .withWindow(SimulatedWindow::standard(10, "Down", {0, 0, 300, 300}).asMinimized())
                           .withWindow(SimulatedWindow::standard(11, "Start", {100, 80, 800, 600}));
  safariWindows.focusedWindow = 10;  // not ordinary: the first ordinary window is the main one
  auto pinned = SimulatedApplication::regular(503, "com.example.Pinned", "Pinned")
                    .withWindow(SimulatedWindow::standard(31, "Pinned", {0, 0, 300, 300}).notMovable());
  Mac mac({safariWindows, notesApp(), pinned});

  // Without layouts no app has a usual window, and the call changes nothing.
  EXPECT_TRUE(mac.mover->bringUsualWindows(device, std::nullopt).empty());
  EXPECT_TRUE(mac.mover->moved().empty());

  // Safari has an entry for this very shape, the pinned app one of the same orientation; Notes
  // has only an upright one, which does not serve a landscape display.
  mac.layouts->remember("com.apple.Safari", "Safari", deviceShape, {0, 0, 0.5, 1});
  mac.layouts->remember("com.example.Pinned", "Pinned", {1366, 1024}, {0, 0, 0.5, 1});
  mac.layouts->remember("com.apple.Notes", "Notes", {834, 1194}, {0, 0, 1, 1});
  const Uuid session = Uuid::random();
  auto moved = mac.mover->bringUsualWindows(device, session);
  // The pinned app has a layout that would serve, but its window cannot be moved. It is left out
  // of the result instead of ending the call with an error, so one such app does not keep the
  // others from being brought.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, 11u);
  // Half of 1194 is 597, at the full usable height of 809. The record says fit is true, since
  // applying a layout is a fitted move.
  EXPECT_EQ(mac.frameOf(safari, 11), Rect(1512, 25, 597, 809));
  EXPECT_EQ(mac.mover->moved(), (std::vector<MovedWindow>{{11, safari, "Safari", {100, 80, 800, 600}, device, true, session}}));

  expectLinkError([&] { mac.mover->bringUsualWindows(77, std::nullopt); }, LinkError::Code::noSuchDisplay,
                  "That display is gone.");
  mac.apps().setTrusted(false);
  expectLinkError([&] { mac.mover->bringUsualWindows(device, std::nullopt); }, LinkError::Code::accessibilityDenied,
                  deniedText);
}

TEST(WindowMover, bringsOneApp) {
  auto empty = SimulatedApplication::regular(503, "com.example.Empty", "Empty");
  Mac mac({safariApp(), notesApp(), empty});
  // Gives the app the mover expects for a pid, which must belong to a running app of this Mac.
  auto appOf = [&](pid_t pid) { return *mac.mac->platform().workspace->runningApplication(pid); };

  // Only when remembered: nothing without a layout.
  EXPECT_EQ(mac.mover->bringAppHere(appOf(safari), device, true, std::nullopt), std::nullopt);
  EXPECT_EQ(mac.frameOf(safari, 11), Rect(100, 80, 800, 600));

  mac.layouts->remember("com.apple.Safari", "Safari", deviceShape, {0, 0, 0.5, 1});
  auto remembered = mac.mover->bringAppHere(appOf(safari), device, true, std::nullopt);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->frame, Rect(1512, 25, 597, 809));

  // Otherwise it is fitted.
  auto fitted = mac.mover->bringAppHere(appOf(notes), device, false, std::nullopt);
  // With the argument false a layout is not required: Notes has none and gets the whole usable
  // area.
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->frame, deviceUsable);

  // This app has neither a layout nor a window. The same state gives an empty result when the
  // argument is true and an error when it is false.
  EXPECT_EQ(mac.mover->bringAppHere(appOf(503), device, true, std::nullopt), std::nullopt);
  expectLinkError([&] { mac.mover->bringAppHere(appOf(503), device, false, std::nullopt); },
                  LinkError::Code::noSuchWindow, "Empty has no open window to bring here.");
  expectLinkError([&] { mac.mover->bringAppHere(appOf(notes), 77, false, std::nullopt); },
                  LinkError::Code::noSuchDisplay, "That display is gone.");
  mac.apps().setTrusted(false);
  expectLinkError([&] { mac.mover->bringAppHere(appOf(notes), device, false, std::nullopt); },
                  LinkError::Code::accessibilityDenied, deniedText);
}

TEST(WindowMover, remembersAWindowThatStayedPutBetweenTwoChecks) {
  Mac mac({safariApp(), notesApp()});
  mac.move(11, device, true);
  mac.move(21, mainDisplay, true);  // not a device display: never a candidate
  // The whole usable area, which the fitted move has just remembered. The later checks tell from
  // it whether settleCheck() has replaced the layout.
  const RelativeFrame fitted{0, 0, 1, 1};
  ASSERT_EQ(mac.layouts->lookup("com.apple.Safari", deviceShape)->frame, fitted);

  // The user puts the window in the left half; it moves a little more before it settles.
  mac.apps().setWindowFrame(safari, 11, {1512, 25, 597, 809});
  // The first check that sees the new frame only notes it. By the second the height has gone from
  // 809 to 600, so the wait begins again and the old layout stays.
  mac.mover->settleCheck();
  mac.apps().setWindowFrame(safari, 11, {1512, 25, 597, 600});
  mac.mover->settleCheck();
  EXPECT_EQ(mac.layouts->lookup("com.apple.Safari", deviceShape)->frame, fitted);

  mac.apps().setWindowFrame(safari, 11, {1512.5, 25, 597, 600.5});  // still within a point
  mac.mover->settleCheck();
  auto layout = mac.layouts->lookup("com.apple.Safari", deviceShape);
  EXPECT_DOUBLE_EQ(layout->frame.width, 597.0 / 1194);
  // The frame found at the last check is stored, 600.5 points high, not the 600 seen before it.
  EXPECT_DOUBLE_EQ(layout->frame.height, 600.5 / 809);
  // Notes was fitted on the built-in display, so there must be no layout for that display's shape.
  EXPECT_FALSE(mac.layouts->lookup("com.apple.Notes", {1512, 982}));

  // A window dragged off the device display is left alone.
  mac.apps().setWindowFrame(safari, 11, {100, 100, 300, 300});
  // Two checks with the same frame would be enough on the device display; here they must not
  // replace its layout.
  mac.mover->settleCheck();
  mac.mover->settleCheck();
  EXPECT_DOUBLE_EQ(mac.layouts->lookup("com.apple.Safari", deviceShape)->frame.width, 597.0 / 1194);
}

TEST(WindowMover, settleCheckWithoutTrustForgetsWhatItSaw) {
  Mac mac({safariApp()});
  mac.move(11, device, true);
  mac.apps().setWindowFrame(safari, 11, {1512, 25, 597, 809});
  mac.mover->settleCheck();
  mac.apps().setTrusted(false);
  // The frame noted at the first check is dropped. If it were kept, the next check would find the
  // same frame and remember it, though the window was out of sight in between.
  mac.mover->settleCheck();
  mac.apps().setTrusted(true);
  mac.mover->settleCheck();  // a first sighting again
  EXPECT_EQ(mac.layouts->lookup("com.apple.Safari", deviceShape)->frame, (RelativeFrame{0, 0, 1, 1}));
  // The second sighting since permission came back, so the left half is remembered now: 597 / 1194
  // = 0.5.
  mac.mover->settleCheck();
  EXPECT_DOUBLE_EQ(mac.layouts->lookup("com.apple.Safari", deviceShape)->frame.width, 0.5);
}

TEST(WindowMover, restoringRemembersWhereTheWindowWasOnTheDevice) {
  Mac mac({safariApp()});
  mac.move(11, device, true);
  mac.apps().setWindowFrame(safari, 11, {1512, 25, 597, 809});
  // No settleCheck() has seen the new frame, so restoring must read and remember it before putting
  // the window back. Afterwards the place on the device would be lost.
  mac.mover->restore([](const MovedWindow&) { return true; });
  EXPECT_DOUBLE_EQ(mac.layouts->lookup("com.apple.Safari", deviceShape)->frame.width, 0.5);
  EXPECT_EQ(mac.frameOf(safari, 11), Rect(100, 80, 800, 600));
}

TEST(WindowMover, listsLayoutsWithRunningAppsAndTheDisplaysShape) {
  Mac mac({safariApp()});
  mac.layouts->remember("com.apple.Safari", "Safari", deviceShape, {0, 0, 1, 1});
  mac.layouts->remember("com.apple.Notes", "Notes", {834, 1194}, {0, 0, 1, 1});

  // Without a display there is no shape to compare, and both layouts count as fitting. Notes comes
  // first although it was remembered last, so the order is not that of remembering.
  EXPECT_EQ(mac.mover->listLayouts(std::nullopt),
            (std::vector<LayoutSummary>{{"com.apple.Notes", "Notes", false, true},
                                        {"com.apple.Safari", "Safari", true, true}}));
  // The upright Notes layout does not serve this landscape display, but it is still listed and
  // only marked as not fitting.
  EXPECT_EQ(mac.mover->listLayouts(device),
            (std::vector<LayoutSummary>{{"com.apple.Notes", "Notes", false, false},
                                        {"com.apple.Safari", "Safari", true, true}}));
  // No layout fits a display that is gone.
  EXPECT_EQ(mac.mover->listLayouts(77),
            (std::vector<LayoutSummary>{{"com.apple.Notes", "Notes", false, false},
                                        {"com.apple.Safari", "Safari", true, false}}));
}

}  // namespace
}  // namespace ambrix
