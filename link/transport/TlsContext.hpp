#pragma once
// The OpenSSL context behind the links' TLS: one per outgoing connection and one per listener
// (shared by the connections it accepts). Internal to the transport.
//
// A session runs straight on its connection's non-blocking socket: OpenSSL reads and writes the
// descriptor itself (reading ahead whatever has arrived), so there is no copy through a memory
// buffer, and its record buffers are released whenever they are empty. Once the handshake is
// done, the link's own record layer (TlsRecords.hpp) takes the records over and the session is
// freed; the session counts its records for that.

#include "link/transport/LinkParameters.hpp"

#include <asio/ssl/context.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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

  // A new session on the connected, non-blocking socket `descriptor`, set to connect or accept
  // according to the role. The socket stays its owner's: freeing the session does not close it.
  // Writes never raise SIGPIPE. Throws std::bad_alloc when OpenSSL cannot make it.
  SSL* newSession(int descriptor);
  // The errno of the last socket read or write of `ssl` that failed, 0 if none did.
  static int socketError(SSL* ssl);

  // The records a session of this kind has written and read since its change_cipher_spec in
  // each direction, as OpenSSL reported each record it sent or took in: once the handshake is
  // done, the sequence numbers of the next record each way. None while either direction has not
  // changed cipher, or for a session made elsewhere.
  struct EpochRecords {
    std::uint64_t written = 0;
    std::uint64_t read = 0;
  };
  static std::optional<EpochRecords> recordsSinceCipherChange(SSL* ssl);
  // Stops the counting, for a session that carries on with OpenSSL.
  static void stopCounting(SSL* ssl);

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
