#pragma once
// The helper's end of the audio link. It accepts TLS connections from paired devices, learns from
// each device's hello which codecs it can play, and sends every device that said hello (a
// listening device) the current status, the stream format and the coded packets. Packets are
// dropped whole for a device whose unsent data exceeds the queue limit, and only for that device,
// so a slow device hears a gap instead of a growing delay. Every ready connection gets a ping
// each ping interval; one silent for longer than the idle timeout is closed.
//
// The server's state (devices, hellos, listeners, the ping timer) and every callback live on its
// own serial queue "AudioLinkServer". `listen`, `stop` and the queries wait for the queue and
// must not be called from it (that is, not from inside a callback). Set the callbacks before the
// first `listen`.
//
// The devices' connections run on a few I/O threads of the server's own, each connection on one
// of them, so that a frame goes out to many devices in parallel. `setStatus`, `setFormat` and
// `send` may be called from any thread: they encode the frame once, under a short lock hand the
// same bytes to the I/O thread of every listening device, and return; they do not pass through
// the queue. Every device gets the frames in the order they were handed over; whether a device
// is behind is judged on its I/O thread, from the bytes its connection has not sent yet.

#include "link/audio/AudioConnection.hpp"
#include "link/audio/AudioFrame.hpp"
#include "link/transport/Connection.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/pairing/PairingKey.hpp"
#include "link/concurrency/Duration.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

  // One accepted connection, shared by the queue and the connection's I/O thread.
  struct Device {
    Device(ConnectionID id, std::size_t io, std::shared_ptr<AudioConnection> connection)
        : id(id), io(io), connection(std::move(connection)) {}
    const ConnectionID id;
    // The index of its I/O thread in `io_`.
    const std::size_t io;
    // Used on its I/O thread only.
    const std::shared_ptr<AudioConnection> connection;
    // Packets it missed because it was behind; counted on its I/O thread.
    std::atomic<std::int64_t> droppedPackets{0};
  };
  using Devices = std::vector<std::shared_ptr<Device>>;

  // The queue's record of a device.
  struct Client {
    std::shared_ptr<Device> device;
    std::optional<AudioHello> hello;
    Clock::time_point lastHeard;
  };

  void accept(std::shared_ptr<Connection> connection);
  void connectionReady(ConnectionID id);
  void frameFrom(ConnectionID id, const AudioFrame& frame);
  // The server ends a connection: at once for the queue, a moment later on the wire.
  void closeClient(ConnectionID id, std::exception_ptr error);
  // Removes a device from the queue's state and, when it listened, from the listening devices:
  // when its connection ended on its own (the device, the network, a bad frame), or the server
  // ends it.
  void forget(ConnectionID id);
  void startPingTimer();
  void schedulePing();
  void pingTick();
  void cancelPingTimer();
  void closeAll();
  std::int64_t countListening() const;
  // Encodes `frame` and hands it to one device; a frame that cannot be encoded closes it.
  void sendTo(const Client& client, const AudioFrame& frame);
  // Makes a device listening: it gets the status and format first. False (and the device
  // closed) when they cannot be encoded.
  bool welcome(const Client& client);
  void stopListening(const std::shared_ptr<Device>& device);
  // Under `streamMutex_`: hands the bytes of one frame (or the error that encoding it gave) to
  // every listening device; with a limit, a device with more unsent bytes misses it.
  void fanOutLocked(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                    std::exception_ptr encodeError, std::optional<std::int64_t> limit);
  void broadcastLocked(const AudioFrame& frame);

  // Declared first so that it is destroyed last, after everything that uses its context.
  SerialQueue queue_{"AudioLinkServer"};
  // The connections' threads.
  std::vector<std::unique_ptr<SerialQueue>> io_;

  const PairingKey key_;
  const std::uint16_t port_;
  const Duration idleTimeout_;
  const Duration maxQueuedDuration_;
  const Duration pingInterval_;

  // The queue's state.
  std::unique_ptr<ListenerSet> listeners_;
  // Accepted connections still in their TLS handshake; they join `clients_` once ready.
  std::map<ConnectionID, Client> pending_;
  std::map<ConnectionID, Client> clients_;
  ConnectionID nextID_ = 1;
  // Connections per I/O thread; a new one goes to the least busy.
  std::vector<std::size_t> ioLoad_;
  std::unique_ptr<asio::steady_timer> pingTimer_;
  std::uint64_t pingGeneration_ = 0;

  // What every frame sent to the listening devices depends on, shared by the callers of
  // `setStatus`, `setFormat` and `send` and the queue. A frame is handed over under the lock,
  // so that each device gets them in order, the status and format of its welcome first.
  std::mutex streamMutex_;
  std::optional<AudioStreamFormat> format_;
  AudioServerStatus status_;
  // The listening devices of each I/O thread; replaced, never changed, so that a hand-over
  // takes the list as it is.
  std::vector<std::shared_ptr<const Devices>> listening_;
};

}  // namespace ambrix
