// Reading the front app's menu bar over a simulated Mac: the tree and its depth rules, the
// shared item and time budget, titles as shown, shortcuts, what one element read yields when
// the app answers oddly, and choosing an item by its path.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "AmbrixHelper/applications/MenuBarAccess.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "link/records/LinkError.hpp"

namespace ambrix {
namespace {

using Item = SimulatedMenuItem;
constexpr pid_t pid = 800;

const MenuModifiers cmd = MenuModifiers::command;

// A simulated Mac whose only app is in front and has the given menu bar; no value means an app
// without a menu bar, which is not the same as an empty one. callDelay is in seconds and applies
// to each accessibility call. Members are built in the order mac, ax, menus_, each from those
// before it, and destroyed in reverse, so what menus_ was given outlives it.
struct Fixture {
  explicit Fixture(std::optional<std::vector<Item>> menus, double callDelay = 0) {
    SimulatedApplication app = SimulatedApplication::regular(pid, "com.example.Editor", "Editor");
    app.menuBar = std::move(menus);
    app.callDelay = callDelay;
    mac = SimulatedMac::Builder().app(std::move(app)).frontmost(pid).build();
    ax = std::make_unique<AccessibilityAccess>(mac->platform().accessibility);
    menus_ = std::make_unique<MenuBarAccess>(*mac->platform().workspace, *ax);
  }
  MenuBarAccess& menus() const { return *menus_; }
  SimulatedApps& sim() const { return mac->apps(); }
  // The items of top-level menu `index`, as elements.
  std::vector<AXUIElement> itemsOf(std::size_t index) const {
    // Walks down as the accessibility tree is built: the bar's children are its titles, each title
    // has one child, the menu itself, and that menu's children are the items. This is why there is
    // one more step than in the MenuNode tree. The second half of what readElement returns is the
    // list of children.
    auto bar = ax->element(ax->applicationElement(pid), AXAttribute::menuBar);
    auto top = menus_->readElement(*bar).second;
    auto menu = menus_->readElement(top.at(index)).second;
    return menus_->readElement(menu.at(0)).second;
  }

  std::unique_ptr<SimulatedMac> mac;
  std::unique_ptr<AccessibilityAccess> ax;
  std::unique_ptr<MenuBarAccess> menus_;
};

void expectLinkError(const std::function<void()>& call, LinkError::Code code, const std::string& message) {
  try {
    call();
    // Reached only when the call returns normally. An exception of another type is not caught here
    // and fails the test by itself.
    ADD_FAILURE() << "expected LinkError " << message;
  } catch (const LinkError& error) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
  }
}

// Expected nodes.
MenuNode node(std::string title, std::optional<MenuShortcut> shortcut = std::nullopt) {
  MenuNode n;
  n.title = std::move(title);
  n.isEnabled = true;
  n.shortcut = std::move(shortcut);
  return n;
}
MenuNode withMenu(MenuNode n, std::vector<MenuNode> submenu, bool partial = false) {
  n.submenu = std::move(submenu);
  n.isPartial = partial;
  return n;
}
MenuNode separator() {
  MenuNode n;
  n.isSeparator = true;
  return n;
}
// An empty submenu marked partial says that there are items that were not read. An empty submenu
// without the mark says that there are none, and a node without a submenu is an ordinary item.
MenuNode unread(std::string title) { return withMenu(node(std::move(title)), {}, true); }

// Holds one example of each special case: nesting beyond the depth limit, an item with a shortcut
// but no title, a submenu with no title, a mark that is an empty string, a disabled item with a
// shortcut, and a top-level entry with no menu. Separators take up an index, so "Open Recent" is
// number 3 in "File".
std::vector<Item> sampleBar() {
  return {
      Item::menu("Apple", {Item::item("About This Mac"), Item::separator(),
                           Item::menu("Recent Items", {Item::item("Document")})}),
      Item::menu("File",
                 {Item::item("New").shortcut("n"), Item::item("Open\u2026"), Item::separator(),
                  Item::menu("Open Recent",
                             {Item::menu("Level 2", {Item::menu("Level 3", {Item::item("Level 4")})})}),
                  Item::item("").glyph(23), Item::menu("", {Item::item("Inside")}),
                  Item::item("Checked").marked(), Item::item("Unmarked").marked(""),
                  Item::item("Save").shortcut("s").disabled()}),
      Item::menu("Edit", {Item::item("Undo").shortcut("z"), Item::item("Redo").shortcut("z", 1)}),
      Item::item("Help"),
  };
}

// What reading sampleBar() must give. "Recent Items" stays unread because the first menu is read
// one level deep, and "Level 3" because the others stop after three. Shortcut letters come out in
// upper case, the empty mark of "Unmarked" counts as no mark, and modifier value 1 adds shift to
// command.
std::vector<MenuNode> sampleTree() {
  MenuNode checked = node("Checked");
  checked.mark = "\u2713";
  MenuNode save = node("Save", MenuShortcut{"S", cmd});
  save.isEnabled = false;
  return {
      withMenu(node("Apple"), {node("About This Mac"), separator(), unread("Recent Items")}),
      withMenu(node("File"),
               {node("New", MenuShortcut{"N", cmd}), node("Open\u2026"), separator(),
                withMenu(node("Open Recent"), {withMenu(node("Level 2"), {unread("Level 3")})}),
                node("", MenuShortcut{"\u232B", cmd}), withMenu(node(""), {node("Inside")}), checked, node("Unmarked"),
                save}),
      withMenu(node("Edit"), {node("Undo", MenuShortcut{"Z", cmd}),
                              node("Redo", MenuShortcut{"Z", {MenuModifiers::shift, MenuModifiers::command}})}),
      withMenu(node("Help"), {}),
  };
}

TEST(MenuBarAccess, frontAppChecksTrustThenTheFrontAppAndItsProcess) {
  Fixture f(sampleBar());
  // Without an expected process, whichever app is in front is accepted.
  EXPECT_EQ(f.menus().frontApp(std::nullopt).processIdentifier, pid);
  EXPECT_EQ(f.menus().frontApp(pid).processIdentifier, pid);
  expectLinkError([&] { f.menus().frontApp(pid + 1); }, LinkError::Code::menuChanged,
                  "Another app is in front on the Mac now. Open Menus again.");
  f.sim().setFrontmost(std::nullopt);
  // With no app in front this error wins over the one for a changed app, although the expected
  // process cannot match either.
  expectLinkError([&] { f.menus().frontApp(pid); }, LinkError::Code::noSuchApp, "No app is in front on the Mac.");
  f.sim().setTrusted(false);
  // There is still no app in front here, so getting this error proves that permission is checked
  // before anything else.
  expectLinkError([&] { f.menus().frontApp(std::nullopt); }, LinkError::Code::accessibilityDenied,
                  "Allow Ambrix Helper in System Settings > Privacy & Security > Accessibility to use the Mac\u2019s menus.");
  EXPECT_EQ(f.sim().accessibilityCalls(), 0);  // no menu was read
}

TEST(MenuBarAccess, readsTheWholeBarThreeLevelsDeepAndTheFirstMenuOneLevel) {
  Fixture f(sampleBar());
  EXPECT_EQ(f.menus().readMenus(pid, std::nullopt), sampleTree());
}

TEST(MenuBarAccess, oneTopLevelMenuIsReadAndTheOthersAreLeftUnread) {
  Fixture f(sampleBar());
  const auto whole = sampleTree();
  // The bar has entries 0 to 3, so 7 matches none of them. That is not an error: the titles are
  // still listed and their menus are left unread. Menu 0 read on its own stays one level deep, as
  // in the whole tree.
  for (std::int64_t top : {0, 1, 2, 7}) {
    SCOPED_TRACE(top);
    const auto menus = f.menus().readMenus(pid, top);
    ASSERT_EQ(menus.size(), whole.size());
    for (std::size_t i = 0; i + 1 < whole.size(); ++i)
      EXPECT_EQ(menus[i], static_cast<std::int64_t>(i) == top ? whole[i] : unread(whole[i].title)) << i;
    EXPECT_EQ(menus.back(), whole.back());  // no children: nothing left unread
  }
}

TEST(MenuBarAccess, appsWithoutAMenuBarAreReported) {
  Fixture f(std::nullopt);
  const std::string message = "The front app on the Mac has no menu bar to show.";
  expectLinkError([&] { f.menus().readMenus(pid, std::nullopt); }, LinkError::Code::internalError, message);
  // Choosing an item needs the menu bar as well and fails with the same message as reading.
  expectLinkError([&] { f.menus().performItem(pid, {{0, "File"}}); }, LinkError::Code::internalError, message);
}

TEST(MenuBarAccess, theItemBudgetIsSharedByTheWholeRead) {
  std::vector<Item> many;
  for (int i = 0; i < 450; ++i) many.push_back(Item::item("Item " + std::to_string(i)));
  std::vector<Item> apple;
  for (int i = 0; i < 10; ++i) apple.push_back(Item::item("Apple " + std::to_string(i)));
  Fixture f(std::vector<Item>{Item::menu("Apple", apple), Item::menu("Window", many),
                              Item::menu("Help", {Item::item("Search")})});

  const auto menus = f.menus().readMenus(pid, std::nullopt);
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_FALSE(menus[0].isPartial);
  EXPECT_EQ(menus[0].submenu->size(), 10u);
  EXPECT_TRUE(menus[1].isPartial);
  // The budget is 400 items: "Apple" uses 10, which leaves 390 for "Window", numbered 0 to 389.
  // The top-level titles do not count towards it.
  ASSERT_EQ(menus[1].submenu->size(), 390u);
  EXPECT_EQ(menus[1].submenu->back().title, "Item 389");
  // With the budget used up, a later menu still appears by its title, marked as unread, so the bar
  // stays complete.
  EXPECT_EQ(menus[2], unread("Help"));

  // Read alone, the menu still stops at 400 items.
  const auto one = f.menus().readMenus(pid, 1);
  // Every call starts with a new budget, so nothing the first read used is missing here.
  EXPECT_TRUE(one[1].isPartial);
  EXPECT_EQ(one[1].submenu->size(), 400u);
}

TEST(MenuBarAccess, aSlowAppGivesAPartialTreeInsteadOfAnError) {
  std::vector<Item> items;
  for (int i = 0; i < 40; ++i) items.push_back(Item::item("Item " + std::to_string(i)));
  std::vector<Item> bar{Item::menu("Apple", {Item::item("About")}), Item::menu("File", items),
                        Item::menu("Edit", {Item::item("Undo")})};

  // Every call takes 20 ms: the whole bar's 0.3 s run out inside "File".
  Fixture slow(bar, 0.02);
  const auto menus = slow.menus().readMenus(pid, std::nullopt);
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(menus[0], withMenu(node("Apple"), {node("About")}));
  EXPECT_TRUE(menus[1].isPartial);
  EXPECT_GT(menus[1].submenu->size(), 0u);
  // 0.3 s at 20 ms a call allows about 15 calls, and some of them go to the bar, its titles and
  // "Apple". Fewer than 20 of the 40 items can therefore be read. The bounds are wide because the
  // exact number depends on timing.
  EXPECT_LT(menus[1].submenu->size(), 20u);
  EXPECT_EQ(menus[2], unread("Edit"));

  // An app slower than the 0.25 s each element may take yields elements that say nothing.
  Fixture stalled(bar, 0.3);
  // Here even the bar itself gives no answer in time. It appears to have no children, so the
  // result is an empty list and not an error.
  EXPECT_TRUE(stalled.menus().readMenus(pid, std::nullopt).empty());
}

// Characters are counted as a reader sees them, not in bytes or code points. The thumb with its
// skin tone takes 8 bytes, yet 80 of them fit uncut. Up to 80 characters stay as they are; a
// longer title keeps 79 and gets an ellipsis, which makes 80 again.
TEST(MenuBarAccess, displayTitleFlattensLinesAndKeepsEightyCharacters) {
  const std::string thumbs = "\U0001F44D\U0001F3FD";                 // emoji with a skin tone: one character
  const std::string accented = "e\u0301";                             // e and a combining accent: one character
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string hundred = repeat("abcdefghij", 10);

  struct Case {
    std::string title;
    std::string shown;
  };
  // In the mixed case 50 accented letters and 50 families make 100 characters, so 50 + 29 = 79
  // remain. The last case fixes the order of the steps: a carriage return with its line feed is
  // one character, but the line feed becomes a space first, which leaves two. The 85 pairs then
  // count as 170 and are cut to 79, in the middle of a pair. A line break at the end becomes a
  // space and is not trimmed.
  const Case cases[] = {
      {"", ""},
      {"Line one\nline two\n", "Line one line two "},
      {hundred, hundred.substr(0, 79) + "\u2026"},
      {repeat("x", 80), repeat("x", 80)},
      {repeat("x", 81), repeat("x", 79) + "\u2026"},
      {repeat(thumbs, 80), repeat(thumbs, 80)},
      {repeat(accented, 50) + repeat(family, 50), repeat(accented, 50) + repeat(family, 29) + "\u2026"},
      {repeat("\r\n", 85), repeat("\r ", 85).substr(0, 79) + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(MenuBarAccess::displayTitle(c.title), c.shown) << c.title;
}

TEST(MenuBarAccess, shortcutsComeFromTheGlyphTheCharacterOrTheVirtualKey) {
  struct Case {
    std::optional<std::string> cmdChar;
    std::optional<std::int64_t> modifiers;
    std::optional<std::int64_t> glyph;
    std::optional<std::int64_t> virtualKey;
    std::optional<MenuShortcut> expected;
  };
  using M = MenuModifiers;
  // A known glyph comes first, then a character that can be named, then the virtual key; if none
  // gives a name there is no shortcut, whatever the modifiers say. Modifiers are bits: 1 adds
  // shift, 2 option, 4 control, and 8 takes command away. So 9 = 8 + 1 is shift alone, 6 = 2 + 4
  // is option and control with command, and no value means command alone. Glyphs and virtual keys
  // are numbered separately: 111 is F1 as a glyph but F12 as a key.
  const Case cases[] = {
      {"q", std::nullopt, std::nullopt, std::nullopt, MenuShortcut{"Q", cmd}},
      {"q", 9, std::nullopt, std::nullopt, MenuShortcut{"Q", M::shift}},
      {"q", 8, std::nullopt, std::nullopt, MenuShortcut{"Q", M{}}},
      {"q", 6, std::nullopt, std::nullopt, MenuShortcut{"Q", {M::option, M::control, M::command}}},
      {"x", std::nullopt, 23, std::nullopt, MenuShortcut{"\u232B", cmd}},  // the glyph wins
      {std::nullopt, std::nullopt, 103, std::nullopt, MenuShortcut{"?\u20DD", cmd}},
      {std::nullopt, std::nullopt, 111, std::nullopt, MenuShortcut{"F1", cmd}},
      {std::nullopt, std::nullopt, 122, std::nullopt, MenuShortcut{"F12", cmd}},
      {std::nullopt, std::nullopt, 137, std::nullopt, MenuShortcut{"F15", cmd}},
      {"s", std::nullopt, 999, 36, MenuShortcut{"S", cmd}},  // an unknown glyph falls through
      {"", std::nullopt, std::nullopt, 36, MenuShortcut{"\u21A9", cmd}},
      {std::nullopt, std::nullopt, std::nullopt, 96, MenuShortcut{"F5", cmd}},
      {std::nullopt, std::nullopt, std::nullopt, 111, MenuShortcut{"F12", cmd}},
      {"\uF72A", std::nullopt, std::nullopt, 115, MenuShortcut{"\u2196", cmd}},  // no name: the key's
      {"\uF72A", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"\x01", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 1, std::nullopt, 50, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MenuElementInfo info;
    info.cmdChar = c.cmdChar;
    info.cmdModifiers = c.modifiers;
    info.cmdGlyph = c.glyph;
    info.cmdVirtualKey = c.virtualKey;
    EXPECT_EQ(MenuBarAccess::shortcutOf(info), c.expected)
        << c.cmdChar.value_or("-") << " " << c.glyph.value_or(-1) << " " << c.virtualKey.value_or(-1);
  }
}

TEST(MenuBarAccess, commandCharactersNameTheirKeys) {
  // Function keys run in sequence from U+F704, so U+F70F, eleven further on, is F12, and U+F710
  // already has no name. Other text is put in upper case. The sharp s and U+0149 stay as they are
  // because their full upper-case forms have more than one character. A carriage return names a
  // key while a line feed does not.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\x03", "\u2324"},  {"\x08", "\u232B"},   {"\x7F", "\u232B"},     {"\t", "\u21E5"},
      {"\r", "\u21A9"},    {"\x1B", "\u238B"},   {" ", "Space"},         {"\uF700", "\u2191"},
      {"\uF703", "\u2192"}, {"\uF704", "F1"},    {"\uF70F", "F12"},      {"\uF710", std::nullopt},
      {"\uF728", "\u2326"}, {"\uF72D", "\u21DF"}, {"\uF8FF", std::nullopt}, {"\n", std::nullopt},
      {"a", "A"},          {"ab", "AB"},         {"1", "1"},             {"+", "+"},
      {"\u00E9", "\u00C9"}, {"\u00DF", "\u00DF"}, {"\u0149", "\u0149"},   {"\u03C9", "\u03A9"},
  };
  for (const auto& [character, key] : cases) EXPECT_EQ(MenuBarAccess::shortcutKey(character), key) << character;
}

TEST(MenuBarAccess, oneElementReadFallsBackAttributeByAttribute) {
  Item odd = Item::item("ignored");
  // Nearly every attribute answers with the wrong type. Each is dropped by itself, so the two
  // usable ones, the character "k" and virtual key 40, must survive beside them.
  odd.overrides = {{"AXTitle", AXValue(std::int64_t{5})},
                   {"AXEnabled", AXValue(std::string("yes"))},
                   {"AXMenuItemMarkChar", AXValue(std::int64_t{1})},
                   {"AXMenuItemCmdChar", AXValue(std::string("k"))},
                   {"AXMenuItemCmdModifiers", AXValue(std::string("shift"))},
                   {"AXMenuItemCmdGlyph", AXValue(true)},
                   {"AXMenuItemCmdVirtualKey", AXValue(std::int64_t{40})},
                   {"AXChildren", AXValue(std::string("none"))}};
  Item failing = Item::item("Failing").shortcut("f");
  // Makes the read of all attributes at once fail for this element, so its title and shortcut
  // never arrive although the app has them.
  failing.batchReadFails = true;
  Fixture f(std::vector<Item>{Item::menu("File", {odd, failing, Item::item("Plain").disabled()})});

  const auto items = f.itemsOf(0);
  ASSERT_EQ(items.size(), 3u);

  MenuElementInfo oddInfo;
  oddInfo.isEnabled = true;  // not a bool: enabled
  oddInfo.cmdChar = "k";
  oddInfo.cmdVirtualKey = 40;
  auto [info, children] = f.menus().readElement(items[0]);
  EXPECT_EQ(info, oddInfo);
  EXPECT_TRUE(children.empty());

  std::tie(info, children) = f.menus().readElement(items[1]);
  // Compare with the item before it: one unreadable enabled attribute counts as enabled, but an
  // element that failed as a whole counts as disabled.
  EXPECT_EQ(info, MenuElementInfo{});  // nothing at all, and disabled
  EXPECT_TRUE(children.empty());

  MenuElementInfo plain;
  plain.title = "Plain";
  std::tie(info, children) = f.menus().readElement(items[2]);
  EXPECT_EQ(info, plain);

  // In the tree, an item that said nothing is a separator.
  const auto menus = f.menus().readMenus(pid, std::nullopt);
  // The failing item keeps its place in the list, so the index of "Plain" after it remains valid
  // for a path.
  EXPECT_EQ(menus[0].submenu->at(1), separator());
}

TEST(MenuBarAccess, performItemPressesTheItemAtTheEndOfThePath) {
  const std::string longTitle = std::string(100, 'L');
  std::vector<Item> bar = sampleBar();
  // "File" already has nine entries, 0 to 8, so this menu becomes number 9, the index used in the
  // paths below.
  bar[1].submenu->push_back(Item::menu(longTitle, {Item::item("Deep")}));
  bar.push_back(Item::menu("Two\nLines", {Item::item("Inside\nOut")}));  // top-level titles stay as they are
  Fixture f(bar);

  // The path leads to "Level 4", which reading leaves out because of the depth limit. Choosing
  // looks up each step in the app itself and is not bound by that limit.
  f.menus().performItem(pid, {{1, "File"}, {3, "Open Recent"}, {0, "Level 2"}, {0, "Level 3"}, {0, "Level 4"}});
  f.menus().performItem(pid, {{2, "Edit"}, {1, "Redo"}});

  // A path taken from the tree that was read resolves.
  const auto tree = f.menus().readMenus(pid, 1);
  const MenuNode& shortened = tree[1].submenu->back();
  EXPECT_EQ(shortened.title, longTitle.substr(0, 79) + "\u2026");
  f.menus().performItem(pid, {{1, "File"}, {9, shortened.title}, {0, "Deep"}});
  // A step must carry the title as it is displayed. The app's full title of 100 letters does not
  // match the shortened one, so this path is refused.
  expectLinkError([&] { f.menus().performItem(pid, {{1, "File"}, {9, longTitle}, {0, "Deep"}}); },
                  LinkError::Code::menuChanged, "The menu changed on the Mac. Open Menus again.");
  EXPECT_EQ(tree[4], withMenu(node("Two\nLines"), {}, true));
  // Top-level titles are compared with their line break, while titles inside a menu are compared
  // in their flattened form, here "Inside Out" for "Inside\nOut".
  f.menus().performItem(pid, {{4, "Two\nLines"}, {0, "Inside Out"}});

  // The simulated app records its own titles, neither shortened nor flattened. The refused path
  // left no entry.
  EXPECT_EQ(f.sim().pressedItems(), (std::vector<std::vector<std::string>>{
                                        {"File", "Open Recent", "Level 2", "Level 3", "Level 4"},
                                        {"Edit", "Redo"},
                                        {"File", longTitle, "Deep"},
                                        {"Two\nLines", "Inside\nOut"}}));
}

TEST(MenuBarAccess, performItemRefusesPathsThatNoLongerFit) {
  std::vector<Item> bar = sampleBar();
  // Becomes entry 2 of "Edit" and answers a press with an error, whose number -25204 appears in
  // the expected message.
  bar[2].submenu->push_back(Item::item("Print").pressAnswers(AXError::cannotComplete));
  Fixture f(bar);
  const std::string changed = "The menu changed on the Mac. Open Menus again.";

  struct Case {
    std::vector<MenuStep> steps;
    LinkError::Code code;
    std::string message;
  };
  // A step fits only if its index exists and the title there is the same. The bar has four
  // entries, so 4 is just past the end; {1, "Edit"} has a valid index, but "File" is there. An
  // empty path chooses nothing and is refused as well. A disabled item has the same error code as
  // a changed menu but a message of its own, and only a press the app rejects is reported as an
  // internal error.
  const Case cases[] = {
      {{}, LinkError::Code::menuChanged, changed},
      {{{4, "Window"}}, LinkError::Code::menuChanged, changed},
      {{{-1, "File"}}, LinkError::Code::menuChanged, changed},
      {{{1, "Edit"}, {0, "Undo"}}, LinkError::Code::menuChanged, changed},
      {{{2, "Edit"}, {0, "Redo"}}, LinkError::Code::menuChanged, changed},
      {{{1, "File"}, {0, "New"}, {0, "More"}}, LinkError::Code::menuChanged, changed},  // "New" has no menu
      {{{1, "File"}, {8, "Save"}}, LinkError::Code::menuChanged, "\u201CSave\u201D can\u2019t be chosen right now."},
      {{{2, "Edit"}, {2, "Print"}}, LinkError::Code::internalError,
       "The Mac did not choose \u201CPrint\u201D (-25204). Try it on the Mac."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.steps.size()));
    expectLinkError([&] { f.menus().performItem(pid, c.steps); }, c.code, c.message);
  }

  // The menu changes between reading and choosing.
  f.menus().readMenus(pid, std::nullopt);
  // The index still exists and only the title differs. Without the comparison of titles, the item
  // now in that place would be chosen instead of the one the user saw.
  bar[2].submenu->at(0).title = "Undo Typing";
  f.sim().setMenuBar(pid, bar);
  expectLinkError([&] { f.menus().performItem(pid, {{2, "Edit"}, {0, "Undo"}}); }, LinkError::Code::menuChanged,
                  changed);
  // Neither the refused paths nor the press answered with an error counts as a chosen item.
  EXPECT_TRUE(f.sim().pressedItems().empty());
}

TEST(MenuBarAccess, menusCanBeReadFromSeveralThreadsAtOnce) {
  Fixture f(sampleBar());
  // The reads share one MenuBarAccess. The futures are declared after the fixture and so destroyed
  // before it, and the destructor of a future from std::async waits for its thread, so no read
  // outlives the fixture even if the test ends early.
  std::vector<std::future<std::vector<MenuNode>>> reads;
  for (int i = 0; i < 4; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return f.menus().readMenus(pid, std::nullopt); }));
  // get() also rethrows whatever a read threw on its thread, so an error there fails the test and
  // is not lost.
  for (auto& read : reads) EXPECT_EQ(read.get(), sampleTree());
}

}  // namespace
}  // namespace ambrix
