#pragma once
// Turns the payloads of an announced audio stream back into interleaved 32-bit float samples.
// A plain object without locks: one thread at a time.

#include "link/audio/AudioCodingError.hpp"
#include "link/audio/AudioFrame.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ambrix {

class AudioPacketDecoder {
 public:
  // The largest channels × framesPerPacket a decoder accepts: a PCM16 packet of that shape
  // fills the largest packet payload a frame can carry (65523 bytes).
  static constexpr std::int64_t maxSamplesPerPacket = 32761;

  // Throws AudioCodingError::badPacket for a format without frames, channels or a positive
  // sample rate, or one whose packets could not be carried (see maxSamplesPerPacket). For
  // AAC-ELD throws `converter` with the step "creating the AAC-ELD decoder" (also in a build
  // without the AAC library) or "reading the AAC-ELD setup" when the magic cookie is refused.
  // An empty magic cookie is not given to the coder.
  explicit AudioPacketDecoder(AudioStreamFormat format);
  ~AudioPacketDecoder();
  AudioPacketDecoder(AudioPacketDecoder&&) noexcept;
  AudioPacketDecoder& operator=(AudioPacketDecoder&&) noexcept;

  // The interleaved samples of one packet. PCM16: every little-endian value v becomes
  // v ÷ 32767; a length that is not a whole number of frames is `badPacket`. AAC-ELD: one access
  // unit; an empty payload is `badPacket`, one the coder cannot decode (one larger than its
  // input buffer too) is `converter` with the step "decoding". A failure concerns that packet only: the decoder stays usable.
  std::vector<float> decode(std::span<const std::uint8_t> payload);

  const AudioStreamFormat& format() const { return format_; }

 private:
  struct Converter;

  std::vector<float> decodePcm16(std::span<const std::uint8_t> payload) const;
  std::vector<float> decodeAacEld(std::span<const std::uint8_t> payload);

  AudioStreamFormat format_;
  std::unique_ptr<Converter> converter_;
  // Room for two packets' worth of frames, as a coder with a doubled output rate delivers.
  std::vector<float> output_;
};

}  // namespace ambrix
