#pragma once
// Failures of the audio packet coders. Their texts reach the user (the helper prefixes
// "Could not set up sound coding: "), so they stay exactly as written here.

#include <cstdint>
#include <exception>
#include <string>

namespace ambrix {

class AudioCodingError : public std::exception {
 public:
  enum class Code { converter, badPacket };

  // "Audio coder failed at " + step + " (" + status + ").", status in decimal.
  static AudioCodingError converter(std::string step, std::int32_t status);
  // "Unreadable audio packet."
  static AudioCodingError badPacket();

  Code code() const { return code_; }
  // The step of `converter` ("creating the AAC-ELD encoder", "reading the encoder format",
  // "creating the AAC-ELD decoder", "reading the AAC-ELD setup", "decoding"); empty otherwise.
  const std::string& step() const { return step_; }
  // The coder's status of `converter`; 0 otherwise.
  std::int32_t status() const { return status_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const AudioCodingError& a, const AudioCodingError& b) {
    return a.code_ == b.code_ && a.step_ == b.step_ && a.status_ == b.status_;
  }

 private:
  AudioCodingError(Code code, std::string step, std::int32_t status, std::string text)
      : code_(code), step_(std::move(step)), status_(status), text_(std::move(text)) {}

  Code code_;
  std::string step_;
  std::int32_t status_;
  std::string text_;
};

}  // namespace ambrix
