#pragma once
// The TLS 1.2 records of a connection once its handshake is done, carried by the link itself so
// that the connection can free OpenSSL's session, which holds some 12 kB a connection for as
// long as it lives: what kernel TLS offload does with the keys OpenSSL hands it, in user space.
// One suite only, the link's: ECDHE-PSK-CHACHA20-POLY1305 (RFC 7905), sealed and opened with
// OpenSSL's EVP AEAD. Internal to the transport.
//
// Reading takes a record at a time off the non-blocking socket (whatever has arrived is read
// ahead, a partial record kept). Application data (23) is the stream's bytes; a close_notify
// alert ends the stream (asio::error::eof), and the socket's end without one truncates it
// (asio::ssl::error::stream_truncated, which, as in OpenSSL, also fails later writes). Any other
// alert, a handshake message (renegotiation) or change_cipher_spec, a record of another type or
// version, one longer than 2^14 + 256 bytes, or one whose tag does not check fails the stream
// with the SSL-category error OpenSSL gives for it, after the fatal alert OpenSSL would send;
// nothing of such a record reaches the caller, and every later read or write fails alike. The
// errors and alerts are OpenSSL's own, case for case, except that OpenSSL answers renegotiation
// and ignores warning alerts, where the link, which has no use for either, fails.
//
// Writing splits the bytes into records of at most 2^14 bytes, as OpenSSL does, so the bytes on
// the wire are the ones OpenSSL would send. A record, once sealed, is sent before any other,
// across partial writes; sequence numbers never repeat, and the stream fails long before one
// would wrap.
//
// Bytes wait in buffers of this stream's own only while they are there (a partial record,
// plaintext not taken yet, or records the socket has not taken); small records are received and
// opened in a window on the stack, and records are sealed and opened with cipher contexts of the
// calling thread. An idle stream holds its keys and little else, and wipes them when it goes.

#include "link/transport/TlsChannel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ambrix {

class TlsRecords final : public TlsChannel {
 public:
  // The keys of one direction, and the sequence number of its next record.
  struct Direction {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> iv{};
    std::uint64_t sequence = 0;
  };
  // No record is sealed or opened at this sequence number or later: the stream fails first.
  static constexpr std::uint64_t sequenceLimit = std::uint64_t{1} << 62;

  // Takes over the records of `ssl`, whose handshake has just finished on the connected,
  // non-blocking socket `descriptor` (a session of a TlsContext). None when this session cannot
  // be taken over: another version or suite than the link's, a resumed session, a negotiated
  // fragment length, bytes OpenSSL holds still unread or unsent, or record counts that do not
  // say where each direction stands. `ssl` is left as it was either way, its owner's to free.
  static std::unique_ptr<TlsRecords> takeOver(SSL* ssl, int descriptor);

  // Records on `descriptor` (not owned) with the given keys and sequence numbers.
  TlsRecords(int descriptor, const Direction& writing, const Direction& reading);
  ~TlsRecords() override;

  Outcome read(std::uint8_t* data, std::size_t length, Reading reading) override;
  Outcome write(const std::uint8_t* data, std::size_t length) override;

  // The most a record may claim to hold (ciphertext and tag), and the most plaintext a record
  // carries.
  static constexpr std::size_t maxCiphertext = (std::size_t{1} << 14) + 256;
  static constexpr std::size_t maxPlaintext = std::size_t{1} << 14;

 private:
  // Checks and opens the whole record at `window + rawBegin_`; false when it fails the stream.
  bool openRecord(std::uint8_t* window);
  // Keeps what is left in `window` (on the stack) in the stream's own buffer.
  void keepLeftover(std::uint8_t* window);
  Outcome failWith(std::error_code error, int alertDescription);
  void sendAlert(int description);
  Outcome flushUnsent();

  int descriptor_;
  Direction writing_;
  Direction reading_;

  // Reading: while bytes wait, the stream's own buffer holds them. The opened record's
  // plaintext not yet taken is [plainBegin_, plainEnd_), the received bytes after it
  // [rawBegin_, rawEnd_).
  std::unique_ptr<std::uint8_t[]> received_;
  std::size_t receivedCapacity_ = 0;
  std::size_t plainBegin_ = 0;
  std::size_t plainEnd_ = 0;
  std::size_t rawBegin_ = 0;
  std::size_t rawEnd_ = 0;
  int emptyRecords_ = 0;
  bool closeNotified_ = false;
  bool socketEnded_ = false;
  // The last receive came back short of the room it had, or found nothing (see Reading).
  bool receivedShort_ = false;

  // Writing: sealed records the socket has not taken yet, [unsentBegin_, unsentEnd_) of
  // `unsent_`, carrying `unsentPlaintext_` of the caller's bytes.
  std::unique_ptr<std::uint8_t[]> unsent_;
  std::size_t unsentBegin_ = 0;
  std::size_t unsentEnd_ = 0;
  std::size_t unsentPlaintext_ = 0;

  // Set once the stream has failed, for every later call.
  std::error_code failure_;
};

}  // namespace ambrix
