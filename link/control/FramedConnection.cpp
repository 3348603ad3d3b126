/*
 * Runs the read loop and the write path of one connection. `startReceiving` asks for the first
 * read; each completion goes through `reader_`, hands over at most one message or bad frame, and
 * then asks for the next read, so that one read is under way at a time. Read failures, encoding
 * failures and send errors all end in `close`, after which `closed_` turns further calls into
 * no-ops.
 */
#include "link/control/FramedConnection.hpp"

#include "link/transport/NetworkError.hpp"
#include "link/control/Wire.hpp"

namespace ambrix {

std::shared_ptr<FramedConnection> FramedConnection::create(std::shared_ptr<Connection> connection,
                                                           EventQueue& queue) {
  // The constructor is private, out of reach of `std::make_shared`. A shared owner must exist
  // before `weak_from_this` gives the completions a usable reference.
  return std::shared_ptr<FramedConnection>(new FramedConnection(std::move(connection), queue));
}

FramedConnection::FramedConnection(std::shared_ptr<Connection> connection, EventQueue& queue)
    : connection_(std::move(connection)), queue_(queue) {}

FramedConnection::~FramedConnection() = default;

void FramedConnection::startReceiving() {
  if (receiving_ || closed_) return;
  receiving_ = true;
  receiveNext();
}

void FramedConnection::receiveNext() {
  std::weak_ptr<FramedConnection> weak = weak_from_this();
  connection_->receive(reader_.wanted(),
                       [weak](std::optional<std::vector<std::uint8_t>> bytes, bool isComplete,
                              std::error_code error) {
                         if (auto self = weak.lock()) self->received(bytes, isComplete, error);
                       });
}

void FramedConnection::received(const std::optional<std::vector<std::uint8_t>>& bytes,
                                bool isComplete, std::error_code error) {
  // A read under way when `close` ran may still complete; dropping it here keeps messages from
  // following `onClose`.
  if (closed_) return;
  auto outcome = reader_.received(bytes, isComplete, error);
  switch (outcome.kind) {
    case FrameReader::Outcome::Kind::close:
      close(outcome.error);
      return;
    case FrameReader::Outcome::Kind::message:
      if (onMessage) {
        // A copy, so that a callback that replaces or clears onMessage is safe.
        auto handler = onMessage;
        handler(std::move(*outcome.message));
      }
      break;
    case FrameReader::Outcome::Kind::badFrame:
      if (onBadFrame) {
        auto handler = onBadFrame;
        handler(outcome.id, outcome.error);
      }
      break;
    case FrameReader::Outcome::Kind::readMore:
      break;
  }
  // The callback may have closed the connection.
  if (!closed_) receiveNext();
}

void FramedConnection::send(const Message& message) {
  if (closed_) return;
  std::vector<std::uint8_t> frame;
  try {
    frame = Wire::encode(message);
  } catch (...) {
    close(std::current_exception());
    return;
  }
  sendFrame(std::move(frame));
}

void FramedConnection::sendFrame(std::vector<std::uint8_t> frame) {
  if (closed_) return;
  std::weak_ptr<FramedConnection> weak = weak_from_this();
  connection_->send(std::move(frame), [weak](std::error_code error) {
    if (!error) return;
    if (auto self = weak.lock()) self->close(std::make_exception_ptr(NetworkError(error)));
  });
}

void FramedConnection::close(std::exception_ptr error) {
  if (closed_) return;
  // Set before `cancel` and the handler, so that a `close` or `send` made from inside either
  // returns at once and the first reason is the one reported.
  closed_ = true;
  connection_->cancel();
  // Moved to a local, so that what the callback captured is released when this function returns,
  // not when the connection goes.
  auto handler = std::move(onClose);
  onClose = nullptr;
  onMessage = nullptr;
  if (handler) handler(error);
}

}  // namespace ambrix
