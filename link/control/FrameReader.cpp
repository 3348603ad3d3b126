/*
 * Sorts completed reads into frame events by switching between two states, header and body, kept
 * in `inBody_` and `wanted_`. `received` first rules out errors and short reads, then passes the
 * bytes on by state. A header only sets the size of the next read; a body yields a message or a
 * bad frame.
 */
#include "link/control/FrameReader.hpp"

#include "link/transport/NetworkError.hpp"
#include "link/control/Wire.hpp"
#include "link/control/WireError.hpp"

namespace ambrix {

FrameReader::Outcome FrameReader::received(const std::optional<std::vector<std::uint8_t>>& bytes,
                                           bool isComplete, std::error_code error) {
  Outcome outcome;
  if (error) {
    outcome.kind = Outcome::Kind::close;
    outcome.error = std::make_exception_ptr(NetworkError(error));
    return outcome;
  }
  const std::size_t count = bytes ? bytes->size() : 0;
  // Also catches missing `bytes`, counted as 0: `wanted_` is above 0, so the dereferences below
  // have a value.
  if (count != wanted_) {
    outcome.kind = Outcome::Kind::close;
    // A stream that ends, inside a frame or between frames, is an orderly end; a read that
    // stops short while the stream is still open is not.
    if (!isComplete) outcome.error = std::make_exception_ptr(WireError::tooLarge(-1));
    return outcome;
  }
  return inBody_ ? body(*bytes) : header(*bytes);
}

FrameReader::Outcome FrameReader::header(const std::vector<std::uint8_t>& bytes) {
  std::int64_t length = 0;
  try {
    length = Wire::frameLength(bytes);
  } catch (...) {
    Outcome outcome;
    outcome.kind = Outcome::Kind::close;
    outcome.error = std::current_exception();
    return outcome;
  }
  if (length == 0) return body({});
  inBody_ = true;
  wanted_ = static_cast<std::size_t>(length);
  return Outcome{};
}

FrameReader::Outcome FrameReader::body(const std::vector<std::uint8_t>& bytes) {
  // Done before decoding, so that a frame that fails to decode still leaves the reader waiting for
  // the next header.
  expectHeader();
  Outcome outcome;
  try {
    outcome.message = Wire::decode(bytes);
    outcome.kind = Outcome::Kind::message;
  } catch (...) {
    outcome.kind = Outcome::Kind::badFrame;
    outcome.error = std::current_exception();
    outcome.id = Wire::recoverID(bytes);
  }
  return outcome;
}

void FrameReader::expectHeader() {
  inBody_ = false;
  wanted_ = Wire::headerLength;
}

}  // namespace ambrix
