#pragma once
// The moved windows, kept in moved-windows.json in the helper's state folder so that a window
// can still be put back after the helper ended without restoring it. The window mover owns the
// list and saves it after every change; the store only reads and writes the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AmbrixHelper/windows/MovedWindow.hpp"
#include "AmbrixHelper/platform/ApplicationSupport.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"

namespace ambrix {

class MovedWindowStore {
 public:
  static constexpr const char* fileName = "moved-windows.json";

  // `log` takes the line of a failed save and must outlive the store.
  MovedWindowStore(std::filesystem::path url, SystemLog& log) : url_(std::move(url)), log_(&log) {}
  MovedWindowStore(const ApplicationSupport& support, SystemLog& log)
      : MovedWindowStore(support.stateFolder() / fileName, log) {}

  // The saved list; empty when the file is missing, cannot be read or does not decode.
  std::vector<MovedWindow> load() const;
  // Writes the whole list atomically, creating the folder when needed; an empty list removes
  // the file instead. A failure is logged ("Ambrix Helper: could not save moved windows: …")
  // and never reaches the caller, whose list stays the truth.
  void save(const std::vector<MovedWindow>& windows) const;

  const std::filesystem::path& url() const { return url_; }

 private:
  std::filesystem::path url_;
  SystemLog* log_;
};

// The file form: a compact JSON array, keys in field order, the frame as
// [[x, y], [width, height]], the session as upper-case UUID text and left out when there is none.
std::string encodeMovedWindows(const std::vector<MovedWindow>& windows);
// None unless every element decodes (every key but "sessionID" is required).
std::optional<std::vector<MovedWindow>> decodeMovedWindows(std::string_view text);

}  // namespace ambrix
