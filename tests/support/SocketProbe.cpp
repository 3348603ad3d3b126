#include "SocketProbe.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ambrix::test {
namespace {

// One of this process's TCP sockets as the kernel lists it.
struct OwnSocket {
  int descriptor = -1;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  bool listening = false;
  bool connected = false;  // has a peer: neither listening, nor still connecting, nor closed
};

// The port at the end of an address of /proc/net/tcp ("0100007F:1F40"), in hexadecimal.
std::uint16_t tablePort(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 16));
}

// This process's TCP sockets. They are found without touching a single descriptor: the links
// in /proc/self/fd name each socket's inode, and the kernel's tables of TCP sockets give each
// inode's ports and state. The sockets belong to other threads, which may close them (and open
// others under the same numbers) at any moment; asking the descriptors themselves would read
// them while they are being closed, and could describe a socket that just took a closed one's
// number.
std::vector<OwnSocket> ownSockets() {
  std::map<unsigned long, int> descriptors;  // by inode
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const auto length = ::readlink(link.c_str(), target, sizeof target - 1);
      unsigned long inode = 0;
      if (length > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) {
        descriptors[inode] = std::atoi(entry->d_name);
      }
    }
    ::closedir(folder);
  }
  std::vector<OwnSocket> sockets;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const auto found = descriptors.find(inode);
      if (inode == 0 || found == descriptors.end()) continue;
      // The kernel's TCP states: 02 connecting (SYN_SENT), 07 closed, 0A listening.
      sockets.push_back({found->second, tablePort(local), tablePort(remote), state == "0A",
                         state != "0A" && state != "02" && state != "07"});
    }
  }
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
  for (const auto& socket : ownSockets()) {
    if (socket.connected && (localPort == 0 || socket.localPort == localPort) &&
        (remotePort == 0 || socket.remotePort == remotePort)) {
      return socket.descriptor;
    }
  }
  return std::nullopt;
}

std::optional<int> findListeningSocket(std::uint16_t localPort) {
  for (const auto& socket : ownSockets()) {
    if (socket.listening && socket.localPort == localPort) return socket.descriptor;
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
