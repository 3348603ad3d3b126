#pragma once
// The device's end of the audio link: connects to the helper's audio port over TLS with the
// pairing key, says hello, and hands the status, format and packets it receives to the app. It
// pings the helper each keep-alive interval and gives the connection up when nothing was heard
// for longer than the silence timeout.
//
// Its state and every callback live on its own serial queue "AudioLinkClient". Set the callbacks
// before `connect`. `disconnect` waits for the queue and must not be called from a callback.

#include "link/audio/AudioConnection.hpp"
#include "link/audio/AudioFrame.hpp"
#include "link/audio/AudioLinkClientError.hpp"
#include "link/pairing/PairingKey.hpp"
#include "link/concurrency/Completion.hpp"
#include "link/concurrency/Duration.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrix {

// The audio client's fixed timing; tests shorten it.
struct AudioLinkClientTiming {
  // A ping goes out this often while connected.
  Duration keepAliveInterval = std::chrono::seconds(5);
  // The longest the name lookup and TCP connect may take within `connect`'s own time limit.
  Duration reachTimeout = std::chrono::seconds(10);
};

class AudioLinkClient {
 public:
  using Timing = AudioLinkClientTiming;

  // Throws AudioJsonError for a hello that cannot be written (a device model that is not
  // UTF-8), std::invalid_argument for a negative silence timeout or a keep-alive interval that
  // is not positive.
  AudioLinkClient(std::string host, std::uint16_t port, PairingKey key, AudioHello hello,
                  Duration silenceTimeout, Timing timing = {});
  AudioLinkClient(const AudioLinkClient&) = delete;
  AudioLinkClient& operator=(const AudioLinkClient&) = delete;
  // Ends any connection without calling `onDisconnect`; a connect still in progress completes
  // with `closed`.
  ~AudioLinkClient();

  std::function<void(const AudioServerStatus& status)> onStatus;
  std::function<void(const AudioStreamFormat& format)> onFormat;
  std::function<void(const AudioPacket& packet)> onPacket;
  // The connection ended without `disconnect()`. The error is null for an orderly close by the
  // helper, AudioLinkClientError::silent, an AudioWireError or AudioJsonError for a bad frame, or
  // a NetworkError.
  std::function<void(std::exception_ptr error)> onDisconnect;

  // Connects and sends the hello; completes once the hello is sent, or with an
  // AudioLinkClientError: `connectionFailed` (its reason "timed out" when `timeout` passed
  // first) or `closed`. A connection that exists already is closed first, without a callback.
  // Takes a completion token (Completion.hpp); signature void(std::exception_ptr).
  template <class Token = asio::use_future_t<>>
  auto connect(Duration timeout, Token&& token = {}) {
    return initiateOn<void(std::exception_ptr)>(
        queue_.executor(), std::forward<Token>(token),
        [this, timeout](std::function<void(std::exception_ptr)> done) {
          startConnect(timeout, std::move(done));
        });
  }

  // Ends the connection without calling `onDisconnect`, now and for every later connection.
  void disconnect();

  bool isConnected();
  EventQueue& queue() { return queue_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Attempt;

  void startConnect(Duration timeout, std::function<void(std::exception_ptr)> completion);
  void connectOnQueue(Duration timeout, std::function<void(std::exception_ptr)> completion);
  void settle(std::shared_ptr<Attempt> attempt, std::exception_ptr error);
  void setUp(std::shared_ptr<AudioConnection> connection);
  void frameReceived(const AudioFrame& frame);
  void connectionClosed(const std::shared_ptr<AudioConnection>& connection,
                        std::exception_ptr error);
  void scheduleTick();
  void tick();
  void cancelTimer();
  void closeQuietly();

  SerialQueue queue_{"AudioLinkClient"};

  const std::string host_;
  const std::uint16_t port_;
  const PairingKey key_;
  // Encoded once, so that a hello JSON cannot hold fails at construction, not after connecting.
  const std::vector<std::uint8_t> hello_;
  const Duration silenceTimeout_;
  const Duration keepAliveInterval_;
  const Duration reachTimeout_;

  std::shared_ptr<Attempt> attempt_;
  std::shared_ptr<AudioConnection> connection_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::uint64_t timerGeneration_ = 0;
  Clock::time_point lastHeard_;
  bool closedByUser_ = false;

  // Lets a test see whether the keep-alive timer runs; nothing else touches it.
  friend struct AudioLinkClientTestAccess;
};

}  // namespace ambrix
