#pragma once
// A 16-bit PCM WAV file written as the sound comes: the header goes first with the sizes filled
// in at every `flush` and at `close`, so a recording cut short by a crash still plays up to its
// last flush.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ambrix::device {

class WavWriterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WavWriter {
 public:
  // Creates (or replaces) the file and writes its header. Throws WavWriterError.
  WavWriter(const std::filesystem::path& path, std::uint32_t sampleRate, std::uint16_t channels);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends interleaved samples, each clamped to [-1, 1] and scaled by 32767. A trailing
  // incomplete frame is ignored. Samples beyond the largest size a WAV file can describe
  // (4 GiB) are dropped. Throws WavWriterError.
  void write(std::span<const float> samples);

  // Updates the header's sizes and flushes the file. Throws WavWriterError.
  void flush();
  // Flushes and closes; later writes are refused. Throws WavWriterError.
  void close();

  std::uint64_t framesWritten() const { return frames_; }
  std::uint32_t sampleRate() const { return sampleRate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  void fail(const std::string& step);

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::uint32_t sampleRate_;
  std::uint16_t channels_;
  std::uint64_t frames_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace ambrix::device
