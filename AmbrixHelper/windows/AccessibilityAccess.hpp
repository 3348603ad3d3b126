#pragma once
// What the helper needs of the Accessibility interface: the trust check, app elements with
// their messaging timeouts, typed readers that treat every failure as an absent value, the
// writes whose results the helper ignores, actions, window numbers, and an app's windows.
//
// Safe to use from any thread (menus are read off the main thread); the object only holds the
// port.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AmbrixHelper/windows/AXWindow.hpp"
#include "AmbrixHelper/platform/Accessibility.hpp"
#include "common/Geometry.hpp"

namespace ambrix {

class AccessibilityAccess {
 public:
  // Messaging timeouts: app elements before their windows or menu bar are read, and each menu
  // element before it is read.
  static constexpr float applicationTimeout = 0.5f;
  static constexpr float menuItemTimeout = 0.25f;

  explicit AccessibilityAccess(std::shared_ptr<Accessibility> accessibility);

  Accessibility& port() const { return *accessibility_; }

  // Whether the helper is trusted; asked before every window or menu operation.
  bool isProcessTrusted() const;
  // The same check, letting the system show its permission prompt.
  bool isProcessTrustedPrompting() const;

  // The app's element, with the system's default messaging timeout.
  AXUIElement applicationElement(pid_t pid) const;
  // The app's element with its messaging timeout set to `timeout` seconds.
  AXUIElement applicationElement(pid_t pid, float timeout) const;
  void setTimeout(const AXUIElement& element, float seconds) const;

  // Readers of one attribute. A failed call, no value, or a value of another kind is absent.
  std::optional<std::string> text(const AXUIElement& element, std::string_view attribute) const;
  std::optional<bool> boolean(const AXUIElement& element, std::string_view attribute) const;
  std::optional<std::int64_t> integer(const AXUIElement& element, std::string_view attribute) const;
  std::optional<AXUIElement> element(const AXUIElement& element, std::string_view attribute) const;
  std::optional<Point> point(const AXUIElement& element, std::string_view attribute) const;
  std::optional<Size> size(const AXUIElement& element, std::string_view attribute) const;
  std::optional<std::vector<AXUIElement>> elements(const AXUIElement& element, std::string_view attribute) const;

  // "AXPosition" and "AXSize"; none unless both can be read.
  std::optional<Point> position(const AXUIElement& window) const;
  std::optional<Size> windowSize(const AXUIElement& window) const;
  std::optional<Rect> frame(const AXUIElement& window) const;

  // Several attributes in one call; the port's answer unchanged.
  AXMultipleResult values(const AXUIElement& element, const std::vector<std::string>& attributes) const;

  // The same rules for one value of a batch answer (an error value is absent).
  static std::optional<std::string> textValue(const AXValue& value);
  static std::optional<bool> boolValue(const AXValue& value);
  static std::optional<std::int64_t> integerValue(const AXValue& value);
  static std::optional<std::vector<AXUIElement>> elementListValue(const AXValue& value);

  // Settable only when the call succeeds and says yes.
  bool isSettable(const AXUIElement& element, std::string_view attribute) const;

  // Writes; the helper ignores their results.
  void setPoint(const AXUIElement& element, std::string_view attribute, Point value) const;
  void setSize(const AXUIElement& element, std::string_view attribute, Size value) const;
  void setBool(const AXUIElement& element, std::string_view attribute, bool value) const;
  void setPosition(const AXUIElement& window, Point origin) const { setPoint(window, AXAttribute::position, origin); }
  void setSize(const AXUIElement& window, Size size) const { setSize(window, AXAttribute::size, size); }

  AXError perform(const AXUIElement& element, std::string_view action) const;

  // The window number; none unless the lookup succeeds and gives a number other than 0.
  std::optional<std::uint32_t> windowNumber(const AXUIElement& window) const;

  // The app's windows in the app's order (empty when it has none or does not answer), and its
  // focused window, both through an app element with the 0.5 s timeout.
  std::vector<AXWindow> windowsOf(pid_t pid) const;
  std::optional<AXWindow> focusedWindowOf(pid_t pid) const;

 private:
  std::optional<AXValue> read(const AXUIElement& element, std::string_view attribute) const;

  std::shared_ptr<Accessibility> accessibility_;
};

}  // namespace ambrix
