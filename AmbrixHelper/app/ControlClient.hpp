#pragma once
// A blocking client of the running helper's control socket, for the terminal commands and
// tests. It connects only to a socket that belongs to this user and whose listener runs as
// this user, so another user cannot pose as the helper.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "AmbrixHelper/interface/control/ControlMessage.hpp"

namespace ambrix {

class ControlClient {
 public:
  // Connects and says hello as a command; none when no helper answers at `path` (no socket,
  // nobody listening, or not this user's).
  static std::optional<ControlClient> connect(const std::filesystem::path& path,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&& other) noexcept;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  ~ControlClient();

  // Sends a request and waits for its answer, skipping pushed messages. An "error" answer
  // throws control::ControlError with its text; a lost connection or a timeout throws
  // std::runtime_error.
  control::Message request(const std::string& type, nlohmann::json body = nlohmann::json::object());

  // The helper's process ID, from its welcome.
  long helperPID() const { return helperPID_; }
  // How many interface processes were connected when this client said hello.
  int interfaces() const { return interfaces_; }

 private:
  ControlClient(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  control::Message receive();

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::int64_t nextID_ = 1;
  control::FrameReader reader_;
  long helperPID_ = 0;
  int interfaces_ = 0;
};

}  // namespace ambrix
