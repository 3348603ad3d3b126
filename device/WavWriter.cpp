/*
 * Writes a header with zero sizes, appends samples as 16-bit integers, and later goes back to
 * rewrite the header with the sizes reached. `frames_` counts the frames written in full and
 * yields both those sizes and the room left. Any failed step closes the file through `fail`; after
 * that `write` throws, while `flush` and `close` do nothing.
 */
#include "device/WavWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace ambrix::device {
namespace {

// 12 bytes for RIFF and WAVE, 24 for the "fmt " chunk and 8 for the head of the data chunk.
constexpr std::uint32_t headerSize = 44;
// The RIFF size field counts everything after itself, so the data may be at most this long.
constexpr std::uint64_t maxDataBytes = 0xFFFFFFFFull - (headerSize - 8);

// Shifting puts the low byte first, as WAV requires, whatever the machine's byte order.
void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The array's fifth character is the terminating zero, which is left out.
void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

std::vector<std::uint8_t> header(std::uint32_t sampleRate, std::uint16_t channels,
                                 std::uint32_t dataBytes) {
  std::vector<std::uint8_t> out;
  out.reserve(headerSize);
  // Two bytes per sample: stereo gives 4 per frame, and so 192000 bytes per second at 48000 Hz.
  const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * 2u);
  putTag(out, "RIFF");
  putU32(out, dataBytes + (headerSize - 8));
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  putU32(out, 16);
  putU16(out, 1);  // integer PCM
  putU16(out, channels);
  putU32(out, sampleRate);
  putU32(out, sampleRate * blockAlign);
  putU16(out, blockAlign);
  putU16(out, 16);
  putTag(out, "data");
  putU32(out, dataBytes);
  return out;
}

}  // namespace

WavWriter::WavWriter(const std::filesystem::path& path, std::uint32_t sampleRate,
                     std::uint16_t channels)
    : path_(path), sampleRate_(sampleRate), channels_(channels) {
  // The byte rate must fit its 32-bit field. Checked before the file is opened, so a refused
  // format leaves an existing file untouched.
  if (channels == 0 || sampleRate == 0 || std::uint64_t(sampleRate) * channels * 2 > 0xFFFFFFFFull)
    throw WavWriterError("Cannot record " + std::to_string(channels) + " channels at " +
                         std::to_string(sampleRate) + " Hz in a WAV file.");
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) fail("create");
  auto bytes = header(sampleRate_, channels_, 0);
  // The destructor does not run when a constructor throws, so `fail` must close the file.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail("write");
}

WavWriter::~WavWriter() {
  if (file_) {
    try {
      close();
    } catch (const WavWriterError&) {
      // Nothing more can be done for the file; the caller that wanted to know calls close().
    }
  }
}

// Never returns. The reason is taken first, since closing may change errno.
void WavWriter::fail(const std::string& step) {
  std::string reason = std::strerror(errno);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  throw WavWriterError("Could not " + step + " " + path_.string() + ": " + reason);
}

void WavWriter::write(std::span<const float> samples) {
  if (!file_) throw WavWriterError("The recording " + path_.string() + " is closed.");
  std::uint64_t frames = samples.size() / channels_;
  const std::uint64_t frameBytes = std::uint64_t(channels_) * 2;
  // Whole frames that still fit. Earlier calls kept to the same limit, so the subtraction cannot
  // wrap.
  const std::uint64_t room = (maxDataBytes - frames_ * frameBytes) / frameBytes;
  frames = std::min(frames, room);
  if (frames == 0) return;
  bytes_.clear();
  bytes_.reserve(frames * frameBytes);
  for (std::size_t i = 0; i < frames * channels_; ++i) {
    float sample = samples[i];
    // A NaN would pass through the clamp and has no defined rounding.
    if (std::isnan(sample)) sample = 0;
    sample = std::clamp(sample, -1.0f, 1.0f);
    // 0.5 becomes 16383.5 and rounds to 16384; -1 gives -32767, so -32768 never occurs.
    auto value = static_cast<std::int16_t>(std::lround(sample * 32767.0f));
    putU16(bytes_, static_cast<std::uint16_t>(value));
  }
  if (std::fwrite(bytes_.data(), 1, bytes_.size(), file_) != bytes_.size()) fail("write");
  frames_ += frames;
}

void WavWriter::flush() {
  if (!file_) return;
  auto bytes = header(sampleRate_, channels_, static_cast<std::uint32_t>(frames_ * channels_ * 2));
  if (std::fseek(file_, 0, SEEK_SET) != 0) fail("update");
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail("update");
  // Without going back to the end, the next samples would overwrite the first ones.
  if (std::fseek(file_, 0, SEEK_END) != 0) fail("update");
  if (std::fflush(file_) != 0) fail("write");
}

void WavWriter::close() {
  if (!file_) return;
  flush();
  std::FILE* file = file_;
  // Cleared first, because the stream may not be used again even when fclose fails.
  file_ = nullptr;
  if (std::fclose(file) != 0) {
    std::string reason = std::strerror(errno);
    throw WavWriterError("Could not write " + path_.string() + ": " + reason);
  }
}

}  // namespace ambrix::device
