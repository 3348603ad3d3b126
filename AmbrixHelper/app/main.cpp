// ambrix-helper: lets a paired iPhone or iPad use this computer's windows.
//
//   ambrix-helper                                  run on the X11 desktop that $DISPLAY names
//   ambrix-helper --simulated-desktop [SCENARIO]   run on the simulated Mac (the demo scenario
//                                                  when no file is given)
//   ambrix-helper pairing [--simulated-desktop [SCENARIO]] [--show-key | --url]
//                                                  print the running helper's pairing card, else
//                                                  that of the stored key as the helper on that
//                                                  desktop would show it
//   ambrix-helper status|reset-pairing|restore-windows|lift-curtain|start-at-login|show|quit
//                                                  control the running helper (see --help)
//
// The helper keeps its state in "Ambrix Helper" in $XDG_DATA_HOME (else ~/.local/share), its
// preferences in $XDG_CONFIG_HOME and its start-at-login switch as an autostart entry there; it
// logs to syslog, and to standard error on a terminal.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/app/AmbrixHelperApp.hpp"
#include "AmbrixHelper/app/ControlCommands.hpp"
#include "AmbrixHelper/app/InstanceLock.hpp"
#include "AmbrixHelper/app/SimulatedMacAtExit.hpp"
#include "AmbrixHelper/app/StoredPairing.hpp"
#include "AmbrixHelper/app/UserStores.hpp"
#include "AmbrixHelper/interface/PairingCard.hpp"
#include "AmbrixHelper/model/PairingKeyStore.hpp"
#include "AmbrixHelper/model/TailscaleAddress.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "AmbrixHelper/platform/stores/FileKeychain.hpp"
#include "AmbrixHelper/platform/stores/JsonUserDefaults.hpp"
#include "AmbrixHelper/platform/stores/Syslog.hpp"
#ifdef AMBRIX_HAS_X11
#include "AmbrixHelper/app/RealDesktop.hpp"
#include "AmbrixHelper/platform/x11/X11Platform.hpp"
#endif
#include "link/transport/DescriptorLimit.hpp"

namespace {

using namespace ambrix;

constexpr const char* usage =
    "usage: ambrix-helper [--simulated-desktop [SCENARIO.json]]\n"
    "       ambrix-helper pairing [--simulated-desktop [SCENARIO.json]] [--show-key | --url]\n"
    "\n"
    "  (no option)          run the helper on the X11 desktop that $DISPLAY names\n"
    "  --simulated-desktop  run the helper on the simulated Mac described by SCENARIO.json\n"
    "                       (the demo scenario when none is given)\n"
    "  pairing              print the pairing card of the stored key as the helper on that\n"
    "                       desktop shows it; --show-key adds the key's text form, --url\n"
    "                       prints only the pairing URL\n"
    "  --version            print the version\n"
    "\n"
    "For the helper that runs (each says so and exits 1 when none does):\n"
    "  ambrix-helper status [--json]           its state, devices, address and check code\n"
    "  ambrix-helper reset-pairing [--yes]     a new key; every device pairs again\n"
    "  ambrix-helper restore-windows           put every moved window back\n"
    "  ambrix-helper lift-curtain              lower the curtain\n"
    "  ambrix-helper start-at-login on|off     the start-at-login switch\n"
    "  ambrix-helper show [WINDOW]             open its panel, pairing card or a guide\n"
    "  ambrix-helper quit                      end it, putting everything back\n"
    "`pairing` asks the running helper first, so its card is the one the helper shows.\n";

int usageError(const std::string& problem) {
  std::cerr << "ambrix-helper: " << problem << "\n" << usage;
  return 2;
}

// Which desktop the helper serves: the simulated Mac of a scenario, or the X11 desktop.
struct DesktopChoice {
  bool simulated = false;
  std::optional<std::string> scenario;

  std::filesystem::path scenarioPath() const {
    return scenario ? std::filesystem::path(*scenario) : std::filesystem::path(AMBRIX_DEMO_SCENARIO);
  }
};

// A desktop opened: its platform (the stores still to be put in), what backs it, what the
// autostart entry must pass to start the helper on the same desktop again, and where the key is
// kept over the key file (the real desktop's keyring; the simulated Mac has the file alone).
struct Desktop {
  Platform platform;
  std::vector<std::string> notes;
  std::unique_ptr<SimulatedMac> mac;
  std::vector<std::string> autostartArguments;
  bool keepLoginItem = false;
  decltype(UserStores::keychainOver) keychainOver;
};

// Opens the chosen desktop; none when it cannot be used, with the reason already said on
// standard error and `status` set to the exit status.
std::optional<Desktop> openDesktop(const DesktopChoice& choice, int& status) {
  Desktop desktop;
  if (choice.simulated) {
    try {
      desktop.mac = SimulatedMac::fromScenario(choice.scenarioPath());
    } catch (const std::exception& error) {
      std::cerr << "ambrix-helper: " << error.what() << "\n";
      status = 1;
      return std::nullopt;
    }
    desktop.platform = desktop.mac->platform();
    // The session starts the autostart entry from another folder: the scenario by its full path.
    desktop.autostartArguments = {"--simulated-desktop"};
    if (choice.scenario) desktop.autostartArguments.push_back(std::filesystem::absolute(*choice.scenario).string());
    // Only a scenario that describes a login item keeps the simulated one.
    desktop.keepLoginItem = scenarioDescribesLoginItem(choice.scenarioPath());
    return desktop;
  }
#ifdef AMBRIX_HAS_X11
  const char* display = std::getenv("DISPLAY");
  std::string why;
  std::optional<x11::X11Desktop> x11Desktop;
  if (display && *display) {
    x11::X11Workspace::Options options;
    options.version = AMBRIX_VERSION;
    x11Desktop = x11::openX11Desktop(display, options, why);
  }
  if (!x11Desktop) {
    std::cerr << x11::unreachableDesktopText(display, std::getenv("WAYLAND_DISPLAY"), why) << "\n";
    status = 2;
    return std::nullopt;
  }
  addDesktopServices(*x11Desktop);
  desktop.platform = std::move(x11Desktop->platform);
  desktop.notes = std::move(x11Desktop->notes);
  desktop.keychainOver = desktopKeychain;
  return desktop;
#else
  std::cerr << "ambrix-helper: this build has no X11 desktop adapter (the X libraries were missing); run it "
               "on the simulated Mac with --simulated-desktop\n";
  status = 2;
  return std::nullopt;
#endif
}

// A key file that others could have written is never used: the helper says why and stops.
bool keyFileRefused(FileKeychain& keychain, SystemLog& log) {
  auto refusal = keychain.refusal();
  if (!refusal) return false;
  log.write("Ambrix Helper: " + *refusal);
  std::cerr << "ambrix-helper: " << *refusal << "\n";
  return true;
}

// The card names the computer as the helper on the same desktop does, so that desktop is
// opened for its name.
int printPairing(const DesktopChoice& choice, bool showKey, bool urlOnly) {
  int status = 0;
  auto desktop = openDesktop(choice, status);
  if (!desktop) return status;
  // The key is read where the helper keeps it, the keyring included.
  UserStores stores;
  stores.keepLoginItem = true;  // the card changes nothing
  stores.keychainOver = desktop->keychainOver;
  auto keyFile = useUserStores(desktop->platform, stores);
  if (keyFileRefused(*keyFile, *desktop->platform.systemLog)) return 1;
  auto key = loadStoredKey(*desktop->platform.keychain);
  if (!key) {
    std::cerr << "ambrix-helper: no pairing key yet; start the helper once to make one\n";
    return 1;
  }
  PairingInfo info = storedPairingInfo(*key, *desktop->platform.workspace, *desktop->platform.userDefaults,
                                       findTailscaleAddress());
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

int runHelper(const DesktopChoice& choice, const std::string& program, const std::vector<std::string>& arguments) {
  // One helper per user: a second copy leaves before it makes anything.
  std::optional<InstanceLock> lock;
  try {
    lock = InstanceLock::acquire(InstanceLock::defaultPath());
  } catch (const std::exception& error) {
    std::cerr << "ambrix-helper: " << error.what() << "\n";
    return 1;
  }
  if (!lock) return 0;

  int status = 0;
  auto desktop = openDesktop(choice, status);
  if (!desktop) return status;

  // Whatever the desktop, the key, the preferences, the state folder, the log and the
  // start-at-login entry are this user's real ones, so pairing, crash recovery and start at
  // login carry over between runs.
  UserStores stores;
  stores.program = program;
  stores.arguments = desktop->autostartArguments;
  stores.keepLoginItem = desktop->keepLoginItem;
  stores.keychainOver = desktop->keychainOver;
  AmbrixHelperApp::Setup setup;
  setup.platform = std::move(desktop->platform);
  auto keyFile = useUserStores(setup.platform, stores);
  auto log = setup.platform.systemLog;
  if (keyFileRefused(*keyFile, *log)) return 1;
  for (const std::string& note : desktop->notes) log->write(note);
  setup.program = program;
  setup.arguments = arguments;
  setup.printPairingCard = isatty(STDOUT_FILENO) != 0;
  setup.modelOptions.version = AMBRIX_VERSION;

  // Nothing of the simulated Mac outlives the process: once the helper has cleaned up, say what
  // a real desktop would have been left with.
  std::optional<SimulatedMacAtExit> atExit;
  if (desktop->mac) atExit.emplace(*desktop->mac);
  try {
    AmbrixHelperApp app(std::move(setup));
    const int result = app.run();
    if (atExit) std::cerr << "ambrix-helper: " << atExit->report() << "\n";
    return result;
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
  // The commands for a running helper, and a second start while one runs.
  if (auto status = runControlCommand(arguments)) return *status;
  DesktopChoice choice;
  if (arguments.empty()) return runHelper(choice, programPath(argv[0]), arguments);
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
      if (arguments[i] == "--show-key") {
        showKey = true;
      } else if (arguments[i] == "--url") {
        urlOnly = true;
      } else if (arguments[i] == "--simulated-desktop" && !choice.simulated) {
        choice.simulated = true;
        // The scenario file is optional, as for the helper: a word that is no option names it.
        if (i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0) choice.scenario = arguments[++i];
      } else {
        return usageError("unknown option " + arguments[i]);
      }
    }
    return printPairing(choice, showKey, urlOnly);
  }
  if (first == "--simulated-desktop") {
    if (arguments.size() > 2) return usageError("--simulated-desktop takes at most one scenario file");
    choice.simulated = true;
    if (arguments.size() == 2) choice.scenario = arguments[1];
    return runHelper(choice, programPath(argv[0]), arguments);
  }
  return usageError("unknown argument " + first);
}
