#pragma once
// The errors a device sees from its control-link client. Their texts are what the device shows
// its user about the helper, so they stay exactly as written here.

#include <exception>
#include <string>
#include <system_error>

namespace ambrix {

class LinkClientError : public std::exception {
 public:
  enum class Code { connectionFailed, notConnected, timedOut, closed, unexpectedReply };

  // "Could not reach Ambrix Helper: " + reason.
  static LinkClientError connectionFailed(std::string reason);
  // "Not connected to Ambrix Helper."
  static LinkClientError notConnected();
  // "Ambrix Helper did not answer in time."
  static LinkClientError timedOut();
  // "The connection to Ambrix Helper closed."
  static LinkClientError closed();
  // "Ambrix Helper sent an unexpected reply."
  static LinkClientError unexpectedReply();

  Code code() const { return code_; }
  // The reason of `connectionFailed`; empty for the other cases.
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const LinkClientError& a, const LinkClientError& b) {
    return a.code_ == b.code_ && a.reason_ == b.reason_;
  }

 private:
  LinkClientError(Code code, std::string reason, std::string text)
      : code_(code), reason_(std::move(reason)), text_(std::move(text)) {}

  Code code_;
  std::string reason_;
  std::string text_;
};

// The reason text for a network error that stopped a connection attempt, as both device-side
// clients word it: the symbolic POSIX name for an operating-system error (ECONNREFUSED), for a
// TLS failure "secure connection refused (" + status + "); is this device still paired?" (a
// device that lost its pairing fails the pre-shared-key handshake), and otherwise the error's
// own description.
std::string networkErrorReason(const std::error_code& error);

}  // namespace ambrix
