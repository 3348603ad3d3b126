#pragma once
// The helper's preferences: a flat map from key to a small value (bool, integer, number, text
// or data). Safe to call from any thread; a change is kept at once and stored soon after.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ambrix {

using DefaultsData = std::vector<std::uint8_t>;
using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, DefaultsData>;

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The value stored under `key`; none when there is none.
  virtual std::optional<DefaultsValue> object(std::string_view key) = 0;
  virtual void setObject(std::string_view key, DefaultsValue value) = 0;
  virtual void removeObject(std::string_view key) = 0;

  // Typed readers: none when the key is missing or holds a value of another kind.
  std::optional<bool> boolean(std::string_view key) { return as<bool>(key); }
  std::optional<DefaultsData> data(std::string_view key) { return as<DefaultsData>(key); }
  std::optional<std::string> string(std::string_view key) { return as<std::string>(key); }
  std::optional<std::int64_t> integer(std::string_view key) { return as<std::int64_t>(key); }

  void setBool(std::string_view key, bool value) { setObject(key, DefaultsValue(value)); }
  void setData(std::string_view key, DefaultsData value) { setObject(key, DefaultsValue(std::move(value))); }
  void setString(std::string_view key, std::string value) { setObject(key, DefaultsValue(std::move(value))); }
  void setInteger(std::string_view key, std::int64_t value) { setObject(key, DefaultsValue(value)); }

 private:
  template <class T>
  std::optional<T> as(std::string_view key) {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto* v = std::get_if<T>(&*value)) return std::move(*v);
    return std::nullopt;
  }
};

}  // namespace ambrix
