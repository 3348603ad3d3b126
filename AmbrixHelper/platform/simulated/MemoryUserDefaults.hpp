/*
 * Keeps the values in an ordered map behind one mutex, so a single read, write or removal is
 * atomic, but a read followed by a write is not.
 */
#pragma once
// User defaults held in memory, for the simulated Mac and tests.

#include <map>
#include <mutex>
#include <string>

#include "AmbrixHelper/platform/UserDefaults.hpp"

namespace ambrix {

class MemoryUserDefaults final : public UserDefaults {
 public:
  MemoryUserDefaults() = default;
  explicit MemoryUserDefaults(std::map<std::string, DefaultsValue, std::less<>> values) : values_(std::move(values)) {}

  std::optional<DefaultsValue> object(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  void setObject(std::string_view key, DefaultsValue value) override {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
  }
  void removeObject(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
  }

 private:
  std::mutex mutex_;
  // The transparent comparator lets find take the string_view as it is; setObject alone builds a
  // string for the key.
  std::map<std::string, DefaultsValue, std::less<>> values_;
};

}  // namespace ambrix
