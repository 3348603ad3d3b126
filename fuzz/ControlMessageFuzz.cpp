// An arbitrary byte stream read as the helper's control-socket frames, cut into reads of sizes
// the input picks. Reading must never crash or throw anything but ControlError; every message
// and every state or pairing body it accepts must survive a round trip through the coder.
#include "AmbrixHelper/interface/control/ControlMessage.hpp"

#include <cstdint>
#include <cstdlib>

using namespace ambrix::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  FrameReader reader;
  for (std::size_t offset = 1; offset < size; offset += chunk) {
    reader.append(std::span(data + offset, std::min(chunk, size - offset)));
    for (;;) {
      std::optional<std::string> body;
      try {
        body = reader.next();
      } catch (const ControlError&) {
        if (!reader.broken()) std::abort();  // only a broken stream refuses to go on
        return 0;
      }
      if (!body) break;
      if (body->size() > maxFrameLength) std::abort();
      Message message;
      try {
        message = decodeBody(*body);
      } catch (const ControlError&) {
        continue;
      }
      const auto frame = encodeFrame(message);
      const auto again = decodeBody(std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4));
      if (again.type != message.type || again.id != message.id) std::abort();
      try {
        const auto state = decodeState(message.body);
        if (decodeState(encodeState(state)) != state) std::abort();
      } catch (const ControlError&) {
      }
      try {
        const auto info = decodePairing(message.body);
        if (decodePairing(encodePairing(info)) != info) std::abort();
      } catch (const ControlError&) {
      }
    }
  }
  return 0;
}
