/*
 * Builds each client error from a code, a reason and a finished sentence for the user, and turns
 * network error codes into short reasons of the kind `connectionFailed` puts into its sentence.
 */
#include "link/LinkClientError.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include <cstring>

namespace ambrix {

LinkClientError LinkClientError::connectionFailed(std::string reason) {
  // The sentence is built before `reason` is moved away, so it still sees the full text.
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
  if (category == std::system_category() || category == std::generic_category()) {
    // Gives the symbolic name, such as "ECONNREFUSED"; a number without a name yields null and
    // falls through to `message()`.
    if (const char* name = strerrorname_np(error.value())) return name;
  }
  if (category == asio::error::get_ssl_category() ||
      category == asio::ssl::error::get_stream_category()) {
    return "secure connection refused (" + std::to_string(error.value()) +
           "); is this device still paired?";
  }
  return error.message();
}

}  // namespace ambrix
