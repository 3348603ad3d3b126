/*
 * Captures the computer's sound through a screen-capture stream and hands it on as interleaved
 * 32-bit float samples. start() chooses a display, gives the sink a copy of onSamples and starts a
 * stream with a sound and a picture output; sound buffers are then reshaped by interleave() and
 * passed to the handler. onSamples must therefore be set before start(), as a later assignment
 * does not reach the running stream. stream_ is filled only after a successful start, and stop(),
 * the destructor and the system's own stop report each empty it.
 */
#include "AmbrixHelper/sound/SystemAudioCapture.hpp"


#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

#include "link/concurrency/Pause.hpp"

namespace ambrix {

namespace {
const char* captureErrorText(SystemAudioCapture::CaptureError::Code code) {
  switch (code) {
    case SystemAudioCapture::CaptureError::Code::noPermission:
      return "Ambrix Helper doesn’t have Screen Recording permission.";
    case SystemAudioCapture::CaptureError::Code::noDisplay:
      return "No display to capture sound from.";
  }
  return "";
}
}  // namespace

SystemAudioCapture::CaptureError::CaptureError(Code code)
    : std::runtime_error(captureErrorText(code)), code_(code) {}

// What the sound queue touches: the handler and the reused buffer. Shared with the stream's
// output so that a buffer already on its way finds it alive.
struct SystemAudioCapture::Sink {
  int channels = 0;
  std::mutex handlerMutex;  // onSamples is set on the main thread before start
  // Shared rather than copied per buffer: copying a handler that holds more than a couple of
  // pointers allocates, and a steady stream must not.
  std::shared_ptr<const SamplesHandler> onSamples;
  std::vector<float> interleaved;

  void receive(const SampleBuffer& buffer, StreamOutputType type) {
    // Pictures come in on a queue of their own; leaving here keeps them away from the interleaved
    // buffer, which no lock guards.
    if (type != StreamOutputType::audio) return;
    if (!interleave(buffer, channels, interleaved)) return;
    std::shared_ptr<const SamplesHandler> handler;
    {
      // Only the pointer is copied under the lock. The handler runs outside it, so a slow one does
      // not block start(), and the copy keeps it alive during the call.
      std::lock_guard lock(handlerMutex);
      handler = onSamples;
    }
    // The span is valid only during the call, because the next sound buffer overwrites the same
    // memory.
    if (handler && *handler) (*handler)(std::span<const float>(interleaved));
  }
};

SystemAudioCapture::SystemAudioCapture(ScreenCapture& capture, DisplayServices& displays,
                                       int channels, double sampleRate,
                                       asio::any_io_executor mainQueue)
    : capture_(capture),
      displays_(displays),
      channels_(channels),
      sampleRate_(sampleRate),
      mainQueue_(std::move(mainQueue)),
      queue_(std::make_unique<SerialQueue>("SystemAudioCapture")),
      pictureQueue_(std::make_unique<SerialQueue>("SystemAudioCapture.picture")),
      sink_(std::make_shared<Sink>()),
      alive_(std::make_shared<bool>(true)) {
  sink_->channels = channels;
}

SystemAudioCapture::~SystemAudioCapture() {
  *alive_ = false;
  if (auto stream = std::move(stream_)) {
    // The wait is limited to two seconds, so the callback may come after this destructor has gone
    // on; it shares ownership of the promise and then still has one to set.
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    stream->stopCapture([stopped](std::optional<ScreenCaptureError>) { stopped->set_value(); });
    done.wait_for(std::chrono::seconds(2));
  }
  // The queues are joined here; buffers still queued are dropped with them.
}

// Writes channel i of frame j to interleaved[j * channels + i]. Returns false, with the buffer
// untouched, for anything but valid 32-bit float PCM with at least one frame.
bool SystemAudioCapture::interleave(const SampleBuffer& buffer, int channels,
                                    std::vector<float>& interleaved) {
  if (!buffer.isValid || !buffer.streamDescription) return false;
  const auto& description = *buffer.streamDescription;
  if (description.formatID != AudioFormat::linearPCM ||
      (description.formatFlags & AudioFormat::flagIsFloat) == 0 || description.bitsPerChannel != 32 ||
      buffer.numSamples < 1 || channels < 1)
    return false;
  if (!buffer.hasAudioBufferList) return false;

  const auto frames = static_cast<std::size_t>(buffer.numSamples);
  // At least 1, because sourceChannels - 1 below would wrap around for a description with 0
  // channels.
  const auto sourceChannels = static_cast<std::size_t>(std::max<std::uint32_t>(description.channelsPerFrame, 1));
  const bool nonInterleaved = (description.formatFlags & AudioFormat::flagIsNonInterleaved) != 0;
  const auto outputChannels = static_cast<std::size_t>(channels);
  // Allocation can happen only when the size changes, so a steady stream keeps using the same
  // memory.
  if (interleaved.size() != frames * outputChannels) interleaved.assign(frames * outputChannels, 0.0f);

  const auto& list = buffer.audioBufferList;
  for (std::size_t i = 0; i < outputChannels; ++i) {
    // Missing channels repeat the last one: a mono source fills both sides of a stereo output,
    // since min(0, 1) is 0. Surplus source channels are left out.
    const std::size_t sourceChannel = std::min(sourceChannels - 1, i);
    const float* source = nullptr;
    std::size_t stride = 1;
    std::size_t available = 0;  // floats readable from `source`
    // Non-interleaved sound has one buffer per channel, read float by float. Otherwise all
    // channels share the first buffer, and reading starts at the channel's offset and skips a
    // whole frame each time.
    if (nonInterleaved) {
      if (sourceChannel >= list.size() || list[sourceChannel].data == nullptr) continue;
      source = static_cast<const float*>(list[sourceChannel].data);
      available = list[sourceChannel].dataByteSize / sizeof(float);
    } else {
      if (list.empty() || list[0].data == nullptr) continue;
      const std::size_t total = list[0].dataByteSize / sizeof(float);
      if (sourceChannel >= total) continue;
      source = static_cast<const float*>(list[0].data) + sourceChannel;
      available = total - sourceChannel;
      stride = sourceChannels;
    }
    // A buffer shorter than its frame count says gives what it holds; the rest stays as it was.
    const std::size_t readable = available == 0 ? 0 : (available - 1) / stride + 1;
    // The division rounds up, so a last sample without a full frame behind it still counts. With 7
    // floats in 2 channels, channel 1 has 6 available and (6 - 1) / 2 + 1 = 3 readable, at 1, 3
    // and 5; channel 0 has 4.
    const std::size_t count = std::min(frames, readable);
    for (std::size_t j = 0; j < count; ++j) interleaved[j * outputChannels + i] = source[j * stride];
  }
  return true;
}

asio::awaitable<void> SystemAudioCapture::start() {
  using Code = CaptureError::Code;
  if (!capture_.preflightAccess()) throw CaptureError(Code::noPermission);

  struct ContentResult {
    std::optional<ShareableContent> content;
    std::optional<ScreenCaptureError> error;
  };
  auto result = co_await awaitCallback<ContentResult>([this](auto resume) {
    capture_.getShareableContent(false, true,
                                 [resume = std::move(resume)](std::optional<ShareableContent> content,
                                                              std::optional<ScreenCaptureError> error) mutable {
                                   resume(ContentResult{std::move(content), std::move(error)});
                                 });
  });
  if (result.error) throw *result.error;
  // A reply with neither error nor content counts as an empty list and ends in noDisplay below.
  const auto& content = result.content.value_or(ShareableContent{});

  const auto mainID = displays_.mainDisplayID();
  auto display = std::find_if(content.displays.begin(), content.displays.end(),
                              [&](const ShareableDisplay& d) { return d.displayID == mainID; });
  // Without the main display in the list, the first one serves.
  if (display == content.displays.end()) display = content.displays.begin();
  if (display == content.displays.end()) throw CaptureError(Code::noDisplay);

  ContentFilter filter{display->displayID, {}};
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = true;
  configuration.sampleRate = static_cast<int>(sampleRate_);
  configuration.channelCount = channels_;
  // Only the sound is wanted, so the pictures are kept tiny and limited to one per second (1/1).
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameIntervalValue = 1;
  configuration.minimumFrameIntervalTimescale = 1;
  configuration.queueDepth = 3;
  configuration.showsCursor = false;

  {
    auto handler = std::make_shared<const SamplesHandler>(onSamples);
    std::lock_guard lock(sink_->handlerMutex);
    sink_->onSamples = std::move(handler);
  }

  // The system's stop report hops to the main queue, where it counts only for the stored stream.
  std::weak_ptr<bool> alive = alive_;
  auto stream = capture_.makeStream(
      filter, configuration,
      [this, alive, mainQueue = mainQueue_](const CaptureStream& stopped,
                                            std::optional<ScreenCaptureError> error) {
        // Only the address is kept, for comparison; it is never dereferenced, so the stream may be
        // gone when the posted work runs.
        const CaptureStream* which = &stopped;
        asio::post(mainQueue, [this, alive, which, error = std::move(error)] {
          auto living = alive.lock();
          // The alive flag is tested before any member is touched. The comparison drops reports
          // about a stream that has not finished starting, was already handed to stop() or has
          // been replaced.
          if (!living || !*living || stream_.get() != which) return;
          stream_.reset();
          if (onStop) onStop(error);
        });
      });

  auto sink = sink_;
  auto output = [sink](const SampleBuffer& buffer, StreamOutputType type) { sink->receive(buffer, type); };
  stream->addStreamOutput(StreamOutputType::audio, output, queue_->executor());
  stream->addStreamOutput(StreamOutputType::screen, output, pictureQueue_->executor());

  auto startError = co_await awaitCallback<std::optional<ScreenCaptureError>>([&stream](auto resume) {
    stream->startCapture([resume = std::move(resume)](std::optional<ScreenCaptureError> error) mutable {
      resume(std::move(error));
    });
  });
  // On failure the stream is dropped with this coroutine and stream_ stays empty, so no stop() is
  // needed.
  if (startError) throw *startError;
  // Stored last: a stop() during the start finds nothing to stop, so a caller who changed its mind
  // must call stop() again once start() has returned.
  stream_ = std::move(stream);
}

asio::awaitable<void> SystemAudioCapture::stop() {
  // Taken out before waiting, so a second stop() returns at once and the system's report about
  // this stream no longer reaches onStop. The local pointer keeps the stream alive until its
  // callback; an error is thrown only after the stream has been given up.
  auto stream = std::move(stream_);
  if (!stream) co_return;
  auto error = co_await awaitCallback<std::optional<ScreenCaptureError>>([&stream](auto resume) {
    stream->stopCapture([resume = std::move(resume)](std::optional<ScreenCaptureError> error) mutable {
      resume(std::move(error));
    });
  });
  if (error) throw *error;
}

}  // namespace ambrix
