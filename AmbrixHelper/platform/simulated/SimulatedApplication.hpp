#pragma once
// How the simulated Mac's apps are described: running applications with their windows and menu
// bars, and the quirks of real apps that the helper has to cope with (windows that cannot be
// moved or resized, sizes clamped to limits or cell grids, "AXEnhancedUserInterface", slow
// answers, refused requests). Plain values with chaining setters, for tests and the scenario
// reader alike.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/platform/Accessibility.hpp"
#include "AmbrixHelper/platform/Workspace.hpp"
#include "common/Geometry.hpp"

namespace ambrix {

struct SimulatedWindow {
  std::uint32_t number = 0;  // the window server's number; 0: the lookup gives 0
  std::optional<std::string> title;
  std::optional<std::string> subrole = std::string(AXSubroleValue::standardWindow);
  bool minimized = false;
  Rect frame{100, 100, 800, 600};
  bool positionSettable = true;
  bool sizeSettable = true;
  // Sizes the app accepts: a set size is clamped into [minSize, maxSize] and then rounded
  // down to whole steps of sizeIncrement above minSize (as terminals do with their cells).
  std::optional<Size> minSize;
  std::optional<Size> maxSize;
  Size sizeIncrement{0, 0};
  bool positionReadable = true;
  bool sizeReadable = true;
  bool windowNumberFails = false;  // the number lookup fails

  static SimulatedWindow standard(std::uint32_t number, std::string title, Rect frame) {
    SimulatedWindow w;
    w.number = number;
    w.title = std::move(title);
    w.frame = frame;
    return w;
  }
  SimulatedWindow withSubrole(std::optional<std::string> value) && {
    subrole = std::move(value);
    return std::move(*this);
  }
  SimulatedWindow asMinimized() && {
    minimized = true;
    return std::move(*this);
  }
  SimulatedWindow notMovable() && {
    positionSettable = false;
    return std::move(*this);
  }
  SimulatedWindow fixedSize() && {
    sizeSettable = false;
    return std::move(*this);
  }
  SimulatedWindow withSizeLimits(std::optional<Size> min, std::optional<Size> max, Size increment = {0, 0}) && {
    minSize = min;
    maxSize = max;
    sizeIncrement = increment;
    return std::move(*this);
  }
};

struct SimulatedMenuItem {
  std::string title;
  bool enabled = true;
  std::optional<std::string> mark;
  std::optional<std::string> cmdChar;
  std::optional<std::int64_t> cmdModifiers;
  std::optional<std::int64_t> cmdGlyph;
  std::optional<std::int64_t> cmdVirtualKey;
  // The item's menu; none: the item has no children.
  std::optional<std::vector<SimulatedMenuItem>> submenu;
  // What "AXPress" answers (anything but success does nothing).
  AXError pressResult = AXError::success;
  // The batch read of this item fails as a whole.
  bool batchReadFails = false;
  // Raw values that replace what the fields above would give (a title that is not text…).
  std::map<std::string, AXValue> overrides;

  static SimulatedMenuItem item(std::string title) {
    SimulatedMenuItem i;
    i.title = std::move(title);
    return i;
  }
  static SimulatedMenuItem separator() { return SimulatedMenuItem{}; }
  static SimulatedMenuItem menu(std::string title, std::vector<SimulatedMenuItem> items) {
    SimulatedMenuItem i;
    i.title = std::move(title);
    i.submenu = std::move(items);
    return i;
  }
  SimulatedMenuItem shortcut(std::string character, std::optional<std::int64_t> modifiers = std::nullopt) && {
    cmdChar = std::move(character);
    cmdModifiers = modifiers;
    return std::move(*this);
  }
  SimulatedMenuItem glyph(std::int64_t value) && {
    cmdGlyph = value;
    return std::move(*this);
  }
  SimulatedMenuItem virtualKey(std::int64_t value) && {
    cmdVirtualKey = value;
    return std::move(*this);
  }
  SimulatedMenuItem marked(std::string value = "\u2713") && {
    mark = std::move(value);
    return std::move(*this);
  }
  SimulatedMenuItem disabled() && {
    enabled = false;
    return std::move(*this);
  }
  SimulatedMenuItem withSubmenu(std::vector<SimulatedMenuItem> items) && {
    submenu = std::move(items);
    return std::move(*this);
  }
  SimulatedMenuItem pressAnswers(AXError result) && {
    pressResult = result;
    return std::move(*this);
  }
};

struct SimulatedApplication {
  pid_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
  bool hidden = false;
  bool terminated = false;
  std::optional<std::filesystem::path> bundlePath;
  std::optional<std::filesystem::path> executablePath;
  std::shared_ptr<const RGBAImage> icon;

  // Accessibility: windows in the app's order, the focused one (none: the first window that
  // is not minimized), the menu bar (none: the app has none) and "AXEnhancedUserInterface"
  // (none: the app does not have the attribute). While that attribute is yes, the app ignores
  // writes of window positions and sizes (it animates them away).
  std::vector<SimulatedWindow> windows;
  std::optional<std::uint32_t> focusedWindow;
  std::optional<std::vector<SimulatedMenuItem>> menuBar;
  std::optional<bool> enhancedUserInterface;
  // Seconds every Accessibility call on this app takes; a call whose element's messaging
  // timeout is shorter waits that long and fails with cannotComplete.
  double callDelay = 0;

  // Workspace behaviour.
  bool refusesHide = false;
  bool refusesTerminate = false;
  bool asksBeforeQuitting = false;   // terminate is delivered, but the app stays
  bool refusesActivation = false;    // activate answers false
  bool ignoresActivation = false;    // activate answers true and nothing happens; opening the
                                     // app through the workspace brings it forward

  static SimulatedApplication regular(pid_t pid, std::string bundleIdentifier, std::string name) {
    SimulatedApplication a;
    a.pid = pid;
    a.bundleIdentifier = bundleIdentifier;
    a.localizedName = name;
    a.bundlePath = std::filesystem::path("/Applications") / (name + ".app");
    a.executablePath = *a.bundlePath / "Contents/MacOS" / name;
    return a;
  }
  SimulatedApplication withWindow(SimulatedWindow window) && {
    windows.push_back(std::move(window));
    return std::move(*this);
  }
  SimulatedApplication withMenuBar(std::vector<SimulatedMenuItem> menus) && {
    menuBar = std::move(menus);
    return std::move(*this);
  }
  SimulatedApplication withPolicy(ActivationPolicy policy) && {
    activationPolicy = policy;
    return std::move(*this);
  }
  SimulatedApplication withCallDelay(double seconds) && {
    callDelay = seconds;
    return std::move(*this);
  }
  SimulatedApplication withEnhancedUserInterface(bool on = true) && {
    enhancedUserInterface = on;
    return std::move(*this);
  }
  SimulatedApplication withIcon(std::shared_ptr<const RGBAImage> image) && {
    icon = std::move(image);
    return std::move(*this);
  }
};

// A square icon of one colour, for tests and scenarios.
std::shared_ptr<const RGBAImage> solidIcon(int size, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                           std::uint8_t alpha = 255);

}  // namespace ambrix
