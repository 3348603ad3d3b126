#include "link/transport/TlsContext.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace ambrix {
namespace {

// The ex-data slot of an SSL_CTX that points at its TlsContext's secrets. OpenSSL hands out
// slots process-wide, so one is taken once and shared by every context.
int secretsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The identity as OpenSSL's TLS 1.2 PSK callbacks see it: a C string, so it ends at its first
// zero byte. An identity is either the raw 16 bytes (zero at most in the first byte) or 32 hex
// characters, so this is the whole identity, or empty when the raw form starts with zero.
std::string_view cStringForm(const std::vector<std::uint8_t>& identity) {
  const auto* data = reinterpret_cast<const char*>(identity.data());
  return std::string_view(data, strnlen(data, identity.size()));
}

// One direction's records since its last change_cipher_spec.
struct RecordCount {
  bool changed = false;
  std::uint64_t sinceChange = 0;
};

// A socket BIO of our own: OpenSSL's writes with write(2), which raises SIGPIPE on a connection
// the peer has reset, and keeps no errno of a failed call. It also holds the session's record
// counts (OpenSSL keeps its sequence numbers to itself).
struct SocketState {
  int descriptor = -1;
  int error = 0;
  bool endOfStream = false;
  RecordCount written;
  RecordCount read;
};

SocketState* stateOf(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }

int socketWrite(BIO* bio, const char* data, int length) {
  SocketState* state = stateOf(bio);
  BIO_clear_retry_flags(bio);
  ssize_t sent;
  do {
    sent = ::send(state->descriptor, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_write(bio);
  } else {
    state->error = errno;
  }
  return -1;
}

int socketRead(BIO* bio, char* data, int length) {
  SocketState* state = stateOf(bio);
  BIO_clear_retry_flags(bio);
  ssize_t received;
  do {
    received = ::recv(state->descriptor, data, static_cast<std::size_t>(length), 0);
  } while (received < 0 && errno == EINTR);
  if (received > 0) return static_cast<int>(received);
  if (received == 0) {
    state->endOfStream = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(bio);
  } else {
    state->error = errno;
  }
  return -1;
}

long socketControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return stateOf(bio)->endOfStream ? 1 : 0;
    default:
      return 0;
  }
}

int socketDestroy(BIO* bio) {
  delete stateOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

// OpenSSL reports the header of each record it writes or takes in; the record after a
// change_cipher_spec is the first of its epoch, sequence number 0.
void countRecord(int writing, int /*version*/, int contentType, const void* bytes, std::size_t length,
                 SSL* /*ssl*/, void* argument) {
  if (contentType != SSL3_RT_HEADER || length < 1 || argument == nullptr) return;
  RecordCount& count = writing != 0 ? static_cast<SocketState*>(argument)->written
                                    : static_cast<SocketState*>(argument)->read;
  if (static_cast<const unsigned char*>(bytes)[0] == SSL3_RT_CHANGE_CIPHER_SPEC) {
    count.changed = true;
    count.sinceChange = 0;
  } else {
    ++count.sinceChange;
  }
}

struct SocketMethod {
  int type = 0;
  BIO_METHOD* method = nullptr;
};

// Made once and shared by every session, like OpenSSL's own methods.
const SocketMethod& socketMethod() {
  static const SocketMethod made = [] {
    SocketMethod result;
    result.type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
    result.method = BIO_meth_new(result.type, "ambrix socket");
    if (result.method == nullptr) return result;
    BIO_meth_set_write(result.method, socketWrite);
    BIO_meth_set_read(result.method, socketRead);
    BIO_meth_set_ctrl(result.method, socketControl);
    BIO_meth_set_destroy(result.method, socketDestroy);
    return result;
  }();
  return made;
}

}  // namespace

TlsContext::TlsContext(Role role, const LinkParameters& parameters)
    : role_(role),
      context_(role == Role::client ? asio::ssl::context::tls_client
                                    : asio::ssl::context::tls_server) {
  secrets_.preSharedKey = parameters.preSharedKey;
  secrets_.identity = parameters.pskIdentity;

  SSL_CTX* ctx = context_.native_handle();
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx, "ECDHE-PSK-CHACHA20-POLY1305") == 1 &&
            SSL_CTX_set_ex_data(ctx, secretsIndex(), &secrets_) == 1;
  if (!ok) throw std::runtime_error("TLS context: OpenSSL refused the link's TLS settings");
  // No resumption: every connection proves the key afresh.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Writes may complete record by record and be retried from a buffer that moved; the record
  // buffers go back to the allocator whenever they are empty; reads take whatever has arrived.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  // Counts the records, so that the link's own record layer can take a session over.
  SSL_CTX_set_msg_callback(ctx, &countRecord);
  if (role == Role::client) {
    SSL_CTX_set_psk_client_callback(ctx, &TlsContext::clientCallback);
  } else {
    SSL_CTX_set_psk_server_callback(ctx, &TlsContext::serverCallback);
  }
}

TlsContext::~TlsContext() {
  OPENSSL_cleanse(secrets_.preSharedKey.data(), secrets_.preSharedKey.size());
}

SSL* TlsContext::newSession(int descriptor) {
  const BIO_METHOD* method = socketMethod().method;
  if (method == nullptr) throw std::bad_alloc();
  auto state = std::make_unique<SocketState>();
  state->descriptor = descriptor;
  SSL* ssl = SSL_new(context_.native_handle());
  if (ssl == nullptr) throw std::bad_alloc();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    throw std::bad_alloc();
  }
  SSL_set_msg_callback_arg(ssl, state.get());
  BIO_set_data(bio, state.release());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  if (role_ == Role::client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return ssl;
}

int TlsContext::socketError(SSL* ssl) {
  BIO* bio = SSL_get_rbio(ssl);
  if (bio == nullptr || BIO_method_type(bio) != socketMethod().type) return 0;
  return stateOf(bio)->error;
}

std::optional<TlsContext::EpochRecords> TlsContext::recordsSinceCipherChange(SSL* ssl) {
  BIO* bio = SSL_get_rbio(ssl);
  if (bio == nullptr || BIO_method_type(bio) != socketMethod().type) return std::nullopt;
  const SocketState* state = stateOf(bio);
  if (!state->written.changed || !state->read.changed) return std::nullopt;
  return EpochRecords{state->written.sinceChange, state->read.sinceChange};
}

void TlsContext::stopCounting(SSL* ssl) { SSL_set_msg_callback(ssl, nullptr); }

const TlsContext::Secrets* TlsContext::secretsOf(SSL* ssl) {
  return static_cast<const Secrets*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), secretsIndex()));
}

// OpenSSL's TLS 1.2 client sends strlen(identity) bytes, so a raw identity whose first byte is
// zero goes out empty, and its server side reads the received identity as a C string. Both
// ends therefore compare identities in their C-string form. That weakens nothing: the identity
// only names the key, and the handshake's Finished messages prove that the peer holds the
// pre-shared key itself.
unsigned int TlsContext::clientCallback(SSL* ssl, const char* /*hint*/, char* identity,
                                        unsigned int maxIdentityLength, unsigned char* psk,
                                        unsigned int maxPskLength) {
  const Secrets* secrets = secretsOf(ssl);
  if (secrets == nullptr || secrets->identity.size() > maxIdentityLength ||
      secrets->preSharedKey.size() > maxPskLength) {
    return 0;
  }
  std::memcpy(identity, secrets->identity.data(), secrets->identity.size());
  identity[secrets->identity.size()] = '\0';
  std::memcpy(psk, secrets->preSharedKey.data(), secrets->preSharedKey.size());
  return static_cast<unsigned int>(secrets->preSharedKey.size());
}

unsigned int TlsContext::serverCallback(SSL* ssl, const char* identity, unsigned char* psk,
                                        unsigned int maxPskLength) {
  const Secrets* secrets = secretsOf(ssl);
  if (secrets == nullptr || identity == nullptr || secrets->preSharedKey.size() > maxPskLength) {
    return 0;
  }
  if (std::string_view(identity) != cStringForm(secrets->identity)) return 0;
  std::memcpy(psk, secrets->preSharedKey.data(), secrets->preSharedKey.size());
  return static_cast<unsigned int>(secrets->preSharedKey.size());
}

}  // namespace ambrix
