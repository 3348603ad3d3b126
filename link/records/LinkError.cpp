/*
 * Converts error codes to their text and back through one table indexed by the code's numeric
 * value.
 */
#include "link/records/LinkError.hpp"

#include <array>

namespace ambrix {
namespace {

// The texts must follow the order of `Code`: `windowNotMovable` is 6 and is read from slot 6.
constexpr std::array<std::string_view, 11> codeTexts = {
    "unsupportedVersion", "badRequest",       "accessibilityDenied", "displayFailed",
    "noSuchDisplay",      "noSuchWindow",     "windowNotMovable",    "noFrontmostWindow",
    "internalError",      "noSuchApp",        "menuChanged",
};

}  // namespace

std::string_view LinkError::textOf(Code code) { return codeTexts.at(static_cast<std::size_t>(code)); }

std::optional<LinkError::Code> LinkError::codeFromText(std::string_view text) {
  for (std::size_t index = 0; index < codeTexts.size(); ++index)
    if (codeTexts[index] == text) return static_cast<Code>(index);
  return std::nullopt;
}

}  // namespace ambrix
