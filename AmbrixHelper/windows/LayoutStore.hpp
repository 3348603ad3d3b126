#pragma once
// Layout memory: the remembered layouts of every app, kept in window-layouts.json in the
// helper's state folder. The book in memory is the truth; the file is rewritten whole and
// atomically after each change, and a missing or damaged file reads as an empty book.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "AmbrixHelper/windows/LayoutBook.hpp"
#include "AmbrixHelper/platform/ApplicationSupport.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"
#include "link/records/WindowRecords.hpp"

namespace ambrix {

class LayoutStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr const char* fileName = "window-layouts.json";

  static std::filesystem::path defaultURL(const ApplicationSupport& support) {
    return support.stateFolder() / fileName;
  }

  // Reads the book at `url` (empty when it is missing or cannot be read). `now` dates new
  // entries; `log` takes the line of a failed save and must outlive the store.
  static LayoutStore load(std::filesystem::path url, SystemLog& log,
                          Clock now = [] { return std::chrono::system_clock::now(); });

  // Writes the book; a failure is logged ("Ambrix Helper: could not save window layouts: …")
  // and leaves the book unchanged.
  void save();

  // Remembers `frame` for the app on displays of `shape`, and saves when the book changed. A
  // frame with values that are not finite numbers is not remembered.
  void remember(const std::string& bundleID, const std::string& appName, const DisplayShape& shape,
                const RelativeFrame& frame);
  // Remembers a window at `frame` on a display of `shape` whose usable area is `usable`.
  void rememberWindow(const std::string& bundleID, const std::string& appName, const DisplayShape& shape,
                      const Rect& frame, const Rect& usable);

  std::optional<RememberedLayout> lookup(std::string_view bundleID, const DisplayShape& shape) const {
    return book_.lookup(bundleID, shape);
  }
  // Does not save: the caller saves when this returns true.
  bool forget(std::string_view bundleID) { return book_.forget(bundleID); }
  std::vector<RememberedApp> summaries() const { return book_.summaries(); }

  // The summaries as the link reports them: whether each app is among `runningBundleIDs`, and
  // whether it has a layout for `shape` (always, when no display shape is given).
  std::vector<LayoutSummary> listLayouts(const std::set<std::string>& runningBundleIDs,
                                         std::optional<DisplayShape> shape) const;

  const LayoutBook& book() const { return book_; }
  const std::filesystem::path& url() const { return url_; }

 private:
  LayoutStore(std::filesystem::path url, SystemLog& log, Clock now, LayoutBook book)
      : url_(std::move(url)), log_(&log), now_(std::move(now)), book_(std::move(book)) {}

  std::filesystem::path url_;
  SystemLog* log_;
  Clock now_;
  LayoutBook book_;
};

// The file form: {"entries": […]}, pretty-printed with sorted keys, dates as ISO 8601 UTC
// texts without fractions of a second.
std::string encodeLayoutBook(const LayoutBook& book);
// None unless the text is a complete book: every key of every entry present and well formed.
std::optional<LayoutBook> decodeLayoutBook(std::string_view text);

// "2025-03-14T09:26:53Z"; fractions of a second are dropped.
std::string internetDateTime(std::chrono::system_clock::time_point time);
// Reads that form, also with a "+hh:mm" or "-hh:mm" offset in place of "Z".
std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view text);

}  // namespace ambrix
