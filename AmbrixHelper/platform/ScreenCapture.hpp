#pragma once
// Screen capture: the access check, the shareable content, and capture streams. The helper uses
// a stream only for its sound: the stream delivers sample buffers, each with its stream
// description, to the outputs added to it, on the queue given with each output.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ambrix {

// A failure reported by the capture system; what() is its description.
class ScreenCaptureError : public std::runtime_error {
 public:
  ScreenCaptureError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// How samples are laid out in a sound buffer. The numbers are the audio system's own.
struct AudioStreamBasicDescription {
  double sampleRate = 0;
  std::uint32_t formatID = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};

namespace AudioFormat {
inline constexpr std::uint32_t linearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr std::uint32_t flagIsFloat = 1u << 0;
inline constexpr std::uint32_t flagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t flagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t flagIsPacked = 1u << 3;
inline constexpr std::uint32_t flagIsNonInterleaved = 1u << 5;
}  // namespace AudioFormat

// One buffer of a buffer list: interleaved samples of `numberChannels` channels, or one channel
// of a non-interleaved list. `data` may be null.
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  const void* data = nullptr;
};

// A sample buffer as the stream hands it to an output. Everything it points to is valid only
// during the output's call.
struct SampleBuffer {
  bool isValid = true;
  // The audio stream description of its format description; none when the buffer has no
  // format description or it does not describe sound.
  std::optional<AudioStreamBasicDescription> streamDescription;
  std::int64_t numSamples = 0;  // frames
  // Whether the buffer could give its audio buffer list (pictures cannot).
  bool hasAudioBufferList = false;
  std::span<const AudioBuffer> audioBufferList;
};

enum class StreamOutputType { screen, audio };

struct ShareableDisplay {
  std::uint32_t displayID = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const ShareableDisplay&, const ShareableDisplay&) = default;
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;
};

// What to capture: one display, leaving out the listed windows.
struct ContentFilter {
  std::uint32_t displayID = 0;
  std::vector<std::uint32_t> excludingWindows;
};

struct StreamConfiguration {
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  int sampleRate = 48000;
  int channelCount = 2;
  int width = 1920;
  int height = 1080;
  // Minimum interval between pictures: value / timescale seconds.
  std::int64_t minimumFrameIntervalValue = 0;
  std::int32_t minimumFrameIntervalTimescale = 1;
  int queueDepth = 8;
  bool showsCursor = true;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;

  // Buffers of `type` go to `output` on `queue`, one at a time and in order. Throws
  // ScreenCaptureError when the output cannot be added.
  using Output = std::function<void(const SampleBuffer& buffer, StreamOutputType type)>;
  virtual void addStreamOutput(StreamOutputType type, Output output, asio::any_io_executor queue) = 0;

  // Completions run on any thread, possibly before the call returns; an error means the
  // capture did not start (or stop).
  using Completion = std::function<void(std::optional<ScreenCaptureError> error)>;
  virtual void startCapture(Completion completion) = 0;
  virtual void stopCapture(Completion completion) = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // Whether capture access is granted. Never prompts.
  virtual bool preflightAccess() = 0;
  // Asks the user for access (the system prompts at most once); whether it is granted now.
  virtual bool requestAccess() = 0;

  // Exactly one of the two arguments is present. Runs on any thread, possibly before the call
  // returns.
  using ContentCompletion =
      std::function<void(std::optional<ShareableContent> content, std::optional<ScreenCaptureError> error)>;
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   ContentCompletion completion) = 0;

  // Called when the system stops a running stream on its own (permission withdrawn, display
  // gone), on any thread; `stream` identifies it. Not called for stops asked with stopCapture.
  using StopHandler = std::function<void(const CaptureStream& stream, std::optional<ScreenCaptureError> error)>;
  // Makes a stream; nothing is captured until startCapture. Throws ScreenCaptureError.
  virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    StopHandler stoppedWithError) = 0;
};

}  // namespace ambrix
