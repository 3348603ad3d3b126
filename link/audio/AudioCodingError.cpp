/*
 * Builds the audio coder failures; "decoding" with status -50 reads "Audio coder failed at
 * decoding (-50)."
 */
#include "link/audio/AudioCodingError.hpp"

namespace ambrix {

AudioCodingError AudioCodingError::converter(std::string step, std::int32_t status) {
  // Copies `step` before it is moved below.
  std::string text = "Audio coder failed at " + step + " (" + std::to_string(status) + ").";
  return AudioCodingError(Code::converter, std::move(step), status, std::move(text));
}

AudioCodingError AudioCodingError::badPacket() {
  return AudioCodingError(Code::badPacket, {}, 0, "Unreadable audio packet.");
}

}  // namespace ambrix
