// Shortcuts from AT-SPI key bindings as GTK 3 and Qt write them: modifiers as labelled, named
// keys to glyphs, printable keys to the command character, mnemonics and unshowable keys to
// none.

#include <gtest/gtest.h>

#include "AmbrixHelper/platform/atspi/AtspiShortcuts.hpp"

namespace ambrix {
namespace {

constexpr std::int64_t shift = 1, option = 2, control = 4, noCommand = 8;

AtspiShortcut character(std::string c, std::int64_t modifiers) { return {std::move(c), modifiers, std::nullopt}; }
AtspiShortcut glyph(std::int64_t g, std::int64_t modifiers) { return {std::nullopt, modifiers, g}; }

struct Case {
  std::string binding;
  std::string title;
  std::optional<AtspiShortcut> expected;
};

TEST(AtspiShortcuts, KeyBindingsOfBothToolkits) {
  const std::vector<Case> cases{
      // GTK: "mnemonic;path;accelerator".
      {"n;<Alt>f:n;<Primary>n", "New", character("n", control | noCommand)},
      {"r;<Alt>e:r;<Primary><Shift>z", "Redo", character("z", control | shift | noCommand)},
      {"a;<Alt>e:a;<Primary><Alt>a", "Select All", character("a", control | option | noCommand)},
      {";;<Control>q", "Quit", character("q", control | noCommand)},
      {";;<Super>space", "Search", glyph(9, 0)},
      {";;<Super><Shift>s", "Shot", character("s", shift)},
      {"d;<Alt>e:d;Delete", "Delete", glyph(10, noCommand)},
      {"f;<Alt>e:f;F3", "Find Next", glyph(113, noCommand)},
      {";;<Alt>Left", "Back", glyph(100, option | noCommand)},
      {";;<Primary>Page_Down", "Next Tab", glyph(107, control | noCommand)},
      {";;<Primary>plus", "Zoom In", character("+", control | noCommand)},
      {";;<Primary>bracketleft", "Indent", character("[", control | noCommand)},
      {";;F12", "Tools", glyph(122, noCommand)},
      {";;Escape", "Stop", glyph(27, noCommand)},
      // Menus with only a mnemonic, items without shortcut, keys the device cannot show.
      {"<Alt>f;<Alt>f;", "File", std::nullopt},
      {"t;<Alt>v:t;", "Show Toolbar", std::nullopt},
      {"", "notes.txt", std::nullopt},
      {";;Insert", "Overwrite", std::nullopt},
      {";;<Hyper>x", "Odd", std::nullopt},
      {";;<Primary>multi_key", "Compose", std::nullopt},
      // Qt: the key sequence, or the mnemonic where there is no shortcut.
      {"Ctrl+N", "New", character("N", control | noCommand)},
      {"Ctrl+Shift+Z", "Redo", character("Z", control | shift | noCommand)},
      {"Ctrl+Alt+A", "Select All", character("A", control | option | noCommand)},
      {"Meta+Q", "Quit", character("Q", 0)},
      {"Ctrl++", "Zoom In", character("+", control | noCommand)},
      {"+", "Plus", character("+", noCommand)},
      {"Del", "Delete", glyph(10, noCommand)},
      {"Backspace", "Erase", glyph(23, noCommand)},
      {"Alt+Left", "Go Back", glyph(100, option | noCommand)},
      {"PgUp", "Up", glyph(98, noCommand)},
      {"Return", "Go", glyph(11, noCommand)},
      {"F5", "Reload", glyph(115, noCommand)},
      {"Alt+T", "Show Toolbar", std::nullopt},
      {"Alt+F", "File", std::nullopt},
      // Alt with a letter the title lacks is a shortcut, not a mnemonic.
      {"Alt+X", "Close", character("X", option | noCommand)},
      {"Ctrl+K, Ctrl+C", "Comment", std::nullopt},
      {"Ins", "Insert", std::nullopt},
      {"Hyper+X", "Odd", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding + " / " + c.title);
    EXPECT_EQ(shortcutFromKeyBinding(c.binding, c.title), c.expected);
  }
}

}  // namespace
}  // namespace ambrix
