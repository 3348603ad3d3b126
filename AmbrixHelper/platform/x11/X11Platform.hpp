#pragma once
// The helper's platform on an X11 desktop: displays, virtual displays, screens, the curtain,
// windows and apps from the X11 adapters. Sound and menus are not X11's: until the caller puts
// in adapters for them, capture reports itself unavailable, there is no speaker to mute and apps
// show no menu bar (the adapters below let the caller tie them in). The key, preferences, login
// item, log and state folder are the caller's (the stores).
//
// Each facility degrades on its own: without a spare video output there are no virtual
// displays, without an EWMH window manager windows cannot be moved; each such gap is one line
// of `notes`, and everything else keeps working.

#include "AmbrixHelper/platform/Platform.hpp"
#include "AmbrixHelper/platform/x11/X11Displays.hpp"
#include "AmbrixHelper/platform/x11/X11Windows.hpp"
#include "AmbrixHelper/platform/x11/X11Workspace.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrix::x11 {

struct X11Desktop {
  // The platform with the desktop's members filled; the stores are left empty.
  Platform platform;
  // Log lines, each beginning "Ambrix Helper: ", about what this desktop lacks.
  std::vector<std::string> notes;
  // The adapters in `platform`, for the caller to tie other adapters to.
  std::shared_ptr<X11Displays> displays;
  std::shared_ptr<X11Windows> windows;
  std::shared_ptr<X11Workspace> workspace;
};

// The shareable displays of a sound capture on this desktop: every active display, with its
// size in points.
std::vector<ShareableDisplay> shareableDisplays(DisplayServices& displays);

// Opens the display and builds the adapters over it; none, with `why` set to one sentence for
// the user, when the display cannot be used.
std::optional<X11Desktop> openX11Desktop(const std::string& displayName, const X11Workspace::Options& options,
                                         std::string& why);

// The sentence for a desktop that cannot be reached: names the display (from $DISPLAY, or
// says it is unset), says why, and points to --simulated-desktop. Wayland sessions without
// Xwayland are named as such.
std::string unreachableDesktopText(const char* display, const char* waylandDisplay, const std::string& why);

}  // namespace ambrix::x11
