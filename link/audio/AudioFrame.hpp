#pragma once
// The records of the audio link and the frame that carries one of them on the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ambrix {

enum class AudioWireCodec { aacELD, pcm16 };

// "aac-eld" or "pcm16".
std::string_view textOf(AudioWireCodec codec);
std::optional<AudioWireCodec> audioWireCodecFromText(std::string_view text);
// Every codec, in the order the server prefers them.
inline constexpr AudioWireCodec allAudioWireCodecs[] = {AudioWireCodec::aacELD, AudioWireCodec::pcm16};

// The stream the server is sending.
struct AudioStreamFormat {
  AudioWireCodec codec = AudioWireCodec::pcm16;
  double sampleRate = 0;
  std::int64_t channels = 0;
  std::int64_t framesPerPacket = 0;
  // The codec's set-up data (the AAC-ELD decoder configuration); empty for PCM16.
  std::vector<std::uint8_t> magicCookie;

  friend bool operator==(const AudioStreamFormat&, const AudioStreamFormat&) = default;
};

// The first record a device sends.
struct AudioHello {
  std::int64_t version = 0;
  std::vector<AudioWireCodec> codecs;
  std::string deviceModel;

  friend bool operator==(const AudioHello&, const AudioHello&) = default;
};

struct AudioServerStatus {
  enum class State { streaming, starting, needsPermission, failed };

  State state = State::starting;
  // A sentence for the user; absent when there is nothing to say.
  std::optional<std::string> message;

  friend bool operator==(const AudioServerStatus&, const AudioServerStatus&) = default;
};

std::string_view textOf(AudioServerStatus::State state);
std::optional<AudioServerStatus::State> audioServerStateFromText(std::string_view text);

// One coded packet.
struct AudioPacket {
  // Consecutive packets of one encoder differ by one, wrapping at 2^32.
  std::uint32_t sequence = 0;
  // Position of the packet's first frame, in frames from the encoder's first packet.
  std::uint64_t sampleTime = 0;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

// One unit on the wire: a hello, a format, a packet, a status or a ping.
class AudioFrame {
 public:
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  // The kind byte of each alternative.
  enum class Kind : std::uint8_t { hello = 1, format = 2, packet = 3, status = 4, ping = 5 };
  using Value = std::variant<AudioHello, AudioStreamFormat, AudioPacket, AudioServerStatus, Ping>;

  AudioFrame() : value_(Ping{}) {}
  AudioFrame(AudioHello hello) : value_(std::move(hello)) {}
  AudioFrame(AudioStreamFormat format) : value_(std::move(format)) {}
  AudioFrame(AudioPacket packet) : value_(std::move(packet)) {}
  AudioFrame(AudioServerStatus status) : value_(std::move(status)) {}
  AudioFrame(Ping ping) : value_(ping) {}

  static AudioFrame ping() { return AudioFrame(Ping{}); }

  Kind kind() const;
  const Value& value() const { return value_; }
  Value& value() { return value_; }

  const AudioHello* hello() const { return std::get_if<AudioHello>(&value_); }
  const AudioStreamFormat* format() const { return std::get_if<AudioStreamFormat>(&value_); }
  const AudioPacket* packet() const { return std::get_if<AudioPacket>(&value_); }
  const AudioServerStatus* status() const { return std::get_if<AudioServerStatus>(&value_); }
  bool isPing() const { return std::holds_alternative<Ping>(value_); }

  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;

 private:
  Value value_;
};

}  // namespace ambrix
