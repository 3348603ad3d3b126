// Garbage payloads given to the packet decoders. The first byte picks the AAC-ELD decoder (even)
// or the PCM16 decoder (odd); the rest is the payload. Decoding must never crash, a failure
// must be an AudioCodingError, output must fit the stream's shape, and the AAC-ELD decoder must
// still decode a real packet afterwards.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "link/audio/AudioPacketDecoder.hpp"
#include "link/audio/AudioPacketEncoder.hpp"

using namespace ambrix;

namespace {

struct Decoders {
  std::optional<AudioPacketDecoder> aacEld;
  std::vector<std::uint8_t> realPacket;
  AudioPacketDecoder pcm16{AudioStreamFormat{AudioWireCodec::pcm16, 24000, 2, 240, {}}};

  Decoders() {
    try {
      AudioPacketEncoder encoder(AudioWireCodec::aacELD, 2, 480, 96000, 48000);
      std::vector<float> tone(2 * 480 * 3);
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>((i * 37 % 200) - 100) / 400.0f;
      const auto packets = encoder.encode(tone);
      if (packets.empty()) std::abort();
      realPacket = packets.back().payload;
      aacEld.emplace(encoder.format());
    } catch (const AudioCodingError&) {
      // Built without the AAC library: only PCM16 is fuzzed.
    }
  }
};

void checkShape(const std::vector<float>& samples, std::size_t largest) {
  if (samples.size() % 2 != 0 || samples.size() > largest) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Decoders decoders;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  if (data[0] % 2 == 1 || !decoders.aacEld) {
    try {
      const auto samples = decoders.pcm16.decode(payload);
      if (samples.size() != payload.size() / 2) std::abort();
      for (float s : samples)
        if (!(s >= -1.0001f && s <= 1.0f)) std::abort();
    } catch (const AudioCodingError& error) {
      if (error.code() != AudioCodingError::Code::badPacket || payload.size() % 4 == 0) std::abort();
    }
    return 0;
  }
  auto& decoder = *decoders.aacEld;
  try {
    checkShape(decoder.decode(payload), 2 * 2 * 480);
  } catch (const AudioCodingError&) {
  }
  try {
    if (decoder.decode(decoders.realPacket).size() != 2 * 480) std::abort();
  } catch (const AudioCodingError&) {
    std::abort();
  }
  return 0;
}
