/*
 * Sorts error codes by category into TLS failures and the rest, and builds the exception's text
 * from that when it is constructed.
 */
#include "link/transport/NetworkError.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace ambrix {

NetworkError::NetworkError(std::error_code code)
    : std::runtime_error(describeNetworkError(code)), code_(code) {}

bool isTlsError(const std::error_code& code) {
  // The stream category holds stream_truncated, an end without close_notify.
  return code.category() == asio::error::get_ssl_category() ||
         code.category() == asio::ssl::error::get_stream_category();
}

std::string describeNetworkError(const std::error_code& code) {
  if (isTlsError(code)) return "TLS error: " + code.message();
  return code.message();
}

}  // namespace ambrix
