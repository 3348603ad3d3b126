#pragma once
// The working part of a `Connection`, shared with the asynchronous operations in flight so that
// they outlive the handle. Internal to the transport.

#include "link/transport/Connection.hpp"
#include "link/transport/PendingHandshakes.hpp"
#include "link/transport/TlsChannel.hpp"
#include "link/transport/TlsContext.hpp"
#include "link/concurrency/QueueBinding.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>

namespace ambrix {

// A first-in, first-out list on one vector: unlike std::deque, an empty or short one costs no
// fixed block, which matters on a connection that sits idle with one receive waiting.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  void push_back(T item) {
    // Reuses the room of items taken, once they are more than those waiting.
    if (head_ > 0 && head_ >= size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(item));
  }
  void pop_front() {
    items_[head_] = T{};
    if (++head_ == items_.size()) clear();
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  using State = Connection::State;

  // `tls`: the client context to use, or none to make one.
  static std::shared_ptr<ConnectionImpl> outgoing(std::string host, std::uint16_t port,
                                                  const LinkParameters& parameters,
                                                  std::shared_ptr<TlsContext> tls = nullptr);
  // An accepted connection, counted in `handshakes` until its handshake ends.
  static std::shared_ptr<ConnectionImpl> incoming(asio::ip::tcp::socket socket,
                                                  std::shared_ptr<TlsContext> tls,
                                                  const LinkParameters& parameters,
                                                  std::shared_ptr<PendingHandshakes> handshakes);
  ~ConnectionImpl();
  // Wraps an impl in its public handle.
  static std::shared_ptr<Connection> handle(std::shared_ptr<ConnectionImpl> impl);

  void setStateHandler(Connection::StateHandler handler);
  void start(EventQueue& queue);
  void cancel();
  // The handle is gone: cancel without telling anyone.
  void abandon();
  // Gives up a handshake that has not finished (std::errc::connection_aborted); does nothing
  // once ready or ended. From any thread.
  void shed();
  State state() const { return state_.load(); }
  std::string remoteEndpoint() const;
  // The peer's address text alone, without the port ("" when unknown).
  const std::string& remoteAddress() const { return remoteAddress_; }
  void receive(std::size_t length, Connection::ReceiveCompletion completion);
  void send(std::vector<std::uint8_t> bytes, Connection::SendCompletion completion);
  void setServiceClass(ServiceClass serviceClass);
  // On the queue: see Connection.hpp.
  int lendReads();
  bool readNow();
  void returnReads(bool done);

 private:
  // The socket with its TLS session once connected. OpenSSL works the non-blocking socket
  // itself during the handshake; after it the records go through `channel`: the link's own
  // record layer, with the session freed, or the session itself where that layer could not take
  // it over. The connection waits on the socket for readiness.
  struct Stream {
    explicit Stream(asio::ip::tcp::socket socket) : socket(std::move(socket)) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
      channel.reset();
      if (ssl != nullptr) SSL_free(ssl);
    }
    asio::ip::tcp::socket socket;
    SSL* ssl = nullptr;
    std::unique_ptr<TlsChannel> channel;
  };
  // What an OpenSSL call that did not finish needs before it is tried again.
  enum class Need { read, write, nothing };
  struct PendingReceive {
    std::size_t length;
    Connection::ReceiveCompletion completion;
  };
  struct PendingSend {
    std::vector<std::uint8_t> bytes;
    Connection::SendCompletion completion;
  };

  ConnectionImpl(std::shared_ptr<TlsContext> tls, const LinkParameters& parameters);

  // Runs `work` on the queue once started; before that, at once under the mutex.
  template <class F>
  void onQueue(F work);

  void begin();
  void connected();
  // The TCP connect to `endpoint` finished, or failed with `error`.
  void reached(std::error_code error, const asio::ip::tcp::endpoint& endpoint);
  void openSession();
  void handshake();
  void becomeReady();
  // Sorts out an OpenSSL call on `stream` that returned `result` (<= 0): what to wait for, or
  // the error that ends it (asio::error::eof after the peer's close_notify,
  // asio::ssl::error::stream_truncated when the stream ended without one).
  Need progress(Stream& stream, int result, std::error_code& error);
  static Need needOf(TlsChannel::Wait wait);
  void await(Need need, void (ConnectionImpl::*resume)());
  void readFrames();
  // Waits for the socket to become readable, then reads on; at most one such wait at a time.
  void awaitFrames();
  // Takes the socket out of the queue's reactor, or puts it back (and waits on it again).
  bool leaveReactor();
  bool rejoinReactor();
  void rejoinLater();
  // The end of a burst of receives: writes the sends its completions asked for.
  void endReadBurst();
  void flushSends();
  void writeOut();
  void fail(std::error_code error);
  void closeSocket();
  void report(State state, std::error_code error = {});
  void leaveHandshakes();
  bool finished() const;
  void configureSocket(asio::ip::tcp::socket& socket);
  void markTraffic(asio::ip::tcp::socket& socket);
  void pumpReceives();
  void pumpSends();

  QueueBinding binding_;
  EventQueue* queue_ = nullptr;
  std::atomic<State> state_{State::setup};
  bool cancelledBeforeStart_ = false;
  bool shedBeforeStart_ = false;
  // The handle is gone: no handler is called any more.
  std::atomic<bool> abandoned_{false};

  std::shared_ptr<TlsContext> tls_;
  bool noDelay_;
  std::chrono::steady_clock::duration connectTimeout_;
  std::chrono::steady_clock::duration handshakeTimeout_;
  ServiceClass serviceClass_;
  // Accepted connections until their handshake ends.
  std::shared_ptr<PendingHandshakes> handshakes_;

  std::string host_;
  std::uint16_t port_ = 0;
  mutable std::mutex remoteMutex_;
  std::string remote_;
  std::string remoteAddress_;
  std::optional<asio::ip::tcp::socket> acceptedSocket_;
  // Shared with the operations in flight on them: cancelling lets go of them at once, so that
  // a cancelled connection holds nothing of its queue's and may outlive it; the operations
  // release them when they finish, or when the queue goes.
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<asio::ip::tcp::resolver> resolver_;
  std::shared_ptr<asio::steady_timer> timer_;

  Connection::StateHandler stateHandler_;
  Fifo<PendingReceive> receives_;
  Fifo<PendingSend> sends_;
  // The bytes of the first waiting receive read so far.
  std::vector<std::uint8_t> incoming_;
  std::size_t incomingCount_ = 0;
  // What is being written: the first `outgoingSends_` sends of `sends_`, joined.
  std::vector<std::uint8_t> outgoing_;
  std::size_t outgoingWritten_ = 0;
  std::size_t outgoingSends_ = 0;
  bool receiving_ = false;
  // The last read found the socket empty, with receives waiting for what comes next.
  bool readBlocked_ = false;
  bool readWaitSet_ = false;
  // Callers reading the socket themselves (`lendReads`); the queue does not read meanwhile.
  std::uint8_t readsLent_ = 0;
  // A borrower stopped reading before its answer came (see returnReads).
  bool stillAwaited_ = false;
  // Where a wait set outside the queue's thread peeks at the socket.
  std::uint8_t peeked_ = 0;
  // While lent, and a moment after the last lend ended, the socket is out of the queue's
  // reactor: its readiness then wakes only the borrowing caller, which is what lets a waiting
  // caller's reply reach it without the queue's thread being woken too (a thread woken by the
  // same bytes takes the CPU the reply would have been read on). Its descriptor meanwhile:
  int released_ = -1;
  bool releasedV6_ = false;
  bool rejoinSet_ = false;
  std::chrono::steady_clock::time_point lastReturned_;
  // Brings the socket back to the reactor once no caller borrowed it for `lendGrace`.
  std::unique_ptr<asio::steady_timer> rejoinTimer_;
  bool sending_ = false;
  bool endOfStream_ = false;
  // Inside `readFrames`; sends asked for meanwhile wait for its end (`flushAfterBurst_`).
  bool inReadBurst_ = false;
  bool flushAfterBurst_ = false;
  std::error_code failure_;
};

// "host:port", with the host in brackets for IPv6.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace ambrix
