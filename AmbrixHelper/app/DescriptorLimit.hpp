#pragma once
// Every device holds a control connection and, while it listens, an audio connection, and each
// is a descriptor; the usual soft limit of 1024 open files would cap the devices one helper can
// serve well below what the machine allows. So the program lifts the soft limit to the hard one
// at start.

#include <sys/resource.h>

namespace ambrix {

// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit. Returns the soft limit
// in force afterwards: the hard limit, or the old soft limit when it could not be raised.
rlim_t raiseDescriptorLimit();

}  // namespace ambrix
