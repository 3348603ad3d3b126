#include "link/transport/ConnectionImpl.hpp"

#include "link/transport/TlsRecords.hpp"

#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>

#include <openssl/err.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace ambrix {

using asio::ip::tcp;

namespace {
// Receives served in one go before the queue gets its turn again, so that a peer that keeps
// sending cannot hold up the other work on its queue.
constexpr int receivesPerTurn = 64;
// Sends are joined up to this size; a larger one goes alone.
constexpr std::size_t joinedSendLimit = 64 * 1024;
// How long a socket stays out of the reactor after a caller stopped reading it: calls that
// follow one another sooner (a program waiting for each reply before it sends the next) borrow
// it again without a system call. Bytes nobody waits for wait at most this long meanwhile.
constexpr auto lendGrace = std::chrono::milliseconds(2);
}  // namespace

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

ConnectionImpl::ConnectionImpl(std::shared_ptr<TlsContext> tls, const LinkParameters& parameters)
    : tls_(std::move(tls)),
      noDelay_(parameters.noDelay),
      connectTimeout_(parameters.connectTimeout),
      handshakeTimeout_(parameters.handshakeTimeout),
      serviceClass_(parameters.serviceClass) {}

std::shared_ptr<ConnectionImpl> ConnectionImpl::outgoing(std::string host, std::uint16_t port,
                                                         const LinkParameters& parameters,
                                                         std::shared_ptr<TlsContext> tls) {
  if (!tls) tls = std::make_shared<TlsContext>(TlsContext::Role::client, parameters);
  std::shared_ptr<ConnectionImpl> impl(new ConnectionImpl(std::move(tls), parameters));
  impl->remote_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                  std::to_string(port);
  impl->host_ = std::move(host);
  impl->port_ = port;
  return impl;
}

std::shared_ptr<ConnectionImpl> ConnectionImpl::incoming(tcp::socket socket,
                                                         std::shared_ptr<TlsContext> tls,
                                                         const LinkParameters& parameters,
                                                         std::shared_ptr<PendingHandshakes> handshakes) {
  std::shared_ptr<ConnectionImpl> impl(new ConnectionImpl(std::move(tls), parameters));
  std::error_code error;
  const auto remote = socket.remote_endpoint(error);
  impl->remote_ = error ? std::string("unknown") : endpointText(remote);
  if (!error) impl->remoteAddress_ = remote.address().to_string();
  impl->acceptedSocket_.emplace(std::move(socket));
  impl->handshakes_ = std::move(handshakes);
  return impl;
}

ConnectionImpl::~ConnectionImpl() {
  if (released_ >= 0) ::close(released_);
  leaveHandshakes();
}

std::shared_ptr<Connection> ConnectionImpl::handle(std::shared_ptr<ConnectionImpl> impl) {
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

template <class F>
void ConnectionImpl::onQueue(F work) {
  binding_.run(shared_from_this(), std::move(work));
}

void ConnectionImpl::setStateHandler(Connection::StateHandler handler) {
  onQueue([this, handler = std::move(handler)]() mutable { stateHandler_ = std::move(handler); });
}

std::string ConnectionImpl::remoteEndpoint() const {
  std::lock_guard lock(remoteMutex_);
  return remote_;
}

void ConnectionImpl::start(EventQueue& queue) {
  const bool first = binding_.bind(queue.executor(), [&] { queue_ = &queue; });
  // Begins at once when started from its queue (a client connecting), later otherwise.
  if (first) asio::dispatch(binding_.executor(), [self = shared_from_this()] { self->begin(); });
}

bool ConnectionImpl::finished() const {
  const State state = state_.load();
  return state == State::failed || state == State::cancelled;
}

void ConnectionImpl::leaveHandshakes() {
  if (handshakes_) handshakes_->leave(this);
}

void ConnectionImpl::report(State state, std::error_code error) {
  state_.store(state);
  if (state != State::preparing) leaveHandshakes();
  if (!binding_.bound()) return;
  // Delivered later so that a state change never re-enters the code that caused it.
  asio::post(binding_.executor(), [self = shared_from_this(), state, error] {
    if (self->abandoned_.load() || !self->stateHandler_) return;
    auto handler = self->stateHandler_;
    // Nothing follows cancelled; letting go of the handler also frees what it holds.
    if (state == State::cancelled) self->stateHandler_ = {};
    handler(state, error);
  });
}

void ConnectionImpl::begin() {
  if (cancelledBeforeStart_) {
    report(State::cancelled);
    return;
  }
  // Cancelled or given up on the queue between `start` and now.
  if (finished()) return;
  report(State::preparing);
  if (shedBeforeStart_) {
    fail(std::make_error_code(std::errc::connection_aborted));
    return;
  }
  // Outgoing: the time to reach the peer; accepted: the time the peer has for its handshake.
  const bool accepted = acceptedSocket_.has_value();
  timer_ = std::make_shared<asio::steady_timer>(binding_.executor(),
                                                accepted ? handshakeTimeout_ : connectTimeout_);
  timer_->async_wait([self = shared_from_this(), timer = timer_](std::error_code error) {
    // A timer let go of (connected, failed, cancelled) no longer decides anything.
    if (error || self->timer_ != timer || self->finished() || self->state() == State::ready) return;
    self->fail(std::make_error_code(std::errc::timed_out));
  });

  if (acceptedSocket_) {
    tcp::socket socket = std::move(*acceptedSocket_);
    acceptedSocket_.reset();
    if (socket.get_executor() != binding_.executor()) {
      // Accepted on the listener's queue, started on another: move the descriptor over.
      std::error_code error;
      const auto protocol = socket.local_endpoint(error).protocol();
      tcp::socket moved(binding_.executor());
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
    stream_ = std::make_shared<Stream>(std::move(socket));
    connected();
    return;
  }

  stream_ = std::make_shared<Stream>(tcp::socket(binding_.executor()));
  std::error_code notAnAddress;
  const auto address = asio::ip::make_address(host_, notAnAddress);
  if (!notAnAddress) {
    // An address needs no lookup (which would run on the resolver's own thread).
    const tcp::endpoint endpoint(address, port_);
    stream_->socket.async_connect(endpoint, [self = shared_from_this(), stream = stream_,
                                             endpoint](std::error_code error) {
      if (self->finished()) return;
      self->reached(error, endpoint);
    });
    return;
  }
  resolver_ = std::make_shared<tcp::resolver>(binding_.executor());
  resolver_->async_resolve(
      host_, std::to_string(port_), tcp::resolver::numeric_service,
      [self = shared_from_this(), resolver = resolver_, stream = stream_](
          std::error_code error, tcp::resolver::results_type results) {
        if (self->finished()) return;
        if (error) {
          self->fail(error);
          return;
        }
        asio::async_connect(stream->socket, results,
                            [self, stream](std::error_code error, const tcp::endpoint& endpoint) {
                              if (self->finished()) return;
                              self->reached(error, endpoint);
                            });
      });
}

void ConnectionImpl::reached(std::error_code error, const tcp::endpoint& endpoint) {
  if (error) {
    fail(error);
    return;
  }
  {
    std::lock_guard lock(remoteMutex_);
    remote_ = endpointText(endpoint);
  }
  connected();
}

void ConnectionImpl::connected() {
  configureSocket(stream_->socket);
  std::error_code error;
  stream_->socket.non_blocking(true, error);
  if (error) {
    fail(error);
    return;
  }
  if (tls_->role() == TlsContext::Role::client) {
    // Reached: the handshake is the client's own time limit's to judge.
    if (timer_) timer_->cancel();
    timer_.reset();
    openSession();
    return;
  }
  // The client speaks first: a peer that connects and says nothing costs no TLS session, which
  // is made once its first bytes arrive.
  await(Need::read, &ConnectionImpl::openSession);
}

void ConnectionImpl::openSession() {
  try {
    stream_->ssl = tls_->newSession(stream_->socket.native_handle());
  } catch (const std::bad_alloc&) {
    fail(std::make_error_code(std::errc::not_enough_memory));
    return;
  }
  handshake();
}

void ConnectionImpl::handshake() {
  Stream& stream = *stream_;
  ERR_clear_error();
  const int result = SSL_do_handshake(stream.ssl);
  if (result == 1) {
    becomeReady();
    return;
  }
  std::error_code error;
  const Need need = progress(stream, result, error);
  if (need == Need::nothing) {
    fail(error);
    return;
  }
  await(need, &ConnectionImpl::handshake);
}

ConnectionImpl::Need ConnectionImpl::progress(Stream& stream, int result, std::error_code& error) {
  const TlsChannel::Outcome outcome = SslChannel::outcomeOf(stream.ssl, result);
  error = outcome.error;
  return needOf(outcome.wait);
}

ConnectionImpl::Need ConnectionImpl::needOf(TlsChannel::Wait wait) {
  switch (wait) {
    case TlsChannel::Wait::read:
      return Need::read;
    case TlsChannel::Wait::write:
      return Need::write;
    case TlsChannel::Wait::none:
      break;
  }
  return Need::nothing;
}

// Waits are only asked for after OpenSSL found the socket empty (or full), and only on the
// queue's own thread, which alone takes readiness: what follows cannot be taken before the
// wait is set.
void ConnectionImpl::await(Need need, void (ConnectionImpl::*resume)()) {
  if (!rejoinReactor()) return;
  if (queue_->runByCaller()) {
    // A caller running the queue's work: its readiness may be taken by the queue's thread
    // before the wait is set here, and then never come. The queue's thread tries again.
    asio::post(binding_.executor(), [self = shared_from_this(), stream = stream_, resume] {
      if (self->finished() || self->stream_ != stream) return;
      ((*self).*resume)();
    });
    return;
  }
  const auto wait = need == Need::read ? tcp::socket::wait_read : tcp::socket::wait_write;
  stream_->socket.async_wait(wait, [self = shared_from_this(), stream = stream_, resume](
                                       std::error_code error) {
    // A connection that failed or was cancelled meanwhile has let go of its stream.
    if (self->finished() || self->stream_ != stream) return;
    if (error) {
      self->fail(error);
      return;
    }
    ((*self).*resume)();
  });
}

void ConnectionImpl::becomeReady() {
  // The handshake's time limit is over; an idle connection keeps no timer.
  if (timer_) timer_->cancel();
  timer_.reset();
  // From here on the link carries the records itself, and OpenSSL's session, the most of what a
  // connection holds, goes. A session the record layer cannot take over stays with OpenSSL.
  Stream& stream = *stream_;
  try {
    if (auto records = TlsRecords::takeOver(stream.ssl, stream.socket.native_handle())) {
      stream.channel = std::move(records);
      SSL_free(stream.ssl);
      stream.ssl = nullptr;
    } else {
      TlsContext::stopCounting(stream.ssl);
      stream.channel = std::make_unique<SslChannel>(stream.ssl);
    }
  } catch (const std::bad_alloc&) {
    fail(std::make_error_code(std::errc::not_enough_memory));
    return;
  }
  report(State::ready);
  pumpReceives();
  pumpSends();
}

void ConnectionImpl::configureSocket(tcp::socket& socket) {
  std::error_code ignored;
  if (noDelay_) socket.set_option(tcp::no_delay(true), ignored);
  if (serviceClass_ != ServiceClass::bestEffort) markTraffic(socket);
}

void ConnectionImpl::markTraffic(tcp::socket& socket) {
  // Interactive voice: DSCP EF in the IP header, and the matching queueing priority.
  const bool voice = serviceClass_ == ServiceClass::interactiveVoice;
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

void ConnectionImpl::setServiceClass(ServiceClass serviceClass) {
  onQueue([this, serviceClass] {
    serviceClass_ = serviceClass;
    if (!rejoinReactor()) return;
    if (stream_ && stream_->socket.is_open()) markTraffic(stream_->socket);
  });
}

void ConnectionImpl::closeSocket() {
  std::error_code ignored;
  if (released_ >= 0) {
    // A borrowing caller's wait on it ends with the receives it waits for.
    ::close(released_);
    released_ = -1;
  }
  rejoinTimer_.reset();
  rejoinSet_ = false;
  if (timer_) timer_->cancel();
  if (resolver_) resolver_->cancel();
  if (stream_) stream_->socket.close(ignored);
  if (acceptedSocket_) acceptedSocket_->close(ignored);
  timer_.reset();
  resolver_.reset();
  stream_.reset();
  acceptedSocket_.reset();
  // The waits in flight see that the stream is gone and do nothing.
  receiving_ = false;
  readBlocked_ = false;
  readWaitSet_ = false;
  readsLent_ = 0;
  stillAwaited_ = false;
  sending_ = false;
  incoming_ = {};
  incomingCount_ = 0;
  outgoing_ = {};
  outgoingWritten_ = 0;
  outgoingSends_ = 0;
  flushAfterBurst_ = false;
}

void ConnectionImpl::fail(std::error_code error) {
  if (finished()) return;
  failure_ = error;
  closeSocket();
  report(State::failed, error);
  // Every receive and send still waiting, the ones in progress too, fails now.
  pumpReceives();
  pumpSends();
}

void ConnectionImpl::shed() {
  onQueue([this] {
    const State state = state_.load();
    if (finished() || state == State::ready) return;
    if (!binding_.bound()) {
      shedBeforeStart_ = true;
      leaveHandshakes();
      return;
    }
    fail(std::make_error_code(std::errc::connection_aborted));
  });
}

void ConnectionImpl::cancel() {
  onQueue([this] {
    if (state_.load() == State::cancelled) return;
    receives_.clear();
    sends_.clear();
    if (!binding_.bound()) {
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
  abandoned_.store(true);
  // A cancelled connection holds nothing of its queue's any more, and the queue may be gone.
  if (state_.load() == State::cancelled) return;
  cancel();
}

void ConnectionImpl::receive(std::size_t length, Connection::ReceiveCompletion completion) {
  onQueue([this, length, completion = std::move(completion)]() mutable {
    if (state_.load() == State::cancelled) return;
    receives_.push_back({length, std::move(completion)});
    if (binding_.bound()) pumpReceives();
  });
}

void ConnectionImpl::send(std::vector<std::uint8_t> bytes, Connection::SendCompletion completion) {
  onQueue([this, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
    if (state_.load() == State::cancelled) return;
    sends_.push_back({std::move(bytes), std::move(completion)});
    if (binding_.bound()) pumpSends();
  });
}

void ConnectionImpl::pumpReceives() {
  if (receiving_ || receives_.empty()) return;
  const State state = state_.load();
  if (state == State::cancelled) return;
  if (state == State::failed || endOfStream_) {
    // Nothing more will come; answer the waiting receives without re-entering the caller.
    auto waiting = std::move(receives_);
    receives_.clear();
    for (auto& pending : waiting) {
      asio::post(binding_.executor(), [self = shared_from_this(), completion = std::move(pending.completion)] {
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
  readFrames();
}

// Serves the waiting receives, one after another, from what OpenSSL has read ahead and then
// from the socket, until none is left or the socket has nothing more for now. A completion
// that asks for the next receive only queues it; this loop takes it up, so a burst of frames
// costs no trip through the queue per frame.
void ConnectionImpl::readFrames() {
  const auto stream = stream_;
  // Sends asked for by the completions below (the replies to what was just read) are written
  // together once the burst is over, rather than a trip through the queue later.
  const bool outermost = !inReadBurst_;
  inReadBurst_ = true;
  readBlocked_ = false;
  struct EndOfBurst {
    ConnectionImpl* self;
    bool outermost;
    ~EndOfBurst() {
      if (outermost) self->endReadBurst();
    }
  } endOfBurst{this, outermost};
  // The first read of the burst receives; those after it take a short receive to mean the
  // socket has nothing more (see TlsChannel::Reading).
  auto reading = TlsChannel::Reading::fresh;
  for (int served = 0; !receives_.empty(); ++served) {
    if (served == receivesPerTurn) {
      asio::post(binding_.executor(), [self = shared_from_this(), stream] {
        if (self->finished() || self->stream_ != stream) return;
        self->readFrames();
      });
      return;
    }
    const std::size_t length = receives_.front().length;
    if (incoming_.size() != length) incoming_.resize(length);
    while (incomingCount_ < length) {
      const TlsChannel::Outcome outcome = stream->channel->read(
          incoming_.data() + incomingCount_, length - incomingCount_, reading);
      reading = TlsChannel::Reading::continuing;
      if (outcome.count > 0) {
        incomingCount_ += outcome.count;
        continue;
      }
      if (outcome.wait == TlsChannel::Wait::read) {
        readBlocked_ = true;
        if (readsLent_ == 0) awaitFrames();
        return;
      }
      if (outcome.wait == TlsChannel::Wait::write) {
        await(Need::write, &ConnectionImpl::readFrames);
        return;
      }
      const std::error_code error = outcome.error;
      auto completion = std::move(receives_.front().completion);
      receives_.pop_front();
      std::optional<std::vector<std::uint8_t>> bytes;
      if (incomingCount_ > 0) {
        incoming_.resize(incomingCount_);
        bytes = std::move(incoming_);
      }
      incoming_ = {};
      incomingCount_ = 0;
      receiving_ = false;
      if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
        // The peer ended the stream, with or without a TLS close_notify.
        endOfStream_ = true;
        if (completion) completion(std::move(bytes), true, {});
        pumpReceives();
      } else {
        if (completion) completion(std::nullopt, false, error);
        fail(error);
      }
      return;
    }
    auto completion = std::move(receives_.front().completion);
    receives_.pop_front();
    std::vector<std::uint8_t> bytes = std::move(incoming_);
    incoming_ = {};
    incomingCount_ = 0;
    if (completion) completion(std::move(bytes), false, {});
    if (state_.load() != State::ready) {
      // Cancelled or failed meanwhile.
      receiving_ = false;
      pumpReceives();
      return;
    }
  }
  receiving_ = false;
}

void ConnectionImpl::awaitFrames() {
  // A read outside the wait (`readNow`) found the socket empty again while the wait set before
  // still stands: that one resumes the reading.
  if (readWaitSet_) return;
  // Out of the reactor: a borrowing caller reads, or the socket goes back soon and is read then.
  if (released_ >= 0) return;
  readWaitSet_ = true;
  auto resume = [self = shared_from_this(), stream = stream_](std::error_code error, auto...) {
    // Cancelled: the connection ended, or the socket left the reactor (which let go of it).
    if (error == asio::error::operation_aborted) return;
    if (self->finished() || self->stream_ != stream) return;
    self->readWaitSet_ = false;
    // Whoever borrowed the reading reads; it hands it back when done (`returnReads`).
    if (self->readsLent_ > 0) return;
    // An error the wait saw (the peer's end among them) is the read's to sort out.
    self->readFrames();
  };
  if (queue_->onItsOwnThread()) {
    // The readiness that follows cannot be seen before the wait is set: this thread is the one
    // that takes it.
    stream_->socket.async_wait(tcp::socket::wait_read, std::move(resume));
  } else {
    // From a caller running the queue, while the queue's thread may be taking readiness: the
    // wait must look at the socket itself, or bytes seen arriving just before it was set would
    // wait for more to come. A one-byte peek does (Asio tries it at once, then on readiness).
    stream_->socket.async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                                  std::move(resume));
  }
}

int ConnectionImpl::lendReads() {
  if (!readBlocked_ || !stream_ || state_.load() != State::ready) return -1;
  // A write waiting for room needs the reactor; so would a lend beyond the count.
  if (sending_ || readsLent_ == UINT8_MAX) return -1;
  if (released_ < 0 && !leaveReactor()) return -1;
  ++readsLent_;
  return released_;
}

bool ConnectionImpl::readNow() {
  if (!readBlocked_ || !stream_ || state_.load() != State::ready) return false;
  readFrames();
  return readBlocked_;
}

void ConnectionImpl::returnReads(bool done) {
  if (readsLent_ == 0) return;
  // A borrower that gave up while others still read may still wait: the last return decides.
  if (!done) stillAwaited_ = true;
  if (--readsLent_ > 0) return;
  done = !std::exchange(stillAwaited_, false);
  if (finished() || !stream_ || state_.load() != State::ready) return;
  if (released_ < 0) {
    // Back in the reactor meanwhile (a write had to wait): wait for what comes next.
    if (readBlocked_ && !readWaitSet_) awaitFrames();
    return;
  }
  if (!done) {
    // Its reader is still waiting for bytes: they must not wait for the socket's return.
    rejoinReactor();
    return;
  }
  lastReturned_ = std::chrono::steady_clock::now();
  rejoinLater();
}

bool ConnectionImpl::leaveReactor() {
  std::error_code error;
  const auto local = stream_->socket.local_endpoint(error);
  if (error) return false;
  // Cancels the read wait (whose handler then does nothing); no other wait is set.
  const int descriptor = stream_->socket.release(error);
  if (error) return false;
  released_ = descriptor;
  releasedV6_ = local.address().is_v6();
  readWaitSet_ = false;
  return true;
}

bool ConnectionImpl::rejoinReactor() {
  if (released_ < 0) return true;
  std::error_code error;
  stream_->socket.assign(releasedV6_ ? tcp::v6() : tcp::v4(), released_, error);
  if (error) {
    fail(error);
    return false;
  }
  released_ = -1;
  // Bytes may have come while nobody watched; the wait looks (see awaitFrames).
  if (readBlocked_ && readsLent_ == 0) awaitFrames();
  return true;
}

void ConnectionImpl::rejoinLater() {
  if (rejoinSet_) return;
  if (!rejoinTimer_) rejoinTimer_ = std::make_unique<asio::steady_timer>(binding_.executor());
  rejoinSet_ = true;
  rejoinTimer_->expires_at(lastReturned_ + lendGrace);
  rejoinTimer_->async_wait([self = shared_from_this(), stream = stream_](std::error_code error) {
    if (error || self->finished() || self->stream_ != stream) return;
    self->rejoinSet_ = false;
    // Lent again: its lender's return sets the timer anew.
    if (self->readsLent_ > 0 || self->released_ < 0) return;
    if (std::chrono::steady_clock::now() < self->lastReturned_ + lendGrace) {
      self->rejoinLater();
      return;
    }
    self->rejoinReactor();
  });
}

void ConnectionImpl::pumpSends() {
  if (sending_ || sends_.empty()) return;
  // A send whose answer no caller is there to read: the queue must see it come.
  if (readsLent_ == 0 && !rejoinReactor()) return;
  const State state = state_.load();
  if (state == State::cancelled) return;
  if (state == State::failed) {
    auto waiting = std::move(sends_);
    sends_.clear();
    for (auto& pending : waiting) {
      asio::post(binding_.executor(), [self = shared_from_this(), completion = std::move(pending.completion)] {
        if (self->state() != State::cancelled && completion) completion(self->failure_);
      });
    }
    return;
  }
  if (state != State::ready) return;
  sending_ = true;
  if (inReadBurst_) {
    flushAfterBurst_ = true;
    return;
  }
  if (!queue_->onItsOwnThread()) {
    // A caller running the queue's work itself (its request) writes at once: left for later,
    // the write would wait for the queue's thread to wake.
    flushSends();
    return;
  }
  // Written a moment later, so that the sends asked for meanwhile (the replies to a burst of
  // requests) go out together, in as few records and system calls as possible.
  asio::post(binding_.executor(), [self = shared_from_this(), stream = stream_] {
    if (self->finished() || self->stream_ != stream) return;
    self->flushSends();
  });
}

void ConnectionImpl::endReadBurst() {
  inReadBurst_ = false;
  if (!std::exchange(flushAfterBurst_, false)) return;
  if (finished() || !stream_ || state_.load() != State::ready) return;
  flushSends();
}

void ConnectionImpl::flushSends() {
  if (sends_.empty()) {
    sending_ = false;
    return;
  }
  outgoingWritten_ = 0;
  outgoingSends_ = 0;
  if (sends_.size() == 1 || sends_.front().bytes.size() >= joinedSendLimit) {
    outgoing_ = std::move(sends_.front().bytes);
    outgoingSends_ = 1;
  } else {
    std::size_t total = 0;
    for (auto& pending : sends_) {
      if (outgoingSends_ > 0 && total + pending.bytes.size() > joinedSendLimit) break;
      total += pending.bytes.size();
      ++outgoingSends_;
    }
    outgoing_.clear();
    outgoing_.reserve(total);
    for (std::size_t i = 0; i < outgoingSends_; ++i) {
      auto& bytes = sends_[i].bytes;
      outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
      bytes = {};
    }
  }
  writeOut();
}

void ConnectionImpl::writeOut() {
  const auto stream = stream_;
  while (outgoingWritten_ < outgoing_.size()) {
    const TlsChannel::Outcome outcome = stream->channel->write(outgoing_.data() + outgoingWritten_,
                                                               outgoing_.size() - outgoingWritten_);
    if (outcome.count > 0) {
      outgoingWritten_ += outcome.count;
      continue;
    }
    if (outcome.wait != TlsChannel::Wait::none) {
      await(needOf(outcome.wait), &ConnectionImpl::writeOut);
      return;
    }
    const std::error_code error = outcome.error;
    auto completion = std::move(sends_.front().completion);
    sends_.pop_front();
    sending_ = false;
    if (completion) completion(error);
    fail(error);
    return;
  }
  outgoing_ = {};
  outgoingWritten_ = 0;
  std::vector<Connection::SendCompletion> completions;
  completions.reserve(outgoingSends_);
  for (std::size_t i = 0; i < outgoingSends_; ++i) {
    completions.push_back(std::move(sends_.front().completion));
    sends_.pop_front();
  }
  outgoingSends_ = 0;
  for (auto& completion : completions) {
    if (state_.load() != State::ready) break;
    if (completion) completion({});
  }
  if (state_.load() != State::ready) return;
  if (sends_.empty()) {
    sending_ = false;
  } else {
    flushSends();
  }
}

}  // namespace ambrix
