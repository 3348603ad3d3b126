#pragma once
// One helper per user: the first copy holds an exclusive lock on a file in the user's runtime
// directory for as long as it runs; a second copy finds the lock taken and leaves quietly.

#include <filesystem>
#include <optional>

namespace ambrix {

class InstanceLock {
 public:
  // The lock file: "ambrix-helper.lock" in $XDG_RUNTIME_DIR when that is an absolute path,
  // otherwise in the system's temporary folder, named after the user's ID.
  static std::filesystem::path defaultPath();

  // Takes the lock, or gives none when another process holds it. Throws std::system_error when
  // the file cannot be opened (a lock file that is a link or belongs to another user counts as
  // that: another user must not be able to keep this one's helper from starting unnoticed).
  static std::optional<InstanceLock> acquire(const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ambrix
