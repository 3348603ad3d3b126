#pragma once
// Records about windows, remembered layouts and the curtain.

#include "link/records/Form.hpp"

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

  static constexpr auto jsonForm = form::form(
      "MoveWindow",
      form::field("windowID", &MoveWindow::windowID),
      form::field("displayID", &MoveWindow::displayID),
      form::field("fit", &MoveWindow::fit));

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

  static constexpr auto jsonForm = form::form(
      "WindowInfo",
      form::field("id", &WindowInfo::id),
      form::field("appName", &WindowInfo::appName),
      form::field("bundleID", &WindowInfo::bundleID),
      form::field("title", &WindowInfo::title),
      form::field("frame", &WindowInfo::frame),
      form::field("displayID", &WindowInfo::displayID));

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

struct LayoutSummary {
  std::string bundleID{};
  std::string appName{};
  bool isRunning = false;
  bool fitsDisplay = false;

  static constexpr auto jsonForm = form::form(
      "LayoutSummary",
      form::field("bundleID", &LayoutSummary::bundleID),
      form::field("appName", &LayoutSummary::appName),
      form::field("isRunning", &LayoutSummary::isRunning),
      form::field("fitsDisplay", &LayoutSummary::fitsDisplay));

  friend bool operator==(const LayoutSummary&, const LayoutSummary&) = default;
};

struct CurtainStatus {
  bool isOn = false;
  // The number of screens covered now.
  std::int64_t coveredScreens = 0;

  static constexpr auto jsonForm = form::form(
      "CurtainStatus",
      form::field("isOn", &CurtainStatus::isOn),
      form::field("coveredScreens", &CurtainStatus::coveredScreens));

  friend bool operator==(const CurtainStatus&, const CurtainStatus&) = default;
};

}  // namespace ambrix
