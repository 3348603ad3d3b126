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
#include "link/transport/Listener.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/pairing/PairingKey.hpp"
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

class AudioLinkServer {
 public:
  // `idleTimeout` and `maxQueuedDuration` in seconds; the helper uses 20 s and 0.3 s. The ping
  // interval is 5 s on the link; tests pass a shorter one.
  AudioLinkServer(PairingKey key, std::uint16_t port, double idleTimeout,
                  double maxQueuedDuration, double pingInterval = 5.0);
  AudioLinkServer(const AudioLinkServer&) = delete;
  AudioLinkServer& operator=(const AudioLinkServer&) = delete;
  // Cancels listeners and the ping timer and closes every connection without calling back.
  ~AudioLinkServer();

  // The number of listening devices, whenever it may have changed.
  std::function<void(std::int64_t count)> onListenersChanged;
  // A device's hello was accepted.
  std::function<void(const AudioHello& hello)> onDeviceHello;
  // Listening on `host` failed (the address is not on this machine, the port is taken).
  std::function<void(const std::string& host, const NetworkError& error)> onListenerError;

  // Makes the set of listening addresses equal to `hosts`: hosts no longer named lose their
  // listeners, unchanged hosts keep theirs, new ones get one. Then starts the ping timer.
  void listen(const std::vector<std::string>& hosts);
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
  // The port the listener for `host` is bound to, if there is one.
  std::optional<std::uint16_t> port(const std::string& host);
  // Packets not sent to the devices connected now because they were behind, summed.
  std::int64_t droppedPackets();

  // The unsent bytes above which a device misses a packet of `payloadLength` bytes: room for
  // `maxQueuedDuration` seconds of such packets in `format`, and never less than 4096 bytes.
  static std::int64_t queueLimit(const AudioStreamFormat& format, std::size_t payloadLength,
                                 double maxQueuedDuration);

 private:
  using ConnectionID = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  struct Client {
    std::shared_ptr<AudioConnection> connection;
    std::optional<AudioHello> hello;
    Clock::time_point lastHeard;
    std::int64_t droppedPackets = 0;
  };

  void listenOnQueue(const std::vector<std::string>& hosts);
  void makeListener(const std::string& host);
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
  const Clock::duration idleTimeout_;
  const double maxQueuedDuration_;
  const Clock::duration pingInterval_;

  std::map<std::string, std::shared_ptr<Listener>> listeners_;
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
