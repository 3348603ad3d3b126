#pragma once
// Finding this computer's Tailscale address: the first IPv4 address in 100.64.0.0/10 on an
// interface that is up. Devices reach the helper only through it (or through the loopback
// address on the computer itself).

#include <ifaddrs.h>

#include <cstdint>
#include <functional>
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

// Where an interface list comes from: it hands the list's head (null when it is empty) to
// `read` while the list is valid, or returns false when no list could be had.
using InterfaceSource = std::function<bool(const std::function<void(const ifaddrs*)>& read)>;

// The system's current list (getifaddrs), released after each read.
InterfaceSource systemInterfaces();

// The Tailscale address in the source's list; none when the list cannot be read.
std::optional<std::string> findTailscaleAddress(const InterfaceSource& source = systemInterfaces());

}  // namespace ambrix
