#include "link/audio/AudioLinkServer.hpp"

#include "link/audio/AudioWire.hpp"
#include "link/audio/AudioWireError.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/ListenerSet.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>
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
  // As many as the control link's server uses: a few, fewer on a small machine.
  const std::size_t ioThreads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  // A sender that finds an I/O queue idle writes its share of a frame itself (see fanOutLocked).
  for (std::size_t i = 0; i < ioThreads; ++i) {
    io_.push_back(std::make_unique<SerialQueue>("AudioLinkIO", QueueRunner::ownThreadOrIdleCaller));
  }
  ioLoad_.assign(ioThreads, 0);
  listening_.assign(ioThreads, std::make_shared<const Devices>());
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
  });
  // Let the closes handed to the I/O threads run: then every connection is cancelled, holds
  // nothing of its thread's, and no callback of it refers to the server any more.
  for (auto& io : io_) io->sync([] {});
  // Nothing may run on the queue once this returns: the members it would touch go next. What
  // is still queued there, or on the I/O threads, goes with them without running.
  queue_.sync([this] { queue_.context().stop(); });
  io_.clear();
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
  const auto io = static_cast<std::size_t>(
      std::min_element(ioLoad_.begin(), ioLoad_.end()) - ioLoad_.begin());
  ++ioLoad_[io];
  auto device = std::make_shared<Device>(id, io, std::make_shared<AudioConnection>(connection));
  // These run on the connection's I/O thread and hand over to the queue, which outlives every
  // connection (see the destructor). A close forgets both.
  device->connection->onFrame = [this, id](const AudioFrame& frame) {
    queue_.post([this, id, frame] { frameFrom(id, frame); });
  };
  device->connection->onClose = [this, id](std::exception_ptr) {
    queue_.post([this, id] { forget(id); });
  };
  // Weakly: the device holds the connection, which holds this handler.
  std::weak_ptr<Device> weak = device;
  connection->setStateHandler([this, weak](Connection::State state, std::error_code error) {
    auto device = weak.lock();
    if (!device) return;
    auto& audio = *device->connection;
    switch (state) {
      case Connection::State::ready:
        // Posted before the first frame can be, so the queue knows the device by then.
        queue_.post([this, id = device->id] { connectionReady(id); });
        audio.startReceiving();
        break;
      case Connection::State::failed:
        audio.close(std::make_exception_ptr(NetworkError(error)));
        break;
      case Connection::State::cancelled:
        audio.close();
        break;
      default:
        break;
    }
  });
  pending_[id] = Client{device, std::nullopt, Clock::now()};
  connection->start(*io_[io]);
}

void AudioLinkServer::connectionReady(ConnectionID id) {
  auto it = pending_.find(id);
  if (it == pending_.end() || clients_.count(id)) return;
  clients_[id] = std::move(it->second);
  pending_.erase(it);
}

void AudioLinkServer::frameFrom(ConnectionID id, const AudioFrame& frame) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  client.lastHeard = Clock::now();

  if (const AudioHello* hello = frame.hello()) {
    if (client.hello) return;
    if (hello->version != AudioWire::version) {
      sendTo(client, AudioServerStatus{
                         AudioServerStatus::State::failed,
                         "Ambrix Helper speaks audio version " + std::to_string(AudioWire::version) +
                             "; update the helper or the app."});
      return;
    }
    if (!welcome(client)) return;
    client.hello = *hello;
    if (onDeviceHello) onDeviceHello(*hello);
    if (onListenersChanged) onListenersChanged(countListening());
  } else if (frame.isPing()) {
    sendTo(client, AudioFrame::ping());
  }
}

void AudioLinkServer::closeClient(ConnectionID id, std::exception_ptr error) {
  std::shared_ptr<Device> device;
  if (auto it = pending_.find(id); it != pending_.end()) device = it->second.device;
  if (auto it = clients_.find(id); it != clients_.end()) device = it->second.device;
  if (!device) return;
  forget(id);
  io_[device->io]->post([device, error] { device->connection->close(error); });
}

void AudioLinkServer::forget(ConnectionID id) {
  std::shared_ptr<Device> device;
  bool wasListening = false;
  if (auto it = pending_.find(id); it != pending_.end()) {
    device = it->second.device;
    pending_.erase(it);
  } else if (auto client = clients_.find(id); client != clients_.end()) {
    device = client->second.device;
    wasListening = client->second.hello.has_value();
    clients_.erase(client);
  }
  if (!device) return;
  --ioLoad_[device->io];
  if (!wasListening) return;
  stopListening(device);
  if (onListenersChanged) onListenersChanged(countListening());
}

void AudioLinkServer::closeAll() {
  std::vector<ConnectionID> all;
  for (const auto& [id, client] : pending_) all.push_back(id);
  for (const auto& [id, client] : clients_) all.push_back(id);
  for (ConnectionID id : all) closeClient(id, nullptr);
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
  pingTimer_ = std::make_unique<asio::steady_timer>(queue_.executor());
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
  const auto ping = AudioWire::encode(AudioFrame::ping());
  std::vector<ConnectionID> idle;
  for (const auto& [id, client] : clients_) {
    if (now - client.lastHeard > idleTimeout_) {
      idle.push_back(id);
      continue;
    }
    io_[client.device->io]->post([device = client.device, ping] { device->connection->sendEncoded(ping); });
  }
  for (ConnectionID id : idle) closeClient(id, std::make_exception_ptr(AudioWireError::truncated()));
}

// ---- status, format and packets ----

std::int64_t AudioLinkServer::countListening() const {
  return std::count_if(clients_.begin(), clients_.end(),
                       [](const auto& entry) { return entry.second.hello.has_value(); });
}

void AudioLinkServer::sendTo(const Client& client, const AudioFrame& frame) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = AudioWire::encode(frame);
  } catch (...) {
    closeClient(client.device->id, std::current_exception());
    return;
  }
  io_[client.device->io]->post([device = client.device, bytes = std::move(bytes)]() mutable {
    device->connection->sendEncoded(std::move(bytes));
  });
}

bool AudioLinkServer::welcome(const Client& client) {
  // A copy: closing the device below ends the client.
  const auto device = client.device;
  std::vector<std::vector<std::uint8_t>> frames;
  std::exception_ptr encodeError;
  {
    std::lock_guard lock(streamMutex_);
    try {
      frames.push_back(AudioWire::encode(status_));
      if (format_) frames.push_back(AudioWire::encode(*format_));
    } catch (...) {
      encodeError = std::current_exception();
    }
    if (!encodeError) {
      io_[device->io]->post([device, frames = std::move(frames)]() mutable {
        for (auto& bytes : frames) device->connection->sendEncoded(std::move(bytes));
      });
      auto listening = std::make_shared<Devices>(*listening_[device->io]);
      listening->push_back(device);
      listening_[device->io] = std::move(listening);
    }
  }
  if (encodeError) closeClient(device->id, encodeError);
  return !encodeError;
}

void AudioLinkServer::stopListening(const std::shared_ptr<Device>& device) {
  std::lock_guard lock(streamMutex_);
  auto listening = std::make_shared<Devices>(*listening_[device->io]);
  std::erase(*listening, device);
  listening_[device->io] = std::move(listening);
}

void AudioLinkServer::fanOutLocked(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                   std::exception_ptr encodeError, std::optional<std::int64_t> limit) {
  // The other I/O threads are handed their listeners first, so that they write meanwhile; the
  // last one's listeners are written by the caller itself when that queue is idle, which spares
  // its thread's wake-up (the whole cost for a single listener but for the write).
  std::optional<std::size_t> last;
  for (std::size_t io = 0; io < io_.size(); ++io) {
    if (!listening_[io]->empty()) last = io;
  }
  for (std::size_t io = 0; io < io_.size(); ++io) {
    if (listening_[io]->empty()) continue;
    auto write = [listening = listening_[io], bytes, encodeError, limit] {
      for (const auto& device : *listening) {
        auto& connection = *device->connection;
        if (limit && connection.unsentBytes() > *limit) {
          device->droppedPackets.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (connection.closed()) continue;
        if (encodeError) {
          connection.close(encodeError);
        } else {
          connection.sendEncoded(*bytes);
        }
      }
    };
    if (io == last) {
      io_[io]->dispatch(std::move(write));
    } else {
      io_[io]->post(std::move(write));
    }
  }
}

void AudioLinkServer::broadcastLocked(const AudioFrame& frame) {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::exception_ptr encodeError;
  try {
    bytes = std::make_shared<const std::vector<std::uint8_t>>(AudioWire::encode(frame));
  } catch (...) {
    encodeError = std::current_exception();
  }
  fanOutLocked(std::move(bytes), encodeError, std::nullopt);
}

void AudioLinkServer::setStatus(AudioServerStatus::State state, std::optional<std::string> message) {
  AudioServerStatus status{state, std::move(message)};
  std::lock_guard lock(streamMutex_);
  if (status == status_) return;
  status_ = std::move(status);
  broadcastLocked(status_);
}

void AudioLinkServer::setFormat(std::optional<AudioStreamFormat> format) {
  std::lock_guard lock(streamMutex_);
  format_ = std::move(format);
  if (format_) broadcastLocked(*format_);
}

void AudioLinkServer::send(std::uint32_t sequence, std::uint64_t sampleTime,
                           std::vector<std::uint8_t> payload) {
  const std::size_t length = payload.size();
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::exception_ptr encodeError;
  try {
    bytes = std::make_shared<const std::vector<std::uint8_t>>(
        AudioWire::encode(AudioFrame(AudioPacket{sequence, sampleTime, std::move(payload)})));
  } catch (...) {
    encodeError = std::current_exception();
  }
  std::lock_guard lock(streamMutex_);
  if (!format_) return;
  fanOutLocked(std::move(bytes), encodeError, queueLimit(*format_, length, maxQueuedDuration_));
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
    for (const auto& [id, client] : clients_) {
      total += client.device->droppedPackets.load(std::memory_order_relaxed);
    }
    return total;
  });
}

}  // namespace ambrix
