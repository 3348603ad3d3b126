// Decodes arbitrary envelope bytes. Whatever decodes must carry the id that recovery finds, and
// must survive encoding and decoding again unchanged; everything else must fail with the codec's
// own errors, and the server's answer to it, which quotes the error, must always encode. The
// first four bytes also go through the length header check.

#include "link/control/Wire.hpp"

#include <cstdlib>
#include <span>
#include <string>

using namespace ambrix;

namespace {

// The server's answer to an unreadable envelope must leave whatever the error quotes.
void answerUnreadable(std::optional<std::uint32_t> id, const std::string& why) {
  const Message answer{AmbrixLink::protocolVersion, id.value_or(0),
                       Reply(LinkError(LinkError::Code::badRequest, "Unreadable message: " + why))};
  std::vector<std::uint8_t> frame;
  try {
    frame = Wire::encode(answer);
  } catch (...) {
    std::abort();
  }
  const Message read = Wire::decode(std::span(frame).subspan(Wire::headerLength));
  if (read.id != answer.id || !read.reply() || !read.reply()->is<Reply::Error>()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);

  if (size >= Wire::headerLength) {
    try {
      std::int64_t length = Wire::frameLength(bytes.first(Wire::headerLength));
      if (length < 0 || length > Wire::maxFrameLength) std::abort();
    } catch (const WireError& error) {
      if (error.code() != WireError::Code::tooLarge || error.length() <= Wire::maxFrameLength) std::abort();
    }
  }

  std::optional<std::uint32_t> recovered = Wire::recoverID(bytes);
  Message message;
  try {
    message = Wire::decode(bytes);
  } catch (const WireError& error) {
    if (error.code() != WireError::Code::unknownType) std::abort();
    answerUnreadable(recovered, error.what());
    return 0;
  } catch (const JsonFormError& error) {
    answerUnreadable(recovered, error.what());
    return 0;
  }
  if (recovered != message.id) std::abort();

  std::vector<std::uint8_t> frame;
  try {
    frame = Wire::encode(message);
  } catch (const WireError& error) {
    // Numbers may be written longer than they were read (1e300 becomes 1e+300).
    if (error.code() != WireError::Code::tooLarge) std::abort();
    return 0;
  }
  if (Wire::frameLength(std::span(frame).first(Wire::headerLength)) !=
      static_cast<std::int64_t>(frame.size() - Wire::headerLength))
    std::abort();
  if (!(Wire::decode(std::span(frame).subspan(Wire::headerLength)) == message)) std::abort();
  return 0;
}
