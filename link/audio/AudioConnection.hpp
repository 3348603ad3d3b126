#pragma once
// One framed audio-link connection over a TLS `Connection`, used by the audio-link server for each
// device and by the device-side client. Frames are read one at a time, strictly in order: the
// next frame is not read before `onFrame` returns.
//
// Everything here runs on the queue the connection was started on: call every operation from
// that queue, and set the callbacks before `startReceiving` (or from the queue).

#include "link/audio/AudioFrame.hpp"
#include "link/transport/Connection.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace ambrix {

class AudioConnection : public std::enable_shared_from_this<AudioConnection> {
 public:
  using FrameHandler = std::function<void(const AudioFrame& frame)>;
  // The reason the connection closed, null for an orderly end: an AudioWireError or
  // AudioJsonError for a frame that could not be read or written, a NetworkError for a network
  // or TLS failure, or whatever error the owner closed it with.
  using CloseHandler = std::function<void(std::exception_ptr error)>;

  explicit AudioConnection(std::shared_ptr<Connection> connection);
  AudioConnection(const AudioConnection&) = delete;
  AudioConnection& operator=(const AudioConnection&) = delete;
  // Cancels the network connection if it was never closed; no callback runs.
  ~AudioConnection();

  // Called for every frame read.
  FrameHandler onFrame;
  // Called once, when the connection closes.
  CloseHandler onClose;

  // Begins the receive loop; call once the network connection is ready.
  void startReceiving();
  // Sends one frame. A frame that cannot be encoded closes the connection with the error.
  void send(const AudioFrame& frame);
  // Sends the bytes of a frame encoded once for several connections.
  void sendEncoded(std::vector<std::uint8_t> bytes);
  // Ends the connection: cancels the network connection, forgets both callbacks and calls the
  // former `onClose` with `error`. Does nothing when already closed.
  void close(std::exception_ptr error = nullptr);

  bool closed() const { return closed_; }
  // Bytes handed to the network whose send has not completed yet.
  std::int64_t unsentBytes() const { return unsentBytes_; }
  Connection& connection() { return *connection_; }

 private:
  void receiveHeader();
  void receiveBody(std::size_t length);
  // Steps common to both reads; returns the bytes when the read delivered all it asked for, and
  // otherwise closes the connection. Only a stream that ends between frames ends in order.
  std::optional<std::vector<std::uint8_t>> takeRead(std::size_t asked, bool atFrameStart,
                                                    std::optional<std::vector<std::uint8_t>> bytes,
                                                    bool isComplete, std::error_code error);

  std::shared_ptr<Connection> connection_;
  std::int64_t unsentBytes_ = 0;
  bool closed_ = false;
};

}  // namespace ambrix
