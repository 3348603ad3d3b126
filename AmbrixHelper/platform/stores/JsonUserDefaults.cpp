/*
 * Keeps preferences as one JSON object in memory and mirrors it to a file. object, setObject and
 * removeObject each take mutex_, call reloadIfChanged to pick up outside edits, then work on
 * values_. The two that change something hand over to save, which records the new file's stamp so
 * that its own write is not mistaken for an outside edit. When a save fails, unsaved_ blocks
 * reloading until a later save succeeds.
 */
#include "AmbrixHelper/platform/stores/JsonUserDefaults.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "common/PrivateFolder.hpp"
#include "common/AtomicFile.hpp"
#include "common/Base64.hpp"

namespace ambrix {

using nlohmann::json;

std::filesystem::path JsonUserDefaults::locationFor(const std::optional<std::string>& configHome,
                                                    const std::filesystem::path& home) {
  std::filesystem::path base = configHome && std::filesystem::path(*configHome).is_absolute()
                                   ? std::filesystem::path(*configHome)
                                   : home / ".config";
  return base / folderName / fileName;
}

std::filesystem::path JsonUserDefaults::defaultLocation() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  return locationFor(config ? std::optional<std::string>(config) : std::nullopt,
                     home && home[0] == '/' ? std::filesystem::path(home) : std::filesystem::current_path());
}

JsonUserDefaults::JsonUserDefaults(std::filesystem::path file, std::shared_ptr<SystemLog> log)
    : file_(std::move(file)), log_(std::move(log)) {}

// A missing file gives the default stamp, so two looks at a missing file compare equal. The inode
// tells apart a replacement file that has the same time and size.
JsonUserDefaults::Stamp JsonUserDefaults::stampNow() const {
  struct stat info {};
  Stamp stamp;
  if (::stat(file_.c_str(), &info) != 0) return stamp;
  std::error_code error;
  stamp.exists = true;
  stamp.modified = std::filesystem::last_write_time(file_, error);
  stamp.size = static_cast<std::uintmax_t>(info.st_size);
  stamp.inode = info.st_ino;
  return stamp;
}

void JsonUserDefaults::reloadIfChanged() {
  Stamp now = stampNow();
  // While unsaved_ is set, even a changed file is ignored: reading it would drop values that never
  // reached the disk.
  if (loadedOnce_ && (now == loaded_ || unsaved_)) return;
  if (!loadedOnce_) removeLeftoverTemporaries(file_);
  loadedOnce_ = true;
  // The stamp was taken before the read, so a change made during the read shows up as a difference
  // at the next call.
  loaded_ = now;
  // Emptied first, so that each early return below leaves no stale values.
  values_ = json::object();
  if (!now.exists) return;
  auto text = readFile(file_);
  if (!text) return;
  // With exceptions off, bad JSON gives a discarded value, which is_object rejects.
  json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

void JsonUserDefaults::save() {
  try {
    createPrivateFolder(file_.parent_path());
    writeFileAtomically(file_, values_.dump(2) + "\n", 0600);
    unsaved_ = false;
    loaded_ = stampNow();
  } catch (const std::exception& error) {
    // Also reached when dump throws, as it does for a string that is not valid UTF-8.
    unsaved_ = true;
    if (log_) log_->write(std::string("Ambrix Helper: could not save preferences: ") + error.what());
  }
}

std::optional<DefaultsValue> JsonUserDefaults::object(std::string_view key) {
  std::lock_guard lock(mutex_);
  reloadIfChanged();
  auto found = values_.find(std::string(key));
  if (found == values_.end()) return std::nullopt;
  const json& v = *found;
  if (v.is_boolean()) return DefaultsValue(v.get<bool>());
  // Must come before is_number_integer, which is true for unsigned numbers too.
  // 9223372036854775808 is one above INT64_MAX and so is returned as a double.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return DefaultsValue(v.get<double>());
    return DefaultsValue(v.get<std::int64_t>());
  }
  if (v.is_number_integer()) return DefaultsValue(v.get<std::int64_t>());
  if (v.is_number_float()) return DefaultsValue(v.get<double>());
  if (v.is_string()) return DefaultsValue(v.get<std::string>());
  // On a const json, operator[] needs the key to exist, so contains has to be asked first.
  if (v.is_object() && v.size() == 1 && v.contains("data") && v["data"].is_string())
    if (auto bytes = Base64::decode(v["data"].get<std::string>())) return DefaultsValue(std::move(*bytes));
  return std::nullopt;
}

void JsonUserDefaults::setObject(std::string_view key, DefaultsValue value) {
  std::lock_guard lock(mutex_);
  reloadIfChanged();
  json stored = std::visit(
      [](auto&& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DefaultsData>) {
          return json{{"data", Base64::encode(v)}};
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no infinities or NaN; such a number is kept as null and reads as missing.
          return std::isfinite(v) ? json(v) : json(nullptr);
        } else {
          return json(v);
        }
      },
      value);
  values_[std::string(key)] = std::move(stored);
  save();
}

void JsonUserDefaults::removeObject(std::string_view key) {
  std::lock_guard lock(mutex_);
  reloadIfChanged();
  if (values_.erase(std::string(key)) > 0) save();
}

}  // namespace ambrix
