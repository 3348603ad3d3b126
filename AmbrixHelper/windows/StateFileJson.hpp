#pragma once
// Small JSON helpers shared by the helper's state files.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace ambrix::StateFileJson {

// A coordinate as the files hold it: a whole value as an integer (120, not 120.0), anything
// else as a double. JSON has no form for infinities or NaN; they are written as 0 so that one
// bad value cannot make the whole file unreadable.
template <typename Json = nlohmann::json>
Json number(double value) {
  if (!std::isfinite(value)) return 0;
  if (value == std::trunc(value) && std::abs(value) < 9007199254740992.0)
    return static_cast<std::int64_t>(value);
  return value;
}

// The largest coordinate or size, in points, that a record read back may hold: far beyond any
// arrangement of screens, yet small enough that no window lands off every screen by it.
inline constexpr double largestCoordinate = 1e6;

// A window frame read back from a file is used only when every value is finite, each origin
// coordinate lies within ±largestCoordinate and each side within 0…largestCoordinate. A side of
// 0 is allowed: it is what `number` writes for a frame the window system reported as not a
// number, and the window still goes back to its place.
inline bool isPlausibleFrame(double x, double y, double width, double height) {
  auto coordinate = [](double v) { return std::isfinite(v) && std::abs(v) <= largestCoordinate; };
  auto size = [](double v) { return std::isfinite(v) && v >= 0 && v <= largestCoordinate; };
  return coordinate(x) && coordinate(y) && size(width) && size(height);
}

// A remembered relative frame is used only when every value is a fraction of the usable area, as
// every frame layout memory makes is (a hair of rounding allowed), and a display shape only
// when both sides are whole points within 1…largestCoordinate.
inline bool isPlausibleFraction(double v) { return std::isfinite(v) && v >= -1e-6 && v <= 1 + 1e-6; }
inline bool isPlausibleShapeSide(std::int64_t v) { return v >= 1 && v <= static_cast<std::int64_t>(largestCoordinate); }

// Any JSON number as a double.
template <typename Json>
std::optional<double> asDouble(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.template get<double>();
}

// A JSON number that is a whole value within the range of T (1194 and 1194.0 both read).
template <typename T, typename Json>
std::optional<T> asInteger(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    }
    return static_cast<T>(v);
  }
  if (value.is_number_float()) {
    double v = value.template get<double>();
    if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
    if (v < static_cast<double>(std::numeric_limits<T>::min()) ||
        v > static_cast<double>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(v);
  }
  return std::nullopt;
}

}  // namespace ambrix::StateFileJson
