/*
 * Stands in for the system's screen capture: grants or refuses access, lists displays and makes
 * streams that post sound and bare picture buffers to their outputs. The capture object and its
 * streams share one State under one mutex, so changed options reach running streams. Sound comes
 * from a stream's own paced thread or from deliver(), and both go through post() to the output's
 * queue, once an output is added and the stream started. Completions, handlers and joins happen
 * outside the lock, because the mutex is not recursive.
 */
#include "AmbrixHelper/platform/simulated/SimulatedScreenCapture.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace ambrix {

namespace {

constexpr int declinedCode = -3801;

std::uint32_t bytesPerSample(SimulatedSoundFormat::Sample sample) {
  switch (sample) {
    case SimulatedSoundFormat::Sample::float32: return 4;
    case SimulatedSoundFormat::Sample::float64: return 8;
    case SimulatedSoundFormat::Sample::int16: return 2;
    case SimulatedSoundFormat::Sample::int32: return 4;
  }
  return 4;
}

// Copies bytes because the target has no promised alignment. The whole-number formats clamp to
// -1..1 and cut the fraction: 0.5 as int16 is 16383.5, stored as 16383. The float formats keep
// values beyond 1.
void storeSample(std::uint8_t* at, SimulatedSoundFormat::Sample sample, float v) {
  switch (sample) {
    case SimulatedSoundFormat::Sample::float32: std::memcpy(at, &v, 4); return;
    case SimulatedSoundFormat::Sample::float64: {
      double d = v;
      std::memcpy(at, &d, 8);
      return;
    }
    case SimulatedSoundFormat::Sample::int16: {
      auto i = static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
      std::memcpy(at, &i, 2);
      return;
    }
    case SimulatedSoundFormat::Sample::int32: {
      // Scaled as double because float cannot hold 2147483647: it would round to 2147483648, and a
      // sample of 1.0 would overflow the cast.
      auto i = static_cast<std::int32_t>(static_cast<double>(std::clamp(v, -1.0f, 1.0f)) * 2147483647.0);
      std::memcpy(at, &i, 4);
      return;
    }
  }
}

// A buffer in flight to an output: owns its bytes and the views into them.
struct PostedBuffer {
  // Filled before list, which points into these bytes; resizing them afterwards would leave the
  // pointers dangling.
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<AudioBuffer> list;
  SampleBuffer buffer;
};

// A valid buffer of one sample that carries neither an image nor sound.
std::shared_ptr<PostedBuffer> picture() {
  auto posted = std::make_shared<PostedBuffer>();
  posted->buffer.isValid = true;
  posted->buffer.numSamples = 1;
  posted->buffer.hasAudioBufferList = false;
  return posted;
}

// Lays out `frames` interleaved float frames of `sourceChannels` channels in `format`.
std::shared_ptr<PostedBuffer> soundBuffer(const SimulatedSoundFormat& format, int configuredChannels,
                                          double configuredRate, const std::vector<float>& samples,
                                          int sourceChannels, std::int64_t frames) {
  auto posted = std::make_shared<PostedBuffer>();
  AudioStreamBasicDescription d = format.description(configuredChannels, configuredRate);
  const int channels = static_cast<int>(d.channelsPerFrame);
  const std::uint32_t width = bytesPerSample(format.sample);
  // Stereo is two buffers of one channel when non-interleaved, and one buffer of two channels when
  // interleaved. 480 interleaved stereo frames of float32 take 480 * 2 * 4 = 3840 bytes.
  const int buffers = format.nonInterleaved ? channels : 1;
  const int perBuffer = format.nonInterleaved ? 1 : channels;
  posted->storage.resize(static_cast<std::size_t>(buffers));
  for (int b = 0; b < buffers; ++b) {
    auto& bytes = posted->storage[static_cast<std::size_t>(b)];
    bytes.resize(static_cast<std::size_t>(frames) * perBuffer * width);
    for (std::int64_t f = 0; f < frames; ++f)
      for (int c = 0; c < perBuffer; ++c) {
        int channel = format.nonInterleaved ? b : c;
        // Extra output channels repeat the last source channel: from mono, channel 1 reads min(1,
        // 0) = 0. Surplus source channels are dropped, not mixed in.
        int source = std::min(channel, sourceChannels - 1);
        // Frame 3, channel 1 of a stereo source is at 3 * 2 + 1 = 7. The caller must pass frames *
        // sourceChannels samples, or none for silence.
        float v = samples.empty() ? 0.0f : samples[static_cast<std::size_t>(f * sourceChannels + source)];
        storeSample(bytes.data() + (f * perBuffer + c) * width, format.sample, v);
      }
  }
  for (auto& bytes : posted->storage)
    posted->list.push_back(AudioBuffer{static_cast<std::uint32_t>(perBuffer), static_cast<std::uint32_t>(bytes.size()),
                                       bytes.empty() ? nullptr : bytes.data()});
  posted->buffer.isValid = true;
  posted->buffer.streamDescription = d;
  posted->buffer.numSamples = frames;
  posted->buffer.hasAudioBufferList = true;
  posted->buffer.audioBufferList = posted->list;
  return posted;
}

}  // namespace

// The format's own channel count and rate win when above zero; otherwise the stream's are used,
// with at least one channel. soundBuffer() lays out its bytes by this channel count, so the two
// agree.
AudioStreamBasicDescription SimulatedSoundFormat::description(int configuredChannels, double configuredRate) const {
  AudioStreamBasicDescription d;
  const std::uint32_t count = static_cast<std::uint32_t>(channels > 0 ? channels : std::max(configuredChannels, 1));
  const std::uint32_t width = bytesPerSample(sample);
  d.sampleRate = sampleRate > 0 ? sampleRate : configuredRate;
  d.formatID = notLinearPCM ? 0x61616320u /* 'aac ' */ : AudioFormat::linearPCM;
  const bool isFloat = sample == Sample::float32 || sample == Sample::float64;
  d.formatFlags = (isFloat ? AudioFormat::flagIsFloat : AudioFormat::flagIsSignedInteger) | AudioFormat::flagIsPacked |
                  (nonInterleaved ? AudioFormat::flagIsNonInterleaved : 0u);
  d.bitsPerChannel = width * 8;
  d.channelsPerFrame = count;
  d.framesPerPacket = 1;
  // A frame covers one buffer, not all channels, when non-interleaved: stereo float32 has 4 bytes
  // per frame there and 8 when interleaved.
  d.bytesPerFrame = nonInterleaved ? width : width * count;
  d.bytesPerPacket = d.bytesPerFrame;
  return d;
}

class SimulatedCaptureStream;

// Each stream holds this too, so it can outlive the capture object. records only grows, which
// keeps a stream's index valid when the vector reallocates. streams is weak and keeps no stream
// alive; expired entries stay and are skipped.
struct SimulatedScreenCapture::State {
  mutable std::mutex mutex;
  SimulatedCaptureOptions options;
  SoundSource source = SoundSource::tone();
  std::function<std::vector<ShareableDisplay>()> displayProvider;
  int requests = 0;
  int contentRequests = 0;
  std::vector<CaptureStreamRecord> records;
  std::vector<std::weak_ptr<SimulatedCaptureStream>> streams;
};

class SimulatedCaptureStream final : public CaptureStream, public std::enable_shared_from_this<SimulatedCaptureStream> {
 public:
  SimulatedCaptureStream(std::shared_ptr<SimulatedScreenCapture::State> state, std::size_t record,
                         StreamConfiguration configuration, ScreenCapture::StopHandler stopHandler)
      : state_(std::move(state)), record_(record), configuration_(configuration), stopHandler_(std::move(stopHandler)) {}

  // The producer thread uses this object through a plain pointer, so it must be joined before the
  // members go.
  ~SimulatedCaptureStream() override { halt(); }

  void addStreamOutput(StreamOutputType type, Output output, asio::any_io_executor queue) override {
    std::lock_guard lock(state_->mutex);
    const auto& error = type == StreamOutputType::audio ? state_->options.audioOutputError
                                                        : state_->options.screenOutputError;
    // Thrown before anything changes. Adding the same type twice replaces the first target, though
    // the record lists both.
    if (error) throw *error;
    outputs_[type] = Target{std::move(output), std::move(queue)};
    state_->records[record_].outputs.push_back(type);
  }

  void startCapture(Completion completion) override {
    // The first matching check decides, so refused access hides a configured start error. The
    // completion runs on the caller's thread before this returns, with the lock released so that
    // it may call back into the stream.
    std::optional<ScreenCaptureError> error;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->options.accessGranted)
        error = ScreenCaptureError(declinedCode, "The user declined TCCs for application, window, display capture");
      else if (state_->options.startError)
        error = state_->options.startError;
      else if (running_)
        error = ScreenCaptureError(-3805, "The stream is already running.");
      if (!error) {
        running_ = true;
        state_->records[record_].started = true;
        // Copied at the start, so a later setSoundSource() reaches deliver() and streams started
        // afterwards, but not this thread.
        source_ = state_->source;
        if (state_->options.pace > 0) thread_ = std::thread([this] { produce(); });
      }
    }
    if (completion) completion(std::move(error));
  }

  void stopCapture(Completion completion) override {
    std::optional<ScreenCaptureError> error;
    {
      std::lock_guard lock(state_->mutex);
      error = state_->options.stopError;
      // Stopping an idle stream can succeed but is not recorded as a stop. halt() has to wait
      // until this block ends, since it takes the same lock and joins a thread that needs it.
      if (running_ && !error) state_->records[record_].stopped = true;
    }
    // A stop that fails leaves the stream running, as the system's would.
    if (!error) halt();
    if (completion) completion(std::move(error));
  }

  bool isRunning() const {
    std::lock_guard lock(state_->mutex);
    return running_;
  }

  // The system ends the stream.
  void endBySystem(std::optional<ScreenCaptureError> error) {
    {
      std::lock_guard lock(state_->mutex);
      // A stream that is not running gets neither a record of the end nor a call to its handler.
      if (!running_) return;
      state_->records[record_].stoppedBySystem = true;
    }
    // The producer has finished before the handler is told, so it posts nothing more after that
    // call.
    halt();
    if (stopHandler_) stopHandler_(*this, std::move(error));
  }

  // Posts one buffer made to `wanted`, its samples rendered from a copy of `source` when it
  // has none (called with the state's lock held).
  void postRendered(const SimulatedSampleBuffer& wanted, const SoundSource& source) {
    const int channels = wanted.format.channels > 0 ? wanted.format.channels : std::max(configuration_.channelCount, 1);
    const std::int64_t frames = std::max<std::int64_t>(wanted.frames, 0);
    std::vector<float> samples = wanted.samples;
    if (samples.empty()) {
      SoundSource copy = source;
      samples.resize(static_cast<std::size_t>(frames * channels));
      copy.render(samples.data(), frames, channels, configuration_.sampleRate);
    }
    // Samples given by the caller may not fit: missing ones become zero and surplus ones are cut.
    // 100 stereo frames need 200 values.
    samples.resize(static_cast<std::size_t>(frames * channels));
    post(wanted, samples, channels);
  }

  // Posts one buffer (called with the state's lock held).
  void post(const SimulatedSampleBuffer& wanted, const std::vector<float>& samples, int sourceChannels) {
    auto found = outputs_.find(StreamOutputType::audio);
    // Dropped buffers are not counted as delivered.
    if (!running_ || found == outputs_.end()) return;
    auto posted = soundBuffer(wanted.format, configuration_.channelCount, configuration_.sampleRate, samples,
                              sourceChannels, wanted.frames);
    posted->buffer.isValid = wanted.isValid;
    if (!wanted.hasFormatDescription) posted->buffer.streamDescription.reset();
    if (!wanted.hasAudioBufferList) {
      posted->buffer.hasAudioBufferList = false;
      posted->buffer.audioBufferList = {};
    }
    // Indexes out of range are ignored. Only the pointer is cleared; the entry keeps its byte
    // size.
    for (int index : wanted.emptyBuffers)
      if (index >= 0 && static_cast<std::size_t>(index) < posted->list.size())
        posted->list[static_cast<std::size_t>(index)].data = nullptr;
    send(found->second, StreamOutputType::audio, std::move(posted));
  }

 private:
  struct Target {
    Output output;
    asio::any_io_executor queue;
  };

  // Counts the buffer when it is posted, not when the output has run. asio::post does not call the
  // function from within itself, so an output may use isRunning() without a deadlock. The function
  // owns the output and shares the buffer, so both survive the stream.
  void send(const Target& target, StreamOutputType type, std::shared_ptr<PostedBuffer> posted) {
    ++state_->records[record_].buffersDelivered;
    asio::post(target.queue, [output = target.output, posted = std::move(posted), type] {
      output(posted->buffer, type);
    });
  }

  // May be called repeatedly, or on a stream that never started. The flag changes under the lock,
  // so the producer cannot miss it between its test and its wait. The join comes after the release
  // because the producer needs the lock to leave that wait, and a thread cannot join itself.
  void halt() {
    {
      std::lock_guard lock(state_->mutex);
      running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Holds the lock except while waiting, so setters get their turn only then. Options are read
  // anew each round, so a changed format or buffer size applies from the next buffer.
  void produce() {
    std::unique_lock lock(state_->mutex);
    std::int64_t framesSincePicture = 0;
    std::vector<float> samples;
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      const auto& options = state_->options;
      const std::int64_t frames = std::max<std::int64_t>(options.framesPerBuffer, 1);
      const int channels = std::max(configuration_.channelCount, 1);
      samples.resize(static_cast<std::size_t>(frames * channels));
      source_.render(samples.data(), frames, channels, configuration_.sampleRate);
      SimulatedSampleBuffer wanted;
      wanted.format = options.format;
      wanted.frames = frames;
      post(wanted, samples, channels);
      framesSincePicture += frames;
      // Pictures are paced by sound, one for about each second of it. At 48000 Hz with 1024 frames
      // per buffer that is the 47th buffer (48128 frames); the 128 left over are not carried on.
      if (framesSincePicture >= configuration_.sampleRate) {
        framesSincePicture = 0;
        if (auto found = outputs_.find(StreamOutputType::screen); found != outputs_.end())
          send(found->second, StreamOutputType::screen, picture());
      }
      // Counts from the last due time and not from now, so rendering time does not add up. 480
      // frames at 48000 Hz and pace 1 make 10 ms. The floor of 0.001 keeps the interval above zero
      // if the pace is set to 0 during a run.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
          double(frames) / std::max(configuration_.sampleRate, 1) * std::max(options.pace, 0.001)));
      // Returns early when halt() clears the flag, and at once when the due time has passed, so a
      // late producer catches up.
      wake_.wait_until(lock, next, [this] { return !running_; });
    }
  }

  std::shared_ptr<SimulatedScreenCapture::State> state_;
  std::size_t record_;
  StreamConfiguration configuration_;
  ScreenCapture::StopHandler stopHandler_;
  std::map<StreamOutputType, Target> outputs_;
  bool running_ = false;  // guarded by the state's lock
  SoundSource source_ = SoundSource::silence();
  std::condition_variable wake_;
  std::thread thread_;
};

SimulatedScreenCapture::SimulatedScreenCapture(SoundSource source, SimulatedCaptureOptions options)
    : state_(std::make_shared<State>()) {
  state_->source = std::move(source);
  state_->options = std::move(options);
}

SimulatedScreenCapture::~SimulatedScreenCapture() = default;

bool SimulatedScreenCapture::preflightAccess() {
  std::lock_guard lock(state_->mutex);
  return state_->options.accessGranted;
}

bool SimulatedScreenCapture::requestAccess() {
  std::lock_guard lock(state_->mutex);
  ++state_->requests;
  // A grant lasts: preflightAccess() and later starts see it too.
  if (state_->options.requestGrants) state_->options.accessGranted = true;
  return state_->options.accessGranted;
}

void SimulatedScreenCapture::getShareableContent(bool, bool, ContentCompletion completion) {
  std::optional<ScreenCaptureError> error;
  std::optional<std::vector<ShareableDisplay>> displays;
  std::function<std::vector<ShareableDisplay>()> provider;
  {
    std::lock_guard lock(state_->mutex);
    // Refused requests count as well. Displays from the options come first, then the provider, and
    // with neither the list is empty. The provider is copied here and called after the lock is
    // released, as it may call back into this object.
    ++state_->contentRequests;
    if (!state_->options.accessGranted)
      error = ScreenCaptureError(declinedCode, "The user declined TCCs for application, window, display capture");
    else if (state_->options.contentError)
      error = state_->options.contentError;
    displays = state_->options.displays;
    provider = state_->displayProvider;
  }
  if (error) {
    completion(std::nullopt, std::move(error));
    return;
  }
  ShareableContent content;
  if (displays)
    content.displays = std::move(*displays);
  else if (provider)
    content.displays = provider();
  completion(std::move(content), std::nullopt);
}

std::shared_ptr<CaptureStream> SimulatedScreenCapture::makeStream(const ContentFilter& filter,
                                                                  const StreamConfiguration& configuration,
                                                                  StopHandler stoppedWithError) {
  std::lock_guard lock(state_->mutex);
  // Thrown before a record is added, so streams() lists only streams that passed this point.
  if (state_->options.makeStreamError) throw *state_->options.makeStreamError;
  CaptureStreamRecord record;
  record.filter = filter;
  record.configuration = configuration;
  state_->records.push_back(std::move(record));
  auto stream = std::make_shared<SimulatedCaptureStream>(state_, state_->records.size() - 1, configuration,
                                                         std::move(stoppedWithError));
  state_->streams.push_back(stream);
  return stream;
}

void SimulatedScreenCapture::setDisplayProvider(std::function<std::vector<ShareableDisplay>()> provider) {
  std::lock_guard lock(state_->mutex);
  state_->displayProvider = std::move(provider);
}

SimulatedCaptureOptions SimulatedScreenCapture::options() const {
  std::lock_guard lock(state_->mutex);
  return state_->options;
}

// Replaces every option, access and errors included. To change one, take options(), alter it and
// set it again.
void SimulatedScreenCapture::setOptions(SimulatedCaptureOptions options) {
  std::lock_guard lock(state_->mutex);
  state_->options = std::move(options);
}

// Withdrawing access does not end running streams; it is checked when a stream starts and when
// content is listed.
void SimulatedScreenCapture::setAccessGranted(bool granted) {
  std::lock_guard lock(state_->mutex);
  state_->options.accessGranted = granted;
}

void SimulatedScreenCapture::setSoundSource(SoundSource source) {
  std::lock_guard lock(state_->mutex);
  state_->source = std::move(source);
}

// Works at any pace, also beside a stream's own thread. Takes the lock because postRendered()
// expects it to be held.
void SimulatedScreenCapture::deliver(const SimulatedSampleBuffer& buffer) {
  std::lock_guard lock(state_->mutex);
  for (auto& weak : state_->streams)
    if (auto stream = weak.lock()) stream->postRendered(buffer, state_->source);
}

void SimulatedScreenCapture::stopRunningStreams(std::optional<ScreenCaptureError> error) {
  // Strong references are gathered first because endBySystem() takes the lock itself. They also
  // keep a stream alive while its handler runs, even if the handler drops the owner's reference.
  std::vector<std::shared_ptr<SimulatedCaptureStream>> running;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& weak : state_->streams)
      if (auto stream = weak.lock()) running.push_back(std::move(stream));
  }
  for (auto& stream : running) stream->endBySystem(error);
}

int SimulatedScreenCapture::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int SimulatedScreenCapture::contentRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->contentRequests;
}

// A copy with one record for each stream made, in order, including streams since destroyed.
std::vector<CaptureStreamRecord> SimulatedScreenCapture::streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

int SimulatedScreenCapture::runningStreams() const {
  std::vector<std::shared_ptr<SimulatedCaptureStream>> streams;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& weak : state_->streams)
      if (auto stream = weak.lock()) streams.push_back(std::move(stream));
  }
  int count = 0;
  // isRunning() takes the same mutex, so the streams are asked only after it is released, one at a
  // time.
  for (auto& stream : streams) count += stream->isRunning() ? 1 : 0;
  return count;
}

}  // namespace ambrix
