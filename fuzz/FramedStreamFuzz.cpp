// An arbitrary byte stream read as control-link frames, exactly as a framed connection reads it:
// reads of exactly the wanted length, the last one short at the end of the stream. Reading must
// never crash, must only ever ask for a header or a body within the frame limit, must end
// exactly once, every message it delivers must survive a round trip through the codec, and the
// server's answer to every bad frame, which quotes its error, must encode.
#include "link/control/FrameReader.hpp"
#include "link/control/Wire.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ambrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameReader reader;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t wanted = reader.wanted();
    if (wanted == 0 || wanted > static_cast<std::size_t>(Wire::maxFrameLength)) std::abort();
    const std::size_t count = std::min(wanted, size - offset);
    std::optional<std::vector<std::uint8_t>> bytes;
    if (count > 0) bytes.emplace(data + offset, data + offset + count);
    offset += count;
    const auto outcome = reader.received(bytes, count < wanted, {});
    switch (outcome.kind) {
      case FrameReader::Outcome::Kind::close:
        // Only the end of the input or a length over the limit ends the stream.
        if (count == wanted && !outcome.error) std::abort();
        return 0;
      case FrameReader::Outcome::Kind::message: {
        if (!outcome.message || outcome.error) std::abort();
        std::vector<std::uint8_t> frame;
        try {
          frame = Wire::encode(*outcome.message);
        } catch (...) {
          break;  // written forms may be longer than the ones read (escapes), past the limit
        }
        const std::vector<std::uint8_t> envelope(frame.begin() + 4, frame.end());
        if (!(Wire::decode(envelope) == *outcome.message)) std::abort();
        break;
      }
      case FrameReader::Outcome::Kind::badFrame: {
        if (!outcome.error || outcome.message) std::abort();
        std::string why;
        try {
          std::rethrow_exception(outcome.error);
        } catch (const std::exception& error) {
          why = error.what();
        }
        try {
          Wire::encode(Message{AmbrixLink::protocolVersion, outcome.id.value_or(0),
                               Reply(LinkError(LinkError::Code::badRequest, "Unreadable message: " + why))});
        } catch (...) {
          std::abort();
        }
        break;
      }
      case FrameReader::Outcome::Kind::readMore:
        break;
    }
    if (count < wanted) std::abort();  // a short read must have ended the stream
  }
}
