/*
 * Keeps one audio connection at a time, from the connection attempt through keep-alive to its end.
 * A connect creates an Attempt, which is settled once; on success its connection is set up with
 * callbacks, the hello, a repeating timer and then the receive loop. Arriving frames are passed to
 * the owner's callbacks and restart the silence count. State is changed only on the queue after
 * construction, so there are no locks: connecting posts to it, while disconnecting and destruction
 * wait for it.
 */
#include "link/audio/AudioLinkClient.hpp"

#include "link/audio/AudioWire.hpp"
#include "link/transport/Connection.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/NetworkError.hpp"

#include <stdexcept>
#include <utility>

namespace ambrix {
// One call of `connect`, settled by whichever comes first: ready, failure, or the time limit.
struct AudioLinkClient::Attempt {
  std::shared_ptr<AudioConnection> connection;
  std::unique_ptr<asio::steady_timer> timer;
  std::function<void(std::exception_ptr)> completion;
  // Set first in settle, so that a late timer or state change cannot complete the same call twice.
  bool settled = false;
};

// The hello is encoded once here, and the same bytes open every connection set up later.
AudioLinkClient::AudioLinkClient(std::string host, std::uint16_t port, PairingKey key,
                                 AudioHello hello, Duration silenceTimeout, Timing timing)
    : host_(std::move(host)),
      port_(port),
      key_(key),
      hello_(AudioWire::encode(AudioFrame(std::move(hello)))),
      silenceTimeout_(silenceTimeout),
      keepAliveInterval_(timing.keepAliveInterval),
      reachTimeout_(timing.reachTimeout) {
  if (silenceTimeout_ < Duration::zero()) {
    throw std::invalid_argument("audio link client silence timeout must be a non-negative duration");
  }
  // Zero would make each tick due again at once, since the next expiry is the last one plus this
  // interval.
  if (keepAliveInterval_ <= Duration::zero()) {
    throw std::invalid_argument("audio link client keep-alive interval must be positive");
  }
}

// The callbacks go first so that closing cannot call into the owner. A pending connect still gets
// its completion, with the closed error, before this returns.
AudioLinkClient::~AudioLinkClient() {
  queue_.sync([this] {
    onStatus = nullptr;
    onFormat = nullptr;
    onPacket = nullptr;
    onDisconnect = nullptr;
    if (attempt_) settle(attempt_, std::make_exception_ptr(AudioLinkClientError::closed()));
    closeQuietly();
    // Nothing may run on the queue once this returns: the members it would touch go next.
    queue_.context().stop();
  });
}

// ---- connecting ----

void AudioLinkClient::startConnect(Duration timeout,
                                   std::function<void(std::exception_ptr)> completion) {
  queue_.post([this, timeout, completion = std::move(completion)]() mutable {
    connectOnQueue(timeout, std::move(completion));
  });
}

void AudioLinkClient::connectOnQueue(Duration timeout,
                                     std::function<void(std::exception_ptr)> completion) {
  // A new connect replaces whatever is there: a pending attempt completes with the closed error,
  // and an established connection ends without onDisconnect.
  if (attempt_) settle(attempt_, std::make_exception_ptr(AudioLinkClientError::closed()));
  closeQuietly();

  auto parameters = linkParameters(key_);
  parameters.serviceClass = ServiceClass::interactiveVoice;
  parameters.connectTimeout = reachTimeout_;
  auto connection = Connection::create(host_, port_, parameters);
  auto attempt = std::make_shared<Attempt>();
  attempt->connection = std::make_shared<AudioConnection>(connection);
  attempt->completion = std::move(completion);
  // A negative limit is as good as none left.
  attempt->timer = std::make_unique<asio::steady_timer>(queue_.context(), timeout);
  attempt_ = attempt;

  // The attempt owns the connection, which holds this handler; strong captures would form a cycle
  // and keep them all alive.
  std::weak_ptr<Attempt> weakAttempt = attempt;
  std::weak_ptr<AudioConnection> weakConnection = attempt->connection;
  connection->setStateHandler([this, weakAttempt, weakConnection](Connection::State state,
                                                                  std::error_code error) {
    if (auto pending = weakAttempt.lock(); pending && !pending->settled) {
      switch (state) {
        case Connection::State::ready:
          settle(pending, nullptr);
          break;
        case Connection::State::failed:
          settle(pending, std::make_exception_ptr(AudioLinkClientError::connectionFailed(error)));
          break;
        case Connection::State::cancelled:
          settle(pending, std::make_exception_ptr(AudioLinkClientError::closed()));
          break;
        default:
          break;
      }
      return;
    }
    // Once the attempt is settled, the same handler serves the running connection and turns later
    // network states into its close.
    auto established = weakConnection.lock();
    if (!established) return;
    if (state == Connection::State::failed) {
      established->close(std::make_exception_ptr(NetworkError(error)));
    } else if (state == Connection::State::cancelled) {
      established->close();
    }
  });
  connection->start(queue_);
  attempt->timer->async_wait([this, weakAttempt](std::error_code error) {
    auto pending = weakAttempt.lock();
    // The settled check covers an expiry that was already queued when settle cancelled the timer.
    if (error || !pending || pending->settled) return;
    settle(pending, std::make_exception_ptr(AudioLinkClientError::connectionFailed("timed out")));
  });
}

// The attempt is taken by value because callers pass attempt_ itself, which is reset below while
// the attempt is still needed.
void AudioLinkClient::settle(std::shared_ptr<Attempt> attempt, std::exception_ptr error) {
  if (attempt->settled) return;
  attempt->settled = true;
  attempt->timer->cancel();
  if (attempt_ == attempt) attempt_.reset();
  if (error) {
    // Detached before closing, so the cancellation does not come back through the state handler.
    attempt->connection->connection().setStateHandler({});
    attempt->connection->close();
  } else {
    setUp(attempt->connection);
  }
  auto completion = std::move(attempt->completion);
  if (completion) completion(std::move(error));
}

void AudioLinkClient::setUp(std::shared_ptr<AudioConnection> connection) {
  connection_ = connection;
  // Silence is counted from here until the first frame arrives.
  lastHeard_ = Clock::now();
  connection->onFrame = [this](const AudioFrame& frame) { frameReceived(frame); };
  connection->onClose = [this, weak = std::weak_ptr(connection)](std::exception_ptr error) {
    if (auto closing = weak.lock()) connectionClosed(closing, std::move(error));
  };
  connection->sendEncoded(hello_);
  timer_ = std::make_unique<asio::steady_timer>(queue_.context(), keepAliveInterval_);
  ++timerGeneration_;
  scheduleTick();
  // Last: the helper's end may already be waiting, and is then taken here, closing what was
  // just set up (the timer too).
  connection->startReceiving();
}

// ---- running ----

void AudioLinkClient::frameReceived(const AudioFrame& frame) {
  // Every frame counts as a sign of life, including a ping, which has no callback.
  lastHeard_ = Clock::now();
  if (const auto* format = frame.format()) {
    if (onFormat) onFormat(*format);
  } else if (const auto* packet = frame.packet()) {
    if (onPacket) onPacket(*packet);
  } else if (const auto* status = frame.status()) {
    if (onStatus) onStatus(*status);
  }
}

void AudioLinkClient::scheduleTick() {
  timer_->async_wait([this, generation = timerGeneration_](std::error_code error) {
    // A tick already queued when its timer was cancelled must not run.
    if (error || generation != timerGeneration_ || !timer_) return;
    tick();
    // The tick may have closed the connection, which resets timer_; going on would use a null
    // timer.
    if (generation != timerGeneration_ || !timer_) return;
    // Counted from the previous expiry, so lateness does not add up: with a 2 s interval, a tick
    // due at 4 s that runs at 4.3 s is still followed by one at 6 s.
    timer_->expires_at(timer_->expiry() + keepAliveInterval_);
    scheduleTick();
  });
}

void AudioLinkClient::tick() {
  if (!connection_) return;
  // Checked only on ticks, so silence is noticed up to about one interval late. With a 2 s
  // interval, a 5 s timeout and the last frame at 0.5 s, the tick at 4 s sees 3.5 s and pings; the
  // one at 6 s sees 5.5 s and closes.
  if (Clock::now() - lastHeard_ > silenceTimeout_) {
    connection_->close(std::make_exception_ptr(AudioLinkClientError::silent()));
  } else {
    connection_->send(AudioFrame::ping());
  }
}

void AudioLinkClient::cancelTimer() {
  ++timerGeneration_;
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
}

void AudioLinkClient::connectionClosed(const std::shared_ptr<AudioConnection>& connection,
                                       std::exception_ptr error) {
  // A connection that has since been replaced must not tear down its successor.
  if (connection != connection_) return;
  cancelTimer();
  connection_.reset();
  // Called last, when the timer and connection are already cleared, so the handler sees a
  // disconnected client.
  if (!closedByUser_ && onDisconnect) onDisconnect(std::move(error));
}

void AudioLinkClient::closeQuietly() {
  cancelTimer();
  if (!connection_) return;
  auto connection = std::move(connection_);
  connection_.reset();
  // Without its onClose the connection ends without reaching connectionClosed, so onDisconnect
  // stays silent.
  connection->onClose = nullptr;
  connection->close();
}

// ---- disconnecting ----

void AudioLinkClient::disconnect() {
  queue_.sync([this] {
    // Set before closing, because connectionClosed reads it to decide whether to report the end.
    closedByUser_ = true;
    cancelTimer();
    if (attempt_) settle(attempt_, std::make_exception_ptr(AudioLinkClientError::closed()));
    if (connection_) connection_->close();
    connection_.reset();
  });
}

// False while an attempt is still pending, since connection_ is set only when one succeeds.
bool AudioLinkClient::isConnected() {
  return queue_.sync([this] { return connection_ != nullptr; });
}

}  // namespace ambrix
