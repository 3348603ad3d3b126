/*
 * Sends each request as one frame, then polls and reads until a message with the same id comes
 * back. connect() is the way in: it checks the socket file, connects, checks the listener's user
 * and exchanges hello and welcome before it hands out a client. The descriptor has one owner at a
 * time, and -1 marks a client that has been moved from.
 */
#include "AmbrixHelper/app/ControlClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "AmbrixHelper/interface/control/PeerCheck.hpp"

namespace ambrix {

std::optional<ControlClient> ControlClient::connect(const std::filesystem::path& path,
                                                    std::chrono::milliseconds timeout) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link at the path is turned down even when it leads
  // to a socket.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != geteuid())
    return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path has a fixed size and must also hold the closing zero, so a path that exactly fills it
  // is refused too.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !control::peerAllowed(control::peerUID(fd), geteuid())) {
    ::close(fd);
    return std::nullopt;
  }
  // From here the client owns the descriptor, and its destructor closes it on an early return.
  ControlClient client(fd, timeout);
  try {
    auto welcome = client.request(control::type::hello, {{"role", "command"}});
    // Both fields may be missing or of another type; the numbers then stay 0.
    if (auto pid = welcome.body.find("pid"); pid != welcome.body.end() && pid->is_number_integer())
      client.helperPID_ = pid->get<long>();
    if (auto count = welcome.body.find("interfaces"); count != welcome.body.end() && count->is_number_integer())
      client.interfaces_ = count->get<int>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return client;
}

ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      nextID_(other.nextID_),
      reader_(std::move(other.reader_)),
      helperPID_(other.helperPID_),
      interfaces_(other.interfaces_) {}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
  // Without this check, assigning a client to itself would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    nextID_ = other.nextID_;
    reader_ = std::move(other.reader_);
    helperPID_ = other.helperPID_;
    interfaces_ = other.interfaces_;
  }
  return *this;
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

control::Message ControlClient::request(const std::string& type, nlohmann::json body) {
  const std::int64_t id = nextID_++;
  const auto frame = control::encodeFrame({type, id, std::move(body)});
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // send() may take only part of the frame, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a lost peer into an error here instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the helper closed the connection");
    }
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    auto message = receive();
    if (message.id != id) continue;  // a push, or the answer to nothing of ours
    if (message.type == control::type::error) {
      auto text = message.body.find("message");
      throw control::ControlError(text != message.body.end() && text->is_string() ? text->get<std::string>()
                                                                                   : "The helper refused.");
    }
    return message;
  }
}

control::Message ControlClient::receive() {
  // Fixed once per message, so bytes that trickle in do not extend it. A skipped message does:
  // request() calls again and gets a fresh deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    // Looks at the buffered bytes first, since one recv() can bring several frames and polling
    // would then wait for data that is already here.
    if (auto body = reader_.next()) return control::decodeBody(*body);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the helper did not answer in time");
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    std::uint8_t buffer[8192];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the other end has closed the connection.
    if (n <= 0) throw std::runtime_error("the helper closed the connection");
    reader_.append(std::span(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace ambrix
