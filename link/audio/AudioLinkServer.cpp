#include "link/audio/AudioLinkServer.hpp"

#include "link/audio/AudioWire.hpp"
#include "link/audio/AudioWireError.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/ListenerSet.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

namespace ambrix {
namespace {

Duration checked(Duration value, const char* name) {
  if (value < Duration::zero()) {
    throw std::invalid_argument(std::string("audio link server ") + name +
                                " must be a non-negative duration");
  }
  return value;
}

// Sends below this many unsent bytes are never held back, however short the allowed delay.
constexpr std::int64_t minimumQueueLimit = 4096;

}  // namespace

AudioLinkServer::AudioLinkServer(PairingKey key, std::uint16_t port, Duration idleTimeout,
                                 Duration maxQueuedDuration, Timing timing)
    : key_(key),
      port_(port),
      idleTimeout_(checked(idleTimeout, "idle timeout")),
      maxQueuedDuration_(checked(maxQueuedDuration, "queued duration")),
      pingInterval_(timing.pingInterval) {
  if (pingInterval_ <= Duration::zero()) {
    throw std::invalid_argument("audio link server ping interval must be positive");
  }
  auto parameters = linkParameters(key_);
  parameters.requiredLocalPort = port_;
  parameters.serviceClass = ServiceClass::interactiveVoice;
  // The set's handlers run on the queue, which stops before the rest of the server goes.
  listeners_ = std::make_unique<ListenerSet>(
      queue_, std::move(parameters),
      [this](std::shared_ptr<Connection> connection) { accept(std::move(connection)); },
      [this](const std::string& address, const NetworkError& error) {
        if (onListenerError) onListenerError(address, error);
      });
}

AudioLinkServer::~AudioLinkServer() {
  queue_.sync([this] {
    onListenersChanged = nullptr;
    onDeviceHello = nullptr;
    onListenerError = nullptr;
    listeners_.reset();
    cancelPingTimer();
    closeAll();
    // Nothing may run on the queue once this returns: the members it would touch go next.
    queue_.context().stop();
  });
}

// ---- listening ----

void AudioLinkServer::listen(const std::vector<std::string>& addresses) {
  queue_.sync([&] {
    listeners_->listen(addresses);
    startPingTimer();
  });
}

std::optional<std::uint16_t> AudioLinkServer::portFor(const std::string& address) {
  return queue_.sync([&] { return listeners_->portFor(address); });
}

// ---- connections ----

void AudioLinkServer::accept(std::shared_ptr<Connection> connection) {
  const ConnectionID id = nextID_++;
  auto audio = std::make_shared<AudioConnection>(connection);
  audio->onFrame = [this, id](const AudioFrame& frame) { frameFrom(id, frame); };
  audio->onClose = [this, id](std::exception_ptr) { closedConnection(id); };
  pending_[id] = Client{audio, std::nullopt, Clock::now(), 0};
  connection->setStateHandler([this, id](Connection::State state, std::error_code error) {
    connectionState(id, state, error);
  });
  connection->start(queue_);
}

void AudioLinkServer::connectionState(ConnectionID id, Connection::State state,
                                      std::error_code error) {
  std::shared_ptr<AudioConnection> audio;
  if (auto it = pending_.find(id); it != pending_.end()) {
    audio = it->second.connection;
  } else if (auto client = clients_.find(id); client != clients_.end()) {
    audio = client->second.connection;
  }
  if (!audio) return;

  switch (state) {
    case Connection::State::ready:
      if (auto it = pending_.find(id); it != pending_.end() && !clients_.count(id)) {
        clients_[id] = std::move(it->second);
        pending_.erase(it);
        audio->startReceiving();
      }
      break;
    case Connection::State::failed:
      audio->close(std::make_exception_ptr(NetworkError(error)));
      break;
    case Connection::State::cancelled:
      audio->close();
      break;
    default:
      break;
  }
}

void AudioLinkServer::frameFrom(ConnectionID id, const AudioFrame& frame) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  client.lastHeard = Clock::now();

  if (const AudioHello* hello = frame.hello()) {
    if (client.hello) return;
    if (hello->version != AudioWire::version) {
      client.connection->send(AudioServerStatus{
          AudioServerStatus::State::failed,
          "Ambrix Helper speaks audio version " + std::to_string(AudioWire::version) +
              "; update the helper or the app."});
      return;
    }
    client.hello = *hello;
    auto connection = client.connection;
    connection->send(status_);
    if (format_) connection->send(*format_);
    // A send that fails closes the connection and may have removed the client.
    if (connection->closed()) return;
    if (onDeviceHello) onDeviceHello(*hello);
    if (onListenersChanged) onListenersChanged(countListening());
  } else if (frame.isPing()) {
    client.connection->send(AudioFrame::ping());
  }
}

void AudioLinkServer::closedConnection(ConnectionID id) {
  pending_.erase(id);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  const bool wasListening = it->second.hello.has_value();
  clients_.erase(it);
  if (wasListening && onListenersChanged) onListenersChanged(countListening());
}

void AudioLinkServer::closeAll() {
  std::vector<std::shared_ptr<AudioConnection>> all;
  for (auto& [id, client] : pending_) all.push_back(client.connection);
  for (auto& [id, client] : clients_) all.push_back(client.connection);
  for (auto& connection : all) connection->close();
}

void AudioLinkServer::stop() {
  queue_.sync([this] {
    listeners_->clear();
    cancelPingTimer();
  });
  queue_.sync([this] { closeAll(); });
}

// ---- pings ----

void AudioLinkServer::startPingTimer() {
  if (pingTimer_) return;
  pingTimer_ = std::make_unique<asio::steady_timer>(queue_.context());
  pingTimer_->expires_after(pingInterval_);
  schedulePing();
}

void AudioLinkServer::schedulePing() {
  pingTimer_->async_wait([this, generation = pingGeneration_](std::error_code error) {
    // A tick already queued when its timer was cancelled must not run.
    if (error || generation != pingGeneration_ || !pingTimer_) return;
    pingTick();
    pingTimer_->expires_at(pingTimer_->expiry() + pingInterval_);
    schedulePing();
  });
}

void AudioLinkServer::cancelPingTimer() {
  ++pingGeneration_;
  if (!pingTimer_) return;
  pingTimer_->cancel();
  pingTimer_.reset();
}

void AudioLinkServer::pingTick() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<AudioConnection>> idle, alive;
  for (auto& [id, client] : clients_) {
    if (client.connection->closed()) continue;
    (now - client.lastHeard > idleTimeout_ ? idle : alive).push_back(client.connection);
  }
  for (auto& connection : idle) connection->close(std::make_exception_ptr(AudioWireError::truncated()));
  if (alive.empty()) return;
  const auto ping = AudioWire::encode(AudioFrame::ping());
  for (auto& connection : alive) connection->sendEncoded(ping);
}

// ---- status, format and packets ----

std::int64_t AudioLinkServer::countListening() const {
  return std::count_if(clients_.begin(), clients_.end(),
                       [](const auto& entry) { return entry.second.hello.has_value(); });
}

std::vector<std::shared_ptr<AudioConnection>> AudioLinkServer::listeningConnections() const {
  std::vector<std::shared_ptr<AudioConnection>> listening;
  for (const auto& [id, client] : clients_) {
    if (client.hello) listening.push_back(client.connection);
  }
  return listening;
}

void AudioLinkServer::broadcast(const AudioFrame& frame) {
  for (auto& connection : listeningConnections()) connection->send(frame);
}

void AudioLinkServer::setStatus(AudioServerStatus::State state, std::optional<std::string> message) {
  queue_.post([this, status = AudioServerStatus{state, std::move(message)}]() mutable {
    if (status == status_) return;
    status_ = std::move(status);
    broadcast(status_);
  });
}

void AudioLinkServer::setFormat(std::optional<AudioStreamFormat> format) {
  queue_.post([this, format = std::move(format)]() mutable {
    format_ = std::move(format);
    if (format_) broadcast(*format_);
  });
}

void AudioLinkServer::send(std::uint32_t sequence, std::uint64_t sampleTime,
                           std::vector<std::uint8_t> payload) {
  queue_.post([this, packet = AudioPacket{sequence, sampleTime, std::move(payload)}]() mutable {
    sendOnQueue(std::move(packet));
  });
}

void AudioLinkServer::send(std::uint32_t sequence, std::uint64_t sampleTime,
                           std::span<const std::uint8_t> payload) {
  send(sequence, sampleTime, std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

std::int64_t AudioLinkServer::queueLimit(const AudioStreamFormat& format, std::size_t payloadLength,
                                        Duration maxQueuedDuration) {
  // Whole packets of `format` that fit in the duration. Computed as duration × rate ÷ frames, and
  // nudged up by far less than a packet, so that 0.3 s of 10 ms packets is 30, not 29.99….
  const double seconds = std::chrono::duration<double>(maxQueuedDuration).count();
  const double packets = seconds * format.sampleRate /
                         static_cast<double>(format.framesPerPacket);
  // A format without a positive packet duration gives no budget; the minimum limit still holds.
  const std::int64_t maxPackets =
      std::isfinite(packets) && packets > 0
          ? static_cast<std::int64_t>(std::min(std::floor(packets + 1e-9), 1e9))
          : 0;
  const auto frameLength =
      static_cast<std::int64_t>(payloadLength) + AudioWire::packetFrameOverhead;
  return std::max(frameLength * maxPackets, minimumQueueLimit);
}

void AudioLinkServer::sendOnQueue(AudioPacket packet) {
  if (!format_) return;
  const std::int64_t limit = queueLimit(*format_, packet.payload.size(), maxQueuedDuration_);

  std::vector<std::uint8_t> bytes;
  std::exception_ptr encodeError;
  try {
    bytes = AudioWire::encode(AudioFrame(std::move(packet)));
  } catch (...) {
    encodeError = std::current_exception();
  }

  std::vector<std::shared_ptr<AudioConnection>> receivers;
  for (auto& [id, client] : clients_) {
    if (!client.hello) continue;
    if (client.connection->unsentBytes() > limit) {
      ++client.droppedPackets;
      continue;
    }
    if (!client.connection->closed()) receivers.push_back(client.connection);
  }
  for (auto& connection : receivers) {
    if (encodeError) {
      connection->close(encodeError);
    } else {
      connection->sendEncoded(bytes);
    }
  }
}

// ---- queries ----

std::vector<AudioWireCodec> AudioLinkServer::commonCodecs() {
  return queue_.sync([this] {
    std::vector<AudioWireCodec> common(std::begin(allAudioWireCodecs), std::end(allAudioWireCodecs));
    for (const auto& [id, client] : clients_) {
      if (!client.hello) continue;
      const auto& offered = client.hello->codecs;
      std::erase_if(common, [&](AudioWireCodec codec) {
        return std::find(offered.begin(), offered.end(), codec) == offered.end();
      });
    }
    return common;
  });
}

std::int64_t AudioLinkServer::listenerCount() {
  return queue_.sync([this] { return countListening(); });
}

std::int64_t AudioLinkServer::droppedPackets() {
  return queue_.sync([this] {
    std::int64_t total = 0;
    for (const auto& [id, client] : clients_) total += client.droppedPackets;
    return total;
  });
}

}  // namespace ambrix
