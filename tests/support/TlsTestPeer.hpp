#pragma once
// A plain OpenSSL TLS 1.2 PSK peer on blocking sockets, independent of the link's own transport:
// it checks that the link speaks standard TLS-PSK, and lets tests misbehave on purpose (send any
// bytes after the handshake, offer other suites or versions, stall a handshake).

#include "link/pairing/PairingKey.hpp"

#include <chrono>
#include <future>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace ambrix::test {

struct TlsPeerOptions {
  std::vector<std::uint8_t> preSharedKey;
  std::vector<std::uint8_t> identity;
  std::string cipherList = "ECDHE-PSK-CHACHA20-POLY1305";
  // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3.
  int minVersion = 0x0303;
  int maxVersion = 0x0303;
  // A session of an earlier connection to offer for resumption.
  SSL_SESSION* resumeSession = nullptr;

  // The pre-shared key and identity a device holding `key` uses.
  static TlsPeerOptions forKey(const PairingKey& key);
};

// A TLS client connected to 127.0.0.1:port.
class TlsTestClient {
 public:
  // Connects and runs the handshake; `handshakeSucceeded` tells how it went. Throws
  // std::runtime_error when the TCP connection cannot be made.
  TlsTestClient(std::uint16_t port, TlsPeerOptions options);
  ~TlsTestClient();
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  bool handshakeSucceeded() const { return connected_; }
  // The negotiated protocol and suite, as OpenSSL names them ("TLSv1.2",
  // "ECDHE-PSK-CHACHA20-POLY1305").
  std::string version() const;
  std::string cipher() const;
  bool sessionReused() const;
  // The session, with a reference the caller must free with SSL_SESSION_free.
  SSL_SESSION* takeSession() const;

  // Writes raw bytes over TLS; false when the connection is gone.
  bool write(std::span<const std::uint8_t> bytes);
  bool write(const std::string& text);
  // Writes a frame: the 4-byte big-endian length of `json`, then `json`.
  bool writeFrame(const std::string& json);
  // Reads exactly `count` bytes; none on timeout, end of stream or error.
  std::optional<std::vector<std::uint8_t>> readExactly(std::size_t count,
                                                       std::chrono::milliseconds timeout);
  // Reads one frame and returns its envelope text; none on timeout, end of stream or error.
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the peer ends the connection (end of stream or reset); false on timeout or
  // when data arrives instead.
  bool waitForClose(std::chrono::milliseconds timeout);

 private:
  static unsigned int pskCallback(SSL* ssl, const char* hint, char* identity,
                                  unsigned int maxIdentityLength, unsigned char* psk,
                                  unsigned int maxPskLength);
  void setTimeout(std::chrono::milliseconds timeout);

  TlsPeerOptions options_;
  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// A TLS server on 127.0.0.1 with an ephemeral port that accepts one connection in the
// background and runs the handshake.
class TlsTestServer {
 public:
  explicit TlsTestServer(TlsPeerOptions options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the accepted connection's handshake; false when it failed or none came in time.
  bool waitForHandshake(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The identity the client sent, as the server read it.
  std::string receivedIdentity() const { return identity_; }
  // After a successful handshake: the same operations as the client's.
  std::optional<std::vector<std::uint8_t>> readExactly(std::size_t count,
                                                       std::chrono::milliseconds timeout);
  bool write(std::span<const std::uint8_t> bytes);
  bool write(const std::string& text);
  // Sends TLS close_notify and closes the TCP connection.
  void closeConnection();

 private:
  static unsigned int pskCallback(SSL* ssl, const char* identity, unsigned char* psk,
                                  unsigned int maxPskLength);
  void run();

  TlsPeerOptions options_;
  int listenSocket_ = -1;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string identity_;
  std::thread thread_;
  std::future<bool> handshake_;
};

// A plain TCP client, for peers that never speak TLS properly.
class RawTcpClient {
 public:
  explicit RawTcpClient(std::uint16_t port);
  ~RawTcpClient();
  RawTcpClient(const RawTcpClient&) = delete;
  RawTcpClient& operator=(const RawTcpClient&) = delete;

  bool write(std::span<const std::uint8_t> bytes);
  // Waits until the peer closes the connection; false on timeout.
  bool waitForClose(std::chrono::milliseconds timeout);

 private:
  int socket_ = -1;
};

// A key whose PSK identity has the given shape, found by trying keys in a fixed order.
enum class IdentityShape { raw, rawStartingWithZero, hex };
PairingKey keyWithIdentity(IdentityShape shape);

std::string hexText(std::span<const std::uint8_t> bytes);

}  // namespace ambrix::test
