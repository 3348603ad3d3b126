// The computer's sound through a real PulseAudio server with a null sink: the default output
// device, its mute switch and volumes set and put back (through the speaker mute), its ID kept
// across a server restart; capture of a tone while the sink is muted (its pitch measured),
// silence while nothing plays, an app that moves to another sink followed, and the server's end
// reported as the stream's stop.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "AmbrixHelper/platform/pulse/PulseAudio.hpp"
#include "AmbrixHelper/platform/simulated/MemoryUserDefaults.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "AmbrixHelper/platform/stores/XdgApplicationSupport.hpp"
#include "AmbrixHelper/sound/MacSpeakerMute.hpp"
#include "AmbrixHelper/sound/SystemAudioCapture.hpp"
#include "DesktopDaemons.hpp"

namespace ambrix {
namespace {

using testing::DesktopDaemons;
namespace C = AudioHardwareConstant;

constexpr AudioObjectPropertyAddress defaultOutput{C::defaultOutputDevice, C::scopeGlobal, C::elementMain};
constexpr AudioObjectPropertyAddress muteSwitch{C::mute, C::scopeOutput, C::elementMain};
// Element 0 is the device's main volume; 1 and 2 are the left and right channels.
AudioObjectPropertyAddress volume(std::uint32_t element) { return {C::volumeScalar, C::scopeOutput, element}; }

// Drops the first half of run's result, so a failed command shows only through the text it
// returns.
std::string pactl(const std::string& arguments) { return DesktopDaemons::run("pactl " + arguments).second; }

// A stereo tone as 16-bit samples, for pacat.
std::filesystem::path writeTone(const std::filesystem::path& folder, double frequency, double seconds) {
  // Named after the whole hertz, so 440 gives tone440.raw; a second tone of the same whole
  // frequency in that folder would overwrite it.
  const auto path = folder / ("tone" + std::to_string(static_cast<int>(frequency)) + ".raw");
  std::ofstream out(path, std::ios::binary);
  const int frames = static_cast<int>(48000 * seconds);
  for (int i = 0; i < frames; ++i) {
    // The peak is a quarter of full scale, about 8192, which gives an RMS of 0.25 / √2, or about
    // 0.177, for the tests to expect. The same sample is written for left and right.
    const auto sample = static_cast<std::int16_t>(std::lround(0.25 * 32767 * std::sin(2 * M_PI * frequency * i / 48000)));
    out.write(reinterpret_cast<const char*>(&sample), 2);
    out.write(reinterpret_cast<const char*>(&sample), 2);
  }
  return path;
}

// Positions in the methods below count samples, not frames: one second is 96000 of them. Ranges
// exclude their end, which must not pass the size of samples.
struct Sound {
  std::vector<float> samples;  // interleaved stereo

  // Covers both channels together; an empty range gives 0 instead of dividing by zero.
  double rms(std::size_t from, std::size_t to) const {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
  }
  // The left channel's pitch from its rising zero crossings.
  double frequency(std::size_t from, std::size_t to) const {
    // from must be even, since steps of two from there stay on the left channel.
    int crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = from + 2; i + 1 < to; i += 2)
      if (samples[i - 2] < 0 && samples[i] >= 0) {
        if (crossings == 0) first = i;
        last = i;
        ++crossings;
      }
    if (crossings < 2) return 0;
    // n crossings enclose n - 1 periods, and halving the distance turns samples into frames. For
    // 440 Hz in 100 ms, 44 crossings lie about 9382 samples apart: 43 * 48000 / 4691 is about 440.
    return (crossings - 1) * 48000.0 / (static_cast<double>(last - first) / 2);
  }
};

// A running capture through the helper's capture logic.
class Capture {
 public:
  explicit Capture(ScreenCapture& capture) : mac_(SimulatedMac::Builder().build()) {
    // The work guard already exists here, so run() keeps waiting although nothing has been posted
    // yet.
    thread_ = std::thread([this] { io_.run(); });
    capture_ = std::make_unique<SystemAudioCapture>(capture, *mac_->platform().displayServices, 2, 48000,
                                                    io_.get_executor());
    // Both callbacks are set before start(), so no buffer or stop is missed. They share the mutex
    // with the getters, which the test thread calls while the capture runs.
    capture_->onSamples = [this](std::span<const float> samples) {
      std::lock_guard lock(mutex_);
      sound_.samples.insert(sound_.samples.end(), samples.begin(), samples.end());
      ++buffers_;
    };
    // Stays empty until a stop is reported, so a stop without an error still needs a text of its
    // own.
    capture_->onStop = [this](std::optional<ScreenCaptureError> error) {
      std::lock_guard lock(mutex_);
      stopError_ = error ? error->what() : "stopped without error";
    };
  }
  // The order matters: stop() needs the running io thread, and the capture is then destroyed on
  // that same thread. Only after that is the work guard released; released earlier, run() could
  // return with the posted reset still waiting. The join comes last, before the members the thread
  // uses go away.
  ~Capture() {
    run([this] { return capture_->stop(); });
    asio::post(io_, [this] { capture_.reset(); });
    work_.reset();
    thread_.join();
  }

  // Turns an exception into a test failure and false, so the caller's ASSERT_TRUE ends the test.
  bool start() {
    try {
      run([this] { return capture_->start(); });
      return true;
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
      return false;
    }
  }

  // Returns a copy, so a caller can measure a fixed stretch while new buffers keep arriving.
  Sound sound() {
    std::lock_guard lock(mutex_);
    return sound_;
  }
  std::size_t frames() {
    std::lock_guard lock(mutex_);
    return sound_.samples.size() / 2;
  }
  int buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  std::optional<std::string> stopError() {
    std::lock_guard lock(mutex_);
    return stopError_;
  }

 private:
  // Runs the coroutine on the io thread and blocks the caller until it ends, rethrowing its
  // exception. Calling this from the io thread would deadlock, as that thread would wait for work
  // only it can do.
  template <class F>
  void run(F make) {
    std::promise<void> done;
    asio::co_spawn(io_, make(), [&](std::exception_ptr error) {
      if (error) done.set_exception(error);
      else done.set_value();
    });
    done.get_future().get();
  }

  std::unique_ptr<SimulatedMac> mac_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::unique_ptr<SystemAudioCapture> capture_;
  std::mutex mutex_;
  Sound sound_;
  int buffers_ = 0;
  std::optional<std::string> stopError_;
};

TEST(PulseAudio, TheSpeakersAreMutedAndPutBackAndKeepTheirIDAcrossARestart) {
  DesktopDaemons daemons;
  if (!daemons.startSoundServer()) GTEST_SKIP() << "no pulseaudio";
  auto adapters = makePulseAudio();
  AudioHardware& hardware = *adapters.hardware;

  std::uint32_t device = 0;
  ASSERT_EQ(hardware.getUInt32(C::systemObject, defaultOutput, device), AudioHardwareStatus::noError);
  // The ID follows from the sink's name, which is what lets it survive a server restart further
  // down.
  EXPECT_EQ(device, pulseDeviceID("vsink"));
  EXPECT_GT(device, C::systemObject);
  bool settable = false;
  EXPECT_TRUE(hardware.hasProperty(device, muteSwitch));
  EXPECT_EQ(hardware.isPropertySettable(device, muteSwitch, settable), AudioHardwareStatus::noError);
  EXPECT_TRUE(settable);
  EXPECT_TRUE(hardware.hasProperty(device, volume(2)));
  // The null sink is stereo, so there is no third channel.
  EXPECT_FALSE(hardware.hasProperty(device, volume(3)));

  // Through the speaker mute, as the helper uses it.
  MemoryUserDefaults defaults;
  XdgApplicationSupport folder;
  RecordingLog log;
  MacSpeakerMute speakers(hardware, defaults, folder, log);
  speakers.mute();
  EXPECT_NE(pactl("get-sink-mute vsink").find("yes"), std::string::npos);
  // The record on disk exists while the speakers are muted, so a later run can find out what to
  // put back.
  EXPECT_TRUE(std::filesystem::exists(folder.stateFolder() / MacSpeakerMute::fileName));
  speakers.restore();
  EXPECT_NE(pactl("get-sink-mute vsink").find("no"), std::string::npos);
  EXPECT_TRUE(log.lines().empty());

  // Per-channel volumes, as fractions of the normal volume.
  ASSERT_EQ(hardware.setFloat32(device, volume(1), 0.25f), AudioHardwareStatus::noError);
  float left = 0, right = 0, main = 0;
  ASSERT_EQ(hardware.getFloat32(device, volume(1), left), AudioHardwareStatus::noError);
  ASSERT_EQ(hardware.getFloat32(device, volume(2), right), AudioHardwareStatus::noError);
  ASSERT_EQ(hardware.getFloat32(device, volume(0), main), AudioHardwareStatus::noError);
  EXPECT_NEAR(left, 0.25f, 0.001f);
  EXPECT_NEAR(right, 1.0f, 0.001f);
  // The main volume reads as the louder channel: 1.0 here, not the mean of 0.625.
  EXPECT_NEAR(main, 1.0f, 0.001f);
  EXPECT_NE(pactl("get-sink-volume vsink").find("25%"), std::string::npos) << pactl("get-sink-volume vsink");
  // Setting the main volume scales both channels and keeps their balance: going from 1.0 to 0.5
  // halves left from 0.25 to 0.125 and right from 1.0 to 0.5.
  ASSERT_EQ(hardware.setFloat32(device, volume(0), 0.5f), AudioHardwareStatus::noError);
  ASSERT_EQ(hardware.getFloat32(device, volume(1), left), AudioHardwareStatus::noError);
  ASSERT_EQ(hardware.getFloat32(device, volume(2), right), AudioHardwareStatus::noError);
  EXPECT_NEAR(left, 0.125f, 0.001f);
  EXPECT_NEAR(right, 0.5f, 0.001f);

  // A crash while muted, then a restarted server: the record still names the sink.
  speakers.mute();
  daemons.stopSoundServer();
  std::uint32_t muted = 0;
  // The same adapter object is used before, during and after the outage: it reports notRunning now
  // and must reconnect by itself once the server is back.
  EXPECT_EQ(hardware.getUInt32(device, muteSwitch, muted), AudioHardwareStatus::notRunning);
  ASSERT_TRUE(daemons.startSoundServer());
  // Mutes the new server's sink directly, so the leftover state does not depend on what the server
  // remembers.
  ASSERT_EQ(hardware.setUInt32(device, muteSwitch, 1), AudioHardwareStatus::noError);
  // Shares defaults and folder with the first object, as a new process would, and so finds the
  // record that one left.
  MacSpeakerMute nextRun(hardware, defaults, folder, log);
  nextRun.restoreLeftovers();
  EXPECT_NE(pactl("get-sink-mute vsink").find("no"), std::string::npos);
  EXPECT_TRUE(log.contains("Ambrix Helper: restoring the Mac's speakers left silenced by an earlier run"));
  EXPECT_EQ(hardware.getUInt32(C::systemObject, defaultOutput, device), AudioHardwareStatus::noError);
  EXPECT_EQ(device, pulseDeviceID("vsink"));
  // An unknown ID gives badObject, distinct from a server that is not running.
  EXPECT_EQ(hardware.getUInt32(pulseDeviceID("no such sink"), muteSwitch, muted), AudioHardwareStatus::badObject);
}

TEST(PulseAudio, CapturesWhatAnAppPlaysWhileTheSpeakersAreMuted) {
  DesktopDaemons daemons;
  if (!daemons.startSoundServer() || !DesktopDaemons::have("pacat")) GTEST_SKIP() << "no pulseaudio";
  auto adapters = makePulseAudio();
  ASSERT_TRUE(adapters.capture->preflightAccess());
  // Muted before the capture starts, so all the sound measured below is taken from a muted sink.
  pactl("set-sink-mute vsink 1");

  Capture capture(*adapters.capture);
  ASSERT_TRUE(capture.start());
  // Nothing plays: a steady stream of silence.
  ASSERT_TRUE(DesktopDaemons::waitUntil([&] { return capture.frames() >= 24000; }, std::chrono::seconds(3)))
      << capture.frames() << " frames in " << capture.buffers() << " buffers";
  // The 24000 frames awaited above are 48000 samples, so this range is filled. Silence has to be
  // exact zeros.
  EXPECT_EQ(capture.sound().rms(0, 48000), 0.0);

  const auto tone = writeTone(daemons.folder(), 440, 6);
  daemons.start({"pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
                 tone.string()},
                "tone");
  // Once the tone has arrived, a second of it.
  std::size_t onset = 0;
  ASSERT_TRUE(DesktopDaemons::waitUntil(
      [&] {
        const Sound sound = capture.sound();
        // Looks through windows of 10 ms (480 frames, 960 samples). The threshold of 0.1 lies
        // between silence and the tone's 0.177.
        for (std::size_t w = 0; w + 960 <= sound.samples.size(); w += 960)
          if (sound.rms(w, w + 960) > 0.1) {
            onset = w;
            return true;
          }
        return false;
      },
      std::chrono::seconds(5)));
  // Skips 100 ms after the onset, whose window may be only partly tone, then takes one second.
  // Both offsets are even, so the left channel stays at even positions.
  const std::size_t from = onset + 2 * 4800, to = from + 2 * 48000;
  ASSERT_TRUE(DesktopDaemons::waitUntil([&] { return capture.sound().samples.size() >= to; }, std::chrono::seconds(5)));
  const Sound sound = capture.sound();
  EXPECT_NEAR(sound.rms(from, to), 0.25 / std::sqrt(2.0), 0.02);
  // The pitch of each 100 ms, the median of them: a late buffer on a busy machine makes one
  // short gap, which is not what this measures.
  std::vector<double> pitches;
  // Ten windows of 9600 samples each; the element at index 5 is then used as the median.
  for (std::size_t w = from; w + 9600 <= to; w += 9600) pitches.push_back(sound.frequency(w, w + 9600));
  std::nth_element(pitches.begin(), pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2), pitches.end());
  EXPECT_NEAR(pitches[pitches.size() / 2], 440.0, 2.0);
  // Buffers of 10 ms.
  EXPECT_EQ(capture.sound().samples.size() % 960, 0u);

  // The app moved to another sink is followed there.
  pactl("load-module module-null-sink sink_name=other");
  const std::string inputs = pactl("list short sink-inputs");
  ASSERT_FALSE(inputs.empty());
  // The first field of the line is the stream's index, which move-sink-input takes. pacat is the
  // only player the test starts, so the first line is its stream.
  const std::string input = inputs.substr(0, inputs.find_first_of("\t "));
  pactl("move-sink-input " + input + " other");
  // Marks the position after the move, so what follows is new sound. The 6 s tone has to outlast
  // both measurements.
  const std::size_t moved = capture.sound().samples.size();
  ASSERT_TRUE(DesktopDaemons::waitUntil([&] { return capture.sound().samples.size() >= moved + 2 * 48000; },
                                        std::chrono::seconds(5)));
  const Sound after = capture.sound();
  // Measures only the second half of that second, leaving the first 500 ms for the switch between
  // sinks.
  EXPECT_NEAR(after.rms(moved + 2 * 24000, moved + 2 * 48000), 0.25 / std::sqrt(2.0), 0.02);
  EXPECT_FALSE(capture.stopError());
}

TEST(PulseAudio, TheServersEndStopsTheCapture) {
  DesktopDaemons daemons;
  if (!daemons.startSoundServer()) GTEST_SKIP() << "no pulseaudio";
  auto adapters = makePulseAudio();
  Capture capture(*adapters.capture);
  ASSERT_TRUE(capture.start());
  // Waits for buffers first, so the server ends under a capture that is really delivering.
  ASSERT_TRUE(DesktopDaemons::waitUntil([&] { return capture.buffers() > 5; }, std::chrono::seconds(3)));
  daemons.stopSoundServer();
  // The stop is reported from another thread, so it is awaited; the assertion also guards the
  // dereference below.
  ASSERT_TRUE(DesktopDaemons::waitUntil([&] { return capture.stopError().has_value(); }, std::chrono::seconds(3)));
  EXPECT_EQ(*capture.stopError(), "The sound server stopped.");
  EXPECT_FALSE(adapters.capture->preflightAccess());
}

}  // namespace
}  // namespace ambrix
