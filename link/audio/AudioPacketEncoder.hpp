#pragma once
// Turns the capture's interleaved 32-bit float samples into numbered audio packets, either
// AAC-ELD access units or raw 16-bit PCM. A plain object without locks: one thread at a time.

#include "link/audio/AudioCodingError.hpp"
#include "link/audio/AudioFrame.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ambrix {

// The numbering of one encoder's packets: consecutive sequence numbers wrapping from
// 4294967295 to 0, and the sample time of each packet's first frame counted from 0.
struct AudioPacketNumbering {
  std::uint32_t sequence = 0;
  std::uint64_t sampleTime = 0;

  // Gives `payload` the next number and moves on by one packet of `framesPerPacket` frames.
  AudioPacket next(std::vector<std::uint8_t> payload, std::int64_t framesPerPacket);
};

class AudioPacketEncoder {
 public:
  // PCM16 cannot fail. AAC-ELD runs the coder's set-up and throws AudioCodingError::converter
  // with the step "creating the AAC-ELD encoder" (also in a build without the AAC library) or
  // "reading the encoder format". A requested frame count the coder does not offer falls back
  // to the coder's own; `format().framesPerPacket` tells which it is. The bit rate is a wish:
  // a rate the coder refuses leaves its default.
  AudioPacketEncoder(AudioWireCodec codec, std::int64_t channels, std::int64_t framesPerPacket, std::int64_t bitRate,
                     double sampleRate);
  ~AudioPacketEncoder();
  AudioPacketEncoder(AudioPacketEncoder&&) noexcept;
  AudioPacketEncoder& operator=(AudioPacketEncoder&&) noexcept;

  // Appends `samples` (interleaved; any count) to the pending samples and returns every packet
  // that can now be cut, in order. Never fails: when the coder reports an error the call ends
  // early and the samples not yet coded wait for the next call. A format whose packet holds no
  // samples (channels or frames not positive) cuts nothing and keeps nothing.
  std::vector<AudioPacket> encode(std::span<const float> samples);
  std::vector<AudioPacket> encode(const std::vector<float>& samples) { return encode(std::span<const float>(samples)); }

  // The stream this encoder produces; for AAC-ELD with the coder's frame count and its
  // decoder configuration (MPEG-4 AudioSpecificConfig) as magic cookie.
  const AudioStreamFormat& format() const { return format_; }
  std::int64_t bitRate() const { return bitRate_; }
  // The output buffer size for one AAC-ELD packet; 0 for PCM16.
  std::int64_t maxPacketSize() const { return maxPacketSize_; }
  // Interleaved samples received but not yet coded.
  std::span<const float> pending() const { return pending_; }
  std::uint32_t sequence() const { return numbering_.sequence; }
  std::uint64_t sampleTime() const { return numbering_.sampleTime; }

 private:
  struct Converter;

  std::vector<AudioPacket> encodePcm16();
  std::vector<AudioPacket> encodeAacEld();

  AudioStreamFormat format_;
  std::int64_t bitRate_;
  std::unique_ptr<Converter> converter_;
  std::int64_t maxPacketSize_ = 0;
  std::vector<float> pending_;
  AudioPacketNumbering numbering_;
};

}  // namespace ambrix
