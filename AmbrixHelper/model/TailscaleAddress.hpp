#pragma once
// Finding this computer's Tailscale address: the first IPv4 address in 100.64.0.0/10 on an
// interface that is up. Devices reach the helper only through it (or through the loopback
// address on the computer itself).

#include <ifaddrs.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ambrix {

// Whether an IPv4 address (host byte order) lies in Tailscale's range 100.64.0.0/10.
constexpr bool isTailscaleAddress(std::uint32_t address) {
  return (address >> 22) == (0x64400000u >> 22);
}

// The first matching entry of an interface list, in the list's order; the interface name is
// not looked at. Dotted-decimal text, or none.
std::optional<std::string> tailscaleAddressIn(const ifaddrs* list);

// The same over the system's current list; none when it cannot be read.
std::optional<std::string> findTailscaleAddress();

}  // namespace ambrix
