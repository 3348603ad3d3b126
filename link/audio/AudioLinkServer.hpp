#pragma once
// The helper's end of the audio link. It accepts TLS connections from paired devices, learns from
// each device's hello which codecs it can play, and sends every device that said hello (a
// listening device) the current status, the stream format and the coded packets. Packets are
// dropped whole for a device whose unsent data exceeds the queue limit, and only for that device,
// so a slow device hears a gap instead of a growing delay. Every ready connection gets a ping
// each ping interval; one silent for longer than the idle timeout is closed.
//
// All state and every callback live on the server's own serial queue "AudioLinkServer".
// `setStatus`, `setFormat` and `send` only enqueue work and may be called from any thread.
// `listen`, `stop` and the queries wait for the queue and must not be called from it (that is,
// not from inside a callback). Set the callbacks before the first `listen`.

#include "link/audio/AudioConnection.hpp"
#include "link/audio/AudioFrame.hpp"
#include "link/transport/Connection.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/pairing/PairingKey.hpp"
#include "link/concurrency/Duration.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ambrix {

class ListenerSet;

// The audio server's fixed timing; tests shorten it.
struct AudioLinkServerTiming {
  // Every ready connection gets a ping this often.
  Duration pingInterval = std::chrono::seconds(5);
};

class AudioLinkServer {
 public:
  using Timing = AudioLinkServerTiming;

  // The helper uses an idle timeout of 20 s and a queue of at most 0.3 s. Throws
  // std::invalid_argument for a negative duration or a ping interval that is not positive.
  AudioLinkServer(PairingKey key, std::uint16_t port, Duration idleTimeout,
                  Duration maxQueuedDuration, Timing timing = {});
  AudioLinkServer(const AudioLinkServer&) = delete;
  AudioLinkServer& operator=(const AudioLinkServer&) = delete;
  // Cancels listeners and the ping timer and closes every connection without calling back.
  ~AudioLinkServer();

  // The number of listening devices, whenever it may have changed.
  std::function<void(std::int64_t count)> onListenersChanged;
  // A device's hello was accepted.
  std::function<void(const AudioHello& hello)> onDeviceHello;
  // A listener could not be made (the address is not on this machine, the port is taken), or
  // failed later.
  std::function<void(const std::string& address, const NetworkError& error)> onListenerError;

  // Makes the listeners match `addresses`: drops those not listed, makes the missing ones (a
  // failure is reported and retried at the next call), leaves the others alone. Then starts
  // the ping timer.
  void listen(const std::vector<std::string>& addresses);
  // Cancels every listener and the ping timer, then closes every connection.
  void stop();

  // Broadcasts the status to listening devices when it differs from the current one.
  void setStatus(AudioServerStatus::State state, std::optional<std::string> message = std::nullopt);
  // Replaces the format and, when there is one, broadcasts it. Without a format no packet is
  // sent.
  void setFormat(std::optional<AudioStreamFormat> format);
  // Sends one packet to every listening device that is not behind.
  void send(std::uint32_t sequence, std::uint64_t sampleTime, std::vector<std::uint8_t> payload);
  void send(std::uint32_t sequence, std::uint64_t sampleTime,
            std::span<const std::uint8_t> payload);

  // The codecs every listening device can play, in the order of preference; both with no
  // listening device.
  std::vector<AudioWireCodec> commonCodecs();
  std::int64_t listenerCount();
  // The port the listener of `address` is bound to.
  std::optional<std::uint16_t> portFor(const std::string& address);
  // Packets not sent to the devices connected now because they were behind, summed.
  std::int64_t droppedPackets();

  // The unsent bytes above which a device misses a packet of `payloadLength` bytes: room for
  // `maxQueuedDuration` of such packets in `format`, and never less than 4096 bytes.
  static std::int64_t queueLimit(const AudioStreamFormat& format, std::size_t payloadLength,
                                 Duration maxQueuedDuration);

 private:
  using ConnectionID = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  struct Client {
    std::shared_ptr<AudioConnection> connection;
    std::optional<AudioHello> hello;
    Clock::time_point lastHeard;
    std::int64_t droppedPackets = 0;
  };

  void accept(std::shared_ptr<Connection> connection);
  void connectionState(ConnectionID id, Connection::State state, std::error_code error);
  void frameFrom(ConnectionID id, const AudioFrame& frame);
  void closedConnection(ConnectionID id);
  void startPingTimer();
  void schedulePing();
  void pingTick();
  void cancelPingTimer();
  void closeAll();
  std::int64_t countListening() const;
  std::vector<std::shared_ptr<AudioConnection>> listeningConnections() const;
  void broadcast(const AudioFrame& frame);
  void sendOnQueue(AudioPacket packet);

  // Declared first so that it is destroyed last, after everything that uses its context.
  SerialQueue queue_{"AudioLinkServer"};

  const PairingKey key_;
  const std::uint16_t port_;
  const Duration idleTimeout_;
  const Duration maxQueuedDuration_;
  const Duration pingInterval_;

  std::unique_ptr<ListenerSet> listeners_;
  // Accepted connections still in their TLS handshake; they join `clients_` once ready.
  std::map<ConnectionID, Client> pending_;
  std::map<ConnectionID, Client> clients_;
  ConnectionID nextID_ = 1;
  std::optional<AudioStreamFormat> format_;
  AudioServerStatus status_;
  std::unique_ptr<asio::steady_timer> pingTimer_;
  std::uint64_t pingGeneration_ = 0;
};

}  // namespace ambrix
