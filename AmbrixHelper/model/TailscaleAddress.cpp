/*
 * Searches the system's IPv4 interfaces for a Tailscale address and returns it as text. The source
 * lends its list to a callback, and the text is built inside it, so nothing points into the list
 * once it is freed.
 */
#include "AmbrixHelper/model/TailscaleAddress.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace ambrix {

std::optional<std::string> tailscaleAddressIn(const ifaddrs* list) {
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, so null is ruled out before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const auto* inet = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const std::uint32_t address = ntohl(inet->sin_addr.s_addr);
    if (!isTailscaleAddress(address)) continue;
    return "100." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
  }
  return std::nullopt;
}

InterfaceSource systemInterfaces() {
  return [](const std::function<void(const ifaddrs*)>& read) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    read(list);
    return true;
  };
}

std::optional<std::string> findTailscaleAddress(const InterfaceSource& source) {
  std::optional<std::string> found;
  if (!source([&](const ifaddrs* list) { found = tailscaleAddressIn(list); })) return std::nullopt;
  return found;
}

}  // namespace ambrix
