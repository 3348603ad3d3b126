#pragma once
// A TLS listener of either link: accepts TCP connections on one local address and port and hands
// each one out as an incoming `Connection` that has not started yet (its owner sets its state
// handler and starts it, which runs the TLS handshake).
//
// Use: make it from parameters with `requiredLocalHost`/`requiredLocalPort` set, set its
// handlers, `start` it on a queue. Every handler runs on that queue. States: setup → ready →
// (failed | cancelled); a listener that cannot bind (address in use, address not on this
// machine) goes to failed with the error, as does one whose socket fails later. `cancel` may
// be called from any thread.
//
// At most `maxPendingHandshakes` of its connections (`maxPendingHandshakesPerAddress` from one
// source address) are in their TLS handshake at once; a newer one past a cap gives up the
// oldest (LinkParameters.hpp).

#include "link/transport/Connection.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

namespace ambrix {

class ListenerImpl;

class Listener {
 public:
  enum class State { setup, ready, failed, cancelled };
  using StateHandler = std::function<void(State state, std::error_code error)>;
  using NewConnectionHandler = std::function<void(std::shared_ptr<Connection> connection)>;

  // Throws NetworkError (std::errc::invalid_argument) when `requiredLocalHost` is not an IPv4
  // or IPv6 address text.
  static std::shared_ptr<Listener> create(const LinkParameters& parameters);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  void setStateHandler(StateHandler handler);
  void setNewConnectionHandler(NewConnectionHandler handler);
  // Binds and starts accepting on `queue`, which must outlive the listener; dropping the last
  // reference cancels it without calling its handlers. The bind happens before `start`
  // returns, so `port()` is known at once when it succeeded; the ready or failed state is
  // reported on the queue.
  void start(EventQueue& queue);
  void cancel();

  State state() const;
  // The error of the failed state; empty otherwise. Set before `start` returns when the bind
  // failed.
  std::error_code error() const;
  // The port the listener is bound to; none before a successful start and after cancel.
  std::optional<std::uint16_t> port() const;

 private:
  explicit Listener(std::shared_ptr<ListenerImpl> impl);
  std::shared_ptr<ListenerImpl> impl_;
};

}  // namespace ambrix
