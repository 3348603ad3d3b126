#pragma once
// The errors a device sees from its audio-link client. Their texts are what the device shows its
// user about Mac sound, so they stay exactly as written here.

#include <exception>
#include <string>
#include <system_error>

namespace ambrix {

class AudioLinkClientError : public std::exception {
 public:
  enum class Code { connectionFailed, closed, silent };

  // "Could not reach Mac sound: " + reason.
  static AudioLinkClientError connectionFailed(std::string reason);
  // `connectionFailed` with the reason made from a network or TLS error: the symbolic POSIX
  // name (ECONNREFUSED), "secure connection refused (" + status + "); is this device still
  // paired?" for a TLS failure, otherwise the error's own description.
  static AudioLinkClientError connectionFailed(const std::error_code& error);
  // "The Mac sound connection closed."
  static AudioLinkClientError closed();
  // "The Mac stopped sending sound."
  static AudioLinkClientError silent();

  Code code() const { return code_; }
  // The reason of `connectionFailed`; empty for the other cases.
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const AudioLinkClientError& a, const AudioLinkClientError& b) {
    return a.code_ == b.code_ && a.reason_ == b.reason_;
  }

 private:
  AudioLinkClientError(Code code, std::string reason, std::string text)
      : code_(code), reason_(std::move(reason)), text_(std::move(text)) {}

  Code code_;
  std::string reason_;
  std::string text_;
};

}  // namespace ambrix
