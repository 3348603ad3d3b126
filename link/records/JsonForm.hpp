#pragma once
// The JSON form of every control-link record. Objects are written with their keys in field order;
// optional fields that are absent are left out; sizes are [w, h], rectangles [[x, y], [w, h]];
// bytes are padded standard Base64; whole doubles are written without a fraction.
//
// Reading is strict about what it needs and lenient about the rest: a required key that is
// missing, null or of the wrong type, a number outside its field's range (or not a whole number
// for an integer field), a non-finite number, an unknown orientation or error code text, or
// Base64 that does not decode makes the record unreadable (`JsonFormError`). Unknown keys are
// ignored; an optional key that is missing or null means absent.

#include "link/records/Message.hpp"
#include "link/records/Records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ambrix {

// A value JSON cannot carry (a non-finite double, text that is not UTF-8) on writing, or JSON
// that is not the form of the record asked for on reading.
class JsonFormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The labelled bodies of the requests whose payload is not one record.
struct ResizeBody {
  std::uint32_t displayID = 0;
  DisplayRequest size{};
  friend bool operator==(const ResizeBody&, const ResizeBody&) = default;
};
struct FrontmostBody {
  std::uint32_t displayID = 0;
  bool fit = false;
  friend bool operator==(const FrontmostBody&, const FrontmostBody&) = default;
};
struct DisplayIDBody {
  std::uint32_t displayID = 0;
  friend bool operator==(const DisplayIDBody&, const DisplayIDBody&) = default;
};
struct OptionalDisplayIDBody {
  std::optional<std::uint32_t> displayID{};
  friend bool operator==(const OptionalDisplayIDBody&, const OptionalDisplayIDBody&) = default;
};
struct BundleIDBody {
  std::string bundleID{};
  friend bool operator==(const BundleIDBody&, const BundleIDBody&) = default;
};
struct CurtainBody {
  bool on = false;
  friend bool operator==(const CurtainBody&, const CurtainBody&) = default;
};
struct IconKeysBody {
  std::vector<std::string> keys{};
  friend bool operator==(const IconKeysBody&, const IconKeysBody&) = default;
};

namespace JsonForm {

using Json = nlohmann::ordered_json;

// Menus nest at most this deep when read (top-level menus are depth 1); deeper is unreadable, so
// that a hostile message cannot exhaust the stack of the recursive reader.
inline constexpr int maxMenuDepth = 100;

// Writing. Throws `JsonFormError` for a double that is not finite.
Json toJson(const Size& size);
Json toJson(const Rect& rect);
Json toJson(Orientation orientation);
Json toJson(LinkError::Code code);
Json toJson(MenuModifiers modifiers);
Json toJson(const Hello& hello);
Json toJson(const DisplayRequest& request);
Json toJson(const DisplayInfo& display);
Json toJson(const HelloReply& reply);
Json toJson(const MoveWindow& move);
Json toJson(const WindowInfo& window);
Json toJson(const LayoutSummary& layout);
Json toJson(const CurtainStatus& status);
Json toJson(const AppTarget& target);
Json toJson(const ActivateApp& activate);
Json toJson(const MacApp& app);
Json toJson(const AppIcon& icon);
Json toJson(const MenuBarRequest& request);
Json toJson(const MenuStep& step);
Json toJson(const MenuItemPath& path);
Json toJson(const MenuShortcut& shortcut);
Json toJson(const MenuNode& node);
Json toJson(const MenuBarSnapshot& snapshot);
Json toJson(const LinkError& error);
Json toJson(const ResizeBody& body);
Json toJson(const FrontmostBody& body);
Json toJson(const DisplayIDBody& body);
Json toJson(const OptionalDisplayIDBody& body);
Json toJson(const BundleIDBody& body);
Json toJson(const CurtainBody& body);
Json toJson(const IconKeysBody& body);

// Reading: `fromJson<WindowInfo>(json)`. Throws `JsonFormError`; the text names the key at fault.
template <typename Record>
Record fromJson(const Json& json);

template <> Size fromJson<Size>(const Json&);
template <> Rect fromJson<Rect>(const Json&);
template <> Orientation fromJson<Orientation>(const Json&);
template <> LinkError::Code fromJson<LinkError::Code>(const Json&);
template <> MenuModifiers fromJson<MenuModifiers>(const Json&);
template <> Hello fromJson<Hello>(const Json&);
template <> DisplayRequest fromJson<DisplayRequest>(const Json&);
template <> DisplayInfo fromJson<DisplayInfo>(const Json&);
template <> HelloReply fromJson<HelloReply>(const Json&);
template <> MoveWindow fromJson<MoveWindow>(const Json&);
template <> WindowInfo fromJson<WindowInfo>(const Json&);
template <> LayoutSummary fromJson<LayoutSummary>(const Json&);
template <> CurtainStatus fromJson<CurtainStatus>(const Json&);
template <> AppTarget fromJson<AppTarget>(const Json&);
template <> ActivateApp fromJson<ActivateApp>(const Json&);
template <> MacApp fromJson<MacApp>(const Json&);
template <> AppIcon fromJson<AppIcon>(const Json&);
template <> MenuBarRequest fromJson<MenuBarRequest>(const Json&);
template <> MenuStep fromJson<MenuStep>(const Json&);
template <> MenuItemPath fromJson<MenuItemPath>(const Json&);
template <> MenuShortcut fromJson<MenuShortcut>(const Json&);
template <> MenuNode fromJson<MenuNode>(const Json&);
template <> MenuBarSnapshot fromJson<MenuBarSnapshot>(const Json&);
template <> LinkError fromJson<LinkError>(const Json&);
template <> ResizeBody fromJson<ResizeBody>(const Json&);
template <> FrontmostBody fromJson<FrontmostBody>(const Json&);
template <> DisplayIDBody fromJson<DisplayIDBody>(const Json&);
template <> OptionalDisplayIDBody fromJson<OptionalDisplayIDBody>(const Json&);
template <> BundleIDBody fromJson<BundleIDBody>(const Json&);
template <> CurtainBody fromJson<CurtainBody>(const Json&);
template <> IconKeysBody fromJson<IconKeysBody>(const Json&);

// A JSON list of records: `fromJson<WindowInfo>` for each element. Throws `JsonFormError`.
template <typename Record>
std::vector<Record> listFromJson(const Json& json);

// A JSON number that is a whole number in `Int`'s range (5, 5.0 and 5e0 alike); none otherwise.
// Instantiated for std::int32_t, std::uint32_t and std::int64_t.
template <typename Int>
std::optional<Int> wholeNumberOf(const Json& json);

// Compact JSON text (no white space). Throws `JsonFormError` for text that is not UTF-8.
std::string serialize(const Json& json);
// Parses one JSON text. Throws `JsonFormError` with the parser's description when it is not JSON.
Json parse(std::span<const std::uint8_t> bytes);
Json parse(std::string_view text);

}  // namespace JsonForm
}  // namespace ambrix
