#pragma once
// Records about running apps and their icons.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ambrix {

// Names a running app.
struct AppTarget {
  std::int32_t pid = 0;
  std::optional<std::string> bundleID{};

  friend bool operator==(const AppTarget&, const AppTarget&) = default;
};

struct ActivateApp {
  AppTarget app{};
  // A display to bring the app's main window to.
  std::optional<std::uint32_t> displayID{};
  // Move the window only if a layout is remembered for the app.
  bool onlyRemembered = false;

  friend bool operator==(const ActivateApp&, const ActivateApp&) = default;
};

// A running app; it is identified by its `pid`.
struct MacApp {
  std::int32_t pid = 0;
  std::string name{};
  std::optional<std::string> bundleID{};
  // The key to fetch its icon with `getAppIcons`.
  std::string iconKey{};
  bool isFrontmost = false;
  bool isHidden = false;

  friend bool operator==(const MacApp&, const MacApp&) = default;
};

struct AppIcon {
  std::string iconKey{};
  // PNG image data.
  std::vector<std::uint8_t> png{};

  friend bool operator==(const AppIcon&, const AppIcon&) = default;
};

}  // namespace ambrix
