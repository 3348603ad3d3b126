#pragma once
// Who is at the other end of a local socket: both ends of the control socket let in only their
// own user.

#include <sys/types.h>

#include <optional>

namespace ambrix::control {

// The connected peer's user ID (SO_PEERCRED), none when it cannot be read.
std::optional<uid_t> peerUID(int fd);
// Whether a peer with `peer` credentials may talk to a process running as `own`: only the same
// user (root gets no exception); unknown credentials never.
bool peerAllowed(std::optional<uid_t> peer, uid_t own);

}  // namespace ambrix::control
