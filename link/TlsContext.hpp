#pragma once
// The OpenSSL context behind the links' TLS: one per outgoing connection and one per listener
// (shared by the connections it accepts). Internal to the transport.

#include "link/LinkParameters.hpp"

#include <asio/ssl/context.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace ambrix {

class TlsContext {
 public:
  enum class Role { client, server };

  TlsContext(Role role, const LinkParameters& parameters);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  Role role() const { return role_; }
  asio::ssl::context& context() { return context_; }

 private:
  struct Secrets {
    std::array<std::uint8_t, 32> preSharedKey{};
    std::vector<std::uint8_t> identity;
  };

  static unsigned int clientCallback(SSL* ssl, const char* hint, char* identity,
                                     unsigned int maxIdentityLength, unsigned char* psk,
                                     unsigned int maxPskLength);
  static unsigned int serverCallback(SSL* ssl, const char* identity, unsigned char* psk,
                                     unsigned int maxPskLength);
  static const Secrets* secretsOf(SSL* ssl);

  Role role_;
  asio::ssl::context context_;
  Secrets secrets_;
};

}  // namespace ambrix
