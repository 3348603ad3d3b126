/*
 * Carries application data through OpenSSL's session and sorts the results. Read and write each
 * clear the thread's error queue, make one OpenSSL call and pass a result of 0 or less to
 * `outcomeOf`, which tells waiting from an ended stream.
 */
#include "link/transport/TlsChannel.hpp"

#include "link/transport/TlsContext.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

namespace ambrix {

TlsChannel::Outcome SslChannel::outcomeOf(SSL* ssl, int result) {
  Outcome outcome;
  const int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_WANT_READ) {
    outcome.wait = Wait::read;
    return outcome;
  }
  if (kind == SSL_ERROR_WANT_WRITE) {
    outcome.wait = Wait::write;
    return outcome;
  }
  // Taken only after SSL_get_error, which itself looks at the queue to classify the result.
  const unsigned long queued = ERR_get_error();
  // Tested before `queued == 0`: a close_notify queues no error and would otherwise count as
  // truncation.
  if (kind == SSL_ERROR_ZERO_RETURN) {
    outcome.error = asio::error::eof;
  } else if (kind == SSL_ERROR_SYSCALL && TlsContext::socketError(ssl) != 0) {
    outcome.error = std::error_code(TlsContext::socketError(ssl), asio::error::get_system_category());
  } else if (queued == 0 || (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
                             ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    // The peer closed the socket without a close_notify.
    outcome.error = asio::ssl::error::stream_truncated;
  } else {
    outcome.error = std::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  }
  ERR_clear_error();
  return outcome;
}

TlsChannel::Outcome SslChannel::read(std::uint8_t* data, std::size_t length, Reading) {
  // A stale error from another call on this thread would make SSL_get_error report failure instead
  // of a wait.
  ERR_clear_error();
  const int result = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
  if (result > 0) return {static_cast<std::size_t>(result), Wait::none, {}};
  return outcomeOf(ssl_, result);
}

TlsChannel::Outcome SslChannel::write(const std::uint8_t* data, std::size_t length) {
  ERR_clear_error();
  // A length above INT_MAX is cut to fit the int; `count` shows what went.
  const int result = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
  if (result > 0) return {static_cast<std::size_t>(result), Wait::none, {}};
  return outcomeOf(ssl_, result);
}

}  // namespace ambrix
