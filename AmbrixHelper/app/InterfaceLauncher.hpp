#pragma once
// Runs the interface process (ambrix-helper-ui) beside the helper: starts it, notices when it
// ends, logs how, and starts it again after a back-off that doubles up to a minute (and starts
// over once a run lasted a minute); once at its longest, the tries are no longer logged one by
// one. The interface holds no state of its own, so a new one
// simply connects and is sent the whole picture.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/platform/SystemLog.hpp"

namespace ambrix {

class InterfaceLauncher : public std::enable_shared_from_this<InterfaceLauncher> {
 public:
  struct Options {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds longestDelay{60000};
    // A run this long counts as healthy: the next restart waits the first delay again.
    std::chrono::milliseconds healthyRun{60000};
  };

  static std::shared_ptr<InterfaceLauncher> make(asio::any_io_executor loop, Options options,
                                                 std::shared_ptr<SystemLog> log);
  ~InterfaceLauncher();

  // Starts the process (a failure to start is logged and retried like an exit).
  void start();
  // Ends the process (SIGTERM, then SIGKILL after a second) and starts no other.
  void stop();

  std::optional<pid_t> pid() const { return pid_; }
  int starts() const { return starts_; }
  std::chrono::milliseconds nextDelay() const { return delay_; }

  // Whether this process can show windows: an X11 or Wayland display is named.
  static bool displayPresent();

 private:
  InterfaceLauncher(asio::any_io_executor loop, Options options, std::shared_ptr<SystemLog> log);
  void spawn();
  void watch();
  void ended(int status);
  void scheduleRestart();

  asio::any_io_executor loop_;
  Options options_;
  std::shared_ptr<SystemLog> log_;
  std::optional<pid_t> pid_;
  std::unique_ptr<asio::posix::stream_descriptor> exitWatch_;
  asio::steady_timer restartTimer_;
  std::chrono::steady_clock::time_point startedAt_{};
  std::chrono::milliseconds delay_;
  int starts_ = 0;
  bool stopped_ = false;
  bool quiet_ = false;
};

}  // namespace ambrix
