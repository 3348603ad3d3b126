// The link's own TLS 1.2 record layer against plain OpenSSL peers: a session made by a
// TlsContext on one end of a socket pair, its peer a plain OpenSSL session on memory buffers
// whose records the test carries over the other end, whole, a byte at a time, or changed.
// Where OpenSSL's own record layer is the reference, the same case is run through it
// (SslChannel) and through TlsRecords, and both must come out the same.

#include "link/transport/Connection.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/Listener.hpp"
#include "link/transport/TlsChannel.hpp"
#include "link/transport/TlsContext.hpp"
#include "link/transport/TlsRecords.hpp"
#include "link/concurrency/SerialQueue.hpp"
#include "tests/support/ReceiveNow.hpp"
#include "tests/support/TlsTestPeer.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

using namespace ambrix;
using namespace ambrix::test;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Role = TlsContext::Role;
using Direction = TlsRecords::Direction;

const PairingKey& testKey() {
  static const PairingKey key = keyWithIdentity(IdentityShape::raw);
  return key;
}

Bytes patterned(std::size_t length, unsigned seed = 1) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

std::error_code sslReason(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Two record streams of our own facing each other on a non-blocking socket pair, without a
// handshake: `writer` on one end, `reader` on the other, both directions starting at `sequence`.
struct RecordPair {
  explicit RecordPair(std::uint64_t sequence = 0) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw std::runtime_error("socketpair");
    setNonBlocking(ends[0]);
    setNonBlocking(ends[1]);
    one.key.fill(0x11);
    one.iv.fill(0x22);
    one.sequence = sequence;
    other = one;
    other.key.fill(0x33);
    writer.emplace(ends[0], one, other);
    reader.emplace(ends[1], other, one);
  }
  ~RecordPair() {
    writer.reset();
    reader.reset();
    ::close(ends[0]);
    ::close(ends[1]);
  }
  RecordPair(const RecordPair&) = delete;
  RecordPair& operator=(const RecordPair&) = delete;

  int ends[2] = {-1, -1};
  Direction one, other;
  std::optional<TlsRecords> writer, reader;
};

// Everything the socket holds now.
Bytes drain(int fd) {
  Bytes bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) return bytes;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

void sendAll(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
      continue;
    }
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{fd, POLLOUT, 0};
      ::poll(&entry, 1, 1000);
      continue;
    }
    ADD_FAILURE() << "send failed: " << std::strerror(errno);
    return;
  }
}

// A plain OpenSSL TLS 1.2 PSK session on memory buffers: what it writes is taken with `give`,
// what it should read is handed to it with `take`.
class MemoryPeer {
 public:
  MemoryPeer(Role role, const PairingKey& key) : options_(TlsPeerOptions::forKey(key)) {
    context_ = SSL_CTX_new(role == Role::server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context_, "ECDHE-PSK-CHACHA20-POLY1305");
    if (role == Role::server) {
      SSL_CTX_set_psk_server_callback(context_, &MemoryPeer::serverCallback);
    } else {
      SSL_CTX_set_psk_client_callback(context_, &MemoryPeer::clientCallback);
    }
    ssl_ = SSL_new(context_);
    SSL_set_app_data(ssl_, this);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);
    if (role == Role::server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  ~MemoryPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  MemoryPeer(const MemoryPeer&) = delete;
  MemoryPeer& operator=(const MemoryPeer&) = delete;

  SSL* ssl() { return ssl_; }
  void take(const Bytes& bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }
  Bytes give() {
    Bytes bytes(BIO_ctrl_pending(out_));
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  void write(const Bytes& bytes) {
    ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  }
  // Reads what the records handed to it hold; `failure` gets OpenSSL's error when reading
  // failed (0 when they ran out, or ended with close_notify).
  Bytes read(unsigned long* failure = nullptr) {
    Bytes bytes;
    std::uint8_t chunk[16384];
    ERR_clear_error();
    for (;;) {
      const int got = SSL_read(ssl_, chunk, sizeof chunk);
      if (got > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        continue;
      }
      const int kind = SSL_get_error(ssl_, got);
      const unsigned long error = ERR_get_error();
      if (failure != nullptr) *failure = kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_ZERO_RETURN ? 0 : error;
      ERR_clear_error();
      return bytes;
    }
  }

 private:
  static MemoryPeer* of(SSL* ssl) { return static_cast<MemoryPeer*>(SSL_get_app_data(ssl)); }
  static unsigned int clientCallback(SSL* ssl, const char*, char* identity, unsigned int maxIdentity,
                                     unsigned char* psk, unsigned int maxPsk) {
    const auto& options = of(ssl)->options_;
    if (options.identity.size() >= maxIdentity || options.preSharedKey.size() > maxPsk) return 0;
    std::memcpy(identity, options.identity.data(), options.identity.size());
    identity[options.identity.size()] = '\0';
    std::memcpy(psk, options.preSharedKey.data(), options.preSharedKey.size());
    return static_cast<unsigned int>(options.preSharedKey.size());
  }
  static unsigned int serverCallback(SSL* ssl, const char*, unsigned char* psk, unsigned int maxPsk) {
    const auto& options = of(ssl)->options_;
    if (options.preSharedKey.size() > maxPsk) return 0;
    std::memcpy(psk, options.preSharedKey.data(), options.preSharedKey.size());
    return static_cast<unsigned int>(options.preSharedKey.size());
  }

  TlsPeerOptions options_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// The traffic keys of a finished TLS 1.2 session of the link's suite, derived here as RFC 5246
// says, independently of TlsRecords: the test's means of making records of its own.
struct SessionKeys {
  Direction client;
  Direction server;
};

SessionKeys keysOf(SSL* ssl) {
  SessionKeys keys;
  std::uint8_t master[48];
  std::uint8_t seed[13 + 64];
  std::memcpy(seed, "key expansion", 13);
  EXPECT_EQ(SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master), sizeof master);
  EXPECT_EQ(SSL_get_server_random(ssl, seed + 13, 32), 32u);
  EXPECT_EQ(SSL_get_client_random(ssl, seed + 45, 32), 32u);
  std::uint8_t block[88];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, sizeof master),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
      OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_KDF_derive(context, block, sizeof block, parameters), 1);
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  std::memcpy(keys.client.key.data(), block, 32);
  std::memcpy(keys.server.key.data(), block + 32, 32);
  std::memcpy(keys.client.iv.data(), block + 64, 12);
  std::memcpy(keys.server.iv.data(), block + 76, 12);
  return keys;
}

// One record sealed as RFC 7905 says, with `version` in its header.
Bytes sealRecord(const Direction& direction, std::uint8_t type, const Bytes& plaintext,
                 std::uint16_t version = 0x0303) {
  std::uint8_t nonce[12];
  std::memcpy(nonce, direction.iv.data(), 12);
  std::uint8_t additional[13];
  for (int i = 0; i < 8; ++i) {
    const auto byte = static_cast<std::uint8_t>(direction.sequence >> (56 - 8 * i));
    nonce[4 + i] ^= byte;
    additional[i] = byte;
  }
  additional[8] = type;
  additional[9] = 0x03;
  additional[10] = 0x03;
  additional[11] = static_cast<std::uint8_t>(plaintext.size() >> 8);
  additional[12] = static_cast<std::uint8_t>(plaintext.size());
  const std::size_t length = plaintext.size() + 16;
  Bytes record{type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  record.resize(5 + length);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int produced = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(context, EVP_chacha20_poly1305(), direction.key.data(), nonce, nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, nullptr, &produced, additional, sizeof additional), 1);
  if (!plaintext.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(context, record.data() + 5, &produced, plaintext.data(),
                                static_cast<int>(plaintext.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(context, record.data() + 5, &produced), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, record.data() + 5 + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(context);
  return record;
}

// Our end of a socket pair with a TlsContext's session on it, the test's end the wire to a
// MemoryPeer of the other role.
class Session {
 public:
  explicit Session(Role ours)
      : ours_(ours), context_(ours, linkParameters(testKey())),
        peer_(ours == Role::server ? Role::client : Role::server, testKey()) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    mine_ = ends[0];
    wire_ = ends[1];
    const int room = 1 << 20;
    for (int fd : {mine_, wire_}) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      setNonBlocking(fd);
    }
    ssl_ = context_.newSession(mine_);
  }
  ~Session() {
    channel_.reset();
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(mine_);
    ::close(wire_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs both ends' handshake; `peerDone` runs as soon as the peer's has finished, before its
  // last flight goes on the wire.
  bool handshake(const std::function<void()>& peerDone = {}) {
    bool oursFinished = false;
    bool peerFinished = false;
    for (int round = 0; round < 50 && !(oursFinished && peerFinished); ++round) {
      if (!oursFinished) oursFinished = step(ssl_);
      if (!peerFinished) {
        peerFinished = step(peer_.ssl());
        if (peerFinished && peerDone) peerDone();
      }
      sendAll(wire_, peer_.give());
      peer_.take(drain(wire_));
    }
    ERR_clear_error();
    return oursFinished && peerFinished;
  }

  // After the handshake: our records from here on go through TlsRecords (ownRecords) or
  // OpenSSL. False when TlsRecords would not take the session over.
  bool carryOn(bool ownRecords) {
    peerKeys_ = keysOf(peer_.ssl());
    if (!ownRecords) {
      channel_ = std::make_unique<SslChannel>(ssl_);
      return true;
    }
    auto records = TlsRecords::takeOver(ssl_, mine_);
    if (!records) return false;
    channel_ = std::move(records);
    SSL_free(ssl_);
    ssl_ = nullptr;
    return true;
  }

  SSL* ssl() { return ssl_; }
  TlsChannel& channel() { return *channel_; }
  MemoryPeer& peer() { return peer_; }
  int wire() const { return wire_; }
  int mine() const { return mine_; }
  // The keys and next sequence numbers of the peer's records and of ours.
  Direction peerWriting() const {
    Direction direction = ours_ == Role::server ? peerKeys_.client : peerKeys_.server;
    direction.sequence = peerSent_;
    return direction;
  }
  Direction oursWriting(std::uint64_t sequence) const {
    Direction direction = ours_ == Role::server ? peerKeys_.server : peerKeys_.client;
    direction.sequence = sequence;
    return direction;
  }
  // The peer's next record carries this sequence number.
  void peerSent(std::uint64_t records) { peerSent_ += records; }

  struct Read {
    Bytes bytes;
    std::error_code error;
    bool ended = false;
  };
  // Reads through our channel, `chunk` bytes at most a call, until it waits for more or the
  // stream ends.
  Read readAvailable(std::size_t chunk = 4096) {
    Read read;
    Bytes into(chunk);
    // As a connection reads a burst: at once, one read after another.
    auto reading = TlsChannel::Reading::fresh;
    for (int calls = 0; calls < 100000; ++calls) {
      const auto outcome = channel_->read(into.data(), into.size(), reading);
      reading = TlsChannel::Reading::continuing;
      if (outcome.count > 0) {
        read.bytes.insert(read.bytes.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(outcome.count));
        continue;
      }
      if (outcome.wait == TlsChannel::Wait::none) {
        read.ended = true;
        read.error = outcome.error;
      }
      return read;
    }
    ADD_FAILURE() << "the channel never stopped reading";
    return read;
  }
  // Writes all of `bytes` through our channel (the socket pair has room for them).
  void writeAll(const Bytes& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const auto outcome = channel_->write(bytes.data() + written, bytes.size() - written);
      ASSERT_GT(outcome.count, 0u) << outcome.error.message();
      written += outcome.count;
    }
  }

 private:
  static bool step(SSL* ssl) {
    const int result = SSL_do_handshake(ssl);
    if (result == 1) return true;
    const int kind = SSL_get_error(ssl, result);
    EXPECT_TRUE(kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) << "handshake failed: " << kind;
    return false;
  }

  Role ours_;
  TlsContext context_;
  MemoryPeer peer_;
  int mine_ = -1;
  int wire_ = -1;
  SSL* ssl_ = nullptr;
  std::unique_ptr<TlsChannel> channel_;
  SessionKeys peerKeys_;
  std::uint64_t peerSent_ = 1;
};

const char* nameOf(Role role) { return role == Role::server ? "ours the server" : "ours the client"; }

// ---- interoperation ----

TEST(TlsRecords, TakesOverAtSequenceNumberOneEachWayAfterTheLinksHandshake) {
  for (Role role : {Role::server, Role::client}) {
    SCOPED_TRACE(nameOf(role));
    Session session(role);
    ASSERT_TRUE(session.handshake());
    // The Finished alone went each way under the new keys, as OpenSSL itself reported.
    const auto records = TlsContext::recordsSinceCipherChange(session.ssl());
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->written, 1u);
    EXPECT_EQ(records->read, 1u);
    ASSERT_TRUE(session.carryOn(true));
    EXPECT_EQ(session.ssl(), nullptr);

    // Our first record is the one RFC 7905 gives for sequence number 1.
    session.writeAll({'h', 'i'});
    EXPECT_EQ(drain(session.wire()), sealRecord(session.oursWriting(1), 23, {'h', 'i'}));
    session.peer().write({'y', 'o'});
    sendAll(session.wire(), session.peer().give());
    EXPECT_EQ(session.readAvailable().bytes, (Bytes{'y', 'o'}));
  }
}

// What both record layers put on the wire for the same writes: 2^14-byte records, the tail in a
// last one, each sealed under the next sequence number. So the wire carries the bytes OpenSSL
// would send.
TEST(TlsRecords, SplitsAndSealsWritesExactlyAsOpenSslDoes) {
  const std::vector<Bytes> writes = {patterned(1), patterned(16384, 2), patterned(16385, 3),
                                     patterned(100000, 4)};
  for (Role role : {Role::server, Role::client}) {
    for (bool ownRecords : {false, true}) {
      SCOPED_TRACE(std::string(nameOf(role)) + (ownRecords ? ", TlsRecords" : ", OpenSSL"));
      Session session(role);
      ASSERT_TRUE(session.handshake());
      ASSERT_TRUE(session.carryOn(ownRecords));
      Bytes expected;
      Bytes all;
      std::uint64_t sequence = 1;
      for (const Bytes& bytes : writes) {
        session.writeAll(bytes);
        all.insert(all.end(), bytes.begin(), bytes.end());
        for (std::size_t at = 0; at < bytes.size(); at += 16384) {
          const Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 16384)));
          const Bytes record = sealRecord(session.oursWriting(sequence++), 23, piece);
          expected.insert(expected.end(), record.begin(), record.end());
        }
      }
      const Bytes wire = drain(session.wire());
      EXPECT_TRUE(wire == expected) << "the wire differs: " << wire.size() << " bytes against " << expected.size();
      session.peer().take(wire);
      unsigned long failure = 0;
      EXPECT_TRUE(session.peer().read(&failure) == all);
      EXPECT_EQ(failure, 0u);
    }
  }
}

// Delivered whole, the records are read in pieces smaller than they are, so that what is left of
// one, and the start of the next, wait between reads.
TEST(TlsRecords, ReadsAPeersRecordsWholeOrAByteAtATime) {
  for (Role role : {Role::server, Role::client}) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(nameOf(role)) + (byteByByte ? ", a byte at a time" : ", whole, read 7 bytes at a time"));
      Session session(role);
      ASSERT_TRUE(session.handshake());
      ASSERT_TRUE(session.carryOn(true));
      Bytes all;
      for (const Bytes& bytes : {patterned(3), patterned(16384, 5), patterned(70000, 6), patterned(1, 7)}) {
        session.peer().write(bytes);
        all.insert(all.end(), bytes.begin(), bytes.end());
      }
      // Many small records too.
      for (int i = 0; i < 50; ++i) {
        const Bytes small{static_cast<std::uint8_t>(i)};
        session.peer().write(small);
        all.push_back(static_cast<std::uint8_t>(i));
      }
      const Bytes wire = session.peer().give();
      Bytes got;
      if (byteByByte) {
        for (std::uint8_t byte : wire) {
          sendAll(session.wire(), {byte});
          const auto read = session.readAvailable();
          ASSERT_FALSE(read.ended) << read.error.message();
          got.insert(got.end(), read.bytes.begin(), read.bytes.end());
        }
      } else {
        sendAll(session.wire(), wire);
        const auto read = session.readAvailable(7);
        ASSERT_FALSE(read.ended) << read.error.message();
        got = read.bytes;
      }
      EXPECT_TRUE(got == all) << got.size() << " bytes of " << all.size();
    }
  }
}

TEST(TlsRecords, APartialWriteIsFinishedBeforeAnythingElseAndNothingIsSealedTwice) {
  Session session(Role::server);
  ASSERT_TRUE(session.handshake());
  ASSERT_TRUE(session.carryOn(true));
  const int small = 4096;
  ::setsockopt(session.mine(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(session.wire(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const Bytes bytes = patterned(300000, 9);
  Bytes wire;
  std::size_t written = 0;
  int waits = 0;
  while (written < bytes.size()) {
    const auto outcome = session.channel().write(bytes.data() + written, bytes.size() - written);
    if (outcome.count > 0) {
      written += outcome.count;
      continue;
    }
    ASSERT_EQ(outcome.wait, TlsChannel::Wait::write) << outcome.error.message();
    ++waits;
    const Bytes drained = drain(session.wire());
    wire.insert(wire.end(), drained.begin(), drained.end());
  }
  const Bytes rest = drain(session.wire());
  wire.insert(wire.end(), rest.begin(), rest.end());
  EXPECT_GT(waits, 0);
  session.peer().take(wire);
  unsigned long failure = 0;
  EXPECT_TRUE(session.peer().read(&failure) == bytes);
  EXPECT_EQ(failure, 0u);
}

// OpenSSL reads ahead: bytes the peer sent right behind its Finished are in its buffer, not on
// the socket, and such a session stays OpenSSL's.
TEST(TlsRecords, RefusesASessionWhoseNextBytesOpenSslAlreadyRead) {
  Session session(Role::client);
  ASSERT_TRUE(session.handshake([&] { session.peer().write({'e', 'a', 'r', 'l', 'y'}); }));
  EXPECT_EQ(SSL_has_pending(session.ssl()), 1);
  EXPECT_FALSE(session.carryOn(true));
  ASSERT_TRUE(session.carryOn(false));
  EXPECT_EQ(session.readAvailable().bytes, (Bytes{'e', 'a', 'r', 'l', 'y'}));
}

// ---- records that end or fail the stream, against OpenSSL's own record layer ----

struct Outcome {
  Bytes delivered;
  std::error_code error;
  bool ended = false;
  // What a write right after gave.
  std::size_t written = 0;
  std::error_code writeError;
  // What the peer's OpenSSL made of what we sent back (an alert), 0 for nothing.
  unsigned long peerSaw = 0;
};

struct Case {
  const char* name;
  // The wire bytes the peer's side sends, made from the session.
  std::function<Bytes(Session&)> wire;
  // The socket is closed after them.
  bool closeAfter = false;
};

Outcome runCase(Role role, bool ownRecords, const Case& c) {
  Outcome outcome;
  Session session(role);
  if (!session.handshake() || !session.carryOn(ownRecords)) {
    ADD_FAILURE() << "no session";
    return outcome;
  }
  sendAll(session.wire(), c.wire(session));
  if (c.closeAfter) ::shutdown(session.wire(), SHUT_WR);
  const auto read = session.readAvailable();
  outcome.delivered = read.bytes;
  outcome.error = read.error;
  outcome.ended = read.ended;
  const std::uint8_t byte = 'w';
  const auto written = session.channel().write(&byte, 1);
  outcome.written = written.count;
  outcome.writeError = written.error;
  session.peer().take(drain(session.wire()));
  session.peer().read(&outcome.peerSaw);
  return outcome;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A genuine record of the peer's carrying `bytes`.
Bytes genuine(Session& session, const Bytes& bytes) {
  session.peer().write(bytes);
  session.peerSent(1);
  return session.peer().give();
}

// The peer's next record, sealed by the test with the session's keys.
Bytes crafted(Session& session, std::uint8_t type, const Bytes& plaintext, std::uint16_t version = 0x0303) {
  const Bytes record = sealRecord(session.peerWriting(), type, plaintext, version);
  session.peerSent(1);
  return record;
}

const std::vector<Case>& failingCases() {
  static const std::vector<Case> cases = {
      {"a byte of the ciphertext changed",
       [](Session& s) {
         Bytes record = genuine(s, patterned(40));
         record[10] ^= 0x01;
         return record;
       }},
      {"a byte of the tag changed",
       [](Session& s) {
         Bytes record = genuine(s, patterned(40));
         record.back() ^= 0x80;
         return record;
       }},
      {"a byte of the header's length changed, the record cut to it",
       [](Session& s) {
         Bytes record = genuine(s, patterned(40));
         record[4] -= 1;
         record.pop_back();
         return record;
       }},
      {"a record replayed (its sequence number used again)",
       [](Session& s) {
         const Bytes record = genuine(s, patterned(8));
         return joined({record, record});
       }},
      {"a record left out (the next one's sequence number skipped)",
       [](Session& s) {
         genuine(s, patterned(8));
         return genuine(s, patterned(9));
       }},
      {"data, then a changed record: the data arrives, nothing of the bad record",
       [](Session& s) {
         const Bytes good = genuine(s, {'o', 'k'});
         Bytes bad = genuine(s, patterned(20));
         bad[7] ^= 0x10;
         return joined({good, bad});
       }},
      {"a header of another version", [](Session& s) { return crafted(s, 23, patterned(10), 0x0301); }},
      {"a header claiming more than a record may hold",
       [](Session&) { return Bytes{23, 0x03, 0x03, 0x48, 0x00}; }},
      {"a record shorter than its tag",
       [](Session&) { return Bytes{23, 0x03, 0x03, 0x00, 0x05, 1, 2, 3, 4, 5}; }},
      {"more than 2^14 bytes of plaintext", [](Session& s) { return crafted(s, 23, patterned(16385)); }},
      {"change_cipher_spec after the handshake", [](Session& s) { return crafted(s, 20, {1}); }},
      {"a record of an unknown type", [](Session& s) { return crafted(s, 99, patterned(4)); }},
      {"a fatal alert", [](Session& s) { return crafted(s, 21, {2, 40}); }},
      {"an alert record of three bytes", [](Session& s) { return crafted(s, 21, {1, 0, 0}); }},
      {"an alert of an unknown level", [](Session& s) { return crafted(s, 21, {7, 40}); }},
      {"too many empty records in a row",
       [](Session& s) {
         Bytes all;
         for (int i = 0; i < 40; ++i) {
           const Bytes record = crafted(s, 23, {});
           all.insert(all.end(), record.begin(), record.end());
         }
         return all;
       }},
      {"close_notify", [](Session& s) { return joined({genuine(s, {'b', 'y', 'e'}), crafted(s, 21, {1, 0})}); }},
      {"the socket's end without close_notify", [](Session& s) { return genuine(s, {'c', 'u', 't'}); }, true},
      {"the socket's end inside a record",
       [](Session& s) {
         Bytes record = genuine(s, patterned(30));
         record.resize(12);
         return record;
       },
       true},
  };
  return cases;
}

TEST(TlsRecords, EndsAndFailsTheStreamExactlyAsOpenSslDoes) {
  for (Role role : {Role::server, Role::client}) {
    for (const Case& c : failingCases()) {
      SCOPED_TRACE(std::string(nameOf(role)) + ": " + c.name);
      const Outcome openssl = runCase(role, false, c);
      const Outcome ours = runCase(role, true, c);
      EXPECT_TRUE(openssl.ended);
      EXPECT_TRUE(ours.ended);
      EXPECT_EQ(ours.error, openssl.error) << ours.error.message() << " against " << openssl.error.message();
      EXPECT_EQ(ours.delivered, openssl.delivered);
      // A stream that ended without failing (a connection carries on with it), may still be
      // written to, or not, alike.
      if (openssl.error == asio::error::eof || openssl.error == asio::ssl::error::stream_truncated) {
        EXPECT_EQ(ours.written, openssl.written);
        EXPECT_EQ(ours.writeError, openssl.writeError)
            << ours.writeError.message() << " against " << openssl.writeError.message();
      }
      EXPECT_EQ(ours.peerSaw, openssl.peerSaw)
          << ERR_reason_error_string(ours.peerSaw) << " against " << ERR_reason_error_string(openssl.peerSaw);
    }
  }
}

TEST(TlsRecords, TheEndsOfTheStreamReadAsTheyDidThroughOpenSsl) {
  const auto& cases = failingCases();
  auto find = [&](const std::string& name) {
    return *std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; });
  };
  const Outcome notified = runCase(Role::client, true, find("close_notify"));
  EXPECT_EQ(notified.error, asio::error::eof);
  EXPECT_EQ(notified.delivered, (Bytes{'b', 'y', 'e'}));
  const Outcome cut = runCase(Role::server, true, find("the socket's end without close_notify"));
  EXPECT_EQ(cut.error, asio::ssl::error::stream_truncated);
  EXPECT_EQ(cut.delivered, (Bytes{'c', 'u', 't'}));
  const Outcome changed = runCase(Role::server, true, find("a byte of the ciphertext changed"));
  EXPECT_EQ(changed.error, sslReason(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
  EXPECT_TRUE(changed.delivered.empty());
  EXPECT_EQ(ERR_GET_REASON(changed.peerSaw), SSL_AD_REASON_OFFSET + SSL_AD_BAD_RECORD_MAC);
}

// Where the record layer is stricter than OpenSSL, which answers these and carries on: the link
// never renegotiates, and has no warning to heed.
TEST(TlsRecords, ARenegotiationAttemptOrAWarningAlertFailsTheStream) {
  for (Role role : {Role::server, Role::client}) {
    SCOPED_TRACE(nameOf(role));
    {
      Session session(role);
      ASSERT_TRUE(session.handshake());
      ASSERT_TRUE(session.carryOn(true));
      // A ClientHello from a client, a HelloRequest from a server.
      ASSERT_EQ(SSL_renegotiate(session.peer().ssl()), 1);
      SSL_do_handshake(session.peer().ssl());
      ERR_clear_error();
      const Bytes attempt = session.peer().give();
      ASSERT_FALSE(attempt.empty());
      sendAll(session.wire(), attempt);
      const auto read = session.readAvailable();
      EXPECT_TRUE(read.ended);
      EXPECT_EQ(read.error, sslReason(SSL_R_NO_RENEGOTIATION));
      EXPECT_TRUE(read.bytes.empty());
      // And it stays failed, for writes too.
      EXPECT_EQ(session.channel().write(Bytes{1}.data(), 1).error, read.error);
    }
    {
      Session session(role);
      ASSERT_TRUE(session.handshake());
      ASSERT_TRUE(session.carryOn(true));
      sendAll(session.wire(), crafted(session, 21, {1, SSL_AD_USER_CANCELLED}));
      const auto read = session.readAvailable();
      EXPECT_EQ(read.error, sslReason(SSL_AD_REASON_OFFSET + SSL_AD_USER_CANCELLED));
    }
  }
}

// ---- reading on at once ----

// A read that follows another at once takes a short receive to have emptied the socket, and
// says to wait instead of receiving again; a receive that filled its room is followed by more.
TEST(TlsRecords, AContinuingReadWaitsAfterAShortReceiveAndReadsOnAfterAFullOne) {
  using Reading = TlsChannel::Reading;
  RecordPair pair;
  TlsRecords& writer = *pair.writer;
  TlsRecords& reader = *pair.reader;
  Bytes got(100);
  const Bytes first = patterned(10), second = patterned(10, 2);
  ASSERT_EQ(writer.write(first.data(), first.size()).count, first.size());
  auto outcome = reader.read(got.data(), got.size(), Reading::fresh);
  ASSERT_EQ(outcome.count, first.size());
  // The second record comes after the receive that came back short.
  ASSERT_EQ(writer.write(second.data(), second.size()).count, second.size());
  outcome = reader.read(got.data(), got.size(), Reading::continuing);
  EXPECT_EQ(outcome.count, 0u);
  EXPECT_EQ(outcome.wait, TlsChannel::Wait::read);
  EXPECT_FALSE(outcome.error);
  // After the wait (which sees the bytes at once) a read receives again.
  outcome = reader.read(got.data(), got.size(), Reading::fresh);
  ASSERT_EQ(outcome.count, second.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin()));

  // Records larger than any one receive's room: continuing reads deliver them all.
  const Bytes large = patterned(60000, 3);
  ASSERT_EQ(writer.write(large.data(), large.size()).count, large.size());
  Bytes all;
  auto reading = Reading::fresh;
  for (;;) {
    outcome = reader.read(got.data(), got.size(), reading);
    reading = Reading::continuing;
    if (outcome.count == 0) break;
    all.insert(all.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(outcome.count));
  }
  EXPECT_EQ(outcome.wait, TlsChannel::Wait::read);
  EXPECT_EQ(all, large);
}

// ---- sequence numbers ----

TEST(TlsRecords, NeitherEndSealsOrOpensARecordAtTheSequenceLimit) {
  RecordPair pair(TlsRecords::sequenceLimit - 2);
  TlsRecords& writer = *pair.writer;
  TlsRecords& reader = *pair.reader;
  const Bytes bytes = patterned(20000);
  // Two records, the last sequence numbers there are.
  EXPECT_EQ(writer.write(bytes.data(), bytes.size()).count, bytes.size());
  const auto refused = writer.write(bytes.data(), 1);
  EXPECT_EQ(refused.count, 0u);
  EXPECT_EQ(refused.error, sslReason(SSL_R_INVALID_SEQUENCE_NUMBER));
  Bytes got(bytes.size());
  std::size_t count = 0;
  while (count < got.size()) {
    const auto outcome =
        reader.read(got.data() + count, got.size() - count, TlsChannel::Reading::fresh);
    ASSERT_GT(outcome.count, 0u) << outcome.error.message();
    count += outcome.count;
  }
  EXPECT_EQ(got, bytes);
  // A record sealed past the limit (by another, under the same keys) is not opened.
  Direction past = pair.one;
  past.sequence = TlsRecords::sequenceLimit;
  sendAll(pair.ends[0], sealRecord(past, 23, {1}));
  std::uint8_t byte = 0;
  EXPECT_EQ(reader.read(&byte, 1, TlsChannel::Reading::fresh).error,
            sslReason(SSL_R_INVALID_SEQUENCE_NUMBER));
}

// ---- through a connection ----

// A connection of ours, and a peer of the other role that makes its TLS 1.2 records on memory
// buffers and carries them over the TCP socket between them.
class LinkedPeer {
 public:
  explicit LinkedPeer(Role peerRole) : peer_(peerRole, testKey()) {
    auto parameters = linkParameters(testKey());
    if (peerRole == Role::client) {
      parameters.requiredLocalHost = "127.0.0.1";
      listener_ = Listener::create(parameters);
      listener_->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
        watch(*connection);
        connection->start(queue_);
        std::lock_guard lock(mutex_);
        connection_ = connection;
      });
      listener_->start(queue_);
      socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = loopback(listener_->port().value_or(0));
      EXPECT_EQ(::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      return;
    }
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening, 1), 0);
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size);
    auto connection = Connection::create("127.0.0.1", ntohs(address.sin_port), parameters);
    watch(*connection);
    connection->start(queue_);
    connection_ = connection;
    pollfd entry{listening, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 5000), 1);
    socket_ = ::accept(listening, nullptr, nullptr);
    ::close(listening);
  }
  ~LinkedPeer() {
    queue_.sync([this] {
      listener_.reset();
      connection_.reset();
    });
    ::close(socket_);
  }
  LinkedPeer(const LinkedPeer&) = delete;
  LinkedPeer& operator=(const LinkedPeer&) = delete;

  // Runs the handshake; `peerDone` runs once the peer's has finished, before its last flight
  // goes.
  bool handshake(const std::function<void()>& peerDone = {}) {
    for (int round = 0; round < 200; ++round) {
      const int result = SSL_do_handshake(peer_.ssl());
      if (result == 1 && peerDone) peerDone();
      sendAll(socket_, peer_.give());
      if (result == 1) return waitFor(Connection::State::ready);
      pollfd entry{socket_, POLLIN, 0};
      ::poll(&entry, 1, 50);
      peer_.take(drain(socket_));
    }
    return false;
  }
  MemoryPeer& peer() { return peer_; }
  // Sends what the peer has written, or other bytes.
  void flush() { sendAll(socket_, peer_.give()); }
  void send(const Bytes& bytes) { sendAll(socket_, bytes); }
  // What the connection sent, once `count` bytes have come (or 5 s have passed).
  Bytes receive(std::size_t count) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{socket_, POLLIN, 0};
      ::poll(&entry, 1, 50);
      peer_.take(drain(socket_));
      const Bytes more = peer_.read();
      got.insert(got.end(), more.begin(), more.end());
    }
    return got;
  }
  std::shared_ptr<Connection> connection() {
    std::lock_guard lock(mutex_);
    return connection_;
  }
  bool waitFor(Connection::State state) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      return std::any_of(states_.begin(), states_.end(), [&](const auto& entry) { return entry.first == state; });
    });
  }
  std::error_code errorOf(Connection::State state) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : states_) {
      if (entry.first == state) return entry.second;
    }
    return {};
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  void watch(Connection& connection) {
    connection.setStateHandler([this](Connection::State state, std::error_code error) {
      std::lock_guard lock(mutex_);
      states_.emplace_back(state, error);
      changed_.notify_all();
    });
  }

  MemoryPeer peer_;
  SerialQueue queue_{"LinkedPeer"};
  std::shared_ptr<Listener> listener_;
  int socket_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Connection> connection_;
  std::vector<std::pair<Connection::State, std::error_code>> states_;
};

// A changed record fails an accepted or an outgoing connection with the error OpenSSL gives
// for it; a renegotiation attempt, which OpenSSL would answer and carry on from, fails it too,
// which shows that the link's record layer carries the connection's records.
TEST(TlsRecords, AConnectionFailsOnABadRecordOrARenegotiationAndDeliversNothingOfIt) {
  for (Role peerRole : {Role::client, Role::server}) {
    for (bool renegotiate : {false, true}) {
      SCOPED_TRACE(std::string(peerRole == Role::client ? "accepted" : "outgoing") +
                   (renegotiate ? ", renegotiation" : ", changed record"));
      LinkedPeer linked(peerRole);
      ASSERT_TRUE(linked.handshake());
      auto connection = linked.connection();
      ASSERT_TRUE(connection);
      linked.peer().write({'f', 'i', 'r', 's', 't'});
      if (renegotiate) {
        ASSERT_EQ(SSL_renegotiate(linked.peer().ssl()), 1);
        SSL_do_handshake(linked.peer().ssl());
        ERR_clear_error();
        linked.flush();
      } else {
        linked.peer().write(patterned(10));
        Bytes wire = linked.peer().give();
        wire.back() ^= 0x01;
        linked.send(wire);
      }
      EXPECT_EQ(receiveNow(*connection, 5).bytes, (Bytes{'f', 'i', 'r', 's', 't'}));
      const Received bad = receiveNow(*connection, 10);
      EXPECT_FALSE(bad.bytes.has_value());
      EXPECT_EQ(bad.error, sslReason(renegotiate ? SSL_R_NO_RENEGOTIATION : SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
      ASSERT_TRUE(linked.waitFor(Connection::State::failed));
      EXPECT_EQ(linked.errorOf(Connection::State::failed), bad.error);
    }
  }
}

TEST(TlsRecords, AConnectionCarriesLargeSendsBothWaysAndEndsOnCloseNotify) {
  LinkedPeer linked(Role::client);
  ASSERT_TRUE(linked.handshake());
  auto connection = linked.connection();
  ASSERT_TRUE(connection);
  const Bytes large = patterned(100000, 3);
  std::promise<std::error_code> sent;
  connection->send(large, [&](std::error_code error) { sent.set_value(error); });
  EXPECT_FALSE(sent.get_future().get());
  EXPECT_TRUE(linked.receive(large.size()) == large);
  linked.peer().write(large);
  linked.flush();
  EXPECT_EQ(receiveNow(*connection, large.size()).bytes, large);
  ASSERT_EQ(SSL_shutdown(linked.peer().ssl()), 0);
  linked.flush();
  const Received end = receiveNow(*connection, 4);
  EXPECT_TRUE(end.isComplete);
  EXPECT_FALSE(end.error);
  EXPECT_FALSE(end.bytes.has_value());
}

// A server that speaks right behind its Finished: OpenSSL has read those bytes already, so
// the connection stays with OpenSSL's records, and works as before.
TEST(TlsRecords, AnOutgoingConnectionWhoseServerSpeaksFirstKeepsOpenSslsRecords) {
  LinkedPeer linked(Role::server);
  ASSERT_TRUE(linked.handshake([&] { linked.peer().write({'h', 'e', 'l', 'l', 'o'}); }));
  auto connection = linked.connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(receiveNow(*connection, 5).bytes, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  connection->send({'h', 'i'});
  EXPECT_EQ(linked.receive(2), (Bytes{'h', 'i'}));
  linked.peer().write(patterned(40000));
  linked.flush();
  EXPECT_EQ(receiveNow(*connection, 40000).bytes, patterned(40000));
  EXPECT_EQ(connection->state(), Connection::State::ready);
}

}  // namespace
