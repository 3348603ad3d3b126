// The simulated Mac's behaviours that the helper relies on: Accessibility elements with their
// settable flags, clamping, delays and timeouts; menus read in batches and pressed; the
// workspace's requests; capture buffers in every layout; output devices; scenario files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "link/concurrency/SerialQueue.hpp"

namespace ambrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr pid_t appPid = 501;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::unique_ptr<SimulatedMac> macWith(SimulatedApplication app) {
  return SimulatedMac::Builder().app(std::move(app)).build();
}

// Takes the position in the app's window list, not the window number. It makes a new application
// reference each time, so a messaging timeout set on another reference does not apply. An index
// past the end throws from at().
AXUIElement windowElement(Accessibility& ax, pid_t pid, std::size_t index) {
  auto windows = ax.copyAttributeValue(ax.createApplication(pid), AXAttribute::windows);
  EXPECT_EQ(windows.error, AXError::success);
  auto& list = std::get<std::vector<AXUIElement>>(*windows.value);
  return list.at(index);
}

// Three windows, each differing in one respect: index 0 (number 11) can be moved and resized,
// index 1 (12) only resized, index 2 (13) only moved. Later tests rely on these positions and
// numbers.
SimulatedApplication editor() {
  return SimulatedApplication::regular(appPid, "com.example.Editor", "Editor")
      .withWindow(SimulatedWindow::standard(11, "Free", {0, 0, 400, 300}))
      .withWindow(SimulatedWindow::standard(12, "Pinned", {50, 50, 400, 300}).notMovable())
      .withWindow(SimulatedWindow::standard(13, "Fixed", {90, 90, 400, 300}).fixedSize());
}

TEST(SimulatedAccessibility, windowsCarryTheirAttributesAndSettableFlags) {
  auto mac = macWith(editor());
  Accessibility& ax = mac->apps();

  struct Case {
    std::size_t index;
    std::uint32_t number;
    bool positionSettable;
    bool sizeSettable;
  };
  // For Case{1, 12, false, true} the position write must fail and leave the origin at (50, 50),
  // while the size write succeeds and gives 640 by 480.
  for (Case c : {Case{0, 11, true, true}, Case{1, 12, false, true}, Case{2, 13, true, false}}) {
    SCOPED_TRACE(c.number);
    AXUIElement w = windowElement(ax, appPid, c.index);
    EXPECT_EQ(ax.getWindow(w).windowNumber, c.number);
    EXPECT_EQ(ax.isAttributeSettable(w, AXAttribute::position).settable, c.positionSettable);
    EXPECT_EQ(ax.isAttributeSettable(w, AXAttribute::size).settable, c.sizeSettable);
    EXPECT_EQ(std::get<std::string>(*ax.copyAttributeValue(w, AXAttribute::subrole).value), "AXStandardWindow");

    // A write to an attribute that is not settable fails and changes nothing.
    Rect before = mac->apps().window(appPid, c.number)->frame;
    // Both writes are tried on every window, so a refused one is also shown not to disturb the
    // other.
    AXError moved = ax.setAttributeValue(w, AXAttribute::position, AXValue(Point{500, 400}));
    AXError sized = ax.setAttributeValue(w, AXAttribute::size, AXValue(Size{640, 480}));
    Rect after = mac->apps().window(appPid, c.number)->frame;
    EXPECT_EQ(moved == AXError::success, c.positionSettable);
    EXPECT_EQ(sized == AXError::success, c.sizeSettable);
    EXPECT_EQ(after.origin, c.positionSettable ? Point(500, 400) : before.origin);
    EXPECT_EQ(after.size, c.sizeSettable ? Size(640, 480) : before.size);
  }
  // An attribute the element does not have is not settable either.
  EXPECT_EQ(ax.isAttributeSettable(windowElement(ax, appPid, 0), "AXNoSuchThing").error,
            AXError::attributeUnsupported);
}

TEST(SimulatedAccessibility, sizesAreClampedToTheAppsLimits) {
  struct Case {
    std::optional<Size> min, max;
    Size increment;
    Size wanted;
    Size landed;
  };
  // The third case steps in increments from the minimum. Width: (1194 - 250) / 7 is 134 whole
  // steps, so 250 + 938 = 1188. Height: (834 - 120) / 17 is exactly 42 steps, so 834 is kept. A
  // limit of 0 by 0 for the increment means no stepping.
  const Case cases[] = {
      {Size{300, 200}, std::nullopt, {0, 0}, {100, 100}, {300, 200}},
      {std::nullopt, Size{800, 600}, {0, 0}, {1000, 900}, {800, 600}},
      {Size{250, 120}, std::nullopt, {7, 17}, {1194, 834}, {250 + 134 * 7, 120 + 42 * 17}},
      {std::nullopt, std::nullopt, {0, 0}, {1194, 834}, {1194, 834}},
  };
  for (const Case& c : cases) {
    auto mac = macWith(SimulatedApplication::regular(appPid, "com.example.Term", "Term")
                           .withWindow(SimulatedWindow::standard(1, "w", {0, 0, 500, 500})
                                           .withSizeLimits(c.min, c.max, c.increment)));
    AXUIElement w = windowElement(mac->apps(), appPid, 0);
    // The write reports success even when the size was clamped, so a caller has to read the size
    // back to learn what it got.
    EXPECT_EQ(mac->apps().setAttributeValue(w, AXAttribute::size, AXValue(c.wanted)), AXError::success);
    EXPECT_EQ(std::get<Size>(*mac->apps().copyAttributeValue(w, AXAttribute::size).value), c.landed);
  }
}

TEST(SimulatedAccessibility, enhancedUserInterfaceMakesTheAppLoseFrameWrites) {
  auto mac = macWith(editor().withEnhancedUserInterface(true));
  Accessibility& ax = mac->apps();
  AXUIElement app = ax.createApplication(appPid);
  AXUIElement w = windowElement(ax, appPid, 0);

  EXPECT_TRUE(std::get<bool>(*ax.copyAttributeValue(app, AXAttribute::enhancedUserInterface).value));
  EXPECT_TRUE(ax.isAttributeSettable(app, AXAttribute::enhancedUserInterface).settable);
  // The result is not checked here; what counts is that the window stays where it was.
  ax.setAttributeValue(w, AXAttribute::position, AXValue(Point{700, 10}));
  EXPECT_EQ(mac->apps().window(appPid, 11)->frame.origin, (Point{0, 0}));

  ax.setAttributeValue(app, AXAttribute::enhancedUserInterface, AXValue(false));
  ax.setAttributeValue(w, AXAttribute::position, AXValue(Point{700, 10}));
  EXPECT_EQ(mac->apps().window(appPid, 11)->frame.origin, (Point{700, 10}));

  // The log holds lost writes too: the lost move, the switching off of the attribute, and the move
  // that worked, in that order.
  auto writes = mac->apps().writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_FALSE(writes[0].applied);
  EXPECT_TRUE(writes[2].applied);

  // An app without the attribute reports it missing.
  auto plain = macWith(editor());
  EXPECT_EQ(plain->apps().copyAttributeValue(plain->apps().createApplication(appPid),
                                             AXAttribute::enhancedUserInterface).error,
            AXError::attributeUnsupported);
}

TEST(SimulatedAccessibility, elementsFailOnceTheirObjectIsGoneOrTrustIsWithdrawn) {
  auto mac = macWith(editor());
  SimulatedApps& apps = mac->apps();
  AXUIElement w = windowElement(apps, appPid, 0);
  // Equality goes by the object meant, not by the reference: two separate fetches of the same
  // window compare equal.
  EXPECT_TRUE(w == windowElement(apps, appPid, 0));
  EXPECT_FALSE(w == windowElement(apps, appPid, 1));

  // From here w points to a window that no longer exists, and both the attribute read and the
  // number lookup must say so. The app itself still answers, with its other two windows.
  apps.closeWindow(appPid, 11);
  EXPECT_EQ(apps.copyAttributeValue(w, AXAttribute::title).error, AXError::invalidUIElement);
  EXPECT_EQ(apps.getWindow(w).error, AXError::invalidUIElement);
  EXPECT_EQ(std::get<std::vector<AXUIElement>>(*apps.copyAttributeValue(apps.createApplication(appPid),
                                                                        AXAttribute::windows).value).size(),
            2u);

  // No app has this pid. Making the reference works all the same; the error appears on the first
  // read.
  EXPECT_EQ(apps.copyAttributeValue(apps.createApplication(4242), AXAttribute::windows).error,
            AXError::invalidUIElement);
  // An element that refers to nothing is a bad argument, unlike one whose object has gone.
  EXPECT_EQ(apps.copyAttributeValue(AXUIElement(), AXAttribute::windows).error, AXError::illegalArgument);

  // Comes last, because without trust the very read that worked above answers apiDisabled.
  apps.setTrusted(false);
  EXPECT_FALSE(apps.isProcessTrusted());
  EXPECT_EQ(apps.copyAttributeValue(apps.createApplication(appPid), AXAttribute::windows).error, AXError::apiDisabled);
}

// A lookup can succeed and still give 0, so checking the error alone does not tell a caller that
// it has a usable window number.
TEST(SimulatedAccessibility, windowNumberLookupCanGiveZeroOrFail) {
  SimulatedWindow zero = SimulatedWindow::standard(0, "zero", {0, 0, 10, 10});
  SimulatedWindow failing = SimulatedWindow::standard(9, "failing", {0, 0, 10, 10});
  failing.windowNumberFails = true;
  auto mac = macWith(SimulatedApplication::regular(appPid, "a.b", "A").withWindow(zero).withWindow(failing));
  auto first = mac->apps().getWindow(windowElement(mac->apps(), appPid, 0));
  EXPECT_EQ(first.error, AXError::success);
  EXPECT_EQ(first.windowNumber, 0u);
  EXPECT_EQ(mac->apps().getWindow(windowElement(mac->apps(), appPid, 1)).error, AXError::failure);
}

TEST(SimulatedAccessibility, slowAppsAnswerAfterTheirDelayOrFailAtTheTimeout) {
  auto mac = macWith(editor().withCallDelay(0.1));
  SimulatedApps& apps = mac->apps();

  AXUIElement patient = apps.createApplication(appPid);
  // Longer than the app's 0.1 s delay, so the call waits the delay out and succeeds.
  apps.setMessagingTimeout(patient, 0.5f);
  auto start = Clock::now();
  EXPECT_EQ(apps.copyAttributeValue(patient, AXAttribute::windows).error, AXError::success);
  EXPECT_GE(secondsSince(start), 0.1);

  AXUIElement hasty = apps.createApplication(appPid);
  // Shorter than the delay, so the call fails. The bounds below show that it returned near 0.01 s
  // and did not sit out the full 0.1 s first.
  apps.setMessagingTimeout(hasty, 0.01f);
  start = Clock::now();
  EXPECT_EQ(apps.copyAttributeValue(hasty, AXAttribute::windows).error, AXError::cannotComplete);
  double waited = secondsSince(start);
  EXPECT_GE(waited, 0.01);
  EXPECT_LT(waited, 0.1);

  // The timeout belongs to the reference: a copy shares it, a new reference does not.
  AXUIElement copy = hasty;
  EXPECT_EQ(apps.copyAttributeValue(copy, AXAttribute::windows).error, AXError::cannotComplete);
  EXPECT_EQ(apps.copyAttributeValue(apps.createApplication(appPid), AXAttribute::windows).error, AXError::success);
}

TEST(SimulatedAccessibility, aSlowAppDoesNotHoldUpCallsToOthers) {
  auto mac = SimulatedMac::Builder()
                 .app(editor().withCallDelay(0.3))
                 .app(SimulatedApplication::regular(600, "com.example.Quick", "Quick")
                          .withWindow(SimulatedWindow::standard(1, "q", {0, 0, 10, 10})))
                 .build();
  SimulatedApps& apps = mac->apps();
  std::atomic<bool> slowDone{false};
  std::thread reader([&] {
    apps.copyAttributeValue(apps.createApplication(appPid), AXAttribute::windows);
    slowDone = true;
  });
  // Gives the reader time to get into its 0.3 s wait, so that the calls below overlap with it.
  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  EXPECT_EQ(apps.copyAttributeValue(apps.createApplication(600), AXAttribute::windows).error, AXError::success);
  // Changes the slow app itself, which shows that its state is not locked while a call to it is
  // waiting.
  apps.setWindowFrame(appPid, 11, {1, 2, 3, 4});
  EXPECT_LT(secondsSince(start), 0.2);
  // Proves the overlap: if the slow call had already finished, the time check above would mean
  // nothing.
  EXPECT_FALSE(slowDone.load());
  // The thread uses apps and slowDone by reference, so it must end before they go out of scope.
  reader.join();
}

// Tests find the File entries by position: New 0, the separator 1, Export 2, Print 3, Recent 4,
// Stuck 5. Put new entries at the end or adjust those indexes.
SimulatedApplication withMenus() {
  using Item = SimulatedMenuItem;
  return editor().withMenuBar({
      Item::menu("Apple", {Item::item("About This Mac")}),
      Item::menu("File", {Item::item("New").shortcut("n"), Item::separator(),
                          Item::item("Export").shortcut("e", 9).marked(),
                          Item::item("Print").disabled().glyph(23).virtualKey(51),
                          Item::menu("Recent", {Item::item("a.txt")}),
                          Item::item("Stuck").pressAnswers(AXError::cannotComplete)}),
  });
}

// Values come back in this order, and the tests pick them by index: 0 title, 1 enabled, 2 mark, 3
// command character, 4 modifiers, 5 glyph, 6 virtual key, 7 children.
const std::vector<std::string> menuAttributes = {
    "AXTitle", "AXEnabled", "AXMenuItemMarkChar", "AXMenuItemCmdChar", "AXMenuItemCmdModifiers",
    "AXMenuItemCmdGlyph", "AXMenuItemCmdVirtualKey", "AXChildren"};

// Only for elements that have children to report: a value that is not a list of elements makes
// std::get throw and ends the test.
std::vector<AXUIElement> children(Accessibility& ax, const AXUIElement& e) {
  return std::get<std::vector<AXUIElement>>(*ax.copyAttributeValue(e, AXAttribute::children).value);
}

TEST(SimulatedMenus, itemsAnswerTheBatchReadWithValuesOrErrorValues) {
  auto mac = macWith(withMenus());
  Accessibility& ax = mac->apps();
  auto bar = std::get<AXUIElement>(*ax.copyAttributeValue(ax.createApplication(appPid), AXAttribute::menuBar).value);
  auto top = children(ax, bar);
  ASSERT_EQ(top.size(), 2u);
  auto fileMenu = children(ax, top[1]);
  // There is a level between a bar item and its entries: the bar item has one child, the menu, and
  // that holds the six entries.
  ASSERT_EQ(fileMenu.size(), 1u);
  auto items = children(ax, fileMenu[0]);
  ASSERT_EQ(items.size(), 6u);

  auto exported = ax.copyMultipleAttributeValues(items[2], menuAttributes);
  ASSERT_EQ(exported.error, AXError::success);
  // One value per attribute asked for, also for the missing ones, so the indexes stay aligned.
  ASSERT_EQ(exported.values.size(), 8u);
  EXPECT_EQ(std::get<std::string>(exported.values[0]), "Export");
  EXPECT_TRUE(std::get<bool>(exported.values[1]));
  EXPECT_EQ(std::get<std::string>(exported.values[2]), "\u2713");
  EXPECT_EQ(std::get<std::string>(exported.values[3]), "e");
  EXPECT_EQ(std::get<std::int64_t>(exported.values[4]), 9);
  // Export has no glyph. Its slot holds an error value while the call as a whole succeeds, so each
  // slot has to be checked.
  EXPECT_TRUE(std::holds_alternative<AXErrorValue>(exported.values[5]));
  // An entry without a submenu gives an empty list here, not an error value.
  EXPECT_TRUE(std::get<std::vector<AXUIElement>>(exported.values[7]).empty());

  auto separator = ax.copyMultipleAttributeValues(items[1], menuAttributes);
  // A separator is recognisable by its empty title; it is not left out of the children.
  EXPECT_EQ(std::get<std::string>(separator.values[0]), "");
  EXPECT_TRUE(std::holds_alternative<AXErrorValue>(separator.values[3]));

  auto print = ax.copyMultipleAttributeValues(items[3], menuAttributes);
  EXPECT_FALSE(std::get<bool>(print.values[1]));
  EXPECT_EQ(std::get<std::int64_t>(print.values[5]), 23);
  EXPECT_EQ(std::get<std::int64_t>(print.values[6]), 51);

  EXPECT_EQ(children(ax, items[4]).size(), 1u);  // the submenu
}

TEST(SimulatedMenus, pressesAreRecordedOrAnswerTheirError) {
  // The line after this makes the batch read of "New" fail: index 1 is File, and entry 0 of its
  // submenu is New.
  SimulatedApplication app = withMenus();
  (*app.menuBar)[1].submenu->at(0).batchReadFails = true;
  auto mac = macWith(std::move(app));
  Accessibility& ax = mac->apps();
  auto bar = std::get<AXUIElement>(*ax.copyAttributeValue(ax.createApplication(appPid), AXAttribute::menuBar).value);
  auto items = children(ax, children(ax, children(ax, bar)[1])[0]);

  EXPECT_EQ(ax.copyMultipleAttributeValues(items[0], menuAttributes).error, AXError::failure);
  // A failing batch read does not stop the entry from being pressed.
  EXPECT_EQ(ax.performAction(items[0], AXAction::press), AXError::success);
  EXPECT_EQ(ax.performAction(items[5], AXAction::press), AXError::cannotComplete);
  EXPECT_EQ(ax.performAction(bar, AXAction::press), AXError::actionUnsupported);
  // Only the press that succeeded is recorded, as the path of titles from the bar down.
  EXPECT_EQ(mac->apps().pressedItems(), (std::vector<std::vector<std::string>>{{"File", "New"}}));

  // A replaced menu bar invalidates the old elements.
  mac->apps().setMenuBar(appPid, std::vector<SimulatedMenuItem>{SimulatedMenuItem::menu("Apple", {})});
  // The press that worked above now fails, so elements must be fetched again after a menu bar
  // changes.
  EXPECT_EQ(ax.performAction(items[0], AXAction::press), AXError::invalidUIElement);
}

TEST(SimulatedWorkspace, requestsChangeTheAppsAsARealWorkspaceWould) {
  SimulatedApplication finder = SimulatedApplication::regular(301, "com.apple.finder", "Finder");
  SimulatedApplication stubborn = SimulatedApplication::regular(302, "com.example.Stubborn", "Stubborn");
  stubborn.refusesHide = true;
  // Together with refusesHide this gives an app that turns down a hide but accepts a quit request
  // without quitting.
  stubborn.asksBeforeQuitting = true;
  SimulatedApplication shy = SimulatedApplication::regular(303, "com.example.Shy", "Shy")
                                 .withWindow(SimulatedWindow::standard(3, "s", {0, 0, 10, 10}));
  shy.ignoresActivation = true;
  auto mac = SimulatedMac::Builder().app(finder).app(stubborn).app(shy).frontmost(302).build();
  Workspace& ws = mac->apps();

  // The helper is listed first, as an accessory app.
  auto running = ws.runningApplications();
  // The three apps and the helper itself.
  ASSERT_EQ(running.size(), 4u);
  EXPECT_EQ(running[0].processIdentifier, ws.currentProcessIdentifier());
  EXPECT_EQ(running[0].activationPolicy, ActivationPolicy::accessory);
  EXPECT_EQ(ws.runningApplications("com.apple.finder").size(), 1u);

  EXPECT_FALSE(ws.hide(302));
  // True says only that the request was delivered; the next line shows the app still running.
  EXPECT_TRUE(ws.terminate(302));
  EXPECT_FALSE(ws.runningApplication(302)->isTerminated);

  // Returns true although this app ignores activation, so a caller has to look at the frontmost
  // app to know what happened.
  EXPECT_TRUE(ws.activate(303, ApplicationActivationOptions::activateAllWindows));
  EXPECT_EQ(ws.frontmostApplication()->processIdentifier, 302);
  // Preset to text so that nullopt afterwards proves two things: the callback ran before
  // openApplication returned, and it reported no error.
  std::optional<std::string> openError = "not called";
  ws.openApplication("/Applications/Shy.app", true, [&](std::optional<std::string> e) { openError = e; });
  EXPECT_EQ(openError, std::nullopt);
  // Opening brings the app to the front even though it ignored the plain activation.
  EXPECT_EQ(ws.frontmostApplication()->processIdentifier, 303);

  // Hiding the front app brings the next one forward; quitting ends its elements.
  EXPECT_TRUE(ws.hide(303));
  EXPECT_TRUE(ws.runningApplication(303)->isHidden);
  EXPECT_EQ(ws.frontmostApplication()->processIdentifier, 301);
  // Fetched while the app is hidden but running, so that the element can be tried again after the
  // app has quit.
  AXUIElement w = windowElement(mac->apps(), 303, 0);
  EXPECT_TRUE(ws.terminate(303));
  EXPECT_TRUE(ws.runningApplication(303)->isTerminated);
  EXPECT_EQ(mac->apps().copyAttributeValue(w, AXAttribute::title).error, AXError::invalidUIElement);
  // An app that has quit is still found by its pid, but can no longer be activated.
  EXPECT_FALSE(ws.activate(303, 0));

  ws.openApplication("/Applications/Nowhere.app", true, [&](std::optional<std::string> e) { openError = e; });
  // After the success above openError was empty, so a value here is the new error for a path with
  // no app.
  EXPECT_TRUE(openError.has_value());
}

TEST(SimulatedWorkspace, iconsUrlsAndTheHelpersOwnBundle) {
  SimulatedApplication painted = SimulatedApplication::regular(301, "com.example.Paint", "Paint");
  painted.icon = solidIcon(16, 255, 0, 0);
  auto mac = SimulatedMac::Builder().app(painted).hostName(std::nullopt).build();
  Workspace& ws = mac->apps();

  // Compares the pictures and not the pointers, since the two icons are separate objects.
  EXPECT_EQ(*ws.runningApplication(301)->icon, *solidIcon(16, 255, 0, 0));
  EXPECT_NE(ws.iconForFile("/Applications/Paint.app"), nullptr);
  // An unknown path gives null until an icon is set for it.
  EXPECT_EQ(ws.iconForFile("/nowhere"), nullptr);
  mac->apps().setFileIcon("/nowhere", solidIcon(8, 1, 2, 3));
  EXPECT_EQ(ws.iconForFile("/nowhere")->width, 8);

  EXPECT_TRUE(ws.openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
  EXPECT_FALSE(ws.openURL("not a url"));
  EXPECT_FALSE(ws.openURL(":nothing"));
  // The two refused strings, one without a scheme and one with an empty scheme, leave no record.
  EXPECT_EQ(mac->apps().openedURLs().size(), 1u);

  EXPECT_EQ(ws.localizedHostName(), std::nullopt);
  EXPECT_EQ(ws.mainBundleIdentifier(), "com.ambrix.helper");
  EXPECT_EQ(ws.mainBundleInfoString("CFBundleShortVersionString"), "1.0");
  EXPECT_EQ(ws.mainBundleInfoString("CFBundleVersion"), std::nullopt);
}

TEST(SimulatedWorkspace, thePermissionPromptGrantsOnlyWhenTheUserWould) {
  for (bool grants : {false, true}) {
    auto mac = SimulatedMac::Builder().trusted(false).promptGrants(grants).build();
    SimulatedApps& apps = mac->apps();
    // Asking without the prompt option must not show a prompt, as the count of 0 confirms.
    EXPECT_FALSE(apps.isProcessTrustedWithOptions(false));
    EXPECT_EQ(apps.promptCount(), 0);
    // The prompt is answered at once: the same call already returns the new state, and
    // isProcessTrusted keeps it afterwards.
    EXPECT_EQ(apps.isProcessTrustedWithOptions(true), grants);
    EXPECT_EQ(apps.promptCount(), 1);
    EXPECT_EQ(apps.isProcessTrusted(), grants);
  }
}

// --- Capture ---

struct Received {
  AudioStreamBasicDescription description;
  bool hasDescription = false;
  bool isValid = false;
  std::int64_t frames = 0;
  bool hasList = false;
  std::vector<std::vector<std::uint8_t>> buffers;  // copies; empty vector for a buffer without data
  // Kept beside the copies, because an empty vector alone cannot tell a null data pointer from a
  // buffer of zero bytes.
  std::vector<bool> bufferHasData;
  StreamOutputType type = StreamOutputType::audio;
  bool onQueue = false;
};

// Call open first, since it creates the Mac that startStream uses. Samples are recorded on the
// queue and read by the test thread, so the mutex guards received, stoppedStream and stopError.
// The queue is declared before the Mac and therefore outlives it.
class CaptureFixture : public ::testing::Test {
 protected:
  void open(SimulatedCaptureOptions options, SoundSource source = SoundSource::tone(1000, 0.5)) {
    mac = SimulatedMac::Builder().screenCapture(options).soundSource(source).build();
  }

  std::shared_ptr<CaptureStream> startStream(int channels = 2, int rate = 48000) {
    StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.channelCount = channels;
    configuration.sampleRate = rate;
    auto stream = mac->capture().makeStream(ContentFilter{1, {}}, configuration,
                                            [this](const CaptureStream& s, std::optional<ScreenCaptureError> e) {
                                              std::lock_guard lock(mutex);
                                              stoppedStream = &s;
                                              stopError = std::move(e);
                                            });
    // Sound and pictures share one serial queue, so received keeps the order in which they were
    // delivered.
    for (auto type : {StreamOutputType::audio, StreamOutputType::screen})
      stream->addStreamOutput(type, [this](const SampleBuffer& b, StreamOutputType t) { record(b, t); },
                              queue.executor());
    // Starts out holding an error, so a callback that was not run fails the check below. The
    // callback writes to this local by reference, which relies on startCapture answering before it
    // returns.
    std::optional<ScreenCaptureError> error{ScreenCaptureError(1, "not called")};
    stream->startCapture([&](std::optional<ScreenCaptureError> e) { error = std::move(e); });
    EXPECT_FALSE(error) << error->what();
    return stream;
  }

  void record(const SampleBuffer& b, StreamOutputType type) {
    // Filled without the lock, which is taken only for the push at the end.
    Received r;
    r.type = type;
    r.onQueue = queue.isCurrent();
    r.isValid = b.isValid;
    r.hasDescription = b.streamDescription.has_value();
    if (b.streamDescription) r.description = *b.streamDescription;
    r.frames = b.numSamples;
    r.hasList = b.hasAudioBufferList;
    for (const AudioBuffer& buffer : b.audioBufferList) {
      auto* bytes = static_cast<const std::uint8_t*>(buffer.data);
      // With null data both iterators are null, which gives an empty vector without doing
      // arithmetic on a null pointer.
      r.buffers.emplace_back(bytes, bytes ? bytes + buffer.dataByteSize : bytes);
      r.bufferHasData.push_back(bytes != nullptr);
    }
    std::lock_guard lock(mutex);
    received.push_back(std::move(r));
  }

  std::vector<Received> drain() {
    // An empty job on a serial queue runs after everything queued before it, so each earlier
    // delivery has been recorded when sync returns.
    queue.sync([] {});
    std::lock_guard lock(mutex);
    // Returns a copy and clears nothing: a second drain gives the earlier buffers again plus any
    // new ones.
    return received;
  }

  SerialQueue queue{"SystemAudioCapture"};
  std::unique_ptr<SimulatedMac> mac;
  std::mutex mutex;
  std::vector<Received> received;
  const CaptureStream* stoppedStream = nullptr;
  std::optional<ScreenCaptureError> stopError;
};

TEST_F(CaptureFixture, deliversBuffersInTheLayoutAsked) {
  SimulatedCaptureOptions options;
  // At pace 0 the stream sends nothing by itself, so the test receives exactly the buffers it
  // delivers.
  options.pace = 0;
  open(options);
  auto stream = startStream();
  using Sample = SimulatedSoundFormat::Sample;
  // The layout to deliver, followed by what the receiver must see: sample width, float or integer,
  // number of buffers and channels per frame.
  struct Case {
    SimulatedSoundFormat format;
    std::uint32_t bits;
    bool isFloat;
    std::size_t buffers;
    std::uint32_t channels;
  };
  // For 480 frames the first case gives two buffers of 480 * 4 = 1920 bytes, one per channel, and
  // the second a single buffer of 480 * 4 * 2 = 3840. The last case overrides the stream's two
  // channels with one, so one buffer is left.
  const Case cases[] = {
      {{Sample::float32, true, 0, 0, false}, 32, true, 2, 2},
      {{Sample::float32, false, 0, 0, false}, 32, true, 1, 2},
      {{Sample::int16, false, 0, 0, false}, 16, false, 1, 2},
      {{Sample::float64, true, 0, 0, false}, 64, true, 2, 2},
      {{Sample::float32, true, 1, 0, false}, 32, true, 1, 1},
  };
  for (const Case& c : cases) {
    SimulatedSampleBuffer buffer;
    buffer.format = c.format;
    buffer.frames = 480;
    mac->capture().deliver(buffer);
  }
  auto got = drain();
  // Must stop the test on a mismatch, because the loop uses the same index for cases and results.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const Received& r = got[i];
    EXPECT_TRUE(r.onQueue);
    ASSERT_TRUE(r.hasDescription);
    EXPECT_EQ(r.description.formatID, AudioFormat::linearPCM);
    EXPECT_EQ(r.description.bitsPerChannel, c.bits);
    EXPECT_EQ((r.description.formatFlags & AudioFormat::flagIsFloat) != 0, c.isFloat);
    EXPECT_EQ((r.description.formatFlags & AudioFormat::flagIsNonInterleaved) != 0, c.format.nonInterleaved);
    EXPECT_EQ(r.description.channelsPerFrame, c.channels);
    EXPECT_EQ(r.description.sampleRate, 48000);
    EXPECT_EQ(r.frames, 480);
    // Also an assertion that stops, since the copies after the loop index into these buffers.
    ASSERT_EQ(r.buffers.size(), c.buffers);
    for (const auto& bytes : r.buffers)
      EXPECT_EQ(bytes.size(), 480u * (c.bits / 8) * (c.format.nonInterleaved ? 1 : c.channels));
  }
  // The tone is the same on both channels, as the source renders it.
  std::vector<float> left(480), right(480);
  // The received bytes are copied into floats rather than cast, which avoids alignment and
  // aliasing trouble. Case 0 holds 480 * 4 bytes per channel.
  std::memcpy(left.data(), got[0].buffers[0].data(), 480 * 4);
  std::memcpy(right.data(), got[0].buffers[1].data(), 480 * 4);
  EXPECT_EQ(left, right);
  // Rules out silence, which would also be equal on both sides. Frame 10 of a 1000 Hz tone at
  // 48000 Hz is about a fifth of the way through a cycle.
  EXPECT_NE(left[10], 0.0f);
}

TEST_F(CaptureFixture, deliversTheFaultsOfRealBuffers) {
  SimulatedCaptureOptions options;
  options.pace = 0;
  open(options);
  auto stream = startStream();
  SimulatedSampleBuffer invalid;
  invalid.isValid = false;
  SimulatedSampleBuffer bare;
  bare.hasFormatDescription = false;
  bare.hasAudioBufferList = false;
  SimulatedSampleBuffer holey;
  // Leaves the second channel's buffer in the list but without data, so the receiver sees two
  // buffers, of which one has a null pointer.
  holey.emptyBuffers = {1};
  SimulatedSampleBuffer empty;
  empty.frames = 0;
  SimulatedSampleBuffer aac;
  aac.format.notLinearPCM = true;
  SimulatedSampleBuffer given;
  given.format.nonInterleaved = false;
  given.frames = 2;
  // Interleaved left and right: frame 0 is 0.25 and -0.25, frame 1 is 0.5 and -0.5. That is why
  // two frames need four samples.
  given.samples = {0.25f, -0.25f, 0.5f, -0.5f};
  // The order here fixes the indexes below: got[0] is invalid and got[5] is given.
  for (const auto& b : {invalid, bare, holey, empty, aac, given}) mac->capture().deliver(b);

  auto got = drain();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_FALSE(got[0].isValid);
  EXPECT_FALSE(got[1].hasDescription);
  EXPECT_FALSE(got[1].hasList);
  EXPECT_TRUE(got[1].buffers.empty());
  EXPECT_EQ(got[2].bufferHasData, (std::vector<bool>{true, false}));
  // A buffer of no frames is still delivered, so receivers have to cope with a count of 0.
  EXPECT_EQ(got[3].frames, 0);
  EXPECT_NE(got[4].description.formatID, AudioFormat::linearPCM);
  std::vector<float> samples(4);
  // Two frames of two 4-byte floats make 16 bytes.
  std::memcpy(samples.data(), got[5].buffers[0].data(), 16);
  EXPECT_EQ(samples, given.samples);
}

TEST_F(CaptureFixture, aRunningStreamDeliversOnItsQueueUntilStopped) {
  SimulatedCaptureOptions options;
  options.pace = 0.02;  // fifty times real time
  // 480 frames at 24000 Hz last 20 ms, which at this pace becomes 0.4 ms between buffers.
  options.framesPerBuffer = 480;
  open(options);
  auto stream = startStream(2, 24000);
  // Only a guard against hanging; a stream that is too slow then fails the count of 60 below.
  auto deadline = Clock::now() + 5s;
  while (drain().size() < 60 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  bool stopped = false;
  stream->stopCapture([&](std::optional<ScreenCaptureError> e) { stopped = !e; });
  EXPECT_TRUE(stopped);
  // Drained after the stop, so buffers that were still waiting on the queue are counted before the
  // list is compared again.
  auto got = drain();
  ASSERT_GE(got.size(), 60u);
  std::size_t pictures = 0;
  for (const auto& r : got) {
    EXPECT_TRUE(r.onQueue);
    if (r.type == StreamOutputType::screen) {
      ++pictures;
      // A picture carries no sound description, so a receiver must check the type or the
      // description before reading one.
      EXPECT_FALSE(r.hasDescription);
    } else {
      EXPECT_EQ(r.description.sampleRate, 24000);
    }
  }
  EXPECT_GE(pictures, 1u);  // one per 24000 frames: every 50 buffers
  // At this pace 20 ms is time for about 50 more buffers, so a stream that kept running would show
  // up in the next count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(drain().size(), got.size());
  EXPECT_EQ(mac->capture().runningStreams(), 0);
  EXPECT_TRUE(mac->capture().streams().at(0).stopped);
}

TEST_F(CaptureFixture, accessContentAndSystemStops) {
  SimulatedCaptureOptions options;
  // Access is missing at first but will be granted on request, so one simulation covers both the
  // refused start and the working one.
  options.accessGranted = false;
  options.requestGrants = true;
  options.pace = 0;
  open(options);
  SimulatedScreenCapture& capture = mac->capture();

  EXPECT_FALSE(capture.preflightAccess());
  // A null stop handler is allowed. This stream only serves to have its start refused.
  auto stream = capture.makeStream(ContentFilter{1, {}}, StreamConfiguration{}, nullptr);
  std::optional<ScreenCaptureError> error;
  stream->startCapture([&](std::optional<ScreenCaptureError> e) { error = std::move(e); });
  ASSERT_TRUE(error);
  // The refusal arrives through the start callback as an error code, not as an exception.
  EXPECT_EQ(error->code(), -3801);

  EXPECT_TRUE(capture.requestAccess());
  EXPECT_EQ(capture.requestCount(), 1);
  std::optional<ShareableContent> content;
  // The content is read right after this call, so the test relies on the callback running before
  // the call returns.
  capture.getShareableContent(false, true, [&](std::optional<ShareableContent> c, std::optional<ScreenCaptureError>) {
    content = std::move(c);
  });
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1u);  // the built-in display
  EXPECT_EQ(content->displays[0], (ShareableDisplay{1, 1512, 982}));

  // The same start that was refused now works, because the request above granted access for the
  // whole simulation.
  auto running = startStream();
  // Ends the stream as the system would. The handler set in startStream must get both the stream
  // and this error.
  capture.stopRunningStreams(ScreenCaptureError(-3821, "The display went away."));
  std::lock_guard lock(mutex);
  EXPECT_EQ(stoppedStream, running.get());
  ASSERT_TRUE(stopError);
  EXPECT_STREQ(stopError->what(), "The display went away.");
  // Looks at the last entry, which is the stream just started, and tells a system stop from one
  // the helper asked for.
  EXPECT_TRUE(capture.streams().back().stoppedBySystem);
}

// --- Audio hardware ---

TEST(SimulatedAudio, devicesWithAndWithoutAMuteSwitch) {
  using namespace AudioHardwareConstant;
  // Channel volumes only: element 1 at 0.4 and element 2 at 0.6. The next line adds a main volume,
  // element 0, that can be read but not set.
  SimulatedOutputDevice bare = SimulatedOutputDevice::withoutMute(80, 0.4f, 0.6f);
  bare.volumes[0] = SimulatedControl{false, 0.9f};
  SimulatedAudioHardware hw({SimulatedOutputDevice::speakers(73), bare}, 80);
  const AudioObjectPropertyAddress muteAt{mute, scopeOutput, elementMain};
  auto volumeAt = [](std::uint32_t element) { return AudioObjectPropertyAddress{volumeScalar, scopeOutput, element}; };

  std::uint32_t device = 0;
  EXPECT_EQ(hw.getUInt32(systemObject, {defaultOutputDevice, scopeGlobal, elementMain}, device), 0);
  EXPECT_EQ(device, 80u);

  EXPECT_TRUE(hw.hasProperty(73, muteAt));
  EXPECT_FALSE(hw.hasProperty(80, muteAt));
  EXPECT_EQ(hw.setUInt32(73, muteAt, 1), 0);
  std::uint32_t muted = 0;
  hw.getUInt32(73, muteAt, muted);
  EXPECT_EQ(muted, 1u);

  // Starts as true, so the false below must have been written by the call.
  bool settable = true;
  EXPECT_EQ(hw.isPropertySettable(80, volumeAt(0), settable), 0);
  EXPECT_FALSE(settable);
  // The refused write must leave the fixed main volume at 0.9, whereas the channel volume on
  // element 2 does go to 0.
  EXPECT_NE(hw.setFloat32(80, volumeAt(0), 0.0f), 0);
  EXPECT_EQ(hw.device(80)->volumes.at(0).value, 0.9f);
  EXPECT_EQ(hw.setFloat32(80, volumeAt(2), 0.0f), 0);
  EXPECT_EQ(hw.device(80)->volumes.at(2).value, 0.0f);

  // Makes writes to this device fail with the given status from here on. Element 1 could be set
  // otherwise, so keeping its 0.4 is due to this alone.
  hw.setWriteStatus(80, AudioHardwareStatus::notRunning);
  EXPECT_EQ(hw.setFloat32(80, volumeAt(1), 0.0f), AudioHardwareStatus::notRunning);
  EXPECT_EQ(hw.device(80)->volumes.at(1).value, 0.4f);
  // Failed writes are logged as well, with the status they got.
  EXPECT_EQ(hw.writes().back().status, AudioHardwareStatus::notRunning);

  hw.unplug(80);
  float volume = 0;
  // Once unplugged, the device is an unknown object, even for a property that existed before.
  EXPECT_EQ(hw.getFloat32(80, volumeAt(1), volume), AudioHardwareStatus::badObject);
}

// --- Scenarios ---

TEST(Scenario, theDemoScenarioDescribesAWholeMac) {
  auto mac = SimulatedMac::fromScenario(AMBRIX_DEMO_SCENARIO);
  Platform platform = mac->platform();
  EXPECT_EQ(mac->displays().listedDisplayIDs().size(), 2u);
  auto front = platform.workspace->frontmostApplication();
  // Stops here if no app is in front, since the next line dereferences the result.
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bundleIdentifier, "com.apple.Safari");
  auto apps = platform.workspace->runningApplications();
  // Only regular apps are compared; the helper lists itself as an accessory app and would
  // otherwise come first.
  std::vector<std::string> names;
  for (const auto& app : apps)
    if (app.activationPolicy == ActivationPolicy::regular) names.push_back(app.localizedName.value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"Finder", "Safari", "Notes", "Terminal"}));
  // This app has the attribute switched on, so moving its windows meets the case of lost frame
  // writes.
  EXPECT_EQ(mac->apps().app(503)->enhancedUserInterface, true);
  EXPECT_EQ(mac->apps().app(402)->menuBar->size(), 6u);
  EXPECT_TRUE(platform.screenCapture->preflightAccess());
  EXPECT_EQ(platform.userDefaults->boolean("muteMacWhileStreaming"), true);
  EXPECT_EQ(platform.loginItems->status(), LoginItemStatus::notRegistered);
  EXPECT_EQ(platform.workspace->localizedHostName(), "Simulated MacBook Pro");
  EXPECT_TRUE(std::filesystem::is_directory(platform.applicationSupport->stateFolder()));
}

TEST(Scenario, aSmallScenarioSetsEveryPart) {
  // The counterpart to the demo: this file mostly picks values unlike the defaults, so a key that
  // is not read shows up as a wrong value.
  auto mac = SimulatedMac::fromScenario(std::string(AMBRIX_TEST_DATA) + "/scenarios/small-mac.json");
  Platform platform = mac->platform();
  EXPECT_FALSE(platform.accessibility->isProcessTrusted());
  // Asked after the plain check, because with the prompt allowed this call changes the trust
  // itself.
  EXPECT_TRUE(platform.accessibility->isProcessTrustedWithOptions(true));
  EXPECT_EQ(platform.workspace->currentProcessIdentifier(), 77);
  EXPECT_EQ(platform.workspace->mainBundleInfoString("CFBundleShortVersionString"), std::nullopt);
  EXPECT_EQ(platform.workspace->localizedHostName(), std::nullopt);
  EXPECT_EQ(platform.workspace->frontmostApplication()->processIdentifier, 12);
  auto tool = platform.workspace->runningApplication(12);
  // An app may lack both a bundle identifier and a bundle URL and have only an executable path, so
  // neither can be relied on as a key.
  EXPECT_EQ(tool->bundleIdentifier, std::nullopt);
  EXPECT_EQ(tool->bundleURL, std::nullopt);
  EXPECT_EQ(tool->executableURL, std::filesystem::path("/usr/local/bin/tool"));
  EXPECT_FALSE(mac->apps().window(12, 5)->sizeSettable);
  EXPECT_FALSE(platform.screenCapture->preflightAccess());
  EXPECT_EQ(mac->capture().options().format.sample, SimulatedSoundFormat::Sample::int16);
  EXPECT_FALSE(mac->capture().options().format.nonInterleaved);
  EXPECT_EQ(mac->audio().defaultOutputDevice(), 90u);
  // With no mute switch and, on the next line, a main volume that cannot be set, this device
  // cannot be silenced through either of the two.
  EXPECT_FALSE(mac->audio().device(90)->mute);
  EXPECT_FALSE(mac->audio().device(90)->volumes.at(0).settable);
  EXPECT_EQ(platform.userDefaults->boolean("muteMacWhileStreaming"), false);
  auto devices = platform.userDefaults->data("knownDevices");
  ASSERT_TRUE(devices);
  // Compared as parsed JSON, so spacing in the stored bytes does not matter.
  EXPECT_EQ(nlohmann::json::parse(devices->begin(), devices->end()), nlohmann::json::parse(R"([{"model":"iPad"}])"));
  EXPECT_EQ(platform.loginItems->status(), LoginItemStatus::enabled);
  // A failing request returns its error text.
  EXPECT_EQ(platform.loginItems->unregisterMainApp(), "Operation not permitted");
}

TEST(Scenario, badScenariosAreRefusedWithThePlaceAndTheProblem) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Messages have the form source, place, problem, with "t" as the source name. Places count from
  // 0, so of two apps with pid 1 the second is blamed as apps[1].pid. Entries that leave out the
  // start or the end are enough, because the check looks for a substring.
  const Case cases[] = {
      {R"({"aps": []})", "t: top level: unknown key \"aps\""},
      {R"({"apps": [{"name": "x"}]})", "t: apps[0]: an app needs a \"pid\""},
      {R"({"apps": [{"pid": 1}, {"pid": 1}]})", "t: apps[1].pid: pid 1 is used twice"},
      {R"({"apps": [{"pid": 1, "windows": [{"number": 2, "frame": [1, 2]}]}]})",
       "t: apps[0].windows[0].frame: expected [[x, y], [width, height]]"},
      {R"({"apps": [{"pid": 1, "windows": [{"number": 2}, {"number": 2}]}]})",
       "t: apps[0].windows[1].number: window number 2 is used twice"},
      {R"({"apps": [{"pid": 1, "policy": "background"}]})", "apps[0].policy: expected \"regular\""},
      {R"({"apps": [{"pid": 1, "menuBar": [{"title": "A", "items": [{"enabled": false}]}]}]})",
       "apps[0].menuBar[0].items[0]: a menu item needs a \"title\""},
      {R"({"apps": [{"pid": 1, "callDelay": -1}]})", "apps[0].callDelay: expected a number from 0 to 60"},
      {R"({"frontmost": 5})", "t: frontmost: no app has pid 5"},
      {R"({"frontmost": "com.nobody"})", "frontmost: no app has bundle identifier \"com.nobody\""},
      {R"({"sound": {"wav": "/no/such.wav"}})", "t: sound.wav: sound file /no/such.wav: cannot be read"},
      {R"({"audio": {"devices": [{"id": 5}], "defaultOutput": 6}})", "audio.defaultOutput: no device has id 6"},
      {R"({"audio": {"devices": [{"id": 5, "volumes": {"left": 1}}]}})", "audio.devices[0].volumes.left: the key"},
      {R"({"userDefaults": {"k": {"data": "%%%"}}})", "userDefaults.k.data: not Base64"},
      {R"({"displays": {"connected": "none"}})", "t: displays: "},
      {R"([1, 2])", "t: top level: expected an object"},
      {R"({"apps": [)", "t: not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      // Only ScenarioError is caught, so errors from the JSON parser, the sound file or the
      // displays must arrive converted to that type with the place in front.
      SimulatedMac::fromScenarioText(c.json, "t");
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  try {
    SimulatedMac::fromScenario("/no/such/scenario.json");
    ADD_FAILURE() << "accepted";
  } catch (const ScenarioError& error) {
    // Here the whole text is compared: for a file, its path takes the place of the source name.
    EXPECT_STREQ(error.what(), "/no/such/scenario.json: cannot be read");
  }
}

TEST(SoundSourceTest, aWavFileIsPlayedInALoopOnEveryChannelAsked) {
  SoundSource wav = SoundSource::wavFile(std::string(AMBRIX_TEST_DATA) + "/scenarios/beep.wav");
  std::vector<float> out(70 * 3);
  // Output is interleaved, so frame f of channel c is at out[3 * f + c]; the checks below start
  // with frame 1, at index 3.
  wav.render(out.data(), 70, 3, 8000);
  // Samples are scaled by 1/32768, so a stored 256 becomes 0.0078125. The left and right values
  // differ in sign, which shows whether the channels stay apart.
  EXPECT_FLOAT_EQ(out[3 * 1 + 0], 256.0f / 32768);
  EXPECT_FLOAT_EQ(out[3 * 1 + 1], -256.0f / 32768);
  EXPECT_FLOAT_EQ(out[3 * 1 + 2], -256.0f / 32768);  // the third channel repeats the last one
  EXPECT_FLOAT_EQ(out[3 * 65 + 0], 256.0f / 32768);  // frame 65 is frame 1 again

  std::vector<float> doubled(4 * 2);
  // A new source, so that rendering begins at the start of the file and not where the first one
  // stopped.
  SoundSource again = SoundSource::wavFile(std::string(AMBRIX_TEST_DATA) + "/scenarios/beep.wav");
  again.render(doubled.data(), 4, 2, 16000);  // twice the file's rate: each frame twice
  // With two channels, index 0 and 2 are the left samples of frames 0 and 1, both taken from the
  // file's first frame. Index 4 and 6 are frames 2 and 3, taken from its second.
  EXPECT_EQ(doubled[0], doubled[2]);
  EXPECT_EQ(doubled[4], doubled[6]);
  EXPECT_NE(doubled[0], doubled[4]);

  auto path = std::filesystem::temp_directory_path() / "ambrix-not-a-wave.wav";
  // Has the marks of a wave file but no format or data after them. The temporary stream closes at
  // the end of this statement, so the text is on disk before it is read.
  std::ofstream(path) << "RIFF1234WAVEjunk";
  EXPECT_THROW(SoundSource::wavFile(path), std::runtime_error);
  std::filesystem::remove(path);
}

TEST(SoundSourceTest, ClicksAreSingleFramesAtTheIntervalAndAreReportedAsRendered) {
  std::vector<std::int64_t> after;
  // Told for each click how many frames of the current render remain, counting the click's own
  // frame.
  SoundSource clicks = SoundSource::clicks(0.01, 0.5, [&](std::int64_t framesAfter, double rate) {
    EXPECT_EQ(rate, 1000);
    after.push_back(framesAfter);
  });
  // 0.01 s at 1000 frames a second puts a click on every tenth frame, so 25 frames contain two.
  std::vector<float> out(25 * 2);
  clicks.render(out.data(), 25, 2, 1000);  // frames 9 and 19 (the 10th and 20th)
  for (int f = 0; f < 25; ++f) {
    const float expected = f == 9 || f == 19 ? 0.5f : 0.0f;
    EXPECT_EQ(out[f * 2], expected) << f;
    EXPECT_EQ(out[f * 2 + 1], expected) << f;
  }
  // 25 - 9 = 16 and 25 - 19 = 6.
  EXPECT_EQ(after, (std::vector<std::int64_t>{16, 6}));
  // The source counts on from the 25 frames already rendered, so the click is at index 4 of this
  // call: 25 + 4 = 29. Restarting the count would leave these five frames silent.
  clicks.render(out.data(), 5, 2, 1000);  // frame 29 overall
  EXPECT_EQ(out[4 * 2], 0.5f);
  EXPECT_FALSE(clicks.isTone());
}

}  // namespace
}  // namespace ambrix
