#pragma once
// Records about windows, remembered layouts and the curtain.

#include "common/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ambrix {

struct MoveWindow {
  std::uint32_t windowID = 0;
  // The display to move the window to.
  std::uint32_t displayID = 0;
  // Also resize the window to fill that display's usable area.
  bool fit = false;

  friend bool operator==(const MoveWindow&, const MoveWindow&) = default;
};

struct WindowInfo {
  // The window number.
  std::uint32_t id = 0;
  std::string appName{};
  std::optional<std::string> bundleID{};
  std::string title{};
  // Global display coordinates.
  Rect frame{};
  // The display the window is on, when known.
  std::optional<std::uint32_t> displayID{};

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

struct LayoutSummary {
  std::string bundleID{};
  std::string appName{};
  bool isRunning = false;
  bool fitsDisplay = false;

  friend bool operator==(const LayoutSummary&, const LayoutSummary&) = default;
};

struct CurtainStatus {
  bool isOn = false;
  // The number of screens covered now.
  std::int64_t coveredScreens = 0;

  friend bool operator==(const CurtainStatus&, const CurtainStatus&) = default;
};

}  // namespace ambrix
