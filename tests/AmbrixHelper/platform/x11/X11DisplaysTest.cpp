/*
 * Runs X11Displays, alone and under VirtualDisplays, against a live X server with RandR. Tests act
 * through `session` and compare what the class reports with what the server says over `raw`, while
 * `xrandr` commands play the part of other programs. The server is the shared state: an output
 * left lit, a mode or a root property outlives the object that made it, so tests undo what they
 * set up outside the class. They count on DUMMY0 being the main output, 1920x1080 at the origin,
 * and several need a dark spare output too. Callbacks and coroutines run only while the test
 * thread pumps its io_context.
 */
#include "AmbrixHelper/platform/x11/X11Displays.hpp"

#include "AmbrixHelper/displays/VirtualDisplays.hpp"
#include "X11TestDesktop.hpp"

#include <X11/extensions/Xrandr.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace ambrix::x11 {
namespace {

// One output as the test's own connection sees it.
struct SeenOutput {
  RROutput id = 0;
  std::string name;
  bool lit = false;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  std::vector<std::string> modeNames;
  std::vector<std::uint8_t> edid;
};

class X11DisplaysTest : public testing::X11Test {
 protected:
  // Takes a fresh snapshot on each call, so a SeenOutput kept from earlier does not follow later
  // changes. The "Current" request returns the configuration the server already holds, without
  // probing the hardware again.
  std::vector<SeenOutput> outputs() {
    std::vector<SeenOutput> seen;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(raw, root());
    for (int i = 0; i < resources->noutput; ++i) {
      XRROutputInfo* info = XRRGetOutputInfo(raw, resources, resources->outputs[i]);
      SeenOutput output;
      output.id = resources->outputs[i];
      output.name = info->name;
      // An output without a CRTC shows nothing: it keeps lit = false and a zero rectangle, but is
      // still listed with its modes and EDID.
      if (info->crtc) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(raw, resources, info->crtc);
        output.lit = crtc->mode != None;
        output.x = crtc->x;
        output.y = crtc->y;
        output.width = crtc->width;
        output.height = crtc->height;
        XRRFreeCrtcInfo(crtc);
      }
      // The output lists its modes by ID only; the names are in the screen resources, so the two
      // lists are joined on the ID.
      for (int m = 0; m < info->nmode; ++m)
        for (int k = 0; k < resources->nmode; ++k)
          if (resources->modes[k].id == info->modes[m]) output.modeNames.emplace_back(resources->modes[k].name);
      // Stays null when the output has no such property, which leaves `edid` empty.
      unsigned char* data = nullptr;
      int format = 0;
      unsigned long count = 0, after = 0;
      Atom type = None;
      // The length of 64 is in 32-bit units, so up to 256 bytes are read. `count` is in items of
      // the property's format, which for an EDID is 8 bits, so it can serve as a byte count below.
      if (XRRGetOutputProperty(raw, output.id, atom("EDID"), 0, 64, False, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
          data)
        output.edid.assign(data, data + count);
      // Xlib may hand back a buffer even for an empty property, so it is freed whenever it is set,
      // not only when bytes were copied.
      if (data) XFree(data);
      XRRFreeOutputInfo(info);
      seen.push_back(std::move(output));
    }
    XRRFreeScreenResources(resources);
    return seen;
  }
  std::optional<SeenOutput> output(RROutput id) {
    for (auto& o : outputs())
      if (o.id == id) return o;
    return std::nullopt;
  }
  // Asks the server for the root window's size. Xlib's own DisplayWidth would give the value
  // cached on this connection, which does not follow a RandR resize unless the client updates it.
  int screenWidth() {
    XSync(raw, False);
    Window r;
    int x, y;
    unsigned w, h, b, d;
    XGetGeometry(raw, root(), &r, &x, &y, &w, &h, &b, &d);
    return static_cast<int>(w);
  }

  // Runs a coroutine to its end on the calling thread and returns its result; an exception from
  // the task is thrown again by get(). There is no time limit, so the task must finish by itself.
  template <class T>
  T await(asio::io_context& context, asio::awaitable<T> task) {
    auto future = asio::co_spawn(context, std::move(task), asio::use_future);
    // A context that ran out of work in an earlier await stays stopped, and would run nothing for
    // this task without the restart.
    context.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) context.run_one_for(std::chrono::milliseconds(10));
    return future.get();
  }
};

TEST_F(X11DisplaysTest, TheLitOutputsAreDescribedInGlobalPoints) {
  X11Displays displays(session);
  const std::vector<SeenOutput> seen = outputs();
  const auto lit = std::count_if(seen.begin(), seen.end(), [](const SeenOutput& o) { return o.lit; });
  std::uint32_t count = 0;
  // The empty list has no room for IDs, so only the count is asked for.
  ASSERT_EQ(displays.getActiveDisplayList({}, count), DisplayResult::success);
  EXPECT_EQ(count, static_cast<std::uint32_t>(lit));
  const DisplayID main = displays.mainDisplayID();
  const auto dummy0 = std::find_if(seen.begin(), seen.end(), [](const SeenOutput& o) { return o.name == "DUMMY0"; });
  ASSERT_NE(dummy0, seen.end());
  EXPECT_EQ(main, dummy0->id);
  EXPECT_TRUE(displays.displayIsMain(main));
  EXPECT_EQ(displays.displayBounds(main), Rect(0, 0, 1920, 1080));
  // An ID that names no output gives an empty rectangle, not an error.
  EXPECT_EQ(displays.displayBounds(12345), Rect());
  EXPECT_EQ(displays.copyDisplayMode(main)->pixelWidth, 1920u);
  EXPECT_EQ(displays.displayVendorNumber(main), 0u);  // the dummy output has no EDID
  EXPECT_EQ(displays.displayMirrorsDisplay(main), 0u);
  const auto modes = displays.copyAllDisplayModes(main, true);
  EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [](const DisplayMode& m) {
    return m.width == 1920 && m.height == 1080 && m.pixelWidth == 1920;
  }));
  const std::vector<ScreenInfo> screens = displays.screens();
  ASSERT_FALSE(screens.empty());
  EXPECT_EQ(screens.front().screenNumber, main);
  EXPECT_EQ(screens.front().frame, Rect(0, 0, 1920, 1080));
  EXPECT_EQ(screens.front().localizedName, "DUMMY0");
  EXPECT_DOUBLE_EQ(displays.pixelsPerPoint(), 1.0);
}

TEST_F(X11DisplaysTest, ADeviceDisplayIsASpareOutputLitRightOfTheOthersAndRemovedWithItsMode) {
  X11Displays displays(session);
  asio::io_context context;
  // One X11Displays fills both of the first two roles. The millisecond timings keep the waits in
  // this test short.
  VirtualDisplays virtualDisplays(displays, displays, context.get_executor(),
                                  VirtualDisplaysTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                                        std::chrono::milliseconds(10)});
  std::vector<std::string> trace;
  virtualDisplays.trace = [&](const std::string& line) { trace.push_back(line); };
  // Taken before the display exists, because this width is where its left edge must land: on a
  // 1920 wide screen it starts at x = 1920 and the screen grows to 1920 + 1194 = 3114.
  const int widthBefore = screenWidth();
  ASSERT_TRUE(virtualDisplays.isAvailable());

  // A scale of 2 is asked for, but the desktop is at 1x, so the output is lit at 1194x834 pixels
  // and not at 2388x1668.
  const DisplayID id = await(context, virtualDisplays.create(1194, 834, 2));
  auto lit = output(id);
  ASSERT_TRUE(lit);
  EXPECT_TRUE(lit->lit);
  EXPECT_EQ(lit->width, 1194u);
  EXPECT_EQ(lit->height, 834u);
  EXPECT_EQ(lit->x, widthBefore);  // right of everything, never left: the desktop's origin stays
  EXPECT_EQ(lit->y, 0);
  EXPECT_EQ(screenWidth(), widthBefore + 1194);
  // 128 bytes is a single EDID block without extensions.
  ASSERT_EQ(lit->edid.size(), 128u);
  EXPECT_EQ(displays.displayVendorNumber(id), 0xF0F0u);
  EXPECT_EQ(displays.displayModelNumber(id), 0x5054u);
  EXPECT_EQ(lit->edid[12], 1);  // the first display's serial
  EXPECT_EQ(displays.displayBounds(id), Rect(widthBefore, 0, 1194, 834));
  EXPECT_EQ(displays.displayBounds(displays.mainDisplayID()), Rect(0, 0, 1920, 1080));
  // A 1x desktop is not waited on for a 2x mode that cannot come.
  EXPECT_TRUE(std::none_of(trace.begin(), trace.end(),
                           [](const std::string& l) { return l.find("no usable 2x mode") != std::string::npos; }));
  bool namedAmbrix = false;
  // Both halves must hold for the same screen: the name on another output does not count.
  for (const auto& screen : displays.screens()) namedAmbrix |= screen.screenNumber == id && screen.localizedName == "Ambrix";
  EXPECT_TRUE(namedAmbrix);

  await(context, virtualDisplays.remove(id));
  // Removal darkens the output but does not destroy it: its ID must still be found, without the
  // mode and EDID that creation gave it.
  auto off = output(id);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->lit);
  EXPECT_TRUE(std::none_of(off->modeNames.begin(), off->modeNames.end(),
                           [](const std::string& n) { return n.rfind("Ambrix", 0) == 0; }));
  EXPECT_TRUE(off->edid.empty());
  EXPECT_EQ(screenWidth(), widthBefore);
}

TEST_F(X11DisplaysTest, OriginsLeftOfOrAboveTheMainDisplayAreRefused) {
  X11Displays displays(session);
  auto descriptor = displays.makeDescriptor();
  auto display = displays.makeDisplay(*descriptor);
  ASSERT_TRUE(display);
  ASSERT_TRUE(display->applySettings({0, {{800, 600, 60}}}));
  const DisplayID id = display->displayID();
  DisplayConfiguration configuration = 0;
  ASSERT_EQ(displays.beginConfiguration(configuration), DisplayResult::success);
  // The main display sits at (0, 0), so a negative coordinate on either axis is refused. The
  // refusal does not spoil the open configuration, which still completes below with the main
  // display unmoved.
  EXPECT_EQ(displays.configureDisplayOrigin(configuration, id, -800, 0), DisplayResult::illegalArgument);
  EXPECT_EQ(displays.configureDisplayOrigin(configuration, id, 0, -1), DisplayResult::illegalArgument);
  EXPECT_EQ(displays.completeConfiguration(configuration, ConfigureOption::forSession), DisplayResult::success);
  EXPECT_EQ(displays.displayBounds(displays.mainDisplayID()), Rect(0, 0, 1920, 1080));
  // Elsewhere to the right is fine.
  const Rect before = displays.displayBounds(id);
  ASSERT_EQ(displays.beginConfiguration(configuration), DisplayResult::success);
  // A gap between displays is allowed: with the display at x = 1920, this moves it to (2020, 50).
  EXPECT_EQ(displays.configureDisplayOrigin(configuration, id, int(before.minX()) + 100, 50), DisplayResult::success);
  EXPECT_EQ(displays.completeConfiguration(configuration, ConfigureOption::forSession), DisplayResult::success);
  EXPECT_EQ(displays.displayBounds(id), Rect(before.minX() + 100, 50, 800, 600));
}

TEST_F(X11DisplaysTest, AnOutputTurnedOffByOthersEndsItsDisplayOnce) {
  X11Displays displays(session);
  asio::io_context context;
  // Without the guard an idle context would stop, and each later run_for would return at once
  // without running the handler.
  auto work = asio::make_work_guard(context);
  std::vector<DisplayID> ended;
  auto descriptor = displays.makeDescriptor();
  // `ended` is read without a lock, which relies on the handler running through this context, on
  // the test's thread.
  descriptor->dispatchQueue = context.get_executor();
  descriptor->terminationHandler = [&](DisplayID id) { ended.push_back(id); };
  auto display = displays.makeDisplay(*descriptor);
  ASSERT_TRUE(display);
  ASSERT_TRUE(display->applySettings({0, {{640, 600, 60}}}));
  auto lit = output(display->displayID());
  ASSERT_TRUE(lit && lit->lit);
  ASSERT_EQ(run("xrandr --output " + lit->name + " --off"), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (ended.empty() && std::chrono::steady_clock::now() < end) context.run_for(std::chrono::milliseconds(10));
  // Keeps pumping after the first call so that a second one would be caught; the comparison below
  // accepts exactly one entry.
  context.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ended, std::vector<DisplayID>{display->displayID()});
}

// An output lit and marked by a helper whose pid is `owner`: a run that died leaves it so.
TEST_F(X11DisplaysTest, OutputsThatAnEndedRunLeftLitAreTurnedOffAtStart) {
  pid_t gone = fork();
  // _exit skips the exit handlers and stream buffers that the child copied from the test process.
  if (gone == 0) _exit(0);
  // Until it is reaped, the ended child is a zombie and its pid still has a /proc entry.
  waitpid(gone, nullptr, 0);
  // After a crash the pid may go to another program: that run has ended all the same.
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Ends the sleeping child however the test leaves, including an early return from a failed
  // ASSERT.
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaped{other};
  auto program = [](pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  };
  // Between fork and exec the child still bears this test program's name, which would make it look
  // like a running helper. The wait is at most about 200 × 10 ms = 2 s.
  for (int tries = 0; tries < 200 && program(other) != "sleep"; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(program(other), "sleep");

  struct Case {
    const char* what;
    pid_t owner;
    bool turnedOff;
  };
  // This process stands for a helper that still runs: the same program.
  for (const Case& c : {Case{"an ended run", gone, true}, Case{"a pid now another program's", other, true},
                        Case{"a helper still running", getpid(), false}}) {
    SCOPED_TRACE(c.what);
    const std::vector<SeenOutput> seen = outputs();
    // Looked up anew for each case, since the case before has lit and darkened an output.
    auto spare = std::find_if(seen.begin(), seen.end(), [](const SeenOutput& o) { return !o.lit && o.name != "DUMMY0"; });
    ASSERT_NE(spare, seen.end());
    const RROutput left = spare->id;
    // The timings give 60 Hz: 32.508 MHz / (860 × 630) = 60. Placed right of DUMMY0, the output
    // widens the screen to 1920 + 700 = 2620.
    ASSERT_EQ(run("xrandr --newmode AmbrixLeft700x600 32.508 700 748 780 860 600 603 608 630 && xrandr --addmode " +
                  spare->name + " AmbrixLeft700x600 && xrandr --output " + spare->name +
                  " --mode AmbrixLeft700x600 --right-of DUMMY0"),
              0);
    // Xlib takes 32-bit property data as an array of longs, even where a long has 64 bits, so the
    // pid is widened before its address is passed.
    const unsigned long owner = static_cast<unsigned long>(c.owner);
    XRRChangeOutputProperty(raw, left, atom(X11Displays::ownerProperty), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&owner), 1);
    // Sends the buffered property change and waits until the server has handled it, so the mark is
    // in place before the next X11Displays looks.
    XSync(raw, False);
    ASSERT_TRUE(output(left)->lit);
    {
      // The cleanup is part of construction: no other call is made before the count is read. The
      // object is gone again before the outputs are checked.
      X11Displays next(session);
      EXPECT_EQ(next.leftoverOutputsTurnedOff(), c.turnedOff ? 1 : 0);
    }
    if (!c.turnedOff) {
      EXPECT_TRUE(output(left)->lit);
      // An output that was rightly kept is undone by hand for later tests. The order matters: the
      // server refuses to drop a mode from an output showing it, or to destroy one still attached
      // to an output.
      XRRDeleteOutputProperty(raw, left, atom(X11Displays::ownerProperty));
      ASSERT_EQ(run("xrandr --output " + spare->name + " --off && xrandr --delmode " + spare->name +
                    " AmbrixLeft700x600 && xrandr --rmmode AmbrixLeft700x600 && xrandr --fb 1920x1080"),
                0);
      continue;
    }
    EXPECT_FALSE(output(left)->lit);
    const auto modes = output(left)->modeNames;
    EXPECT_EQ(std::find(modes.begin(), modes.end(), "AmbrixLeft700x600"), modes.end());
    EXPECT_EQ(screenWidth(), 1920);
  }
}

TEST_F(X11DisplaysTest, ScreenChangesReachTheObserversQueueUntilTheObservationEnds) {
  X11Displays displays(session);
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  int changes = 0;
  auto observation = displays.observeScreenChanges(context.get_executor(), [&] { ++changes; });
  {
    auto display = displays.makeDisplay(*displays.makeDescriptor());
    ASSERT_TRUE(display->applySettings({0, {{640, 640, 60}}}));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (changes == 0 && std::chrono::steady_clock::now() < end) context.run_for(std::chrono::milliseconds(10));
    // Lighting one output can raise several change events, so the number is left open.
    EXPECT_GT(changes, 0);
  }
  // The display has just gone out of scope, so notices of its removal may still be waiting.
  // Nothing is pumped between the reset and the reading of `seen`, so a late notice that still got
  // through would show in the final comparison.
  observation.reset();
  const int seen = changes;
  context.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(changes, seen);
}

TEST_F(X11DisplaysTest, OutputsSharingAPictureMirrorTheMainOne) {
  X11Displays displays(session);
  const std::vector<SeenOutput> seen = outputs();
  auto spare = std::find_if(seen.begin(), seen.end(), [](const SeenOutput& o) { return !o.lit && o.name != "DUMMY0"; });
  ASSERT_NE(spare, seen.end());
  ASSERT_EQ(run("xrandr --addmode " + spare->name + " 1920x1080 && xrandr --output " + spare->name +
                " --mode 1920x1080 --same-as DUMMY0"),
            0);
  XSync(raw, False);
  // The change came from another client, so `displays` may learn of it a little later; hence the
  // polling.
  EXPECT_TRUE(eventually([&] { return displays.displayMirrorsDisplay(spare->id) == displays.mainDisplayID(); }));
  // Mirroring goes one way: the main display shares the same rectangle but is not said to mirror
  // the spare.
  EXPECT_EQ(displays.displayMirrorsDisplay(displays.mainDisplayID()), 0u);
  run("xrandr --output " + spare->name + " --off");
}

TEST_F(X11DisplaysTest, AnOutputTheServerCannotLightLeavesNothingBehind) {
  X11Displays displays(session);
  const int widthBefore = screenWidth();
  const auto litBefore = outputs();
  {
    auto display = displays.makeDisplay(*displays.makeDescriptor());
    // Making the object succeeds; lighting is what fails, in applySettings.
    ASSERT_TRUE(display);
    // Wider than the largest framebuffer the server allows: the step that grows it fails.
    EXPECT_FALSE(display->applySettings({0, {{40000, 600, 60}}}));
  }
  EXPECT_EQ(screenWidth(), widthBefore);
  for (const auto& o : outputs()) {
    // The mode name carries the requested size, so this finds a mode left attached to an output
    // after the failed attempt.
    EXPECT_EQ(std::find(o.modeNames.begin(), o.modeNames.end(), "Ambrix40000x600"), o.modeNames.end()) << o.name;
    const auto before = std::find_if(litBefore.begin(), litBefore.end(), [&](const SeenOutput& b) { return b.id == o.id; });
    EXPECT_EQ(o.lit, before->lit) << o.name;
  }
  // The failed display has released its output, which can be taken again.
  EXPECT_TRUE(displays.hasSpareOutput());
}

TEST_F(X11DisplaysTest, TheDesktopScaleComesFromXftDpiAndDisplaysAreMadeAtIt) {
  X11Displays displays(session);
  // 96 dpi is 1x, so 192 means 192 / 96 = 2 pixels per point.
  const std::string resources = "Xft.dpi:\t192\n";
  XChangeProperty(raw, root(), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XSync(raw, False);
  // Removes the property even when an ASSERT returns early, so later tests do not run at 2x.
  // `display` is declared after this guard and is therefore destroyed first, while the scale is
  // still 2.
  struct Restore {
    Display* raw;
    ~Restore() {
      XDeleteProperty(raw, DefaultRootWindow(raw), XA_RESOURCE_MANAGER);
      XSync(raw, False);
    }
  } restore{raw};
  ASSERT_TRUE(eventually([&] { return displays.pixelsPerPoint() == 2.0; }));
  // Bounds are in points: 1920 / 2 = 960 and 1080 / 2 = 540.
  EXPECT_EQ(displays.displayBounds(displays.mainDisplayID()), Rect(0, 0, 960, 540));
  auto display = displays.makeDisplay(*displays.makeDescriptor());
  ASSERT_TRUE(display->applySettings({1, {{640, 400, 60}}}));
  const auto lit = output(display->displayID());
  EXPECT_EQ(lit->width, 1280u);
  EXPECT_EQ(lit->height, 800u);
  // The display starts at pixel 1920, which is point 960, and its 1280x800 pixels are 640x400
  // points.
  EXPECT_EQ(displays.displayBounds(display->displayID()), Rect(960, 0, 640, 400));
  // What the 2x mode check looks for.
  const auto modes = displays.copyAllDisplayModes(display->displayID(), true);
  EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [](const DisplayMode& m) {
    return m.width == 640 && m.height == 400 && m.pixelWidth == 1280;
  }));
}

}  // namespace
}  // namespace ambrix::x11
