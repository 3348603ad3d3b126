#pragma once
// The stores that are this user's own whatever desktop the helper runs on: the key file and the
// state folder ("Ambrix Helper" in $XDG_DATA_HOME, else ~/.local/share), the preferences (in
// $XDG_CONFIG_HOME, else ~/.config), the system log, and the start-at-login switch as the XDG
// autostart entry ($XDG_CONFIG_HOME/autostart/ambrix-helper.desktop). With them pairing, crash
// recovery and start at login carry over between runs and across restarts, also on the
// simulated Mac.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AmbrixHelper/platform/Platform.hpp"

namespace ambrix {

class FileKeychain;

struct UserStores {
  // What the autostart entry starts: this program with these arguments, so a path in them must
  // be absolute (the session starts it from another folder).
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Leaves the platform's own login item in place (a simulated Mac whose scenario describes it).
  bool keepLoginItem = false;
  // The system log; syslog when none is given.
  std::shared_ptr<SystemLog> log;
  // The Keychain the platform uses over the key file (the desktop's keyring); the key file
  // itself when none is given.
  std::function<std::shared_ptr<Keychain>(std::shared_ptr<FileKeychain>, std::shared_ptr<SystemLog>)> keychainOver;
};

// Puts the user's stores in place of the platform's, reading the environment now. Answers the
// key file, which the program checks before anything uses it (also when a keychain over it is
// the platform's).
std::shared_ptr<FileKeychain> useUserStores(Platform& platform, const UserStores& stores);

// Whether a scenario file describes the simulated Mac's login item (its "loginItem" key). A
// scenario that does asks for that item instead of the user's autostart entry. A file that
// cannot be read or parsed describes none.
bool scenarioDescribesLoginItem(const std::filesystem::path& scenario);

}  // namespace ambrix
