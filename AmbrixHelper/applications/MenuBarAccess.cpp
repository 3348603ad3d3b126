/*
 * Reads an app's menu bar into MenuNode trees through the accessibility interface, and presses an
 * item chosen from such a tree. readMenus walks the bar with readElement and readMenu, all drawing
 * on one Budget of items and time, and marks what it left out as partial. performItem walks down
 * again by index and title, and gives up with menuChanged when a step no longer fits. Both take a
 * process id, and frontApp finds the front app and can check that it is still the expected one. No
 * menu elements are kept between calls.
 */
#include "AmbrixHelper/applications/MenuBarAccess.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "link/records/LinkError.hpp"

namespace ambrix {
namespace {

using Clock = std::chrono::steady_clock;

// Counted in user-perceived characters, the closing ellipsis included.
constexpr std::size_t displayTitleLength = 80;

// The Accessibility bits of "AXMenuItemCmdModifiers".
constexpr std::int64_t axShift = 1;
constexpr std::int64_t axOption = 2;
constexpr std::int64_t axControl = 4;
// This bit is inverted: Command belongs to a shortcut unless it is set.
constexpr std::int64_t axNoCommand = 8;

struct KeyName {
  std::int64_t code;
  std::string_view text;
};

// Looked up by glyph code. The numbers are unrelated to those of virtualKeys (98 is F7 there and
// another key here), so a code must go to its own table.
constexpr std::array<KeyName, 40> glyphKeys{{
    {2, "\u21E5"},  {3, "\u21E4"},   {4, "\u2324"},   {9, "Space"},    {10, "\u2326"},  {11, "\u21A9"},
    {12, "\u21AA"}, {13, "\u21A9"},  {16, "\u2193"},  {23, "\u232B"},  {24, "\u232B"},  {27, "\u238B"},
    {28, "\u2327"}, {98, "\u21DE"},  {99, "\u21EA"},  {100, "\u2190"}, {101, "\u2192"}, {102, "\u2196"},
    {103, "?\u20DD"}, {104, "\u2191"}, {105, "\u2198"}, {106, "\u2193"}, {107, "\u21DF"}, {110, "\u23FB"},
    {140, "\u23CF"}, {111, "F1"},    {112, "F2"},     {113, "F3"},     {114, "F4"},     {115, "F5"},
    {116, "F6"},    {117, "F7"},     {118, "F8"},     {119, "F9"},     {120, "F10"},    {121, "F11"},
    {122, "F12"},   {135, "F13"},    {136, "F14"},    {137, "F15"},
}};

constexpr std::array<KeyName, 26> virtualKeys{{
    {36, "\u21A9"},  {48, "\u21E5"},  {49, "Space"},   {51, "\u232B"},  {53, "\u238B"},  {117, "\u2326"},
    {123, "\u2190"}, {124, "\u2192"}, {125, "\u2193"}, {126, "\u2191"}, {115, "\u2196"}, {119, "\u2198"},
    {116, "\u21DE"}, {121, "\u21DF"}, {122, "F1"},     {120, "F2"},     {99, "F3"},      {118, "F4"},
    {96, "F5"},      {97, "F6"},      {98, "F7"},      {100, "F8"},     {101, "F9"},     {109, "F10"},
    {103, "F11"},    {111, "F12"},
}};

template <std::size_t N>
std::optional<std::string> lookUp(const std::array<KeyName, N>& table, std::int64_t code) {
  for (const KeyName& entry : table)
    if (entry.code == code) return std::string(entry.text);
  return std::nullopt;
}

// readElement unpacks the answer by position, v[0] to v[7], so this order and those indexes must
// change together.
const std::vector<std::string>& elementAttributes() {
  static const std::vector<std::string> names{
      std::string(AXAttribute::title),
      std::string(AXAttribute::enabled),
      std::string(AXAttribute::menuItemMarkChar),
      std::string(AXAttribute::menuItemCmdChar),
      std::string(AXAttribute::menuItemCmdModifiers),
      std::string(AXAttribute::menuItemCmdGlyph),
      std::string(AXAttribute::menuItemCmdVirtualKey),
      std::string(AXAttribute::children),
  };
  return names;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The offsets (in UTF-16 units) that end each user-perceived character, up to `limit` of them.
// A break iterator per call: instances are not safe to share between the menu threads.
std::vector<std::int32_t> characterEnds(const icu::UnicodeString& text, std::size_t limit) {
  std::vector<std::int32_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) {
    // Without break rules, count code points.
    for (std::int32_t i = 0; i < text.length() && ends.size() < limit;) {
      // Moves by whole code points, so no end falls between the two halves of a surrogate pair.
      i = text.moveIndex32(i, 1);
      ends.push_back(i);
    }
    return ends;
  }
  characters->setText(text);
  characters->first();
  for (std::int32_t end = characters->next(); end != icu::BreakIterator::DONE && ends.size() < limit;
       end = characters->next())
    ends.push_back(end);
  return ends;
}

// Stops counting at the limit, so two counts can only be compared when the limit lies above both.
std::size_t characterCount(const icu::UnicodeString& text, std::size_t limit) {
  return characterEnds(text, limit).size();
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

LinkError menuChanged() {
  return LinkError(LinkError::Code::menuChanged, "The menu changed on the Mac. Open Menus again.");
}

}  // namespace

MenuBarAccess::MenuBarAccess(Workspace& workspace, AccessibilityAccess& accessibility)
    : workspace_(workspace), accessibility_(accessibility) {}

// Whichever bound is reached first ends the reading. It is asked between elements, so a slow
// accessibility call can run past the time limit before anyone notices.
bool MenuBarAccess::Budget::exhausted() const { return items >= maxItems || Clock::now() - start > limit; }

// Checks the permission first, then that some app is in front, then that it is the one the caller
// expects. Without a pid, whichever app is in front will do.
RunningApplication MenuBarAccess::frontApp(std::optional<pid_t> pid) {
  if (!accessibility_.isProcessTrusted())
    throw LinkError(LinkError::Code::accessibilityDenied,
                    "Allow Ambrix Helper in System Settings > Privacy & Security > Accessibility to use the "
                    "Mac\u2019s menus.");
  auto front = workspace_.frontmostApplication();
  if (!front) throw LinkError(LinkError::Code::noSuchApp, "No app is in front on the Mac.");
  if (pid && *pid != front->processIdentifier)
    throw LinkError(LinkError::Code::menuChanged, "Another app is in front on the Mac now. Open Menus again.");
  return std::move(*front);
}

// Asks for all attributes in one call. A failed call or an answer of the wrong length gives a
// default info and no children instead of an exception, so one unreadable item does not end the
// reading of a whole menu.
std::pair<MenuElementInfo, std::vector<AXUIElement>> MenuBarAccess::readElement(const AXUIElement& element) {
  accessibility_.setTimeout(element, AccessibilityAccess::menuItemTimeout);
  AXMultipleResult answer = accessibility_.values(element, elementAttributes());
  if (answer.error != AXError::success || answer.values.size() != elementAttributes().size()) return {};

  const auto& v = answer.values;
  MenuElementInfo info;
  info.title = AccessibilityAccess::textValue(v[0]).value_or("");
  // An item that does not say whether it is enabled counts as enabled.
  info.isEnabled = AccessibilityAccess::boolValue(v[1]).value_or(true);
  info.mark = AccessibilityAccess::textValue(v[2]);
  info.cmdChar = AccessibilityAccess::textValue(v[3]);
  info.cmdModifiers = AccessibilityAccess::integerValue(v[4]);
  info.cmdGlyph = AccessibilityAccess::integerValue(v[5]);
  info.cmdVirtualKey = AccessibilityAccess::integerValue(v[6]);
  auto children = AccessibilityAccess::elementListValue(v[7]).value_or(std::vector<AXUIElement>{});
  return {std::move(info), std::move(children)};
}

// Throws when there is no menu bar, so callers can use the result without checking it.
AXUIElement MenuBarAccess::menuBarElement(pid_t pid) {
  AXUIElement app = accessibility_.applicationElement(pid, AccessibilityAccess::applicationTimeout);
  auto bar = accessibility_.element(app, AXAttribute::menuBar);
  if (!bar) throw LinkError(LinkError::Code::internalError, "The front app on the Mac has no menu bar to show.");
  return std::move(*bar);
}

// Gives one node for each item of the bar, in the bar's order. With topLevel, only that menu is
// read: for 2 on a bar of five, menus 0, 1, 3 and 4 come back partial if they have children.
std::vector<MenuNode> MenuBarAccess::readMenus(pid_t pid, std::optional<std::int64_t> topLevel) {
  // The clock starts before the bar is fetched, so that time counts against the limit too.
  Budget budget{Clock::now(),
                std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(topLevel ? oneMenuSeconds : wholeBarSeconds))};
  const AXUIElement bar = menuBarElement(pid);

  auto [barInfo, items] = readElement(bar);
  std::vector<MenuNode> nodes;
  nodes.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto [info, children] = readElement(items[i]);
    MenuNode node;
    node.title = std::move(info.title);
    node.isEnabled = info.isEnabled;
    // Set even when nothing is read, so a top-level entry is still a menu; isPartial tells an
    // unread one from an empty one.
    node.submenu.emplace();
    if (children.empty()) {
      node.isPartial = false;
    } else if ((topLevel && static_cast<std::int64_t>(i) != *topLevel) || budget.exhausted()) {
      node.isPartial = true;
    } else {
      // The system's own first menu is listed without the submenus of its items.
      auto [submenu, partial] = readMenu(children.front(), 1, i == 0 ? 1 : maxDepth, budget);
      node.submenu = std::move(submenu);
      node.isPartial = partial;
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Goes depth first, with the budget passed by reference so that all branches use up the same
// count. The flag answered is true when this list was cut short. A cut further down marks the node
// it happened under, and this level then stops at its next item, if there is one.
std::pair<std::vector<MenuNode>, bool> MenuBarAccess::readMenu(const AXUIElement& menu, int depth, int maxDepth,
                                                               Budget& budget) {
  auto [menuInfo, items] = readElement(menu);
  std::vector<MenuNode> nodes;
  nodes.reserve(items.size());
  for (const AXUIElement& item : items) {
    if (budget.exhausted()) return {std::move(nodes), true};
    // Counted before the item is read, so unreadable items use up the budget as well.
    ++budget.items;
    auto [info, children] = readElement(item);
    auto shortcut = shortcutOf(info);

    MenuNode node;
    // An entry with no title, submenu or shortcut is shown as a separator. It keeps its place in
    // the list, so positions still match the element list that performItem indexes.
    if (info.title.empty() && children.empty() && !shortcut) {
      node.isSeparator = true;
      nodes.push_back(std::move(node));
      continue;
    }
    node.title = displayTitle(info.title);
    node.isEnabled = info.isEnabled;
    if (info.mark && !info.mark->empty()) node.mark = std::move(info.mark);
    node.shortcut = std::move(shortcut);
    if (!children.empty()) {
      if (depth < maxDepth) {
        // The first child is the menu element, whose own children are the items; readMenu takes
        // that element, not the item.
        auto [submenu, partial] = readMenu(children.front(), depth + 1, maxDepth, budget);
        node.submenu = std::move(submenu);
        node.isPartial = partial;
      } else {
        // At the depth limit the submenu is empty but present, which sets it apart from an item
        // that has none.
        node.submenu.emplace();
        node.isPartial = true;
      }
    }
    nodes.push_back(std::move(node));
  }
  return {std::move(nodes), false};
}

// Tries the glyph, then the character, then the virtual key. A source that is absent, or whose
// code has no known text, passes the turn to the next.
std::optional<MenuShortcut> MenuBarAccess::shortcutOf(const MenuElementInfo& info) {
  std::optional<std::string> key;
  if (info.cmdGlyph) key = lookUp(glyphKeys, *info.cmdGlyph);
  if (!key && info.cmdChar && !info.cmdChar->empty()) key = shortcutKey(*info.cmdChar);
  if (!key && info.cmdVirtualKey) key = lookUp(virtualKeys, *info.cmdVirtualKey);
  if (!key) return std::nullopt;

  // A missing value reads as 0, which means Command alone. For example, 3 gives Command, Shift and
  // Option, while 9 gives Shift without Command.
  const std::int64_t bits = info.cmdModifiers.value_or(0);
  MenuModifiers modifiers;
  if (!(bits & axNoCommand)) modifiers |= MenuModifiers::command;
  if (bits & axShift) modifiers |= MenuModifiers::shift;
  if (bits & axOption) modifiers |= MenuModifiers::option;
  if (bits & axControl) modifiers |= MenuModifiers::control;
  return MenuShortcut{std::move(*key), modifiers};
}

// The first code point alone decides whether this is a special key; other text is upper-cased as a
// whole.
std::optional<std::string> MenuBarAccess::shortcutKey(const std::string& cmdChar) {
  if (cmdChar.empty()) return std::nullopt;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(cmdChar);
  const UChar32 scalar = text.char32At(0);
  switch (scalar) {
    case 3: return "\u2324";
    case 8:
    case 127: return "\u232B";
    case 9: return "\u21E5";
    case 13: return "\u21A9";
    case 27: return "\u238B";
    case 32: return "Space";
    case 0xF700: return "\u2191";
    case 0xF701: return "\u2193";
    case 0xF702: return "\u2190";
    case 0xF703: return "\u2192";
    case 0xF728: return "\u2326";
    case 0xF729: return "\u2196";
    case 0xF72B: return "\u2198";
    case 0xF72C: return "\u21DE";
    case 0xF72D: return "\u21DF";
    default: break;
  }
  // 0xF704 gives F1 and 0xF70F gives F12.
  if (scalar >= 0xF704 && scalar <= 0xF70F) return "F" + std::to_string(scalar - 0xF703);
  // What is left of these ranges has no text to show, so none is answered and shortcutOf can try
  // the virtual key. This must stay below the cases above, which lie in the same ranges.
  if (scalar < 32 || (scalar >= 0xF700 && scalar <= 0xF8FF)) return std::nullopt;

  if (isAscii(cmdChar)) {
    std::string upper = cmdChar;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
  }
  // Upper-casing may make more characters ("ß" gives "SS"); such keys are shown as they are.
  icu::UnicodeString upper = text;
  upper.toUpper(icu::Locale::getRoot());
  // One more than the longer text has UTF-16 units, so neither count is cut off. For "ß" the limit
  // is 3 and the counts are 1 and 2, so it stays as it is.
  const std::size_t limit = static_cast<std::size_t>(std::max(text.length(), upper.length())) + 1;
  if (characterCount(upper, limit) != characterCount(text, limit)) return utf8(text);
  return utf8(upper);
}

// readMenu and performItem both use this, so a shortened title still compares equal when it comes
// back in a step. Using another form in one of them would make long titles fail to match.
std::string MenuBarAccess::displayTitle(const std::string& title) {
  std::string flat = title;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  // Every character takes at least one byte, so a short text is short enough.
  if (flat.size() <= displayTitleLength) return flat;

  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(flat);
  // One character beyond the allowed length is enough to tell that the text is too long, without
  // walking all of it.
  const auto ends = characterEnds(text, displayTitleLength + 1);
  if (ends.size() <= displayTitleLength) return flat;
  // Entry 78 is where the 79th character ends, so 79 are kept and the ellipsis makes 80. Cutting
  // at a character end keeps combined characters whole.
  icu::UnicodeString shortened(text, 0, ends[displayTitleLength - 2]);
  shortened.append(static_cast<UChar32>(0x2026));
  return utf8(shortened);
}

// Follows the steps down from the bar, comparing the title at each index with the one in the step.
// Nothing is pressed until every step has matched, so a menu whose items moved gives an error
// instead of a different item.
void MenuBarAccess::performItem(pid_t pid, const std::vector<MenuStep>& steps) {
  const AXUIElement bar = menuBarElement(pid);
  if (steps.empty()) throw menuChanged();

  std::vector<AXUIElement> level = readElement(bar).second;
  AXUIElement found;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const MenuStep& step = steps[i];
    if (step.index < 0 || static_cast<std::uint64_t>(step.index) >= level.size()) throw menuChanged();
    const AXUIElement element = level[static_cast<std::size_t>(step.index)];
    auto [info, children] = readElement(element);
    // Top-level titles are shown as they are; the items below as readMenus shows them.
    const std::string title = i >= 1 ? displayTitle(info.title) : info.title;
    if (title != step.title) throw menuChanged();

    // Only the last step has to be enabled; the menus on the way are read, not pressed.
    if (i + 1 == steps.size()) {
      if (!info.isEnabled)
        throw LinkError(LinkError::Code::menuChanged, "\u201C" + step.title + "\u201D can\u2019t be chosen right now.");
      found = element;
      break;
    }
    if (children.empty()) throw menuChanged();
    level = readElement(children.front()).second;
  }

  // The element is set by now: there is at least one step, and the last one either sets it or
  // throws.
  const AXError error = accessibility_.perform(found, AXAction::press);
  if (error != AXError::success)
    throw LinkError(LinkError::Code::internalError, "The Mac did not choose \u201C" + steps.back().title + "\u201D (" +
                                                        std::to_string(code(error)) + "). Try it on the Mac.");
}

}  // namespace ambrix
