/*
 * Ties the number of listeners on an audio server to one sound capture: the first listener starts
 * it, and samples then run from the capture through an encoder into the server's packets until the
 * count falls to zero. Reports from the server are posted to the main loop with the number of the
 * server that sent them, and a pending start carries the number of its capture, so late results of
 * a replaced server or capture are dropped. attach() must come first, since it supplies the key,
 * the hosts and the timers. The speakers are silenced only once a capture has really started, and
 * both stopCapture() and fail() bring them back.
 */
#include "AmbrixHelper/sound/HelperAudio.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>

#include "link/concurrency/RepeatingTimer.hpp"
#include "link/audio/AudioLinkServer.hpp"
#include "link/audio/AudioPacketEncoder.hpp"

namespace ambrix {

namespace {
constexpr std::int64_t channelCount = 2;
}

std::shared_ptr<HelperAudio> HelperAudio::make(const Platform& platform, asio::any_io_executor mainLoop,
                                               Options options) {
  // The constructor is private, so std::make_shared cannot call it; the object must still be owned
  // by a shared_ptr because weak_from_this() is used throughout.
  return std::shared_ptr<HelperAudio>(new HelperAudio(platform, std::move(mainLoop), options));
}

HelperAudio::HelperAudio(const Platform& platform, asio::any_io_executor mainLoop, Options options)
    : platform_(platform),
      mainLoop_(std::move(mainLoop)),
      options_(options),
      speakerMute_(*platform.audioHardware, *platform.userDefaults, *platform.applicationSupport,
                   *platform.systemLog),
      hasPermission_(platform.screenCapture->preflightAccess()) {}

HelperAudio::~HelperAudio() {
  // Whatever the owner forgot: the speakers must not stay silenced.
  speakerMute_.restore();
}

void HelperAudio::publish() {
  if (onChange) onChange();
}

void HelperAudio::setState(State state) {
  state_ = std::move(state);
  publish();
}

void HelperAudio::attach(const PairingKey& key, HostsProvider hosts) {
  if (attached_) return;
  attached_ = true;
  hosts_ = std::move(hosts);
  // This has to happen before a capture can silence the speakers again: mute() would take the
  // silenced values for the original ones and overwrite the leftover record.
  speakerMute_.restoreLeftovers();
  key_ = key;
  startServer(key);
  listenerTimer_ = std::make_unique<asio::steady_timer>(mainLoop_);
  permissionTimer_ = std::make_unique<asio::steady_timer>(mainLoop_);
  repeatEvery(*listenerTimer_, durationOfSeconds(options_.listenerRefreshInterval), weak_from_this(), &HelperAudio::refreshListeners);
  repeatEvery(*permissionTimer_, durationOfSeconds(options_.permissionCheckInterval), weak_from_this(), &HelperAudio::checkPermission);
}

void HelperAudio::pairingKeyChanged(const PairingKey& key) {
  // Without a key the controller is not following one: never attached, or detached since.
  if (!key_ || *key_ == key) return;
  key_ = key;
  startServer(key);
}

void HelperAudio::detach() {
  listenerTimer_.reset();
  permissionTimer_.reset();
  key_.reset();
  // The server goes before stopCapture(), so listener counts already posted to the main loop find
  // no server and cannot start a new capture.
  if (server_) {
    server_->stop();
    server_.reset();
  }
  stopCapture();
}

// Replaces the server. The capture is stopped while the old server is still in place, so that one
// is told that the format is gone; it is then stopped before the new one listens, because both are
// given the same port.
void HelperAudio::startServer(const PairingKey& key) {
  stopCapture();
  setState({});
  if (server_) server_->stop();

  auto server = std::make_shared<AudioLinkServer>(key, options_.port, durationOfSeconds(options_.idleTimeout),
                                                  durationOfSeconds(options_.maxQueuedDuration));
  // Each server gets its own number. When server 2 has replaced server 1, a count still posted by
  // server 1 carries 1, differs from serverGeneration_ and is ignored.
  const std::uint64_t generation = ++serverGeneration_;
  std::weak_ptr<HelperAudio> weak = weak_from_this();
  // The executor is copied into the callback so that posting touches no member from the server's
  // side; the weak pointer is locked only on the main loop.
  server->onListenersChanged = [weak, generation, mainLoop = mainLoop_](std::int64_t count) {
    asio::post(mainLoop, [weak, generation, count] {
      if (auto self = weak.lock()) self->listenersChanged(count, generation);
    });
  };
  server->onListenerError = [weak, generation, mainLoop = mainLoop_](const std::string& host,
                                                                     const NetworkError& error) {
    // The text is built before posting because host and error are references that need not outlive
    // this call.
    std::string problem = "Cannot listen for sound on " + host + ": " + error.what();
    asio::post(mainLoop, [weak, generation, problem = std::move(problem)] {
      auto self = weak.lock();
      if (!self || self->serverGeneration_ != generation) return;
      self->listenerProblem_ = problem;
      self->publish();
    });
  };
  server_ = server;
  // Count and problem described the previous server, so they are cleared before the new one
  // listens and can report its own.
  listeners_ = 0;
  listenerProblem_.reset();
  publish();
  server_->listen(hosts_ ? hosts_() : std::vector<std::string>{"127.0.0.1"});
}

// Asks for the hosts anew on each turn, so an address that has appeared since is passed to the
// running server. The old problem is cleared first; new reports are posted and therefore arrive
// after the clearing.
void HelperAudio::refreshListeners() {
  listenerProblem_.reset();
  publish();
  if (server_) server_->listen(hosts_ ? hosts_() : std::vector<std::string>{"127.0.0.1"});
}

void HelperAudio::checkPermission() {
  const bool granted = platform_.screenCapture->preflightAccess();
  if (granted == hasPermission_) return;
  hasPermission_ = granted;
  publish();
  // Listeners that came while the permission was missing are served now, without having to
  // reconnect. A lost permission is only published here; a running capture is left alone.
  if (granted && listeners_ > 0 && !capture_) startCapture();
}

void HelperAudio::listenersChanged(std::int64_t count, std::uint64_t serverGeneration) {
  if (serverGeneration != serverGeneration_ || !server_) return;
  listeners_ = count;
  publish();
  if (count == 0) {
    stopCapture();
    setState({});
    server_->setStatus(AudioServerStatus::State::starting);
    return;
  }
  // While the permission is missing, further listeners do not bring up the request again;
  // checkPermission() starts the capture after the grant. A failed state does not block: if the
  // count goes from 1 to 2 after a failure, the capture is tried again.
  if (!capture_ && state_.kind != State::Case::needsPermission) startCapture();
}

void HelperAudio::needPermission() {
  // With the flag false, checkPermission() sees a later grant as a change, which is what starts
  // the capture.
  hasPermission_ = false;
  setState({State::Case::needsPermission, {}});
  if (server_) server_->setStatus(AudioServerStatus::State::needsPermission, std::string(permissionMessage));
  if (showPermissionWindow) showPermissionWindow();
  else
    platform_.systemLog->write(std::string("Ambrix Helper: ") + permissionWindowTitle + ": " + permissionMessage);
}

void HelperAudio::startCapture() {
  if (!server_ || capture_) return;
  if (!platform_.screenCapture->preflightAccess()) {
    needPermission();
    return;
  }
  hasPermission_ = true;

  std::shared_ptr<AudioPacketEncoder> encoder;
  const auto common = server_->commonCodecs();
  if (std::find(common.begin(), common.end(), AudioWireCodec::aacELD) != common.end()) {
    try {
      encoder = std::make_shared<AudioPacketEncoder>(AudioWireCodec::aacELD, channelCount, 480, 96000, 48000);
    } catch (const std::exception&) {
      // Falls back to PCM16 below.
    }
  }
  // Reached when the listeners do not share AAC-ELD or its encoder could not be built. If this one
  // throws too, no capture exists yet and the attempt ends as failed.
  if (!encoder) {
    try {
      encoder = std::make_shared<AudioPacketEncoder>(AudioWireCodec::pcm16, channelCount, 240, 96000, 24000);
    } catch (const std::exception& error) {
      fail(std::string("Could not set up sound coding: ") + error.what());
      return;
    }
  }

  // The capture takes its sample rate from the chosen encoder, so the two agree whichever codec
  // won.
  auto capture = std::make_shared<SystemAudioCapture>(*platform_.screenCapture, *platform_.displayServices,
                                                      static_cast<int>(channelCount),
                                                      encoder->format().sampleRate, mainLoop_);
  // The handler owns the encoder but not the server: a capture still winding down must not keep a
  // replaced server alive, and its packets are then dropped.
  std::weak_ptr<AudioLinkServer> weakServer = server_;
  capture->onSamples = [encoder, weakServer](std::span<const float> samples) {
    auto packets = encoder->encode(samples);
    auto server = weakServer.lock();
    if (!server) return;
    for (auto& packet : packets) server->send(packet.sequence, packet.sampleTime, std::move(packet.payload));
  };
  std::weak_ptr<HelperAudio> weak = weak_from_this();
  // The capture stores this handler, so a strong pointer to itself would never let it be freed.
  // Once locked, it keeps the capture alive while its own handler clears capture_.
  std::weak_ptr<SystemAudioCapture> weakCapture = capture;
  capture->onStop = [weak, weakCapture](std::optional<ScreenCaptureError> error) {
    auto self = weak.lock();
    auto stopped = weakCapture.lock();
    if (!self || !stopped || self->capture_ != stopped) return;
    self->capture_.reset();
    self->fail(error ? std::string("macOS stopped the sound capture: ") + error->what()
                     : std::string("macOS stopped the sound capture."));
  };

  // Set before the start is awaited, so a second startCapture() returns early and a stopCapture()
  // in the meantime can take the capture and outdate its number.
  capture_ = capture;
  const std::int64_t generation = ++captureGeneration_;
  setState({State::Case::starting, {}});
  server_->setStatus(AudioServerStatus::State::starting);
  server_->setFormat(encoder->format());

  asio::co_spawn(
      mainLoop_,
      [weak, capture, generation]() -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
          co_await capture->start();
        } catch (...) {
          failure = std::current_exception();
        }
        auto self = weak.lock();
        if (!self) co_return;
        if (!failure) {
          if (self->captureGeneration_ == generation) {
            self->setState({State::Case::streaming, {}});
            if (self->server_) self->server_->setStatus(AudioServerStatus::State::streaming);
            // Silencing waits for a successful start, so a failed one leaves the speakers alone.
            self->speakerMute_.mute();
          } else {
            // stopCapture() ran while the start was pending. Its stop() may have found no stream,
            // since the capture stores that only at the end of start(), so the stream that now
            // runs is stopped here.
            try {
              co_await capture->stop();
            } catch (...) {
            }
          }
          co_return;
        }
        if (self->captureGeneration_ != generation) co_return;
        self->capture_.reset();
        // Asking again tells a missing permission, which needs the guide, from other failures,
        // which are reported with their text.
        if (self->platform_.screenCapture->preflightAccess()) {
          std::string text;
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& error) {
            text = error.what();
          } catch (...) {
            text = "unknown error";
          }
          self->fail("Could not capture the Mac’s sound: " + text);
        } else {
          self->needPermission();
        }
      },
      asio::detached);
}

// Restores the speakers at once and lets the capture stop in the background. Raising the number
// outdates a pending start; moving capture_ out leaves it empty, so a new capture may begin before
// the old one has ended, which its coroutine keeps alive until then.
void HelperAudio::stopCapture() {
  speakerMute_.restore();
  ++captureGeneration_;
  if (server_) server_->setFormat(std::nullopt);
  if (auto capture = std::move(capture_)) {
    asio::co_spawn(
        mainLoop_,
        [capture]() -> asio::awaitable<void> {
          try {
            co_await capture->stop();
          } catch (...) {
          }
        },
        asio::detached);
  }
}

// Leaves capture_ alone: callers that had a capture reset it first, so that the next change of
// listeners can start another.
void HelperAudio::fail(const std::string& message) {
  speakerMute_.restore();
  setState(State::failed(message));
  if (server_) server_->setStatus(AudioServerStatus::State::failed, message);
  platform_.systemLog->write("Ambrix Helper: " + message);
}

std::optional<std::uint16_t> HelperAudio::port(const std::string& host) const {
  if (!server_) return std::nullopt;
  return server_->portFor(host);
}

}  // namespace ambrix
