#pragma once
// The device's end of the control link. It connects to the helper's control port over TLS with
// the pairing key, sends requests, matches each reply to its request by message id, gives every
// request a time limit and keeps the connection alive with pings.
//
// All state lives on the client's own serial queue ("AmbrixLinkClient"). The asynchronous
// operations may be started from any thread and take an Asio completion token:
//   client.connect(5s).get();                                  // std::future (the default)
//   auto windows = co_await client.listWindows(asio::use_awaitable);
//   client.ping([](std::exception_ptr error) { ... });         // a plain callback
// A plain callback runs on the client's queue; a coroutine resumes on its own executor, which
// must outlive the operation. A failure arrives as a `LinkClientError`, or as the helper's
// `LinkError` when it answered with an `error` reply.

#include "link/records/AmbrixLink.hpp"
#include "link/transport/Connection.hpp"
#include "link/control/FramedConnection.hpp"
#include "link/control/LinkClientError.hpp"
#include "link/records/Message.hpp"
#include "link/pairing/PairingKey.hpp"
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
#include <utility>
#include <vector>

namespace ambrix {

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
  // or `closed`. An `error` reply fails with its `LinkError`. Signature:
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

  // Typed operations: each sends its request with the `requestTimeout` limit and checks the
  // kind of the reply; a reply of another kind fails with `unexpectedReply`.

  template <class Token = asio::use_future_t<>>
  auto hello(Hello hello, Token&& token = {}) {
    return typed<HelloReply>(Request::Hello{std::move(hello)}, std::forward<Token>(token),
                             &expectHelloReply);
  }
  template <class Token = asio::use_future_t<>>
  auto createDisplay(double width, double height, double scale, Token&& token = {}) {
    return typed<DisplayInfo>(Request::CreateDisplay{{width, height, scale}},
                              std::forward<Token>(token), &expectDisplay);
  }
  template <class Token = asio::use_future_t<>>
  auto resizeDisplay(std::uint32_t displayID, double width, double height, double scale,
                     Token&& token = {}) {
    return typed<DisplayInfo>(Request::ResizeDisplay{displayID, {width, height, scale}},
                              std::forward<Token>(token), &expectDisplay);
  }
  template <class Token = asio::use_future_t<>>
  auto removeDisplay(std::uint32_t displayID, Token&& token = {}) {
    return typedDone(Request::RemoveDisplay{displayID}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto listWindows(Token&& token = {}) {
    return typed<std::vector<WindowInfo>>(Request::ListWindows{}, std::forward<Token>(token),
                                          &expectWindows);
  }
  template <class Token = asio::use_future_t<>>
  auto moveWindow(std::uint32_t windowID, std::uint32_t displayID, bool fit, Token&& token = {}) {
    return typed<WindowInfo>(Request::MoveWindow{{windowID, displayID, fit}},
                             std::forward<Token>(token), &expectWindow);
  }
  template <class Token = asio::use_future_t<>>
  auto bringFrontmostHere(std::uint32_t displayID, bool fit, Token&& token = {}) {
    return typed<WindowInfo>(Request::BringFrontmostHere{displayID, fit},
                             std::forward<Token>(token), &expectWindow);
  }
  template <class Token = asio::use_future_t<>>
  auto restoreWindows(Token&& token = {}) {
    return typedDone(Request::RestoreWindows{}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto bringUsualWindows(std::uint32_t displayID, Token&& token = {}) {
    return typed<std::vector<WindowInfo>>(Request::BringUsualWindows{displayID},
                                          std::forward<Token>(token), &expectWindows);
  }
  template <class Token = asio::use_future_t<>>
  auto listLayouts(std::optional<std::uint32_t> displayID = std::nullopt, Token&& token = {}) {
    return typed<std::vector<LayoutSummary>>(Request::ListLayouts{displayID},
                                             std::forward<Token>(token), &expectLayouts);
  }
  template <class Token = asio::use_future_t<>>
  auto forgetLayout(std::string bundleID, Token&& token = {}) {
    return typedDone(Request::ForgetLayout{std::move(bundleID)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto setCurtain(bool on, Token&& token = {}) {
    return typed<CurtainStatus>(Request::SetCurtain{on}, std::forward<Token>(token),
                                &expectCurtain);
  }
  template <class Token = asio::use_future_t<>>
  auto listApps(Token&& token = {}) {
    return typed<std::vector<MacApp>>(Request::ListApps{}, std::forward<Token>(token),
                                      &expectApps);
  }
  template <class Token = asio::use_future_t<>>
  auto getAppIcons(std::vector<std::string> keys, Token&& token = {}) {
    return typed<std::vector<AppIcon>>(Request::GetAppIcons{std::move(keys)},
                                       std::forward<Token>(token), &expectAppIcons);
  }
  // Completes with the window brought to the display, or none when the helper answered `done`.
  template <class Token = asio::use_future_t<>>
  auto activateApp(ActivateApp activate, Token&& token = {}) {
    return typed<std::optional<WindowInfo>>(Request::ActivateApp{std::move(activate)},
                                            std::forward<Token>(token), &expectWindowOrDone);
  }
  template <class Token = asio::use_future_t<>>
  auto hideApp(AppTarget app, Token&& token = {}) {
    return typedDone(Request::HideApp{std::move(app)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto quitApp(AppTarget app, Token&& token = {}) {
    return typedDone(Request::QuitApp{std::move(app)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto readMenuBar(MenuBarRequest request, Token&& token = {}) {
    return typed<MenuBarSnapshot>(Request::ReadMenuBar{std::move(request)},
                                  std::forward<Token>(token), &expectMenuBar);
  }
  template <class Token = asio::use_future_t<>>
  auto performMenuItem(MenuItemPath path, Token&& token = {}) {
    return typedDone(Request::PerformMenuItem{std::move(path)}, std::forward<Token>(token));
  }
  template <class Token = asio::use_future_t<>>
  auto ping(Token&& token = {}) {
    return initiate<void(std::exception_ptr)>(
        std::forward<Token>(token), [this](std::function<void(std::exception_ptr)> done) {
          startTyped(Request::Ping{}, std::move(done), &expectPong);
        });
  }

 private:
  using ReplyCompletion = std::function<void(std::exception_ptr, Reply)>;

  struct Waiting {
    ReplyCompletion completion;
    std::unique_ptr<asio::steady_timer> timer;
  };
  struct Attempt;

  // Hands a completion handler of any token to `start` as a std::function that resumes the
  // caller on the handler's executor (the client's queue for a plain callback), keeping that
  // executor busy until then.
  template <class Signature, class Token, class Start>
  auto initiate(Token&& token, Start start) {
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

  template <class Result, class Token>
  auto typed(Request request, Token&& token, Result (*expect)(Reply&&)) {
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

  template <class Token>
  auto typedDone(Request request, Token&& token) {
    return initiate<void(std::exception_ptr)>(
        std::forward<Token>(token),
        [this, request = std::move(request)](std::function<void(std::exception_ptr)> done) mutable {
          startTyped(std::move(request), std::move(done), &expectDone);
        });
  }

  // Sends with `requestTimeout` and reports only success or failure after `expect`.
  void startTyped(Request request, std::function<void(std::exception_ptr)> done,
                  void (*expect)(Reply&&));

  // Each throws `unexpectedReply` unless `reply` is of its kind.
  static HelloReply expectHelloReply(Reply&& reply);
  static DisplayInfo expectDisplay(Reply&& reply);
  static std::vector<WindowInfo> expectWindows(Reply&& reply);
  static WindowInfo expectWindow(Reply&& reply);
  static std::optional<WindowInfo> expectWindowOrDone(Reply&& reply);
  static std::vector<LayoutSummary> expectLayouts(Reply&& reply);
  static CurtainStatus expectCurtain(Reply&& reply);
  static std::vector<MacApp> expectApps(Reply&& reply);
  static std::vector<AppIcon> expectAppIcons(Reply&& reply);
  static MenuBarSnapshot expectMenuBar(Reply&& reply);
  static void expectDone(Reply&& reply);
  static void expectPong(Reply&& reply);

  // Everything below runs on the queue.
  void startConnect(Duration timeout, std::function<void(std::exception_ptr)> done);
  void startSend(Request request, Duration timeout, ReplyCompletion done);
  void settle(const std::shared_ptr<Attempt>& attempt, std::exception_ptr error);
  void setUp(Connection& connection, std::shared_ptr<FramedConnection> framed);
  void received(const Message& message);
  void closed(std::exception_ptr error);
  void scheduleKeepAlive(std::uint64_t generation);
  void endConnection();

  const std::string host_;
  const std::uint16_t port_;
  const PairingKey key_;
  const Timing timing_;

  DisconnectHandler onDisconnect_;
  std::shared_ptr<FramedConnection> framed_;
  std::map<std::uint32_t, Waiting> pending_;
  std::uint32_t nextID_ = 1;
  std::unique_ptr<asio::steady_timer> keepAlive_;
  std::uint64_t keepAliveGeneration_ = 0;
  std::vector<std::shared_ptr<Attempt>> attempts_;
  bool closedByUser_ = false;

  // Declared last so that it stops, taking every handler with it, before the state above goes.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace ambrix
