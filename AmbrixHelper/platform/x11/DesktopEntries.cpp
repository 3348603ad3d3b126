/*
 * Reads .desktop files into DesktopEntry values, looks them up by ID or window class, splits their
 * Exec value into arguments and finds PNG icons. DesktopEntryIndex fixes its folder list when
 * built; a lookup locks mutex_, calls refresh and returns a copy, so the result stays valid when
 * entries_ is rebuilt. parseDesktopEntry undoes the string escapes and execArguments afterwards
 * undoes the quoting, so the latter expects exec as the parser left it. Icon searches go to the
 * disk each time.
 */
#include "AmbrixHelper/platform/x11/DesktopEntries.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ambrix::x11 {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The escapes of a string value: \s \n \t \r \\ (others are kept for the Exec rules).
std::string unescapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(value[i]);
    }
  }
  return out;
}

// The order is the priority: the user's folder comes first, and callers let earlier folders win.
// An empty variable counts as unset.
std::vector<fs::path> dataFolders() {
  std::vector<fs::path> folders;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome) folders.emplace_back(dataHome);
  else if (home && *home) folders.push_back(fs::path(home) / ".local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::stringstream split(list);
  std::string item;
  while (std::getline(split, item, ':'))
    if (!item.empty()) folders.emplace_back(item);
  return folders;
}

}  // namespace

std::string DesktopEntry::nameFor(std::string_view locale) const {
  // lang_COUNTRY@MODIFIER, without the encoding.
  std::string value(locale);
  std::string modifier;
  // The modifier is cut before the encoding, because it stands last: erasing from the dot first
  // would take it along. "de_DE.UTF-8@euro" gives modifier "@euro", then "de_DE", split into "de"
  // and "_DE".
  if (auto at = value.find('@'); at != std::string::npos) {
    modifier = value.substr(at);
    value.erase(at);
  }
  if (auto dot = value.find('.'); dot != std::string::npos) value.erase(dot);
  std::string lang = value, country;
  if (auto under = value.find('_'); under != std::string::npos) {
    lang = value.substr(0, under);
    country = value.substr(under);
  }
  // From most to least specific: de_DE@euro, de_DE, de@euro, de. An empty locale makes each key
  // empty and ends at the plain name, which is what %c in execArguments gets.
  for (const std::string& key : {lang + country + modifier, lang + country, lang + modifier, lang}) {
    if (key.empty()) continue;
    if (auto it = localizedNames.find(key); it != localizedNames.end() && !it->second.empty()) return it->second;
  }
  return name;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id, fs::path path) {
  DesktopEntry entry;
  entry.id = std::move(id);
  entry.path = std::move(path);
  bool inGroup = false, sawGroup = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // When no newline is left, end is the text's size, so start moves past it and the loop ends.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = trim(line.substr(0, equals));
    // Trimmed before unescaping, so that a space written as \s at either end of the value
    // survives.
    const std::string value = unescapeValue(trim(line.substr(equals + 1)));
    // A repeated key overwrites the earlier value. For "Name[de]", of 8 characters, substr(5, 2)
    // takes the locale "de".
    if (key == "Type") entry.type = value;
    else if (key == "Name") entry.name = value;
    else if (key.rfind("Name[", 0) == 0 && key.back() == ']') entry.localizedNames[key.substr(5, key.size() - 6)] = value;
    else if (key == "Exec") entry.exec = value;
    else if (key == "Icon") entry.icon = value;
    else if (key == "StartupWMClass") entry.startupWMClass = value;
    else if (key == "Hidden") entry.hidden = value == "true";
    if (start > text.size()) break;
  }
  if (!sawGroup || entry.name.empty()) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::string>> execArguments(const DesktopEntry& entry) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  const std::string& exec = entry.exec;
  // Reserved characters must be quoted; outside quotes they would need a shell.
  const std::string_view reserved = "\"'\\><~|&;$*?#()`";
  // word collects the current argument and inWord tells whether one has begun. Quoted and plain
  // pieces that touch join up: a"b c"d becomes the one argument ab cd.
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '"') {
      inWord = true;
      bool closed = false;
      for (++i; i < exec.size(); ++i) {
        if (exec[i] == '"') {
          closed = true;
          break;
        }
        // Skips the backslash so that the character after it is added below. Before other
        // characters the backslash is ordinary text and stays.
        if (exec[i] == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
          ++i;
        word.push_back(exec[i]);
      }
      if (!closed) return std::nullopt;
      continue;
    }
    if (c == '%') {
      if (i + 1 == exec.size()) return std::nullopt;
      const char code = exec[++i];
      switch (code) {
        case '%': word.push_back('%'); inWord = true; break;
        case 'f': case 'F': case 'u': case 'U': case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
          // The code adds no text of its own: "--open=%f" leaves "--open=", and a code standing
          // alone starts no word.
          inWord = inWord || !word.empty();
          break;
        case 'c': word += entry.nameFor(""); inWord = true; break;
        case 'k': word += entry.path.string(); inWord = true; break;
        case 'i':
          // "--icon ICON" as two arguments, only when there is an icon.
          if (!entry.icon.empty()) {
            // Text directly before the code is finished as its own argument, so that it does not
            // run into "--icon".
            if (inWord) words.push_back(std::move(word));
            word.clear();
            words.emplace_back("--icon");
            words.push_back(entry.icon);
            inWord = false;
          }
          break;
        default: return std::nullopt;
      }
      continue;
    }
    // Quotes and field codes were handled above, so a reserved character that gets here stands
    // outside quotes and spoils the whole line.
    if (reserved.find(c) != std::string_view::npos) return std::nullopt;
    word.push_back(c);
    inWord = true;
  }
  if (inWord) words.push_back(std::move(word));
  // A code such as %U standing alone leaves an empty word behind.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  if (words.empty()) return std::nullopt;
  return words;
}

DesktopEntryIndex::DesktopEntryIndex() {
  for (const fs::path& folder : dataFolders()) folders_.push_back(folder / "applications");
}

// Rebuilds entries_ when a folder's modification time differs from the last call. The caller must
// hold mutex_.
void DesktopEntryIndex::refresh() {
  std::vector<fs::file_time_type> stamps;
  for (const fs::path& folder : folders_) {
    std::error_code error;
    // A folder that cannot be read gets the fixed minimum time, so a missing folder does not force
    // a rebuild at each call, yet its later appearance does.
    stamps.push_back(fs::last_write_time(folder, error));
  }
  if (stamps == stamps_ && !stamps_.empty()) return;
  // These times were taken before the files are read, so a folder changed meanwhile differs at the
  // next call.
  stamps_ = stamps;
  entries_.clear();
  for (const fs::path& folder : folders_) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    if (error) continue;
    for (const auto& file : it) {
      if (file.path().extension() != ".desktop" || !file.is_regular_file(error)) continue;
      std::string id = fs::relative(file.path(), folder, error).replace_extension().string();
      // Subfolders become part of the ID: kde/viewer.desktop is stored as "kde-viewer".
      std::replace(id.begin(), id.end(), '/', '-');
      if (entries_.count(id)) continue;  // an earlier folder wins
      std::ifstream in(file.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto entry = parseDesktopEntry(text.str(), id, file.path());
      // A file that does not parse claims no ID, so a later folder can still supply it. A hidden
      // entry is stored, and thus masks the same ID in later folders.
      if (!entry) continue;
      entries_.emplace(id, std::move(*entry));
    }
  }
}

std::optional<DesktopEntry> DesktopEntryIndex::byId(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  refresh();
  // Accepts the ID with or without its suffix, which is 8 characters long. The length test keeps a
  // bare ".desktop" from becoming empty.
  if (id.size() > 8 && id.substr(id.size() - 8) == ".desktop") id.remove_suffix(8);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.hidden || it->second.type != "Application") return std::nullopt;
  return it->second;
}

std::optional<DesktopEntry> DesktopEntryIndex::byStartupWMClass(std::string_view windowClass) {
  if (windowClass.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  refresh();
  // Goes through the map in ID order, so when several entries name the same class, the one with
  // the lowest ID is returned.
  for (const auto& [id, entry] : entries_)
    if (!entry.hidden && entry.type == "Application" && entry.startupWMClass == windowClass) return entry;
  return std::nullopt;
}

std::optional<fs::path> findIconFile(std::string_view icon) {
  if (icon.empty()) return std::nullopt;
  std::error_code error;
  if (icon.front() == '/') {
    fs::path file(icon);
    if (file.extension() == ".png" && fs::is_regular_file(file, error)) return file;
    return std::nullopt;
  }
  const std::string name = std::string(icon) + ".png";
  std::vector<fs::path> bases;
  if (const char* home = std::getenv("HOME"); home && *home) bases.push_back(fs::path(home) / ".icons");
  for (const fs::path& folder : dataFolders()) bases.push_back(folder / "icons");
  // The first base folder that holds the icon decides, even if a later one has a larger size.
  for (const fs::path& base : bases) {
    const fs::path theme = base / "hicolor";
    std::optional<fs::path> best;
    int bestSize = 0;
    fs::directory_iterator sizes(theme, error);
    if (error) {
      error.clear();
      continue;
    }
    for (const auto& size : sizes) {
      // "48x48" or "48x48@2"
      const std::string label = size.path().filename().string();
      // "48x48@2" counts as 48 * 2 = 96 pixels. A name without a leading number, such as
      // "scalable", gives 0 and is skipped, because bestSize starts at 0.
      const int pixels = std::atoi(label.c_str()) * (label.find("@2") != std::string::npos ? 2 : 1);
      if (pixels <= bestSize) continue;
      const fs::path file = size.path() / "apps" / name;
      if (fs::is_regular_file(file, error)) {
        best = file;
        bestSize = pixels;
      }
    }
    if (best) return best;
  }
  for (const fs::path& folder : dataFolders())
    if (fs::path file = folder / "pixmaps" / name; fs::is_regular_file(file, error)) return file;
  return std::nullopt;
}

}  // namespace ambrix::x11
