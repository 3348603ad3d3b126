#pragma once
// Records about running apps and their icons.

#include "link/records/Form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ambrix {

// Names a running app.
struct AppTarget {
  std::int32_t pid = 0;
  std::optional<std::string> bundleID{};

  static constexpr auto jsonForm = form::form(
      "AppTarget",
      form::field("pid", &AppTarget::pid),
      form::field("bundleID", &AppTarget::bundleID));

  friend bool operator==(const AppTarget&, const AppTarget&) = default;
};

struct ActivateApp {
  AppTarget app{};
  // A display to bring the app's main window to.
  std::optional<std::uint32_t> displayID{};
  // Move the window only if a layout is remembered for the app.
  bool onlyRemembered = false;

  static constexpr auto jsonForm = form::form(
      "ActivateApp",
      form::field("app", &ActivateApp::app),
      form::field("displayID", &ActivateApp::displayID),
      form::field("onlyRemembered", &ActivateApp::onlyRemembered));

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

  static constexpr auto jsonForm = form::form(
      "MacApp",
      form::field("pid", &MacApp::pid),
      form::field("name", &MacApp::name),
      form::field("bundleID", &MacApp::bundleID),
      form::field("iconKey", &MacApp::iconKey),
      form::field("isFrontmost", &MacApp::isFrontmost),
      form::field("isHidden", &MacApp::isHidden));

  friend bool operator==(const MacApp&, const MacApp&) = default;
};

struct AppIcon {
  std::string iconKey{};
  // PNG image data.
  std::vector<std::uint8_t> png{};

  static constexpr auto jsonForm = form::form(
      "AppIcon",
      form::field("iconKey", &AppIcon::iconKey),
      form::field("png", &AppIcon::png));

  friend bool operator==(const AppIcon&, const AppIcon&) = default;
};

}  // namespace ambrix
