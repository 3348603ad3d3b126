#pragma once
// The modifier keys of a menu shortcut: a bit set kept and written as a signed 64-bit integer.
// Bits other than the four members are kept as they are read.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace ambrix {

class MenuModifiers {
 public:
  static const MenuModifiers command;  // 1, "⌘"
  static const MenuModifiers shift;    // 2, "⇧"
  static const MenuModifiers option;   // 4, "⌥"
  static const MenuModifiers control;  // 8, "⌃"

  constexpr MenuModifiers() = default;
  constexpr explicit MenuModifiers(std::int64_t rawValue) : rawValue_(rawValue) {}
  // The union of the listed members: {MenuModifiers::control, MenuModifiers::command}.
  constexpr MenuModifiers(std::initializer_list<MenuModifiers> members) {
    for (MenuModifiers member : members) rawValue_ |= member.rawValue_;
  }

  constexpr std::int64_t rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }
  // True when every bit of `members` is set here.
  constexpr bool contains(MenuModifiers members) const { return (rawValue_ & members.rawValue_) == members.rawValue_; }

  // The glyphs of the set member bits in the order control, option, shift, command ("⌃⌥⇧⌘").
  std::string glyphs() const;

  constexpr MenuModifiers& operator|=(MenuModifiers other) { rawValue_ |= other.rawValue_; return *this; }
  constexpr MenuModifiers& operator&=(MenuModifiers other) { rawValue_ &= other.rawValue_; return *this; }
  constexpr MenuModifiers& operator-=(MenuModifiers other) { rawValue_ &= ~other.rawValue_; return *this; }
  // Union, intersection and subtraction.
  friend constexpr MenuModifiers operator|(MenuModifiers a, MenuModifiers b) { return a |= b; }
  friend constexpr MenuModifiers operator&(MenuModifiers a, MenuModifiers b) { return a &= b; }
  friend constexpr MenuModifiers operator-(MenuModifiers a, MenuModifiers b) { return a -= b; }
  friend constexpr bool operator==(MenuModifiers, MenuModifiers) = default;

 private:
  std::int64_t rawValue_ = 0;
};

inline constexpr MenuModifiers MenuModifiers::command{1};
inline constexpr MenuModifiers MenuModifiers::shift{2};
inline constexpr MenuModifiers MenuModifiers::option{4};
inline constexpr MenuModifiers MenuModifiers::control{8};

}  // namespace ambrix
