// A byte stream read as audio frames the way a connection reads them: header, length, body.
// Reading must never crash; errors end the stream; every frame that decodes must write back
// to bytes that decode to the same frame.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "link/audio/AudioWire.hpp"

using namespace ambrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 4) {
    AudioFrame frame;
    try {
      const auto length = static_cast<std::size_t>(AudioWire::frameLength(rest.first(4)));
      rest = rest.subspan(4);
      if (rest.size() < length) return 0;
      frame = AudioWire::decode(rest.first(length));
      rest = rest.subspan(length);
    } catch (const AudioWireError&) {
      return 0;
    } catch (const AudioJsonError&) {
      return 0;
    }
    std::vector<std::uint8_t> bytes;
    try {
      bytes = AudioWire::encode(frame);
    } catch (const AudioWireError& error) {
      // Written JSON can in principle be longer than what was read; nothing else may fail.
      if (error.code() != AudioWireError::Code::tooLarge) std::abort();
      continue;
    }
    const auto again = AudioWire::decode(std::span(bytes).subspan(4));
    if (AudioWire::frameLength(std::span(bytes).first(4)) != static_cast<std::int64_t>(bytes.size() - 4) ||
        !(again == frame))
      std::abort();
  }
  return 0;
}
