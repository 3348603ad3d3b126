#pragma once
// A 128-bit universally unique identifier (RFC 4122), such as a control-link session's ID.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ambrix {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A new random (version 4) identifier from the system's cryptographic random source.
  static Uuid random();
  // The canonical 8-4-4-4-12 hexadecimal text, either case; none for anything else.
  static std::optional<Uuid> parse(std::string_view text);

  // The canonical 36-character text with upper-case digits, e.g.
  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string text() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace ambrix

template <>
struct std::hash<ambrix::Uuid> {
  std::size_t operator()(const ambrix::Uuid& id) const noexcept {
    std::size_t value = 0;
    for (auto byte : id.bytes) value = value * 131 + byte;
    return value;
  }
};
