#include "link/transport/DescriptorLimit.hpp"

#include <sys/resource.h>

#include <fstream>

namespace ambrix {
namespace {

// The kernel's own ceiling on open files per process; an "unlimited" hard limit means this one.
rlim_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long ceiling = 0;
  if (in >> ceiling && ceiling > 0) return static_cast<rlim_t>(ceiling);
  return 1024 * 1024;
}

}  // namespace

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  // Linux refuses a soft limit of "unlimited" for open files; the kernel's ceiling is the most.
  if (limit.rlim_max == RLIM_INFINITY) {
    raised.rlim_cur = kernelCeiling();
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

}  // namespace ambrix
