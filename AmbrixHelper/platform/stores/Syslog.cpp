/*
 * Sends each line to syslog and, when echo_ is a descriptor, repeats it there with control
 * characters escaped. mutex_ covers the echo loop, so lines from several threads do not mix when a
 * write is split.
 */
#include "AmbrixHelper/platform/stores/Syslog.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ambrix {

Syslog::Syslog() : Syslog("ambrix-helper", ::isatty(STDERR_FILENO) ? STDERR_FILENO : -1) {}

Syslog::Syslog(std::string identity, int echoDescriptor) : identity_(std::move(identity)), echo_(echoDescriptor) {
  ::openlog(identity_.c_str(), LOG_PID, LOG_USER);
}

Syslog::~Syslog() { ::closelog(); }

std::string Syslog::terminalLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  for (char c : line) {
    // Unsigned, because a negative char would pass the test below 0x20 and UTF-8 bytes would be
    // escaped.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

void Syslog::write(std::string_view line) {
  // Never pass the line as the format: it may hold "%" from a device's text.
  ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  if (echo_ < 0) return;
  std::string text = terminalLine(line);
  std::lock_guard lock(mutex_);
  for (std::size_t written = 0; written < text.size();) {
    ssize_t n = ::write(echo_, text.data() + written, text.size() - written);
    // An interrupted write is retried; other failures drop the rest of the echo, as syslog already
    // has the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace ambrix
