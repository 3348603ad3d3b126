#pragma once
// A network or TLS failure passed on as an exception (for example as the reason a framed
// connection or a session closed). `code()` is the transport's error code; clients turn it into
// their reason texts with `networkErrorReason` (LinkClientError.hpp).

#include <stdexcept>
#include <string>
#include <system_error>

namespace ambrix {

class NetworkError : public std::runtime_error {
 public:
  explicit NetworkError(std::error_code code);

  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// True for an error from the TLS layer (a failed handshake, a corrupt record), as opposed to
// an operating-system or name-lookup error.
bool isTlsError(const std::error_code& code);

// A short readable text for a transport error: the system's message, with the OpenSSL
// reason for TLS errors.
std::string describeNetworkError(const std::error_code& code);

}  // namespace ambrix
