/*
 * Serves the default output, mute and volume, and a mixed recording of the apps' sound, from a
 * PulseAudio server through one shared loop. The hardware half turns device IDs back into sink
 * names and asks the server anew for every sink it reads or changes. The capture half lives in
 * loop callbacks: sink input events create and drop recorders, read callbacks fill their queues,
 * and a 10 ms timer mixes the queues and posts the result to the client's executor. Recorders and
 * timer are touched only on the loop thread or with the loop lock held.
 */
#include "AmbrixHelper/platform/pulse/PulseAudio.hpp"

#include <asio/post.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "AmbrixHelper/platform/pulse/PulseLoop.hpp"

namespace ambrix {

// The name cannot be computed back from the ID, so the hardware adapter keeps a table of the pairs
// it has seen. The shift by 2 at the end moves hashes 0 and 1 to 2 and 3, clear of the reserved
// IDs.
AudioObjectID pulseDeviceID(std::string_view sinkName) {
  // FNV-1a: the same name gives the same ID in every run.
  std::uint32_t hash = 2166136261u;
  for (char c : sinkName) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  // 0 is no object and 1 the system object.
  if (hash <= AudioHardwareConstant::systemObject) hash += 2;
  return hash;
}

namespace {

using pulse::PulseLoop;
namespace C = AudioHardwareConstant;
namespace S = AudioHardwareStatus;

// Given both when a capture cannot start for want of a server and when the server goes away during
// one.
constexpr int serverGoneCode = -1;

// What the hardware adapter reads of a sink.
struct SinkState {
  // Copied out, since the strings in a pa_sink_info are valid only while its callback runs.
  std::string name;
  bool mute = false;
  pa_cvolume volume{};
};

// The box is a heap copy of a shared pointer that belongs to this callback, which deletes it after
// the last use. A server without a default sink answers with an empty string, which differs from
// no answer at all.
void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* box = static_cast<std::shared_ptr<PulseLoop::Answer<std::string>>*>(data);
  (*box)->value = info && info->default_sink_name ? info->default_sink_name : "";
  (*box)->finished = true;
  delete box;
}

// Runs once for each sink with eol 0 and then a last time with eol nonzero, at the end of the list
// or on an error. Only that last call may free the box, because the earlier ones still share it.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* box = static_cast<std::shared_ptr<PulseLoop::Answer<std::vector<SinkState>>>*>(data);
  // Made even when no sink follows, so the caller can tell an empty list (no such sink) from a
  // missing one (no answer in time).
  if (!(*box)->value) (*box)->value.emplace();
  if (eol == 0 && info) {
    (*box)->value->push_back(SinkState{info->name, info->mute != 0, info->volume});
    return;
  }
  (*box)->finished = true;
  delete box;
}

// A refusal by the server is stored as false, so the setters can report it differently from an
// answer that never came.
void onSuccess(pa_context*, int success, void* data) {
  auto* box = static_cast<std::shared_ptr<PulseLoop::Answer<bool>>*>(data);
  (*box)->value = success != 0;
  (*box)->finished = true;
  delete box;
}

// Keeps nothing of a sink between calls but its name: mute and volume are read from the server
// each time, within limit_ for each request. A setter therefore makes at least two requests, one
// to read the sink and one to change it.
class PulseAudioHardware final : public AudioHardware {
 public:
  PulseAudioHardware(std::shared_ptr<PulseLoop> loop, std::chrono::milliseconds limit)
      : loop_(std::move(loop)), limit_(limit) {}

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    if (object == C::systemObject) return isDefaultOutput(address);
    auto sink = sinkOf(object);
    return sink && (isMute(address) || volumeChannel(address, *sink).has_value());
  }

  // The settable argument is written only when the result is noError; on other results it keeps
  // what the caller had in it.
  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              bool& settable) override {
    if (object == C::systemObject) {
      if (!isDefaultOutput(address)) return S::unknownProperty;
      settable = false;
      return S::noError;
    }
    OSStatus status = S::noError;
    auto sink = sinkOf(object, &status);
    if (!sink) return status;
    if (!isMute(address) && !volumeChannel(address, *sink)) return S::unknownProperty;
    settable = true;
    return S::noError;
  }

  OSStatus getUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& value) override {
    if (object == C::systemObject) {
      if (!isDefaultOutput(address)) return S::unknownProperty;
      auto name = loop_->call<std::string>(limit_, [](pa_context* context, auto* box) {
        return pa_context_get_server_info(context, onServerInfo, box);
      });
      if (!name) return S::notRunning;
      // Having no default sink is a valid answer, given as the unknown object with noError.
      // Otherwise the name is stored under its ID, so a following call with that ID can ask for
      // the sink directly.
      value = name->empty() ? C::unknownObject : remember(*name);
      return S::noError;
    }
    if (!isMute(address)) return S::unknownProperty;
    OSStatus status = S::noError;
    auto sink = sinkOf(object, &status);
    if (!sink) return status;
    value = sink->mute ? 1 : 0;
    return S::noError;
  }

  OSStatus getFloat32(AudioObjectID object, const AudioObjectPropertyAddress& address, float& value) override {
    OSStatus status = S::noError;
    auto sink = sinkOf(object, &status);
    // sinkOf refuses the system object as a bad object. It does exist, though, and merely has no
    // volume, so the status is replaced.
    if (!sink) return object == C::systemObject ? S::unknownProperty : status;
    auto channel = volumeChannel(address, *sink);
    if (!channel) return S::unknownProperty;
    // The main element reads as the loudest channel: with channels at 65536 and 32768 and
    // PA_VOLUME_NORM being 65536, the value is 1.0. A sink amplified beyond the norm reads above
    // 1.
    const pa_volume_t volume = *channel < 0 ? pa_cvolume_max(&sink->volume) : sink->volume.values[*channel];
    value = static_cast<float>(static_cast<double>(volume) / PA_VOLUME_NORM);
    return S::noError;
  }

  OSStatus setUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t value) override {
    if (object == C::systemObject) return isDefaultOutput(address) ? S::illegalOperation : S::unknownProperty;
    if (!isMute(address)) return S::unknownProperty;
    OSStatus status = S::noError;
    auto sink = sinkOf(object, &status);
    if (!sink) return status;
    const std::string name = sink->name;
    auto done = loop_->call<bool>(limit_, [&](pa_context* context, auto* box) {
      return pa_context_set_sink_mute_by_name(context, name.c_str(), value != 0, onSuccess, box);
    });
    // No answer within the limit means the server is not running for the caller; an answer of
    // false means it refused the change.
    if (!done) return S::notRunning;
    return *done ? S::noError : S::unspecified;
  }

  OSStatus setFloat32(AudioObjectID object, const AudioObjectPropertyAddress& address, float value) override {
    OSStatus status = S::noError;
    auto sink = sinkOf(object, &status);
    if (!sink) return object == C::systemObject ? S::unknownProperty : status;
    auto channel = volumeChannel(address, *sink);
    if (!channel) return S::unknownProperty;
    // Must come before the conversion below, as neither NaN nor a negative number has a meaning as
    // an unsigned volume.
    if (!std::isfinite(value) || value < 0) return S::illegalOperation;
    const auto volume = static_cast<pa_volume_t>(
        std::min(std::lround(static_cast<double>(value) * PA_VOLUME_NORM), static_cast<long>(PA_VOLUME_MAX)));
    pa_cvolume volumes = sink->volume;
    // Scaling makes the loudest channel equal to the new volume and keeps the balance: 65536 and
    // 32768 set to 0.5 become 32768 and 16384. A single channel is replaced alone and the others
    // go back as they were read.
    if (*channel < 0) pa_cvolume_scale(&volumes, volume);
    else volumes.values[*channel] = volume;
    const std::string name = sink->name;
    auto done = loop_->call<bool>(limit_, [&](pa_context* context, auto* box) {
      return pa_context_set_sink_volume_by_name(context, name.c_str(), &volumes, onSuccess, box);
    });
    if (!done) return S::notRunning;
    return *done ? S::noError : S::unspecified;
  }

 private:
  static bool isDefaultOutput(const AudioObjectPropertyAddress& a) {
    return a.selector == C::defaultOutputDevice && a.scope == C::scopeGlobal && a.element == C::elementMain;
  }
  static bool isMute(const AudioObjectPropertyAddress& a) {
    return a.selector == C::mute && (a.scope == C::scopeOutput || a.scope == C::scopeGlobal) &&
           a.element == C::elementMain;
  }
  // -1 for the main element, else the sink's channel.
  static std::optional<int> volumeChannel(const AudioObjectPropertyAddress& a, const SinkState& sink) {
    if (a.selector != C::volumeScalar || (a.scope != C::scopeOutput && a.scope != C::scopeGlobal)) return std::nullopt;
    if (a.element == C::elementMain) return -1;
    // Elements count channels from 1, so a stereo sink accepts 1 and 2, which become indexes 0 and
    // 1, and refuses 3. This check also keeps the callers' indexing of volume.values within the
    // channels in use.
    if (a.element > sink.volume.channels) return std::nullopt;
    return static_cast<int>(a.element) - 1;
  }

  AudioObjectID remember(const std::string& name) {
    const AudioObjectID id = pulseDeviceID(name);
    std::lock_guard lock(mutex_);
    names_[id] = name;
    return id;
  }

  // Asks for one sink when given a name, else for all. No value means the request was not
  // answered; an empty vector means that no sink matched.
  std::optional<std::vector<SinkState>> sinks(const std::optional<std::string>& name) {
    return loop_->call<std::vector<SinkState>>(limit_, [&](pa_context* context, auto* box) {
      return name ? pa_context_get_sink_info_by_name(context, name->c_str(), onSinkInfo, box)
                  : pa_context_get_sink_info_list(context, onSinkInfo, box);
    });
  }

  // The sink a device ID stands for, read now. Sets `status` when there is none.
  std::optional<SinkState> sinkOf(AudioObjectID object, OSStatus* status = nullptr) {
    auto fail = [&](OSStatus s) -> std::optional<SinkState> {
      if (status) *status = s;
      return std::nullopt;
    };
    if (object == C::unknownObject || object == C::systemObject) return fail(S::badObject);
    std::optional<std::string> name;
    {
      // The lock covers only the lookup. It must be released before the search below, since
      // remember() takes the same mutex, and it should not be held while waiting for the server.
      std::lock_guard lock(mutex_);
      if (auto found = names_.find(object); found != names_.end()) name = found->second;
    }
    if (!name) {
      // An ID from an earlier run, or not yet seen: look through the sinks by their names.
      auto all = sinks(std::nullopt);
      if (!all) return fail(S::notRunning);
      // Each sink passed on the way is stored too, up to the match, so later calls with those IDs
      // ask for a single sink by name.
      for (const auto& sink : *all)
        if (remember(sink.name) == object) return sink;
      return fail(S::badObject);
    }
    auto found = sinks(name);
    if (!found) return fail(S::notRunning);
    // The name is known from before, but its sink has since gone.
    if (found->empty()) return fail(S::badObject);
    return found->front();
  }

  std::shared_ptr<PulseLoop> loop_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  // Guarded by mutex_. Entries stay when a sink disappears, so its ID works again if a sink of
  // that name returns.
  std::map<AudioObjectID, std::string> names_;
};

// --- Capture ---

class PulseCaptureStream;

// One app's sound: its sink input's monitor, recorded into a queue the mixer takes from.
struct InputRecorder {
  // A plain pointer: the stream drops its recorders, and with them their callbacks, before it goes
  // away itself.
  PulseCaptureStream* owner = nullptr;
  std::uint32_t input = PA_INVALID_INDEX;
  // The sink the input played to when this recorder was made; follow() compares it to notice a
  // move.
  std::uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  std::vector<float> queue;  // interleaved samples not yet mixed
  // True once a whole tick of sound has gathered, and false again when the queue runs dry. The
  // mixer takes nothing from a recorder while it is false.
  bool primed = false;
};

// Must be owned by a shared_ptr, because the listeners, the queries and the report of a lost
// server get their references from weak_from_this or shared_from_this. It can be started again
// after a stop.
class PulseCaptureStream final : public CaptureStream, public std::enable_shared_from_this<PulseCaptureStream> {
 public:
  // Out-of-range settings are corrected, not refused: a rate below 8000 becomes 8000 and a channel
  // count of 0 becomes 1. A tick is a hundredth of the rate, so 48000 gives 480 frames. Members
  // initialise in the order of their declaration, so rate_ has to stay declared ahead of
  // tickFrames_.
  PulseCaptureStream(std::shared_ptr<PulseLoop> loop, const StreamConfiguration& configuration,
                     ScreenCapture::StopHandler stopped, std::chrono::milliseconds limit)
      : loop_(std::move(loop)),
        rate_(std::max(configuration.sampleRate, 8000)),
        channels_(std::clamp(configuration.channelCount, 1, static_cast<int>(PA_CHANNELS_MAX))),
        excludeOwn_(configuration.excludesCurrentProcessAudio),
        tickFrames_(static_cast<std::size_t>(rate_ / 100)),
        stopped_(std::move(stopped)),
        limit_(limit) {}

  ~PulseCaptureStream() override {
    // The timer and the read callbacks hold plain pointers into this object. With the lock held
    // none of them can be running while halt() removes them.
    PulseLoop::Lock lock(*loop_);
    halt();
  }

  void addStreamOutput(StreamOutputType type, Output output, asio::any_io_executor queue) override {
    // A later audio output replaces the earlier one, also during a capture. Until there is one,
    // ticks are mixed and then discarded.
    std::lock_guard lock(outputMutex_);
    if (type == StreamOutputType::audio) {
      audio_ = std::move(output);
      audioQueue_ = std::move(queue);
    }
    // Pictures: none are made; the sound is all this stream gives.
  }

  void startCapture(Completion completion) override {
    std::optional<ScreenCaptureError> error;
    // Connecting may wait up to the limit, so it is done before the lock is taken. The connection
    // can be lost in between, which is why ready() is asked again under the lock.
    if (!loop_->connect(limit_)) {
      error = ScreenCaptureError(serverGoneCode, "The sound server could not be reached.");
    } else {
      PulseLoop::Lock lock(*loop_);
      if (running_) {
        error = ScreenCaptureError(-2, "The sound capture is already running.");
      } else if (!loop_->ready()) {
        error = ScreenCaptureError(serverGoneCode, "The sound server could not be reached.");
      } else {
        begin();
      }
    }
    // Called on the caller's own thread after the lock is released, so the completion may itself
    // call this stream.
    if (completion) completion(std::move(error));
  }

  void stopCapture(Completion completion) override {
    {
      PulseLoop::Lock lock(*loop_);
      // Does nothing when the capture is not running, so stopping twice, or after the server was
      // lost, still completes without an error.
      halt();
    }
    if (completion) completion(std::nullopt);
  }

 private:
  // --- On the loop thread, or with the lock held ---

  void begin() {
    running_ = true;
    // Weak, so that the listener kept by the loop does not keep an abandoned stream alive.
    std::weak_ptr<PulseCaptureStream> weak = weak_from_this();
    listener_ = loop_->addListener(
        {[weak](pa_subscription_event_type_t type, std::uint32_t index) {
           if (auto self = weak.lock()) self->onEvent(type, index);
         },
         [weak] {
           if (auto self = weak.lock()) self->onServerLost();
         }});
    pa_context* context = loop_->context();
    // Subscribing comes before asking for the list, so an input that appears in between is still
    // announced. One that shows up both ways does no harm, since follow() leaves a recorder that
    // is already right alone.
    pa_operation_unref(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
    askInput(PA_INVALID_INDEX);
    nextTick_ = pa_rtclock_now() + tickMicros;
    // The timer fires once, and tick() arms it again each time. It carries a plain this, so it
    // must be freed before the object is.
    timer_ = pa_context_rttime_new(context, nextTick_, onTick, this);
  }

  void halt() {
    if (!running_) return;
    running_ = false;
    if (listener_) loop_->removeListener(listener_);
    listener_ = 0;
    if (timer_) pa_threaded_mainloop_get_api(loop_->mainloop())->time_free(timer_);
    timer_ = nullptr;
    for (auto& [index, recorder] : recorders_) drop(*recorder);
    recorders_.clear();
  }

  void drop(InputRecorder& recorder) {
    if (!recorder.stream) return;
    // The callbacks go first, because the recorder they point to is freed soon after this returns.
    pa_stream_set_read_callback(recorder.stream, nullptr, nullptr);
    pa_stream_set_state_callback(recorder.stream, nullptr, nullptr);
    // Disconnecting needs a working connection; giving up the reference below is due in either
    // case.
    if (loop_->ready()) pa_stream_disconnect(recorder.stream);
    pa_stream_unref(recorder.stream);
    recorder.stream = nullptr;
  }

  struct InputQuery {
    // The answer may arrive after the stream is gone, so the query holds it weakly and is itself
    // freed by the last callback.
    std::weak_ptr<PulseCaptureStream> stream;
  };

  // Asks for one sink input's details (or all of them with PA_INVALID_INDEX).
  void askInput(std::uint32_t index) {
    auto* query = new InputQuery{weak_from_this()};
    pa_context* context = loop_->context();
    pa_operation* operation = index == PA_INVALID_INDEX
                                  ? pa_context_get_sink_input_info_list(context, onInputInfo, query)
                                  : pa_context_get_sink_input_info(context, index, onInputInfo, query);
    // Without an operation the callback will never run, so the query has to be freed here. Letting
    // go of the operation does not cancel it.
    if (operation) pa_operation_unref(operation);
    else delete query;
  }

  static void onInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* query = static_cast<InputQuery*>(data);
    // Reached at the end of a list and also on an error, for instance when the input vanished
    // before its details were read.
    if (eol != 0) {
      delete query;
      return;
    }
    if (auto self = query->stream.lock(); self && info) self->follow(*info);
  }

  // Makes the recorders match one sink input, and is called for the first list as well as for each
  // later new or change event. A healthy recorder on the right sink is kept; otherwise the old one
  // is dropped and a new one made.
  void follow(const pa_sink_input_info& info) {
    if (!running_) return;
    if (excludeOwn_) {
      // An input that does not state its process is recorded, since it cannot be matched with this
      // one.
      const char* process = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
      if (process && std::strtol(process, nullptr, 10) == static_cast<long>(::getpid())) return;
    }
    auto found = recorders_.find(info.index);
    if (found != recorders_.end()) {
      InputRecorder& recorder = *found->second;
      const bool alive = recorder.stream && pa_stream_get_state(recorder.stream) != PA_STREAM_FAILED &&
                         pa_stream_get_state(recorder.stream) != PA_STREAM_TERMINATED;
      if (alive && recorder.sink == info.sink) return;
      // It moved to another sink (which ends a monitor of it), or its recording failed.
      drop(recorder);
      recorders_.erase(found);
    }
    auto recorder = std::make_unique<InputRecorder>();
    recorder->owner = this;
    recorder->input = info.index;
    recorder->sink = info.sink;
    if (!record(*recorder)) return;
    // Moving the unique_ptr leaves the recorder where it is in memory, so the address already
    // given to the read callback stays valid.
    recorders_[info.index] = std::move(recorder);
  }

  struct SinkQuery {
    std::weak_ptr<PulseCaptureStream> stream;
    // An index, not a pointer to the recorder, which may be dropped before the sink's details
    // arrive.
    std::uint32_t input;
  };

  // Only prepares the stream and asks for the sink; the recording is connected later, in
  // onSinkOfInput. So true means the request was set up, not that sound is coming in.
  bool record(InputRecorder& recorder) {
    // The same format for each app, converted by the server, which is what lets tick() add the
    // queues sample by sample.
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate_), static_cast<std::uint8_t>(channels_)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_proplist* properties = pa_proplist_new();
    // Kept out of the sink-input lists of mixers' level meters.
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "abstract");
    recorder.stream = pa_stream_new_with_proplist(loop_->context(), "Ambrix Helper sound", &format, &map, properties);
    pa_proplist_free(properties);
    if (!recorder.stream) return false;
    // Limits the recording to this one input instead of everything its sink plays. It has to be
    // set before the stream is connected.
    pa_stream_set_monitor_stream(recorder.stream, recorder.input);
    pa_stream_set_read_callback(recorder.stream, onRead, &recorder);
    // The monitor source of the input's sink, found from the sink.
    auto* query = new SinkQuery{weak_from_this(), recorder.input};
    pa_operation* operation = pa_context_get_sink_info_by_index(loop_->context(), recorder.sink, onSinkOfInput, query);
    if (operation) pa_operation_unref(operation);
    else delete query;
    return true;
  }

  static void onSinkOfInput(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* query = static_cast<SinkQuery*>(data);
    if (eol != 0) {
      delete query;
      return;
    }
    auto self = query->stream.lock();
    if (!self || !info || !self->running_) return;
    auto found = self->recorders_.find(query->input);
    if (found == self->recorders_.end() || !found->second->stream) return;
    InputRecorder& recorder = *found->second;
    // A stream is connected once, so a second answer for the same input is ignored.
    if (pa_stream_get_state(recorder.stream) != PA_STREAM_UNCONNECTED) return;
    // The server takes a source's index written as a decimal string in place of its name.
    const std::string source = std::to_string(info->monitor_source);
    pa_buffer_attr attributes;
    // The largest value leaves the choice to the server. Only the fragment size below is set, to
    // one tick: 480 frames of 2 channels at 4 bytes are 3840 bytes.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(self->tickFrames_ * self->channels_ * sizeof(float));
    pa_stream_connect_record(recorder.stream, source.c_str(), &attributes,
                             static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
  }

  static void onRead(pa_stream* stream, std::size_t, void* data) {
    auto& recorder = *static_cast<InputRecorder*>(data);
    // Counted in samples, not frames: 480 frames times 2 channels times 8 ticks is 7680, or 80 ms
    // of sound.
    const std::size_t limit = recorder.owner->tickFrames_ * recorder.owner->channels_ * maxQueuedTicks;
    const void* bytes = nullptr;
    std::size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
      // A length of 0 means there is nothing to read, and then nothing may be dropped either.
      if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) break;
      // Null data with a length is a gap in the recording. It adds nothing to the queue but still
      // has to be dropped below.
      if (bytes) {
        const auto* samples = static_cast<const float*>(bytes);
        recorder.queue.insert(recorder.queue.end(), samples, samples + length / sizeof(float));
      }
      // Peeking does not advance the stream; without this the loop would get the same fragment
      // again.
      pa_stream_drop(stream);
    }
    // A queue that grows (the server's clock runs ahead of ours) loses its oldest sound.
    if (recorder.queue.size() > limit)
      recorder.queue.erase(recorder.queue.begin(),
                           recorder.queue.begin() + static_cast<std::ptrdiff_t>(recorder.queue.size() - limit));
  }

  void onEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    if (!running_ || (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    // A removed input has no details left to ask for, so its recorder is dropped at once. New and
    // changed inputs both take the path through askInput to follow().
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (auto found = recorders_.find(index); found != recorders_.end()) {
        drop(*found->second);
        recorders_.erase(found);
      }
      return;
    }
    askInput(index);
  }

  void onServerLost() {
    if (!running_) return;
    // Cleared here so that a later stopCapture or the destructor finds nothing left to undo. The
    // cleanup resembles halt(), but the streams are only released, as there is no connection left
    // to disconnect them from.
    running_ = false;
    if (listener_) loop_->removeListener(listener_);
    listener_ = 0;
    if (timer_) pa_threaded_mainloop_get_api(loop_->mainloop())->time_free(timer_);
    timer_ = nullptr;
    for (auto& [index, recorder] : recorders_) {
      pa_stream_set_read_callback(recorder->stream, nullptr, nullptr);
      pa_stream_unref(recorder->stream);
      recorder->stream = nullptr;
    }
    recorders_.clear();
    // Reported away from the loop thread, which must not wait on anyone.
    if (!stopped_) return;
    std::lock_guard lock(outputMutex_);
    // Holds a strong reference, so the stream outlives the report even if its owner lets go
    // meanwhile.
    auto report = [self = shared_from_this()] {
      self->stopped_(*self, ScreenCaptureError(serverGoneCode, "The sound server stopped."));
    };
    // The client's audio executor is used when one was given, else a thread of its own.
    if (audioQueue_) asio::post(audioQueue_, report);
    else std::thread(report).detach();
  }

  static void onTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    static_cast<PulseCaptureStream*>(data)->tick();
  }

  // Mixes one tick of every app's sound and hands it to the output.
  void tick() {
    if (!running_) return;
    const std::size_t samples = tickFrames_ * static_cast<std::size_t>(channels_);
    // New for each tick, because the client's executor reads it after this function has returned.
    // With no app playing it stays silent and is delivered all the same, so the client gets an
    // unbroken stream.
    auto mixed = std::make_shared<std::vector<float>>(samples, 0.0f);
    for (auto& [index, recorder] : recorders_) {
      auto& queue = recorder->queue;
      if (!recorder->primed && queue.size() >= samples) recorder->primed = true;
      if (!recorder->primed) continue;
      const std::size_t taken = std::min(queue.size(), samples);
      // A plain sum without limiting: two apps at 0.6 give 1.2, which the float format can hold.
      for (std::size_t i = 0; i < taken; ++i) (*mixed)[i] += queue[i];
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
      // Ran dry: wait for a whole tick again rather than stutter.
      if (taken < samples) recorder->primed = false;
    }
    deliver(std::move(mixed));

    // A steady clock: the next tick is due 10 ms after the last one was due, unless the loop
    // fell far behind.
    nextTick_ += tickMicros;
    const pa_usec_t now = pa_rtclock_now();
    // Up to 50 ms behind, the missed ticks follow one another at once until the clock has caught
    // up. Beyond that they are skipped and the next one is due 10 ms from now.
    if (nextTick_ + 5 * tickMicros < now) nextTick_ = now + tickMicros;
    pa_context_rttime_restart(loop_->context(), timer_, nextTick_);
  }

  void deliver(std::shared_ptr<std::vector<float>> samples) {
    // The output can be replaced from another thread while the loop is delivering.
    std::lock_guard lock(outputMutex_);
    if (!audio_ || !audioQueue_) return;
    AudioStreamBasicDescription description;
    description.sampleRate = rate_;
    description.formatID = AudioFormat::linearPCM;
    description.formatFlags = AudioFormat::flagIsFloat | AudioFormat::flagIsPacked;
    description.framesPerPacket = 1;
    description.channelsPerFrame = static_cast<std::uint32_t>(channels_);
    description.bitsPerChannel = 32;
    // Samples are interleaved, so a frame holds one float for each channel: 8 bytes for stereo.
    description.bytesPerFrame = static_cast<std::uint32_t>(channels_ * sizeof(float));
    description.bytesPerPacket = description.bytesPerFrame;
    const auto frames = static_cast<std::int64_t>(tickFrames_);
    // Copies the output and shares the samples, so the client's code runs off the loop thread and
    // a later change of output does not touch a tick already posted.
    asio::post(audioQueue_, [output = audio_, samples = std::move(samples), description, frames,
                             channels = static_cast<std::uint32_t>(channels_)] {
      // The buffer and the span over it live only until this handler returns, so the output must
      // copy whatever it wants to keep.
      const AudioBuffer buffer{channels, static_cast<std::uint32_t>(samples->size() * sizeof(float)), samples->data()};
      SampleBuffer sample;
      sample.streamDescription = description;
      sample.numSamples = frames;
      sample.hasAudioBufferList = true;
      sample.audioBufferList = std::span<const AudioBuffer>(&buffer, 1);
      output(sample, StreamOutputType::audio);
    });
  }

  static constexpr pa_usec_t tickMicros = 10000;
  static constexpr std::size_t maxQueuedTicks = 8;

  std::shared_ptr<PulseLoop> loop_;
  const int rate_;
  const int channels_;
  const bool excludeOwn_;
  const std::size_t tickFrames_;
  ScreenCapture::StopHandler stopped_;
  const std::chrono::milliseconds limit_;

  // Guards the output and its executor alone. tick() takes it with the loop lock already held, so
  // nobody holding it may wait for the loop.
  std::mutex outputMutex_;
  Output audio_;
  asio::any_io_executor audioQueue_;

  // Loop lock held:
  bool running_ = false;
  int listener_ = 0;
  pa_time_event* timer_ = nullptr;
  // When the timer is next due, on the clock of pa_rtclock_now. It advances from the due time and
  // not from the actual one, so small delays do not add up.
  pa_usec_t nextTick_ = 0;
  // By sink input index. The recorders are held by pointer because their read callbacks keep their
  // addresses.
  std::map<std::uint32_t, std::unique_ptr<InputRecorder>> recorders_;
};

class PulseScreenCapture final : public ScreenCapture {
 public:
  PulseScreenCapture(std::shared_ptr<PulseLoop> loop, PulseOptions options)
      : loop_(std::move(loop)), options_(std::move(options)) {}

  // There is no permission to ask for here: access means that the sound server can be reached
  // within the limit.
  bool preflightAccess() override { return loop_->connect(options_.timeLimit); }
  bool requestAccess() override { return preflightAccess(); }

  void getShareableContent(bool, bool, ContentCompletion completion) override {
    ShareableContent content;
    content.displays = options_.displays ? options_.displays() : std::vector<ShareableDisplay>{{1, 0, 0}};
    completion(std::move(content), std::nullopt);
  }

  std::shared_ptr<CaptureStream> makeStream(const ContentFilter&, const StreamConfiguration& configuration,
                                            StopHandler stoppedWithError) override {
    // Refused by an exception before any stream exists, not through the stop handler. The content
    // filter is not looked at, so it does not narrow which apps are heard.
    if (!configuration.capturesAudio) throw ScreenCaptureError(-3, "Only sound can be captured here.");
    return std::make_shared<PulseCaptureStream>(loop_, configuration, std::move(stoppedWithError),
                                                options_.timeLimit);
  }

 private:
  std::shared_ptr<PulseLoop> loop_;
  const PulseOptions options_;
};

}  // namespace

PulseAdapters makePulseAudio(PulseOptions options) {
  auto loop = PulseLoop::shared();
  PulseAdapters adapters;
  // Has to come before the next line, which moves the options away. Both adapters get the same
  // loop and so share one connection.
  adapters.hardware = std::make_shared<PulseAudioHardware>(loop, options.timeLimit);
  adapters.capture = std::make_shared<PulseScreenCapture>(loop, std::move(options));
  return adapters;
}

}  // namespace ambrix
