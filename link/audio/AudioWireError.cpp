/*
 * Each factory fills only the field that belongs to its code and leaves the others 0; equality
 * compares code, length and kind, not the message.
 */
#include "link/audio/AudioWireError.hpp"

namespace ambrix {

AudioWireError AudioWireError::tooLarge(std::int64_t length) {
  return AudioWireError(Code::tooLarge, length, 0, "audio frame too large (" + std::to_string(length) + " bytes)");
}

AudioWireError AudioWireError::unknownKind(std::uint8_t kind) {
  return AudioWireError(Code::unknownKind, 0, kind, "unknown audio frame kind " + std::to_string(kind));
}

AudioWireError AudioWireError::truncated() { return AudioWireError(Code::truncated, 0, 0, "audio frame truncated"); }

}  // namespace ambrix
