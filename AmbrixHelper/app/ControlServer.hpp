#pragma once
// The running helper's control socket: a UNIX socket beside the instance lock (mode 0600) that
// the interface process and the terminal commands connect to. Only the helper's own user gets
// in (the peer's credentials are checked on every connection). Interface connections are sent
// the state and the pairing info whenever they change and are asked to open windows; any
// connection can ask for the state, the pairing info or the key and run the interface's
// actions. Everything runs on the main loop, so the handlers may call into the model directly.
// A malformed message is answered with "error" and the connection stays usable; a stream that
// can no longer be cut into frames is closed.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "AmbrixHelper/interface/control/ControlMessage.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"

namespace ambrix {

class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  struct Handlers {
    std::function<control::InterfaceState()> state;
    std::function<PairingInfo()> pairing;
    std::function<std::string()> keyText;
    // Runs an action; `enabled` only matters for setStartsAtLogin. A thrown exception's text is
    // the error reply.
    std::function<void(control::Action action, bool enabled)> act;
  };

  // At most this many connections at once; more are refused.
  static constexpr std::size_t maxConnections = 32;
  // A connection that leaves this much unread is closed rather than buffered without end.
  static constexpr std::size_t maxQueuedBytes = 8u << 20;

  // Binds `path` and starts accepting. A stale socket file of this user is replaced; anything
  // else at the path (another user's file, not a socket) throws std::system_error, as does a
  // folder that is not this user's.
  static std::shared_ptr<ControlServer> start(asio::any_io_executor loop, const std::filesystem::path& path,
                                              Handlers handlers, std::shared_ptr<SystemLog> log);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Closes every connection and removes the socket file. Later calls do nothing.
  void stop();

  // Something the interface shows may have changed: once the loop is free, every interface
  // connection gets what differs from what it was last sent (several changes in one turn of
  // the loop make one push).
  void changed();
  // Asks every interface connection to open `window`. With none connected the request waits
  // for the next interface to say hello; false then.
  bool open(control::Window window);
  std::size_t interfaceCount() const;
  const std::filesystem::path& path() const { return path_; }

  class Connection;

 private:
  ControlServer(asio::any_io_executor loop, std::filesystem::path path, Handlers handlers,
                std::shared_ptr<SystemLog> log);
  void accept();
  void flush();
  void dropped(const std::shared_ptr<Connection>& connection);
  control::Message answer(Connection& connection, const control::Message& request);
  void greetInterface(Connection& connection);

  asio::any_io_executor loop_;
  std::filesystem::path path_;
  Handlers handlers_;
  std::shared_ptr<SystemLog> log_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::optional<control::Window> pendingOpen_;
  bool flushPending_ = false;
  bool stopped_ = false;
};

}  // namespace ambrix
