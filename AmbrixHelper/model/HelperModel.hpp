#pragma once
// The helper's state while it runs: the components that act on the computer, the control-link
// server with its per-session bookkeeping, the devices that have said hello, and the few values
// the interface shows. It serves every device request and undoes what a device did when its
// session ends. It lives on the main loop; the server, the timers and the components call back
// into it through weak references and do nothing once it is gone.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AmbrixHelper/windows/AccessibilityAccess.hpp"
#include "AmbrixHelper/curtain/Curtain.hpp"
#include "AmbrixHelper/displays/DisplayCatalogue.hpp"
#include "AmbrixHelper/model/HelperSnapshot.hpp"
#include "AmbrixHelper/model/KnownDevices.hpp"
#include "AmbrixHelper/windows/LayoutStore.hpp"
#include "AmbrixHelper/applications/MenuBarAccess.hpp"
#include "AmbrixHelper/windows/MovedWindowStore.hpp"
#include "AmbrixHelper/model/PairingInfo.hpp"
#include "AmbrixHelper/applications/RunningApps.hpp"
#include "AmbrixHelper/displays/VirtualDisplays.hpp"
#include "AmbrixHelper/windows/WindowMover.hpp"
#include "AmbrixHelper/platform/Platform.hpp"
#include "link/control/AmbrixLinkServer.hpp"
#include "link/records/Message.hpp"
#include "link/pairing/PairingKey.hpp"
#include "common/Uuid.hpp"

namespace ambrix {

class HelperAudio;

class HelperModel : public std::enable_shared_from_this<HelperModel> {
 public:
  struct Options {
    // The control-link port (0: any free port, for tests).
    std::uint16_t port = AmbrixLink::defaultPort;
    double idleTimeout = 15.0;
    double reachabilityInterval = 15.0;
    double housekeepingInterval = 2.0;
    VirtualDisplaysTiming displayTiming{};
    // The Tailscale address lookup; the system's interface list by default.
    std::function<std::optional<std::string>()> tailscaleAddress;
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    // The version this program was built as; without one, the main bundle's
    // "CFBundleShortVersionString", else "0".
    std::optional<std::string> version;
  };

  static constexpr const char* quittingText = "Helper is quitting.";
  static constexpr const char* accessibilitySettingsURL =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  static constexpr const char* screenRecordingSettingsURL =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

  // Builds the model in its construction order and starts it: the server listens, what an
  // earlier run left is put back, the audio controller (if any) is attached, the timers run.
  static std::shared_ptr<HelperModel> make(const Platform& platform, asio::any_io_executor mainLoop,
                                           std::shared_ptr<HelperAudio> audio, Options options);
  ~HelperModel();
  HelperModel(const HelperModel&) = delete;
  HelperModel& operator=(const HelperModel&) = delete;

  // Published values; observers are called on the main loop after each assignment.
  const std::optional<std::string>& tailscaleAddress() const { return tailscaleAddress_; }
  const std::vector<std::string>& connectedDevices() const { return connectedDevices_; }
  const std::vector<std::string>& virtualDisplaySummary() const { return virtualDisplaySummary_; }
  int movedWindowCount() const { return movedWindowCount_; }
  bool canMoveWindows() const { return canMoveWindows_; }
  const std::vector<KnownDevice>& knownDevices() const { return knownDevices_; }
  const PairingKey& pairingKey() const { return pairingKey_; }
  const std::optional<std::string>& listenerProblem() const { return listenerProblem_; }
  bool curtainOn() const { return curtainOn_; }
  bool startsAtLogin() const { return startsAtLogin_; }
  void addObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

  // The one-time orderly shutdown: curtain down, server stopped, audio detached, windows back,
  // displays released. Later calls do nothing.
  void cleanUp();
  bool cleanedUp() const { return cleanedUp_; }
  // A new pairing key: every device is disconnected and forgotten, the server restarts.
  void resetPairing();
  void setStartsAtLogin(bool enabled);
  void restoreAllWindows();
  void liftCurtain();
  void requestAccessibility();
  void openAccessibilitySettings();
  void openScreenRecordingSettings();

  HelperSnapshot snapshot();
  PairingInfo pairingInfo();
  std::string lastSeenText(Date date) const { return ambrix::lastSeenText(date, options_.now()); }
  // `showPairing`, `showAccessibility` and `quit` come from the application.
  MenuActions menuActions(std::function<void()> showPairing, std::function<void()> showAccessibility,
                          std::function<void()> quit);
  PairingActions pairingActions();
  // The build's version, else "CFBundleShortVersionString" of the main bundle, else "0"; read once.
  const std::string& version();

  // The request handler and the session callbacks of the server.
  asio::awaitable<Reply> handle(std::shared_ptr<LinkSession> session, Request request);
  void sessionStarted(const std::shared_ptr<LinkSession>& session);
  asio::awaitable<void> sessionEnded(std::shared_ptr<LinkSession> session);

  // Reachability: the address, the listen addresses, listener problems.
  void refreshReachability();
  void listenerFailed(const std::string& address, const std::string& errorText);
  // The 2-second housekeeping: the trust check, the settle check, the curtain holders.
  void housekeepingTick();
  // "127.0.0.1", then the Tailscale address when there is one.
  std::vector<std::string> listenAddresses() const;

  // Components and bookkeeping, for the application and for tests.
  AmbrixLinkServer* server() const { return server_.get(); }
  VirtualDisplays& displays() { return *displays_; }
  WindowMover& mover() { return *mover_; }
  Curtain& curtain() { return *curtain_; }
  RunningApps& apps() { return *apps_; }
  const std::map<Uuid, std::set<DisplayID>>& displaysBySession() const { return displaysBySession_; }
  const std::set<Uuid>& curtainSessions() const { return curtainSessions_; }
  const Platform& platform() const { return platform_; }

 private:
  HelperModel(const Platform& platform, asio::any_io_executor mainLoop, std::shared_ptr<HelperAudio> audio,
              Options options);
  void start();
  void publish();
  void startServer();
  void refreshDisplaySummary();
  void refreshConnectedDevices();
  void rememberDevice(const std::string& model);
  void storeKnownDevices();
  void checkAccessibility();
  void checkCurtainSessions();
  void dropCurtainClaim(const Uuid& sid);
  std::string macName();

  asio::awaitable<Reply> dispatch(const std::shared_ptr<LinkSession>& session, const Request& request);
  void requireOwnDisplay(const Uuid& sid, DisplayID id) const;
  DisplayInfo displayInfo(DisplayID id) const;
  CurtainStatus curtainStatus() const;
  bool trusted() const { return accessibility_->isProcessTrusted(); }

  Platform platform_;
  asio::any_io_executor mainLoop_;
  std::shared_ptr<HelperAudio> audio_;
  Options options_;

  std::optional<std::string> tailscaleAddress_;
  std::vector<std::string> connectedDevices_;
  std::vector<std::string> virtualDisplaySummary_;
  int movedWindowCount_ = 0;
  bool canMoveWindows_ = false;
  std::vector<KnownDevice> knownDevices_;
  PairingKey pairingKey_;
  std::optional<std::string> listenerProblem_;
  bool curtainOn_ = false;
  bool startsAtLogin_ = false;
  std::vector<std::function<void()>> observers_;

  std::unique_ptr<AccessibilityAccess> accessibility_;
  std::unique_ptr<DisplayCatalogue> catalogue_;
  std::unique_ptr<VirtualDisplays> displays_;
  std::unique_ptr<MovedWindowStore> movedStore_;
  std::unique_ptr<LayoutStore> layouts_;
  std::unique_ptr<WindowMover> mover_;
  std::unique_ptr<Curtain> curtain_;
  std::unique_ptr<RunningApps> apps_;
  std::unique_ptr<MenuBarAccess> menus_;

  std::set<Uuid> curtainSessions_;
  std::shared_ptr<AmbrixLinkServer> server_;
  std::map<Uuid, std::set<DisplayID>> displaysBySession_;
  std::vector<std::unique_ptr<asio::steady_timer>> timers_;
  bool cleanedUp_ = false;
  std::optional<std::string> version_;
  std::optional<std::string> macName_;
  // Menus are read off the main loop: another app may answer slowly.
  std::unique_ptr<asio::thread_pool> menuPool_;
};

}  // namespace ambrix
