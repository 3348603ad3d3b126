#pragma once
// The process's limit on open descriptors. Every connection, pending or not, holds one; the
// common soft limit of 1024 is far below what the system allows (the hard limit), and a server
// that stays under it runs out during a flood of connections long before memory does.

#include <cstdint>

namespace ambrix {

// Raises the soft limit on open descriptors to the hard one; call once at program start. Returns
// the soft limit in force afterwards (unchanged when raising it was refused), 0 when it cannot be
// read.
std::uint64_t raiseDescriptorLimit();

}  // namespace ambrix
