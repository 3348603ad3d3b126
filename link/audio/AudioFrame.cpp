/*
 * Converts codecs and server states to and from their wire texts and derives a frame's kind byte
 * from the record it holds.
 */
#include "link/audio/AudioFrame.hpp"

namespace ambrix {

std::string_view textOf(AudioWireCodec codec) {
  switch (codec) {
    case AudioWireCodec::aacELD: return "aac-eld";
    case AudioWireCodec::pcm16: return "pcm16";
  }
  return "";
}

std::optional<AudioWireCodec> audioWireCodecFromText(std::string_view text) {
  // Searches through `textOf`, so both directions share one spelling; the match is exact,
  // including case.
  for (auto codec : allAudioWireCodecs)
    if (textOf(codec) == text) return codec;
  return std::nullopt;
}

std::string_view textOf(AudioServerStatus::State state) {
  using State = AudioServerStatus::State;
  switch (state) {
    case State::streaming: return "streaming";
    case State::starting: return "starting";
    case State::needsPermission: return "needsPermission";
    case State::failed: return "failed";
  }
  return "";
}

std::optional<AudioServerStatus::State> audioServerStateFromText(std::string_view text) {
  using State = AudioServerStatus::State;
  // A new state must be added to this list too, or its text will not be recognised.
  for (auto state : {State::streaming, State::starting, State::needsPermission, State::failed})
    if (textOf(state) == text) return state;
  return std::nullopt;
}

// Indexes start at 0 and kind bytes at 1: a hello gives 1, a ping 5.
AudioFrame::Kind AudioFrame::kind() const {
  // The alternatives are declared in kind-byte order.
  return static_cast<Kind>(value_.index() + 1);
}

}  // namespace ambrix
