/*
 * Builds link errors from a code, a reason and a readable text, and turns a `std::error_code` into
 * a short reason. `connectionFailed` carries its caller's reason, while the other errors leave it
 * empty.
 */
#include "link/control/LinkClientError.hpp"

#include "link/transport/NetworkError.hpp"

#include <asio/error.hpp>

#include <cstring>

namespace ambrix {

LinkClientError LinkClientError::connectionFailed(std::string reason) {
  // Built before `reason` is moved away below: with "ECONNREFUSED" the text ends in "Ambrix
  // Helper: ECONNREFUSED".
  std::string text = "Could not reach Ambrix Helper: " + reason;
  return LinkClientError(Code::connectionFailed, std::move(reason), std::move(text));
}

LinkClientError LinkClientError::notConnected() {
  return LinkClientError(Code::notConnected, {}, "Not connected to Ambrix Helper.");
}

LinkClientError LinkClientError::timedOut() {
  return LinkClientError(Code::timedOut, {}, "Ambrix Helper did not answer in time.");
}

LinkClientError LinkClientError::closed() {
  return LinkClientError(Code::closed, {}, "The connection to Ambrix Helper closed.");
}

LinkClientError LinkClientError::unexpectedReply() {
  return LinkClientError(Code::unexpectedReply, {}, "Ambrix Helper sent an unexpected reply.");
}

std::string networkErrorReason(const std::error_code& error) {
  const auto& category = error.category();
  // Asio reports socket errors in a system category of its own, with errno values.
  if (category == std::system_category() || category == std::generic_category() ||
      category == asio::error::get_system_category()) {
    // A glibc call that gives the symbolic name, such as "ECONNREFUSED" for 111 on Linux. It
    // returns null for a number it doesn't know, which then falls through to the checks below.
    if (const char* name = strerrorname_np(error.value())) return name;
  }
  if (isTlsError(error)) {
    return "secure connection refused (" + std::to_string(error.value()) +
           "); is this device still paired?";
  }
  return error.message();
}

}  // namespace ambrix
