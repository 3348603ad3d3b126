#pragma once
// The receiving half of the control link's framing, without any I/O: it says how many bytes to
// read next (a 4-byte length header, then the L bytes of the envelope) and turns each completed
// read into what the framed connection does next. Kept apart from the socket so that the frame
// logic can be driven, tested and fuzzed with plain bytes.

#include "link/records/Message.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

namespace ambrix {

class FrameReader {
 public:
  struct Outcome {
    enum class Kind {
      // Read `wanted()` more bytes.
      readMore,
      // A decoded message; then read on.
      message,
      // A frame whose envelope did not decode: its id if recoverable, the decoding error; then
      // read on.
      badFrame,
      // The stream is over: `error` is the reason, null for an orderly end.
      close,
    };
    Kind kind = Kind::readMore;
    std::optional<Message> message;
    std::optional<std::uint32_t> id;
    std::exception_ptr error;
  };

  // The exact number of bytes the next read must ask for; always more than 0.
  std::size_t wanted() const { return wanted_; }

  // Feeds the completion of a read of `wanted()` bytes: the bytes (none when none came), the
  // end-of-stream flag and the network error. A network error becomes a NetworkError.
  Outcome received(const std::optional<std::vector<std::uint8_t>>& bytes, bool isComplete,
                   std::error_code error);

 private:
  Outcome header(const std::vector<std::uint8_t>& bytes);
  Outcome body(const std::vector<std::uint8_t>& bytes);
  void expectHeader();

  bool inBody_ = false;
  std::size_t wanted_ = 4;
};

}  // namespace ambrix
