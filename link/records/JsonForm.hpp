#pragma once
// The JSON form of every control-link record, written and read by walking each record's
// `jsonForm` (Form.hpp). Objects are written with their keys in field order; optional fields
// that are absent are left out; sizes are [w, h], rectangles [[x, y], [w, h]]; bytes are padded
// standard Base64; whole doubles are written without a fraction.
//
// Reading is strict about what it needs and lenient about the rest: a required key that is
// missing, null or of the wrong type, a number outside its field's range (or not a whole number
// for an integer field), a non-finite number, an unknown orientation or error code text, or
// Base64 that does not decode makes the record unreadable (`JsonFormError`). Unknown keys are
// ignored; an optional key that is missing or null means absent.

#include "link/records/Form.hpp"
#include "link/records/Records.hpp"
#include "link/records/WholeNumber.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ambrix {

// A value JSON cannot carry (a non-finite double, text that is not UTF-8) on writing, or JSON
// that is not the form of the record asked for on reading.
class JsonFormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace JsonForm {

using Json = nlohmann::ordered_json;

// Menus nest at most this deep when read (top-level menus are depth 1); deeper is unreadable, so
// that a hostile message cannot exhaust the stack of the recursive reader.
inline constexpr int maxMenuDepth = 100;

// Writing: `toJson(record)` for any record with a form, a list of them, text, a flag or a
// number. Throws `JsonFormError` for a double that is not finite.
Json toJson(const Size& size);
Json toJson(const Rect& rect);
Json toJson(Orientation orientation);
Json toJson(LinkError::Code code);
Json toJson(MenuModifiers modifiers);
template <class T>
Json toJson(const T& value);

// Reading: `fromJson<WindowInfo>(json)`, also for lists (`fromJson<std::vector<MacApp>>`).
// Throws `JsonFormError`; the text names the key at fault.
template <class T>
T fromJson(const Json& json);

// A JSON number that is a whole number in `Int`'s range (5, 5.0 and 5e0 alike); none otherwise.
template <std::integral Int>
std::optional<Int> wholeNumberOf(const Json& json) {
  return ambrix::wholeNumberOf<Int>(json);
}

// What text that is not UTF-8 becomes when written.
enum class BadText {
  refuse,   // `serialize` throws `JsonFormError`
  replace,  // each bad byte becomes U+FFFD
};

// Compact JSON text (no white space).
std::string serialize(const Json& json, BadText badText = BadText::refuse);
// Parses one JSON text. Throws `JsonFormError` with the parser's description when it is not JSON.
Json parse(std::span<const std::uint8_t> bytes);
Json parse(std::string_view text);
// True when `text` is UTF-8 that JSON can carry.
bool isUtf8(std::string_view text);

// --- how the walk is done ----------------------------------------------------------------------

namespace detail {

[[noreturn]] void fail(const std::string& why);
// Fails with `"key": ` and the error's text; a chain of the same key (nested submenus) is
// named once.
[[noreturn]] void failAt(std::string_view key, const JsonFormError& error);
[[noreturn]] void failMissing(std::string_view key);
[[noreturn]] void failNotObject(std::string_view record);

Json number(double value);
Json bytesJson(const std::vector<std::uint8_t>& bytes);

bool boolOf(const Json& json);
const std::string& stringOf(const Json& json);
double doubleOf(const Json& json);
std::vector<std::uint8_t> bytesOf(const Json& json);
Size sizeOf(const Json& json);
Rect rectOf(const Json& json);
Orientation orientationOf(const Json& json);
LinkError::Code codeOf(const Json& json);
void checkArray(const Json& json);
[[noreturn]] void failRange();
[[noreturn]] void failNotNumber();
[[noreturn]] void failTooDeep();

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

struct ReadContext {
  int menuDepth = 0;
};

template <class T>
T read(const Json& json, ReadContext& context);

template <std::integral Int>
Int integerOf(const Json& json) {
  if (!json.is_number()) failNotNumber();
  auto number = ambrix::wholeNumberOf<Int>(json);
  if (!number) failRange();
  return *number;
}

// Text, flags and integers go into the object as they are; everything else by its form.
template <class T>
Json valueJson(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_integral_v<T>)
    return Json(value);
  else
    return toJson(value);
}

// A form's keys are its own, each once, so a field is appended without looking for its key.
template <class Record, class Owner, class Member>
void writeField(Json::object_t& object, const Record& record, const form::Field<Owner, Member>& field) {
  const Member& value = record.*field.member;
  if constexpr (form::Field<Owner, Member>::isOptional) {
    if (value) object.emplace_back(std::string(field.key), valueJson(*value));
  } else {
    object.emplace_back(std::string(field.key), valueJson(value));
  }
}

template <class Record, class... Fields>
Json objectOf(const Record& record, const form::Form<Fields...>& form) {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(sizeof...(Fields));
  std::apply([&](const auto&... field) { (writeField(members, record, field), ...); }, form.fields);
  return object;
}

template <class Record, class Owner, class Member>
void readField(const Json& object, Record& record, const form::Field<Owner, Member>& field, ReadContext& context) {
  using Field = form::Field<Owner, Member>;
  using Value = typename Field::Value;
  auto found = object.find(field.key);
  if (found == object.end() || found->is_null()) {
    if constexpr (Field::isOptional) {
      (record.*field.member).reset();
      return;
    } else {
      failMissing(field.key);
    }
  }
  try {
    Value value = read<Value>(*found, context);
    if constexpr (std::is_integral_v<Value> && !std::is_same_v<Value, bool>) {
      if (field.bounded && (static_cast<std::int64_t>(value) < field.least || static_cast<std::int64_t>(value) > field.most))
        failRange();
    }
    record.*field.member = std::move(value);
  } catch (const JsonFormError& error) {
    failAt(field.key, error);
  }
}

template <class Record, class... Fields>
void readObject(const Json& json, Record& record, const form::Form<Fields...>& form, ReadContext& context) {
  if (!json.is_object()) failNotObject(form.name);
  std::apply([&](const auto&... field) { (readField(json, record, field, context), ...); }, form.fields);
}

template <class T>
T read(const Json& json, ReadContext& context) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolOf(json);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return stringOf(json);
  } else if constexpr (std::is_same_v<T, double>) {
    return doubleOf(json);
  } else if constexpr (std::is_integral_v<T>) {
    return integerOf<T>(json);
  } else if constexpr (std::is_same_v<T, Size>) {
    return sizeOf(json);
  } else if constexpr (std::is_same_v<T, Rect>) {
    return rectOf(json);
  } else if constexpr (std::is_same_v<T, Orientation>) {
    return orientationOf(json);
  } else if constexpr (std::is_same_v<T, LinkError::Code>) {
    return codeOf(json);
  } else if constexpr (std::is_same_v<T, MenuModifiers>) {
    return MenuModifiers(integerOf<std::int64_t>(json));
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return bytesOf(json);
  } else if constexpr (IsVector<T>::value) {
    checkArray(json);
    T items;
    items.reserve(json.size());
    for (const Json& item : json) items.push_back(read<typename T::value_type>(item, context));
    return items;
  } else if constexpr (std::is_same_v<T, MenuNode>) {
    // The one record that contains itself: its nesting is limited.
    if (context.menuDepth >= maxMenuDepth) failTooDeep();
    ++context.menuDepth;
    T record{};
    readObject(json, record, T::jsonForm, context);
    --context.menuDepth;
    return record;
  } else {
    static_assert(form::HasForm<T>, "a type without a JSON form");
    T record{};
    readObject(json, record, T::jsonForm, context);
    return record;
  }
}

}  // namespace detail

template <class T>
Json toJson(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::number(value);
  } else if constexpr (std::is_integral_v<T>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return detail::bytesJson(value);
  } else if constexpr (detail::IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(toJson(item));
    return array;
  } else {
    static_assert(form::HasForm<T>, "a type without a JSON form");
    static_assert(form::keysDistinct(T::jsonForm), "a key given twice");
    return detail::objectOf(value, T::jsonForm);
  }
}

template <class T>
T fromJson(const Json& json) {
  detail::ReadContext context;
  return detail::read<T>(json, context);
}

}  // namespace JsonForm
}  // namespace ambrix
