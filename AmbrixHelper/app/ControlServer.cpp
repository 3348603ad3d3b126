/*
 * Accepts local connections on a Unix socket, answers framed requests through the handlers, and
 * pushes state and pairing changes to the interface processes. start() prepares the path and
 * begins accepting; each accepted peer becomes a Connection that reads frames, passes them to
 * answer() and queues the replies. changed() gathers updates into one flush(), which sends an
 * interface only what differs from its last picture. Answers carry the request's id, while pushes
 * carry id 0. Pending callbacks hold the server weakly, so they do not keep it alive.
 */
#include "AmbrixHelper/app/ControlServer.hpp"

#include "AmbrixHelper/interface/control/PeerCheck.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

namespace ambrix {

using control::Message;
namespace type = control::type;

// One peer's socket with its read buffer and its queue of outgoing frames. The server's set and
// the pending callbacks share ownership, so a connection outlives its removal from the set until
// its last callback has run. closing_ means no more requests are read but queued frames still go
// out; closed_ means every later callback returns at once.
class ControlServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::local::stream_protocol::socket socket, std::weak_ptr<ControlServer> server)
      : socket_(std::move(socket)), server_(std::move(server)) {}

  // Kept apart from the constructor because read() uses shared_from_this(), which works only once
  // a shared_ptr owns the object.
  void startReading() { read(); }

  void send(const Message& message) {
    if (closed_) return;
    auto frame = control::encodeFrame(message);
    // Counts the frame being written as well as those waiting. A peer that stops reading thus
    // reaches the limit and is cut off instead of filling memory.
    queuedBytes_ += frame.size();
    if (queuedBytes_ > maxQueuedBytes) {
      close();
      return;
    }
    queue_.push_back(std::move(frame));
    // A size of 1 means that no write was under way, so one starts now. With 2 or more, the
    // running write's callback takes the next frame, which keeps frames whole and in order.
    if (queue_.size() == 1) writeNext();
  }

  // Sends what is queued, then closes.
  void closeAfterSending() {
    closing_ = true;
    if (queue_.empty()) close();
  }

  void close() {
    // close() can be reached from reading, sending and the server's stop(), so repeat calls must
    // do nothing.
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    // Takes the connection out of the server's set. During the server's destruction the lock fails
    // and the step is skipped.
    if (auto server = server_.lock()) server->dropped(shared_from_this());
  }

  // Set by the hello request; only interfaces receive pushes and count in interfaceCount().
  bool isInterface = false;
  // The texts last pushed to this peer; flush() compares with them to leave out what has not
  // changed.
  std::string lastState;
  std::string lastPairing;

 private:
  void read() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](std::error_code error, std::size_t n) {
      if (self->closed_) return;
      if (error) {
        self->close();
        return;
      }
      self->reader_.append(std::span(self->buffer_.data(), n));
      self->handleFrames();
      if (!self->closed_ && !self->closing_) self->read();
    });
  }

  void handleFrames() {
    // One read can bring several frames or only part of one, so this runs until the reader has no
    // whole frame left.
    while (!closed_ && !closing_) {
      std::optional<std::string> body;
      try {
        body = reader_.next();
      } catch (const control::ControlError& error) {
        // After a framing error the start of the next frame is unknown, so the connection has to
        // end. The id is 0 because no request could be read.
        send(control::errorMessage(0, error.what()));
        closeAfterSending();
        return;
      }
      if (!body) return;
      auto server = server_.lock();
      if (!server) return close();
      Message request;
      try {
        request = control::decodeBody(*body);
      } catch (const control::ControlError& error) {
        // Here the frame's bounds were sound and only its content was bad, so the next frame can
        // still be read.
        send(control::errorMessage(0, error.what()));
        continue;
      }
      // The answer is queued before the greeting, so an interface sees its welcome ahead of the
      // first pushes. greeted_ keeps a second hello from repeating the greeting.
      send(server->answer(*this, request));
      if (isInterface && !greeted_) {
        greeted_ = true;
        server->greetInterface(*this);
      }
    }
  }

  void writeNext() {
    // The frame stays at the front until the write is done, because asio reads straight from it.
    // Adding to the back of a deque does not move it.
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = shared_from_this()](std::error_code error, std::size_t) {
                        if (self->closed_) return;
                        if (error) return self->close();
                        self->queuedBytes_ -= self->queue_.front().size();
                        self->queue_.pop_front();
                        if (!self->queue_.empty()) self->writeNext();
                        else if (self->closing_) self->close();
                      });
  }

  asio::local::stream_protocol::socket socket_;
  std::weak_ptr<ControlServer> server_;
  std::array<std::uint8_t, 8192> buffer_{};
  control::FrameReader reader_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t queuedBytes_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  bool greeted_ = false;
};

namespace {

[[noreturn]] void fail(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// The socket's folder: $XDG_RUNTIME_DIR is the user's already; the fallback in the temporary
// folder is made here, owner-only, and must not be anyone else's.
void prepareFolder(const std::filesystem::path& folder) {
  // A folder that already exists is fine at this point; the checks below decide whether it can be
  // used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "mkdir " + folder.string());
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) fail(errno, "stat " + folder.string());
  // Any right for group or others is refused: mode 0700 masked with 0077 gives 0 and passes, while
  // 0750 gives 0050 and fails. A symbolic link fails too, since lstat reports the link itself.
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 0077) != 0)
    fail(EPERM, folder.string() + " is not this user's private folder");
}

void removeStaleSocket(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    fail(errno, "stat " + path.string());
  }
  // Anything but this user's own socket is left in place and reported, so no ordinary file is
  // deleted by mistake.
  if (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid())
    fail(EEXIST, path.string() + " exists and is not this user's control socket");
  // A socket nobody answers on is left over from a crash; one that answers is in use.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A successful connect proves that someone is listening.
    const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (answered) fail(EADDRINUSE, "another helper answers at " + path.string());
  }
  // The old file has to go, because bind() fails while the path exists.
  if (::unlink(path.c_str()) != 0) fail(errno, "remove " + path.string());
}

}  // namespace

ControlServer::ControlServer(asio::any_io_executor loop, std::filesystem::path path, Handlers handlers,
                             std::shared_ptr<SystemLog> log)
    : loop_(loop), path_(std::move(path)), handlers_(std::move(handlers)), log_(std::move(log)), acceptor_(loop) {}

std::shared_ptr<ControlServer> ControlServer::start(asio::any_io_executor loop, const std::filesystem::path& path,
                                                    Handlers handlers, std::shared_ptr<SystemLog> log) {
  const auto folder = path.parent_path();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || folder != std::filesystem::path(runtime)) prepareFolder(folder);
  removeStaleSocket(path);
  // accept() below uses weak_from_this(), so a shared_ptr must own the server before it is called;
  // the constructor could not do it.
  std::shared_ptr<ControlServer> server(new ControlServer(loop, path, std::move(handlers), std::move(log)));
  asio::local::stream_protocol::endpoint endpoint(path.string());
  server->acceptor_.open(endpoint.protocol());
  server->acceptor_.bind(endpoint);
  // The folder is private already; the socket is owner-only too.
  if (::chmod(path.c_str(), 0600) != 0) {
    // Saved first, because unlink() may overwrite errno.
    const int code = errno;
    ::unlink(path.c_str());
    fail(code, "chmod " + path.string());
  }
  // Peers cannot connect before this call, so the file mode is already set when the first one
  // arrives.
  server->acceptor_.listen();
  server->accept();
  return server;
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  // The destructor calls stop() too, so a second call must not remove a socket file that another
  // server may have made since.
  if (stopped_) return;
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  // Moved out first, because close() calls dropped(), which erases from connections_ and would
  // disturb the loop.
  auto open = std::move(connections_);
  for (const auto& connection : open) connection->close();
  ::unlink(path_.c_str());
}

void ControlServer::accept() {
  acceptor_.async_accept([weak = weak_from_this()](std::error_code error, asio::local::stream_protocol::socket socket) {
    auto self = weak.lock();
    // Closing the acceptor completes the pending accept with an error; this check then ends the
    // chain instead of accepting again.
    if (!self || self->stopped_) return;
    if (!error) {
      const auto peer = control::peerUID(socket.native_handle());
      // A refused socket is not moved anywhere, so it closes when the callback's parameter is
      // destroyed.
      if (!control::peerAllowed(peer, geteuid())) {
        if (self->log_)
          self->log_->write("Ambrix Helper: refused a control connection from user " +
                            (peer ? std::to_string(*peer) : std::string("unknown")));
      } else if (self->connections_.size() >= maxConnections) {
        if (self->log_) self->log_->write("Ambrix Helper: refused a control connection: too many open");
      } else {
        auto connection = std::make_shared<Connection>(std::move(socket), weak);
        self->connections_.insert(connection);
        connection->startReading();
      }
    }
    // A failed accept (out of descriptors) is not fatal; the next one may work.
    self->accept();
  });
}

void ControlServer::dropped(const std::shared_ptr<Connection>& connection) { connections_.erase(connection); }

std::size_t ControlServer::interfaceCount() const {
  std::size_t count = 0;
  for (const auto& connection : connections_) count += connection->isInterface ? 1 : 0;
  return count;
}

// Turns one request into exactly one answer. Whatever is thrown, here or in a handler, becomes an
// error message with the request's id, so the waiting client is released with a reason.
Message ControlServer::answer(Connection& connection, const Message& request) {
  try {
    // Id 0 marks pushes, so an answer with that id could not be told apart from one. Only hello is
    // exempt.
    if (request.id <= 0 && request.type != type::hello)
      throw control::ControlError("A request needs an id above 0.");
    if (request.type == type::hello) {
      auto role = request.body.find("role");
      if (role == request.body.end() || !role->is_string() ||
          (*role != "interface" && *role != "command"))
        throw control::ControlError("The role must be \"interface\" or \"command\".");
      // Set before interfaceCount() runs below, so an interface counts itself: the first one is
      // told 1, and a command that connects after it is told 1 as well.
      connection.isInterface = *role == "interface";
      return {type::welcome, request.id,
              {{"version", control::protocolVersion}, {"pid", ::getpid()}, {"interfaces", interfaceCount()}}};
    }
    if (request.type == type::status) return {type::state, request.id, control::encodeState(handlers_.state())};
    if (request.type == type::pairing) return {type::pairing, request.id, control::encodePairing(handlers_.pairing())};
    if (request.type == type::showKey) return {type::key, request.id, {{"text", handlers_.keyText()}}};
    if (request.type == type::action) {
      auto name = request.body.find("name");
      auto action = name != request.body.end() && name->is_string()
                        ? control::actionNamed(name->get<std::string>())
                        : std::nullopt;
      if (!action) throw control::ControlError("Unknown action.");
      bool enabled = false;
      // The only action that takes a value; the others pass false to the handler.
      if (*action == control::Action::setStartsAtLogin) {
        auto value = request.body.find("enabled");
        if (value == request.body.end() || !value->is_boolean())
          throw control::ControlError("setStartsAtLogin needs \"enabled\": true or false.");
        enabled = value->get<bool>();
      }
      handlers_.act(*action, enabled);
      return {type::done, request.id, nlohmann::json::object()};
    }
    if (request.type == type::show) {
      auto name = request.body.find("window");
      auto window = name != request.body.end() && name->is_string()
                        ? control::windowNamed(name->get<std::string>())
                        : std::nullopt;
      if (!window) throw control::ControlError("Unknown window.");
      // With no interface connected this is false, and open() keeps the window for the next one
      // that arrives.
      const bool shown = open(*window);
      return {type::done, request.id, {{"shown", shown}}};
    }
    throw control::ControlError("Unknown message type “" + request.type + "”.");
  } catch (const std::exception& error) {
    return control::errorMessage(request.id, error.what());
  }
}

void ControlServer::greetInterface(Connection& connection) {
  // A new interface starts from the whole picture, and opens what was asked for before it came.
  connection.lastState = control::encodeState(handlers_.state()).dump();
  connection.lastPairing = control::encodePairing(handlers_.pairing()).dump();
  // Sent from the recorded text, so the next flush() compares with exactly what this interface
  // received.
  connection.send({type::state, 0, nlohmann::json::parse(connection.lastState)});
  connection.send({type::pairing, 0, nlohmann::json::parse(connection.lastPairing)});
  // Goes to the first interface that arrives and is then forgotten, so later ones do not open it
  // again.
  if (pendingOpen_) {
    connection.send({type::open, 0, {{"window", control::windowName(*pendingOpen_)}}});
    pendingOpen_.reset();
  }
}

void ControlServer::changed() {
  // Several changes before the loop gets round to the flush produce one push, with the state as it
  // is by then.
  if (flushPending_ || stopped_) return;
  flushPending_ = true;
  asio::post(loop_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

void ControlServer::flush() {
  // Cleared before the handlers are read, so a change reported during the flush schedules another
  // one.
  flushPending_ = false;
  // Without an interface nothing needs encoding, as a new one gets the whole picture when it is
  // greeted.
  if (stopped_ || interfaceCount() == 0) return;
  const auto state = control::encodeState(handlers_.state());
  const auto pairing = control::encodePairing(handlers_.pairing());
  const std::string stateText = state.dump(), pairingText = pairing.dump();
  auto open = connections_;  // a failed send drops the connection from the set
  for (const auto& connection : open) {
    if (!connection->isInterface) continue;
    // State and pairing are compared separately, so a change in one does not resend the other.
    if (connection->lastState != stateText) {
      connection->lastState = stateText;
      connection->send({type::state, 0, state});
    }
    if (connection->lastPairing != pairingText) {
      connection->lastPairing = pairingText;
      connection->send({type::pairing, 0, pairing});
    }
  }
}

bool ControlServer::open(control::Window window) {
  bool sent = false;
  // A copy, since send() may close a connection and so remove it from connections_ during the
  // loop.
  auto open = connections_;
  for (const auto& connection : open) {
    if (!connection->isInterface) continue;
    connection->send({type::open, 0, {{"window", control::windowName(window)}}});
    sent = true;
  }
  // Only one window is remembered; a later request replaces an earlier one.
  if (!sent) pendingOpen_ = window;
  return sent;
}

}  // namespace ambrix
