#pragma once
// Finds this process's own TCP sockets by their ports, so that tests can read back with
// getsockopt what the transport set on sockets it keeps to itself. Finding one touches no
// descriptor, so it is safe while other threads open and close theirs; a found descriptor is
// the test's to use only while it knows that its owner keeps the socket open.

#include <cstdint>
#include <optional>

namespace ambrix::test {

struct SocketOptions {
  int noDelay = 0;
  int priority = 0;
  // IP_TOS for IPv4, IPV6_TCLASS for IPv6.
  int trafficClass = 0;
};

// The descriptor of a connected TCP socket of this process whose local port is `localPort`
// and whose peer's port is `remotePort` (0 for either: any); none when there is none.
std::optional<int> findConnectedSocket(std::uint16_t localPort, std::uint16_t remotePort = 0);
// The descriptor of this process's listening TCP socket on `localPort`.
std::optional<int> findListeningSocket(std::uint16_t localPort);
// The local and peer ports of a connected socket.
std::uint16_t localPortOf(int descriptor);
std::uint16_t remotePortOf(int descriptor);

SocketOptions socketOptionsOf(int descriptor);

}  // namespace ambrix::test
