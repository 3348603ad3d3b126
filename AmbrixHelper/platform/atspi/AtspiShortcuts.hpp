#pragma once
// A menu item's shortcut from its accessibility key binding, as the Accessibility attributes
// "AXMenuItemCmdChar", "AXMenuItemCmdModifiers" and "AXMenuItemCmdGlyph" give it.
//
// GTK writes "mnemonic;path;accelerator" ("n;<Alt>f:n;<Primary>n"): the accelerator is the
// shortcut, in GTK's accelerator names ("<Primary><Shift>z", "Delete", "<Primary>plus"). Qt
// writes the key sequence ("Ctrl+Shift+Z", "Del", "Ctrl++"), and for an item without a
// shortcut its mnemonic ("Alt+T" for "Show &Toolbar"). Mnemonics are not shortcuts.
//
// Keys are named as their keys are labelled: Ctrl (GTK's <Primary> too) is control, Alt is
// option, Shift is shift, Super (Qt's Meta) is command. Printable keys become the command
// character; function and navigation keys their glyph. Keys the menus cannot show (Insert,
// Menu, key chords) give no shortcut.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambrix {

struct AtspiShortcut {
  std::optional<std::string> cmdChar;
  // The Accessibility bits: 1 shift, 2 option, 4 control, 8 no command.
  std::int64_t modifiers = 0;
  std::optional<std::int64_t> glyph;
  friend bool operator==(const AtspiShortcut&, const AtspiShortcut&) = default;
};

// The shortcut in an item's key binding; `title` is the item's title, which tells Qt's
// mnemonics from shortcuts.
std::optional<AtspiShortcut> shortcutFromKeyBinding(std::string_view binding, std::string_view title);

// One GTK accelerator ("<Primary>n") or Qt key sequence ("Ctrl+N").
std::optional<AtspiShortcut> parseGtkAccelerator(std::string_view accelerator);
std::optional<AtspiShortcut> parseQtKeySequence(std::string_view sequence);

}  // namespace ambrix
