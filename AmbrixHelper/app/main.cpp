// ambrix-helper: lets a paired iPhone or iPad use this computer's windows.
//
//   ambrix-helper --simulated-desktop [SCENARIO]   run on the simulated Mac (the demo scenario
//                                                  when no file is given)
//   ambrix-helper pairing [--show-key | --url]     print the pairing card of the stored key
//
// The helper keeps its state in "Ambrix Helper" in $XDG_DATA_HOME (else ~/.local/share) and its
// preferences in $XDG_CONFIG_HOME; it logs to syslog, and to standard error on a terminal.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/app/AmbrixHelperApp.hpp"
#include "AmbrixHelper/app/ControlCommands.hpp"
#include "AmbrixHelper/app/InstanceLock.hpp"
#include "AmbrixHelper/model/PairingKeyStore.hpp"
#include "AmbrixHelper/model/TailscaleAddress.hpp"
#include "AmbrixHelper/interface/PairingCard.hpp"
#include "AmbrixHelper/platform/stores/FileKeychain.hpp"
#include "AmbrixHelper/platform/stores/JsonUserDefaults.hpp"
#include "AmbrixHelper/platform/stores/Syslog.hpp"
#include "AmbrixHelper/platform/stores/XdgApplicationSupport.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "link/records/AmbrixLink.hpp"
#include "link/pairing/PairingCode.hpp"

namespace {

using namespace ambrix;

constexpr const char* usage =
    "usage: ambrix-helper --simulated-desktop [SCENARIO.json]\n"
    "       ambrix-helper pairing [--show-key | --url]\n"
    "\n"
    "  --simulated-desktop  run the helper on the simulated Mac described by SCENARIO.json\n"
    "                       (the demo scenario when none is given)\n"
    "  pairing              print the pairing card of the stored key; --show-key adds the key's\n"
    "                       text form, --url prints only the pairing URL\n"
    "  --version            print the version\n";

int usageError(const std::string& problem) {
  std::cerr << "ambrix-helper: " << problem << "\n" << usage;
  return 2;
}

std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "This Mac";
  return name;
}

int printPairing(bool showKey, bool urlOnly) {
  XdgApplicationSupport support;
  FileKeychain keychain(support.stateFolder());
  auto key = loadStoredKey(keychain);
  if (!key) {
    std::cerr << "ambrix-helper: no pairing key yet; start the helper once to make one\n";
    return 1;
  }
  PairingInfo info;
  info.macName = localHostName();
  info.host = findTailscaleAddress();
  info.port = AmbrixLink::defaultPort;
  info.fingerprint = fingerprint(*key);
  info.qrText = qrURL(PairingCode{*key, info.host, info.port, info.macName});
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
    mac = SimulatedMac::fromScenario(scenario ? std::filesystem::path(*scenario)
                                              : std::filesystem::path(AMBRIX_DEMO_SCENARIO));
  } catch (const std::exception& error) {
    std::cerr << "ambrix-helper: " << error.what() << "\n";
    return 1;
  }

  // The simulated Mac stands in for the desktop; the key, the preferences, the state folder and
  // the log are this user's real ones, so pairing and crash recovery carry over between runs.
  auto support = std::make_shared<XdgApplicationSupport>();
  auto log = std::make_shared<Syslog>();
  AmbrixHelperApp::Setup setup;
  setup.platform = mac->platform();
  setup.platform.applicationSupport = support;
  setup.platform.keychain = std::make_shared<FileKeychain>(support->stateFolder());
  setup.platform.userDefaults = std::make_shared<JsonUserDefaults>(JsonUserDefaults::defaultLocation(), log);
  setup.platform.systemLog = log;
  setup.program = program;
  setup.arguments = arguments;
  setup.printPairingCard = isatty(STDOUT_FILENO) != 0;
  setup.modelOptions.version = AMBRIX_VERSION;

  try {
    AmbrixHelperApp app(std::move(setup));
    return app.run();
  } catch (const std::exception& error) {
    log->write(std::string("Ambrix Helper: could not start: ") + error.what());
    std::cerr << "ambrix-helper: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto status = runControlCommand(arguments)) return *status;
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
    bool showKey = false, urlOnly = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      if (arguments[i] == "--show-key") showKey = true;
      else if (arguments[i] == "--url") urlOnly = true;
      else return usageError("unknown option " + arguments[i]);
    }
    return printPairing(showKey, urlOnly);
  }
  if (first == "--simulated-desktop") {
    if (arguments.size() > 2) return usageError("--simulated-desktop takes at most one scenario file");
    std::optional<std::string> scenario;
    if (arguments.size() == 2) scenario = arguments[1];
    return runSimulated(scenario, programPath(argv[0]), arguments);
  }
  return usageError("unknown argument " + first);
}
