// ambrix-helper: lets a paired iPhone or iPad use this computer's windows.
//
//   ambrix-helper --simulated-desktop [SCENARIO]   run on the simulated Mac (the demo scenario
//                                                  when no file is given)
//   ambrix-helper pairing --simulated-desktop [SCENARIO] [--show-key | --url]
//                                                  print the pairing card of the stored key as
//                                                  the helper on that desktop shows it
//
// The helper keeps its state in "Ambrix Helper" in $XDG_DATA_HOME (else ~/.local/share), its
// preferences in $XDG_CONFIG_HOME and its start-at-login switch as an autostart entry there; it
// logs to syslog, and to standard error on a terminal.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/app/AmbrixHelperApp.hpp"
#include "AmbrixHelper/app/InstanceLock.hpp"
#include "AmbrixHelper/app/SimulatedMacAtExit.hpp"
#include "AmbrixHelper/app/StoredPairing.hpp"
#include "AmbrixHelper/app/UserStores.hpp"
#include "AmbrixHelper/model/PairingKeyStore.hpp"
#include "AmbrixHelper/model/TailscaleAddress.hpp"
#include "AmbrixHelper/interface/PairingCard.hpp"
#include "AmbrixHelper/platform/stores/FileKeychain.hpp"
#include "AmbrixHelper/platform/stores/JsonUserDefaults.hpp"
#include "AmbrixHelper/platform/stores/Syslog.hpp"
#include "AmbrixHelper/platform/stores/XdgApplicationSupport.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "link/transport/DescriptorLimit.hpp"

namespace {

using namespace ambrix;

constexpr const char* usage =
    "usage: ambrix-helper --simulated-desktop [SCENARIO.json]\n"
    "       ambrix-helper pairing --simulated-desktop [SCENARIO.json] [--show-key | --url]\n"
    "\n"
    "  --simulated-desktop  run the helper on the simulated Mac described by SCENARIO.json\n"
    "                       (the demo scenario when none is given)\n"
    "  pairing              print the pairing card of the stored key as the helper on that\n"
    "                       desktop shows it; --show-key adds the key's text form, --url\n"
    "                       prints only the pairing URL\n"
    "  --version            print the version\n";

int usageError(const std::string& problem) {
  std::cerr << "ambrix-helper: " << problem << "\n" << usage;
  return 2;
}

std::filesystem::path scenarioPath(const std::optional<std::string>& scenario) {
  return scenario ? std::filesystem::path(*scenario) : std::filesystem::path(AMBRIX_DEMO_SCENARIO);
}

// A key file that others could have written is never used: the helper says why and stops.
bool keyFileRefused(FileKeychain& keychain, SystemLog& log) {
  auto refusal = keychain.refusal();
  if (!refusal) return false;
  log.write("Ambrix Helper: " + *refusal);
  std::cerr << "ambrix-helper: " << *refusal << "\n";
  return true;
}

// The card names the computer as the helper on the same desktop does, so the simulated Mac the
// helper runs on is read for its name.
int printPairing(const std::optional<std::string>& scenario, bool showKey, bool urlOnly) {
  XdgApplicationSupport support;
  auto log = std::make_shared<Syslog>();
  FileKeychain keychain(support.stateFolder(), log);
  if (keyFileRefused(keychain, *log)) return 1;
  auto key = loadStoredKey(keychain);
  if (!key) {
    std::cerr << "ambrix-helper: no pairing key yet; start the helper once to make one\n";
    return 1;
  }
  std::unique_ptr<SimulatedMac> mac;
  try {
    mac = SimulatedMac::fromScenario(scenarioPath(scenario));
  } catch (const std::exception& error) {
    std::cerr << "ambrix-helper: " << error.what() << "\n";
    return 1;
  }
  JsonUserDefaults userDefaults(JsonUserDefaults::defaultLocation());
  PairingInfo info = storedPairingInfo(*key, *mac->platform().workspace, userDefaults, findTailscaleAddress());
  if (urlOnly) {
    std::cout << info.qrText << "\n";
    return 0;
  }
  std::cout << PairingCard::render(info, showKey ? std::optional<std::string>(keyText(*key)) : std::nullopt);
  return 0;
}

// The program's own path, for relaunching: the running executable, not whatever argv[0] says.
std::string programPath(const char* argv0) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(argv0) : path.string();
}

int runSimulated(const std::optional<std::string>& scenario, const std::string& program,
                 const std::vector<std::string>& arguments) {
  // One helper per user: a second copy leaves before it makes anything.
  std::optional<InstanceLock> lock;
  try {
    lock = InstanceLock::acquire(InstanceLock::defaultPath());
  } catch (const std::exception& error) {
    std::cerr << "ambrix-helper: " << error.what() << "\n";
    return 1;
  }
  if (!lock) return 0;

  std::unique_ptr<SimulatedMac> mac;
  try {
    mac = SimulatedMac::fromScenario(scenarioPath(scenario));
  } catch (const std::exception& error) {
    std::cerr << "ambrix-helper: " << error.what() << "\n";
    return 1;
  }

  // The simulated Mac stands in for the desktop; the key, the preferences, the state folder, the
  // log and the start-at-login entry are this user's real ones, so pairing, crash recovery and
  // start at login carry over between runs. Only a scenario that describes a login item keeps
  // the simulated one. The autostart entry starts this program on the same scenario, named by
  // its absolute path since the session starts it from another folder.
  UserStores stores;
  stores.program = program;
  stores.arguments = {"--simulated-desktop"};
  if (scenario) stores.arguments.push_back(std::filesystem::absolute(*scenario).string());
  stores.keepLoginItem = scenarioDescribesLoginItem(scenarioPath(scenario));
  AmbrixHelperApp::Setup setup;
  setup.platform = mac->platform();
  auto keyFile = useUserStores(setup.platform, stores);
  auto log = setup.platform.systemLog;
  if (keyFileRefused(*keyFile, *log)) return 1;
  setup.program = program;
  setup.arguments = arguments;
  setup.printPairingCard = isatty(STDOUT_FILENO) != 0;
  setup.modelOptions.version = AMBRIX_VERSION;

  // Nothing of the simulated Mac outlives the process: once the helper has cleaned up, say what
  // a real desktop would have been left with.
  SimulatedMacAtExit atExit(*mac);
  try {
    AmbrixHelperApp app(std::move(setup));
    const int status = app.run();
    std::cerr << "ambrix-helper: " << atExit.report() << "\n";
    return status;
  } catch (const std::exception& error) {
    log->write(std::string("Ambrix Helper: could not start: ") + error.what());
    std::cerr << "ambrix-helper: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each device costs descriptors; take all the system allows before anything is opened.
  raiseDescriptorLimit();

  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::cerr << "ambrix-helper: no desktop adapter serves this system yet; run it on the simulated Mac "
                 "with --simulated-desktop\n";
    return 2;
  }
  const std::string& first = arguments[0];
  if (first == "--help" || first == "-h") {
    std::cout << usage;
    return 0;
  }
  if (first == "--version") {
    std::cout << "ambrix-helper " << AMBRIX_VERSION << "\n";
    return 0;
  }
  if (first == "pairing") {
    bool showKey = false, urlOnly = false, simulated = false;
    std::optional<std::string> scenario;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      if (arguments[i] == "--show-key") {
        showKey = true;
      } else if (arguments[i] == "--url") {
        urlOnly = true;
      } else if (arguments[i] == "--simulated-desktop" && !simulated) {
        simulated = true;
        // The scenario file is optional, as for the helper: a word that is no option names it.
        if (i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0) scenario = arguments[++i];
      } else {
        return usageError("unknown option " + arguments[i]);
      }
    }
    if (!simulated)
      return usageError("no desktop adapter serves this system yet; name the simulated Mac the helper runs "
                        "on with --simulated-desktop [SCENARIO.json]");
    return printPairing(scenario, showKey, urlOnly);
  }
  if (first == "--simulated-desktop") {
    if (arguments.size() > 2) return usageError("--simulated-desktop takes at most one scenario file");
    std::optional<std::string> scenario;
    if (arguments.size() == 2) scenario = arguments[1];
    return runSimulated(scenario, programPath(argv[0]), arguments);
  }
  return usageError("unknown argument " + first);
}
