#pragma once
// Records of the front app's menu bar: reading it and choosing an item.

#include "link/records/Form.hpp"

#include "link/records/MenuModifiers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ambrix {

struct MenuBarRequest {
  // Index of the one top-level menu to read in depth.
  std::optional<std::int64_t> topLevel{};
  // The app the device believes is in front.
  std::optional<std::int32_t> pid{};

  static constexpr auto jsonForm = form::form(
      "MenuBarRequest",
      form::field("topLevel", &MenuBarRequest::topLevel),
      form::field("pid", &MenuBarRequest::pid));

  friend bool operator==(const MenuBarRequest&, const MenuBarRequest&) = default;
};

struct MenuStep {
  // Position among its siblings, from 0.
  std::int64_t index = 0;
  std::string title{};

  static constexpr auto jsonForm = form::form(
      "MenuStep",
      form::field("index", &MenuStep::index),
      form::field("title", &MenuStep::title));

  friend bool operator==(const MenuStep&, const MenuStep&) = default;
};

struct MenuItemPath {
  std::int32_t pid = 0;
  // From the top-level menu down to the item to choose.
  std::vector<MenuStep> steps{};

  static constexpr auto jsonForm = form::form(
      "MenuItemPath",
      form::field("pid", &MenuItemPath::pid),
      form::field("steps", &MenuItemPath::steps));

  friend bool operator==(const MenuItemPath&, const MenuItemPath&) = default;
};

struct MenuShortcut {
  // The key as shown: a character (S), a key name (F5) or a key glyph.
  std::string key{};
  MenuModifiers modifiers{};

  // The modifier glyphs in the order ⌃ ⌥ ⇧ ⌘, then the key: "⌃⌘Q".
  std::string displayText() const { return modifiers.glyphs() + key; }

  static constexpr auto jsonForm = form::form(
      "MenuShortcut",
      form::field("key", &MenuShortcut::key),
      form::field("modifiers", &MenuShortcut::modifiers));

  friend bool operator==(const MenuShortcut&, const MenuShortcut&) = default;
};

struct MenuNode {
  std::string title{};
  bool isEnabled = false;
  // The item's check mark character.
  std::optional<std::string> mark{};
  std::optional<MenuShortcut> shortcut{};
  bool isSeparator = false;
  // Children; absent for a plain item.
  std::optional<std::vector<MenuNode>> submenu{};
  // The children were not all read.
  bool isPartial = false;

  static constexpr auto jsonForm = form::form(
      "a menu item",
      form::field("title", &MenuNode::title),
      form::field("isEnabled", &MenuNode::isEnabled),
      form::field("mark", &MenuNode::mark),
      form::field("shortcut", &MenuNode::shortcut),
      form::field("isSeparator", &MenuNode::isSeparator),
      form::field("submenu", &MenuNode::submenu),
      form::field("isPartial", &MenuNode::isPartial));

  friend bool operator==(const MenuNode&, const MenuNode&) = default;
};

struct MenuBarSnapshot {
  std::int32_t pid = 0;
  std::string appName{};
  std::optional<std::string> bundleID{};
  // The top-level menus in menu-bar order.
  std::vector<MenuNode> menus{};

  static constexpr auto jsonForm = form::form(
      "MenuBarSnapshot",
      form::field("pid", &MenuBarSnapshot::pid),
      form::field("appName", &MenuBarSnapshot::appName),
      form::field("bundleID", &MenuBarSnapshot::bundleID),
      form::field("menus", &MenuBarSnapshot::menus));

  friend bool operator==(const MenuBarSnapshot&, const MenuBarSnapshot&) = default;
};

}  // namespace ambrix
