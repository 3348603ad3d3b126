#pragma once
// The simulated Mac's screen capture: the access check and its prompt, the shareable displays,
// and capture streams whose sound comes from a `SoundSource`. A running stream renders buffers
// on its own thread, at the pace of real time unless told otherwise, and posts each to the
// audio output's queue in the chosen layout: the float non-interleaved layout the capture
// normally delivers, or any other (interleaved, 16-bit, mono, …) to exercise what the helper
// must ignore. Pictures go to the screen output once per second of sound.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "AmbrixHelper/platform/ScreenCapture.hpp"
#include "AmbrixHelper/platform/simulated/SoundSource.hpp"

namespace ambrix {

// How the simulated capture lays out the sound it delivers.
struct SimulatedSoundFormat {
  enum class Sample { float32, float64, int16, int32 };
  Sample sample = Sample::float32;
  bool nonInterleaved = true;
  // Channels per frame; 0: the count the stream was configured with.
  int channels = 0;
  // Sample rate written in the description; 0: the configured one.
  double sampleRate = 0;
  // A format other than linear PCM ('aac ' and the like).
  bool notLinearPCM = false;

  // The description that goes with buffers of this format.
  AudioStreamBasicDescription description(int configuredChannels, double configuredRate) const;
};

// A buffer to hand to the running streams' audio outputs directly, with the faults a real
// buffer can have.
struct SimulatedSampleBuffer {
  SimulatedSoundFormat format;
  std::int64_t frames = 480;
  bool isValid = true;
  bool hasFormatDescription = true;
  bool hasAudioBufferList = true;
  // Buffers of the list that have no data (their index).
  std::vector<int> emptyBuffers;
  // Samples, interleaved as `frames` x channels, converted to the format; empty: rendered
  // from the sound source.
  std::vector<float> samples;
};

struct SimulatedCaptureOptions {
  bool accessGranted = true;
  bool requestGrants = false;  // the prompt grants access
  // Displays offered as shareable; none: those the display provider lists.
  std::optional<std::vector<ShareableDisplay>> displays;
  std::optional<ScreenCaptureError> contentError;
  std::optional<ScreenCaptureError> makeStreamError;
  std::optional<ScreenCaptureError> audioOutputError;
  std::optional<ScreenCaptureError> screenOutputError;
  std::optional<ScreenCaptureError> startError;
  std::optional<ScreenCaptureError> stopError;
  SimulatedSoundFormat format;
  std::int64_t framesPerBuffer = 480;
  // Time between buffers relative to real time (0.5: twice as fast); 0: no automatic
  // delivery, only `deliver`.
  double pace = 1.0;
};

// What the simulated Mac saw of one stream.
struct CaptureStreamRecord {
  ContentFilter filter;
  StreamConfiguration configuration;
  std::vector<StreamOutputType> outputs;
  bool started = false;
  bool stopped = false;        // by stopCapture
  bool stoppedBySystem = false;
  std::int64_t buffersDelivered = 0;  // sound buffers posted
};

class SimulatedScreenCapture final : public ScreenCapture {
 public:
  explicit SimulatedScreenCapture(SoundSource source = SoundSource::tone(), SimulatedCaptureOptions options = {});
  ~SimulatedScreenCapture() override;
  SimulatedScreenCapture(const SimulatedScreenCapture&) = delete;
  SimulatedScreenCapture& operator=(const SimulatedScreenCapture&) = delete;

  bool preflightAccess() override;
  bool requestAccess() override;
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentCompletion completion) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            StopHandler stoppedWithError) override;

  // The displays offered when the options name none (the simulated Mac wires its displays).
  void setDisplayProvider(std::function<std::vector<ShareableDisplay>()> provider);

  SimulatedCaptureOptions options() const;
  void setOptions(SimulatedCaptureOptions options);
  void setAccessGranted(bool granted);
  void setSoundSource(SoundSource source);

  // Posts one buffer to the audio output of every running stream.
  void deliver(const SimulatedSampleBuffer& buffer);
  // The system ends every running stream: their rendering stops and their stop handlers run,
  // on the calling thread.
  void stopRunningStreams(std::optional<ScreenCaptureError> error);

  int requestCount() const;
  int contentRequests() const;
  std::vector<CaptureStreamRecord> streams() const;
  int runningStreams() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ambrix
