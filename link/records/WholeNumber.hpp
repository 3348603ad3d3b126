#pragma once
// The one reader of JSON integers for both links: a JSON number that is a whole number within
// `Int`'s range, whichever way the text wrote it (5, 5.0 and 5e0 alike, and integers above
// 2^63 - 1 that the parser keeps unsigned); none for anything else, never a wrapped value.
// Works on any nlohmann JSON type (the control link keeps key order, the audio link does not).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <optional>

namespace ambrix {

template <std::integral Int, class BasicJson>
std::optional<Int> wholeNumberOf(const BasicJson& value) {
  static_assert(!std::is_same_v<Int, bool>);
  static_assert(sizeof(Int) <= sizeof(std::int64_t));
  using Limits = std::numeric_limits<Int>;
  // is_number_integer() also holds for unsigned numbers, so ask about those first.
  if (value.is_number_unsigned()) {
    auto number = value.template get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(Limits::max())) return static_cast<Int>(number);
  } else if (value.is_number_integer()) {
    auto number = value.template get<std::int64_t>();
    if (number >= static_cast<std::int64_t>(Limits::min()) &&
        (number < 0 || static_cast<std::uint64_t>(number) <= static_cast<std::uint64_t>(Limits::max())))
      return static_cast<Int>(number);
  } else if (value.is_number_float()) {
    // Both limits are exact powers of two as doubles (or zero); the upper one is excluded.
    double number = value.template get<double>();
    double low = static_cast<double>(Limits::min());
    double high = static_cast<double>(Limits::max()) + 1.0;
    if (std::isfinite(number) && number == std::trunc(number) && number >= low && number < high)
      return static_cast<Int>(number);
  }
  return std::nullopt;
}

}  // namespace ambrix
