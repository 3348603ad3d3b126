#include "link/TlsContext.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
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
  if (role == Role::client) {
    SSL_CTX_set_psk_client_callback(ctx, &TlsContext::clientCallback);
  } else {
    SSL_CTX_set_psk_server_callback(ctx, &TlsContext::serverCallback);
  }
}

TlsContext::~TlsContext() {
  OPENSSL_cleanse(secrets_.preSharedKey.data(), secrets_.preSharedKey.size());
}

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
