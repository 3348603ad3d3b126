/*
 * Tests the helper's sound service from end to end: simulated Mac capture and speakers on one
 * side, real AudioLinkClient connections over loopback on the other. A device that connects starts
 * a run, which mutes the speakers and streams packets; the run ends when the last device leaves,
 * the key changes or the capture fails, and the speakers come back. The service works on the
 * fixture's main loop, so the tests wait by running that loop. What a device has seen arrives on
 * its client's side and is read under a lock.
 */
#include "AmbrixHelper/sound/HelperAudio.hpp"

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "link/audio/AudioLinkClient.hpp"
#include "link/audio/AudioPacketDecoder.hpp"

namespace ambrix {
namespace {

using namespace std::chrono_literals;
using Case = HelperAudio::State::Case;
namespace fs = std::filesystem;

// What a listening device saw.
struct Device {
  // The constructor blocks the test thread until the connect callback has run, so callbacks must
  // come from another thread. Everything they write is read under this lock.
  std::mutex mutex;
  std::vector<AudioServerStatus> statuses;
  std::vector<AudioStreamFormat> formats;
  std::int64_t packets = 0;
  std::unique_ptr<AudioLinkClient> client;

  // Sets the handlers before connecting, so that the first status and format cannot be missed.
  // Returns once connected and throws if that fails, which fails the test. The test is not running
  // loop_ during this wait, so the connection has to complete without it.
  Device(std::uint16_t port, const PairingKey& key, std::vector<AudioWireCodec> codecs) {
    client = std::make_unique<AudioLinkClient>("127.0.0.1", port, key,
                                               AudioHello{1, std::move(codecs), "iPad13,4"}, std::chrono::seconds(10));
    client->onStatus = [this](const AudioServerStatus& s) { std::lock_guard l(mutex); statuses.push_back(s); };
    client->onFormat = [this](const AudioStreamFormat& f) { std::lock_guard l(mutex); formats.push_back(f); };
    client->onPacket = [this](const AudioPacket&) { std::lock_guard l(mutex); ++packets; };
    std::promise<std::exception_ptr> done;
    client->connect(std::chrono::seconds(5), [&done](std::exception_ptr e) { done.set_value(e); });
    if (auto e = done.get_future().get()) std::rethrow_exception(e);
  }
  std::int64_t packetCount() { std::lock_guard l(mutex); return packets; }
  // Returns a copy taken under the lock, since a later status may grow the vector and move its
  // elements.
  std::optional<AudioServerStatus> lastStatus() {
    std::lock_guard l(mutex);
    if (statuses.empty()) return std::nullopt;
    return statuses.back();
  }
  std::optional<AudioStreamFormat> lastFormat() {
    std::lock_guard l(mutex);
    if (formats.empty()) return std::nullopt;
    return formats.back();
  }
};

class HelperAudioTest : public ::testing::Test {
 protected:
  // Builds the simulated Mac and attaches the service to it. The permission callback is set before
  // attach, so that no request for permission can be missed. The host list is captured by value
  // because the service keeps the function after this call returns.
  void makeAudio(bool granted, std::vector<std::string> hosts = {"127.0.0.1"}) {
    SimulatedCaptureOptions capture;
    capture.accessGranted = granted;
    capture.pace = 0.25;  // four times real time keeps the test short
    mac_ = SimulatedMac::Builder().screenCapture(capture).build();
    HelperAudio::Options options;
    // Port 0 lets the system choose a free port, so tests can run side by side. The real number is
    // read back with port().
    options.port = 0;
    // The timers are driven by hand in these tests.
    options.listenerRefreshInterval = 3600;
    options.permissionCheckInterval = 3600;
    audio_ = HelperAudio::make(mac_->platform(), loop_.executor(), options);
    audio_->showPermissionWindow = [this] { ++permissionWindows_; };
    audio_->attach(key_, [hosts] { return hosts; });
  }
  // Gives 0 when nothing listens on loopback, which no listening socket can have.
  std::uint16_t port() { return audio_->port("127.0.0.1").value_or(0); }
  // Runs the loop while it checks the condition, for at most ten seconds. A plain sleep would not
  // do, since work posted to the loop would stand still.
  bool waitFor(std::function<bool()> done) { return loop_.runUntil(std::move(done), 10s); }
  // Device 73 is the simulated Mac's output: 1 means silenced, 0 means sounding.
  float muteSwitch() { return mac_->audio().device(73)->mute->value; }

  void TearDown() override {
    // The last test makes its own service and leaves this one null. After the detach, the loop
    // runs briefly so that work already posted finishes while the members it uses still exist.
    if (audio_) audio_->detach();
    loop_.runFor(20ms);
  }

  // Members are destroyed in reverse order, so the service goes before the Mac it uses, and both
  // go before the loop.
  MainLoop loop_;
  PairingKey key_ = PairingKey::generate();
  std::unique_ptr<SimulatedMac> mac_;
  std::shared_ptr<HelperAudio> audio_;
  int permissionWindows_ = 0;
};

TEST_F(HelperAudioTest, StreamsAacWhileDevicesListenAndMutesTheSpeakers) {
  makeAudio(true);
  ASSERT_NE(port(), 0);
  Device device(port(), key_, {AudioWireCodec::aacELD, AudioWireCodec::pcm16});
  ASSERT_TRUE(waitFor([&] { return audio_->state().kind == Case::streaming; }));
  EXPECT_EQ(audio_->listeners(), 1);
  EXPECT_EQ(muteSwitch(), 1.0f);
  // Several packets, not one, to show that the stream keeps going after its start.
  ASSERT_TRUE(waitFor([&] { return device.packetCount() >= 5; }));
  const auto format = device.lastFormat();
  ASSERT_TRUE(format.has_value());
#ifdef AMBRIX_HAVE_FDK_AAC
  // The device offers both codecs. AAC is chosen where the build has its encoder, and other builds
  // fall back to the PCM the device also offered.
  EXPECT_EQ(format->codec, AudioWireCodec::aacELD);
  EXPECT_EQ(format->sampleRate, 48000);
#else
  EXPECT_EQ(format->codec, AudioWireCodec::pcm16);
#endif
  EXPECT_EQ(device.lastStatus()->state, AudioServerStatus::State::streaming);

  device.client->disconnect();
  // The service learns of the disconnect through the loop. The state and the mute switch are then
  // checked without waiting, so they must change together with the listener count.
  ASSERT_TRUE(waitFor([&] { return audio_->listeners() == 0; }));
  EXPECT_EQ(audio_->state().kind, Case::idle);
  EXPECT_EQ(muteSwitch(), 0.0f);
}

TEST_F(HelperAudioTest, PcmOnlyDeviceGetsPcm16At24kHz) {
  makeAudio(true);
  Device device(port(), key_, {AudioWireCodec::pcm16});
  ASSERT_TRUE(waitFor([&] { return device.lastFormat().has_value(); }));
  const auto format = *device.lastFormat();
  EXPECT_EQ(format.codec, AudioWireCodec::pcm16);
  EXPECT_EQ(format.sampleRate, 24000);
  EXPECT_EQ(format.channels, 2);
  // 240 frames at 24000 a second make 10 ms a packet, or 240 * 2 channels * 2 bytes = 960 bytes of
  // samples.
  EXPECT_EQ(format.framesPerPacket, 240);
}

TEST_F(HelperAudioTest, TheCodecChosenForARunStaysUntilTheRunEnds) {
  makeAudio(true);
  // Connects first and alone, so the run has to use PCM. The second device prefers AAC but joins a
  // run whose codec is already settled.
  Device pcmOnly(port(), key_, {AudioWireCodec::pcm16});
  ASSERT_TRUE(waitFor([&] { return audio_->state().kind == Case::streaming; }));
  Device both(port(), key_, {AudioWireCodec::aacELD, AudioWireCodec::pcm16});
  ASSERT_TRUE(waitFor([&] { return audio_->listeners() == 2; }));
  ASSERT_TRUE(waitFor([&] { return both.lastFormat().has_value(); }));
  const auto format = *both.lastFormat();
  EXPECT_EQ(format.codec, AudioWireCodec::pcm16);
  EXPECT_EQ(format.sampleRate, 24000);

  pcmOnly.client->disconnect();
  ASSERT_TRUE(waitFor([&] { return audio_->listeners() == 1; }));
  const auto packetsBefore = both.packetCount();
  // Asks for at least four packets beyond the count taken after the first device left, so that one
  // or two already on their way cannot satisfy it.
  ASSERT_TRUE(waitFor([&] { return both.packetCount() > packetsBefore + 3; }));
  EXPECT_EQ(audio_->state().kind, Case::streaming);
  EXPECT_EQ(both.lastFormat(), format);
}

TEST_F(HelperAudioTest, ARunGivenUpWhileStartingIsStoppedWhenItsStartCompletes) {
  makeAudio(true);
  const auto newKey = PairingKey::generate();
  // The key changes right after the run begins, before its start completes.
  audio_->onChange = [&] {
    if (audio_->state().kind != Case::starting) return;
    audio_->onChange = nullptr;
    // Posted and not called directly, so that the key change does not run inside the state change
    // being reported.
    asio::post(loop_.executor(), [&] { audio_->pairingKeyChanged(newKey); });
  };
  Device device(port(), key_, {AudioWireCodec::pcm16});
  // Both flags are needed: the start must be allowed to complete, and the stream it yields must
  // then be stopped although its run was given up.
  ASSERT_TRUE(waitFor([&] {
    const auto streams = mac_->capture().streams();
    return !streams.empty() && streams[0].started && streams[0].stopped;
  }));
  // Gives late work a chance to bring the abandoned run back before the checks below.
  loop_.runFor(50ms);
  EXPECT_EQ(audio_->state().kind, Case::idle);
  EXPECT_EQ(audio_->listeners(), 0);
  EXPECT_EQ(muteSwitch(), 0.0f);
  // No mute record may remain, or the next attach would take it for the leftover of a crashed run.
  EXPECT_FALSE(fs::exists(mac_->stateFolder() / "speaker-mute.json"));
}

TEST_F(HelperAudioTest, AnAddressThatCannotBeListenedOnIsAProblemUntilARefresh) {
  // 192.0.2.1 (a documentation address) is on no interface of this machine.
  makeAudio(true, {"127.0.0.1", "192.0.2.1"});
  ASSERT_TRUE(waitFor([&] { return audio_->listenerProblem().has_value(); }));
  const std::string prefix = "Cannot listen for sound on 192.0.2.1: ";
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test. The size check after it requires a reason to follow the prefix.
  EXPECT_EQ(audio_->listenerProblem()->rfind(prefix, 0), 0u) << *audio_->listenerProblem();
  EXPECT_GT(audio_->listenerProblem()->size(), prefix.size());
  // A failed listener is reported beside the state and does not change it: one bad address must
  // not stop the others.
  EXPECT_EQ(audio_->state().kind, Case::idle);
  // Loopback still works.
  Device device(port(), key_, {AudioWireCodec::pcm16});
  ASSERT_TRUE(waitFor([&] { return audio_->state().kind == Case::streaming; }));

  audio_->refreshListeners();
  // The refresh drops the old problem at once. The address is still missing, so the new attempt
  // brings the problem back once the loop runs.
  EXPECT_FALSE(audio_->listenerProblem().has_value());
  ASSERT_TRUE(waitFor([&] { return audio_->listenerProblem().has_value(); }));
}

TEST_F(HelperAudioTest, MissingPermissionIsAskedForAndGrantingStartsTheStream) {
  makeAudio(false);
  Device device(port(), key_, {AudioWireCodec::pcm16});
  ASSERT_TRUE(waitFor([&] { return audio_->state().kind == Case::needsPermission; }));
  // The permission window is asked for once, not again for each status sent.
  EXPECT_EQ(permissionWindows_, 1);
  EXPECT_FALSE(audio_->hasPermission());
  ASSERT_TRUE(waitFor([&] {
    auto status = device.lastStatus();
    return status && status->state == AudioServerStatus::State::needsPermission;
  }));
  EXPECT_EQ(device.lastStatus()->message, std::string(HelperAudio::permissionMessage));

  // The grant alone is not noticed, because the periodic check is set to an hour. Calling
  // checkPermission stands for its next tick. The device stays connected throughout and starts to
  // receive packets without a new connection.
  mac_->capture().setAccessGranted(true);
  audio_->checkPermission();
  ASSERT_TRUE(waitFor([&] { return audio_->state().kind == Case::streaming; }));
  EXPECT_TRUE(audio_->hasPermission());
  ASSERT_TRUE(waitFor([&] { return device.packetCount() > 0; }));
}

TEST_F(HelperAudioTest, SystemStopFailsTheRunAndRestoresTheSpeakers) {
  makeAudio(true);
  Device device(port(), key_, {AudioWireCodec::pcm16});
  ASSERT_TRUE(waitFor([&] { return audio_->state().kind == Case::streaming; }));
  // Ends the running streams with an error, as the system does when sharing is stopped. The
  // error's text must reach the state, the log and the device, each time behind the same prefix.
  mac_->capture().stopRunningStreams(ScreenCaptureError(-3801, "The user stopped sharing."));
  ASSERT_TRUE(waitFor([&] { return audio_->state().kind == Case::failed; }));
  const std::string message = "macOS stopped the sound capture: The user stopped sharing.";
  EXPECT_EQ(audio_->state(), HelperAudio::State::failed(message));
  EXPECT_EQ(muteSwitch(), 0.0f);
  EXPECT_TRUE(mac_->recordingLog()->contains("Ambrix Helper: " + message));
  // The device hears of the failure over the link, later than the local state changes, so this
  // needs a wait of its own.
  ASSERT_TRUE(waitFor([&] {
    auto status = device.lastStatus();
    return status && status->state == AudioServerStatus::State::failed;
  }));
  EXPECT_EQ(device.lastStatus()->message, message);
}

TEST_F(HelperAudioTest, NewPairingKeyEndsTheRunAndStartsAFreshServer) {
  makeAudio(true);
  Device device(port(), key_, {AudioWireCodec::pcm16});
  ASSERT_TRUE(waitFor([&] { return audio_->state().kind == Case::streaming; }));
  const auto newKey = PairingKey::generate();
  audio_->pairingKeyChanged(newKey);
  // Checked without running the loop: the old run, its listeners and the mute must be gone by the
  // time pairingKeyChanged returns.
  EXPECT_EQ(audio_->state().kind, Case::idle);
  EXPECT_EQ(audio_->listeners(), 0);
  EXPECT_EQ(muteSwitch(), 0.0f);
  // Only the new key opens the new server.
  Device paired(port(), newKey, {AudioWireCodec::pcm16});
  ASSERT_TRUE(waitFor([&] { return audio_->state().kind == Case::streaming; }));
}

TEST_F(HelperAudioTest, KeyChangesAfterDetachStartNoServer) {
  makeAudio(true);
  ASSERT_NE(port(), 0);
  audio_->detach();
  // The address has no port at all after the detach, and the two calls below must not bring a
  // listener back.
  EXPECT_FALSE(audio_->port("127.0.0.1").has_value());
  // The pairing card can still reset the key while the helper quits.
  audio_->pairingKeyChanged(PairingKey::generate());
  EXPECT_FALSE(audio_->port("127.0.0.1").has_value());
  audio_->refreshListeners();
  EXPECT_FALSE(audio_->port("127.0.0.1").has_value());
}

TEST_F(HelperAudioTest, SpeakersLeftSilencedByAnEarlierRunComeBackAtAttach) {
  SimulatedCaptureOptions capture;
  auto mac = SimulatedMac::Builder().screenCapture(capture).build();
  {
    // Shares the hardware, defaults and support folder with the service made below. It goes out of
    // scope without a restore and so plays the part of a process that died: the switch stays at 1
    // and the record stays on disk.
    MacSpeakerMute earlier(mac->audio(), mac->defaults(), *mac->platform().applicationSupport, mac->log());
    earlier.mute();
  }
  ASSERT_EQ(mac->audio().device(73)->mute->value, 1.0f);
  HelperAudio::Options options;
  options.port = 0;
  auto audio = HelperAudio::make(mac->platform(), loop_.executor(), options);
  audio->attach(key_, [] { return std::vector<std::string>{"127.0.0.1"}; });
  // No loop has run yet, so the speakers must be restored within attach itself.
  EXPECT_EQ(mac->audio().device(73)->mute->value, 0.0f);
  audio->detach();
}

}  // namespace
}  // namespace ambrix
