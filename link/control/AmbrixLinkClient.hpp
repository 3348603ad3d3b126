#pragma once
// The device's end of the control link. It connects to the helper's control port over TLS with
// the pairing key, sends requests, matches each reply to its request by message id, gives every
// request a time limit and keeps the connection alive with pings.
//
// All state lives on the client's own serial queue ("AmbrixLinkClient"), which a caller's
// thread runs itself when it finds the queue idle: a request is then written without waking the
// queue's thread, and only the reply is read there. The asynchronous operations may be started
// from any thread and take an Asio completion token:
//   client.connect(5s).get();                                  // std::future (the default)
//   auto windows = co_await client.listWindows(asio::use_awaitable);
//   client.ping([](std::exception_ptr error) { ... });         // a plain callback
//   client.ping(waitHere);                                      // wait on this thread
//   auto windows = client.listWindows(waitHere);
// A plain callback runs on the client's queue; a coroutine resumes on its own executor, which
// must outlive the operation. A failure arrives as a `LinkClientError`, or as the helper's
// `LinkError` when it answered with an `error` reply (thrown, with `waitHere`).

#include "link/records/AmbrixLink.hpp"
#include "link/transport/Connection.hpp"
#include "link/control/FramedConnection.hpp"
#include "link/control/LinkClientError.hpp"
#include "link/records/Message.hpp"
#include "link/pairing/PairingKey.hpp"
#include "link/concurrency/OutcomeWait.hpp"
#include "link/concurrency/SerialQueue.hpp"

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ambrix {

// The completion token of a caller that waits for the outcome on its own thread: the operation
// returns what it completes with (nothing for void) or throws its failure. While it waits, the
// caller reads the connection itself whenever the client's queue is idle, so that its reply
// reaches it without waking the queue's thread and then being woken by it. Not from the
// client's queue, which would wait for itself.
struct WaitHere {};
inline constexpr WaitHere waitHere{};

namespace client_detail {

// What waiting for an operation of a signature returns.
template <class Signature>
struct WaitedValue;
template <>
struct WaitedValue<void(std::exception_ptr)> {
  using type = void;
};
template <class Value>
struct WaitedValue<void(std::exception_ptr, Value)> {
  using type = Value;
};

// What a reply case carries for its caller: the one member of a case whose body is that member,
// the case itself for a labelled body, nothing (void) for a case without a body.
template <class Case, class Body = std::remove_cvref_t<decltype(Case::wireBody)>>
struct ValueOf {
  using type = Case;
  static Case take(Case&& payload) { return std::move(payload); }
};
template <class Case>
struct ValueOf<Case, form::NoBody> {
  using type = void;
  static void take(Case&&) {}
};
template <class Case, class Owner, class Member>
struct ValueOf<Case, form::WholeBody<Owner, Member>> {
  using type = Member;
  static Member take(Case&& payload) { return std::move(payload.*Case::wireBody.member); }
};

template <class Case>
Case takeCase(Reply&& reply) {
  if (auto* payload = std::get_if<Case>(&reply.value)) return std::move(*payload);
  throw LinkClientError::unexpectedReply();
}

// What `call` completes with for a request's answers, and how it is taken from the reply.
template <class Answers>
struct AnswerOf;
template <class Only>
struct AnswerOf<Answers<Only>> {
  using Value = typename ValueOf<Only>::type;
  static Value take(Reply&& reply) { return ValueOf<Only>::take(takeCase<Only>(std::move(reply))); }
};
// A reply or `done`: the reply's value, or none.
template <class Other>
  requires(!std::is_same_v<Other, Reply::Done>)
struct AnswerOf<Answers<Other, Reply::Done>> {
  using Value = std::optional<typename ValueOf<Other>::type>;
  static Value take(Reply&& reply) {
    if (reply.is<Reply::Done>()) return std::nullopt;
    return ValueOf<Other>::take(takeCase<Other>(std::move(reply)));
  }
};

template <class Answers>
struct IsAnswer;
template <class... Cases>
struct IsAnswer<Answers<Cases...>> {
  static bool of(const Reply& reply) { return (reply.is<Cases>() || ...); }
};

// True when `reply` is one of the request case's answers.
template <class Case>
bool accepts(const Reply& reply) {
  return IsAnswer<typename Case::Answers>::of(reply);
}

}  // namespace client_detail

// The control-link client's fixed time limits; tests shorten them.
struct LinkClientTiming {
  // The limit of every typed operation and of the keep-alive pings.
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(20);
  // A ping goes out this often while connected, the first one this long after connecting.
  std::chrono::steady_clock::duration keepAliveInterval = AmbrixLink::keepAliveInterval;
};

class AmbrixLinkClient {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Timing = LinkClientTiming;

  // Called on the client's queue when the connection ended other than by `disconnect()`, with
  // the reason (null for an orderly end by the helper). It must not call `isConnected()` or
  // `disconnect()`, which wait for that queue.
  using DisconnectHandler = std::function<void(std::exception_ptr error)>;

  // Makes a client; nothing happens until `connect`.
  AmbrixLinkClient(std::string host, std::uint16_t port, PairingKey key, Timing timing = {});
  AmbrixLinkClient(const AmbrixLinkClient&) = delete;
  AmbrixLinkClient& operator=(const AmbrixLinkClient&) = delete;
  // Ends the connection without calling the disconnect handler; requests still waiting fail
  // with `closed`. Not from the client's queue.
  ~AmbrixLinkClient();

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  void setOnDisconnect(DisconnectHandler handler);

  // Connects; completes when the connection is ready, or with `connectionFailed` (the network
  // error's reason), `closed` (the attempt was cancelled) or `timedOut`. Completes at once when
  // already connected. Signature: void(std::exception_ptr).
  template <class Token = asio::use_future_t<>>
  auto connect(Duration timeout, Token&& token = {}) {
    return initiate<void(std::exception_ptr)>(
        std::forward<Token>(token),
        [this, timeout](std::function<void(std::exception_ptr)> done) {
          startConnect(timeout, std::move(done));
        });
  }

  // Sends one request and completes with its reply, or fails with `notConnected`, `timedOut`
  // or `closed`. An `error` reply fails with its `LinkError`. A request that cannot be written
  // (text that is not UTF-8, a number that is not finite, a frame over the limit) fails at once
  // with the encoder's `JsonFormError` or `WireError`, takes no id and leaves the connection be. Signature:
  // void(std::exception_ptr, Reply).
  template <class Token = asio::use_future_t<>>
  auto send(Request request, Duration timeout, Token&& token = {}) {
    return initiate<void(std::exception_ptr, Reply)>(
        std::forward<Token>(token),
        [this, request = std::move(request),
         timeout](std::function<void(std::exception_ptr, Reply)> done) mutable {
          startSend(std::move(request), timeout, std::move(done));
        });
  }

  // Waits for the queue: true while connected. Not from the client's queue.
  bool isConnected();
  // Waits for the queue: ends the connection (and any connection attempt) without calling the
  // disconnect handler, now and for every later close. Not from the client's queue.
  void disconnect();

  // Typed operations: each sends its request with the `requestTimeout` limit and checks that the
  // reply is one of the request's `Answers` (Message.hpp); a reply of another kind fails with
  // `unexpectedReply`. `call` does so for any request case and completes with what the answer
  // carries:
  //   DisplayInfo display = client.call(Request::CreateDisplay{{1194, 834, 2}}).get();
  // nothing for `done` or `pong` (signature void(std::exception_ptr)), the record or list of a
  // reply that carries one, and for a request answered by a reply or `done` that reply's value
  // or none (std::optional). Given a `Request` of any case, `call` completes with the checked
  // `Reply` itself.
  template <RequestCase Case, class Token = asio::use_future_t<>>
  auto call(Case request, Token&& token = {}) {
    using Answer = client_detail::AnswerOf<typename Case::Answers>;
    if constexpr (std::is_void_v<typename Answer::Value>) {
      return initiate<void(std::exception_ptr)>(
          std::forward<Token>(token),
          [this, request = std::move(request)](std::function<void(std::exception_ptr)> done) mutable {
            startTyped(std::move(request), std::move(done), &Answer::take);
          });
    } else {
      return typed<typename Answer::Value>(std::move(request), std::forward<Token>(token), &Answer::take);
    }
  }
  template <class Token = asio::use_future_t<>>
  auto call(Request request, Token&& token = {}) {
    auto accepts = std::visit(
        [](const auto& payload) { return &client_detail::accepts<std::remove_cvref_t<decltype(payload)>>; },
        request.value);
    return typed<Reply>(std::move(request), std::forward<Token>(token), [accepts](Reply&& reply) {
      if (!accepts(reply)) throw LinkClientError::unexpectedReply();
      return std::move(reply);
    });
  }

  // The same by name, with the request's values as arguments.
  template <class Token = asio::use_future_t<>>
  auto hello(Hello hello, Token&& token = {}) {
    return call(Request::Hello{std::move(hello)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto createDisplay(double width, double height, double scale, Token&& token = {}) {
    return call(Request::CreateDisplay{{width, height, scale}}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto resizeDisplay(std::uint32_t displayID, double width, double height, double scale,
                     Token&& token = {}) {
    return call(Request::ResizeDisplay{displayID, {width, height, scale}}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto removeDisplay(std::uint32_t displayID, Token&& token = {}) {
    return call(Request::RemoveDisplay{displayID}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto listWindows(Token&& token = {}) {
    return call(Request::ListWindows{}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto moveWindow(std::uint32_t windowID, std::uint32_t displayID, bool fit, Token&& token = {}) {
    return call(Request::MoveWindow{{windowID, displayID, fit}}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto bringFrontmostHere(std::uint32_t displayID, bool fit, Token&& token = {}) {
    return call(Request::BringFrontmostHere{displayID, fit}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto restoreWindows(Token&& token = {}) {
    return call(Request::RestoreWindows{}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto bringUsualWindows(std::uint32_t displayID, Token&& token = {}) {
    return call(Request::BringUsualWindows{displayID}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto listLayouts(std::optional<std::uint32_t> displayID = std::nullopt, Token&& token = {}) {
    return call(Request::ListLayouts{displayID}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto forgetLayout(std::string bundleID, Token&& token = {}) {
    return call(Request::ForgetLayout{std::move(bundleID)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto setCurtain(bool on, Token&& token = {}) {
    return call(Request::SetCurtain{on}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto listApps(Token&& token = {}) {
    return call(Request::ListApps{}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto getAppIcons(std::vector<std::string> keys, Token&& token = {}) {
    return call(Request::GetAppIcons{std::move(keys)}, std::forward<Token>(token));
  }
  // Completes with the window brought to the display, or none when the helper answered `done`.
  template <class Token = asio::use_future_t<>>
  auto activateApp(ActivateApp activate, Token&& token = {}) {
    return call(Request::ActivateApp{std::move(activate)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto hideApp(AppTarget app, Token&& token = {}) {
    return call(Request::HideApp{std::move(app)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto quitApp(AppTarget app, Token&& token = {}) {
    return call(Request::QuitApp{std::move(app)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto readMenuBar(MenuBarRequest request, Token&& token = {}) {
    return call(Request::ReadMenuBar{std::move(request)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto performMenuItem(MenuItemPath path, Token&& token = {}) {
    return call(Request::PerformMenuItem{std::move(path)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto ping(Token&& token = {}) {
    return call(Request::Ping{}, std::forward<Token>(token));
  }

 private:
  using ReplyCompletion = std::function<void(std::exception_ptr, Reply)>;

  struct Waiting {
    ReplyCompletion completion;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Attempt;

  // Hands a completion handler of any token to `start` as a std::function that resumes the
  // caller on the handler's executor (the client's queue for a plain callback), keeping that
  // executor busy until then.
  template <class Signature, class Token, class Start>
  auto initiate(Token&& token, Start start) {
    if constexpr (std::is_same_v<std::remove_cvref_t<Token>, WaitHere>) {
      return waitFor<Signature>(std::move(start));
    } else {
      return initiateAsync<Signature>(std::forward<Token>(token), std::move(start));
    }
  }

  template <class Signature, class Token, class Start>
  auto initiateAsync(Token&& token, Start start) {
    return asio::async_initiate<Token, Signature>(
        [this](auto handler, Start start) {
          auto executor = asio::prefer(asio::get_associated_executor(handler, queue_->executor()),
                                       asio::execution::outstanding_work.tracked);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          start([shared, executor](auto... results) {
            asio::dispatch(executor, [shared, results...]() mutable {
              (*shared)(std::move(results)...);
            });
          });
        },
        token, std::move(start));
  }

  // Starts the operation and waits for it here (`waitHere`).
  template <class Signature, class Start>
  auto waitFor(Start start) {
    using Value = typename client_detail::WaitedValue<Signature>::type;
    struct Outcome {
      OutcomeWait wait;
      std::exception_ptr error;
      std::optional<std::conditional_t<std::is_void_v<Value>, std::monostate, Value>> value;
    };
    auto outcome = std::make_shared<Outcome>();
    // Borrowed before the request goes, so that the queue never starts watching for its reply.
    Lend lend(*queue_);
    lendReads(lend);
    start([outcome](std::exception_ptr error, auto&&... value) {
      outcome->error = error;
      if constexpr (sizeof...(value) > 0) outcome->value.emplace(std::move(value)...);
      outcome->wait.finish();
    });
    readUntilFinished(outcome->wait, lend);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<Value>) return std::move(*outcome->value);
  }
  // The connection whose reading a waiting caller borrowed, and its socket; handed back when
  // it goes, also when starting the operation threw.
  struct Lend {
    Lend(EventQueue& queue) : queue(&queue) {}
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
    ~Lend() { giveBack(true); }
    // `done`: see Connection::returnReads. Nothing once given back.
    void giveBack(bool done);

    EventQueue* queue;
    std::shared_ptr<FramedConnection> connection;
    int descriptor = -1;
  };
  // Borrows the reading of the connection into `lend` when the queue is idle.
  void lendReads(Lend& lend);
  // Waits until `wait` is finished, reading the connection meanwhile while it can, and hands
  // the reading back.
  void readUntilFinished(OutcomeWait& wait, Lend& lend);

  template <class Result, class Token, class Expect>
  auto typed(Request request, Token&& token, Expect expect) {
    return initiate<void(std::exception_ptr, Result)>(
        std::forward<Token>(token),
        [this, request = std::move(request),
         expect](std::function<void(std::exception_ptr, Result)> done) mutable {
          startSend(std::move(request), timing_.requestTimeout,
                    [done = std::move(done), expect](std::exception_ptr error, Reply reply) {
                      std::optional<Result> result;
                      if (!error) {
                        try {
                          result = expect(std::move(reply));
                        } catch (...) {
                          error = std::current_exception();
                        }
                      }
                      done(error, result ? std::move(*result) : Result{});
                    });
        });
  }

  // Sends with `requestTimeout` and reports only success or failure after `expect`.
  void startTyped(Request request, std::function<void(std::exception_ptr)> done,
                  void (*expect)(Reply&&));

  // Everything below runs on the queue.
  void startConnect(Duration timeout, std::function<void(std::exception_ptr)> done);
  void startSend(Request request, Duration timeout, ReplyCompletion done);
  void settle(const std::shared_ptr<Attempt>& attempt, std::exception_ptr error);
  void setUp(Connection& connection, std::shared_ptr<FramedConnection> framed);
  void received(const Message& message);
  void closed(std::exception_ptr error);
  void scheduleKeepAlive(std::uint64_t generation);
  // Makes the request timer fire by `deadline`.
  void armRequestTimer(std::chrono::steady_clock::time_point deadline);
  // Fails the requests whose time is up, and waits for the next.
  void requestTimerFired();
  void endConnection();

  const std::string host_;
  const std::uint16_t port_;
  const PairingKey key_;
  const Timing timing_;

  DisconnectHandler onDisconnect_;
  std::shared_ptr<FramedConnection> framed_;
  std::map<std::uint32_t, Waiting> pending_;
  // One timer for every request's limit, waiting for the earliest deadline (`requestTimerAt_`)
  // when one waits: a request does not cost a timer of its own.
  std::unique_ptr<asio::steady_timer> requestTimer_;
  std::optional<std::chrono::steady_clock::time_point> requestTimerAt_;
  std::optional<ClientTls> tls_;
  std::uint32_t nextID_ = 1;
  std::unique_ptr<asio::steady_timer> keepAlive_;
  std::uint64_t keepAliveGeneration_ = 0;
  std::vector<std::shared_ptr<Attempt>> attempts_;
  bool closedByUser_ = false;

  // Lets a test start the ids elsewhere (their wrap-around); nothing else touches them.
  friend struct AmbrixLinkClientTestAccess;

  // Declared last so that it stops, taking every handler with it, before the state above goes.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace ambrix
