#pragma once
// The helper's state while it runs: the components that act on the computer, the control-link
// server, the devices that have said hello, and the values the interface shows (one published
// `HelperSnapshot`). Requests go to its `RequestHandler`; what each session did is kept in its
// `SessionBook` and undone when the session ends. It lives on the main loop; the server, the
// timers and the components call back into it through weak references and do nothing once it
// is gone.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/applications/MenuBarAccess.hpp"
#include "AmbrixHelper/applications/RunningApps.hpp"
#include "AmbrixHelper/curtain/Curtain.hpp"
#include "AmbrixHelper/displays/DisplayCatalogue.hpp"
#include "AmbrixHelper/displays/VirtualDisplays.hpp"
#include "AmbrixHelper/model/HelperSnapshot.hpp"
#include "AmbrixHelper/model/KnownDevices.hpp"
#include "AmbrixHelper/model/PairingInfo.hpp"
#include "AmbrixHelper/model/RepliesInFlight.hpp"
#include "AmbrixHelper/model/RequestHandler.hpp"
#include "AmbrixHelper/model/SessionBook.hpp"
#include "AmbrixHelper/platform/Platform.hpp"
#include "AmbrixHelper/windows/AccessibilityAccess.hpp"
#include "AmbrixHelper/windows/LayoutStore.hpp"
#include "AmbrixHelper/windows/MovedWindowStore.hpp"
#include "AmbrixHelper/windows/WindowMover.hpp"
#include "link/control/AmbrixLinkServer.hpp"
#include "link/pairing/PairingKey.hpp"
#include "link/records/Message.hpp"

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
    // A developer's switch: the virtual displays' step-by-step diagnostics go to the system log.
    bool traceDisplays = false;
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

  // What the interface shows, as it is now. Observers are called on the main loop after each
  // change of it (or of the pairing key).
  HelperSnapshot snapshot() const { return published_; }
  PairingInfo pairingInfo() const;
  const PairingKey& pairingKey() const { return pairingKey_; }
  void addObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }
  std::string lastSeenText(Date date) const { return ambrix::lastSeenText(date, options_.now()); }
  // The build's version, else "CFBundleShortVersionString" of the main bundle, else "0"; read
  // once, at construction.
  const std::string& version() const { return published_.version; }

  // The one-time orderly shutdown: requests still being served are answered "Helper is
  // quitting.", then the curtain comes down, the server stops, the audio is detached, the
  // windows go back and the displays are released. Later calls do nothing. Call it from a
  // handler of the main loop, so that those answers leave before the connections close.
  void cleanUp();
  // A new pairing key: every device is disconnected and forgotten, the server restarts.
  void resetPairing();
  void setStartsAtLogin(bool enabled);
  // Every moved window of every session goes back.
  void restoreAllWindows();
  // Every holder lets go of the curtain, which comes down.
  void liftCurtain();
  void requestAccessibility();
  void openAccessibilitySettings();
  void openScreenRecordingSettings();

  // `showPairing`, `showAccessibility` and `quit` come from the application.
  MenuActions menuActions(std::function<void()> showPairing, std::function<void()> showAccessibility,
                          std::function<void()> quit);
  PairingActions pairingActions();

  // Reachability: the address, the listen addresses, listener problems.
  void refreshReachability();
  // The 2-second housekeeping: the trust check, the settle check, the curtain holders.
  void housekeepingTick();
  // "127.0.0.1", then the Tailscale address when there is one.
  std::vector<std::string> listenAddresses() const;
  // The running control-link server (none only while the pairing is being reset).
  AmbrixLinkServer* server() const { return server_.get(); }

 private:
  HelperModel(const Platform& platform, asio::any_io_executor mainLoop, std::shared_ptr<HelperAudio> audio,
              Options options);
  void start();
  void publish();
  void startServer();
  void listenerFailed(const std::string& address, const std::string& errorText);
  void refreshDisplaySummary();
  void refreshConnectedDevices();
  void rememberDevice(const std::string& model);
  void storeKnownDevices();
  void checkAccessibility();
  // Lets the replies just handed to the server reach the wire before the server closes.
  void letRepliesOut();

  // The server's handler and session callbacks.
  // The work of one request; it holds the model until it is done.
  static asio::awaitable<Reply> handle(std::shared_ptr<HelperModel> self, std::shared_ptr<LinkSession> session,
                                       Request request);
  void sessionStarted(const std::shared_ptr<LinkSession>& session);
  asio::awaitable<void> sessionEnded(std::shared_ptr<LinkSession> session);

  Platform platform_;
  asio::any_io_executor mainLoop_;
  std::shared_ptr<HelperAudio> audio_;
  Options options_;

  // Published.
  HelperSnapshot published_;
  std::vector<KnownDevice> knownDevices_;
  PairingKey pairingKey_;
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
  std::unique_ptr<SessionBook> book_;
  std::unique_ptr<RequestHandler> requests_;

  std::shared_ptr<RepliesInFlight> inFlight_ = std::make_shared<RepliesInFlight>();
  std::shared_ptr<AmbrixLinkServer> server_;
  std::vector<std::unique_ptr<asio::steady_timer>> timers_;
  bool cleanedUp_ = false;
};

}  // namespace ambrix
