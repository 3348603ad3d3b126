#pragma once
// The helper's audio controller: it runs the audio-link server with the current pairing key,
// captures and codes the computer's sound only while at least one device listens, silences
// the computer's speakers while sound streams, asks for the screen-recording permission when
// it is missing, and publishes its state for the interface. Everything here lives on the main
// loop; the server and the capture call back from their own queues and are handed over.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/sound/MacSpeakerMute.hpp"
#include "AmbrixHelper/sound/SystemAudioCapture.hpp"
#include "AmbrixHelper/platform/Platform.hpp"
#include "link/audio/AudioFrame.hpp"
#include "link/pairing/PairingKey.hpp"

namespace ambrix {

class AudioLinkServer;

class HelperAudio : public std::enable_shared_from_this<HelperAudio> {
 public:
  struct State {
    enum class Case { idle, starting, streaming, needsPermission, failed };
    Case kind = Case::idle;
    std::string message;  // only for failed

    static State failed(std::string message) { return {Case::failed, std::move(message)}; }
    friend bool operator==(const State& a, const State& b) {
      return a.kind == b.kind && (a.kind != Case::failed || a.message == b.message);
    }
  };

  struct Options {
    std::uint16_t port = 5961;
    double idleTimeout = 20.0;
    double maxQueuedDuration = 0.3;
    double listenerRefreshInterval = 15.0;
    double permissionCheckInterval = 2.0;
  };

  static constexpr const char* permissionMessage =
      "Allow Screen Recording for Ambrix Helper on the Mac. The Mac shows how.";
  static constexpr const char* permissionWindowTitle = "Allow Mac Sound";

  // The addresses to listen on: "127.0.0.1", then the Tailscale address when there is one.
  using HostsProvider = std::function<std::vector<std::string>()>;

  static std::shared_ptr<HelperAudio> make(const Platform& platform, asio::any_io_executor mainLoop,
                                           Options options);
  static std::shared_ptr<HelperAudio> make(const Platform& platform, asio::any_io_executor mainLoop) {
    return make(platform, std::move(mainLoop), Options{});
  }
  ~HelperAudio();
  HelperAudio(const HelperAudio&) = delete;
  HelperAudio& operator=(const HelperAudio&) = delete;

  // Published values.
  const State& state() const { return state_; }
  std::int64_t listeners() const { return listeners_; }
  bool hasPermission() const { return hasPermission_; }
  const std::optional<std::string>& listenerProblem() const { return listenerProblem_; }
  // Called on the main loop whenever a published value is assigned.
  std::function<void()> onChange;
  // Brings the permission guide "Allow Mac Sound" to the front; without one the request is
  // logged.
  std::function<void()> showPermissionWindow;

  // Puts back speakers an earlier run left silenced, starts the server with `key`, listens on
  // the given hosts and starts the two timers. A second call does nothing.
  void attach(const PairingKey& key, HostsProvider hosts);
  // The pairing key changed: a new server with the new key (a key equal to the current one is
  // ignored, and so is every key before attach and after detach).
  void pairingKeyChanged(const PairingKey& key);
  // Stops the timers, the server and the capture; the speakers come back.
  void detach();

  // The running server's port on `host`, if it listens there (for tests and the device tools).
  std::optional<std::uint16_t> port(const std::string& host) const;
  MacSpeakerMute& speakerMute() { return speakerMute_; }

  // The work of the timers, public so that tests can run it at once.
  void refreshListeners();
  void checkPermission();

 private:
  HelperAudio(const Platform& platform, asio::any_io_executor mainLoop, Options options);

  void startServer(const PairingKey& key);
  void listenersChanged(std::int64_t count, std::uint64_t serverGeneration);
  void startCapture();
  void stopCapture();
  void fail(const std::string& message);
  void needPermission();
  void setState(State state);
  void publish();

  Platform platform_;
  asio::any_io_executor mainLoop_;
  Options options_;
  MacSpeakerMute speakerMute_;

  State state_;
  std::int64_t listeners_ = 0;
  bool hasPermission_ = false;
  std::optional<std::string> listenerProblem_;

  std::shared_ptr<AudioLinkServer> server_;
  std::uint64_t serverGeneration_ = 0;
  std::optional<PairingKey> key_;
  HostsProvider hosts_;
  std::shared_ptr<SystemAudioCapture> capture_;
  std::int64_t captureGeneration_ = 0;
  std::unique_ptr<asio::steady_timer> listenerTimer_;
  std::unique_ptr<asio::steady_timer> permissionTimer_;
  bool attached_ = false;
};

}  // namespace ambrix
