/*
 * Replaces a file by filling a temporary one beside it and renaming that over the target, and
 * reads files back through one descriptor, so that the checks and the reading concern the same
 * file even if the path changes meanwhile. The writing side throws with errno, while the reading
 * side reports its outcome in a FileRead. The sweep for leftovers recognises temporaries by the
 * name pattern the writer gives them, so the two must change together.
 */
#include "common/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace ambrix {
namespace {

// Takes errno as it stands at the call, so any cleanup that runs first has to put errno back.
[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), step + " " + path.string());
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // Rename cannot cross file systems, hence the target's own folder. For "/a/b.json" the template
  // is "/a/.b.json.XXXXXX"; mkstemp overwrites the six X's in place, so `temp` then holds the real
  // name.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) fail("could not create a temporary file for", path);
  auto cleanUp = [&] {
    // close and unlink may overwrite errno, which `fail` reads afterwards.
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
  };
  // mkstemp creates the file with mode 0600. fchmod ignores the umask, so the file gets exactly
  // `mode`, before the first byte is in it.
  if (::fchmod(fd, mode) != 0) {
    cleanUp();
    fail("could not set the mode of", path);
  }
  std::size_t written = 0;
  // write may take fewer bytes than it is offered, so each round goes on from `written`; an
  // interrupted call is repeated from the same offset. Empty `bytes` skips the loop and leaves an
  // empty file.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      cleanUp();
      fail("could not write", path);
    }
    written += static_cast<std::size_t>(n);
  }
  // The flush has to precede the rename: after a crash the target's name could otherwise stand for
  // a file whose content never reached the disk.
  if (::fsync(fd) != 0) {
    cleanUp();
    fail("could not flush", path);
  }
  // From here on `cleanUp` no longer fits, because it would close the descriptor a second time;
  // the failure paths below only unlink.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    fail("could not close", path);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("could not replace", path);
  }
}

// `result` starts as missing, so a bare return of it means that no file is there; the two lambdas
// fill in the other unsuccessful outcomes.
FileRead readFileChecked(const std::filesystem::path& path, const ReadRules& rules) {
  FileRead result;
  auto refuse = [&](std::string reason) {
    result.outcome = FileRead::Outcome::refused;
    result.reason = std::move(reason);
    return result;
  };
  auto failWith = [&](int error, std::string reason) {
    result.outcome = FileRead::Outcome::failed;
    result.error = error;
    result.reason = std::move(reason);
    return result;
  };

  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!rules.followLinks) flags |= O_NOFOLLOW;
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Kept at once, since the lstat below may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return result;  // no file can be there
    if (error == ELOOP && !rules.followLinks) return refuse("is a symbolic link");
    struct stat info {};
    // Another user's private file already fails to open with EACCES. Looking at its owner lets a
    // secret be reported as refused, as it is after a successful open, instead of as a plain read
    // failure.
    if (error == EACCES && rules.secret && ::lstat(path.c_str(), &info) == 0 && info.st_uid != ::geteuid())
      return refuse("is owned by another user");
    return failWith(error, std::string("could not be read: ") + std::strerror(error));
  }
  FileCloser closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return failWith(errno, std::string("could not be read: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refuse("is not a regular file");
  if (rules.secret) {
    // Drops the file type and keeps the permission, set-ID and sticky bits.
    const unsigned mode = info.st_mode & 07777;
    if (info.st_uid != ::geteuid()) return refuse("is owned by another user");
    // Write access for group or others is refused and not narrowed, because the content may
    // already have been changed. Mode 0666 & 022 gives 022 and is refused; 0644 & 022 gives 0 and
    // goes on.
    if ((mode & 022) != 0) return refuse("can be written by other users (mode " + octal(mode) + ")");
    // After the write test only read and execute bits can be left here: 0644 & 077 gives 044 and
    // is narrowed, while 0600 gives 0 and stays as it is.
    if ((mode & 077) != 0) {
      if (::fchmod(fd, 0600) != 0)
        return refuse("can be read by other users (mode " + octal(mode) + ") and could not be made private");
      result.tightened = true;
    }
  }
  const std::string tooLong = "is larger than " + std::to_string(rules.maxBytes) + " bytes";
  // Comes before the reserve below, which therefore never asks for more than `maxBytes`.
  if (static_cast<std::uintmax_t>(info.st_size) > rules.maxBytes) return failWith(EFBIG, tooLong);

  // Read up to one byte past the limit: files whose size says nothing (those of /proc) are
  // held to it too.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(errno, std::string("could not be read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > rules.maxBytes) return failWith(EFBIG, tooLong);
  }
  result.outcome = FileRead::Outcome::read;
  result.bytes = std::move(bytes);
  return result;
}

std::optional<std::string> readFile(const std::filesystem::path& path, const ReadRules& rules) {
  FileRead read = readFileChecked(path, rules);
  if (!read.ok()) return std::nullopt;
  // A member of a local is not moved implicitly on return; without std::move the whole content
  // would be copied.
  return std::move(read.bytes);
}

int removeLeftoverTemporaries(const std::filesystem::path& path, std::chrono::seconds minimumAge) {
  const std::string prefix = "." + path.filename().string() + ".";
  // A bare file name has an empty parent path, which cannot be listed, so the current folder
  // stands in.
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const auto now = std::chrono::system_clock::now();
  std::error_code error;
  // Opening and advancing both report into `error`, and the loop ends at the first failure; a
  // folder that is missing gives 0.
  std::filesystem::directory_iterator entry(folder, error), end;
  int removed = 0;
  for (; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // For "state.json" the prefix ".state.json." has 12 characters, so only names of exactly 18 go
    // on.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    // mkstemp's letters: ASCII letters and digits, whatever the locale.
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
      continue;
    struct stat info {};
    // lstat judges a link itself and not its target, so links are passed over.
    if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
      continue;
    const auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    // A change time in the future gives a negative age, so with a `minimumAge` of zero or more
    // such a file stays.
    if (now - changed < minimumAge) continue;
    if (::unlink(entry->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace ambrix
