/*
 * Turns the key binding text of a menu item into the character or glyph and the modifier bits that
 * menus show. A semicolon in the text decides the dialect: with one, the part after the second
 * semicolon goes to the GTK parser; without one, the whole text goes to the Qt parser unless it is
 * a mnemonic. Both parsers collect modifiers first and then let setKey fill in either the glyph or
 * the character. Text that cannot be read to its end gives no shortcut at all, not a partial one.
 */
#include "AmbrixHelper/platform/atspi/AtspiShortcuts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace ambrix {
namespace {

constexpr std::int64_t shiftBit = 1;
constexpr std::int64_t optionBit = 2;
constexpr std::int64_t controlBit = 4;
// Works the other way round from the three bits above: both parsers start with it set and clear it
// when Super or Meta appears, so a plain "F5" ends with modifiers 8.
constexpr std::int64_t noCommandBit = 8;

struct NamedKey {
  std::string_view name;  // compared without regard to case
  std::int64_t glyph;
};

// Function and navigation keys under their X keysym and Qt names, with the menu glyph that
// shows them.
constexpr std::array<NamedKey, 46> glyphKeys{{
    {"Return", 11},    {"Enter", 11},     {"KP_Enter", 11},  {"Tab", 2},        {"ISO_Left_Tab", 3},
    {"Backtab", 3},    {"space", 9},      {"Delete", 10},    {"Del", 10},       {"KP_Delete", 10},
    {"BackSpace", 23}, {"Escape", 27},    {"Esc", 27},       {"Clear", 28},     {"Page_Up", 98},
    {"Prior", 98},     {"PgUp", 98},      {"Page_Down", 107}, {"Next", 107},    {"PgDown", 107},
    {"Left", 100},     {"Right", 101},    {"Up", 104},       {"Down", 106},     {"Home", 102},
    {"End", 105},      {"Help", 103},     {"F1", 111},       {"F2", 112},       {"F3", 113},
    {"F4", 114},       {"F5", 115},       {"F6", 116},       {"F7", 117},       {"F8", 118},
    {"F9", 119},       {"F10", 120},      {"F11", 121},      {"F12", 122},      {"F13", 135},
    {"F14", 136},      {"F15", 137},      {"KP_Left", 100},  {"KP_Right", 101}, {"KP_Up", 104},
    {"KP_Down", 106},
}};

// These names are compared exactly, while those in glyphKeys ignore case.
struct CharKey {
  std::string_view name;
  std::string_view text;
};

// X keysym names of the printable keys menus use.
constexpr std::array<CharKey, 36> characterKeys{{
    {"plus", "+"},         {"minus", "-"},        {"equal", "="},        {"comma", ","},
    {"period", "."},       {"slash", "/"},        {"backslash", "\\"},   {"semicolon", ";"},
    {"apostrophe", "'"},   {"grave", "`"},        {"bracketleft", "["},  {"bracketright", "]"},
    {"question", "?"},     {"exclam", "!"},       {"at", "@"},           {"numbersign", "#"},
    {"dollar", "$"},       {"percent", "%"},      {"asciicircum", "^"},  {"ampersand", "&"},
    {"asterisk", "*"},     {"parenleft", "("},    {"parenright", ")"},   {"underscore", "_"},
    {"colon", ":"},        {"less", "<"},         {"greater", ">"},      {"quotedbl", "\""},
    {"bar", "|"},          {"braceleft", "{"},    {"braceright", "}"},   {"asciitilde", "~"},
    {"KP_Add", "+"},       {"KP_Subtract", "-"},  {"KP_Multiply", "*"},  {"KP_Divide", "/"},
}};

bool sameName(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal from reading past the end of b. The casts matter
  // because std::tolower is undefined for negative values, which UTF-8 bytes have where char is
  // signed.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The key part of a shortcut, into `shortcut`; false for keys menus cannot show.
bool setKey(std::string_view key, AtspiShortcut& shortcut) {
  // Reached when the text ends after its modifiers, as in "<Primary>" or "Ctrl+".
  if (key.empty()) return false;
  // Both tables are searched before the text is taken as a character. Their names have at least
  // two characters, so a plain "F" falls through to the last step while "F1" gets its glyph.
  for (const NamedKey& named : glyphKeys)
    if (sameName(named.name, key)) {
      shortcut.glyph = named.glyph;
      return true;
    }
  for (const CharKey& named : characterKeys)
    if (named.name == key) {
      shortcut.cmdChar = std::string(named.text);
      return true;
    }
  // One printable character (ASCII or one UTF-8 sequence).
  const auto lead = static_cast<unsigned char>(key[0]);
  // The first byte tells how long the character must be: "é" starts with 0xC3, so 2 bytes are
  // expected and found. "Insert" starts with an ASCII letter, so 1 is expected but 6 are there,
  // and it is refused. A continuation byte gives 0.
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || key.size() != length) return false;
  if (length == 1 && !std::isgraph(lead)) return false;
  shortcut.cmdChar = std::string(key);
  return true;
}

}  // namespace

// Strips leading <...> groups one by one and takes the rest as the key. "<Primary><Shift>z" gives
// 8 | 4 | 1 = 13 and the character "z".
std::optional<AtspiShortcut> parseGtkAccelerator(std::string_view accelerator) {
  AtspiShortcut shortcut;
  shortcut.modifiers = noCommandBit;
  while (!accelerator.empty() && accelerator.front() == '<') {
    const auto end = accelerator.find('>');
    // A "<" here must open a modifier, so the less-than key is recognised by its name "less", not
    // by the sign itself.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = accelerator.substr(1, end - 1);
    accelerator.remove_prefix(end + 1);
    if (sameName(name, "Primary") || sameName(name, "Control") || sameName(name, "Ctrl") || sameName(name, "Ctl"))
      shortcut.modifiers |= controlBit;
    else if (sameName(name, "Shift") || sameName(name, "Shft"))
      shortcut.modifiers |= shiftBit;
    else if (sameName(name, "Alt") || sameName(name, "Mod1") || sameName(name, "Meta"))
      shortcut.modifiers |= optionBit;
    else if (sameName(name, "Super") || sameName(name, "Mod4"))
      shortcut.modifiers &= ~noCommandBit;
    else
      return std::nullopt;  // <Hyper> and the like have no label on the device
  }
  if (!setKey(accelerator, shortcut)) return std::nullopt;
  return shortcut;
}

std::optional<AtspiShortcut> parseQtKeySequence(std::string_view sequence) {
  // "Ctrl+K, Ctrl+C" is a chord, which a menu cannot show.
  if (sequence.find(", ") != std::string_view::npos) return std::nullopt;
  std::string_view key;
  std::string_view modifiers;
  if (sequence == "+") {
    key = "+";
  } else if (sequence.size() >= 2 && sequence.ends_with("++")) {
    // The last plus is the key and the one before it the separator, so "Ctrl++" gives key "+" and
    // modifiers "Ctrl". Splitting at the last plus, as below, would leave the key empty.
    key = "+";
    modifiers = sequence.substr(0, sequence.size() - 2);
  } else {
    // The key is what follows the last plus: "Ctrl+Shift+Z" splits into "Ctrl+Shift" and "Z".
    const auto plus = sequence.rfind('+');
    if (plus == std::string_view::npos) {
      key = sequence;
    } else {
      key = sequence.substr(plus + 1);
      modifiers = sequence.substr(0, plus);
    }
  }
  AtspiShortcut shortcut;
  shortcut.modifiers = noCommandBit;
  while (!modifiers.empty()) {
    const auto plus = modifiers.find('+');
    const std::string_view name = modifiers.substr(0, plus);
    // For the last name find gives npos: substr above then took all that was left, and the empty
    // view set here ends the loop.
    modifiers = plus == std::string_view::npos ? std::string_view() : modifiers.substr(plus + 1);
    if (sameName(name, "Ctrl")) shortcut.modifiers |= controlBit;
    else if (sameName(name, "Shift")) shortcut.modifiers |= shiftBit;
    else if (sameName(name, "Alt")) shortcut.modifiers |= optionBit;
    else if (sameName(name, "Meta")) shortcut.modifiers &= ~noCommandBit;
    else return std::nullopt;
  }
  if (!setKey(key, shortcut)) return std::nullopt;
  return shortcut;
}

std::optional<AtspiShortcut> shortcutFromKeyBinding(std::string_view binding, std::string_view title) {
  if (binding.empty()) return std::nullopt;
  const auto first = binding.find(';');
  if (first != std::string_view::npos) {
    // GTK: the accelerator is the third part.
    const auto second = binding.find(';', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view accelerator = binding.substr(second + 1);
    // An item with a mnemonic but no accelerator ends in the second semicolon, as in
    // "n;<Alt>f:n;".
    if (accelerator.empty()) return std::nullopt;
    return parseGtkAccelerator(accelerator);
  }
  // Qt gives the mnemonic where an item has no shortcut: Alt and one of the title's letters.
  if (binding.size() == 5 && sameName(binding.substr(0, 4), "Alt+") &&
      std::isalnum(static_cast<unsigned char>(binding[4]))) {
    // "Alt+T" on "Show Toolbar" is dropped because the title has a t. "Alt+X" on "Close" has no
    // such letter and stays a shortcut with modifiers 8 | 2 = 10. "Alt+F4" is six characters long
    // and never gets here.
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(binding[4])));
    if (std::any_of(title.begin(), title.end(),
                    [&](char c) { return std::tolower(static_cast<unsigned char>(c)) == letter; }))
      return std::nullopt;
  }
  return parseQtKeySequence(binding);
}

}  // namespace ambrix
