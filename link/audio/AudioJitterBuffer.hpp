#pragma once
// The playout buffer between the audio decoder and the device's audio output. The receiving side
// writes decoded interleaved float frames; the output's render callback reads a fixed number of
// frames. Playing starts once `target` frames are buffered; an underrun stops it and raises
// `target` by `step` (never beyond `ceiling`), so a jittery connection settles at a delay that
// avoids further underruns. Buffering more than `maximum` frames trims back to the newest
// `target` frames, which bounds the delay from above.
//
// Writer and reader may be on different threads. The lock is held only for the copy of one write
// or read, and nothing is allocated while it is held.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace ambrix {

class AudioJitterBuffer {
 public:
  struct Stats {
    std::int64_t bufferedFrames = 0;
    std::int64_t targetFrames = 0;
    std::int64_t underruns = 0;
    std::int64_t droppedFrames = 0;
    bool isPlaying = false;

    friend bool operator==(const Stats&, const Stats&) = default;
  };

  // `target`, `maximum`, `ceiling` and `step` are durations in seconds, turned into frames at
  // `sampleRate` (truncated toward zero). `channels` below 1 counts as 1. Throws
  // std::invalid_argument for a sample rate that is not a positive finite number, or a duration
  // that is negative, not finite, or too long to buffer.
  AudioJitterBuffer(std::int64_t channels, double sampleRate, double target, double maximum,
                    double ceiling, double step);

  AudioJitterBuffer(const AudioJitterBuffer&) = delete;
  AudioJitterBuffer& operator=(const AudioJitterBuffer&) = delete;

  // Appends interleaved samples; a trailing incomplete frame is ignored. When the ring is full
  // the oldest frames make room; when more than `maximum` frames are buffered, the oldest go
  // until `target` remain. Dropped frames are counted.
  void write(std::span<const float> samples);

  // Takes up to `frames` frames into `into`, which must hold at least `frames` × channels floats
  // (std::invalid_argument otherwise). The first `frames` × channels floats of `into` are always
  // written, with silence where nothing was buffered. Returns the frames taken from the buffer.
  std::int64_t read(std::span<float> into, std::int64_t frames);

  // Empties the buffer and stops playing; `target`, `underruns` and `dropped` are kept.
  void reset();

  Stats stats() const;
  double bufferedSeconds() const;

  std::int64_t channels() const { return channels_; }
  double sampleRate() const { return sampleRate_; }
  std::int64_t capacityFrames() const { return capacityFrames_; }
  std::int64_t maximumFrames() const { return maximum_; }
  std::int64_t ceilingFrames() const { return ceiling_; }
  std::int64_t stepFrames() const { return step_; }

 private:
  void dropLocked(std::int64_t frames);

  const std::int64_t channels_;
  const double sampleRate_;

  mutable std::mutex lock_;
  std::vector<float> storage_;
  std::int64_t capacityFrames_ = 0;
  std::int64_t readFrame_ = 0;
  std::int64_t count_ = 0;
  std::int64_t target_ = 0;
  std::int64_t maximum_ = 0;
  std::int64_t step_ = 0;
  std::int64_t ceiling_ = 0;
  bool playing_ = false;
  std::int64_t underruns_ = 0;
  std::int64_t dropped_ = 0;
};

}  // namespace ambrix
