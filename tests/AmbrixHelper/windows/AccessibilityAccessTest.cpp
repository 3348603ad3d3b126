// The Accessibility access rules: every failure reads as an absent value, window numbers are
// usable only when non-zero, and app elements for windows carry the 0.5 s timeout.

#include <gtest/gtest.h>

#include <chrono>

#include "AmbrixHelper/windows/AccessibilityAccess.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"

namespace ambrix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr pid_t pid = 700;

// Owns a simulated Mac and the access object under test. The order of the members matters: ax is
// initialised from mac, so mac has to be declared first.
struct Fixture {
  explicit Fixture(SimulatedApplication app, bool trusted = true)
      : mac(SimulatedMac::Builder().app(std::move(app)).trusted(trusted).build()), ax(mac->platform().accessibility) {}
  std::unique_ptr<SimulatedMac> mac;
  AccessibilityAccess ax;
};

// Windows 1, 2, 0 and 4 sit at indices 0 to 3, and the tests pick them by index: a minimized one,
// one without title or readable position, one numbered zero, and one whose number cannot be read
// and whose size is fixed.
SimulatedApplication app() {
  SimulatedWindow untitled = SimulatedWindow::standard(2, "", {5, 6, 70, 80});
  untitled.title.reset();
  untitled.positionReadable = false;
  SimulatedWindow zero = SimulatedWindow::standard(0, "zero", {0, 0, 10, 10});
  SimulatedWindow failing = SimulatedWindow::standard(4, "failing", {0, 0, 10, 10});
  failing.windowNumberFails = true;
  return SimulatedApplication::regular(pid, "com.example.App", "App")
      .withWindow(SimulatedWindow::standard(1, "One", {10, 20, 300, 200}).asMinimized())
      .withWindow(untitled)
      .withWindow(zero)
      .withWindow(std::move(failing).fixedSize());
}

TEST(AccessibilityAccess, readersTreatFailuresAndOtherKindsAsAbsent) {
  Fixture f(app());
  auto windows = f.ax.windowsOf(pid);
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0].pid, pid);
  const AXUIElement& one = windows[0].element;
  const AXUIElement& untitled = windows[1].element;

  EXPECT_EQ(f.ax.text(one, AXAttribute::title), "One");
  EXPECT_EQ(f.ax.boolean(one, AXAttribute::minimized), true);
  EXPECT_EQ(f.ax.boolean(untitled, AXAttribute::minimized), false);
  EXPECT_EQ(f.ax.text(untitled, AXAttribute::title), std::nullopt);        // no value
  EXPECT_EQ(f.ax.text(one, AXAttribute::position), std::nullopt);          // a point, not text
  EXPECT_EQ(f.ax.point(one, AXAttribute::size), std::nullopt);             // a size, not a point
  EXPECT_EQ(f.ax.boolean(one, "AXNoSuchAttribute"), std::nullopt);         // unsupported
  EXPECT_EQ(f.ax.elements(one, AXAttribute::title), std::nullopt);

  EXPECT_EQ(f.ax.frame(one), Rect(10, 20, 300, 200));
  // Only the position was made unreadable, so the size still comes through alone, while frame()
  // needs both.
  EXPECT_EQ(f.ax.windowSize(untitled), (Size{70, 80}));
  EXPECT_EQ(f.ax.frame(untitled), std::nullopt);  // the position cannot be read

  // Batch values follow the same rules.
  EXPECT_EQ(AccessibilityAccess::textValue(AXValue(AXErrorValue{})), std::nullopt);
  // Kinds are not converted into each other: true is not read as 1, nor a string as a boolean.
  EXPECT_EQ(AccessibilityAccess::integerValue(AXValue(true)), std::nullopt);
  EXPECT_EQ(AccessibilityAccess::integerValue(AXValue(std::int64_t{9})), 9);
  EXPECT_EQ(AccessibilityAccess::boolValue(AXValue(std::string("yes"))), std::nullopt);
}

TEST(AccessibilityAccess, windowNumbersAreUsableOnlyWhenNonZero) {
  Fixture f(app());
  auto windows = f.ax.windowsOf(pid);
  EXPECT_EQ(f.ax.windowNumber(windows[0].element), 1u);
  // The zero is read without an error, yet the caller sees the same absent value as for the failed
  // read below and for the app element, which is no window.
  EXPECT_EQ(f.ax.windowNumber(windows[2].element), std::nullopt);
  EXPECT_EQ(f.ax.windowNumber(windows[3].element), std::nullopt);
  EXPECT_EQ(f.ax.windowNumber(f.ax.applicationElement(pid)), std::nullopt);
}

TEST(AccessibilityAccess, settableOnlyWhenTheCallSucceedsAndSaysYes) {
  Fixture f(app());
  auto windows = f.ax.windowsOf(pid);
  EXPECT_TRUE(f.ax.isSettable(windows[0].element, AXAttribute::size));
  EXPECT_FALSE(f.ax.isSettable(windows[3].element, AXAttribute::size));
  EXPECT_FALSE(f.ax.isSettable(windows[0].element, AXAttribute::title));
  // The element held in windows outlives its window. The size was settable a moment ago; now the
  // query fails, and a failure counts as no.
  f.mac->apps().closeWindow(pid, 1);
  EXPECT_FALSE(f.ax.isSettable(windows[0].element, AXAttribute::size));

  // This window cannot report its position but can still be moved, so the outcome is read from the
  // simulation and not through ax.
  f.ax.setPosition(windows[1].element, {400, 300});
  f.ax.setSize(windows[1].element, {640, 480});
  EXPECT_EQ(f.mac->apps().window(pid, 2)->frame, Rect(400, 300, 640, 480));
}

TEST(AccessibilityAccess, focusedWindowIsTheAppsOrNothing) {
  Fixture f(app());
  // No focused window was named, and the first window is minimized: the second is focused.
  auto focused = f.ax.focusedWindowOf(pid);
  ASSERT_TRUE(focused);
  EXPECT_EQ(f.ax.windowSize(focused->element), (Size{70, 80}));
  // The simulation knows this window as 4 although ax cannot read that number, hence the check by
  // title.
  f.mac->apps().setFocusedWindow(pid, 4);
  EXPECT_EQ(f.ax.text(f.ax.focusedWindowOf(pid)->element, AXAttribute::title), "failing");
  EXPECT_EQ(f.ax.focusedWindowOf(999), std::nullopt);
  EXPECT_TRUE(f.ax.windowsOf(999).empty());
}

TEST(AccessibilityAccess, windowsAreAskedForWithTheHalfSecondTimeout) {
  struct Case {
    double delay;
    std::size_t windows;
  };
  // A delay of 0.3 s is under the timeout, so all four windows arrive; 0.7 s is over it, so the
  // request gives up at 0.5 s with an empty list.
  for (Case c : {Case{0.3, 4}, Case{0.7, 0}}) {
    SCOPED_TRACE(c.delay);
    Fixture f(app().withCallDelay(c.delay));
    auto start = Clock::now();
    EXPECT_EQ(f.ax.windowsOf(pid).size(), c.windows);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The lower bounds are 0.3 s and 0.5 s. The upper bound of 0.65 s lies below 0.7 s, so waiting
    // out the long delay would fail.
    EXPECT_GE(took, std::min(c.delay, 0.5));
    EXPECT_LT(took, 0.65);
  }
}

TEST(AccessibilityAccess, trustAndItsPrompt) {
  Fixture f(app(), false);
  EXPECT_FALSE(f.ax.isProcessTrusted());
  EXPECT_TRUE(f.ax.windowsOf(pid).empty());
  // Neither the plain query nor the attempt to list windows may prompt. The prompting call below
  // raises the count to 1 and still answers with the present state, false.
  EXPECT_EQ(f.mac->apps().promptCount(), 0);
  EXPECT_FALSE(f.ax.isProcessTrustedPrompting());
  EXPECT_EQ(f.mac->apps().promptCount(), 1);
}

}  // namespace
}  // namespace ambrix
