#pragma once
// The system log through syslog(3), under the identity "ambrix-helper"; each line is also
// written to standard error while that is a terminal, so someone running the helper by hand
// sees it. On the terminal, control characters in a line are shown escaped (\x1b), so text
// that came from a device cannot drive the terminal.

#include <mutex>
#include <string>
#include <string_view>

#include "AmbrixHelper/platform/SystemLog.hpp"

namespace ambrix {

class Syslog final : public SystemLog {
 public:
  // Echoes to standard error when it is a terminal.
  Syslog();
  // Echoes to `echoDescriptor` (-1: nowhere); for tests.
  Syslog(std::string identity, int echoDescriptor);
  ~Syslog() override;
  Syslog(const Syslog&) = delete;
  Syslog& operator=(const Syslog&) = delete;

  void write(std::string_view line) override;

  // The line as it is echoed: control characters (other than tab) escaped, one newline added.
  static std::string terminalLine(std::string_view line);

 private:
  std::string identity_;  // syslog keeps a pointer to it
  int echo_;
  std::mutex mutex_;
};

}  // namespace ambrix
