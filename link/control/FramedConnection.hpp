#pragma once
// One control-link connection as a flow of `Message` values both ways: frames of a 4-byte
// big-endian length and a JSON envelope (Wire.hpp) over a TLS `Connection`.
//
// Its owner (a server session or the device-side client) holds it strongly and wires the
// connection's state handler: failed → close(NetworkError), cancelled → close(nullptr),
// ready → its own start-up, which calls `startReceiving`. The connection's completions refer
// back weakly, so a framed connection its owner dropped simply stops.
//
// Everything runs on the queue given at construction: the callbacks, and the owner's calls to
// `startReceiving`, `send` and `close`.

#include "link/transport/Connection.hpp"
#include "link/control/FrameReader.hpp"
#include "link/records/Message.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace ambrix {

class FramedConnection : public std::enable_shared_from_this<FramedConnection> {
 public:
  // Does not start the connection; the owner starts it on `queue`.
  static std::shared_ptr<FramedConnection> create(std::shared_ptr<Connection> connection,
                                                  EventQueue& queue);
  FramedConnection(const FramedConnection&) = delete;
  FramedConnection& operator=(const FramedConnection&) = delete;
  ~FramedConnection();

  Connection& connection() { return *connection_; }
  EventQueue& queue() { return queue_; }
  bool closed() const { return closed_; }

  // Each decoded message, in order; it is the callback's to keep.
  std::function<void(Message message)> onMessage;
  // Each frame whose envelope did not decode: the frame's id when it could be recovered, and
  // the decoding error (WireError or JsonFormError). The connection stays open.
  std::function<void(std::optional<std::uint32_t> id, std::exception_ptr error)> onBadFrame;
  // Once, when the connection ends: null for an orderly end, otherwise the reason (a
  // NetworkError, a WireError, an encoding error, or whatever the owner closed with).
  std::function<void(std::exception_ptr error)> onClose;

  // Reads frames one after another until the connection closes. Call once, when ready.
  void startReceiving();
  // Encodes and sends one message; does nothing once closed. A message that cannot be encoded
  // (too large, not writable) closes the connection with that error and is not sent.
  void send(const Message& message);
  // Sends a frame its caller encoded already (Wire::encode); does nothing once closed.
  void sendFrame(std::vector<std::uint8_t> frame);
  // Ends the connection: cancels it, forgets `onMessage`, and calls `onClose(error)` once.
  void close(std::exception_ptr error = nullptr);

 private:
  FramedConnection(std::shared_ptr<Connection> connection, EventQueue& queue);
  void receiveNext();
  void received(const std::optional<std::vector<std::uint8_t>>& bytes, bool isComplete,
                std::error_code error);

  std::shared_ptr<Connection> connection_;
  EventQueue& queue_;
  FrameReader reader_;
  bool closed_ = false;
  bool receiving_ = false;
};

}  // namespace ambrix
