#pragma once
// The helper's end of the control link. It listens on a set of local addresses (one TLS
// listener per address, all on one port), keeps one `LinkSession` per connected device, and
// settles the protocol itself: other versions, messages that are not requests, unreadable
// frames, `ping`, silent sessions and recording the device's `hello`. Every other request goes
// to the owner's handler, and its reply goes back with the request's id, in the order the
// handler finishes.
//
// All server state lives on the serial queue "AmbrixLinkServer". `listen`,
// `listeningAddresses`, `portFor`, `sessions` and `stop` run there and wait for it; they must be
// called from outside it. The callbacks run on it, so they must not call those operations; set
// them before the first `listen`.
//
// The sessions' connections (TLS, framing, the JSON coding of messages) run on a few I/O
// threads of the server's own, each connection on one of them (one connection at a time on the
// queue itself); they hand every decoded message, unreadable frame and end of a connection to
// the queue, which decides everything, and the queue hands each reply back to be encoded and
// sent.

#include "link/control/LinkSession.hpp"
#include "link/records/Message.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/pairing/PairingKey.hpp"
#include "link/concurrency/Duration.hpp"
#include "link/concurrency/Handover.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ambrix {

class ListenerSet;

struct LinkServerOptions {
  // The time a device has for its TLS handshake.
  Duration handshakeTimeout = std::chrono::seconds(10);
  // Where the handler's tasks start. It must outlive every task. Without one, the server runs
  // them on a small thread pool of its own, which suits handlers that do not wait on other
  // executors past the server's life.
  std::optional<asio::any_io_executor> handlerExecutor;
  // How many threads carry the sessions' connections; 0 lets the server choose (half the
  // cores, at least 1 and at most 8).
  std::size_t ioThreads = 0;
};

class AmbrixLinkServer {
 public:
  // Answers a request the server does not settle itself. Runs outside the server's queue and
  // may take as long as it needs; several may run at once, also for one session. It should not
  // throw (failures are error replies); if it does, the device gets an `internalError` reply
  // with the exception's text.
  using Handler =
      std::function<asio::awaitable<Reply>(std::shared_ptr<LinkSession> session, Request request)>;

  // `idleTimeout`: a session silent for longer is closed (AmbrixLink::idleTimeout on the link).
  AmbrixLinkServer(PairingKey key, std::uint16_t port, Duration idleTimeout, Handler handler,
                   LinkServerOptions options = {});
  // Stops (without reporting session ends) and waits for the queue to finish.
  ~AmbrixLinkServer();
  AmbrixLinkServer(const AmbrixLinkServer&) = delete;
  AmbrixLinkServer& operator=(const AmbrixLinkServer&) = delete;

  // A device connected and its TLS handshake succeeded.
  std::function<void(std::shared_ptr<LinkSession> session)> onSessionStart;
  // A started session ended: null for an orderly end, otherwise the reason.
  std::function<void(std::shared_ptr<LinkSession> session, std::exception_ptr error)> onSessionEnd;
  // A listener could not be made, or failed later.
  std::function<void(const std::string& address, const NetworkError& error)> onListenerError;

  // Makes the listeners match `addresses`: drops those not listed, makes the missing ones (a
  // failure is reported and retried at the next call), leaves the others alone.
  void listen(const std::vector<std::string>& addresses);
  // The addresses that have a listener, sorted.
  std::vector<std::string> listeningAddresses();
  // The port the listener of `address` is bound to.
  std::optional<std::uint16_t> portFor(const std::string& address);
  // The sessions that have started and not yet ended.
  std::vector<std::shared_ptr<LinkSession>> sessions();
  // Cancels every listener and closes every session; `onSessionEnd` is called for each with
  // no error. A later `listen` starts again.
  void stop();

  EventQueue& queue() { return *queue_; }

 private:
  // Carries handler replies back to the queue while the server lives.
  struct ReplyRelay {
    std::mutex mutex;
    EventQueue* queue = nullptr;
  };

  void accept(std::shared_ptr<Connection> connection);
  void connectionReady(const std::shared_ptr<LinkSession>& session);
  void handleMessage(const std::shared_ptr<LinkSession>& session, const Message& message);
  void answerBadFrame(const std::shared_ptr<LinkSession>& session, std::optional<std::uint32_t> id,
                      const std::exception_ptr& error);
  void reply(const std::shared_ptr<LinkSession>& session, std::uint32_t id, Reply reply);
  // Hands a message to the session's connection to be encoded and sent, unless it has closed.
  static void send(const std::shared_ptr<LinkSession>& session, Message message);
  void runHandler(const std::shared_ptr<LinkSession>& session, std::uint32_t id, Request request);
  // Moves the session's deadline and the session to the end of `idleOrder_`.
  void armIdleTimer(const std::shared_ptr<LinkSession>& session);
  // Sets the idle timer for the first session of `idleOrder_`, if any.
  void waitIdle();
  // Closes the sessions whose deadline passed.
  void closeIdleSessions();
  // The connection ended on its own (the device, the network, a framing failure).
  void sessionClosed(const std::shared_ptr<LinkSession>& session, std::exception_ptr error);
  // The server ends the session: at once for the queue, a moment later on the wire.
  void closeSession(const std::shared_ptr<LinkSession>& session, std::exception_ptr error);
  void endSession(const std::shared_ptr<LinkSession>& session, std::exception_ptr error);
  void closeAll(bool reportEnds);

  const PairingKey key_;
  const std::uint16_t port_;
  const Duration idleTimeout_;
  const Handler handler_;
  const Duration handshakeTimeout_;
  std::unique_ptr<asio::thread_pool> handlerPool_;
  asio::any_io_executor handlerExecutor_;
  std::shared_ptr<ReplyRelay> relay_;

  // The queue's state.
  std::unique_ptr<ListenerSet> listeners_;
  // Accepted, handshake not finished.
  std::unordered_map<Uuid, std::shared_ptr<LinkSession>> pending_;
  std::unordered_map<Uuid, std::shared_ptr<LinkSession>> sessions_;
  std::size_t nextIo_ = 0;
  bool queueCarriesConnection_ = false;
  // The started sessions by idle deadline, earliest first: every session has the same idle
  // timeout, so a message moves its session to the end. One timer waits for the first.
  std::list<LinkSession*> idleOrder_;
  std::unique_ptr<asio::steady_timer> idleTimer_;
  bool idleTimerWaiting_ = false;

  // The connections' threads; they go after the queue (see the destructor).
  std::vector<std::unique_ptr<SerialQueue>> io_;
  // Last, so that it goes first: no handler runs once the rest is being torn down.
  std::unique_ptr<SerialQueue> queue_;
  // What each I/O thread hands the queue (messages, ends, states of its sessions) and what the
  // queue hands each I/O thread (replies, starts, closes), in batches: with many devices busy
  // a post and a wake-up per message would cost more than the message.
  std::vector<std::unique_ptr<Handover>> toQueue_;
  std::vector<std::unique_ptr<Handover>> toIo_;
};

}  // namespace ambrix
