/*
 * Checks the conversion of captured sound buffers to interleaved floats, first as a plain function
 * on hand-made buffers and then through a whole capture over a simulated screen capture. The
 * fixture runs the coroutines start() and stop() on a main loop, while the tests push buffers in
 * themselves with deliver(). Samples reach onSamples on the sound queue's thread, so what that
 * handler records is guarded by a mutex; onStop runs on the main loop and needs none. Both
 * handlers are set before start(). A replaced global operator new counts allocations on threads
 * that opt in, which lets one test compare the count between buffers.
 */
#include "AmbrixHelper/sound/SystemAudioCapture.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

#include "AmbrixHelper/platform/simulated/SimulatedDisplays.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedScreenCapture.hpp"

// Allocations made on threads that asked to be counted; the sound queue's thread asks from
// inside the samples handler.
namespace {
// Atomic because operator new adds to it from whichever threads have opted in. It is not reset
// anywhere, so only the difference between two readings means something.
std::atomic<long> countedAllocations{0};
// Kept per thread so that allocations by the test's own thread stay out of the count. Nothing sets
// it back to false: a thread that opts in is counted for the rest of its life.
thread_local bool countAllocations = false;
}  // namespace

// This replaces the allocator of the whole test program, so the other tests allocate through it
// too. The library's default operator new[] forwards here, which brings array allocations into the
// count as well.
void* operator new(std::size_t size) {
  if (countAllocations) ++countedAllocations;
  // malloc(0) may return null, which would read as a failure here, while operator new has to
  // return a non-null pointer even for size zero.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to hand it to
// free; the compiler may call either the plain or the sized one.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace ambrix {
namespace {

using namespace std::chrono_literals;

// Describes packed 32-bit float sound at 48 kHz. The flag decides whether each channel has a
// buffer of its own or all of them share one.
AudioStreamBasicDescription floatDescription(std::uint32_t channels, bool nonInterleaved) {
  AudioStreamBasicDescription d;
  d.sampleRate = 48000;
  d.formatID = AudioFormat::linearPCM;
  d.formatFlags = AudioFormat::flagIsFloat | AudioFormat::flagIsPacked |
                  (nonInterleaved ? AudioFormat::flagIsNonInterleaved : 0);
  d.channelsPerFrame = channels;
  d.bitsPerChannel = 32;
  return d;
}

TEST(SystemAudioCaptureInterleaveTest, LayoutsBecomeInterleavedOutput) {
  std::vector<float> left(480), right(480);
  // Left counts up and right counts down, so a value in the output tells both its frame and its
  // channel.
  for (int i = 0; i < 480; ++i) {
    left[i] = float(i);
    right[i] = -float(i);
  }
  std::vector<float> out;

  // Stereo non-interleaved: left and right alternate.
  const AudioBuffer planar[] = {{1, 480 * 4, left.data()}, {1, 480 * 4, right.data()}};
  // Each list entry holds one channel of 480 × 4 = 1920 bytes. The result has 960 floats, with
  // frame f at 2f and 2f + 1, so frame 7 is found at 14 and 15.
  SampleBuffer buffer{true, floatDescription(2, true), 480, true, planar};
  ASSERT_TRUE(SystemAudioCapture::interleave(buffer, 2, out));
  ASSERT_EQ(out.size(), 960u);
  EXPECT_EQ(out[2 * 7], 7.0f);
  EXPECT_EQ(out[2 * 7 + 1], -7.0f);

  // Mono fills both channels; the same frame count reuses the storage.
  const float* storage = out.data();
  const AudioBuffer mono[] = {{1, 480 * 4, left.data()}};
  SampleBuffer monoBuffer{true, floatDescription(1, true), 480, true, mono};
  ASSERT_TRUE(SystemAudioCapture::interleave(monoBuffer, 2, out));
  // 480 frames for two output channels need 960 floats again, so the vector has to keep its
  // allocation from the call before.
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out[2 * 9], 9.0f);
  EXPECT_EQ(out[2 * 9 + 1], 9.0f);

  // Interleaved source with three channels: the third is left out.
  std::vector<float> three(512 * 3);
  for (int j = 0; j < 512; ++j) three[j * 3] = 1, three[j * 3 + 1] = 2, three[j * 3 + 2] = 3;
  const AudioBuffer packed[] = {{3, 512 * 3 * 4, three.data()}};
  SampleBuffer packedBuffer{true, floatDescription(3, false), 512, true, packed};
  // The source advances by its own three channels while the output advances by two: the last
  // frame, 511, is read from 1533 and 1534 and lands at 1022 and 1023.
  ASSERT_TRUE(SystemAudioCapture::interleave(packedBuffer, 2, out));
  ASSERT_EQ(out.size(), 1024u);
  EXPECT_EQ(out[1022], 1.0f);
  EXPECT_EQ(out[1023], 2.0f);

  // A missing channel buffer leaves that output channel as it was: zeros after a resize.
  const AudioBuffer onlyLeft[] = {{1, 100 * 4, left.data()}, {1, 0, nullptr}};
  SampleBuffer gap{true, floatDescription(2, true), 100, true, onlyLeft};
  // The output shrinks from 1024 to 200 floats. Index 101 held a 2 from the packed buffer, so the
  // expected zero shows that a change of size also clears the old contents.
  ASSERT_TRUE(SystemAudioCapture::interleave(gap, 2, out));
  EXPECT_EQ(out[2 * 50], 50.0f);
  EXPECT_EQ(out[2 * 50 + 1], 0.0f);
}

TEST(SystemAudioCaptureInterleaveTest, UnusableBuffersAreIgnored) {
  std::vector<float> samples(480);
  const AudioBuffer list[] = {{1, 480 * 4, samples.data()}};
  auto integer = floatDescription(1, true);
  integer.formatFlags = AudioFormat::flagIsSignedInteger;
  integer.bitsPerChannel = 16;
  // Still flagged as float, so only a check of the sample width can turn it away.
  auto doubles = floatDescription(1, true);
  doubles.bitsPerChannel = 64;
  auto compressed = floatDescription(1, true);
  compressed.formatID = 0x61616320;  // 'aac '
  // Each entry departs from a usable buffer in one respect: the format, the frame count, the
  // leading flag, the description or the data.
  const SampleBuffer cases[] = {
      {true, integer, 480, true, list},
      {true, doubles, 480, true, list},
      {true, compressed, 480, true, list},
      {true, floatDescription(1, true), 0, true, list},
      {false, floatDescription(1, true), 480, true, list},
      {true, std::nullopt, 480, true, list},
      {true, floatDescription(1, true), 480, false, {}},
  };
  for (const auto& buffer : cases) {
    // The 42 is a marker: a refused buffer must leave the output as it was, neither cleared nor
    // resized.
    std::vector<float> out = {42};
    EXPECT_FALSE(SystemAudioCapture::interleave(buffer, 2, out));
    EXPECT_EQ(out, std::vector<float>{42});
  }
}

// The capture over the simulated Mac's screen capture, driven from a main loop.
class SystemAudioCaptureTest : public ::testing::Test {
 protected:
  SystemAudioCaptureTest() : screenCapture_(SoundSource::tone(1000, 0.5), manualDelivery()) {
    // The main display listed second, so that choosing it is not an accident of order.
    screenCapture_.setDisplayProvider([this] {
      return std::vector<ShareableDisplay>{{displays_.mainDisplayID() + 100, 800, 600},
                                           {displays_.mainDisplayID(), 1512, 982}};
    });
  }

  // With a pace of zero the tests rely on getting only the buffers they deliver, which exact
  // expectations such as {960, 960} need.
  static SimulatedCaptureOptions manualDelivery() {
    SimulatedCaptureOptions options;
    options.pace = 0;
    return options;
  }

  // Runs `body` as a coroutine on the main loop until it finishes; rethrows its failure.
  template <class Body>
  void run(Body body) {
    bool done = false;
    std::exception_ptr failure;
    // A coroutine lambda reads its captures from the closure object, and the parameter body keeps
    // that object alive while the loop runs the coroutine.
    asio::co_spawn(loop_.executor(), body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    ASSERT_TRUE(loop_.runUntil([&] { return done; }, 5s));
    // Rethrown on the caller's stack rather than inside the completion handler, so that tests can
    // use try or EXPECT_THROW around run().
    if (failure) std::rethrow_exception(failure);
  }

  MainLoop loop_;
  SimulatedDisplays displays_;
  // Declared after displays_ and so destroyed before it, because its display provider reads
  // displays_.
  SimulatedScreenCapture screenCapture_;
};

TEST_F(SystemAudioCaptureTest, WithoutPermissionStartFailsBeforeAskingForContent) {
  screenCapture_.setAccessGranted(false);
  SystemAudioCapture capture(screenCapture_, displays_, 2, 48000, loop_.executor());
  try {
    run([&]() -> asio::awaitable<void> { co_await capture.start(); });
    FAIL() << "start() succeeded without permission";
  } catch (const SystemAudioCapture::CaptureError& error) {
    EXPECT_EQ(error.code(), SystemAudioCapture::CaptureError::Code::noPermission);
    EXPECT_STREQ(error.what(), "Ambrix Helper doesn’t have Screen Recording permission.");
  }
  // Zero requests show that the refusal came from the permission check and not from a failed query
  // for content.
  EXPECT_EQ(screenCapture_.contentRequests(), 0);
}

TEST_F(SystemAudioCaptureTest, NoDisplayToCaptureFrom) {
  auto options = manualDelivery();
  // The empty list has to win over the provider installed by the fixture, which would still name
  // two displays.
  options.displays = std::vector<ShareableDisplay>{};
  screenCapture_.setOptions(options);
  SystemAudioCapture capture(screenCapture_, displays_, 2, 48000, loop_.executor());
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await capture.start(); }),
               SystemAudioCapture::CaptureError);
}

TEST_F(SystemAudioCaptureTest, StartsTheSmallestStreamAndDeliversSamplesUntilStopped) {
  SystemAudioCapture capture(screenCapture_, displays_, 2, 48000, loop_.executor());
  std::mutex mutex;
  std::vector<std::size_t> runs;
  capture.onSamples = [&](std::span<const float> samples) {
    std::lock_guard lock(mutex);
    // Keeps only the length, counted in floats and not frames; the storage behind the span is
    // reused for the next buffer.
    runs.push_back(samples.size());
  };
  run([&]() -> asio::awaitable<void> { co_await capture.start(); });
  ASSERT_TRUE(capture.isRunning());

  const auto streams = screenCapture_.streams();
  ASSERT_EQ(streams.size(), 1u);
  const auto& configuration = streams[0].configuration;
  EXPECT_TRUE(configuration.capturesAudio);
  EXPECT_TRUE(configuration.excludesCurrentProcessAudio);
  EXPECT_EQ(configuration.sampleRate, 48000);
  EXPECT_EQ(configuration.channelCount, 2);
  EXPECT_EQ(configuration.width, 2);
  EXPECT_EQ(configuration.height, 2);
  EXPECT_EQ(configuration.minimumFrameIntervalValue, 1);
  EXPECT_EQ(configuration.queueDepth, 3);
  EXPECT_FALSE(configuration.showsCursor);
  EXPECT_EQ(streams[0].filter.displayID, displays_.mainDisplayID());

  SimulatedSampleBuffer good;
  good.frames = 480;
  screenCapture_.deliver(good);
  SimulatedSampleBuffer wrong = good;
  // The unusable buffer sits between two good ones, so the result shows that it causes no call and
  // that the stream carries on after it.
  wrong.format.sample = SimulatedSoundFormat::Sample::int16;
  screenCapture_.deliver(wrong);
  screenCapture_.deliver(good);
  ASSERT_TRUE(loop_.runUntil([&] { std::lock_guard lock(mutex); return runs.size() >= 2; }, 5s));

  run([&]() -> asio::awaitable<void> { co_await capture.stop(); });
  EXPECT_FALSE(capture.isRunning());
  std::lock_guard lock(mutex);
  EXPECT_EQ(runs, (std::vector<std::size_t>{960, 960}));
}

TEST_F(SystemAudioCaptureTest, ASteadyStreamAllocatesNothingPerBuffer) {
  SystemAudioCapture capture(screenCapture_, displays_, 2, 48000, loop_.executor());
  // A handler the size of the audio controller's (an encoder and a server reference).
  auto encoder = std::make_shared<int>(0);
  auto server = std::make_shared<int>(0);
  std::mutex mutex;
  std::vector<long> countAtCall;
  // With two smart pointers captured, a copy of this handler for each buffer could allocate and
  // would then show in the count.
  capture.onSamples = [&mutex, &countAtCall, encoder, weak = std::weak_ptr<int>(server)](std::span<const float>) {
    countAllocations = true;
    std::lock_guard lock(mutex);
    countAtCall.push_back(countedAllocations.load());
  };
  run([&]() -> asio::awaitable<void> { co_await capture.start(); });
  // Room for 16 readings keeps push_back from allocating on the counted thread, which would spoil
  // the measurement.
  countAtCall.reserve(16);

  SimulatedSampleBuffer buffer;
  buffer.frames = 480;
  for (int i = 0; i < 4; ++i) screenCapture_.deliver(buffer);
  ASSERT_TRUE(loop_.runUntil([&] { std::lock_guard lock(mutex); return countAtCall.size() >= 4; }, 5s));
  run([&]() -> asio::awaitable<void> { co_await capture.stop(); });
  std::lock_guard lock(mutex);
  // From the second buffer on, the output storage and the handler are reused as they are.
  EXPECT_EQ(countAtCall[3], countAtCall[1]);
}

TEST_F(SystemAudioCaptureTest, SystemStopIsReportedOnceOnTheMainLoop) {
  SystemAudioCapture capture(screenCapture_, displays_, 2, 48000, loop_.executor());
  std::vector<std::string> stops;
  capture.onStop = [&](std::optional<ScreenCaptureError> error) {
    EXPECT_TRUE(loop_.isCurrent());
    stops.push_back(error ? error->what() : "none");
  };
  run([&]() -> asio::awaitable<void> { co_await capture.start(); });
  screenCapture_.stopRunningStreams(ScreenCaptureError(-3801, "The user declined."));
  ASSERT_TRUE(loop_.runUntil([&] { return !stops.empty(); }, 5s));
  EXPECT_EQ(stops, std::vector<std::string>{"The user declined."});
  EXPECT_FALSE(capture.isRunning());
  // A stop after the capture stopped itself is not reported again.
  run([&]() -> asio::awaitable<void> { co_await capture.stop(); });
  // Gives a second report, if one were queued, time to arrive; without this the count could be
  // checked too early.
  loop_.runFor(20ms);
  EXPECT_EQ(stops.size(), 1u);
}

}  // namespace
}  // namespace ambrix
