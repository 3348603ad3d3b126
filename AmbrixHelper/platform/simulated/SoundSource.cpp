/*
 * Produces the simulated system sound as interleaved float frames, from a sine wave, timed clicks
 * or a WAV file decoded in full when it is loaded. The factory functions choose the kind by what
 * they fill in: `clicks_`, `wave_`, or neither for a tone, and `render` tests them in that order.
 * `phase_` carries the position from one `render` call to the next, so consecutive buffers join
 * without a seam. Copies of a source share the decoded samples and the click settings, which are
 * const, but each copy moves on by its own `phase_`.
 */
#include "AmbrixHelper/platform/simulated/SoundSource.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

#include "common/AtomicFile.hpp"

namespace ambrix {

SoundSource SoundSource::tone(double frequency, double amplitude) {
  SoundSource source;
  source.frequency_ = frequency;
  source.amplitude_ = amplitude;
  return source;
}

// A tone with frequency 0 and amplitude 0: the phase never moves and each sample is 0, so `render`
// needs no branch for it.
SoundSource SoundSource::silence() { return tone(0, 0); }

SoundSource SoundSource::clicks(double interval, double amplitude, ClickHandler onClick) {
  SoundSource source;
  source.amplitude_ = amplitude;
  // An interval that is zero, negative or NaN fails the comparison and becomes one second.
  source.clicks_ = std::make_shared<const Clicks>(Clicks{interval > 0 ? interval : 1.0, std::move(onClick)});
  return source;
}

namespace {

// Each byte goes through uint8_t first, because a plain char may be signed and 0xFF would then
// spread ones over the higher bytes. The caller must make sure that `at + 3` is inside the string.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

}  // namespace

// Walks the chunks first and decodes afterwards, so the format and data chunks may come in either
// order; if one kind occurs twice, the later one counts.
SoundSource SoundSource::wavFile(const std::filesystem::path& path) {
  auto fail = [&](const std::string& why) {
    return std::runtime_error("sound file " + path.string() + ": " + why);
  };
  auto bytes = readFile(path, ReadRules{.maxBytes = std::size_t(1) << 30, .followLinks = true});  // the user's own file
  if (!bytes) throw fail("cannot be read");
  const std::string& b = *bytes;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    throw fail("not a WAV file");

  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool haveFormat = false;
  std::size_t dataAt = 0, dataSize = 0;
  bool haveData = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    // The loop condition guarantees the 8 header bytes, so this read stays in bounds and `b.size()
    // - body` below cannot wrap around.
    std::uint32_t size = le32(b, at + 4);
    std::size_t body = at + 8;
    if (size > b.size() - body) size = static_cast<std::uint32_t>(b.size() - body);  // tolerate a short last chunk
    if (b.compare(at, 4, "fmt ") == 0 && size >= 16) {
      format = le16(b, body);
      channels = le16(b, body + 2);
      rate = le32(b, body + 4);
      bits = le16(b, body + 14);
      if (format == 0xFFFE && size >= 26) format = le16(b, body + 24);  // the extensible form's sub-format
      haveFormat = true;
    } else if (b.compare(at, 4, "data") == 0) {
      dataAt = body;
      dataSize = size;
      haveData = true;
    }
    // Chunks are padded to an even length and the padding is not counted in the size: a 5-byte
    // chunk takes 8 + 5 + 1 = 14 bytes.
    at = body + size + (size & 1);
  }
  if (!haveFormat) throw fail("no format chunk");
  if (!haveData) throw fail("no data chunk");
  // Both values are divisors later on, the channel count in the frame count here and the rate
  // through the step in `render`.
  if (channels == 0 || rate == 0) throw fail("no channels or no sample rate");
  const bool isFloat = format == 3;
  if (!(format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) && !(isFloat && bits == 32))
    throw fail("unsupported sample format (" + std::to_string(format) + ", " + std::to_string(bits) + " bits)");

  auto wave = std::make_shared<Wave>();
  wave->sampleRate = rate;
  wave->channels = channels;
  const std::size_t width = bits / 8;
  // The division drops an incomplete last frame: 1003 bytes of 16-bit stereo at 4 bytes a frame
  // give 250 frames, and 3 bytes are ignored.
  const std::size_t frames = dataSize / (width * channels);
  if (frames == 0) throw fail("no samples");
  wave->samples.resize(frames * channels);
  for (std::size_t i = 0; i < wave->samples.size(); ++i) {
    std::size_t at = dataAt + i * width;
    float v = 0;
    if (isFloat) {
      std::uint32_t raw = le32(b, at);
      std::memcpy(&v, &raw, sizeof v);
    } else if (bits == 8) {
      // 8-bit samples are unsigned with silence at 128, so 0 becomes -1.0 and 255 about 0.992.
      v = (float(std::uint8_t(b[at])) - 128.0f) / 128.0f;
    } else if (bits == 16) {
      v = float(std::int16_t(le16(b, at))) / 32768.0f;
    } else if (bits == 24) {
      // The three bytes fill the top of the 32-bit value so that the sign bit lands in place; the
      // shift right by 8 then extends it. FF FF FF becomes 0xFFFFFF00, which is -256, and after
      // the shift -1.
      std::int32_t raw = std::int32_t(std::uint32_t(std::uint8_t(b[at])) << 8 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
                                      std::uint32_t(std::uint8_t(b[at + 2])) << 24);
      v = float(raw >> 8) / 8388608.0f;
    } else {
      // Divides as double because a float cannot hold all 32-bit integers exactly; the result is
      // rounded once, at the end.
      v = float(double(std::int32_t(le32(b, at))) / 2147483648.0);
    }
    // A float file can contain NaN or infinity, which become silence here.
    wave->samples[i] = std::isfinite(v) ? v : 0.0f;
  }
  SoundSource source;
  source.wave_ = std::move(wave);
  return source;
}

void SoundSource::render(float* out, std::int64_t frames, int channels, double sampleRate) {
  // Written as a negation so that a NaN rate is turned away too. `out` and the phase are left
  // untouched.
  if (frames <= 0 || channels <= 0 || !(sampleRate > 0)) return;
  if (clicks_) {
    // phase_: whole frames since the last click.
    const double period = std::max(1.0, std::round(clicks_->interval * sampleRate));
    // The phase is raised before the test, so at 48000 Hz and 0.5 seconds the period is 24000 and
    // the first click is frame index 23999, then one every 24000 frames. The handler runs inside
    // this loop and holds up rendering until it returns.
    for (std::int64_t f = 0; f < frames; ++f) {
      phase_ += 1;
      float v = 0;
      if (phase_ >= period) {
        phase_ = 0;
        v = static_cast<float>(amplitude_);
        if (clicks_->onClick) clicks_->onClick(frames - f, sampleRate);
      }
      for (int c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return;
  }
  if (!wave_) {
    const double step = 2 * std::numbers::pi * frequency_ / sampleRate;
    for (std::int64_t f = 0; f < frames; ++f) {
      float v = static_cast<float>(amplitude_ * std::sin(phase_));
      // Wrapping at a full turn keeps the phase small, so precision does not fade over a long run.
      // 440 Hz at 48000 Hz moves about 0.0576 radians a frame.
      phase_ = std::fmod(phase_ + step, 2 * std::numbers::pi);
      for (int c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return;
  }
  // Nearest earlier frame of the file at the asked rate; good enough for a test source.
  const Wave& w = *wave_;
  const double total = static_cast<double>(w.samples.size() / w.channels);
  // File frames per output frame: a 44100 Hz file asked for at 48000 Hz steps by 0.91875, so the
  // first three outputs read frames 0, 0 and 1.
  const double step = w.sampleRate / sampleRate;
  for (std::int64_t f = 0; f < frames; ++f) {
    auto index = static_cast<std::size_t>(phase_);
    for (int c = 0; c < channels; ++c) {
      // A mono file fills all the channels asked for; when fewer are asked for than the file has,
      // its extra channels are left out.
      int source = std::min(c, w.channels - 1);
      out[f * channels + c] = w.samples[index * w.channels + source];
    }
    phase_ += step;
    // Uses fmod and not one subtraction because a step can be longer than a very short file; the
    // index must end up below `total`.
    if (phase_ >= total) phase_ = std::fmod(phase_, total);
  }
}

}  // namespace ambrix
