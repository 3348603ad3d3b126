#include "SocketProbe.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ambrix::test {
namespace {

std::vector<int> ownSockets() {
  std::vector<int> sockets;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return sockets;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int descriptor = std::atoi(entry->d_name);
    struct stat info{};
    if (::fstat(descriptor, &info) == 0 && S_ISSOCK(info.st_mode)) sockets.push_back(descriptor);
  }
  ::closedir(folder);
  return sockets;
}

std::uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

int intOption(int descriptor, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(descriptor, level, name, &value, &size) != 0) return -1;
  return value;
}

bool isTcp(int descriptor) {
  return intOption(descriptor, SOL_SOCKET, SO_TYPE) == SOCK_STREAM &&
         intOption(descriptor, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_TCP;
}

}  // namespace

std::uint16_t localPortOf(int descriptor) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return portOf(address);
}

std::uint16_t remotePortOf(int descriptor) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return portOf(address);
}

std::optional<int> findConnectedSocket(std::uint16_t localPort, std::uint16_t remotePort) {
  for (int descriptor : ownSockets()) {
    if (!isTcp(descriptor) || intOption(descriptor, SOL_SOCKET, SO_ACCEPTCONN) == 1) continue;
    const auto local = localPortOf(descriptor);
    const auto remote = remotePortOf(descriptor);
    if (remote != 0 && (localPort == 0 || local == localPort) && (remotePort == 0 || remote == remotePort)) {
      return descriptor;
    }
  }
  return std::nullopt;
}

std::optional<int> findListeningSocket(std::uint16_t localPort) {
  for (int descriptor : ownSockets()) {
    if (isTcp(descriptor) && intOption(descriptor, SOL_SOCKET, SO_ACCEPTCONN) == 1 &&
        localPortOf(descriptor) == localPort) {
      return descriptor;
    }
  }
  return std::nullopt;
}

SocketOptions socketOptionsOf(int descriptor) {
  SocketOptions options;
  options.noDelay = intOption(descriptor, IPPROTO_TCP, TCP_NODELAY);
  options.priority = intOption(descriptor, SOL_SOCKET, SO_PRIORITY);
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
  options.trafficClass = address.ss_family == AF_INET6 ? intOption(descriptor, IPPROTO_IPV6, IPV6_TCLASS)
                                                       : intOption(descriptor, IPPROTO_IP, IP_TOS);
  return options;
}

}  // namespace ambrix::test
