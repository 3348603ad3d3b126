/*
 * Registers the program to start at login by writing a desktop entry, and reads that entry back to
 * tell whether it is switched on. registerMainApp builds the text through entryText, execLine and
 * quoteArgument, which throw on text that cannot be written; it turns exceptions into a returned
 * message, with nullopt meaning success. status parses the file anew at each call, so the file
 * itself is the only record of the registration.
 */
#include "AmbrixHelper/platform/stores/XdgAutostartLoginItems.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/AtomicFile.hpp"

namespace ambrix {

namespace {

// Decodes each character in full, since correct lead and continuation bits alone would still let
// through overlong forms, surrogates and values above 0x10FFFF.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length. 0 marks a byte that cannot start a character, such
    // as a stray continuation byte 0x80.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) return false;
    // Keeps the lead byte's payload bits: for length 3 the mask is 0x7F >> 3 = 0x0F, so 0xE2 gives
    // 2.
    std::uint32_t scalar = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if ((next >> 6) != 0x2) return false;
      scalar = scalar << 6 | (next & 0x3F);
    }
    // The smallest scalar that needs each length, indexed by length. The bytes C0 80 decode to 0,
    // which is below 0x80, and are refused as overlong.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// One argument, quoted for the Exec key. Inside double quotes the characters ", `, $ and \ are
// escaped with a backslash; then the value as a whole is a desktop-entry string, in which every
// backslash is written twice and "%" (a field code) is written "%%".
std::string quoteArgument(const std::string& argument) {
  if (!validUtf8(argument)) throw std::invalid_argument("the text is not valid UTF-8");
  std::string quoted = "\"";
  for (char c : argument) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) throw std::invalid_argument("the text holds a control character");
    switch (c) {
      // The file gets two backslashes before the quote. Reading the string value halves them to
      // one, and the quoting rule then removes that one. A backslash itself therefore takes four:
      // four become two, then one.
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  return quoted + "\"";
}

std::string trim(std::string s) {
  auto begin = s.find_first_not_of(" \t");
  // The carriage return is stripped only at the end, for files with CRLF line ends. For a lone
  // "\r", end is npos and the length wraps to 0, giving an empty string.
  auto end = s.find_last_not_of(" \t\r");
  return begin == std::string::npos ? std::string() : s.substr(begin, end - begin + 1);
}

}  // namespace

std::filesystem::path XdgAutostartLoginItems::defaultFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && std::filesystem::path(config).is_absolute()) return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home && home[0] == '/' ? std::filesystem::path(home) : std::filesystem::current_path();
  return base / ".config" / "autostart";
}

XdgAutostartLoginItems::XdgAutostartLoginItems(std::filesystem::path autostartFolder, std::filesystem::path program,
                                               std::vector<std::string> arguments)
    : folder_(std::move(autostartFolder)), program_(std::move(program)), arguments_(std::move(arguments)) {}

std::string XdgAutostartLoginItems::execLine(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments) {
  if (!program.is_absolute()) throw std::invalid_argument("the program path is not absolute");
  std::string line = quoteArgument(program.string());
  for (const auto& argument : arguments) line += " " + quoteArgument(argument);
  return line;
}

std::string XdgAutostartLoginItems::entryText(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ambrix Helper\n"
         "Comment=Lets a paired iPhone or iPad use this computer's windows\n"
         "Exec=" +
         execLine(program, arguments) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> XdgAutostartLoginItems::registerMainApp() {
  try {
    // Built before the disk is touched, so a path that cannot be written leaves no new folder and
    // keeps an existing entry as it was.
    std::string text = entryText(program_, arguments_);
    std::filesystem::create_directories(folder_);
    writeFileAtomically(entryPath(), text, 0644);
    return std::nullopt;
  } catch (const std::invalid_argument& error) {
    return std::string("The helper’s path cannot be written into an autostart entry: ") + error.what();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

std::optional<std::string> XdgAutostartLoginItems::unregisterMainApp() {
  std::error_code error;
  // Removing a file that does not exist sets no error, so unregistering twice succeeds.
  std::filesystem::remove(entryPath(), error);
  if (error) return "could not remove " + entryPath().string() + ": " + error.message();
  return std::nullopt;
}

LoginItemStatus XdgAutostartLoginItems::status() {
  removeLeftoverTemporaries(entryPath());
  auto text = readFile(entryPath());
  if (!text) return LoginItemStatus::notRegistered;
  bool inEntry = false;
  std::size_t start = 0;
  while (start <= text->size()) {
    std::size_t end = text->find('\n', start);
    std::string line = trim(text->substr(start, end == std::string::npos ? std::string::npos : end - start));
    // One past the size ends the loop after a last line that has no newline.
    start = end == std::string::npos ? text->size() + 1 : end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Another group, such as a desktop action, turns this off again, so its keys cannot decide
      // the status.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trim(line.substr(0, equals)), value = trim(line.substr(equals + 1));
    // Either key is enough, wherever it stands in the group. Both sides of the equals sign were
    // trimmed, so "Hidden = true" matches too.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return LoginItemStatus::notRegistered;
  }
  return LoginItemStatus::enabled;
}

}  // namespace ambrix
