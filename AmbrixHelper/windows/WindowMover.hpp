#pragma once
// Moving other apps' windows onto displays (usually a device's virtual display), optionally
// fitted to it, and putting them back. Every move is recorded as a `MovedWindow` and saved, so
// that windows go back when their device leaves, on request, or after a crash. Moves onto
// device displays feed layout memory, and a remembered layout places a window when one fits.
// Main thread only; all window access goes through Accessibility.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "AmbrixHelper/windows/AXWindow.hpp"
#include "AmbrixHelper/windows/AccessibilityAccess.hpp"
#include "AmbrixHelper/displays/DisplayCatalogue.hpp"
#include "AmbrixHelper/windows/LayoutStore.hpp"
#include "AmbrixHelper/windows/MovedWindow.hpp"
#include "AmbrixHelper/windows/MovedWindowStore.hpp"
#include "AmbrixHelper/platform/Workspace.hpp"
#include "common/Uuid.hpp"
#include "link/records/WindowRecords.hpp"

namespace ambrix {

class WindowMover {
 public:
  static constexpr const char* accessibilityDeniedText =
      "Allow Ambrix Helper in System Settings > Privacy & Security > Accessibility to move windows.";

  // A window found by its number: the element, its app's process ID and the app.
  struct Found {
    AXWindow window;
    pid_t pid = 0;
    RunningApplication app;
  };

  // Loads `moved` from `store`. The references must outlive the mover.
  WindowMover(Workspace& workspace, AccessibilityAccess& accessibility, DisplayCatalogue& catalogue,
              MovedWindowStore& store, LayoutStore& layouts);

  // Called whenever `moved` changed.
  std::function<void()> onChange;
  // The helper's device displays; until set, none.
  std::function<std::set<DisplayID>()> deviceDisplays;

  const std::vector<MovedWindow>& moved() const { return moved_; }

  // Every ordinary window of the regular apps. Throws LinkError(accessibilityDenied).
  std::vector<WindowInfo> listWindows();
  // The window with this number, searched in the app with `pid` when it runs, else in all
  // regular apps.
  std::optional<Found> findWindow(std::uint32_t windowID, std::optional<pid_t> pid);
  // Moves `window` of `app` onto `displayID` and records the move for `sessionID`. Throws
  // LinkError(noSuchDisplay "That display is gone.") or LinkError(windowNotMovable).
  WindowInfo moveWindow(const AXWindow& window, const RunningApplication& app, DisplayID displayID, bool fit,
                        std::optional<Uuid> sessionID);
  // Throws LinkError(accessibilityDenied) or LinkError(noFrontmostWindow), then as moveWindow.
  WindowInfo bringFrontmostHere(DisplayID displayID, bool fit, std::optional<Uuid> sessionID);
  // The main windows of every app with a remembered layout for the display's shape. Throws
  // LinkError(accessibilityDenied) or LinkError(noSuchDisplay).
  std::vector<WindowInfo> bringUsualWindows(DisplayID displayID, std::optional<Uuid> sessionID);
  // One app's main window; none when `onlyRemembered` and nothing is remembered. Throws
  // LinkError(accessibilityDenied), LinkError(noSuchDisplay) or LinkError(noSuchWindow).
  std::optional<WindowInfo> bringAppHere(const RunningApplication& app, DisplayID displayID, bool onlyRemembered,
                                         std::optional<Uuid> sessionID);
  // The records of windows moved to `displayID`, in list order.
  std::vector<MovedWindow> movedOn(DisplayID displayID) const;
  // Puts back the windows whose records pass `test` and drops those records.
  void restore(const std::function<bool(const MovedWindow&)>& test);
  // Remembers the layout of windows that stayed put on a device display since the last check.
  void settleCheck();
  // The remembered apps, for one display's shape or for all; a display that is gone fits none.
  std::vector<LayoutSummary> listLayouts(std::optional<DisplayID> displayID);

 private:
  void requireTrust() const;
  std::set<DisplayID> currentDeviceDisplays() const;
  // The bounds of an active display; none when it is not active.
  std::optional<Rect> activeBounds(DisplayID displayID) const;
  // The running apps with a Dock presence, without the helper and apps that ended.
  std::vector<RunningApplication> regularApps() const;
  // The window number of a standard, not minimized window with a usable number.
  std::optional<std::uint32_t> ordinaryWindowNumber(const AXUIElement& window) const;
  std::optional<WindowInfo> describe(const AXWindow& window, const RunningApplication& app) const;
  WindowInfo info(std::uint32_t number, const RunningApplication& app, const AXUIElement& window,
                  const Rect& frame) const;
  std::optional<AXWindow> mainWindowOf(const RunningApplication& app) const;

  // Turns "AXEnhancedUserInterface" off when it is on; true when it did.
  bool switchOffEnhancedInterface(const AXUIElement& appElement) const;
  void centreAtTop(const AXUIElement& window, const Rect& usable) const;
  void placeByDefault(const AXUIElement& window, bool fit, const Rect& usable) const;
  void placeAt(const AXUIElement& window, const Rect& target, const Rect& usable) const;
  // Feeds layout memory with the window's place, when it lies on `displayID` and that is a
  // device display.
  void rememberLayout(const AXWindow& window, const RunningApplication& app, DisplayID displayID);
  void changed();

  Workspace& workspace_;
  AccessibilityAccess& accessibility_;
  DisplayCatalogue& catalogue_;
  MovedWindowStore& store_;
  LayoutStore& layouts_;
  std::vector<MovedWindow> moved_;
  std::map<std::uint32_t, Rect> settling_;
};

}  // namespace ambrix
