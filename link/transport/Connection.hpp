#pragma once
// One TLS-over-TCP stream connection of either link: outgoing (a client's connection to a host
// and port) or incoming (handed out by a `Listener`). It becomes ready only after a TLS 1.2
// handshake in which both ends proved the same pre-shared key.
//
// Use: make it, set its state handler, `start` it on a queue. Every handler and completion
// then runs on that queue, one at a time. `send`, `receive`, `cancel` and `remoteEndpoint` may
// be called from any thread; they are carried out on the queue.
//
// States: setup → preparing → ready → (failed | cancelled). A connection that cannot be
// established (refused, unreachable, timed out, TLS handshake failed, an accepted handshake
// given up to make room for newer ones) goes to failed with the error; it never retries.
// `cancel()` leads to cancelled, also after failed; once cancelled no completion of an
// unfinished send or receive is delivered. The state handler is told each state once, in order.
//
// Time limits (LinkParameters.hpp): an outgoing connection fails with std::errc::timed_out when
// the name lookup and TCP connect take longer than `connectTimeout`; its TLS handshake is left
// to the caller's own limit. An accepted one fails so when its peer's handshake takes longer
// than `handshakeTimeout`. An accepted connection makes its TLS session only once the peer's
// first bytes arrive.
//
// Dropping the last reference to a connection cancels it without calling its handlers.

#include "link/transport/LinkParameters.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ambrix {

class ConnectionImpl;
class TlsContext;

// The TLS settings of outgoing connections for one set of parameters, made once and shared by
// the connections a client makes one after another: making them costs a good part of a
// handshake. It holds the pre-shared key as long as it lives.
class ClientTls {
 public:
  explicit ClientTls(const LinkParameters& parameters);

 private:
  friend class Connection;
  std::shared_ptr<TlsContext> context_;
};

class Connection {
 public:
  enum class State { setup, preparing, ready, failed, cancelled };
  // The error is set for failed, empty otherwise.
  using StateHandler = std::function<void(State state, std::error_code error)>;
  // bytes: what was read, or none when nothing was; isComplete: the peer ended its side of
  // the stream; error: a network or TLS failure.
  using ReceiveCompletion = std::function<void(std::optional<std::vector<std::uint8_t>> bytes,
                                               bool isComplete, std::error_code error)>;
  using SendCompletion = std::function<void(std::error_code error)>;

  // An outgoing connection to `host` (a name or address text) and `port`; nothing happens
  // until `start`.
  static std::shared_ptr<Connection> create(std::string host, std::uint16_t port,
                                            const LinkParameters& parameters);
  // The same, on TLS settings made earlier from the same `parameters`.
  static std::shared_ptr<Connection> create(std::string host, std::uint16_t port,
                                            const LinkParameters& parameters, const ClientTls& tls);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Replaces the state handler; an empty function removes it. Set it before `start`.
  void setStateHandler(StateHandler handler);
  // Starts connecting (outgoing) or the TLS handshake (incoming) on `queue`. The queue must
  // outlive the connection: drop the last reference before the queue goes. Calling it again
  // does nothing.
  void start(EventQueue& queue);
  void cancel();

  State state() const;
  // "host:port" of the peer ("[::1]:5960" for IPv6); for an outgoing connection before it
  // connected, the host and port it was made for.
  std::string remoteEndpoint() const;

  // Reads exactly `length` bytes (length > 0). Completes with them; or with the bytes read so
  // far (none when none) and isComplete when the peer ended the stream first; or with the
  // error. Receives complete in the order they were asked for.
  void receive(std::size_t length, ReceiveCompletion completion);
  // Sends `bytes` whole. Sends go out in the order they were asked for; the completion (which
  // may be empty) reports the outcome.
  void send(std::vector<std::uint8_t> bytes, SendCompletion completion = {});

  // Sets or clears the mark of the traffic; takes effect at once when connected.
  void setServiceClass(ServiceClass serviceClass);

  // For a thread that waits for what the peer sends next (a caller blocked on its reply) and
  // would rather read it itself than be woken by the queue's thread once that has read it.
  // Only from work of the connection's queue (for a caller, `EventQueue::runHereIfIdle`).
  //   fd = lendReads();         // ready, its receives waiting for bytes not there yet: the
  //                             // socket to wait on outside the queue (it may be closed
  //                             // meanwhile, which also ends such a wait); -1 otherwise
  //   ... poll(fd) ...; readNow();   // as often as needed
  //   returnReads(done);        // once for each lend that did not return -1
  // While lent, the queue does not read the socket itself; whoever borrowed it must read.
  int lendReads();
  // Reads what has arrived and serves the waiting receives with it. True when it left the
  // socket empty again with receives waiting (worth waiting on once more).
  bool readNow();
  // `done`: the borrower has what it waited for, and more borrowing may follow soon, so the
  // socket may stay out of the reactor a moment; otherwise (a borrower that stops reading while
  // it still waits) the queue takes the reading up at once.
  void returnReads(bool done);

 private:
  friend class ConnectionImpl;
  explicit Connection(std::shared_ptr<ConnectionImpl> impl);
  std::shared_ptr<ConnectionImpl> impl_;
};

}  // namespace ambrix
