/*
 * Keeps decoded audio in a ring of interleaved frames, where `readFrame_` is the oldest frame and
 * `count_` the number stored; the write position is derived from the two. `write` appends and
 * trims when the delay grows too long, while `read` holds back until `target_` frames are there
 * and then drains them. Running dry returns `read` to waiting with a higher target. One mutex
 * guards all of this changing state.
 */
#include "link/audio/AudioJitterBuffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ambrix {
namespace {

// Far beyond any sensible buffer, and small enough that frame arithmetic cannot overflow.
constexpr double maxFrames = 1e12;

// Turns a duration into whole frames, so 0.25 s at 48000 Hz gives 12000; `name` only serves the
// error text.
std::int64_t framesOf(double sampleRate, double seconds, const char* name) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw std::invalid_argument(std::string("jitter buffer ") + name +
                                " must be a finite, non-negative duration");
  }
  const double frames = std::trunc(sampleRate * seconds);
  // Written as a negated comparison so that a NaN would be refused as well as a product that
  // overflowed to infinity.
  if (!(frames <= maxFrames)) {
    throw std::invalid_argument(std::string("jitter buffer ") + name + " is too long");
  }
  return static_cast<std::int64_t>(frames);
}

double checkedSampleRate(double sampleRate) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate > maxFrames) {
    throw std::invalid_argument("jitter buffer sample rate must be a positive finite number");
  }
  return sampleRate;
}

}  // namespace

AudioJitterBuffer::AudioJitterBuffer(std::int64_t channels, double sampleRate, double target,
                                     double maximum, double ceiling, double step)
    : channels_(std::max<std::int64_t>(channels, 1)), sampleRate_(checkedSampleRate(sampleRate)) {
  target_ = framesOf(sampleRate_, target, "target");
  // At least one frame above the target, which also keeps the capacity above zero for the modulo
  // arithmetic.
  maximum_ = std::max(framesOf(sampleRate_, maximum, "maximum"), target_ + 1);
  ceiling_ = framesOf(sampleRate_, ceiling, "ceiling");
  step_ = framesOf(sampleRate_, step, "step");
  // One second of room beyond the maximum: 12000 frames at 48000 Hz make a ring of 60000.
  capacityFrames_ = maximum_ + static_cast<std::int64_t>(std::trunc(sampleRate_));
  // Multiplied as doubles, since a huge channel count could overflow the integer product used
  // below.
  if (static_cast<double>(capacityFrames_) * static_cast<double>(channels_) > maxFrames) {
    throw std::invalid_argument("jitter buffer is too large");
  }
  storage_.assign(static_cast<std::size_t>(capacityFrames_ * channels_), 0.0f);
}

// Discards the oldest frames by moving the read position; the caller must hold `lock_`.
void AudioJitterBuffer::dropLocked(std::int64_t frames) {
  // After underruns `target` may have grown past `maximum`; trimming to it then drops nothing.
  frames = std::clamp<std::int64_t>(frames, 0, count_);
  readFrame_ = (readFrame_ + frames) % capacityFrames_;
  count_ -= frames;
  dropped_ += frames;
}

void AudioJitterBuffer::write(std::span<const float> samples) {
  const auto channels = static_cast<std::size_t>(channels_);
  std::int64_t n = static_cast<std::int64_t>(samples.size() / channels);
  if (n <= 0) return;

  std::lock_guard guard(lock_);
  // Of a write longer than the whole ring, only the newest frames are kept.
  if (n > capacityFrames_) {
    samples = samples.subspan(static_cast<std::size_t>(n - capacityFrames_) * channels);
    n = capacityFrames_;
  }
  // Room is made before copying, so unread frames are not overwritten while still counted: 12000
  // stored plus 50000 new in a ring of 60000 drops 2000.
  if (count_ + n > capacityFrames_) dropLocked(count_ + n - capacityFrames_);

  const std::int64_t start = (readFrame_ + count_) % capacityFrames_;
  // Splits the copy at the end of the ring: 1000 frames starting at 59500 of 60000 put 500 there
  // and 500 at the front.
  const std::int64_t first = std::min(n, capacityFrames_ - start);
  std::memcpy(storage_.data() + start * channels_, samples.data(),
              static_cast<std::size_t>(first) * channels * sizeof(float));
  if (first < n) {
    std::memcpy(storage_.data(), samples.data() + first * channels_,
                static_cast<std::size_t>(n - first) * channels * sizeof(float));
  }
  count_ += n;

  // Trims down to the target, not just to the maximum, which leaves room before the next trim.
  if (count_ > maximum_) dropLocked(count_ - target_);
}

std::int64_t AudioJitterBuffer::read(std::span<float> into, std::int64_t frames) {
  if (frames <= 0) return 0;
  const auto channels = static_cast<std::size_t>(channels_);
  // Dividing the size avoids an overflow in `frames` × channels; the cast is sound because
  // `frames` is positive here.
  if (static_cast<std::uint64_t>(frames) > into.size() / channels) {
    throw std::invalid_argument("jitter buffer read destination is too small");
  }
  float* out = into.data();

  std::lock_guard guard(lock_);
  if (!playing_) {
    // The test for zero matters when the target is 0: an empty buffer would otherwise start
    // playing and count an underrun at once.
    if (count_ == 0 || count_ < target_) {
      std::memset(out, 0, static_cast<std::size_t>(frames) * channels * sizeof(float));
      return 0;
    }
    playing_ = true;
  }

  const std::int64_t m = std::min(count_, frames);
  const std::int64_t first = std::min(m, capacityFrames_ - readFrame_);
  std::memcpy(out, storage_.data() + readFrame_ * channels_,
              static_cast<std::size_t>(first) * channels * sizeof(float));
  if (first < m) {
    std::memcpy(out + first * channels_, storage_.data(),
                static_cast<std::size_t>(m - first) * channels * sizeof(float));
  }
  readFrame_ = (readFrame_ + m) % capacityFrames_;
  count_ -= m;
  // Draining the buffer exactly is not an underrun; the next read that finds too little is.
  if (m == frames) return m;

  std::memset(out + m * channels_, 0, static_cast<std::size_t>(frames - m) * channels * sizeof(float));
  // Stopping makes later reads return silence until the target is reached, so one gap counts once.
  // A target of 4800 with a step of 960 becomes 5760 if the ceiling allows.
  playing_ = false;
  ++underruns_;
  target_ = std::min(target_ + step_, ceiling_);
  return m;
}

void AudioJitterBuffer::reset() {
  std::lock_guard guard(lock_);
  playing_ = false;
  readFrame_ = 0;
  // Old samples stay in `storage_` but cannot be read once the count is zero.
  count_ = 0;
}

AudioJitterBuffer::Stats AudioJitterBuffer::stats() const {
  // All figures are taken under one lock, so they describe the same moment.
  std::lock_guard guard(lock_);
  return Stats{count_, target_, underruns_, dropped_, playing_};
}

double AudioJitterBuffer::bufferedSeconds() const {
  std::lock_guard guard(lock_);
  return static_cast<double>(count_) / sampleRate_;
}

}  // namespace ambrix
