#include "link/control/AmbrixLinkServer.hpp"

#include "link/records/AmbrixLink.hpp"
#include "link/records/LinkError.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/ListenerSet.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <thread>

namespace ambrix {
namespace {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string versionText() {
  return "This Ambrix Helper speaks version " + std::to_string(AmbrixLink::protocolVersion) +
         "; update the helper or the app.";
}

// The task of one request. It holds its own copy of the handler, so that a task still running
// when the server goes keeps what the handler refers to.
asio::awaitable<Reply> callHandler(AmbrixLinkServer::Handler handler,
                                   std::shared_ptr<LinkSession> session, Request request) {
  co_return co_await handler(std::move(session), std::move(request));
}

}  // namespace

AmbrixLinkServer::AmbrixLinkServer(PairingKey key, std::uint16_t port, Duration idleTimeout,
                                   Handler handler, LinkServerOptions options)
    : key_(key),
      port_(port),
      idleTimeout_(idleTimeout),
      handler_(std::move(handler)),
      handshakeTimeout_(options.handshakeTimeout),
      relay_(std::make_shared<ReplyRelay>()),
      queue_(std::make_unique<SerialQueue>("AmbrixLinkServer")) {
  if (options.handlerExecutor) {
    handlerExecutor_ = *options.handlerExecutor;
  } else {
    handlerPool_ = std::make_unique<asio::thread_pool>(2);
    handlerExecutor_ = handlerPool_->get_executor();
  }
  relay_->queue = queue_.get();
  std::size_t ioThreads = options.ioThreads;
  // Half the cores, up to 8: with many devices busy at once the TLS, framing and coding of
  // their messages keeps every I/O thread busy, and an idle one costs only its stack.
  if (ioThreads == 0) ioThreads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  for (std::size_t i = 0; i < ioThreads; ++i) {
    io_.push_back(std::make_unique<SerialQueue>("AmbrixLinkIO"));
    toQueue_.push_back(std::make_unique<Handover>(*queue_));
    toIo_.push_back(std::make_unique<Handover>(*io_.back()));
  }
  auto parameters = linkParameters(key_);
  parameters.requiredLocalPort = port_;
  parameters.handshakeTimeout = handshakeTimeout_;
  // The set's handlers run on the queue, which goes before the rest of the server does.
  listeners_ = std::make_unique<ListenerSet>(
      *queue_, std::move(parameters),
      [this](std::shared_ptr<Connection> connection) { accept(std::move(connection)); },
      [this](const std::string& address, const NetworkError& error) {
        if (onListenerError) onListenerError(address, error);
      });
}

AmbrixLinkServer::~AmbrixLinkServer() {
  queue_->sync([this] {
    onSessionStart = nullptr;
    onSessionEnd = nullptr;
    onListenerError = nullptr;
    closeAll(false);
    listeners_.reset();
    idleTimer_.reset();
  });
  // Let the closes handed to the connections' threads run (the second pass on the queue runs
  // those of the connection it carries): then every connection is cancelled, holds nothing of
  // its thread's, and reports nothing more to the queue.
  queue_->sync([] {});
  for (auto& io : io_) io->sync([] {});
  {
    std::lock_guard lock(relay_->mutex);
    relay_->queue = nullptr;
  }
  // Jobs still queued may hold the last reference to a session; dropping one cancels its
  // connection on its I/O thread, which must still be there.
  queue_.reset();
  if (handlerPool_) handlerPool_->join();
  io_.clear();
}

// ---- listeners ----

void AmbrixLinkServer::listen(const std::vector<std::string>& addresses) {
  queue_->sync([&] { listeners_->listen(addresses); });
}

std::vector<std::string> AmbrixLinkServer::listeningAddresses() {
  return queue_->sync([this] { return listeners_->addresses(); });
}

std::optional<std::uint16_t> AmbrixLinkServer::portFor(const std::string& address) {
  return queue_->sync([&] { return listeners_->portFor(address); });
}

std::vector<std::shared_ptr<LinkSession>> AmbrixLinkServer::sessions() {
  return queue_->sync([this] {
    std::vector<std::shared_ptr<LinkSession>> list;
    for (const auto& [id, session] : sessions_) list.push_back(session);
    return list;
  });
}

void AmbrixLinkServer::stop() {
  queue_->sync([this] { closeAll(true); });
}

void AmbrixLinkServer::closeAll(bool reportEnds) {
  listeners_->clear();
  // Handshakes still running would otherwise start sessions after the stop; they end unreported,
  // as they never started.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, session] : pending) closeSession(session, nullptr);
  auto started = sessions_;
  if (!reportEnds) sessions_.clear();
  for (auto& [id, session] : started) closeSession(session, nullptr);
}

// ---- sessions ----

void AmbrixLinkServer::accept(std::shared_ptr<Connection> connection) {
  // One connection at a time runs on the queue itself: a lone device (the usual case) then has
  // no thread hand-over on the way of each request and reply. The others spread over the I/O
  // threads.
  const bool onQueue = !queueCarriesConnection_;
  const std::size_t ioIndex = onQueue ? 0 : nextIo_++ % io_.size();
  EventQueue& io = onQueue ? static_cast<EventQueue&>(*queue_) : *io_[ioIndex];
  Handover* toQueue = toQueue_[ioIndex].get();
  auto framed = FramedConnection::create(connection, io);
  auto session = std::make_shared<LinkSession>(Uuid::random(), connection->remoteEndpoint(), framed);
  session->onServerQueue_ = onQueue;
  session->toIo_ = onQueue ? nullptr : toIo_[ioIndex].get();
  queueCarriesConnection_ = queueCarriesConnection_ || onQueue;
  pending_[session->id()] = session;

  // These run on the connection's thread. On the queue's own connection they act at once; the
  // others hand over to the queue, which outlives every connection (see the destructor). Each
  // keeps no more than the server and the session's weak reference, which an idle session pays
  // for as long as it lives.
  std::weak_ptr<LinkSession> weak = session;
  if (onQueue) {
    framed->onMessage = [this, weak](Message message) {
      if (auto session = weak.lock()) handleMessage(session, message);
    };
    // Like a message, so that the answers leave in the order the frames came.
    framed->onBadFrame = [this, weak](std::optional<std::uint32_t> id, std::exception_ptr error) {
      if (auto session = weak.lock()) answerBadFrame(session, id, error);
    };
    // At once, so that the queue is free for the next connection accepted (a device that
    // reconnects at once) rather than after it.
    framed->onClose = [this, weak](std::exception_ptr error) {
      if (auto session = weak.lock()) sessionClosed(session, error);
    };
  } else {
    framed->onMessage = [this, weak, toQueue](Message message) {
      toQueue->add([this, weak, message = std::move(message)] {
        if (auto session = weak.lock()) handleMessage(session, message);
      });
    };
    framed->onBadFrame = [this, weak, toQueue](std::optional<std::uint32_t> id,
                                               std::exception_ptr error) {
      toQueue->add([this, weak, id, error] {
        if (auto session = weak.lock()) answerBadFrame(session, id, error);
      });
    };
    framed->onClose = [this, weak, toQueue](std::exception_ptr error) {
      toQueue->add([this, weak, error] {
        if (auto session = weak.lock()) sessionClosed(session, error);
      });
    };
  }
  connection->setStateHandler([this, weak, toQueue](Connection::State state,
                                                    std::error_code error) {
    // A session the server let go of has nothing left to close or start.
    auto session = weak.lock();
    if (!session) return;
    switch (state) {
      case Connection::State::failed:
        session->connection_->close(std::make_exception_ptr(NetworkError(error)));
        break;
      case Connection::State::cancelled:
        session->connection_->close();
        break;
      case Connection::State::ready:
        // States are reported from a job of their own, so this re-enters nothing.
        if (session->onServerQueue_) {
          connectionReady(session);
          break;
        }
        toQueue->add([this, weak] {
          if (auto session = weak.lock()) connectionReady(session);
        });
        break;
      default:
        break;
    }
  });
  connection->start(io);
}

void AmbrixLinkServer::connectionReady(const std::shared_ptr<LinkSession>& session) {
  if (session->started_ || session->ended_) return;
  session->started_ = true;
  pending_.erase(session->id());
  sessions_[session->id()] = session;
  armIdleTimer(session);
  auto framed = session->connection_;
  if (session->onServerQueue_) {
    // Told first, then the first message read, as when the receiving starts on its own thread.
    if (onSessionStart) onSessionStart(session);
    if (!session->ended_) framed->startReceiving();
    return;
  }
  session->toIo_->add([framed] { framed->startReceiving(); });
  if (onSessionStart) onSessionStart(session);
}

void AmbrixLinkServer::handleMessage(const std::shared_ptr<LinkSession>& session,
                                     const Message& message) {
  if (session->ended_) return;
  armIdleTimer(session);
  if (message.version != AmbrixLink::protocolVersion) {
    reply(session, message.id, LinkError(LinkError::Code::unsupportedVersion, versionText()));
    return;
  }
  const Request* request = message.request();
  if (request == nullptr) {
    reply(session, message.id, LinkError(LinkError::Code::badRequest, "Expected a request."));
    return;
  }
  if (request->is<Request::Ping>()) {
    reply(session, message.id, Reply::Pong{});
    return;
  }
  if (const auto* hello = request->as<Request::Hello>()) session->setHello(hello->hello);
  runHandler(session, message.id, *request);
}

void AmbrixLinkServer::answerBadFrame(const std::shared_ptr<LinkSession>& session,
                                      std::optional<std::uint32_t> id,
                                      const std::exception_ptr& error) {
  send(session, Message{AmbrixLink::protocolVersion, id.value_or(0),
                        Reply(LinkError(LinkError::Code::badRequest,
                                        "Unreadable message: " + describe(error)))});
}

void AmbrixLinkServer::reply(const std::shared_ptr<LinkSession>& session, std::uint32_t id,
                             Reply reply) {
  // Settled on the queue itself: nothing can come between, so it leaves at once.
  send(session, Message{AmbrixLink::protocolVersion, id, std::move(reply)});
}

void AmbrixLinkServer::send(const std::shared_ptr<LinkSession>& session, Message message) {
  if (session->ended_) return;
  auto framed = session->connection_;
  if (session->onServerQueue_) {
    framed->send(message);
    return;
  }
  // Handed over in order, so replies leave as they were sent.
  session->toIo_->add([framed, message = std::move(message)] { framed->send(message); });
}

void AmbrixLinkServer::runHandler(const std::shared_ptr<LinkSession>& session, std::uint32_t id,
                                  Request request) {
  asio::co_spawn(
      handlerExecutor_, callHandler(handler_, session, std::move(request)),
      [relay = relay_, session, id](std::exception_ptr error, Reply reply) {
        if (error) reply = LinkError(LinkError::Code::internalError, describe(error));
        std::lock_guard lock(relay->mutex);
        if (relay->queue == nullptr) return;  // the server is gone
        relay->queue->post([session, id, reply = std::move(reply)]() mutable {
          send(session, Message{AmbrixLink::protocolVersion, id, std::move(reply)});
        });
      });
}

// Every message moves the session's deadline and puts it last in `idleOrder_`; the one timer is
// set only when none is waiting, and one that fires early waits on for the first session's
// deadline, so a busy session costs no timer work per message (and an idle one no timer of its
// own).
void AmbrixLinkServer::armIdleTimer(const std::shared_ptr<LinkSession>& session) {
  session->idleDeadline_ = std::chrono::steady_clock::now() + idleTimeout_;
  if (session->idleListed_) {
    idleOrder_.splice(idleOrder_.end(), idleOrder_, session->idlePlace_);
  } else {
    session->idlePlace_ = idleOrder_.insert(idleOrder_.end(), session.get());
    session->idleListed_ = true;
  }
  if (!idleTimerWaiting_) waitIdle();
}

void AmbrixLinkServer::waitIdle() {
  if (idleOrder_.empty()) return;
  if (!idleTimer_) idleTimer_ = std::make_unique<asio::steady_timer>(queue_->context());
  idleTimerWaiting_ = true;
  idleTimer_->expires_at(idleOrder_.front()->idleDeadline_);
  idleTimer_->async_wait([this](std::error_code error) {
    // Cancelled: the server is going (it lets go of the timer on the queue).
    if (error || !idleTimer_) return;
    idleTimerWaiting_ = false;
    closeIdleSessions();
    waitIdle();
  });
}

void AmbrixLinkServer::closeIdleSessions() {
  const auto now = std::chrono::steady_clock::now();
  while (!idleOrder_.empty() && idleOrder_.front()->idleDeadline_ <= now) {
    LinkSession* idle = idleOrder_.front();
    // Taken off first: ending a session does that too, but the loop must not depend on it.
    idleOrder_.pop_front();
    idle->idleListed_ = false;
    // Listed sessions are started ones, which the server holds.
    auto found = sessions_.find(idle->id());
    if (found == sessions_.end()) continue;
    const auto session = found->second;
    closeSession(session, std::make_exception_ptr(LinkError(LinkError::Code::internalError,
                                                            "No message for a while; closing.")));
  }
}

void AmbrixLinkServer::sessionClosed(const std::shared_ptr<LinkSession>& session,
                                     std::exception_ptr error) {
  if (session->ended_) return;
  endSession(session, error);
}

void AmbrixLinkServer::closeSession(const std::shared_ptr<LinkSession>& session,
                                    std::exception_ptr error) {
  if (session->ended_) return;
  auto framed = session->connection_;
  if (session->onServerQueue_) {
    framed->queue().post([framed] { framed->close(); });
  } else {
    session->toIo_->add([framed] { framed->close(); });
  }
  endSession(session, error);
}

void AmbrixLinkServer::endSession(const std::shared_ptr<LinkSession>& session,
                                  std::exception_ptr error) {
  session->ended_ = true;
  if (session->onServerQueue_) queueCarriesConnection_ = false;
  if (session->idleListed_) {
    idleOrder_.erase(session->idlePlace_);
    session->idleListed_ = false;
  }
  pending_.erase(session->id());
  if (sessions_.erase(session->id()) > 0 && onSessionEnd) onSessionEnd(session, error);
}

}  // namespace ambrix
