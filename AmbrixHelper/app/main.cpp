// ambrix-helper: lets a paired iPhone or iPad use this computer's windows.
//
//   ambrix-helper --simulated-desktop [SCENARIO]   run on the simulated Mac (the demo scenario
//                                                  when no file is given)
//   ambrix-helper pairing [--show-key | --url]     print the pairing card of the stored key
//
// The helper keeps its state in "Ambrix Helper" in $XDG_DATA_HOME (else ~/.local/share) and its
// preferences in $XDG_CONFIG_HOME; it logs to syslog, and to standard error on a terminal.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/app/AmbrixHelperApp.hpp"
#include "AmbrixHelper/app/InstanceLock.hpp"
#include "AmbrixHelper/model/PairingKeyStore.hpp"
#include "AmbrixHelper/model/TailscaleAddress.hpp"
#include "AmbrixHelper/interface/PairingCard.hpp"
#include "AmbrixHelper/platform/stores/FileKeychain.hpp"
#include "AmbrixHelper/platform/stores/JsonUserDefaults.hpp"
#include "AmbrixHelper/platform/stores/Syslog.hpp"
#include "AmbrixHelper/platform/stores/XdgApplicationSupport.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "AmbrixHelper/platform/stores/XdgAutostartLoginItems.hpp"
#ifdef AMBRIX_HAS_X11
#include "AmbrixHelper/platform/x11/X11Platform.hpp"
#endif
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

// ---- The real desktop: X11 --------------------------------------------------------------------
// The helper on the X11 display that $DISPLAY names, with this user's stores. A display that
// cannot be used ends the program with status 2 and one sentence saying which and why; a
// facility the desktop lacks is logged once and the rest is served.
int runOnX11Desktop(const std::string& program, const std::vector<std::string>& arguments) {
#ifdef AMBRIX_HAS_X11
  const char* display = std::getenv("DISPLAY");
  std::string why;
  std::optional<x11::X11Desktop> desktop;
  if (display && *display) {
    x11::X11Workspace::Options options;
    options.version = AMBRIX_VERSION;
    desktop = x11::openX11Desktop(display, options, why);
  }
  if (!desktop) {
    std::cerr << x11::unreachableDesktopText(display, std::getenv("WAYLAND_DISPLAY"), why) << "\n";
    return 2;
  }

  std::optional<InstanceLock> lock;
  try {
    lock = InstanceLock::acquire(InstanceLock::defaultPath());
  } catch (const std::exception& error) {
    std::cerr << "ambrix-helper: " << error.what() << "\n";
    return 1;
  }
  if (!lock) return 0;

  auto support = std::make_shared<XdgApplicationSupport>();
  auto log = std::make_shared<Syslog>();
  for (const std::string& note : desktop->notes) log->write(note);
  AmbrixHelperApp::Setup setup;
  setup.platform = std::move(desktop->platform);
  setup.platform.applicationSupport = support;
  setup.platform.keychain = std::make_shared<FileKeychain>(support->stateFolder());
  setup.platform.userDefaults = std::make_shared<JsonUserDefaults>(JsonUserDefaults::defaultLocation(), log);
  setup.platform.loginItems =
      std::make_shared<XdgAutostartLoginItems>(XdgAutostartLoginItems::defaultFolder(), program);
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
#else
  (void)program;
  (void)arguments;
  std::cerr << "ambrix-helper: this build has no X11 desktop adapter (the X libraries were missing); run it "
               "on the simulated Mac with --simulated-desktop\n";
  return 2;
#endif
}
// ------------------------------------------------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return runOnX11Desktop(programPath(argv[0]), arguments);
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
