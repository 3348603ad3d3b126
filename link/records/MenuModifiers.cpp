/*
 * Builds shortcut glyph text by testing each member in turn; raw value 9 gives control, then
 * command.
 */
#include "link/records/MenuModifiers.hpp"

namespace ambrix {

std::string MenuModifiers::glyphs() const {
  std::string text;
  if (contains(control)) text += "\u2303";
  if (contains(option)) text += "\u2325";
  if (contains(shift)) text += "\u21E7";
  if (contains(command)) text += "\u2318";
  return text;
}

}  // namespace ambrix
