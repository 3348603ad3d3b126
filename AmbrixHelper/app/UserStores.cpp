/*
 * Swaps a platform's stores for ones in the user's own folders, and looks into a scenario file to
 * tell whether the simulated login item should stay.
 */
#include "AmbrixHelper/app/UserStores.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

#include "AmbrixHelper/platform/stores/FileKeychain.hpp"
#include "AmbrixHelper/platform/stores/JsonUserDefaults.hpp"
#include "AmbrixHelper/platform/stores/Syslog.hpp"
#include "AmbrixHelper/platform/stores/XdgApplicationSupport.hpp"
#include "AmbrixHelper/platform/stores/XdgAutostartLoginItems.hpp"

namespace ambrix {

std::shared_ptr<FileKeychain> useUserStores(Platform& platform, const UserStores& stores) {
  auto log = stores.log ? stores.log : std::make_shared<Syslog>();
  auto support = std::make_shared<XdgApplicationSupport>();
  platform.applicationSupport = support;
  auto keyFile = std::make_shared<FileKeychain>(support->stateFolder(), log);
  // A keychain laid over the key file is built from that file and the log, so both must exist by
  // now.
  platform.keychain = stores.keychainOver ? stores.keychainOver(keyFile, log) : keyFile;
  platform.userDefaults = std::make_shared<JsonUserDefaults>(JsonUserDefaults::defaultLocation(), log);
  platform.systemLog = log;
  if (!stores.keepLoginItem)
    platform.loginItems = std::make_shared<XdgAutostartLoginItems>(XdgAutostartLoginItems::defaultFolder(),
                                                                   stores.program, stores.arguments);
  return keyFile;
}

bool scenarioDescribesLoginItem(const std::filesystem::path& scenario) {
  std::ifstream in(scenario);
  if (!in) return false;
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so it
  // answers false just as a missing file does.
  auto json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  return json.is_object() && json.contains("loginItem");
}

}  // namespace ambrix
