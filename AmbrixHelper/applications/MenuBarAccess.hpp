#pragma once
// The front app's menu bar: read into `MenuNode` trees within a shared budget of depth, item
// count and time, so that a large or slow app cannot stall the helper, and an item chosen by a
// path of (index, title) steps checked at every level. `frontApp` runs on the main thread;
// `readMenus` and `performItem` run on any thread (the request layer runs them off the main
// loop).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AmbrixHelper/windows/AccessibilityAccess.hpp"
#include "AmbrixHelper/platform/Workspace.hpp"
#include "link/records/MenuRecords.hpp"

namespace ambrix {

// What one menu element says about itself.
struct MenuElementInfo {
  std::string title;
  bool isEnabled = false;
  std::optional<std::string> mark;
  std::optional<std::string> cmdChar;
  std::optional<std::int64_t> cmdModifiers;
  std::optional<std::int64_t> cmdGlyph;
  std::optional<std::int64_t> cmdVirtualKey;
  friend bool operator==(const MenuElementInfo&, const MenuElementInfo&) = default;
};

class MenuBarAccess {
 public:
  static constexpr int maxDepth = 3;
  static constexpr int maxItems = 400;
  static constexpr double wholeBarSeconds = 0.3;
  static constexpr double oneMenuSeconds = 1.0;

  MenuBarAccess(Workspace& workspace, AccessibilityAccess& accessibility);

  // The front app, which must be `pid` when one is given. Throws LinkError(accessibilityDenied,
  // noSuchApp or menuChanged).
  RunningApplication frontApp(std::optional<pid_t> pid);
  // The top-level menus. Throws LinkError(internalError) when the app has no menu bar.
  std::vector<MenuNode> readMenus(pid_t pid, std::optional<std::int64_t> topLevel);
  // Presses the item at the end of `steps`. Throws LinkError(internalError or menuChanged).
  void performItem(pid_t pid, const std::vector<MenuStep>& steps);

  // One element's info and children.
  std::pair<MenuElementInfo, std::vector<AXUIElement>> readElement(const AXUIElement& element);
  // The shortcut an item shows, if any.
  static std::optional<MenuShortcut> shortcutOf(const MenuElementInfo& info);
  // The key text of a command character; none for control characters and function keys
  // without a name.
  static std::optional<std::string> shortcutKey(const std::string& cmdChar);
  // The title as shown: line feeds as spaces, at most 80 user-perceived characters.
  static std::string displayTitle(const std::string& title);

 private:
  // What one readMenus call may still spend; each call has its own.
  struct Budget {
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration limit;
    int items = 0;
    bool exhausted() const;
  };

  // The app's "AXMenuBar". Throws LinkError(internalError) when it has none.
  AXUIElement menuBarElement(pid_t pid);
  // The items of one menu, and whether some were left unread.
  std::pair<std::vector<MenuNode>, bool> readMenu(const AXUIElement& menu, int depth, int maxDepth, Budget& budget);

  Workspace& workspace_;
  AccessibilityAccess& accessibility_;
};

}  // namespace ambrix
