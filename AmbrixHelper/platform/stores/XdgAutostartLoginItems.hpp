#pragma once
// The login item as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/ambrix-helper.desktop
// (else ~/.config/autostart), which desktop sessions start at login. Registering writes the
// entry for the given program and arguments; unregistering removes it. An entry that the user
// switched off (Hidden=true, or X-GNOME-Autostart-enabled=false) counts as not registered.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/platform/LoginItems.hpp"

namespace ambrix {

class XdgAutostartLoginItems final : public LoginItems {
 public:
  static constexpr const char* entryName = "ambrix-helper.desktop";

  // The autostart folder from the environment now.
  static std::filesystem::path defaultFolder();

  XdgAutostartLoginItems(std::filesystem::path autostartFolder, std::filesystem::path program,
                         std::vector<std::string> arguments = {});

  std::optional<std::string> registerMainApp() override;
  std::optional<std::string> unregisterMainApp() override;
  LoginItemStatus status() override;

  std::filesystem::path entryPath() const { return folder_ / entryName; }

  // The entry's Exec value for a program and its arguments: each quoted and escaped so that
  // the session starts exactly that program with exactly those arguments, whatever characters
  // the path holds. Throws std::invalid_argument for text that an entry cannot carry (control
  // characters, invalid UTF-8, a relative program path).
  static std::string execLine(const std::filesystem::path& program, const std::vector<std::string>& arguments);
  // The whole entry.
  static std::string entryText(const std::filesystem::path& program, const std::vector<std::string>& arguments);

 private:
  std::filesystem::path folder_;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
};

}  // namespace ambrix
