#pragma once
// The TLS and TCP settings every listener and connection of both links uses: TLS 1.2 only, the
// single suite ECDHE-PSK-CHACHA20-POLY1305 (0xCCAC) keyed by the pairing key's pre-shared key
// and identity, no session resumption, TCP no-delay, a bounded time to connect.

#include "link/pairing/PairingKey.hpp"

#include <array>
#include <cstddef>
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
  // Outgoing connections: the longest the name lookup and the TCP connect may take. The TLS
  // handshake that follows has no limit here: the client's own time limit decides it.
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(10);
  // Accepted connections: the longest a peer may take over its TLS handshake.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  // A connection that runs out of either fails with std::errc::timed_out.
  ServiceClass serviceClass = ServiceClass::bestEffort;

  // Listeners only: the local address text ("127.0.0.1", "::1", "100.64.0.7") and port to
  // bind (0 for any free port), and whether the address may be reused (SO_REUSEADDR).
  std::string requiredLocalHost;
  std::uint16_t requiredLocalPort = 0;
  bool allowLocalEndpointReuse = false;
  // Listeners only: how many accepted connections may be in their TLS handshake at once, in
  // all and from one source address. Past either, the oldest such handshake (of that address,
  // for the second) is given up with std::errc::connection_aborted, so that a flood of
  // connections that never finish a handshake cannot hold the descriptors and memory the
  // paired devices need.
  std::size_t maxPendingHandshakes = 256;
  std::size_t maxPendingHandshakesPerAddress = 64;
};

LinkParameters linkParameters(const PairingKey& key);

}  // namespace ambrix
