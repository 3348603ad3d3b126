#pragma once
// User defaults kept in a JSON file: one object from key to value, where true/false, whole
// numbers, other numbers and strings are stored as themselves and data as {"data": "<Base64>"}.
// The file lives in the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config) under
// "Ambrix Helper/user-defaults.json", since these are the user's preferences and not state.
//
// Every change is written at once, whole and atomically, owner-readable only. A change the user
// makes to the file by hand is picked up at the next read. A file that cannot be read or parsed
// counts as empty (and is replaced by the next change); values of other shapes are kept as they
// are but read as missing.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "AmbrixHelper/platform/SystemLog.hpp"
#include "AmbrixHelper/platform/UserDefaults.hpp"

namespace ambrix {

class JsonUserDefaults final : public UserDefaults {
 public:
  static constexpr const char* folderName = "Ambrix Helper";
  static constexpr const char* fileName = "user-defaults.json";

  // The file's location from the environment now.
  static std::filesystem::path defaultLocation();
  // From given values: `configHome` as $XDG_CONFIG_HOME would be (used only when absolute),
  // `home` as $HOME.
  static std::filesystem::path locationFor(const std::optional<std::string>& configHome,
                                           const std::filesystem::path& home);

  // Failures to save are written to `log` (when given) as
  // "Ambrix Helper: could not save preferences: <reason>".
  explicit JsonUserDefaults(std::filesystem::path file, std::shared_ptr<SystemLog> log = nullptr);

  std::optional<DefaultsValue> object(std::string_view key) override;
  void setObject(std::string_view key, DefaultsValue value) override;
  void removeObject(std::string_view key) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Stamp {
    bool exists = false;
    std::filesystem::file_time_type modified{};
    std::uintmax_t size = 0;
    ino_t inode = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  Stamp stampNow() const;
  void reloadIfChanged();
  void save();

  std::filesystem::path file_;
  std::shared_ptr<SystemLog> log_;
  std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
  Stamp loaded_;
  bool loadedOnce_ = false;
  bool unsaved_ = false;  // the last save failed: memory is ahead of the file
};

}  // namespace ambrix
