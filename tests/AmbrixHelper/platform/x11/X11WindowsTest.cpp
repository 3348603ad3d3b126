/*
 * Runs the X11 window adapter against the test apps of a live desktop session. SetUp finds the
 * apps' windows by title, and the tests then read and set attributes through the adapter. Geometry
 * is checked a second time with the fixture's frameOf, so a value the adapter merely remembered
 * would not pass. The tests work on the same running windows, so those that move, resize or
 * minimize one put it back before they end. Position and size are checked at once, while
 * minimizing and activation are polled.
 */
#include "AmbrixHelper/platform/x11/X11Windows.hpp"

#include "X11TestDesktop.hpp"

#include <algorithm>
#include <set>

namespace ambrix::x11 {
namespace {

class X11WindowsTest : public testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    first = windowTitled("Notes — 1");
    dialog = windowTitled("Fixed Dialog");
    ASSERT_NE(first, 0u) << "the test editor of scripts/desktop-session is not running";
    ASSERT_NE(dialog, 0u);
    windows = std::make_unique<X11Windows>(session);
    editor = windows->createApplication(pidOf(first));
  }

  // Finds the adapter's element for an X window by comparing window numbers over the app's list.
  // The list must be readable, since its value is used unchecked. An empty element means no match,
  // which the callers assert against before going on.
  AXUIElement windowElement(const AXUIElement& app, Window xid) {
    auto list = windows->copyAttributeValue(app, AXAttribute::windows);
    for (const auto& element : std::get<std::vector<AXUIElement>>(*list.value))
      if (windows->getWindow(element).windowNumber == xid) return element;
    return {};
  }

  // Reads one attribute as T, which must be the type the adapter stores or std::get throws. An
  // error is recorded as a test failure and gives a default T, so inside a polling loop a single
  // failed read fails the test even if a later one succeeds.
  template <class T>
  T value(const AXUIElement& element, std::string_view attribute) {
    auto result = windows->copyAttributeValue(element, attribute);
    EXPECT_EQ(result.error, AXError::success) << attribute;
    return result.value ? std::get<T>(*result.value) : T{};
  }

  Window first = 0, dialog = 0;
  std::unique_ptr<X11Windows> windows;
  AXUIElement editor;
};

TEST_F(X11WindowsTest, AnAppsWindowsAreItsManagedClientsNumberedByTheirXid) {
  EXPECT_TRUE(windows->isProcessTrusted());
  const auto list = value<std::vector<AXUIElement>>(editor, AXAttribute::windows);
  // A set, because the order in which the adapter lists the windows is not part of what is tested.
  std::set<std::string> titles;
  for (const auto& window : list) {
    titles.insert(value<std::string>(window, AXAttribute::title));
    EXPECT_EQ(value<std::string>(window, AXAttribute::subrole), AXSubroleValue::standardWindow);
    EXPECT_FALSE(value<bool>(window, AXAttribute::minimized));
  }
  EXPECT_EQ(titles, (std::set<std::string>{"Notes — 1", "Notes — 2"}));
  const AXUIElement element = windowElement(editor, first);
  ASSERT_TRUE(element);
  EXPECT_TRUE(element == windowElement(editor, first));  // two references, one window
  EXPECT_EQ(windows->copyAttributeValue(editor, AXAttribute::menuBar).error, AXError::noValue);
  EXPECT_EQ(windows->copyAttributeValue(editor, AXAttribute::enhancedUserInterface).error,
            AXError::attributeUnsupported);
  EXPECT_EQ(windows->setAttributeValue(editor, AXAttribute::enhancedUserInterface, AXValue(false)),
            AXError::attributeUnsupported);
  // A batch keeps one slot per requested name, in order. The unknown name gets an error value in
  // its slot and does not fail the batch or shift the other results.
  const auto batch = windows->copyMultipleAttributeValues(element, {"AXTitle", "AXNoSuchThing"});
  ASSERT_EQ(batch.values.size(), 2u);
  EXPECT_EQ(std::get<std::string>(batch.values[0]), "Notes — 1");
  EXPECT_TRUE(std::holds_alternative<AXErrorValue>(batch.values[1]));
  // A process that is gone has no windows to give.
  EXPECT_NE(windows->copyAttributeValue(windows->createApplication(999999), AXAttribute::windows).error,
            AXError::success);
}

TEST_F(X11WindowsTest, APositionOrSizeSetIsInPlaceWhenTheCallReturns) {
  const AXUIElement window = windowElement(editor, first);
  ASSERT_TRUE(window);
  // Kept so that the window can be put back for the tests that use it next.
  const Point before = value<Point>(window, AXAttribute::position);
  const Size sizeBefore = value<Size>(window, AXAttribute::size);
  ASSERT_TRUE(windows->isAttributeSettable(window, AXAttribute::position).settable);
  ASSERT_TRUE(windows->isAttributeSettable(window, AXAttribute::size).settable);

  for (const Point target : {Point{300, 200}, Point{1500, 700}, Point{12, 40}}) {
    ASSERT_EQ(windows->setAttributeValue(window, AXAttribute::position, AXValue(target)), AXError::success);
    // Read back through another connection, right away: the frame is where it was asked to be.
    const Frame frame = frameOf(first);
    EXPECT_EQ(frame.x, target.x);
    EXPECT_EQ(frame.y, target.y);
    // The adapter's own reading must agree with the frame as well, so setting and reading use the
    // same origin.
    EXPECT_EQ(value<Point>(window, AXAttribute::position), target);
  }
  // The size asked for is compared with both frameOf and the adapter's reading. All three must
  // mean the same rectangle: 640 by 420 in, 640 by 420 out.
  ASSERT_EQ(windows->setAttributeValue(window, AXAttribute::size, AXValue(Size{640, 420})), AXError::success);
  EXPECT_EQ(frameOf(first).width, 640);
  EXPECT_EQ(frameOf(first).height, 420);
  EXPECT_EQ(value<Size>(window, AXAttribute::size), (Size{640, 420}));

  // The editor outlives this test, so its old geometry is restored.
  windows->setAttributeValue(window, AXAttribute::size, AXValue(sizeBefore));
  windows->setAttributeValue(window, AXAttribute::position, AXValue(before));
  EXPECT_EQ(value<Point>(window, AXAttribute::position), before);
}

TEST_F(X11WindowsTest, AFixedSizeWindowMovesButRefusesItsSize) {
  const AXUIElement app = windows->createApplication(pidOf(dialog));
  const AXUIElement window = windowElement(app, dialog);
  ASSERT_TRUE(window);
  EXPECT_TRUE(windows->isAttributeSettable(window, AXAttribute::position).settable);
  EXPECT_FALSE(windows->isAttributeSettable(window, AXAttribute::size).settable);
  // The width is compared afterwards because an error alone would not show that the window was
  // left as it was.
  const Frame before = frameOf(dialog);
  EXPECT_NE(windows->setAttributeValue(window, AXAttribute::size, AXValue(Size{900, 900})), AXError::success);
  EXPECT_EQ(frameOf(dialog).width, before.width);
}

TEST_F(X11WindowsTest, MinimizingAndBringingToTheFront) {
  const AXUIElement window = windowElement(editor, first);
  ASSERT_TRUE(window);
  ASSERT_EQ(windows->setAttributeValue(window, AXAttribute::minimized, AXValue(true)), AXError::success);
  // Polled, unlike position and size: success from the call does not promise that the new state
  // can be read yet.
  EXPECT_TRUE(eventually([&] { return value<bool>(window, AXAttribute::minimized); }));
  ASSERT_EQ(windows->setAttributeValue(window, AXAttribute::minimized, AXValue(false)), AXError::success);
  EXPECT_TRUE(eventually([&] { return !value<bool>(window, AXAttribute::minimized); }));

  const AXUIElement dialogApp = windows->createApplication(pidOf(dialog));
  // Another app is brought to the front first, so that the editor's later activation is a real
  // change and not the state it began in.
  ASSERT_EQ(windows->setAttributeValue(dialogApp, AXAttribute::frontmost, AXValue(true)), AXError::success);
  EXPECT_TRUE(eventually([&] { return value<bool>(dialogApp, AXAttribute::frontmost); }));
  EXPECT_FALSE(value<bool>(editor, AXAttribute::frontmost));
  ASSERT_EQ(windows->setAttributeValue(editor, AXAttribute::frontmost, AXValue(true)), AXError::success);
  EXPECT_TRUE(eventually([&] { return value<bool>(editor, AXAttribute::frontmost); }));
  // The editor has two windows and either may hold the focus, so the test asks just for some
  // window.
  const AXUIElement focused = value<AXUIElement>(editor, AXAttribute::focusedWindow);
  EXPECT_TRUE(focused);
}

}  // namespace
}  // namespace ambrix::x11
