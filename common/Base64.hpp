#pragma once
// Standard Base64 (RFC 4648 section 4) with "=" padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix::Base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// Strict: the length must be a multiple of 4, only the standard alphabet, "=" only as final
// padding (at most two). Anything else gives none.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace ambrix::Base64
