// The dock of running apps over a simulated Mac: which apps are listed and how, icons served
// within the key and byte limits and drawn only once, the bundle check that keeps a reused
// process ID from reaching another app, and activating, hiding and quitting.

#include <gtest/gtest.h>

#include <png.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>

#include "AmbrixHelper/applications/IconDrawing.hpp"
#include "AmbrixHelper/applications/RunningApps.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "link/records/LinkError.hpp"

namespace ambrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The members must stay in this order: `mac` is built first because `ax` and `apps` are made from
// its platform, and it is destroyed last, after `apps`, which was given its workspace.
struct Fixture {
  // The builder comes in by non-const reference, so the chained calls in the tests end in a
  // reference to a temporary that dies with the full expression. That is enough because build()
  // runs here and the builder isn't kept. The drawer defaults to the real one; tests pass their
  // own to count, size or fail the drawings.
  explicit Fixture(SimulatedMac::Builder& builder, RunningApps::IconDrawer drawer = &RunningApps::drawIcon)
      : mac(builder.build()),
        ax(mac->platform().accessibility),
        apps(*mac->platform().workspace, ax, std::move(drawer)) {}
  SimulatedApps& sim() const { return mac->apps(); }

  std::unique_ptr<SimulatedMac> mac;
  AccessibilityAccess ax;
  RunningApps apps;
};

// The defaults behind this matter to the tests: an app named "Tool" gets the bundle path
// /Applications/Tool.app and an executable inside it at Contents/MacOS/Tool, and the expected icon
// keys are spelled from those paths.
SimulatedApplication app(pid_t pid, std::string bundleID, std::string name) {
  return SimulatedApplication::regular(pid, std::move(bundleID), std::move(name));
}

// Clears only the identifier. The bundle and executable paths stay, so the icon key falls back to
// a path unless a test resets those as well.
SimulatedApplication withoutBundle(SimulatedApplication a) {
  a.bundleIdentifier.reset();
  return a;
}

// Keeps the order of the icons, so comparing the result checks the order of the reply as well as
// its contents.
std::vector<std::string> keysOf(const std::vector<AppIcon>& icons) {
  std::vector<std::string> keys;
  for (const auto& icon : icons) keys.push_back(icon.iconKey);
  return keys;
}

// The PNG decoded as 8-bit RGBA; an invalid image when it is not a PNG.
RGBAImage decodePng(const Bytes& data) {
  png_image png{};
  // libpng's simplified reader rejects a png_image whose version isn't set, so this comes before
  // the first read call.
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return {};
  // Reading the header fills in the file's own format; overwriting it afterwards asks for
  // conversion to four 8-bit channels. PNG_IMAGE_SIZE depends on the format, so the buffer may be
  // sized only after this.
  png.format = PNG_FORMAT_RGBA;
  RGBAImage image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means rows packed without padding, which is the layout pixelAt() relies on.
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return {};
  return image;
}

// Expects a valid image with x and y inside it; nothing is checked. In a 64 pixel wide image, (40,
// 63) starts at byte (63 * 64 + 40) * 4 = 16288. The channels are widened to int so that they
// compare directly with plain number literals.
std::array<int, 4> pixelAt(const RGBAImage& image, int x, int y) {
  const auto* p = &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                 static_cast<std::size_t>(x)) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Both the code and the exact wording are checked, since the message is part of the expected
// behaviour. An exception of another type isn't caught here and fails the test that made the call.
void expectLinkError(const std::function<void()>& call, LinkError::Code code, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected LinkError " << message;
  } catch (const LinkError& error) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
  }
}

// Runs the coroutine on a fresh loop to its end; rethrows what it threw.
void runToEnd(asio::io_context& loop, asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  // The completion handler only stores the exception, so loop.run() can finish its other work
  // before the exception is rethrown to the test.
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // Returns once the loop has no work left, which includes timers the test started itself, not
  // just this coroutine.
  loop.run();
  // A fatal assertion leaves only this helper, so the calling test would carry on after the
  // failure.
  ASSERT_TRUE(done);
  if (failure) std::rethrow_exception(failure);
}

TEST(RunningApps, listsRegularAppsWithFinderFirst) {
  SimulatedApplication helperItself = app(90, "com.ambrix.helper", "Ambrix Helper");  // listed as regular here
  SimulatedApplication gone = app(503, "com.example.Gone", "Gone");
  gone.terminated = true;
  SimulatedApplication pathOnly = withoutBundle(app(505, "", "Tool"));
  SimulatedApplication executableOnly = withoutBundle(app(506, "", "Daemon"));
  executableOnly.bundlePath.reset();
  // With name, identifier and both paths gone, only the process ID is left to build a key from,
  // and the name falls back to a fixed word.
  SimulatedApplication bare = withoutBundle(app(507, "", ""));
  bare.localizedName.reset();
  bare.bundlePath.reset();
  bare.executablePath.reset();
  SimulatedApplication unnamed = app(508, "org.example.Unnamed", "");
  unnamed.localizedName.reset();
  SimulatedApplication safari = app(501, "com.apple.Safari", "Safari");
  safari.hidden = true;

  // Finder is registered fifth, so its first place in the result can't come from the system's
  // order. The other listed apps are expected in the order given here.
  Fixture f(SimulatedMac::Builder()
                .app(helperItself)
                .app(safari)
                .app(app(502, "com.example.MenuExtra", "Extra").withPolicy(ActivationPolicy::accessory))
                .app(gone)
                .app(app(504, "com.apple.finder", "Finder"))
                .app(pathOnly)
                .app(executableOnly)
                .app(bare)
                .app(unnamed)
                .frontmost(505));

  // The rows show both fallbacks. The key is the bundle identifier, then the bundle path, then the
  // executable path, then the process ID. The name is the localized name, then the bundle
  // identifier, then "App". The helper itself, the accessory app and the terminated app are
  // absent.
  const std::vector<MacApp> expected{
      {504, "Finder", "com.apple.finder", "com.apple.finder", false, false},
      {501, "Safari", "com.apple.Safari", "com.apple.Safari", false, true},
      {505, "Tool", std::nullopt, "path:/Applications/Tool.app", true, false},
      {506, "Daemon", std::nullopt, "path:/Applications/Daemon.app/Contents/MacOS/Daemon", false, false},
      {507, "App", std::nullopt, "pid:507", false, false},
      {508, "org.example.Unnamed", "org.example.Unnamed", "org.example.Unnamed", false, false},
  };
  EXPECT_EQ(f.apps.listApps(), expected);

  // With no frontmost app at all, no entry may claim to be it.
  f.sim().setFrontmost(std::nullopt);
  for (const auto& entry : f.apps.listApps()) EXPECT_FALSE(entry.isFrontmost) << entry.name;
}

TEST(RunningApps, servesTheFirst24KeysInTheSystemsOrderAndDrawsEachOnce) {
  SimulatedMac::Builder builder;
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) {
    const std::string id = "com.example.App" + std::to_string(i);
    builder.app(app(600 + i, id, "App " + std::to_string(i)).withIcon(solidIcon(8, 10, static_cast<std::uint8_t>(i), 200)));
    keys.insert(keys.begin(), id);  // asked for in the reverse of the system's order
  }
  // It shares its key with process 629, so the key must still yield one icon and one drawing.
  builder.app(app(700, "com.example.App29", "App 29 helper"));  // a second process of one app
  int draws = 0;
  Fixture f(builder, [&](const RGBAImage& image) {
    ++draws;
    return RunningApps::drawIcon(image);
  });

  // Keys 29 … 6 are the first 24 asked for; the duplicate and the stranger change nothing.
  std::vector<std::string> request = keys;
  // After both insertions the request begins App29, App29, NotRunning, App28. The duplicate and
  // the stranger use up two of the 24 places, so the first 24 entries reach down to App8, which
  // makes 22 different running apps.
  request.insert(request.begin() + 1, "com.example.App29");
  request.insert(request.begin() + 2, "com.example.NotRunning");
  std::vector<std::string> expected;
  // Counting upwards puts the expected keys in the system's order, the reverse of the order in
  // which they were asked for.
  for (int i = 0; i < 30; ++i)
    if (std::find(request.begin(), request.begin() + 24, "com.example.App" + std::to_string(i)) != request.begin() + 24)
      expected.push_back("com.example.App" + std::to_string(i));
  ASSERT_EQ(expected.size(), 22u);

  const auto first = f.apps.iconsFor(request);
  EXPECT_EQ(keysOf(first), expected);
  // The limit applies before drawing: the eight apps beyond it cost no drawing and aren't kept.
  EXPECT_EQ(draws, 22);
  EXPECT_EQ(f.apps.icons().size(), 22u);

  // Asked again, the icons come from what was drawn; the new ones are drawn once more each.
  const auto again = f.apps.iconsFor(keys);
  // Without the two extra entries the first 24 keys are App29 down to App6. 22 of them are already
  // drawn, so only App7 and App6 add to the count: 22 + 2 = 24.
  EXPECT_EQ(draws, 24);
  ASSERT_EQ(again.size(), 24u);
  EXPECT_EQ(again.back(), first.back());  // the same data as before
}

// The running total must stay strictly below 512,000 bytes. "a" takes 300,000; "b" would bring it
// to 512,000 and is skipped; "c" brings it to 511,000; "d" would reach 512,000 again and is
// skipped. An icon that doesn't fit doesn't end the search, or "c" would be missing.
TEST(RunningApps, replyStaysBelowTheByteLimitSkippingOnlyTheIconsThatDoNotFit) {
  // The drawer makes an icon's data as many kilobytes as its image is wide.
  auto sized = [](const RGBAImage& image) { return Bytes(static_cast<std::size_t>(image.width) * 1000, 0x5A); };
  Fixture f(SimulatedMac::Builder()
                .app(app(601, "a", "A").withIcon(solidIcon(300, 1, 2, 3)))
                .app(app(602, "b", "B").withIcon(solidIcon(212, 1, 2, 3)))   // would make exactly 512,000
                .app(app(603, "c", "C").withIcon(solidIcon(211, 1, 2, 3)))   // 511,000 in all: fits
                .app(app(604, "d", "D").withIcon(solidIcon(1, 1, 2, 3))),    // 512,000 again: left out
            sized);

  const auto icons = f.apps.iconsFor({"a", "b", "c", "d"});
  EXPECT_EQ(keysOf(icons), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(f.apps.icons().size(), 4u);  // left out of the reply, yet drawn and kept

  // Together these are only 213,000 bytes, so icons left out of one reply can be had by asking for
  // them in another.
  EXPECT_EQ(keysOf(f.apps.iconsFor({"b", "d"})), (std::vector<std::string>{"b", "d"}));
}

// "own" carries its icon, while the next two have none and get theirs from the file icon of the
// bundle path or, without a bundle, of the executable. "Ghost" has no source at all, and "broken"
// has an image without pixels that can't be drawn.
TEST(RunningApps, iconsComeFromTheAppOrItsFilesAndFailedDrawingsAreNotKept) {
  SimulatedApplication fromBundle = withoutBundle(app(611, "", "Bundled"));
  SimulatedApplication fromExecutable = withoutBundle(app(612, "", "Bare"));
  fromExecutable.bundlePath.reset();
  SimulatedApplication noImage = withoutBundle(app(613, "", "Ghost"));
  noImage.bundlePath.reset();
  noImage.executablePath.reset();
  Fixture f(SimulatedMac::Builder()
                .app(app(610, "own", "Own").withIcon(solidIcon(128, 0, 200, 0)))
                .app(fromBundle)
                .app(fromExecutable)
                .app(noImage)
                .app(app(614, "broken", "Broken").withIcon(std::make_shared<RGBAImage>())));
  f.sim().setFileIcon("/Applications/Bundled.app", solidIcon(16, 200, 0, 0));
  // Half-transparent on purpose: the colour must come back as 200 with alpha 128, not darkened by
  // the alpha.
  f.sim().setFileIcon("/Applications/Bare.app/Contents/MacOS/Bare", solidIcon(512, 0, 0, 200, 128));

  const auto icons = f.apps.iconsFor({"own", "path:/Applications/Bundled.app",
                                      "path:/Applications/Bare.app/Contents/MacOS/Bare", "pid:613", "broken"});
  // Apps without a usable icon are simply missing from the reply; they cause no error and leave no
  // empty entry.
  ASSERT_EQ(keysOf(icons), (std::vector<std::string>{"own", "path:/Applications/Bundled.app",
                                                      "path:/Applications/Bare.app/Contents/MacOS/Bare"}));
  const std::array<std::array<int, 4>, 3> colours{{{0, 200, 0, 255}, {200, 0, 0, 255}, {0, 0, 200, 128}}};
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const RGBAImage image = decodePng(icons[i].png);
    ASSERT_TRUE(image.isValid()) << icons[i].iconKey;
    // The sources are 128, 16 and 512 pixels wide, so this covers shrinking as well as enlarging
    // to 64.
    EXPECT_EQ(image.width, 64);
    EXPECT_EQ(image.height, 64);
    EXPECT_EQ(pixelAt(image, 0, 0), colours[i]) << icons[i].iconKey;
    // A second sample on the last row shows that the picture fills the bitmap rather than only its
    // start.
    EXPECT_EQ(pixelAt(image, 40, 63), colours[i]) << icons[i].iconKey;
  }
  EXPECT_FALSE(f.apps.icons().contains("broken"));
  EXPECT_FALSE(f.apps.icons().contains("pid:613"));
}

TEST(RunningApps, anIconThatFailedToDrawIsTriedAgainLater) {
  int attempts = 0;
  Fixture f(SimulatedMac::Builder().app(app(620, "flaky", "Flaky").withIcon(solidIcon(4, 9, 9, 9))),
            [&](const RGBAImage& image) -> std::optional<Bytes> {
              if (++attempts == 1) return std::nullopt;
              return RunningApps::drawIcon(image);
            });
  EXPECT_TRUE(f.apps.iconsFor({"flaky"}).empty());
  EXPECT_TRUE(f.apps.icons().empty());
  EXPECT_EQ(keysOf(f.apps.iconsFor({"flaky"})), std::vector<std::string>{"flaky"});
  // Exactly two attempts: the failure wasn't remembered as a result, and the next request called
  // the drawer again.
  EXPECT_EQ(attempts, 2);
}

TEST(IconDrawing, scalingKeepsColourNextToTransparencyAndFillsTheBitmap) {
  // Left half clear, right half opaque red: edge pixels are red with partial cover, not darkened.
  RGBAImage image;
  image.width = 256;
  image.height = 32;
  image.pixels.assign(256 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 128; x < 256; ++x) {
      auto* p = &image.pixels[(static_cast<std::size_t>(y) * 256 + static_cast<std::size_t>(x)) * 4];
      p[0] = 255;
      p[3] = 255;
    }
  // Width shrinks by 4 while height doubles, so both directions of scaling run in one call.
  const RGBAImage scaled = scaledImage(image, 64, 64);
  ASSERT_TRUE(scaled.isValid());
  EXPECT_EQ(pixelAt(scaled, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixelAt(scaled, 63, 63), (std::array<int, 4>{255, 0, 0, 255}));
  // Column 32 covers source columns 128 to 131, which are all opaque. Partial cover here therefore
  // needs a filter that also reaches the clear pixels to the left. Red must still be 255, so
  // colours have to be weighted by alpha; a plain average with the clear black pixels would darken
  // it.
  const auto edge = pixelAt(scaled, 32, 10);
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
  EXPECT_EQ(edge[0], 255);

  // Fine detail averages out instead of aliasing: a one-pixel checkerboard becomes even grey.
  RGBAImage checkers;
  checkers.width = checkers.height = 512;
  checkers.pixels.resize(512 * 512 * 4);
  for (std::size_t i = 0; i < 512 * 512; ++i) {
    // The level follows the parity of column plus row, so neighbouring pixels differ both across
    // and down. Any 8 by 8 block holds 32 of each and averages 127.5, hence the tolerance around
    // 128.
    const std::uint8_t level = ((i % 512) + (i / 512)) % 2 ? 255 : 0;
    checkers.pixels[i * 4] = checkers.pixels[i * 4 + 1] = checkers.pixels[i * 4 + 2] = level;
    checkers.pixels[i * 4 + 3] = 255;
  }
  const RGBAImage grey = scaledImage(checkers, 64, 64);
  // Steps of 7 run from 0 to 63, so the samples include the first and last rows and columns, where
  // the filter meets the border.
  for (int y = 0; y < 64; y += 7)
    for (int x = 0; x < 64; x += 7) {
      const auto p = pixelAt(grey, x, y);
      EXPECT_NEAR(p[0], 128, 2) << x << "," << y;
      EXPECT_EQ(p[3], 255);
    }

  EXPECT_FALSE(scaledImage(RGBAImage{}, 64, 64).isValid());
  // A 2 by 2 image needs 16 bytes and this one has 3, so the drawing must refuse it instead of
  // reading past the end.
  EXPECT_FALSE(drawIcon(RGBAImage{2, 2, Bytes(3)}, 64).has_value());
}

// A match needs a running process with that ID and an equal bundle identifier, where "none" equals
// only "none". Leaving the identifier out is no wildcard: 631 without one fails, while 632, which
// has none, is found only that way. The terminated 633 is refused even though both values match.
TEST(RunningApps, findAppRequiresTheSameBundleIdentifier) {
  SimulatedApplication noID = withoutBundle(app(632, "", "NoID"));
  SimulatedApplication gone = app(633, "com.example.Gone", "Gone");
  gone.terminated = true;
  Fixture f(SimulatedMac::Builder().app(app(631, "com.example.Mail", "Mail")).app(noID).app(gone));

  struct Case {
    std::int32_t pid;
    std::optional<std::string> bundleID;
    bool found;
  };
  const Case cases[] = {
      {631, "com.example.Mail", true},
      {631, "com.example.Notes", false},  // the process ID now belongs to another app
      {631, std::nullopt, false},
      {632, std::nullopt, true},
      {632, "com.example.NoID", false},
      {633, "com.example.Gone", false},
      {999, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    if (c.found) {
      EXPECT_EQ(f.apps.findApp(c.pid, c.bundleID).processIdentifier, c.pid);
    } else {
      // The same error is expected for a wrong identifier, a terminated app and an unknown process
      // ID.
      expectLinkError([&] { f.apps.findApp(c.pid, c.bundleID); }, LinkError::Code::noSuchApp,
                      "That app is no longer open on the Mac.");
    }
  }
}

TEST(RunningApps, activateUnhidesActivatesAndRaisesWithoutReopening) {
  SimulatedApplication notes = app(641, "com.example.Notes", "Notes");
  notes.hidden = true;
  Fixture f(SimulatedMac::Builder().app(app(640, "com.example.Mail", "Mail")).app(notes).frontmost(640));
  asio::io_context loop;

  // The loop stays free during the pause.
  bool otherWorkRan = false;
  asio::steady_timer other(loop, std::chrono::milliseconds(20));
  other.async_wait([&](std::error_code) { otherWorkRan = true; });

  // Taken before the call so that the lower bound covers the pause inside activate(), which has to
  // last at least 150 ms.
  const auto started = std::chrono::steady_clock::now();
  runToEnd(loop, f.apps.activate(f.apps.findApp(641, "com.example.Notes")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  EXPECT_TRUE(otherWorkRan);

  const auto requests = f.sim().workspaceRequests();
  // Exactly two requests: the app came to the front, so there is no third one to open it again.
  // Unhiding must come before activating.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request, "unhide");
  EXPECT_EQ(requests[1].request, "activate");
  EXPECT_EQ(requests[1].pid, 641);
  EXPECT_EQ(requests[1].options, ApplicationActivationOptions::activateAllWindows);
  const auto writes = f.sim().writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].pid, 641);
  EXPECT_EQ(writes[0].attribute, "AXFrontmost");
  EXPECT_EQ(writes[0].value, AXValue(true));
  EXPECT_EQ(f.sim().frontmost(), 641);
}

// Neither app was hidden, so the request list starts with "activate". When the app still isn't in
// front afterwards, its bundle path is opened, which brings it forward here.
TEST(RunningApps, activateReopensAnAppThatStaysBehind) {
  SimulatedApplication stubborn = app(651, "com.example.Stubborn", "Stubborn");
  stubborn.ignoresActivation = true;
  SimulatedApplication unbundled = withoutBundle(app(652, "", "Unbundled"));
  unbundled.ignoresActivation = true;
  unbundled.bundlePath.reset();
  Fixture f(SimulatedMac::Builder().app(app(650, "com.example.Mail", "Mail")).app(stubborn).app(unbundled)
                .frontmost(650).trusted(false));

  asio::io_context loop;
  runToEnd(loop, f.apps.activate(f.apps.findApp(651, "com.example.Stubborn")));
  auto requests = f.sim().workspaceRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].request, "open");
  EXPECT_EQ(requests[1].path, "/Applications/Stubborn.app");
  EXPECT_EQ(requests[1].options, 1u);  // activates
  EXPECT_EQ(f.sim().frontmost(), 651);
  EXPECT_TRUE(f.sim().writes().empty());  // not trusted: no Accessibility write

  // Without a bundle there is nothing to open; the app just stays behind.
  loop.restart();
  runToEnd(loop, f.apps.activate(f.apps.findApp(652, std::nullopt)));
  requests = f.sim().workspaceRequests();
  // The list keeps the two requests of the first app, so the second app added just its "activate".
  // The call ends without an error even though 651 stays in front.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].request, "activate");
  EXPECT_EQ(f.sim().frontmost(), 651);
}

TEST(RunningApps, hideFailsOnlyWhenRefusedAndTheAppIsStillShown) {
  SimulatedApplication stubborn = app(661, "com.example.Stubborn", "Stubborn");
  stubborn.refusesHide = true;
  // Copies the refusal flag and the bundle identifier too; only the process ID tells the copies
  // apart in findApp().
  SimulatedApplication alreadyHidden = stubborn;
  alreadyHidden.pid = 662;
  alreadyHidden.hidden = true;
  SimulatedApplication nameless = stubborn;
  nameless.pid = 663;
  nameless.localizedName.reset();
  Fixture f(SimulatedMac::Builder().app(app(660, "com.example.Mail", "Mail")).app(stubborn).app(alreadyHidden).app(nameless));

  f.apps.hide(f.apps.findApp(660, "com.example.Mail"));
  EXPECT_TRUE(f.sim().app(660)->hidden);
  // This app refuses as well, but it is already hidden, so the wanted state holds and no exception
  // may escape.
  f.apps.hide(f.apps.findApp(662, "com.example.Stubborn"));
  expectLinkError([&] { f.apps.hide(f.apps.findApp(661, "com.example.Stubborn")); }, LinkError::Code::internalError,
                  "Stubborn didn\u2019t hide. Try it on the Mac.");
  // Without a localized name the message says "The app"; it doesn't fall back to the bundle
  // identifier as the list does.
  expectLinkError([&] { f.apps.hide(f.apps.findApp(663, "com.example.Stubborn")); }, LinkError::Code::internalError,
                  "The app didn\u2019t hide. Try it on the Mac.");
}

TEST(RunningApps, quitNeverAsksFinderAndReportsARefusal) {
  SimulatedApplication refusing = app(672, "com.example.Refusing", "Refusing");
  refusing.refusesTerminate = true;
  SimulatedApplication asking = app(673, "com.example.Editor", "Editor");
  asking.asksBeforeQuitting = true;
  Fixture f(SimulatedMac::Builder().app(app(670, "com.apple.finder", "Finder")).app(app(671, "com.example.Mail", "Mail"))
                .app(refusing).app(asking));

  expectLinkError([&] { f.apps.quit(f.apps.findApp(670, "com.apple.finder")); }, LinkError::Code::badRequest,
                  "Finder stays open on the Mac.");
  // Finder has to be turned away before any request goes out, not after a failed one, which is
  // also why the code is badRequest rather than internalError.
  EXPECT_TRUE(f.sim().workspaceRequests().empty());
  EXPECT_FALSE(f.sim().app(670)->terminated);

  f.apps.quit(f.apps.findApp(671, "com.example.Mail"));
  EXPECT_TRUE(f.sim().app(671)->terminated);
  // Success means that the request was accepted, not that the app has ended, so a caller can't
  // take a normal return as proof that the process is gone.
  f.apps.quit(f.apps.findApp(673, "com.example.Editor"));  // delivered; the app asks its question
  EXPECT_FALSE(f.sim().app(673)->terminated);
  expectLinkError([&] { f.apps.quit(f.apps.findApp(672, "com.example.Refusing")); }, LinkError::Code::internalError,
                  "Refusing didn\u2019t quit. Check the Mac for a question it asked.");
}

}  // namespace
}  // namespace ambrix
