/*
 * Converts the leaf values that the header's field walk meets, such as numbers, bytes, sizes and
 * enums, and moves whole Json values to and from text. Mismatches end in detail::fail, and
 * exceptions of the JSON library are turned into the same JsonFormError, so callers have one type
 * to catch. readField hands such an error to failAt, which puts the key in front as the error
 * travels outwards.
 */
#include "link/records/JsonForm.hpp"

#include "common/Base64.hpp"

#include <cmath>

namespace ambrix::JsonForm {
namespace detail {

void fail(const std::string& why) { throw JsonFormError(why); }

// Called at each nesting level, so keys pile up from the inside out: a bad pid within app reads
// "app": "pid": not a number. Text that already begins with this same key is thrown on unchanged,
// so nested submenus do not repeat it.
void failAt(std::string_view key, const JsonFormError& error) {
  std::string text;
  text.reserve(key.size() + 4);
  text.append(1, '"').append(key).append("\": ");
  std::string_view inner = error.what();
  if (inner.starts_with(text)) throw error;
  fail(text.append(inner));
}

void failMissing(std::string_view key) {
  std::string text = "missing key \"";
  fail(text.append(key).append(1, '"'));
}

void failNotObject(std::string_view record) { fail(std::string(record) + " is not a JSON object"); }
void failRange() { fail("not a whole number in the field's range"); }
void failNotNumber() { fail("not a number"); }
void failTooDeep() { fail("menus nested too deeply"); }

Json number(double value) {
  if (!std::isfinite(value)) fail("a number that is not finite cannot be written");
  // Whole values are written as integers ([[-1194, 0], [1194, 834]]), as other JSON writers do;
  // readers take either form.
  constexpr double exactLimit = 9007199254740992.0;  // 2^53
  // Without the limit, casting a value such as 1e300 to int64 would be undefined. That one stays a
  // double, as does 2.5, while 3.0 becomes 3.
  if (value == std::trunc(value) && std::fabs(value) <= exactLimit) return static_cast<std::int64_t>(value);
  return value;
}

Json bytesJson(const std::vector<std::uint8_t>& bytes) { return Base64::encode(bytes); }

bool boolOf(const Json& json) {
  if (!json.is_boolean()) fail("not true or false");
  return json.get<bool>();
}

// The reference points into json, so it is valid only while that value lives unchanged.
const std::string& stringOf(const Json& json) {
  if (!json.is_string()) fail("not a string");
  return json.get_ref<const std::string&>();
}

double doubleOf(const Json& json) {
  if (!json.is_number()) failNotNumber();
  double number = json.get<double>();
  if (!std::isfinite(number)) fail("not a finite number");
  return number;
}

std::vector<std::uint8_t> bytesOf(const Json& json) {
  auto bytes = Base64::decode(stringOf(json));
  if (!bytes) fail("not Base64");
  return std::move(*bytes);
}

Size sizeOf(const Json& json) {
  // The length is checked before indexing because the library's const operator[] does not check
  // it.
  if (!json.is_array() || json.size() != 2) fail("not a size [width, height]");
  return Size{doubleOf(json[0]), doubleOf(json[1])};
}

Rect rectOf(const Json& json) {
  if (!json.is_array() || json.size() != 2 || !json[0].is_array() || json[0].size() != 2)
    fail("not a rectangle [[x, y], [width, height]]");
  Size size;
  // A fault in the size is reworded to describe the whole rectangle, as for [[0, 0], [5]]; a bad
  // origin coordinate keeps the text from doubleOf.
  try {
    size = sizeOf(json[1]);
  } catch (const JsonFormError&) {
    fail("not a rectangle [[x, y], [width, height]]");
  }
  return Rect(Point{doubleOf(json[0][0]), doubleOf(json[0][1])}, size);
}

Orientation orientationOf(const Json& json) {
  if (json.is_string()) {
    const auto& text = json.get_ref<const std::string&>();
    if (text == "portrait") return Orientation::portrait;
    if (text == "landscape") return Orientation::landscape;
  }
  fail("not \"portrait\" or \"landscape\"");
}

LinkError::Code codeOf(const Json& json) {
  if (json.is_string())
    if (auto code = LinkError::codeFromText(json.get_ref<const std::string&>())) return *code;
  fail("not an error code");
}

void checkArray(const Json& json) {
  // The library also iterates over objects and single values, so without this check the list
  // reader would take those as items.
  if (!json.is_array()) fail("not an array");
}

}  // namespace detail

Json toJson(const Size& size) { return Json::array({detail::number(size.width), detail::number(size.height)}); }

Json toJson(const Rect& rect) {
  return Json::array(
      {Json::array({detail::number(rect.origin.x), detail::number(rect.origin.y)}), toJson(rect.size)});
}

Json toJson(Orientation orientation) { return orientation == Orientation::portrait ? "portrait" : "landscape"; }

Json toJson(LinkError::Code code) { return std::string(LinkError::textOf(code)); }

Json toJson(MenuModifiers modifiers) { return modifiers.rawValue(); }

std::string serialize(const Json& json, BadText badText) {
  try {
    return json.dump(-1, ' ', false,
                     badText == BadText::replace ? Json::error_handler_t::replace : Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    detail::fail(error.what());
  }
}

Json parse(std::span<const std::uint8_t> bytes) {
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& error) {
    detail::fail(error.what());
  }
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    detail::fail(error.what());
  }
}

bool isUtf8(std::string_view text) {
  try {
    // The trial write is the test: dump uses the strict handler by default and throws on bad
    // UTF-8.
    Json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace ambrix::JsonForm
