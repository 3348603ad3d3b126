/*
 * Pins the JSON text of the link's records in both directions: what toJson and serialize write,
 * key for key, and what parse and fromJson accept or refuse. expectForm holds a record and a
 * literal against each other both ways, while reading wraps a read in a callable so that a table
 * of bad texts can run under EXPECT_THROW. Refusals are expected as JsonFormError, at whichever
 * stage they arise. The tests at the end mostly leave JSON aside and cover the set arithmetic of
 * MenuModifiers, the text of a MenuShortcut and the mapping between LinkError codes and their
 * texts.
 */
#include "link/records/JsonForm.hpp"
#include "link/records/Records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace ambrix;
using JsonForm::Json;

namespace {

template <typename Record>
void expectForm(const Record& record, const std::string& text) {
  // Whole strings are compared, so key order, left-out keys and the spelling of numbers all count:
  // 1194 must come out without a fraction and 834.5 with one.
  EXPECT_EQ(JsonForm::serialize(JsonForm::toJson(record)), text);
  EXPECT_EQ(JsonForm::fromJson<Record>(JsonForm::parse(text)), record) << text;
}

// Nothing is read until the returned callable runs, so the exception appears inside EXPECT_THROW
// and not while the table of cases is being built.
template <typename Record>
std::function<void()> reading(std::string text) {
  // The text is captured by value because the callable outlives the parameter.
  return [text] { JsonForm::fromJson<Record>(JsonForm::parse(text)); };
}

// The numbers agree with each other: 1512 by 982 at scale 2 gives the 3024 by 1964 used for the
// pixel size and the framebuffer rectangle.
DisplayInfo mainDisplay() {
  return DisplayInfo{1, "Built-in", true, false, Rect(0, 0, 1512, 982), Size{3024, 1964}, 2, Rect(0, 0, 3024, 1964)};
}

// A leaf: its submenu is nullopt, which leaves the key out, and not an empty list, which would be
// written as [].
MenuNode quitItem() {
  return MenuNode{"Quit", true, std::nullopt, MenuShortcut{"Q", MenuModifiers::command}, false, std::nullopt, false};
}

}  // namespace

// An empty optional loses its key altogether, while false, 0, an empty string and an empty list
// are values and are written.
TEST(RecordJson, WritesTheTabledForms) {
  expectForm(Hello{"1.2", "iPad Pro", Size{1194, 834}, 2, Orientation::landscape},
             R"({"appVersion":"1.2","deviceModel":"iPad Pro","screenSize":[1194,834],"screenScale":2,)"
             R"("orientation":"landscape"})");
  expectForm(DisplayRequest{1194, 834.5, 2}, R"({"width":1194,"height":834.5,"scale":2})");
  // A rectangle is two pairs, origin then size, so Rect(0, 0, 1512, 982) becomes
  // [[0,0],[1512,982]]; a size alone is one pair.
  expectForm(mainDisplay(), R"({"id":1,"name":"Built-in","isMain":true,"isVirtual":false,"frame":[[0,0],[1512,982]],)"
                            R"("pixelSize":[3024,1964],"scale":2,"framebufferRect":[[0,0],[3024,1964]]})");
  // 4294967295 is 2^32 - 1, the largest UInt32; an id that passed through a signed 32-bit value
  // would show up here as -1.
  expectForm(WindowInfo{4294967295u, "Notes", std::nullopt, "Shopping", Rect(-1194, 0, 1194, 834), std::nullopt},
             R"({"id":4294967295,"appName":"Notes","title":"Shopping","frame":[[-1194,0],[1194,834]]})");
  expectForm(WindowInfo{7, "Notes", "com.apple.Notes", "", Rect(1.5, -2, 3, 4), 5},
             R"({"id":7,"appName":"Notes","bundleID":"com.apple.Notes","title":"","frame":[[1.5,-2],[3,4]],"displayID":5})");
  // curtainOn holds false here and is written, whereas in the next case it is nullopt and its key
  // is gone; features differs between the two cases in the same way.
  expectForm(HelloReply{"0.1", "Studio", true, {}, std::vector<std::string>{"curtain", "apps"}, false},
             R"({"helperVersion":"0.1","macName":"Studio","canMoveWindows":true,"displays":[],)"
             R"("features":["curtain","apps"],"curtainOn":false})");
  expectForm(HelloReply{"0.1", "Studio", false, {mainDisplay()}, std::nullopt, std::nullopt},
             R"({"helperVersion":"0.1","macName":"Studio","canMoveWindows":false,"displays":[)"
             R"({"id":1,"name":"Built-in","isMain":true,"isVirtual":false,"frame":[[0,0],[1512,982]],)"
             R"("pixelSize":[3024,1964],"scale":2,"framebufferRect":[[0,0],[3024,1964]]}]})");
  expectForm(MoveWindow{3, 4, true}, R"({"windowID":3,"displayID":4,"fit":true})");
  expectForm(LayoutSummary{"com.x", "X", true, false},
             R"({"bundleID":"com.x","appName":"X","isRunning":true,"fitsDisplay":false})");
  expectForm(CurtainStatus{true, 2}, R"({"isOn":true,"coveredScreens":2})");
  expectForm(ActivateApp{AppTarget{-5, "com.x"}, 9, true},
             R"({"app":{"pid":-5,"bundleID":"com.x"},"displayID":9,"onlyRemembered":true})");
  expectForm(ActivateApp{AppTarget{12, std::nullopt}, std::nullopt, false}, R"({"app":{"pid":12},"onlyRemembered":false})");
  expectForm(MacApp{44, "Mail", std::nullopt, "k44", false, true},
             R"({"pid":44,"name":"Mail","iconKey":"k44","isFrontmost":false,"isHidden":true})");
  // Four bytes make one full Base64 group of three, iVBO, and one byte left over, Rw, which takes
  // two padding signs.
  expectForm(AppIcon{"k", {0x89, 'P', 'N', 'G'}}, R"({"iconKey":"k","png":"iVBORw=="})");
  // Both fields are optional, so a request with neither is still an object, {}, and not null.
  expectForm(MenuBarRequest{}, R"({})");
  expectForm(MenuBarRequest{3, 77}, R"({"topLevel":3,"pid":77})");
  // The ellipsis goes out as its UTF-8 bytes, not as an escape sequence.
  expectForm(MenuItemPath{77, {MenuStep{0, "File"}, MenuStep{4, "Save…"}}},
             R"({"pid":77,"steps":[{"index":0,"title":"File"},{"index":4,"title":"Save…"}]})");
  // Puts the three states of a submenu side by side: File has a filled list, Quit has none and so
  // no key, Ruler has an empty one, written as []. Modifiers are written as one number made of
  // bits, so control 8 and shift 2 give 10.
  expectForm(MenuBarSnapshot{77, "TextEdit", "com.apple.TextEdit",
                             {MenuNode{"File", true, std::nullopt, std::nullopt, false,
                                       std::vector<MenuNode>{quitItem(), MenuNode{"", false, std::nullopt, std::nullopt,
                                                                                  true, std::nullopt, false}},
                                       true},
                              MenuNode{"Ruler", true, "✓", MenuShortcut{"R", {MenuModifiers::control, MenuModifiers::shift}},
                                       false, std::vector<MenuNode>{}, false}}},
             R"({"pid":77,"appName":"TextEdit","bundleID":"com.apple.TextEdit","menus":[)"
             R"({"title":"File","isEnabled":true,"isSeparator":false,"submenu":[)"
             R"({"title":"Quit","isEnabled":true,"shortcut":{"key":"Q","modifiers":1},"isSeparator":false,"isPartial":false},)"
             R"({"title":"","isEnabled":false,"isSeparator":true,"isPartial":false}],"isPartial":true},)"
             R"({"title":"Ruler","isEnabled":true,"mark":"✓","shortcut":{"key":"R","modifiers":10},"isSeparator":false,)"
             R"("submenu":[],"isPartial":false}]})");
  expectForm(LinkError(LinkError::Code::noSuchWindow, "That window is gone."),
             R"({"code":"noSuchWindow","message":"That window is gone."})");
  expectForm(MenuShortcut{"S", {MenuModifiers::shift, MenuModifiers::command}}, R"({"key":"S","modifiers":3})");
}

// Only reading is checked, since toJson would write these records differently. A number counts as
// whole by its value: 7.0 is taken for an id, while 1.5 is refused in RejectsUnreadableRecords.
TEST(RecordJson, ReadsWhatOtherWritersMayProduce) {
  // Other key order, unknown keys, null for absent optionals, whole numbers with fractions or
  // exponents, an escaped solidus, and white space.
  EXPECT_EQ(JsonForm::fromJson<WindowInfo>(JsonForm::parse(
                R"({ "frame" : [[-1194.0, 0], [1.194e3, 834]], "title":"a\/b", "appName":"N", "id":7.0,)"
                R"( "bundleID":null, "displayID":null, "extra":{"x":[1,2]} })")),
            (WindowInfo{7, "N", std::nullopt, "a/b", Rect(-1194, 0, 1194, 834), std::nullopt}));
  // -2^31 is the lowest Int32 and must be accepted; the next value down, -2147483649, is among the
  // refused ones below.
  EXPECT_EQ(JsonForm::fromJson<AppTarget>(JsonForm::parse(R"({"pid":-2147483648})")),
            (AppTarget{std::numeric_limits<std::int32_t>::min(), std::nullopt}));
  // -2^63 has no positive counterpart in an Int64, so a reader that took the digits first and
  // negated afterwards would overflow here.
  EXPECT_EQ(JsonForm::fromJson<MenuStep>(JsonForm::parse(R"({"index":-9223372036854775808,"title":""})")).index,
            std::numeric_limits<std::int64_t>::min());
  // 4096 is a bit outside command 1, shift 2, option 4 and control 8; reading keeps it instead of
  // dropping or refusing it.
  EXPECT_EQ(JsonForm::fromJson<MenuShortcut>(JsonForm::parse(R"({"key":"K","modifiers":4096})")).modifiers.rawValue(),
            4096);
}

TEST(RecordJson, HelloReplyWithoutFeaturesSupportsNothing) {
  // Left without its closing brace so that each variant can append more keys before closing the
  // object.
  const std::string base = R"({"helperVersion":"1","macName":"M","canMoveWindows":true,"displays":[])";
  // A missing key and a null one must read alike, as nullopt.
  for (const std::string& text : {base + "}", base + R"(,"features":null,"curtainOn":null})"}) {
    HelloReply reply = JsonForm::fromJson<HelloReply>(JsonForm::parse(text));
    EXPECT_FALSE(reply.features.has_value()) << text;
    EXPECT_FALSE(reply.curtainOn.has_value()) << text;
    for (auto feature : HelperFeature::all) EXPECT_FALSE(reply.supports(feature)) << feature;
  }
  // supports goes by the names the peer listed, so a plain text such as "future" counts too, while
  // apps, which is not listed, does not.
  HelloReply reply = JsonForm::fromJson<HelloReply>(JsonForm::parse(base + R"(,"features":["curtain","future"]})"));
  EXPECT_TRUE(reply.supports(HelperFeature::curtain));
  EXPECT_TRUE(reply.supports("future"));
  EXPECT_FALSE(reply.supports(HelperFeature::apps));
  // Without a list even the empty name is unsupported, and an empty list gives the same answer as
  // no list.
  EXPECT_FALSE(HelloReply{}.supports(""));
  EXPECT_FALSE((HelloReply{.features = std::vector<std::string>{}}).supports(HelperFeature::menuBar));
}

// Each row breaks one rule and keeps the rest of its text well formed, so that a throw can be put
// down to the rule it is named after.
TEST(RecordJson, RejectsUnreadableRecords) {
  // The two fragments carry no braces, which lets a row add keys on either side; this one also
  // lacks the orientation, which the first rows supply wrongly or not at all.
  const std::string hello = R"("appVersion":"1","deviceModel":"d","screenSize":[1,2],"screenScale":2)";
  const std::string window = R"("appName":"A","title":"T","frame":[[0,0],[1,1]])";
  // The integer limits are tested at the first value that no longer fits: 4294967296 is 2^32,
  // 2147483648 is 2^31 and 9223372036854775808 is 2^63. 1e19 lies above the largest Int64, about
  // 9.22e18, and 1e400 above the largest double, about 1.8e308. iVBORw= has seven characters where
  // padded Base64 comes in fours.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"capitalised orientation", reading<Hello>("{" + hello + R"(,"orientation":"Portrait"})")},
      {"unknown orientation", reading<Hello>("{" + hello + R"(,"orientation":"upsideDown"})")},
      {"missing orientation", reading<Hello>("{" + hello + "}")},
      {"required key null", reading<Hello>(R"({"appVersion":null,"deviceModel":"d","screenSize":[1,2],)"
                                           R"("screenScale":2,"orientation":"portrait"})")},
      {"size of three", reading<Hello>(R"({"appVersion":"1","deviceModel":"d","screenSize":[1,2,3],)"
                                       R"("screenScale":2,"orientation":"portrait"})")},
      {"size as object", reading<Hello>(R"({"appVersion":"1","deviceModel":"d","screenSize":{"width":1,"height":2},)"
                                        R"("screenScale":2,"orientation":"portrait"})")},
      {"scale as string", reading<DisplayRequest>(R"({"width":1,"height":2,"scale":"2"})")},
      {"scale overflows", reading<DisplayRequest>(R"({"width":1,"height":2,"scale":1e400})")},
      {"not an object", reading<DisplayRequest>("[1,2,3]")},
      {"flat rectangle", reading<WindowInfo>(R"({"id":1,"appName":"A","title":"T","frame":[0,0,1,1]})")},
      {"rectangle short", reading<WindowInfo>(R"({"id":1,"appName":"A","title":"T","frame":[[0,0],[1]]})")},
      {"window id negative", reading<WindowInfo>(R"({"id":-1,)" + window + "}")},
      {"window id above UInt32", reading<WindowInfo>(R"({"id":4294967296,)" + window + "}")},
      {"window id fractional", reading<WindowInfo>(R"({"id":1.5,)" + window + "}")},
      {"window id as string", reading<WindowInfo>(R"({"id":"1",)" + window + "}")},
      {"display id negative", reading<WindowInfo>(R"({"id":1,"displayID":-3,)" + window + "}")},
      {"bundle id as number", reading<WindowInfo>(R"({"id":1,"bundleID":5,)" + window + "}")},
      {"pid above Int32", reading<AppTarget>(R"({"pid":2147483648})")},
      {"pid below Int32", reading<AppTarget>(R"({"pid":-2147483649})")},
      {"Int above Int64", reading<MenuStep>(R"({"index":9223372036854775808,"title":""})")},
      {"Int as huge float", reading<CurtainStatus>(R"({"isOn":true,"coveredScreens":1e19})")},
      {"flag as number", reading<CurtainStatus>(R"({"isOn":1,"coveredScreens":1})")},
      {"code capitalised", reading<LinkError>(R"({"code":"NoSuchWindow","message":""})")},
      {"code unknown", reading<LinkError>(R"({"code":"oops","message":""})")},
      {"png not Base64", reading<AppIcon>(R"({"iconKey":"k","png":"iVBORw="})")},
      {"png as array", reading<AppIcon>(R"({"iconKey":"k","png":[1,2]})")},
      {"features with a number", reading<HelloReply>(R"({"helperVersion":"1","macName":"M","canMoveWindows":true,)"
                                                     R"("displays":[],"features":["apps",3]})")},
      {"displays not a list", reading<HelloReply>(R"({"helperVersion":"1","macName":"M","canMoveWindows":true,)"
                                                  R"("displays":{}})")},
      {"modifiers fractional", reading<MenuShortcut>(R"({"key":"K","modifiers":1.5})")},
      {"submenu not a list", reading<MenuNode>(R"({"title":"","isEnabled":true,"isSeparator":false,)"
                                               R"("isPartial":false,"submenu":{}})")},
      {"child missing a flag", reading<MenuNode>(R"({"title":"","isEnabled":true,"isSeparator":false,)"
                                                 R"("isPartial":false,"submenu":[{"title":"x"}]})")},
      {"step missing title", reading<MenuItemPath>(R"({"pid":1,"steps":[{"index":0}]})")},
  };
  // The exact type matters: another exception, such as one of a JSON parser's own, would fail the
  // row as well. The name is printed because a callable cannot show its text.
  for (const auto& [name, read] : cases) EXPECT_THROW(read(), JsonFormError) << name;
}

// JSON has no spelling for NaN or infinity. The throw has to come from toJson itself, before there
// is any text, and also when the number sits inside a size or a rectangle.
TEST(RecordJson, WritingANonFiniteNumberFails) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(JsonForm::toJson(DisplayRequest{nan, 1, 1}), JsonFormError);
  EXPECT_THROW(JsonForm::toJson(Hello{"", "", Size{inf, 1}, 2, Orientation::portrait}), JsonFormError);
  EXPECT_THROW(JsonForm::toJson(WindowInfo{1, "", {}, "", Rect(0, -inf, 1, 1), {}}), JsonFormError);
  EXPECT_THROW(JsonForm::toJson(DisplayInfo{.scale = -inf}), JsonFormError);
  // The null rectangle has infinite origin and cannot be sent either.
  EXPECT_THROW(JsonForm::toJson(Rect::null()), JsonFormError);
}

TEST(RecordJson, TextThatIsNotUtf8CannotBeWritten) {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. Conversion and serializing share one
  // expression, so the test leaves open which of them throws.
  EXPECT_THROW(JsonForm::serialize(JsonForm::toJson(MenuStep{0, "\xff\xfe"})), JsonFormError);
  // An ordinary literal, because in a raw string \xff would stay four characters instead of
  // becoming one byte.
  EXPECT_THROW(JsonForm::parse(std::string_view("{\"title\":\"\xff\"}")), JsonFormError);
}

// Depth counts nodes from the top one down to the leaf, both included: maxMenuDepth of them are
// read, one more is refused.
TEST(RecordJson, MenusNestOnlyToTheDepthLimit) {
  // Makes a single chain of nodes: depth - 1 opened submenus, the leaf, then as many closings. A
  // depth of 3 gives two opened nodes, the leaf and "]}]}".
  auto nested = [](int depth) {
    std::string text;
    for (int level = 1; level < depth; ++level)
      text += R"({"title":"m","isEnabled":true,"isSeparator":false,"isPartial":false,"submenu":[)";
    text += R"({"title":"leaf","isEnabled":true,"isSeparator":false,"isPartial":false})";
    for (int level = 1; level < depth; ++level) text += "]}";
    return text;
  };
  MenuNode node = JsonForm::fromJson<MenuNode>(JsonForm::parse(nested(JsonForm::maxMenuDepth)));
  int depth = 1;
  // Follows the first child down. front() is valid because each list in the text holds one node,
  // and the walk ends at the leaf, which has no submenu.
  for (const MenuNode* at = &node; at->submenu; at = &at->submenu->front()) ++depth;
  EXPECT_EQ(depth, JsonForm::maxMenuDepth);
  EXPECT_THROW(JsonForm::fromJson<MenuNode>(JsonForm::parse(nested(JsonForm::maxMenuDepth + 1))), JsonFormError);
  // Nesting this deep must also end in a JsonFormError, not in a stack used up by recursion.
  EXPECT_THROW(JsonForm::fromJson<MenuNode>(JsonForm::parse(nested(20000))), JsonFormError);
}

namespace {

// A record of this test's own: declaring its form is all it takes to read and write it.
struct Volume {
  std::int32_t level = 0;
  std::optional<std::string> output{};
  std::vector<MenuStep> steps{};

  // Keys are written in the order of the fields here. The range includes both its ends: 0 and 100
  // are read back below, -1 and 101 are refused. The name given first turns up in the message for
  // a text that is not an object.
  static constexpr auto jsonForm = form::form("Volume", form::field("level", &Volume::level).within(0, 100),
                                              form::field("output", &Volume::output),
                                              form::field("steps", &Volume::steps));
  // expectForm compares records with ==. The default compares the three data members; the static
  // jsonForm takes no part.
  friend bool operator==(const Volume&, const Volume&) = default;
};

}  // namespace

TEST(RecordJson, ARecordIsWrittenAndReadFromItsFormAlone) {
  expectForm(Volume{100, std::nullopt, {}}, R"({"level":100,"steps":[]})");
  expectForm(Volume{0, "Speakers", {MenuStep{1, "a"}}},
             R"({"level":0,"output":"Speakers","steps":[{"index":1,"title":"a"}]})");
  // 5e1 is a whole number by value, so it fits an integer field as 50.
  EXPECT_EQ(JsonForm::fromJson<Volume>(JsonForm::parse(R"({"level":5e1,"output":null,"steps":[]})")),
            (Volume{50, std::nullopt, {}}));

  // The messages are fixed word for word. A fault inside a list names the outer key first and then
  // the inner fault, without the element's index. 18446744073709551615 is 2^64 - 1, too large for
  // any signed 64-bit integer, and gets the same range message as 101.
  const std::pair<const char*, const char*> unreadable[] = {
      {R"({"level":101,"steps":[]})", R"("level": not a whole number in the field's range)"},
      {R"({"level":-1,"steps":[]})", R"("level": not a whole number in the field's range)"},
      {R"({"level":18446744073709551615,"steps":[]})", R"("level": not a whole number in the field's range)"},
      {R"({"level":"5","steps":[]})", R"("level": not a number)"},
      {R"({"steps":[]})", R"(missing key "level")"},
      {R"({"level":1,"output":3,"steps":[]})", R"("output": not a string)"},
      {R"({"level":1,"steps":[{"index":0}]})", R"("steps": missing key "title")"},
      {R"([1])", "Volume is not a JSON object"},
  };
  for (const auto& [text, why] : unreadable) {
    // Caught by hand because EXPECT_THROW checks the type but not the message.
    try {
      JsonForm::fromJson<Volume>(JsonForm::parse(text));
      // Reached only when the read succeeded; without it an accepted text would pass unnoticed.
      ADD_FAILURE() << "read " << text;
    } catch (const JsonFormError& error) {
      EXPECT_STREQ(error.what(), why) << text;
    }
  }
}

TEST(MenuModifiers, SetOperations) {
  using M = MenuModifiers;
  // Shift is 2 and command 1, so the set has the raw value 3.
  const M shiftCommand{M::shift, M::command};
  EXPECT_EQ(shiftCommand.rawValue(), 3);
  EXPECT_EQ(JsonForm::serialize(JsonForm::toJson(shiftCommand)), "3");
  EXPECT_EQ(M::control.rawValue(), 8);
  EXPECT_EQ(M::option.rawValue(), 4);
  EXPECT_EQ((M::shift | M::option), (M{M::option, M::shift}));
  EXPECT_EQ((shiftCommand & M{M::command, M::control}), M::command);
  // Taking shift from the set clears its bit: 3 without 2 leaves 1, command.
  EXPECT_EQ(shiftCommand - M::shift, M::command);
  // Removing what is not in the set changes nothing, so the operator has to clear bits and not
  // subtract numbers, which would make 3 - 8 negative.
  EXPECT_EQ(shiftCommand - M::control, shiftCommand);
  EXPECT_TRUE(shiftCommand.contains(M::shift));
  EXPECT_TRUE(shiftCommand.contains(shiftCommand));
  // contains asks for all the given modifiers; shift is there but option is not, and that is
  // enough for false.
  EXPECT_FALSE(shiftCommand.contains(M{M::shift, M::option}));
  EXPECT_TRUE(M{}.isEmpty());
  EXPECT_TRUE((M::shift & M::command).isEmpty());
  EXPECT_FALSE(M::shift.isEmpty());
  // Starts empty, grows to 8 and then 8 + 4 = 12, and ends as 4 once control is taken out.
  M modifiers;
  modifiers |= M::control;
  modifiers |= M::option;
  modifiers -= M::control;
  EXPECT_EQ(modifiers, M::option);
}

// The glyphs come in the fixed order control, option, shift, command, followed by the key, however
// the modifiers were listed.
TEST(MenuShortcut, DisplayTextOrdersTheGlyphs) {
  using M = MenuModifiers;
  // The last row has the raw value 18: bit 16 has no glyph and is passed over, which leaves shift.
  // A key may be longer than one character, as F5 is.
  const std::pair<MenuShortcut, const char*> cases[] = {
      {{"Q", {M::command, M::control}}, "⌃⌘Q"},
      {{"F5", {}}, "F5"},
      {{"X", {M::command, M::shift, M::option, M::control}}, "⌃⌥⇧⌘X"},
      {{"↩", {M::shift, M::option}}, "⌥⇧↩"},
      {{"Z", M(16 | 2)}, "⇧Z"},
  };
  for (const auto& [shortcut, text] : cases) EXPECT_EQ(shortcut.displayText(), text);
}

TEST(LinkError, IsAnErrorWhoseDescriptionIsItsMessage) {
  try {
    throw LinkError(LinkError::Code::noSuchDisplay, "That display isn’t there.");
  } catch (const std::exception& error) {
    // Called through the base class, so the message must come from an overridden what().
    EXPECT_STREQ(error.what(), "That display isn’t there.");
    const auto* linkError = dynamic_cast<const LinkError*>(&error);
    // The cast gives null for another type, and ASSERT stops the test before the pointer is used.
    ASSERT_NE(linkError, nullptr);
    EXPECT_EQ(linkError->code, LinkError::Code::noSuchDisplay);
  }
  // Equality looks at both parts: this pair differs only in the message, the next only in the
  // code.
  EXPECT_NE(LinkError(LinkError::Code::badRequest, "a"), LinkError(LinkError::Code::badRequest, "b"));
  EXPECT_NE(LinkError(LinkError::Code::badRequest, "a"), LinkError(LinkError::Code::internalError, "a"));
}

TEST(LinkError, CodeTextsAreTheCaseNames) {
  using C = LinkError::Code;
  // Each row is checked in both directions, so a text that is changed on one side of the mapping
  // only is caught.
  const std::pair<C, const char*> codes[] = {
      {C::unsupportedVersion, "unsupportedVersion"}, {C::badRequest, "badRequest"},
      {C::accessibilityDenied, "accessibilityDenied"}, {C::displayFailed, "displayFailed"},
      {C::noSuchDisplay, "noSuchDisplay"},           {C::noSuchWindow, "noSuchWindow"},
      {C::windowNotMovable, "windowNotMovable"},     {C::noFrontmostWindow, "noFrontmostWindow"},
      {C::internalError, "internalError"},           {C::noSuchApp, "noSuchApp"},
      {C::menuChanged, "menuChanged"},
  };
  for (auto [code, text] : codes) {
    EXPECT_EQ(LinkError::textOf(code), text);
    EXPECT_EQ(LinkError::codeFromText(text), code);
  }
  // Matching is exact: different case, a trailing space or an empty text gives no code instead of
  // the nearest one.
  for (const char* text : {"NoSuchWindow", "nosuchwindow", "noSuchWindow ", ""})
    EXPECT_FALSE(LinkError::codeFromText(text).has_value()) << text;
}
