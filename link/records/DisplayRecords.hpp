#pragma once
// Records of the device's introduction and of the displays: what a device says about itself,
// the display it asks for, and how the helper describes its displays.

#include "common/Geometry.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix {

// Written "portrait" / "landscape"; any other text is unreadable.
enum class Orientation : std::uint8_t { portrait, landscape };

// The device introduces itself.
struct Hello {
  std::string appVersion{};
  // The helper shows it as the device's name.
  std::string deviceModel{};
  Size screenSize{};
  // Pixels per point of the device's screen.
  double screenScale = 0;
  Orientation orientation = Orientation::portrait;

  friend bool operator==(const Hello&, const Hello&) = default;
};

// The display a device asks for: its screen size in points and its pixels per point.
struct DisplayRequest {
  double width = 0;
  double height = 0;
  double scale = 0;

  friend bool operator==(const DisplayRequest&, const DisplayRequest&) = default;
};

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name{};
  bool isMain = false;
  // One of the helper's own virtual displays.
  bool isVirtual = false;
  // Bounds in global display coordinates (points).
  Rect frame{};
  Size pixelSize{};
  double scale = 0;
  // The display's place in the canvas around all displays.
  Rect framebufferRect{};

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct HelloReply {
  std::string helperVersion{};
  std::string macName{};
  // The helper may use Accessibility: window moving and menus work.
  bool canMoveWindows = false;
  std::vector<DisplayInfo> displays{};
  // Names of the optional features offered (`HelperFeature`); absent from older helpers.
  std::optional<std::vector<std::string>> features{};
  std::optional<bool> curtainOn{};

  // True exactly when `features` is present and names `feature`.
  bool supports(std::string_view feature) const {
    return features && std::find(features->begin(), features->end(), feature) != features->end();
  }

  friend bool operator==(const HelloReply&, const HelloReply&) = default;
};

}  // namespace ambrix
