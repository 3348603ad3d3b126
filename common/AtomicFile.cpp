#include "common/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ambrix {
namespace {

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), step + " " + path.string());
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) fail("could not create a temporary file for", path);
  auto cleanUp = [&] {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
  };
  if (::fchmod(fd, mode) != 0) {
    cleanUp();
    fail("could not set the mode of", path);
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      cleanUp();
      fail("could not write", path);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    cleanUp();
    fail("could not flush", path);
  }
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

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

}  // namespace ambrix
