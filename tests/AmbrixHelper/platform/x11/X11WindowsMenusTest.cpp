// The window adapter with a menu source: the app element's menu bar and every call on the
// source's own elements go to the source, with the app element's messaging timeout; windows
// stay the adapter's, and trust stays the display's.
#include "AmbrixHelper/platform/x11/X11Windows.hpp"

#include "X11TestDesktop.hpp"

#include <vector>

namespace ambrix::x11 {
namespace {

// Stands for an element owned by the menu source. Two of them are the same element when their pids
// match, even if they came from separate calls, and an element of another type is never equal
// because the cast gives null. The type also marks ownership: the fixture tells the adapter which
// elements are the source's by asking for this class.
class MenuElement final : public AXElementObject {
 public:
  explicit MenuElement(pid_t pid) : pid(pid) {}
  bool sameElement(const AXElementObject& other) const override {
    auto* menu = dynamic_cast<const MenuElement*>(&other);
    return menu && menu->pid == pid;
  }
  const pid_t pid;
};

// Answers every call with a mark of its own and records what it was asked.
class RecordingMenus final : public Accessibility {
 public:
  // Kept in call order. The tests compare the whole list, so an extra, missing or reordered call
  // fails them.
  std::vector<std::string> calls;
  // Starts at a value that no test sets, so 0.5 or 0.25 seen here must have come through the
  // adapter.
  float timeout = -1;
  // Stays false in these tests, so a true answer from the adapter cannot have been taken from
  // here.
  bool trusted = false;

  bool isProcessTrusted() override { return trusted; }
  bool isProcessTrustedWithOptions(bool prompt) override {
    calls.push_back(prompt ? "prompt" : "trusted?");
    return trusted;
  }
  AXUIElement createApplication(pid_t pid) override {
    calls.push_back("app " + std::to_string(pid));
    return AXUIElement(std::make_shared<MenuElement>(pid));
  }
  AXError setMessagingTimeout(const AXUIElement&, float seconds) override {
    timeout = seconds;
    calls.push_back("timeout");
    return AXError::success;
  }
  // Hands back the element it was asked about as the value. The menu bar a test receives is
  // therefore the app element the read was made on, and its pid can be checked.
  AXAttributeResult copyAttributeValue(const AXUIElement& element, std::string_view attribute) override {
    calls.push_back("read " + std::string(attribute));
    return {AXError::success, AXValue(element)};
  }
  // Gives one value however many names are asked for, so a result of size one for two names shows
  // that the adapter passes the source's answer on unaltered.
  AXMultipleResult copyMultipleAttributeValues(const AXUIElement&, const std::vector<std::string>& attributes) override {
    calls.push_back("batch " + std::to_string(attributes.size()));
    return {AXError::success, {AXValue(std::string("Menu title"))}};
  }
  AXError setAttributeValue(const AXUIElement&, std::string_view attribute, const AXValue&) override {
    calls.push_back("set " + std::string(attribute));
    return AXError::success;
  }
  AXSettableResult isAttributeSettable(const AXUIElement&, std::string_view attribute) override {
    calls.push_back("settable " + std::string(attribute));
    return {AXError::success, true};
  }
  // Fails on purpose, as getWindow does with another error, so that the tests can see the source's
  // own error codes come back.
  AXError performAction(const AXUIElement&, std::string_view action) override {
    calls.push_back("action " + std::string(action));
    return AXError::cannotComplete;
  }
  AXWindowNumberResult getWindow(const AXUIElement&) override {
    calls.push_back("window");
    return {AXError::illegalArgument, 0};
  }
};

class X11WindowsMenusTest : public testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the desktop is used.
    if (IsSkipped() || HasFatalFailure()) return;
    first = windowTitled("Notes — 1");
    ASSERT_NE(first, 0u) << "the test editor of scripts/desktop-session is not running";
    windows = std::make_unique<X11Windows>(session);
    menus = std::make_shared<RecordingMenus>();
    // The predicate decides the routing: elements it accepts go to the source, others stay with
    // the adapter.
    windows->useMenus({menus, [](const AXUIElement& e) { return e.as<MenuElement>() != nullptr; }});
    editor = windows->createApplication(pidOf(first));
  }

  Window first = 0;
  std::unique_ptr<X11Windows> windows;
  std::shared_ptr<RecordingMenus> menus;
  AXUIElement editor;
};

TEST_F(X11WindowsMenusTest, TheMenuBarAndCallsOnMenuElementsGoToTheMenuSource) {
  const pid_t pid = pidOf(first);
  // Set on the X11 element before the read. The source must see the same 0.5 on its own element
  // before it is asked for the menu bar, as the order of the recorded calls shows.
  ASSERT_EQ(windows->setMessagingTimeout(editor, 0.5f), AXError::success);
  AXAttributeResult bar = windows->copyAttributeValue(editor, AXAttribute::menuBar);
  ASSERT_EQ(bar.error, AXError::success);
  // The bar is read on the source's own app element, given the X11 element's timeout.
  const AXUIElement element = std::get<AXUIElement>(*bar.value);
  ASSERT_NE(element.as<MenuElement>(), nullptr);
  EXPECT_EQ(element.as<MenuElement>()->pid, pid);
  EXPECT_EQ(menus->timeout, 0.5f);
  EXPECT_EQ(menus->calls, (std::vector<std::string>{"app " + std::to_string(pid), "timeout", "read AXMenuBar"}));

  // Cleared so that the list below covers just the seven calls on the menu element. It also shows
  // that no second app element is made for them.
  menus->calls.clear();
  EXPECT_EQ(windows->setMessagingTimeout(element, 0.25f), AXError::success);
  EXPECT_EQ(windows->copyMultipleAttributeValues(element, {"AXTitle", "AXChildren"}).values.size(), 1u);
  EXPECT_EQ(windows->copyAttributeValue(element, AXAttribute::title).error, AXError::success);
  EXPECT_TRUE(windows->isAttributeSettable(element, AXAttribute::title).settable);
  EXPECT_EQ(windows->setAttributeValue(element, AXAttribute::title, AXValue(std::string("x"))), AXError::success);
  EXPECT_EQ(windows->performAction(element, AXAction::press), AXError::cannotComplete);
  EXPECT_EQ(windows->getWindow(element).error, AXError::illegalArgument);
  EXPECT_EQ(menus->calls, (std::vector<std::string>{"timeout", "batch 2", "read AXTitle", "settable AXTitle",
                                                    "set AXTitle", "action AXPress", "window"}));
  EXPECT_EQ(menus->timeout, 0.25f);
}

TEST_F(X11WindowsMenusTest, WindowsAndTrustStayTheAdapters) {
  AXAttributeResult list = windows->copyAttributeValue(editor, AXAttribute::windows);
  ASSERT_EQ(list.error, AXError::success);
  const auto& elements = std::get<std::vector<AXUIElement>>(*list.value);
  ASSERT_FALSE(elements.empty());
  EXPECT_EQ(windows->copyAttributeValue(elements.front(), AXAttribute::role).error, AXError::success);
  EXPECT_NE(windows->getWindow(elements.front()).windowNumber, 0u);
  // Creating the app element in SetUp, listing its windows and reading one of them must all have
  // left the source alone.
  EXPECT_TRUE(menus->calls.empty());
  // Windows need no accessibility bus: trusted although the source is not; the prompt is passed
  // on, since it is what turns the source on.
  EXPECT_TRUE(windows->isProcessTrusted());
  EXPECT_TRUE(menus->calls.empty());
  // The source answers false here and is still recorded as prompted, so the result is the
  // display's while the request reaches both.
  EXPECT_TRUE(windows->isProcessTrustedWithOptions(true));
  EXPECT_EQ(menus->calls, std::vector<std::string>{"prompt"});
}

}  // namespace
}  // namespace ambrix::x11
