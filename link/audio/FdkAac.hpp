#pragma once
// The Fraunhofer FDK AAC library as the AAC-ELD coders use it: owned handles, the fixed
// encoder configuration and the sample conversions. Included by sources only, never by a
// public header, so that nothing else sees the library's names.

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>

#ifdef AMBRIX_HAVE_FDK_AAC
#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>
#endif

namespace ambrix::FdkAac {

// The status reported when AAC-ELD is asked for in a build without the library: the
// four-character code 'fmt?' ("format not supported") that the Mac's converters use.
inline constexpr std::int32_t formatNotSupported = 0x666D743F;

// The library codes 16-bit samples. Full scale is 32768 both ways, rounded and clipped;
// a sample that is not a number becomes silence.
inline std::int16_t pcm16Of(float sample) {
  if (!(sample == sample)) return 0;
  const float scaled = std::nearbyint(sample * 32768.0f);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);
}
inline float floatOf(std::int16_t sample) { return static_cast<float>(sample) * (1.0f / 32768.0f); }

#ifdef AMBRIX_HAVE_FDK_AAC

struct EncoderClose {
  void operator()(AACENCODER* handle) const { aacEncClose(&handle); }
};
using EncoderHandle = std::unique_ptr<AACENCODER, EncoderClose>;

struct DecoderClose {
  void operator()(AAC_DECODER_INSTANCE* handle) const { aacDecoder_Close(handle); }
};
using DecoderHandle = std::unique_ptr<AAC_DECODER_INSTANCE, DecoderClose>;

// An initialised ER AAC-ELD encoder (no SBR) writing raw access units, or none with the
// library's status in `status`. `framesPerPacket` 0 leaves the frame length to the library.
EncoderHandle openEldEncoder(std::int64_t channels, double sampleRate, std::int64_t framesPerPacket,
                             std::int32_t& status);

// Sets the total bit rate and applies it; when the library refuses the new rate the previous
// one is put back, so the encoder stays usable. Returns the library's status.
std::int32_t setBitRate(AACENCODER* encoder, std::int64_t bitRate);

struct EncodeResult {
  std::int32_t status = 0;
  // Input samples (all channels counted) the library took.
  int consumedSamples = 0;
  int outputBytes = 0;
};
// Hands `input` (interleaved samples) to the encoder and collects at most one access unit
// into `output`.
EncodeResult encode(AACENCODER* encoder, std::span<const std::int16_t> input, std::span<std::uint8_t> output);

// A raw-access-unit decoder whose output has `channels` channels where the library can mix
// to that count (mono and stereo), or none with the status.
DecoderHandle openRawDecoder(std::int64_t channels, std::int32_t& status);

#endif

}  // namespace ambrix::FdkAac
