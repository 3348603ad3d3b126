#pragma once
// Failures of the audio frame codec. They have no user-facing text: they only end a connection.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ambrix {

class AudioWireError : public std::runtime_error {
 public:
  enum class Code { tooLarge, unknownKind, truncated };

  static AudioWireError tooLarge(std::int64_t length);
  static AudioWireError unknownKind(std::uint8_t kind);
  static AudioWireError truncated();

  Code code() const { return code_; }
  // The offending length of `tooLarge`, else 0.
  std::int64_t length() const { return length_; }
  // The offending kind byte of `unknownKind`, else 0.
  std::uint8_t kind() const { return kind_; }

  friend bool operator==(const AudioWireError& a, const AudioWireError& b) {
    return a.code_ == b.code_ && a.length_ == b.length_ && a.kind_ == b.kind_;
  }

 private:
  AudioWireError(Code code, std::int64_t length, std::uint8_t kind, const std::string& what)
      : std::runtime_error(what), code_(code), length_(length), kind_(kind) {}

  Code code_;
  std::int64_t length_;
  std::uint8_t kind_;
};

// A JSON body that cannot be read (not JSON, not an object, a key missing, a value of the wrong
// type or range, an unknown codec or state text), or a record JSON cannot hold when writing
// (a sample rate that is not finite, text that is not UTF-8).
class AudioJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ambrix
