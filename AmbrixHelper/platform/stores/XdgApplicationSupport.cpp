#include "AmbrixHelper/platform/stores/XdgApplicationSupport.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace ambrix {
namespace {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  // No home at all (a stripped-down service account): keep state beside the process.
  return std::filesystem::current_path();
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

XdgApplicationSupport::XdgApplicationSupport()
    : XdgApplicationSupport(environment("XDG_DATA_HOME"), homeFolder()) {}

XdgApplicationSupport::XdgApplicationSupport(std::optional<std::string> dataHome, std::filesystem::path home) {
  // Relative values are to be ignored, as the XDG base directory rules say.
  std::filesystem::path base = dataHome && std::filesystem::path(*dataHome).is_absolute()
                                   ? std::filesystem::path(*dataHome)
                                   : home / ".local" / "share";
  folder_ = base / folderName;
}

}  // namespace ambrix
