#pragma once
// Where the simulated Mac's system sound comes from: a sine tone, silence, or a WAV file played
// in a loop. It renders frames of float samples in any channel count and sample rate.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace ambrix {

class SoundSource {
 public:
  // A sine tone on every channel.
  static SoundSource tone(double frequency = 440, double amplitude = 0.25);
  static SoundSource silence();
  // Silence with a one-frame click of `amplitude` on every channel every `interval` seconds,
  // the first one `interval` in; for measuring how long a sound takes through the sound path.
  // `onClick`, when set, is told on the rendering thread as each click is rendered, with how
  // many frames of that render call come after it.
  using ClickHandler = std::function<void(std::int64_t framesAfter, double sampleRate)>;
  static SoundSource clicks(double interval, double amplitude = 0.9, ClickHandler onClick = {});
  // A WAV file of 8-, 16-, 24- or 32-bit integer or 32-bit float PCM, at any rate and with any
  // channel count; played in a loop at the asked rate. Throws std::runtime_error with the
  // file's name and the reason when it cannot be read.
  static SoundSource wavFile(const std::filesystem::path& path);

  // Renders the next `frames` frames, interleaved, `channels` per frame, at `sampleRate`, and
  // moves on. Channels beyond the source's own repeat its last channel.
  void render(float* out, std::int64_t frames, int channels, double sampleRate);

  double frequency() const { return frequency_; }
  bool isTone() const { return wave_ == nullptr && !clicks_; }

 private:
  struct Wave {
    double sampleRate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
  };
  SoundSource() = default;

  double frequency_ = 0;
  double amplitude_ = 0;
  double phase_ = 0;  // tone: radians; wave: position in the file's frames
  std::shared_ptr<const Wave> wave_;
  struct Clicks {
    double interval = 0;
    ClickHandler onClick;
  };
  std::shared_ptr<const Clicks> clicks_;
};

}  // namespace ambrix
