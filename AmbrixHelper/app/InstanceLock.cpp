/*
 * Ties an exclusive flock to the lifetime of one file descriptor. acquire opens the file, checks
 * that it is usable and then tries the lock without waiting; closing the descriptor releases it.
 * The file itself stays on disk, so its presence alone doesn't mean a helper is running.
 */
#include "AmbrixHelper/app/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace ambrix {

std::filesystem::path InstanceLock::defaultPath() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    std::filesystem::path folder(runtime);
    if (folder.is_absolute()) return folder / "ambrix-helper.lock";
  }
  return std::filesystem::temp_directory_path() /
         ("ambrix-helper-" + std::to_string(getuid()) + ".lock");
}

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& path) {
  // Without O_CLOEXEC a spawned program would inherit the descriptor and could hold the lock after
  // this process ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  // The descriptor is owned from here on, so every throw and the empty return below close it.
  InstanceLock lock(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0)
    throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  if (!S_ISREG(info.st_mode) || info.st_uid != getuid())
    throw std::system_error(EPERM, std::generic_category(),
                            path.string() + " is not this user's lock file");
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "lock " + path.string());
  }
  return lock;
}

// The source is left with -1, so its destructor can't close the descriptor that moved.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ambrix
