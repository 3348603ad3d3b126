#include "AmbrixHelper/app/RealDesktop.hpp"

#include "AmbrixHelper/model/PairingKeyStore.hpp"
#include "AmbrixHelper/platform/stores/FileKeychain.hpp"
#ifdef AMBRIX_HAS_ATSPI
#include "AmbrixHelper/platform/atspi/AtspiMenus.hpp"
#endif
#ifdef AMBRIX_HAS_PULSE
#include "AmbrixHelper/platform/pulse/PulseAudio.hpp"
#endif
#ifdef AMBRIX_HAS_SECRET
#include "AmbrixHelper/platform/secret/SecretServiceKeychain.hpp"
#endif

namespace ambrix {

namespace {

void addMenus(x11::X11Desktop& desktop) {
#ifdef AMBRIX_HAS_ATSPI
  // The app menu's Hide and Quit act on the app's windows, as the workspace's hide and
  // terminate do; its name is the app's as the app list shows it.
  std::weak_ptr<x11::X11Workspace> weak = desktop.workspace;
  AtspiMenuOptions options;
  options.hideApp = [weak](pid_t pid) {
    auto workspace = weak.lock();
    return workspace && workspace->hide(pid);
  };
  options.quitApp = [weak](pid_t pid) {
    auto workspace = weak.lock();
    return workspace && workspace->terminate(pid);
  };
  options.appName = [weak](pid_t pid) -> std::optional<std::string> {
    auto workspace = weak.lock();
    if (!workspace) return std::nullopt;
    auto app = workspace->runningApplication(pid);
    return app ? app->localizedName : std::nullopt;
  };
  auto menus = std::make_shared<AtspiMenus>(std::move(options));
  // Accessibility being on is this desktop's form of the permission: Qt apps join the bus only
  // when it is on as they start, so the helper turns it on, as granting the permission would.
  const bool wasOn = menus->isProcessTrusted();
  if (!wasOn && !menus->isProcessTrustedWithOptions(true)) {
    desktop.notes.push_back(
        "Ambrix Helper: no accessibility bus (AT-SPI) on this desktop; apps' menus cannot be read");
    return;
  }
  if (!wasOn)
    desktop.notes.push_back(
        "Ambrix Helper: turned accessibility on for apps' menus; Qt apps started before now show their menus once "
        "restarted");
  desktop.windows->useMenus({menus, [](const AXUIElement& element) { return AtspiMenus::isMenuElement(element); }});
#else
  desktop.notes.push_back("Ambrix Helper: this build reads no menus (libatspi was missing)");
#endif
}

void addSound(x11::X11Desktop& desktop) {
#ifdef AMBRIX_HAS_PULSE
  PulseOptions options;
  std::weak_ptr<x11::X11Displays> weak = desktop.displays;
  options.displays = [weak] {
    auto displays = weak.lock();
    return displays ? x11::shareableDisplays(*displays) : std::vector<ShareableDisplay>{};
  };
  PulseAdapters sound = makePulseAudio(std::move(options));
  desktop.platform.screenCapture = sound.capture;
  desktop.platform.audioHardware = sound.hardware;
  if (!sound.capture->preflightAccess())
    desktop.notes.push_back(
        "Ambrix Helper: no sound server (PulseAudio or PipeWire) answers; the sound cannot be captured until one "
        "runs");
#else
  desktop.notes.push_back("Ambrix Helper: this build captures no sound (libpulse was missing)");
#endif
}

}  // namespace

void addDesktopServices(x11::X11Desktop& desktop) {
  addMenus(desktop);
  addSound(desktop);
}

std::shared_ptr<Keychain> desktopKeychain(std::shared_ptr<FileKeychain> keyFile, std::shared_ptr<SystemLog> log) {
#ifdef AMBRIX_HAS_SECRET
  SecretServiceOptions options;
  options.fallbackFile = keyFile->path();
  options.migratedLabel = std::string(PairingKeyItem::label);
  return makeSecretServiceKeychain(std::move(keyFile), std::move(log), options);
#else
  (void)log;
  return keyFile;
#endif
}

}  // namespace ambrix
