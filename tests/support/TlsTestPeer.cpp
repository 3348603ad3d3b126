/*
 * Runs blocking OpenSSL pre-shared-key peers, and a bare TCP client, against loopback sockets. The
 * TLS client connects and handshakes inside its constructor, while the server's constructor only
 * listens and leaves accept and handshake to a background thread that reports through a future.
 * Both hand OpenSSL a static key callback that finds its object through the SSL app data, so that
 * pointer is set before the handshake starts. Reads and writes of either side then go through the
 * same two helpers. A test must call waitForHandshake before using the server's connection,
 * because until then the thread may still be setting it up.
 */
#include "tests/support/TlsTestPeer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ambrix::test {
namespace {

// The caller owns the returned descriptor. Ignoring SIGPIPE applies to the whole process and stays
// in force after the return.
int connectTo(std::uint16_t port) {
  // OpenSSL writes to the socket with write(2): a peer that is gone must show as an error,
  // not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
  return fd;
}

// The limit holds for each single receive on the socket and stays until the next call replaces it.
// Zero would mean no limit at all.
void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder below a second goes in as microseconds: 1500 ms becomes tv_sec 1 and tv_usec
  // 500000.
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// The caller must free the context. Equal minVersion and maxVersion pin the handshake to one
// protocol version.
SSL_CTX* makeContext(bool client, const TlsPeerOptions& options) {
  SSL_CTX* context = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  if (context == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(context, options.minVersion);
  SSL_CTX_set_max_proto_version(context, options.maxVersion);
  SSL_CTX_set_cipher_list(context, options.cipherList.c_str());
  // TLS 1.3 attempts need a PSK-capable 1.3 suite list of their own; the defaults are fine.
  return context;
}

// SSL_read may return fewer bytes than asked, hence the loop. The timeout starts afresh with each
// receive, so a peer that trickles bytes can stretch the whole call beyond it. On failure the
// bytes already read are dropped, so the stream can't be picked up where it stopped.
std::optional<std::vector<std::uint8_t>> readFrom(SSL* ssl, int fd, std::size_t count,
                                                  std::chrono::milliseconds timeout) {
  if (ssl == nullptr) return std::nullopt;
  setReceiveTimeout(fd, timeout);
  std::vector<std::uint8_t> bytes(count);
  std::size_t done = 0;
  while (done < count) {
    const int n = SSL_read(ssl, bytes.data() + done, static_cast<int>(count - done));
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// One call is enough: on a blocking socket without partial writes enabled, SSL_write returns
// success only once the whole buffer is written.
bool writeTo(SSL* ssl, std::span<const std::uint8_t> bytes) {
  if (ssl == nullptr) return false;
  if (bytes.empty()) return true;
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

}  // namespace

// Versions, suite and session keep their defaults, so a test changes just the part it wants to
// differ.
TlsPeerOptions TlsPeerOptions::forKey(const PairingKey& key) {
  TlsPeerOptions options;
  const auto psk = ambrix::preSharedKey(key);
  options.preSharedKey.assign(psk.begin(), psk.end());
  options.identity = ambrix::pskIdentity(key);
  return options;
}

// ---- client ----

TlsTestClient::TlsTestClient(std::uint16_t port, TlsPeerOptions options)
    : options_(std::move(options)) {
  socket_ = connectTo(port);
  context_ = makeContext(true, options_);
  // Must come before SSL_new, which copies the callback from the context.
  SSL_CTX_set_psk_client_callback(context_, &TlsTestClient::pskCallback);
  ssl_ = SSL_new(context_);
  // The key callback runs inside SSL_connect and reads this pointer.
  SSL_set_app_data(ssl_, this);
  SSL_set_fd(ssl_, socket_);
  // SSL_set_session takes its own reference, so whoever supplied the session still has to free
  // theirs.
  if (options_.resumeSession != nullptr) SSL_set_session(ssl_, options_.resumeSession);
  // Keeps a server that stalls in the handshake from blocking the constructor forever.
  setReceiveTimeout(socket_, std::chrono::seconds(5));
  // A failed handshake does not throw; tests that expect a refusal look at connected_ instead.
  connected_ = SSL_connect(ssl_) == 1;
  // The error queue belongs to the thread, and entries left in it would distort a later
  // SSL_get_error.
  ERR_clear_error();
}

// SSL_free does not close a descriptor given with SSL_set_fd, so the socket is closed separately.
// No close_notify is sent; the peer just sees the TCP connection end.
TlsTestClient::~TlsTestClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (socket_ >= 0) ::close(socket_);
}

unsigned int TlsTestClient::pskCallback(SSL* ssl, const char*, char* identity,
                                        unsigned int maxIdentityLength, unsigned char* psk,
                                        unsigned int maxPskLength) {
  auto* self = static_cast<TlsTestClient*>(SSL_get_app_data(ssl));
  const auto& options = self->options_;
  if (options.identity.size() > maxIdentityLength || options.preSharedKey.size() > maxPskLength) {
    // Returning 0 means no key, which makes the handshake fail.
    return 0;
  }
  std::memcpy(identity, options.identity.data(), options.identity.size());
  // OpenSSL takes the identity as a C string, so what is sent ends before the first zero byte: 05
  // 00 07 goes out as 05.
  identity[options.identity.size()] = '\0';
  std::memcpy(psk, options.preSharedKey.data(), options.preSharedKey.size());
  return static_cast<unsigned int>(options.preSharedKey.size());
}

std::string TlsTestClient::version() const { return connected_ ? SSL_get_version(ssl_) : ""; }

std::string TlsTestClient::cipher() const {
  return connected_ ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)) : "";
}

bool TlsTestClient::sessionReused() const { return connected_ && SSL_session_reused(ssl_) == 1; }

SSL_SESSION* TlsTestClient::takeSession() const { return SSL_get1_session(ssl_); }

bool TlsTestClient::write(std::span<const std::uint8_t> bytes) {
  return connected_ && writeTo(ssl_, bytes);
}

bool TlsTestClient::write(const std::string& text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Length and text leave in one write. For 300 bytes of text the header is 00 00 01 2c.
bool TlsTestClient::writeFrame(const std::string& json) {
  const auto length = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(length >> 24),
                                     static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), json.begin(), json.end());
  return write(frame);
}

std::optional<std::vector<std::uint8_t>> TlsTestClient::readExactly(
    std::size_t count, std::chrono::milliseconds timeout) {
  if (!connected_) return std::nullopt;
  return readFrom(ssl_, socket_, count, timeout);
}

// Header and body each get the timeout for themselves. An empty frame gives an empty string, which
// differs from none.
std::optional<std::string> TlsTestClient::readFrame(std::chrono::milliseconds timeout) {
  const auto header = readExactly(4, timeout);
  if (!header) return std::nullopt;
  // The bytes are widened before shifting, so a first byte of 0x80 or more cannot overflow an int.
  // 00 00 01 2c gives 256 + 44 = 300.
  const std::size_t length = (std::size_t{(*header)[0]} << 24) | (std::size_t{(*header)[1]} << 16) |
                             (std::size_t{(*header)[2]} << 8) | std::size_t{(*header)[3]};
  if (length == 0) return std::string();
  const auto body = readExactly(length, timeout);
  if (!body) return std::nullopt;
  return std::string(body->begin(), body->end());
}

// A client that never completed its handshake counts as closed. If data arrives instead, one byte
// of it is consumed.
bool TlsTestClient::waitForClose(std::chrono::milliseconds timeout) {
  if (!connected_) return true;
  setReceiveTimeout(socket_, timeout);
  std::uint8_t byte = 0;
  const int n = SSL_read(ssl_, &byte, 1);
  if (n > 0) return false;
  // Has to run before the queue is cleared, since it looks at the queue to classify the result.
  const int error = SSL_get_error(ssl_, n);
  ERR_clear_error();
  // This is the peer's close_notify. In the test below, WANT_READ also stands for a timeout,
  // because OpenSSL's socket layer treats EAGAIN as retryable.
  if (error == SSL_ERROR_ZERO_RETURN) return true;
  // A timeout shows as a syscall error with EAGAIN; anything else is the connection ending.
  return !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) &&
         error != SSL_ERROR_WANT_READ;
}

// ---- server ----

TlsTestServer::TlsTestServer(TlsPeerOptions options) : options_(std::move(options)) {
  listenSocket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname writes it back into this address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listenSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenSocket_, 4) != 0 ||
      ::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  context_ = makeContext(false, options_);
  SSL_CTX_set_psk_server_callback(context_, &TlsTestServer::pskCallback);
  std::promise<bool> promise;
  handshake_ = promise.get_future();
  // Started last, because the thread uses the listening socket, the context and the options. Each
  // way out sets the promise, so a waiting test gets an answer.
  thread_ = std::thread([this, promise = std::move(promise)]() mutable {
    pollfd waiting{listenSocket_, POLLIN, 0};
    // Ends the thread after ten seconds when no client connects.
    if (::poll(&waiting, 1, 10000) != 1) {
      promise.set_value(false);
      return;
    }
    socket_ = ::accept(listenSocket_, nullptr, nullptr);
    if (socket_ < 0) {
      promise.set_value(false);
      return;
    }
    setReceiveTimeout(socket_, std::chrono::seconds(5));
    ssl_ = SSL_new(context_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, socket_);
    const bool ok = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    // Comes last so that ssl_, socket_ and identity_ are complete for whoever sees the future
    // become ready.
    promise.set_value(ok);
  });
}

TlsTestServer::~TlsTestServer() {
  // On Linux this wakes a thread still polling for a client; its accept then fails and the join
  // returns soon. A handshake already under way is bounded by its receive timeout instead. Only
  // after the join may the objects the thread uses be freed.
  if (listenSocket_ >= 0) ::shutdown(listenSocket_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (socket_ >= 0) ::close(socket_);
  if (listenSocket_ >= 0) ::close(listenSocket_);
}

// Runs on the background thread. The key is handed out whatever identity arrives; the identity is
// only recorded, for the test to compare after waitForHandshake.
unsigned int TlsTestServer::pskCallback(SSL* ssl, const char* identity, unsigned char* psk,
                                        unsigned int maxPskLength) {
  auto* self = static_cast<TlsTestServer*>(SSL_get_app_data(ssl));
  self->identity_ = identity != nullptr ? identity : "";
  const auto& key = self->options_.preSharedKey;
  if (key.size() > maxPskLength) return 0;
  std::memcpy(psk, key.data(), key.size());
  return static_cast<unsigned int>(key.size());
}

// After a timeout it can be called again. Once a result is fetched, the future is no longer valid
// and further calls return false.
bool TlsTestServer::waitForHandshake(std::chrono::milliseconds timeout) {
  if (!handshake_.valid()) return false;
  if (handshake_.wait_for(timeout) != std::future_status::ready) return false;
  thread_.join();
  const bool ok = handshake_.get();
  // With ssl_ null, later reads give none and writes give false.
  if (!ok && ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  return ok;
}

std::optional<std::vector<std::uint8_t>> TlsTestServer::readExactly(
    std::size_t count, std::chrono::milliseconds timeout) {
  return readFrom(ssl_, socket_, count, timeout);
}

bool TlsTestServer::write(std::span<const std::uint8_t> bytes) { return writeTo(ssl_, bytes); }

bool TlsTestServer::write(const std::string& text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Sends close_notify without waiting for the peer's. The SSL object lives on until the destructor,
// and the -1 keeps the destructor from closing the descriptor twice.
void TlsTestServer::closeConnection() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

// ---- raw TCP ----

RawTcpClient::RawTcpClient(std::uint16_t port) : socket_(connectTo(port)) {}

RawTcpClient::~RawTcpClient() {
  if (socket_ >= 0) ::close(socket_);
}

bool RawTcpClient::write(std::span<const std::uint8_t> bytes) {
  // A partial send counts as failure.
  return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The deadline covers the whole wait, so a server that keeps sending data cannot extend it.
bool RawTcpClient::waitForClose(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) != 1) return false;
    std::uint8_t buffer[256];
    const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;  // end of stream or reset; anything the server sent is skipped
  }
}

// ---- keys ----

PairingKey keyWithIdentity(IdentityShape shape) {
  // The counter fills the first bytes and the rest stay zero, so each run tries the same keys and
  // finds the same one. The loop ends only on a match.
  PairingKey::Bytes bytes{};
  for (std::uint32_t counter = 0;; ++counter) {
    std::memcpy(bytes.data(), &counter, sizeof counter);
    const auto key = *PairingKey::fromBytes(bytes);
    const auto identity = pskIdentity(key);
    // An identity of 32 bytes is taken as the hex form, any other length as raw.
    const bool hex = identity.size() == 32;
    switch (shape) {
      case IdentityShape::raw:
        if (!hex && identity[0] != 0) return key;
        break;
      case IdentityShape::rawStartingWithZero:
        if (!hex && identity[0] == 0) return key;
        break;
      case IdentityShape::hex:
        if (hex) return key;
        break;
    }
  }
}

std::string hexText(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    // High half first: 0x1f gives "1f".
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace ambrix::test
