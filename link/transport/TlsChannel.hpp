#pragma once
// What a connection reads and writes through once its TLS handshake is done: the link's own
// record layer (TlsRecords.hpp), or OpenSSL's session where that could not take the session
// over. Both work the connection's non-blocking socket themselves and report alike, so the
// connection has one read path and one write path whichever carries its records. Internal to the
// transport.

#include <cstddef>
#include <cstdint>
#include <system_error>

typedef struct ssl_st SSL;

namespace ambrix {

class TlsChannel {
 public:
  // What a call that moved nothing waits for before it is tried again.
  enum class Wait { none, read, write };
  // How a read follows the one before: `fresh`, after waiting for the socket or for the first
  // time in a while; `continuing`, at once, with no wait between, as a connection reads while it
  // serves the receives of one burst. A continuing read takes a receive of the one before that
  // came back short to have emptied the socket, and waits rather than try another, which all
  // but always finds nothing. The wait that follows looks at the socket as it starts, so bytes
  // that came meanwhile are seen at once.
  enum class Reading { fresh, continuing };
  // `count` > 0: that many bytes moved. Otherwise, `wait` read or write: the socket must become
  // readable or writable first; `wait` none: the stream has ended with `error`, which is
  // asio::error::eof after the peer's close_notify, asio::ssl::error::stream_truncated when the
  // stream ended without one, a system error of the socket, or an error in the SSL category
  // (the packed OpenSSL error code, as ERR_get_error gives it) when TLS failed.
  struct Outcome {
    std::size_t count = 0;
    Wait wait = Wait::none;
    std::error_code error;
  };

  TlsChannel() = default;
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;
  virtual ~TlsChannel() = default;

  // Reads up to `length` (> 0) bytes of the peer's application data into `data`.
  virtual Outcome read(std::uint8_t* data, std::size_t length, Reading reading) = 0;
  // Writes from the `length` (> 0) bytes at `data`. After waiting for write, the call must be
  // made again with the same bytes, at least as many (they may have moved in memory).
  virtual Outcome write(const std::uint8_t* data, std::size_t length) = 0;
};

// OpenSSL's session carrying the records: the way every connection went before the link had
// its own record layer, kept for a session that layer cannot take over.
class SslChannel final : public TlsChannel {
 public:
  // `ssl`, whose handshake is done, stays its owner's and must outlive this.
  explicit SslChannel(SSL* ssl) : ssl_(ssl) {}

  // OpenSSL reads as it does; `reading` changes nothing.
  Outcome read(std::uint8_t* data, std::size_t length, Reading reading) override;
  Outcome write(const std::uint8_t* data, std::size_t length) override;

  // What an OpenSSL call on `ssl` (a handshake, read or write) that returned `result` <= 0
  // means; clears OpenSSL's error queue of this thread.
  static Outcome outcomeOf(SSL* ssl, int result);

 private:
  SSL* ssl_;
};

}  // namespace ambrix
