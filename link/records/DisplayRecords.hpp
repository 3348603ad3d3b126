#pragma once
// Records of the device's introduction and of the displays: what a device says about itself,
// the display it asks for, and how the helper describes its displays.

#include "link/records/Form.hpp"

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

  static constexpr auto jsonForm = form::form(
      "Hello",
      form::field("appVersion", &Hello::appVersion),
      form::field("deviceModel", &Hello::deviceModel),
      form::field("screenSize", &Hello::screenSize),
      form::field("screenScale", &Hello::screenScale),
      form::field("orientation", &Hello::orientation));

  friend bool operator==(const Hello&, const Hello&) = default;
};

// The display a device asks for: its screen size in points and its pixels per point.
struct DisplayRequest {
  double width = 0;
  double height = 0;
  double scale = 0;

  static constexpr auto jsonForm = form::form(
      "DisplayRequest",
      form::field("width", &DisplayRequest::width),
      form::field("height", &DisplayRequest::height),
      form::field("scale", &DisplayRequest::scale));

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

  static constexpr auto jsonForm = form::form(
      "DisplayInfo",
      form::field("id", &DisplayInfo::id),
      form::field("name", &DisplayInfo::name),
      form::field("isMain", &DisplayInfo::isMain),
      form::field("isVirtual", &DisplayInfo::isVirtual),
      form::field("frame", &DisplayInfo::frame),
      form::field("pixelSize", &DisplayInfo::pixelSize),
      form::field("scale", &DisplayInfo::scale),
      form::field("framebufferRect", &DisplayInfo::framebufferRect));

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

  static constexpr auto jsonForm = form::form(
      "HelloReply",
      form::field("helperVersion", &HelloReply::helperVersion),
      form::field("macName", &HelloReply::macName),
      form::field("canMoveWindows", &HelloReply::canMoveWindows),
      form::field("displays", &HelloReply::displays),
      form::field("features", &HelloReply::features),
      form::field("curtainOn", &HelloReply::curtainOn));

  friend bool operator==(const HelloReply&, const HelloReply&) = default;
};

}  // namespace ambrix
