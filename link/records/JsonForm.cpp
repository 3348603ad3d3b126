#include "link/records/JsonForm.hpp"

#include "common/Base64.hpp"

#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

namespace ambrix::JsonForm {
namespace {

[[noreturn]] void fail(const std::string& why) { throw JsonFormError(why); }

std::string quoted(std::string_view key) {
  std::string text;
  text.reserve(key.size() + 2);
  text.append(1, '"').append(key).append(1, '"');
  return text;
}

// --- writing -------------------------------------------------------------------------------

Json number(double value) {
  if (!std::isfinite(value)) fail("a number that is not finite cannot be written");
  // Whole values are written as integers ([[-1194, 0], [1194, 834]]), as other JSON writers do;
  // readers take either form.
  constexpr double exactLimit = 9007199254740992.0;  // 2^53
  if (value == std::trunc(value) && std::fabs(value) <= exactLimit) return static_cast<std::int64_t>(value);
  return value;
}

template <typename T>
Json listJson(const std::vector<T>& items) {
  Json array = Json::array();
  for (const T& item : items) {
    if constexpr (std::is_same_v<T, std::string>)
      array.push_back(item);
    else
      array.push_back(toJson(item));
  }
  return array;
}

// --- reading -------------------------------------------------------------------------------

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <std::integral Int>
Int integerOf(const Json& value) {
  if (!value.is_number()) fail("not a number");
  auto number = wholeNumberOf<Int>(value);
  if (!number) fail("not a whole number in the field's range");
  return *number;
}

double doubleOf(const Json& value) {
  if (!value.is_number()) fail("not a number");
  double number = value.get<double>();
  if (!std::isfinite(number)) fail("not a finite number");
  return number;
}

template <typename T>
T valueOf(const Json& value, std::string_view key);

template <typename T>
T leafOf(const Json& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) fail("not true or false");
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) fail("not a string");
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, double>) {
    return doubleOf(value);
  } else if constexpr (std::is_integral_v<T>) {
    return integerOf<T>(value);
  } else {
    return fromJson<T>(value);
  }
}

// Reads a value and names the key in the error when it fails.
template <typename T>
T valueOf(const Json& value, std::string_view key) {
  try {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (!value.is_string()) fail("not a string");
      auto bytes = Base64::decode(value.get_ref<const std::string&>());
      if (!bytes) fail("not Base64");
      return std::move(*bytes);
    } else if constexpr (IsVector<T>::value) {
      if (!value.is_array()) fail("not an array");
      T items;
      items.reserve(value.size());
      for (const Json& item : value) items.push_back(leafOf<typename T::value_type>(item));
      return items;
    } else {
      return leafOf<T>(value);
    }
  } catch (const JsonFormError& error) {
    fail(quoted(key) + ": " + error.what());
  }
}

class ObjectReader {
 public:
  ObjectReader(const Json& json, const char* record) : json_(json) {
    if (!json.is_object()) fail(std::string(record) + " is not a JSON object");
  }

  template <typename T>
  T required(std::string_view key) const {
    auto found = json_.find(key);
    if (found == json_.end() || found->is_null()) fail(std::string("missing key ") + quoted(key));
    return valueOf<T>(*found, key);
  }

  template <typename T>
  std::optional<T> optional(std::string_view key) const {
    auto found = json_.find(key);
    if (found == json_.end() || found->is_null()) return std::nullopt;
    return valueOf<T>(*found, key);
  }

 private:
  const Json& json_;
};

MenuNode menuNodeOf(const Json& json, int depth) {
  if (depth > maxMenuDepth) fail("menus nested too deeply");
  ObjectReader reader(json, "a menu item");
  MenuNode node;
  node.title = reader.required<std::string>("title");
  node.isEnabled = reader.required<bool>("isEnabled");
  node.mark = reader.optional<std::string>("mark");
  node.shortcut = reader.optional<MenuShortcut>("shortcut");
  node.isSeparator = reader.required<bool>("isSeparator");
  if (auto found = json.find("submenu"); found != json.end() && !found->is_null()) {
    if (!found->is_array()) fail("\"submenu\": not an array");
    std::vector<MenuNode> children;
    children.reserve(found->size());
    try {
      for (const Json& child : *found) children.push_back(menuNodeOf(child, depth + 1));
    } catch (const JsonFormError& error) {
      // Name the chain only once at the top, not once per level.
      if (depth == 1) fail(std::string("\"submenu\": ") + error.what());
      throw;
    }
    node.submenu = std::move(children);
  }
  node.isPartial = reader.required<bool>("isPartial");
  return node;
}

}  // namespace

template <typename Int>
std::optional<Int> wholeNumberOf(const Json& value) {
  using Limits = std::numeric_limits<Int>;
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(Limits::max())) return static_cast<Int>(number);
  } else if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number >= static_cast<std::int64_t>(Limits::min()) &&
        (number < 0 || static_cast<std::uint64_t>(number) <= static_cast<std::uint64_t>(Limits::max())))
      return static_cast<Int>(number);
  } else if (value.is_number_float()) {
    // Both limits are exact powers of two as doubles; the upper one is excluded.
    double number = value.get<double>();
    double low = static_cast<double>(Limits::min());
    double high = static_cast<double>(Limits::max()) + 1.0;
    if (std::isfinite(number) && number == std::trunc(number) && number >= low && number < high)
      return static_cast<Int>(number);
  }
  return std::nullopt;
}

template std::optional<std::int32_t> wholeNumberOf<std::int32_t>(const Json&);
template std::optional<std::uint32_t> wholeNumberOf<std::uint32_t>(const Json&);
template std::optional<std::int64_t> wholeNumberOf<std::int64_t>(const Json&);

template <typename Record>
std::vector<Record> listFromJson(const Json& json) {
  if (!json.is_array()) fail("not an array");
  std::vector<Record> items;
  items.reserve(json.size());
  for (const Json& item : json) items.push_back(fromJson<Record>(item));
  return items;
}

template std::vector<WindowInfo> listFromJson<WindowInfo>(const Json&);
template std::vector<LayoutSummary> listFromJson<LayoutSummary>(const Json&);
template std::vector<MacApp> listFromJson<MacApp>(const Json&);
template std::vector<AppIcon> listFromJson<AppIcon>(const Json&);
template std::vector<DisplayInfo> listFromJson<DisplayInfo>(const Json&);

// --- writers -------------------------------------------------------------------------------

Json toJson(const Size& size) { return Json::array({number(size.width), number(size.height)}); }

Json toJson(const Rect& rect) {
  return Json::array({Json::array({number(rect.origin.x), number(rect.origin.y)}), toJson(rect.size)});
}

Json toJson(Orientation orientation) { return orientation == Orientation::portrait ? "portrait" : "landscape"; }

Json toJson(LinkError::Code code) { return std::string(LinkError::textOf(code)); }

Json toJson(MenuModifiers modifiers) { return modifiers.rawValue(); }

Json toJson(const Hello& hello) {
  Json json = Json::object();
  json["appVersion"] = hello.appVersion;
  json["deviceModel"] = hello.deviceModel;
  json["screenSize"] = toJson(hello.screenSize);
  json["screenScale"] = number(hello.screenScale);
  json["orientation"] = toJson(hello.orientation);
  return json;
}

Json toJson(const DisplayRequest& request) {
  Json json = Json::object();
  json["width"] = number(request.width);
  json["height"] = number(request.height);
  json["scale"] = number(request.scale);
  return json;
}

Json toJson(const DisplayInfo& display) {
  Json json = Json::object();
  json["id"] = display.id;
  json["name"] = display.name;
  json["isMain"] = display.isMain;
  json["isVirtual"] = display.isVirtual;
  json["frame"] = toJson(display.frame);
  json["pixelSize"] = toJson(display.pixelSize);
  json["scale"] = number(display.scale);
  json["framebufferRect"] = toJson(display.framebufferRect);
  return json;
}

Json toJson(const HelloReply& reply) {
  Json json = Json::object();
  json["helperVersion"] = reply.helperVersion;
  json["macName"] = reply.macName;
  json["canMoveWindows"] = reply.canMoveWindows;
  json["displays"] = listJson(reply.displays);
  if (reply.features) json["features"] = listJson(*reply.features);
  if (reply.curtainOn) json["curtainOn"] = *reply.curtainOn;
  return json;
}

Json toJson(const MoveWindow& move) {
  Json json = Json::object();
  json["windowID"] = move.windowID;
  json["displayID"] = move.displayID;
  json["fit"] = move.fit;
  return json;
}

Json toJson(const WindowInfo& window) {
  Json json = Json::object();
  json["id"] = window.id;
  json["appName"] = window.appName;
  if (window.bundleID) json["bundleID"] = *window.bundleID;
  json["title"] = window.title;
  json["frame"] = toJson(window.frame);
  if (window.displayID) json["displayID"] = *window.displayID;
  return json;
}

Json toJson(const LayoutSummary& layout) {
  Json json = Json::object();
  json["bundleID"] = layout.bundleID;
  json["appName"] = layout.appName;
  json["isRunning"] = layout.isRunning;
  json["fitsDisplay"] = layout.fitsDisplay;
  return json;
}

Json toJson(const CurtainStatus& status) {
  Json json = Json::object();
  json["isOn"] = status.isOn;
  json["coveredScreens"] = status.coveredScreens;
  return json;
}

Json toJson(const AppTarget& target) {
  Json json = Json::object();
  json["pid"] = target.pid;
  if (target.bundleID) json["bundleID"] = *target.bundleID;
  return json;
}

Json toJson(const ActivateApp& activate) {
  Json json = Json::object();
  json["app"] = toJson(activate.app);
  if (activate.displayID) json["displayID"] = *activate.displayID;
  json["onlyRemembered"] = activate.onlyRemembered;
  return json;
}

Json toJson(const MacApp& app) {
  Json json = Json::object();
  json["pid"] = app.pid;
  json["name"] = app.name;
  if (app.bundleID) json["bundleID"] = *app.bundleID;
  json["iconKey"] = app.iconKey;
  json["isFrontmost"] = app.isFrontmost;
  json["isHidden"] = app.isHidden;
  return json;
}

Json toJson(const AppIcon& icon) {
  Json json = Json::object();
  json["iconKey"] = icon.iconKey;
  json["png"] = Base64::encode(icon.png);
  return json;
}

Json toJson(const MenuBarRequest& request) {
  Json json = Json::object();
  if (request.topLevel) json["topLevel"] = *request.topLevel;
  if (request.pid) json["pid"] = *request.pid;
  return json;
}

Json toJson(const MenuStep& step) {
  Json json = Json::object();
  json["index"] = step.index;
  json["title"] = step.title;
  return json;
}

Json toJson(const MenuItemPath& path) {
  Json json = Json::object();
  json["pid"] = path.pid;
  json["steps"] = listJson(path.steps);
  return json;
}

Json toJson(const MenuShortcut& shortcut) {
  Json json = Json::object();
  json["key"] = shortcut.key;
  json["modifiers"] = toJson(shortcut.modifiers);
  return json;
}

Json toJson(const MenuNode& node) {
  Json json = Json::object();
  json["title"] = node.title;
  json["isEnabled"] = node.isEnabled;
  if (node.mark) json["mark"] = *node.mark;
  if (node.shortcut) json["shortcut"] = toJson(*node.shortcut);
  json["isSeparator"] = node.isSeparator;
  if (node.submenu) json["submenu"] = listJson(*node.submenu);
  json["isPartial"] = node.isPartial;
  return json;
}

Json toJson(const MenuBarSnapshot& snapshot) {
  Json json = Json::object();
  json["pid"] = snapshot.pid;
  json["appName"] = snapshot.appName;
  if (snapshot.bundleID) json["bundleID"] = *snapshot.bundleID;
  json["menus"] = listJson(snapshot.menus);
  return json;
}

Json toJson(const LinkError& error) {
  Json json = Json::object();
  json["code"] = toJson(error.code);
  json["message"] = error.message;
  return json;
}

Json toJson(const ResizeBody& body) {
  Json json = Json::object();
  json["displayID"] = body.displayID;
  json["size"] = toJson(body.size);
  return json;
}

Json toJson(const FrontmostBody& body) {
  Json json = Json::object();
  json["displayID"] = body.displayID;
  json["fit"] = body.fit;
  return json;
}

Json toJson(const DisplayIDBody& body) {
  Json json = Json::object();
  json["displayID"] = body.displayID;
  return json;
}

Json toJson(const OptionalDisplayIDBody& body) {
  Json json = Json::object();
  if (body.displayID) json["displayID"] = *body.displayID;
  return json;
}

Json toJson(const BundleIDBody& body) {
  Json json = Json::object();
  json["bundleID"] = body.bundleID;
  return json;
}

Json toJson(const CurtainBody& body) {
  Json json = Json::object();
  json["on"] = body.on;
  return json;
}

Json toJson(const IconKeysBody& body) {
  Json json = Json::object();
  json["keys"] = listJson(body.keys);
  return json;
}

// --- readers -------------------------------------------------------------------------------

template <>
Size fromJson<Size>(const Json& json) {
  if (!json.is_array() || json.size() != 2) fail("not a size [width, height]");
  return Size{doubleOf(json[0]), doubleOf(json[1])};
}

template <>
Rect fromJson<Rect>(const Json& json) {
  if (!json.is_array() || json.size() != 2 || !json[0].is_array() || json[0].size() != 2)
    fail("not a rectangle [[x, y], [width, height]]");
  Size size;
  try {
    size = fromJson<Size>(json[1]);
  } catch (const JsonFormError&) {
    fail("not a rectangle [[x, y], [width, height]]");
  }
  return Rect(Point{doubleOf(json[0][0]), doubleOf(json[0][1])}, size);
}

template <>
Orientation fromJson<Orientation>(const Json& json) {
  if (json.is_string()) {
    const auto& text = json.get_ref<const std::string&>();
    if (text == "portrait") return Orientation::portrait;
    if (text == "landscape") return Orientation::landscape;
  }
  fail("not \"portrait\" or \"landscape\"");
}

template <>
LinkError::Code fromJson<LinkError::Code>(const Json& json) {
  if (json.is_string())
    if (auto code = LinkError::codeFromText(json.get_ref<const std::string&>())) return *code;
  fail("not an error code");
}

template <>
MenuModifiers fromJson<MenuModifiers>(const Json& json) {
  return MenuModifiers(integerOf<std::int64_t>(json));
}

template <>
Hello fromJson<Hello>(const Json& json) {
  ObjectReader reader(json, "Hello");
  return Hello{reader.required<std::string>("appVersion"), reader.required<std::string>("deviceModel"),
               reader.required<Size>("screenSize"), reader.required<double>("screenScale"),
               reader.required<Orientation>("orientation")};
}

template <>
DisplayRequest fromJson<DisplayRequest>(const Json& json) {
  ObjectReader reader(json, "DisplayRequest");
  return DisplayRequest{reader.required<double>("width"), reader.required<double>("height"),
                        reader.required<double>("scale")};
}

template <>
DisplayInfo fromJson<DisplayInfo>(const Json& json) {
  ObjectReader reader(json, "DisplayInfo");
  return DisplayInfo{reader.required<std::uint32_t>("id"),     reader.required<std::string>("name"),
                     reader.required<bool>("isMain"),          reader.required<bool>("isVirtual"),
                     reader.required<Rect>("frame"),           reader.required<Size>("pixelSize"),
                     reader.required<double>("scale"),         reader.required<Rect>("framebufferRect")};
}

template <>
HelloReply fromJson<HelloReply>(const Json& json) {
  ObjectReader reader(json, "HelloReply");
  return HelloReply{reader.required<std::string>("helperVersion"),
                    reader.required<std::string>("macName"),
                    reader.required<bool>("canMoveWindows"),
                    reader.required<std::vector<DisplayInfo>>("displays"),
                    reader.optional<std::vector<std::string>>("features"),
                    reader.optional<bool>("curtainOn")};
}

template <>
MoveWindow fromJson<MoveWindow>(const Json& json) {
  ObjectReader reader(json, "MoveWindow");
  return MoveWindow{reader.required<std::uint32_t>("windowID"), reader.required<std::uint32_t>("displayID"),
                    reader.required<bool>("fit")};
}

template <>
WindowInfo fromJson<WindowInfo>(const Json& json) {
  ObjectReader reader(json, "WindowInfo");
  return WindowInfo{reader.required<std::uint32_t>("id"),       reader.required<std::string>("appName"),
                    reader.optional<std::string>("bundleID"),   reader.required<std::string>("title"),
                    reader.required<Rect>("frame"),             reader.optional<std::uint32_t>("displayID")};
}

template <>
LayoutSummary fromJson<LayoutSummary>(const Json& json) {
  ObjectReader reader(json, "LayoutSummary");
  return LayoutSummary{reader.required<std::string>("bundleID"), reader.required<std::string>("appName"),
                       reader.required<bool>("isRunning"), reader.required<bool>("fitsDisplay")};
}

template <>
CurtainStatus fromJson<CurtainStatus>(const Json& json) {
  ObjectReader reader(json, "CurtainStatus");
  return CurtainStatus{reader.required<bool>("isOn"), reader.required<std::int64_t>("coveredScreens")};
}

template <>
AppTarget fromJson<AppTarget>(const Json& json) {
  ObjectReader reader(json, "AppTarget");
  return AppTarget{reader.required<std::int32_t>("pid"), reader.optional<std::string>("bundleID")};
}

template <>
ActivateApp fromJson<ActivateApp>(const Json& json) {
  ObjectReader reader(json, "ActivateApp");
  return ActivateApp{reader.required<AppTarget>("app"), reader.optional<std::uint32_t>("displayID"),
                     reader.required<bool>("onlyRemembered")};
}

template <>
MacApp fromJson<MacApp>(const Json& json) {
  ObjectReader reader(json, "MacApp");
  return MacApp{reader.required<std::int32_t>("pid"),      reader.required<std::string>("name"),
                reader.optional<std::string>("bundleID"),  reader.required<std::string>("iconKey"),
                reader.required<bool>("isFrontmost"),      reader.required<bool>("isHidden")};
}

template <>
AppIcon fromJson<AppIcon>(const Json& json) {
  ObjectReader reader(json, "AppIcon");
  return AppIcon{reader.required<std::string>("iconKey"), reader.required<std::vector<std::uint8_t>>("png")};
}

template <>
MenuBarRequest fromJson<MenuBarRequest>(const Json& json) {
  ObjectReader reader(json, "MenuBarRequest");
  return MenuBarRequest{reader.optional<std::int64_t>("topLevel"), reader.optional<std::int32_t>("pid")};
}

template <>
MenuStep fromJson<MenuStep>(const Json& json) {
  ObjectReader reader(json, "MenuStep");
  return MenuStep{reader.required<std::int64_t>("index"), reader.required<std::string>("title")};
}

template <>
MenuItemPath fromJson<MenuItemPath>(const Json& json) {
  ObjectReader reader(json, "MenuItemPath");
  return MenuItemPath{reader.required<std::int32_t>("pid"), reader.required<std::vector<MenuStep>>("steps")};
}

template <>
MenuShortcut fromJson<MenuShortcut>(const Json& json) {
  ObjectReader reader(json, "MenuShortcut");
  return MenuShortcut{reader.required<std::string>("key"), reader.required<MenuModifiers>("modifiers")};
}

template <>
MenuNode fromJson<MenuNode>(const Json& json) {
  return menuNodeOf(json, 1);
}

template <>
MenuBarSnapshot fromJson<MenuBarSnapshot>(const Json& json) {
  ObjectReader reader(json, "MenuBarSnapshot");
  return MenuBarSnapshot{reader.required<std::int32_t>("pid"), reader.required<std::string>("appName"),
                         reader.optional<std::string>("bundleID"),
                         reader.required<std::vector<MenuNode>>("menus")};
}

template <>
LinkError fromJson<LinkError>(const Json& json) {
  ObjectReader reader(json, "LinkError");
  return LinkError{reader.required<LinkError::Code>("code"), reader.required<std::string>("message")};
}

template <>
ResizeBody fromJson<ResizeBody>(const Json& json) {
  ObjectReader reader(json, "the body");
  return ResizeBody{reader.required<std::uint32_t>("displayID"), reader.required<DisplayRequest>("size")};
}

template <>
FrontmostBody fromJson<FrontmostBody>(const Json& json) {
  ObjectReader reader(json, "the body");
  return FrontmostBody{reader.required<std::uint32_t>("displayID"), reader.required<bool>("fit")};
}

template <>
DisplayIDBody fromJson<DisplayIDBody>(const Json& json) {
  ObjectReader reader(json, "the body");
  return DisplayIDBody{reader.required<std::uint32_t>("displayID")};
}

template <>
OptionalDisplayIDBody fromJson<OptionalDisplayIDBody>(const Json& json) {
  ObjectReader reader(json, "the body");
  return OptionalDisplayIDBody{reader.optional<std::uint32_t>("displayID")};
}

template <>
BundleIDBody fromJson<BundleIDBody>(const Json& json) {
  ObjectReader reader(json, "the body");
  return BundleIDBody{reader.required<std::string>("bundleID")};
}

template <>
CurtainBody fromJson<CurtainBody>(const Json& json) {
  ObjectReader reader(json, "the body");
  return CurtainBody{reader.required<bool>("on")};
}

template <>
IconKeysBody fromJson<IconKeysBody>(const Json& json) {
  ObjectReader reader(json, "the body");
  return IconKeysBody{reader.required<std::vector<std::string>>("keys")};
}

// --- text ----------------------------------------------------------------------------------

std::string serialize(const Json& json) {
  try {
    return json.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    fail(error.what());
  }
}

Json parse(std::span<const std::uint8_t> bytes) {
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& error) {
    fail(error.what());
  }
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    fail(error.what());
  }
}

}  // namespace ambrix::JsonForm
