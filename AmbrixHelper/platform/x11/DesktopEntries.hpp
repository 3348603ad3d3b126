#pragma once
// Desktop entries (the .desktop files of the XDG application folders) and the icon theme's
// PNG icons: how the helper names an app, draws its icon and starts it on a free desktop.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix::x11 {

struct DesktopEntry {
  std::string id;  // the desktop-file ID without ".desktop" ("org.gnome.TextEditor")
  std::filesystem::path path;
  std::string type;
  std::string name;
  std::map<std::string, std::string> localizedNames;  // by locale ("de", "pt_BR")
  std::string exec;
  std::string icon;
  std::string startupWMClass;
  bool hidden = false;  // Hidden=true: the entry counts as deleted

  // The name for the locale (as in LANG: "de_DE.UTF-8"), by the fallbacks of the format.
  std::string nameFor(std::string_view locale) const;
};

// The [Desktop Entry] group of a file; none when it has none or no Name.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id, std::filesystem::path path);

// The program and arguments of an Exec line, by the format's quoting rules, with the field
// codes expanded for a start without files (%f %F %u %U vanish, %i %c %k are the entry's);
// none when the line is malformed (an open quote, a reserved character outside quotes, an
// unknown field code) or empty. Never a shell command line.
std::optional<std::vector<std::string>> execArguments(const DesktopEntry& entry);

// The entries of $XDG_DATA_HOME/applications and each $XDG_DATA_DIRS/applications (earlier
// folders win), read again whenever one of the folders changed. Safe from any thread.
class DesktopEntryIndex {
 public:
  DesktopEntryIndex();
  std::optional<DesktopEntry> byId(std::string_view id);
  // The entry whose StartupWMClass is this class (compared exactly).
  std::optional<DesktopEntry> byStartupWMClass(std::string_view windowClass);
  std::vector<std::filesystem::path> folders() const { return folders_; }

 private:
  void refresh();
  std::vector<std::filesystem::path> folders_;
  std::mutex mutex_;
  std::vector<std::filesystem::file_time_type> stamps_;
  std::map<std::string, DesktopEntry, std::less<>> entries_;
};

// The largest PNG the icon themes (hicolor, then pixmaps) hold for an icon name, or the file
// itself for an absolute path; none when there is none.
std::optional<std::filesystem::path> findIconFile(std::string_view icon);

}  // namespace ambrix::x11
