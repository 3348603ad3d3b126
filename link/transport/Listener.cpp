#include "link/transport/Listener.hpp"

#include "link/transport/ConnectionImpl.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/transport/PendingHandshakes.hpp"
#include "link/transport/TlsContext.hpp"
#include "link/concurrency/QueueBinding.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <mutex>

namespace ambrix {

using asio::ip::tcp;

class ListenerImpl : public std::enable_shared_from_this<ListenerImpl> {
 public:
  using State = Listener::State;

  ListenerImpl(const LinkParameters& parameters, asio::ip::address address)
      : parameters_(parameters),
        address_(address),
        tls_(std::make_shared<TlsContext>(TlsContext::Role::server, parameters)),
        handshakes_(std::make_shared<PendingHandshakes>(parameters.maxPendingHandshakes,
                                                        parameters.maxPendingHandshakesPerAddress)) {
    // The listener keeps the key material in its TLS context only.
    parameters_.preSharedKey.fill(0);
    parameters_.pskIdentity.clear();
  }

  template <class F>
  void onQueue(F work) {
    binding_.run(shared_from_this(), std::move(work));
  }

  void setStateHandler(Listener::StateHandler handler) {
    onQueue([this, handler = std::move(handler)]() mutable { stateHandler_ = std::move(handler); });
  }

  void setNewConnectionHandler(Listener::NewConnectionHandler handler) {
    onQueue([this, handler = std::move(handler)]() mutable { newConnection_ = std::move(handler); });
  }

  void start(EventQueue& queue) {
    binding_.bind(queue.executor(), [&] { bind(queue); });
  }

  void bind(EventQueue& queue) {
    if (state_.load() == State::cancelled) {
      report(State::cancelled);
      return;
    }
    // Bound here, before returning, so that the caller can read the port at once.
    acceptor_ = std::make_shared<tcp::acceptor>(queue.context());
    const tcp::endpoint endpoint(address_, parameters_.requiredLocalPort);
    std::error_code error;
    acceptor_->open(endpoint.protocol(), error);
    if (!error && parameters_.allowLocalEndpointReuse) {
      acceptor_->set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error && endpoint.address().is_v6()) {
      acceptor_->set_option(asio::ip::v6_only(true), error);
    }
    if (!error) acceptor_->bind(endpoint, error);
    if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
    if (!error) {
      const auto local = acceptor_->local_endpoint(error);
      if (!error) port_.store(local.port());
    }
    if (error) {
      release();
      report(State::failed, error);
      return;
    }
    report(State::ready);
    asio::post(binding_.executor(), [self = shared_from_this()] { self->accept(); });
  }

  void cancel() {
    onQueue([this] {
      if (state_.load() == State::cancelled) return;
      port_.store(0);
      release();
      report(State::cancelled);
    });
  }

  void abandon() {
    abandoned_.store(true);
    // A cancelled listener holds nothing of its queue's any more, and the queue may be gone.
    if (state_.load() == State::cancelled) return;
    cancel();
  }

  State state() const { return state_.load(); }

  std::error_code error() const {
    std::lock_guard lock(errorMutex_);
    return error_;
  }

  std::optional<std::uint16_t> port() const {
    const std::uint16_t port = port_.load();
    if (port == 0) return std::nullopt;
    return port;
  }

 private:
  bool finished() const {
    const State state = state_.load();
    return state == State::failed || state == State::cancelled;
  }

  void report(State state, std::error_code error = {}) {
    if (state == State::failed) {
      std::lock_guard lock(errorMutex_);
      error_ = error;
    }
    state_.store(state);
    if (!binding_.bound()) return;
    asio::post(binding_.executor(), [self = shared_from_this(), state, error] {
      if (self->abandoned_.load() || !self->stateHandler_) return;
      auto handler = self->stateHandler_;
      if (state == State::cancelled) {
        self->stateHandler_ = {};
        self->newConnection_ = {};
      }
      handler(state, error);
    });
  }

  void accept() {
    if (finished() || !acceptor_) return;
    acceptor_->async_accept([self = shared_from_this(), acceptor = acceptor_](std::error_code error,
                                                                               tcp::socket socket) {
      if (self->finished()) return;
      if (error) {
        self->acceptFailed(error);
        return;
      }
      auto impl = ConnectionImpl::incoming(std::move(socket), self->tls_, self->parameters_,
                                           self->handshakes_);
      // Room for it: the oldest handshakes over the caps are given up.
      for (auto& shed : self->handshakes_->admit(impl, impl->remoteAddress())) shed->shed();
      auto connection = ConnectionImpl::handle(std::move(impl));
      // A connection nobody takes is dropped, which closes it.
      if (self->newConnection_ && !self->abandoned_.load()) {
        auto handler = self->newConnection_;
        handler(std::move(connection));
      }
      self->accept();
    });
  }

  void acceptFailed(std::error_code error) {
    // Running out of descriptors or memory, or a peer that gave up while queued, passes; try
    // again shortly instead of giving the listener up. Soon: during a flood the descriptors come
    // back within milliseconds, as the handshakes over the caps are given up, and a device
    // queued behind the flood should not wait for long.
    const bool passing = error == asio::error::connection_aborted ||
                         error == asio::error::no_descriptors ||
                         error == asio::error::no_buffer_space ||
                         error == asio::error::no_memory ||
                         error == std::errc::too_many_files_open_in_system;
    if (!passing) {
      port_.store(0);
      release();
      report(State::failed, error);
      return;
    }
    if (!retryTimer_) retryTimer_ = std::make_shared<asio::steady_timer>(acceptor_->get_executor());
    retryTimer_->expires_after(std::chrono::milliseconds(10));
    retryTimer_->async_wait([self = shared_from_this(), timer = retryTimer_](std::error_code waitError) {
      if (!waitError) self->accept();
    });
  }

  // Closes the socket and lets go of it and the timer; operations still in flight hold them
  // until they finish, so that a cancelled listener may outlive its queue.
  void release() {
    std::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    if (retryTimer_) retryTimer_->cancel();
    acceptor_.reset();
    retryTimer_.reset();
  }

  QueueBinding binding_;
  mutable std::mutex errorMutex_;
  std::error_code error_;
  std::atomic<State> state_{State::setup};
  std::atomic<std::uint16_t> port_{0};
  LinkParameters parameters_;
  asio::ip::address address_;
  std::shared_ptr<TlsContext> tls_;
  std::shared_ptr<PendingHandshakes> handshakes_;
  std::atomic<bool> abandoned_{false};
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<asio::steady_timer> retryTimer_;
  Listener::StateHandler stateHandler_;
  Listener::NewConnectionHandler newConnection_;
};

std::shared_ptr<Listener> Listener::create(const LinkParameters& parameters) {
  std::error_code error;
  const auto address = asio::ip::make_address(parameters.requiredLocalHost, error);
  if (error) throw NetworkError(std::make_error_code(std::errc::invalid_argument));
  return std::shared_ptr<Listener>(new Listener(std::make_shared<ListenerImpl>(parameters, address)));
}

Listener::Listener(std::shared_ptr<ListenerImpl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { impl_->abandon(); }

void Listener::setStateHandler(StateHandler handler) { impl_->setStateHandler(std::move(handler)); }
void Listener::setNewConnectionHandler(NewConnectionHandler handler) {
  impl_->setNewConnectionHandler(std::move(handler));
}
void Listener::start(EventQueue& queue) { impl_->start(queue); }
void Listener::cancel() { impl_->cancel(); }
Listener::State Listener::state() const { return impl_->state(); }
std::error_code Listener::error() const { return impl_->error(); }
std::optional<std::uint16_t> Listener::port() const { return impl_->port(); }

}  // namespace ambrix
