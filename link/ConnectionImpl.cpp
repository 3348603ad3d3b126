/*
 * Runs one TLS connection over Asio, either dialled to a host and port or built on an accepted
 * socket. Before start, calls change the object directly under the mutex; afterwards they go
 * through the queue's executor, which the unlocked queues and flags rely on to run one handler at
 * a time. From begin, control passes through resolving and connecting, or straight from the
 * accepted socket, to the handshake and becomeReady, which starts the waiting reads and writes.
 * Failing answers waiting requests with the error, while cancelling drops them without a call.
 */
#include "link/ConnectionImpl.hpp"

#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace ambrix {

using asio::ip::tcp;

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

ConnectionImpl::ConnectionImpl(std::shared_ptr<TlsContext> tls, const LinkParameters& parameters)
    : tls_(std::move(tls)),
      noDelay_(parameters.noDelay),
      connectionTimeout_(parameters.connectionTimeout),
      serviceClass_(parameters.serviceClass) {}

// Only records the target; nothing is opened until begin. A colon in the host marks an IPv6
// literal, bracketed for display, while host_ keeps the bare form for the resolver. The display
// text is built before host is moved away, and the connected address later replaces it.
std::shared_ptr<ConnectionImpl> ConnectionImpl::outgoing(std::string host, std::uint16_t port,
                                                         const LinkParameters& parameters) {
  auto tls = std::make_shared<TlsContext>(TlsContext::Role::client, parameters);
  std::shared_ptr<ConnectionImpl> impl(new ConnectionImpl(std::move(tls), parameters));
  impl->remote_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                  std::to_string(port);
  impl->host_ = std::move(host);
  impl->port_ = port;
  return impl;
}

std::shared_ptr<ConnectionImpl> ConnectionImpl::incoming(tcp::socket socket,
                                                         std::shared_ptr<TlsContext> tls,
                                                         const LinkParameters& parameters) {
  std::shared_ptr<ConnectionImpl> impl(new ConnectionImpl(std::move(tls), parameters));
  std::error_code error;
  // Asked before the socket is moved into the connection. It can fail if the peer has already
  // gone, and the connection is still created then.
  const auto remote = socket.remote_endpoint(error);
  impl->remote_ = error ? std::string("unknown") : endpointText(remote);
  impl->acceptedSocket_.emplace(std::move(socket));
  return impl;
}

std::shared_ptr<Connection> ConnectionImpl::handle(std::shared_ptr<ConnectionImpl> impl) {
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

// Without an executor the work runs at once with the mutex held, so start cannot slip in between
// the test and the work.
template <class F>
void ConnectionImpl::onQueue(F work) {
  std::unique_lock lock(mutex_);
  if (!executor_) {
    work();
    return;
  }
  auto executor = *executor_;
  // Dispatch may run the work inline when the caller is already on the executor, so the lock must
  // be released first. The captured self keeps the object alive for work that holds only a raw
  // this.
  lock.unlock();
  asio::dispatch(executor, [self = shared_from_this(), work = std::move(work)]() mutable { work(); });
}

void ConnectionImpl::setStateHandler(Connection::StateHandler handler) {
  onQueue([this, handler = std::move(handler)]() mutable { stateHandler_ = std::move(handler); });
}

std::string ConnectionImpl::remoteEndpoint() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

// A second start is ignored. Setting executor_ is what switches onQueue from direct calls to
// dispatching, and begin is posted so that it runs on the queue and not under this lock.
void ConnectionImpl::start(EventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (executor_) return;
  context_ = &queue.context();
  executor_ = queue.executor();
  asio::post(*executor_, [self = shared_from_this()] { self->begin(); });
}

bool ConnectionImpl::finished() const {
  const State state = state_.load();
  return state == State::failed || state == State::cancelled;
}

// The state changes at once but the handler hears of it later, so state() can already be ahead of
// the value a handler receives. Before start there is no executor to post to, and only the state
// is stored.
void ConnectionImpl::report(State state, std::error_code error) {
  state_.store(state);
  if (!executor_) return;
  // Delivered later so that a state change never re-enters the code that caused it.
  asio::post(*executor_, [self = shared_from_this(), state, error] {
    if (self->abandoned_.load() || !self->stateHandler_) return;
    // Copied so that the function being called stays alive if the handler replaces itself or the
    // member is cleared below.
    auto handler = self->stateHandler_;
    // Nothing follows cancelled; letting go of the handler also frees what it holds.
    if (state == State::cancelled) self->stateHandler_ = {};
    handler(state, error);
  });
}

void ConnectionImpl::begin() {
  // The earlier cancel had no executor to report through, so the state handler is told here.
  if (cancelledBeforeStart_) {
    report(State::cancelled);
    return;
  }
  report(State::preparing);
  timer_ = std::make_shared<asio::steady_timer>(*context_, connectionTimeout_);
  // One timer covers resolving, connecting and the handshake. The state is tested as well as the
  // error, because an expiry may already be queued when becomeReady cancels the timer.
  timer_->async_wait([self = shared_from_this(), timer = timer_](std::error_code error) {
    if (error || self->finished() || self->state() == State::ready) return;
    self->fail(std::make_error_code(std::errc::timed_out));
  });

  if (acceptedSocket_) {
    tcp::socket socket = std::move(*acceptedSocket_);
    acceptedSocket_.reset();
    if (&socket.get_executor().context() != context_) {
      // Accepted on the listener's queue, started on another: move the descriptor over.
      std::error_code error;
      // Read before release, since a socket that has given up its descriptor can no longer tell
      // its address family.
      const auto protocol = socket.local_endpoint(error).protocol();
      tcp::socket moved(*context_);
      if (!error) {
        const auto descriptor = socket.release(error);
        if (!error) moved.assign(protocol, descriptor, error);
      }
      if (error) {
        fail(error);
        return;
      }
      socket = std::move(moved);
    }
    configureSocket(socket);
    stream_ = std::make_shared<Stream>(std::move(socket), tls_->context());
    handshake();
    return;
  }

  stream_ = std::make_shared<Stream>(*context_, tls_->context());
  resolver_ = std::make_shared<tcp::resolver>(*context_);
  // The handlers hold the resolver and stream themselves, so closeSocket can reset the members
  // while operations are pending. They also test finished() first, because a step may have
  // succeeded just before a timeout or cancel.
  resolver_->async_resolve(
      host_, std::to_string(port_), tcp::resolver::numeric_service,
      [self = shared_from_this(), resolver = resolver_, stream = stream_](
          std::error_code error, tcp::resolver::results_type results) {
        if (self->finished()) return;
        if (error) {
          self->fail(error);
          return;
        }
        asio::async_connect(stream->lowest_layer(), results,
                            [self, stream](std::error_code error, const tcp::endpoint& endpoint) {
                              if (self->finished()) return;
                              if (error) {
                                self->fail(error);
                                return;
                              }
                              {
                                // remoteEndpoint may read the text from another thread, so this
                                // write needs the mutex even on the queue.
                                std::lock_guard lock(self->mutex_);
                                self->remote_ = endpointText(endpoint);
                              }
                              self->connected();
                            });
      });
}

void ConnectionImpl::connected() {
  configureSocket(stream_->next_layer());
  handshake();
}

// The TLS context's role decides which side to play, not the way the connection was created.
void ConnectionImpl::handshake() {
  const auto type = tls_->role() == TlsContext::Role::client ? Stream::client : Stream::server;
  stream_->async_handshake(type, [self = shared_from_this(), stream = stream_](std::error_code error) {
    if (self->finished()) return;
    if (error) {
      self->fail(error);
      return;
    }
    self->becomeReady();
  });
}

// Receives and sends requested earlier have only been queued. The report must come before the
// pumps, which do nothing until the state is ready.
void ConnectionImpl::becomeReady() {
  if (timer_) timer_->cancel();
  report(State::ready);
  pumpReceives();
  pumpSends();
}

// Errors are ignored because these options affect only delay and priority; the connection works
// without them.
void ConnectionImpl::configureSocket(tcp::socket& socket) {
  std::error_code ignored;
  if (noDelay_) socket.set_option(tcp::no_delay(true), ignored);
  if (serviceClass_ != ServiceClass::bestEffort) markTraffic(socket);
}

void ConnectionImpl::markTraffic(tcp::socket& socket) {
  // Interactive voice: DSCP EF in the IP header, and the matching queueing priority.
  const bool voice = serviceClass_ == ServiceClass::interactiveVoice;
  // DSCP fills the upper six bits of the byte, so EF, 46, becomes 46 << 2 = 0xB8. Other classes
  // write zeros, which clears an earlier voice mark.
  const int tos = voice ? 0xB8 : 0;
  const int priority = voice ? 6 : 0;
  const int descriptor = socket.native_handle();
  std::error_code error;
  const auto local = socket.local_endpoint(error);
  if (!error && local.address().is_v6()) {
    ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  } else {
    ::setsockopt(descriptor, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }
  // Set after the TOS byte, which on Linux also resets the priority.
  ::setsockopt(descriptor, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
}

// Before the socket is open the class is just stored for configureSocket. Afterwards markTraffic
// is called directly, because configureSocket skips bestEffort and would leave an old voice mark
// in place.
void ConnectionImpl::setServiceClass(ServiceClass serviceClass) {
  onQueue([this, serviceClass] {
    serviceClass_ = serviceClass;
    if (stream_ && stream_->next_layer().is_open()) markTraffic(stream_->next_layer());
  });
}

// Can be called repeatedly, as each member is tested and then reset. Resetting drops only this
// object's reference; pending handlers keep their own and complete with an error once the socket
// closes.
void ConnectionImpl::closeSocket() {
  std::error_code ignored;
  if (timer_) timer_->cancel();
  if (resolver_) resolver_->cancel();
  if (stream_) stream_->lowest_layer().close(ignored);
  if (acceptedSocket_) acceptedSocket_->close(ignored);
  timer_.reset();
  resolver_.reset();
  stream_.reset();
  acceptedSocket_.reset();
}

// The first failure wins, and one arriving after a cancel is ignored. failure_ and the failed
// state must be set before the pumps run, since they choose the failing branch by state and hand
// out that error.
void ConnectionImpl::fail(std::error_code error) {
  if (finished()) return;
  failure_ = error;
  closeSocket();
  report(State::failed, error);
  // Operations in flight complete from their own handlers; the ones still waiting fail now.
  pumpReceives();
  pumpSends();
}

// Queued completions are discarded uncalled. A failed connection can still be cancelled, which
// reports once more and releases the state handler.
void ConnectionImpl::cancel() {
  onQueue([this] {
    if (state_.load() == State::cancelled) return;
    receives_.clear();
    sends_.clear();
    if (!executor_) {
      cancelledBeforeStart_ = true;
      state_.store(State::cancelled);
      closeSocket();
      return;
    }
    closeSocket();
    report(State::cancelled);
  });
}

void ConnectionImpl::abandon() {
  // Set directly and not through the queue, so that state reports already posted are silenced too.
  abandoned_.store(true);
  // A cancelled connection holds nothing of its queue's any more, and the queue may be gone.
  if (state_.load() == State::cancelled) return;
  cancel();
}

// The completion gets exactly length bytes unless the stream ends first. Before start the request
// only waits, and after a cancel it is dropped without a call.
void ConnectionImpl::receive(std::size_t length, Connection::ReceiveCompletion completion) {
  onQueue([this, length, completion = std::move(completion)]() mutable {
    if (state_.load() == State::cancelled) return;
    receives_.push_back({length, std::move(completion)});
    if (executor_) pumpReceives();
  });
}

void ConnectionImpl::send(std::vector<std::uint8_t> bytes, Connection::SendCompletion completion) {
  onQueue([this, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
    if (state_.load() == State::cancelled) return;
    sends_.push_back({std::move(bytes), std::move(completion)});
    if (executor_) pumpSends();
  });
}

// One read runs at a time, so requests are filled in the order they were made.
void ConnectionImpl::pumpReceives() {
  if (receiving_ || receives_.empty()) return;
  const State state = state_.load();
  if (state == State::cancelled) return;
  if (state == State::failed || endOfStream_) {
    // Nothing more will come; answer the waiting receives without re-entering the caller.
    auto waiting = std::move(receives_);
    receives_.clear();
    for (auto& pending : waiting) {
      asio::post(*executor_, [self = shared_from_this(), completion = std::move(pending.completion)] {
        // Checked again when the post runs, because a cancel or a failure may have come after it
        // was queued.
        if (self->state() == State::cancelled || !completion) return;
        if (self->state() == State::failed) {
          completion(std::nullopt, false, self->failure_);
        } else {
          completion(std::nullopt, true, {});
        }
      });
    }
    return;
  }
  if (state != State::ready) return;

  receiving_ = true;
  // The request stays at the front of the queue during the read, and the handler owns the buffer,
  // so clearing the queue cannot free memory being written.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(receives_.front().length);
  asio::async_read(
      *stream_, asio::buffer(*buffer),
      [self = shared_from_this(), buffer, stream = stream_](std::error_code error, std::size_t count) {
        // Cleared before the completion runs, so that a receive made inside it can start the next
        // read. The pump at the end then finds receiving_ set and returns.
        self->receiving_ = false;
        if (self->state() == State::cancelled || self->receives_.empty()) return;
        auto completion = std::move(self->receives_.front().completion);
        self->receives_.pop_front();
        if (self->state() == State::failed) {
          if (completion) completion(std::nullopt, false, self->failure_);
        } else if (!error) {
          if (completion) completion(std::move(*buffer), false, {});
        } else if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
          // The peer ended the stream, with or without a TLS close_notify.
          self->endOfStream_ = true;
          std::optional<std::vector<std::uint8_t>> bytes;
          // If 10 bytes were asked for and 4 came before the end, the completion gets those 4 with
          // the end flag set; later requests get no bytes and the same flag.
          if (count > 0) bytes.emplace(buffer->begin(), buffer->begin() + static_cast<long>(count));
          if (completion) completion(std::move(bytes), true, {});
        } else {
          if (completion) completion(std::nullopt, false, error);
          self->fail(error);
        }
        self->pumpReceives();
      });
}

// Asio does not allow overlapping async_write calls on one stream, so the next send waits for the
// current one. The end of the peer's stream does not stop sending.
void ConnectionImpl::pumpSends() {
  if (sending_ || sends_.empty()) return;
  const State state = state_.load();
  if (state == State::cancelled) return;
  if (state == State::failed) {
    auto waiting = std::move(sends_);
    sends_.clear();
    for (auto& pending : waiting) {
      asio::post(*executor_, [self = shared_from_this(), completion = std::move(pending.completion)] {
        if (self->state() != State::cancelled && completion) completion(self->failure_);
      });
    }
    return;
  }
  if (state != State::ready) return;

  // Only the bytes leave the front entry; its completion stays queued until the handler pops it.
  sending_ = true;
  // The bytes belong to the operation: a cancel that empties the queue must not free them.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(sends_.front().bytes));
  asio::async_write(*stream_, asio::buffer(*bytes),
                    [self = shared_from_this(), stream = stream_, bytes](std::error_code error, std::size_t) {
                      self->sending_ = false;
                      if (self->state() == State::cancelled || self->sends_.empty()) return;
                      auto completion = std::move(self->sends_.front().completion);
                      self->sends_.pop_front();
                      if (self->state() == State::failed) {
                        if (completion) completion(self->failure_);
                      } else if (error) {
                        // This send gets its own error first; fail then passes the same error to
                        // the sends still waiting.
                        if (completion) completion(error);
                        self->fail(error);
                      } else if (completion) {
                        completion({});
                      }
                      self->pumpSends();
                    });
}

}  // namespace ambrix
