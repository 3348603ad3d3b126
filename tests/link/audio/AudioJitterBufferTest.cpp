/*
 * Checks a ring buffer that smooths out audio arriving unevenly: writes add interleaved frames,
 * and reads return silence until the target is buffered, then frames in order. Running dry during
 * playback counts an underrun, stops playback and raises the target by one step up to the ceiling;
 * filling above the maximum drops the oldest frames down to the target. The samples are frame
 * numbers, so a lost, repeated or swapped frame shows up in a comparison. The tests follow the
 * counters in Stats step by step on one thread, except the last, which writes and reads on two.
 */
#include "link/audio/AudioJitterBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace ambrix;

namespace {

// Two channels; frame i holds (i, -i), so order and channel pairing can be checked after reads.
std::vector<float> frames(std::int64_t first, std::int64_t count) {
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(count) * 2);
  for (std::int64_t i = first; i < first + count; ++i) {
    samples.push_back(static_cast<float>(i));
    samples.push_back(-static_cast<float>(i));
  }
  return samples;
}

// The usual device buffer: 2 channels, 48 kHz, target 40 ms, maximum 200 ms, ceiling 120 ms,
// step 20 ms.
AudioJitterBuffer deviceBuffer() { return AudioJitterBuffer(2, 48000, 0.04, 0.2, 0.12, 0.02); }

// The vector is sized to exactly n frames, and the filler differs from silence, so allZero proves
// that read wrote zeros rather than left the rest alone. The result counts real frames, without
// the silence.
std::int64_t readInto(AudioJitterBuffer& buffer, std::vector<float>& out, std::int64_t n) {
  out.assign(static_cast<std::size_t>(n * buffer.channels()), 12345.0f);  // garbage to overwrite
  return buffer.read(out, n);
}

bool allZero(const float* begin, const float* end) {
  return std::all_of(begin, end, [](float f) { return f == 0.0f; });
}

}  // namespace

TEST(AudioJitterBuffer, DerivesFrameCountsFromDurations) {
  struct Case {
    std::int64_t channels;
    double rate, target, maximum, ceiling, step;
    std::int64_t wantChannels, wantTarget, wantMaximum, wantCeiling, wantStep, wantCapacity;
  };
  // Capacity comes out as the maximum plus one second of frames: 9600 + 48000 = 57600. In the
  // second row 0.0109 s at 1000 Hz is 10.9, cut to 10; the maximum of 5 is not above that and
  // becomes 11, giving 11 + 1000 = 1011.
  const Case cases[] = {
      {2, 48000, 0.04, 0.2, 0.12, 0.02, 2, 1920, 9600, 5760, 960, 57600},
      // No channels count as one; a maximum not above target becomes target + 1; truncation.
      {0, 1000, 0.0109, 0.005, 0.0309, 0.0019, 1, 10, 11, 30, 1, 1011},
      {-3, 44100.5, 0.01, 0.01, 0.01, 0, 1, 441, 442, 441, 0, 44542},
  };
  for (const auto& c : cases) {
    AudioJitterBuffer buffer(c.channels, c.rate, c.target, c.maximum, c.ceiling, c.step);
    EXPECT_EQ(buffer.channels(), c.wantChannels);
    EXPECT_EQ(buffer.stats().targetFrames, c.wantTarget);
    EXPECT_EQ(buffer.maximumFrames(), c.wantMaximum);
    EXPECT_EQ(buffer.ceilingFrames(), c.wantCeiling);
    EXPECT_EQ(buffer.stepFrames(), c.wantStep);
    EXPECT_EQ(buffer.capacityFrames(), c.wantCapacity);
    EXPECT_EQ(buffer.stats(), (AudioJitterBuffer::Stats{0, c.wantTarget, 0, 0, false}));
  }
}

TEST(AudioJitterBuffer, RejectsDurationsAndRatesItCannotUse) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 1e300 is finite but, times the rate, far beyond a 64-bit frame count. Zero is not in the list
  // because it is a valid duration, used as a step of 0 in the table of the previous test.
  const double bad[] = {nan, inf, -inf, -0.01, 1e300};
  for (double d : bad) {
    EXPECT_THROW(AudioJitterBuffer(2, 48000, d, 0.2, 0.12, 0.02), std::invalid_argument) << d;
    EXPECT_THROW(AudioJitterBuffer(2, 48000, 0.04, d, 0.12, 0.02), std::invalid_argument) << d;
    EXPECT_THROW(AudioJitterBuffer(2, 48000, 0.04, 0.2, d, 0.02), std::invalid_argument) << d;
    EXPECT_THROW(AudioJitterBuffer(2, 48000, 0.04, 0.2, 0.12, d), std::invalid_argument) << d;
  }
  for (double rate : {0.0, -48000.0, nan, inf}) {
    EXPECT_THROW(AudioJitterBuffer(2, rate, 0.04, 0.2, 0.12, 0.02), std::invalid_argument) << rate;
  }
}

TEST(AudioJitterBuffer, PlaysOnlyOnceTargetIsBufferedAndKeepsOrder) {
  auto buffer = deviceBuffer();
  std::vector<float> out;

  buffer.write(frames(0, 1000));
  EXPECT_EQ(readInto(buffer, out, 480), 0);
  EXPECT_TRUE(allZero(out.data(), out.data() + out.size()));
  EXPECT_EQ(buffer.stats(), (AudioJitterBuffer::Stats{1000, 1920, 0, 0, false}));

  buffer.write(frames(1000, 920));
  EXPECT_DOUBLE_EQ(buffer.bufferedSeconds(), 1920.0 / 48000);
  EXPECT_EQ(readInto(buffer, out, 480), 480);
  EXPECT_EQ(out, frames(0, 480));
  EXPECT_EQ(buffer.stats(), (AudioJitterBuffer::Stats{1440, 1920, 0, 0, true}));

  // Once playing, it goes on below target until the buffer runs dry.
  EXPECT_EQ(readInto(buffer, out, 1000), 1000);
  EXPECT_EQ(out, frames(480, 1000));
  EXPECT_TRUE(buffer.stats().isPlaying);
}

TEST(AudioJitterBuffer, UnderrunFillsSilenceStopsAndRaisesTargetUpToCeiling) {
  auto buffer = deviceBuffer();
  std::vector<float> out;
  buffer.write(frames(0, 1920));
  ASSERT_EQ(readInto(buffer, out, 1820), 1820);  // 100 left, playing

  // Of the 480 frames asked for, 100 are real and 380 silence. The target rises from 1920 by the
  // step of 960 to 2880.
  EXPECT_EQ(readInto(buffer, out, 480), 100);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 200, frames(1820, 100).begin()));
  EXPECT_TRUE(allZero(out.data() + 200, out.data() + out.size()));
  EXPECT_EQ(buffer.stats(), (AudioJitterBuffer::Stats{0, 2880, 1, 0, false}));

  // Each further underrun while playing raises target by one step, then stays at the ceiling.
  std::int64_t next = 0;
  for (std::int64_t expected : {3840, 4800, 5760, 5760}) {
    const auto target = buffer.stats().targetFrames;
    // Writing exactly the target lets playback start, and asking for one frame more makes the same
    // read run dry, so each round causes one underrun. With the first one above, that makes five.
    buffer.write(frames(next, target));
    next += target;
    ASSERT_EQ(readInto(buffer, out, target + 1), target);
    EXPECT_EQ(buffer.stats().targetFrames, expected);
    EXPECT_FALSE(buffer.stats().isPlaying);
  }
  EXPECT_EQ(buffer.stats().underruns, 5);
  // A read while filling is not an underrun.
  EXPECT_EQ(readInto(buffer, out, 10), 0);
  EXPECT_EQ(buffer.stats().underruns, 5);
}

TEST(AudioJitterBuffer, TrimsBackToTargetNewestFramesAboveMaximum) {
  auto buffer = deviceBuffer();
  std::vector<float> out;
  buffer.write(frames(0, 9600));  // exactly maximum: kept
  EXPECT_EQ(buffer.stats().bufferedFrames, 9600);
  EXPECT_EQ(buffer.stats().droppedFrames, 0);

  buffer.write(frames(9600, 1));
  EXPECT_EQ(buffer.stats().bufferedFrames, 1920);
  // One frame over 9600 drops 7681 frames, down to the target and not just to the maximum. The
  // frames kept are therefore 7681 to 9600.
  EXPECT_EQ(buffer.stats().droppedFrames, 9601 - 1920);
  EXPECT_EQ(readInto(buffer, out, 1920), 1920);
  EXPECT_EQ(out, frames(9601 - 1920, 1920));
}

TEST(AudioJitterBuffer, WriteLargerThanRingKeepsItsNewestFrames) {
  auto buffer = deviceBuffer();
  std::vector<float> out;
  buffer.write(frames(-5, 5));
  const auto capacity = buffer.capacityFrames();
  buffer.write(frames(0, capacity + 700));
  // The newest capacity frames went in, which is above maximum, so the newest target remain.
  EXPECT_EQ(buffer.stats().bufferedFrames, 1920);
  // Of the big write, the 700 oldest frames do not enter the ring and are not counted as dropped.
  // The count is 5 + 57600 - 1920 = 55685, and the frames left start at 56380.
  EXPECT_EQ(buffer.stats().droppedFrames, 5 + capacity - 1920);
  EXPECT_EQ(readInto(buffer, out, 1920), 1920);
  EXPECT_EQ(out, frames(capacity + 700 - 1920, 1920));
}

TEST(AudioJitterBuffer, OrderSurvivesManyTripsAroundTheRing) {
  // 10 Hz keeps the ring at 15 frames, so reads and writes wrap often and at every offset.
  AudioJitterBuffer buffer(2, 10, 0.2, 0.5, 0.2, 0);
  ASSERT_EQ(buffer.capacityFrames(), 15);
  std::vector<float> out;
  std::int64_t written = 0, read = 0;
  for (int round = 0; round < 200; ++round) {
    const std::int64_t n = 1 + round % 4;
    buffer.write(frames(written, n));
    written += n;
    const std::int64_t want = 1 + (round * 7) % 3;
    // Trimming drops the oldest frames, so the next frame out is the first neither read nor dropped.
    const auto next = read + buffer.stats().droppedFrames;
    // Asking for no more than is buffered avoids underruns, so frames leave the ring by reading or
    // trimming alone. got is 0 while the buffer still fills to its target of 2.
    const auto got = readInto(buffer, out, std::min(want, buffer.stats().bufferedFrames));
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + got * 2, frames(next, got).begin())) << round;
    read += got;
  }
  EXPECT_GT(read, 100);
  EXPECT_EQ(read + buffer.stats().bufferedFrames + buffer.stats().droppedFrames, written);
}

TEST(AudioJitterBuffer, IgnoresAnIncompleteTrailingFrame) {
  auto buffer = deviceBuffer();
  std::vector<float> samples = frames(0, 1920);
  samples.push_back(99.0f);
  buffer.write(samples);
  // An odd sample is discarded, not kept: joined with the leftover 99, this one would make a frame
  // and the count would be 1921.
  buffer.write(std::span<const float>(samples.data(), 1));  // less than one frame
  EXPECT_EQ(buffer.stats().bufferedFrames, 1920);
  std::vector<float> out;
  EXPECT_EQ(readInto(buffer, out, 1920), 1920);
  EXPECT_EQ(out, frames(0, 1920));
}

TEST(AudioJitterBuffer, ResetEmptiesAndRefillsToTheRaisedTarget) {
  auto buffer = deviceBuffer();
  std::vector<float> out;
  buffer.write(frames(0, 1920));
  readInto(buffer, out, 2000);    // underrun: target 2880
  buffer.write(frames(0, 9601));  // trimmed: dropped 9601 - 2880
  readInto(buffer, out, 10);
  ASSERT_TRUE(buffer.stats().isPlaying);

  buffer.reset();
  // reset clears the frames and the playing flag but keeps the raised target and both counters.
  // Refilling therefore needs 2880 frames: 2879 give silence, and one more starts playback.
  EXPECT_EQ(buffer.stats(), (AudioJitterBuffer::Stats{0, 2880, 1, 9601 - 2880, false}));
  buffer.write(frames(100, 2879));
  EXPECT_EQ(readInto(buffer, out, 10), 0);
  buffer.write(frames(2979, 1));
  EXPECT_EQ(readInto(buffer, out, 10), 10);
  EXPECT_EQ(out, frames(100, 10));
}

TEST(AudioJitterBuffer, TargetGrownPastMaximumNeverDropsNegativeFrames) {
  // Ceiling above maximum: after underruns, target exceeds maximum, and trimming to it must not
  // move the ring backwards.
  AudioJitterBuffer buffer(1, 100, 0.02, 0.05, 0.5, 0.2);  // target 2, maximum 5, ceiling 50
  std::vector<float> out;
  std::vector<float> mono(2);
  std::iota(mono.begin(), mono.end(), 0.0f);
  buffer.write(mono);
  readInto(buffer, out, 3);  // underrun: target 22
  ASSERT_EQ(buffer.stats().targetFrames, 22);

  std::vector<float> more(21);
  std::iota(more.begin(), more.end(), 100.0f);
  buffer.write(more);
  // 21 frames are above the maximum of 5 but one short of the target of 22, so trimming to the
  // target would drop 21 - 22 = -1 frames. Nothing is dropped, and playback waits for a 22nd
  // frame.
  EXPECT_EQ(buffer.stats().bufferedFrames, 21);
  EXPECT_EQ(buffer.stats().droppedFrames, 0);
  EXPECT_EQ(readInto(buffer, out, 1), 0);
  buffer.write(std::vector<float>{121.0f});
  EXPECT_EQ(readInto(buffer, out, 22), 22);
  EXPECT_EQ(out[0], 100.0f);
  EXPECT_EQ(out[21], 121.0f);
}

TEST(AudioJitterBuffer, RejectsADestinationTooSmall) {
  auto buffer = deviceBuffer();
  std::vector<float> out(959);
  EXPECT_THROW(buffer.read(out, 480), std::invalid_argument);
  EXPECT_EQ(buffer.read(out, 0), 0);
}

TEST(AudioJitterBuffer, WriterAndReaderOnTwoThreadsSeeFramesInOrder) {
  AudioJitterBuffer buffer(2, 48000, 0.005, 0.02, 0.02, 0.001);
  constexpr std::int64_t total = 200000;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (std::int64_t next = 0; next < total; next += 100) buffer.write(frames(next, 100));
    written = true;
  });
  std::vector<float> out(256 * 2);
  float last = -1;
  std::int64_t taken = 0;
  bool ordered = true, paired = true;
  for (;;) {
    // The flag is read before the buffer: a read of 0 after it proves that no more frames can be
    // had. Read the other way round, the last writes could slip in between and be missed.
    const bool finished = written.load();
    const auto got = buffer.read(out, 256);
    for (std::int64_t i = 0; i < got; ++i) {
      // Numbers must rise but may skip, since the writer can outrun the reader and get frames
      // trimmed. The values stay below 2^24, so float holds them exactly.
      ordered = ordered && out[2 * i] > last;
      paired = paired && out[2 * i + 1] == -out[2 * i];
      last = out[2 * i];
    }
    taken += got;
    if (finished && got == 0) break;
    if (got == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(paired);
  const auto stats = buffer.stats();
  EXPECT_EQ(taken + stats.bufferedFrames + stats.droppedFrames, total);
}
