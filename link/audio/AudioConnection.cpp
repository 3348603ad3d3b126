/*
 * Runs one audio connection as a loop of reads: a 4-byte header gives the body length, the body is
 * decoded and handed to `onFrame`, and then the next header is asked for. Both reads pass through
 * `takeRead`, and every failure ends in `close`, whose `closed_` flag stops the loop and later
 * sends. Completions hold only a weak reference, so a pending read or send does not keep the
 * object alive.
 */
#include "link/audio/AudioConnection.hpp"

#include "link/audio/AudioWire.hpp"
#include "link/audio/AudioWireError.hpp"
#include "link/transport/NetworkError.hpp"

#include <utility>

namespace ambrix {

namespace {
constexpr std::size_t headerLength = 4;
}

AudioConnection::AudioConnection(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

AudioConnection::~AudioConnection() {
  if (!closed_ && connection_) connection_->cancel();
}

// The object must already be owned by a shared_ptr, or the weak references taken by the reads
// would be empty and nothing would be delivered.
void AudioConnection::startReceiving() { receiveHeader(); }

void AudioConnection::receiveHeader() {
  if (closed_) return;
  connection_->receive(headerLength, [weak = weak_from_this()](auto bytes, bool isComplete,
                                                               std::error_code error) {
    auto self = weak.lock();
    if (!self) return;
    auto header = self->takeRead(headerLength, true, std::move(bytes), isComplete, error);
    if (!header) return;
    std::int64_t length = 0;
    try {
      length = AudioWire::frameLength(*header);
    } catch (...) {
      self->close(std::current_exception());
      return;
    }
    self->receiveBody(static_cast<std::size_t>(length));
  });
}

void AudioConnection::receiveBody(std::size_t length) {
  connection_->receive(length, [weak = weak_from_this(), length](auto bytes, bool isComplete,
                                                                 std::error_code error) {
    auto self = weak.lock();
    if (!self) return;
    auto body = self->takeRead(length, false, std::move(bytes), isComplete, error);
    if (!body) return;
    AudioFrame frame;
    try {
      frame = AudioWire::decode(*body);
    } catch (...) {
      self->close(std::current_exception());
      return;
    }
    // A copy, since the handler may close the connection, which forgets it.
    if (auto handler = self->onFrame) handler(frame);
    // If the handler closed the connection, `receiveHeader` sees `closed_` and the loop ends here.
    self->receiveHeader();
  });
}

std::optional<std::vector<std::uint8_t>> AudioConnection::takeRead(
    std::size_t asked, bool atFrameStart, std::optional<std::vector<std::uint8_t>> bytes,
    bool isComplete, std::error_code error) {
  if (closed_) return std::nullopt;
  if (error) {
    close(std::make_exception_ptr(NetworkError(error)));
    return std::nullopt;
  }
  // `isComplete` is not consulted for a full read, so a last frame arriving together with the end
  // of the stream is still delivered. With 4 bytes asked at a frame start, none at the end is
  // orderly, while 2 are a truncated frame.
  if (bytes && bytes->size() == asked) return bytes;
  // A stream that ends between frames is an orderly close; one that ends inside a frame is not.
  if (atFrameStart && (!bytes || bytes->empty()) && isComplete) {
    close();
  } else {
    close(std::make_exception_ptr(AudioWireError::truncated()));
  }
  return std::nullopt;
}

void AudioConnection::send(const AudioFrame& frame) {
  if (closed_) return;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = AudioWire::encode(frame);
  } catch (...) {
    close(std::current_exception());
    return;
  }
  sendEncoded(std::move(bytes));
}

void AudioConnection::sendEncoded(std::vector<std::uint8_t> bytes) {
  if (closed_) return;
  const auto length = static_cast<std::int64_t>(bytes.size());
  // Counted before the send starts; the completion takes off the same length whether it succeeded
  // or failed.
  unsentBytes_ += length;
  connection_->send(std::move(bytes), [weak = weak_from_this(), length](std::error_code error) {
    auto self = weak.lock();
    if (!self) return;
    self->unsentBytes_ -= length;
    if (error) self->close(std::make_exception_ptr(NetworkError(error)));
  });
}

void AudioConnection::close(std::exception_ptr error) {
  if (closed_) return;
  // Set before anything else, so completions caused by the cancel, and a handler that calls
  // `close` again, find it closed and do nothing.
  closed_ = true;
  connection_->cancel();
  // Taken out first, so both members are already empty when the handler runs and whatever they
  // captured can be released.
  auto handler = std::move(onClose);
  onClose = nullptr;
  onFrame = nullptr;
  if (handler) handler(std::move(error));
}

}  // namespace ambrix
