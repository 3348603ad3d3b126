#pragma once
// The TLS and TCP settings every listener and connection of both links uses: TLS 1.2 only, the
// single suite ECDHE-PSK-CHACHA20-POLY1305 (0xCCAC) keyed by the pairing key's pre-shared key
// and identity, no session resumption, TCP no-delay, a bounded time to connect.

#include "link/pairing/PairingKey.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ambrix {

// How the traffic of a connection is marked for the network.
enum class ServiceClass {
  bestEffort,
  // Socket priority 6 and DSCP EF (46); the audio links use it. Marking is best effort: a
  // system that refuses it carries the traffic unmarked.
  interactiveVoice,
};

struct LinkParameters {
  std::array<std::uint8_t, 32> preSharedKey{};
  std::vector<std::uint8_t> pskIdentity;

  bool noDelay = true;
  // The longest a connection may take from start to ready: name lookup, TCP connect and the
  // TLS handshake for outgoing connections, the TLS handshake for accepted ones. A connection
  // that runs out of time fails with std::errc::timed_out.
  std::chrono::steady_clock::duration connectionTimeout = std::chrono::seconds(10);
  ServiceClass serviceClass = ServiceClass::bestEffort;

  // Listeners only: the local address text ("127.0.0.1", "::1", "100.64.0.7") and port to
  // bind (0 for any free port), and whether the address may be reused (SO_REUSEADDR).
  std::string requiredLocalHost;
  std::uint16_t requiredLocalPort = 0;
  bool allowLocalEndpointReuse = false;
};

LinkParameters linkParameters(const PairingKey& key);

}  // namespace ambrix
