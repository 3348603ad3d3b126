/*
 * Asks the kernel for the connected peer's user ID and compares it with ours; a failed or short
 * read yields no ID, which is refused.
 */
#include "AmbrixHelper/interface/control/PeerCheck.hpp"

#include <sys/socket.h>

namespace ambrix::control {

std::optional<uid_t> peerUID(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

bool peerAllowed(std::optional<uid_t> peer, uid_t own) { return peer && *peer == own; }

}  // namespace ambrix::control
