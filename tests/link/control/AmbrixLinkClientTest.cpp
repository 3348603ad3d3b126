/*
 * Tests the control client over real TLS connections on the loopback interface, against two kinds
 * of peer. One is a scripted peer: a test calls the client, takes the sent message with `next` and
 * answers it by id with `reply`, which puts order, delay and silence in the test's hands. The
 * other is the real server, whose handler computes its replies from the request, so an expected
 * value can be built with the same small functions the handler uses. Outcomes arise on other
 * threads, so futures, mutex-guarded logs and polling carry them to the test's thread.
 */
#include "link/control/AmbrixLinkClient.hpp"
#include "link/control/AmbrixLinkServer.hpp"
#include "link/control/FramedConnection.hpp"
#include "link/control/LinkClientError.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/Listener.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/concurrency/Pause.hpp"
#include "link/concurrency/SerialQueue.hpp"
#include "link/records/JsonForm.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

using namespace ambrix;
using namespace std::chrono_literals;

namespace {

// Waits for a future, failing instead of hanging when it does not come.
template <class T>
T await(std::future<T>& future, std::chrono::milliseconds limit = 5s) {
  // The limit turns an outcome that does not come into an exception, 5 seconds on by default,
  // which ends the test instead of blocking the whole run.
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("no outcome in time");
  }
  // Rethrows the error the future holds, if there is one. It also uses the future up, so a future
  // can be awaited once.
  return future.get();
}

// The text of the error a future ends with, or "" when it succeeds.
template <class T>
std::string failureText(std::future<T> future) {
  // Waits through `await`, so a call that hangs gives the text "no outcome in time" here. A
  // comparison with the expected text then fails and shows what happened.
  try {
    await(future);
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The first value limits a request: 300 ms keeps the time-out tests short. The second is the pause
// between keep-alive pings: at 30 seconds none is due during a scripted test, where an extra ping
// would take an id and turn up among the messages that `next` returns.
const LinkClientTiming quick{std::chrono::milliseconds(300), std::chrono::seconds(30)};

// A stand-in helper made of the real TLS listener and framed connections: it records every
// message a device sends and answers only when the test says so, and how. With `Ending::atOnce`
// it ends each connection as soon as its handshake is done.
class ScriptedPeer {
 public:
  // `whenTold` leaves a connection open and reads from it until the test or the destructor closes
  // it, while `atOnce` closes it in the ready state without reading anything.
  enum class Ending { whenTold, atOnce };
  explicit ScriptedPeer(const PairingKey& key, Ending ending = Ending::whenTold)
      : queue_("ScriptedPeer") {
    auto parameters = linkParameters(key);
    parameters.requiredLocalHost = "127.0.0.1";
    listener_ = Listener::create(parameters);
    listener_->setNewConnectionHandler([this, ending](std::shared_ptr<Connection> connection) {
      auto framed = FramedConnection::create(connection, queue_);
      // The message handler is stored in the framed connection itself, so a strong reference
      // captured there would form a cycle and keep the connection alive for good. The same weak
      // reference travels with each received message and tells `reply` where to answer.
      std::weak_ptr<FramedConnection> weak = framed;
      framed->onMessage = [this, weak](const Message& message) {
        std::lock_guard lock(mutex_);
        received_.push_back({message, weak});
        changed_.notify_all();
      };
      connection->setStateHandler([weak, ending](Connection::State state, std::error_code error) {
        // The connection may report a state after its framed wrapper is gone, for instance once
        // the destructor has emptied the list. There is then nothing left to read from or close.
        auto framed = weak.lock();
        if (!framed) return;
        if (state == Connection::State::ready) {
          if (ending == Ending::atOnce) {
            framed->close();
          } else {
            // Reading waits for the ready state, which comes after the TLS handshake.
            framed->startReceiving();
          }
        }
        if (state == Connection::State::failed) {
          framed->close(std::make_exception_ptr(NetworkError(error)));
        }
        if (state == Connection::State::cancelled) framed->close();
      });
      // This entry is what keeps the framed connection alive, since both handlers hold weak
      // references. It is made before the connection starts, so that the first state report
      // already finds the wrapper.
      connections_.push_back(framed);
      connection->start(queue_);
    });
    listener_->start(queue_);
  }

  ~ScriptedPeer() {
    // Teardown runs as one item on the peer's queue, where the listener and connections were
    // started, so it does not overlap with their handlers. Because `sync` waits, it has finished
    // before the members are destroyed.
    queue_.sync([this] {
      listener_->cancel();
      for (auto& framed : connections_) framed->close();
      connections_.clear();
    });
  }

  // The fixture below reads the port right after the peer is constructed, so the listener must
  // know its port by the time `start` returns. Without a port, `value` throws.
  std::uint16_t port() const { return listener_->port().value(); }

  // The next message any device sent, in arrival order.
  Message next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting as well, so a message that arrived before this call
    // is returned at once and no notification can be missed.
    if (!changed_.wait_for(lock, limit, [&] { return !received_.empty(); })) {
      throw std::runtime_error("the device sent nothing");
    }
    auto entry = received_.front();
    received_.pop_front();
    // `reply` reads this on the queue without taking the mutex. A test should therefore take a
    // message and answer it from the same thread, with no other thread calling `next` in between.
    last_ = entry.from;
    return entry.message;
  }

  // Answers on the connection of the message `next` returned last.
  void reply(std::uint32_t id, Reply reply) {
    queue_.sync([&] {
      // A reply to a connection that has gone is dropped silently. The id is free to choose, so a
      // test can answer in another order than it was asked, or answer a request that has already
      // timed out.
      if (auto framed = last_.lock()) framed->send(Message{AmbrixLink::protocolVersion, id, reply});
    });
  }

  void closeAll() {
    queue_.sync([this] {
      for (auto& framed : connections_) framed->close();
    });
  }

 private:
  struct Received {
    Message message;
    std::weak_ptr<FramedConnection> from;
  };

  // Declared first and so destroyed last: the listener and the connections that were started on
  // this queue go before it does.
  SerialQueue queue_;
  std::shared_ptr<Listener> listener_;
  std::vector<std::shared_ptr<FramedConnection>> connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Received> received_;
  std::weak_ptr<FramedConnection> last_;
};

// Counts the disconnect reports of a client and keeps the last reason.
struct DisconnectLog {
  void attach(AmbrixLinkClient& client) {
    // The report comes from the client and not from the test's thread, so the fields are guarded
    // by the mutex. Reports are counted, not just flagged, so that a second one for the same end
    // can be seen.
    client.setOnDisconnect([this](std::exception_ptr error) {
      std::lock_guard lock(mutex);
      ++count;
      reason = error;
      changed.notify_all();
    });
  }
  // Returns true as soon as the count has reached `wanted`, also when it is higher. A test that
  // means "exactly once" has to read the count again after giving a surplus report time to arrive.
  bool waitForCount(int wanted, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return count >= wanted; });
  }
  int current() {
    std::lock_guard lock(mutex);
    return count;
  }

  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  // Null before the first report and also after a report without an error, so it means something
  // only when `count` is above zero.
  std::exception_ptr reason;
};

// Everything but the id and the title is fixed, so two calls with the same id compare equal: the
// peer can send window(5), titled "Window 5", and the test can build its expectation the same way.
WindowInfo window(std::uint32_t id) {
  return WindowInfo{id, "Notes", "com.example.notes", "Window " + std::to_string(id),
                    Rect{{10, 20}, {300, 200}}, 7};
}

// ---- Errors ----

TEST(LinkClientErrorTest, TextsAndNetworkReasons) {
  EXPECT_STREQ(LinkClientError::notConnected().what(), "Not connected to Ambrix Helper.");
  EXPECT_STREQ(LinkClientError::timedOut().what(), "Ambrix Helper did not answer in time.");
  EXPECT_STREQ(LinkClientError::closed().what(), "The connection to Ambrix Helper closed.");
  EXPECT_STREQ(LinkClientError::unexpectedReply().what(),
               "Ambrix Helper sent an unexpected reply.");

  // Covers the ways a reason is worded: the two socket errors by their errno name, the TLS errors
  // by their number with a hint about pairing, and a failed name lookup by the error's own
  // message. The number of the truncated stream is taken from the enum, so the test does not
  // depend on its value.
  const struct {
    std::error_code error;
    std::string reason;
  } cases[] = {
      {std::make_error_code(std::errc::connection_refused), "ECONNREFUSED"},
      {asio::error::host_unreachable, "EHOSTUNREACH"},
      {std::error_code(336151570, asio::error::get_ssl_category()),
       "secure connection refused (336151570); is this device still paired?"},
      {asio::ssl::error::stream_truncated,
       "secure connection refused (" + std::to_string(int(asio::ssl::error::stream_truncated)) +
           "); is this device still paired?"},
      {asio::error::host_not_found, asio::error_code(asio::error::host_not_found).message()},
  };
  for (const auto& c : cases) {
    const auto error = LinkClientError::connectionFailed(networkErrorReason(c.error));
    EXPECT_EQ(error.reason(), c.reason) << c.error.message();
    EXPECT_EQ(std::string(error.what()), "Could not reach Ambrix Helper: " + c.reason);
  }
}

TEST(AmbrixLinkClientConnectTest, FailuresToConnectAreWordedForTheUser) {
  asio::io_context context;
  // A port with nothing behind it, and a listener that takes the TCP connection but never
  // answers the TLS handshake.
  asio::ip::tcp::acceptor closed(context, {asio::ip::make_address("127.0.0.1"), 0});
  // Binding to port 0 lets the system choose a free port. It has to be read before the acceptor
  // closes; after that nothing listens there and a connection attempt is refused.
  const auto closedPort = closed.local_endpoint().port();
  closed.close();
  // Nothing is accepted here and the context is not run. The system completes the TCP connection
  // from the listen backlog by itself, so the client gets as far as sending its TLS greeting and
  // then waits in vain.
  asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto key = PairingKey::generate();
  // This peer has a key of its own, different from the `key` the clients below use, so TCP
  // connects and it is the TLS handshake that fails.
  ScriptedPeer otherHelper(PairingKey::generate());

  struct {
    std::uint16_t port;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {closedPort, "Could not reach Ambrix Helper: ECONNREFUSED", ""},
      {silent.local_endpoint().port(), "Ambrix Helper did not answer in time.", ""},
      {otherHelper.port(), "Could not reach Ambrix Helper: secure connection refused (",
       "); is this device still paired?"},
  };
  for (const auto& c : cases) {
    AmbrixLinkClient client("127.0.0.1", c.port, key, quick);
    // The limit has to cover the handshake too: with the silent listener TCP succeeds at once, and
    // it is these 500 ms that end the attempt.
    const auto text = failureText(client.connect(std::chrono::milliseconds(500)));
    EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
    EXPECT_TRUE(text.ends_with(c.suffix)) << text;
    // An empty suffix marks a case whose text is known in full. The TLS refusal has an error
    // number in its middle, so there just the beginning and the end are compared.
    if (c.suffix.empty()) {
      EXPECT_EQ(text, c.prefix);
    }
    EXPECT_FALSE(client.isConnected());
  }
}

// ---- Against a scripted helper ----

}  // namespace

// The one seam into the client: where its ids start.
namespace ambrix {
struct AmbrixLinkClientTestAccess {
  // Changes the counter on the client's own queue and waits for it, so the change does not race
  // with a request being numbered. The next request sent takes exactly this id.
  static void setNextID(AmbrixLinkClient& client, std::uint32_t id) {
    client.queue_->sync([&] { client.nextID_ = id; });
  }
  // Reads the pointer on the client's queue, where it cannot change during the read. True means
  // that the client still holds a keep-alive timer.
  static bool keepsAlive(AmbrixLinkClient& client) {
    return client.queue_->sync([&] { return client.keepAlive_ != nullptr; });
  }
};
}  // namespace ambrix

namespace {

class ScriptedClientTest : public ::testing::Test {
 protected:
  // The order of these members matters: the peer is built from the key, and the client needs the
  // key and the port of a peer that already listens. Destruction runs the other way, so the client
  // goes while its peer still exists.
  PairingKey key = PairingKey::generate();
  ScriptedPeer peer{key};
  AmbrixLinkClient client{"127.0.0.1", peer.port(), key, quick};
};

TEST_F(ScriptedClientTest, SendBeforeConnectFailsNotConnected) {
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(failureText(client.listWindows()), "Not connected to Ambrix Helper.");
  EXPECT_EQ(failureText(client.send(Request::Ping{}, 1s)), "Not connected to Ambrix Helper.");
}

// The caller's thread may run the client's queue itself, yet a callback never runs inside the
// call that started its operation, even when the outcome is known at once.
TEST_F(ScriptedClientTest, CallbacksOfOutcomesKnownAtOnceRunAfterTheCallReturns) {
  const auto caller = std::this_thread::get_id();
  // Builds a callback that records just the thread it runs on. The error it is handed does not
  // matter to this test, which fails one call and repeats a connect that has already succeeded.
  auto calledFrom = [](std::promise<std::thread::id>& promise) {
    return [&promise](std::exception_ptr) { promise.set_value(std::this_thread::get_id()); };
  };
  std::promise<std::thread::id> notConnected, alreadyConnected;
  client.ping(calledFrom(notConnected));
  auto first = notConnected.get_future();
  // Had the callback run inside `ping`, the recorded thread would be this one.
  EXPECT_NE(await(first), caller);

  auto connected = client.connect(2s);
  await(connected);
  client.connect(2s, calledFrom(alreadyConnected));
  auto second = alreadyConnected.get_future();
  EXPECT_NE(await(second), caller);
}

TEST_F(ScriptedClientTest, IdsCountFromOneAndRepliesOutOfOrderReachTheirCallers) {
  auto connected = client.connect(2s);
  await(connected);
  EXPECT_TRUE(client.isConnected());

  // All three go out before any is answered, so several requests are open at once and the replies
  // can be matched by id alone.
  auto windows = client.listWindows();
  auto moved = client.moveWindow(5, 9, true);
  auto done = client.removeDisplay(9);

  // The declarators are evaluated from left to right, so the three calls to `next` take the
  // messages in arrival order.
  const Message first = peer.next(), second = peer.next(), third = peer.next();
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(third.id, 3u);
  EXPECT_EQ(first.version, AmbrixLink::protocolVersion);
  EXPECT_EQ(*first.request(), Request(Request::ListWindows{}));
  EXPECT_EQ(*second.request(), Request(Request::MoveWindow{{5, 9, true}}));
  EXPECT_EQ(*third.request(), Request(Request::RemoveDisplay{9}));

  // The answers go back in the order 3, 1, 2. Each is of a different kind, so a client that
  // matched replies by arrival would give the first caller a `Done` where it expects windows.
  peer.reply(3, Reply::Done{});
  peer.reply(1, Reply::Windows{{window(1), window(2)}});
  peer.reply(2, Reply::Window{window(5)});
  EXPECT_NO_THROW(await(done));
  EXPECT_EQ(await(windows), (std::vector<WindowInfo>{window(1), window(2)}));
  EXPECT_EQ(await(moved), window(5));
}

TEST_F(ScriptedClientTest, IdsWrapFromTheLargestToZero) {
  auto connected = client.connect(2s);
  await(connected);
  // This is the largest 32-bit unsigned value, and adding one to it gives 0. The three requests
  // therefore carry 4294967295, 0 and 1, and 0 must work as an ordinary id: the windows come back
  // under it.
  AmbrixLinkClientTestAccess::setNextID(client, 4294967295u);
  auto last = client.ping();
  auto wrapped = client.listWindows();
  auto after = client.ping();
  const Message first = peer.next(), second = peer.next(), third = peer.next();
  EXPECT_EQ(first.id, 4294967295u);
  EXPECT_EQ(second.id, 0u);
  EXPECT_EQ(third.id, 1u);
  peer.reply(0, Reply::Windows{{window(4)}});
  peer.reply(1, Reply::Pong{});
  peer.reply(4294967295u, Reply::Pong{});
  EXPECT_EQ(await(wrapped), std::vector<WindowInfo>{window(4)});
  EXPECT_NO_THROW(await(after));
  EXPECT_NO_THROW(await(last));
}

TEST_F(ScriptedClientTest, ARequestThatCannotBeWrittenFailsAloneAndTheConnectionStays) {
  auto connected = client.connect(2s);
  await(connected);
  // Text that is not UTF-8 and a number that is not finite have no JSON form.
  auto forget = client.forgetLayout("\xff");
  auto create = client.createDisplay(std::nan(""), 834, 2);
  // The caller gets the JSON error itself, not one of the client's own errors, and gets it through
  // the future, not from the call.
  EXPECT_THROW(await(forget), JsonFormError);
  EXPECT_THROW(await(create), JsonFormError);
  EXPECT_TRUE(client.isConnected());
  auto pong = client.ping();
  // The first message the peer receives is the ping, so nothing of the two refused requests was
  // sent.
  const Message ping = peer.next();
  EXPECT_EQ(ping.id, 1u);  // the refused requests took no id
  EXPECT_EQ(*ping.request(), Request(Request::Ping{}));
  peer.reply(ping.id, Reply::Pong{});
  EXPECT_NO_THROW(await(pong));
}

TEST_F(ScriptedClientTest, CoroutinesResumeOnTheirOwnExecutorAndCallbacksRunOnTheQueue) {
  auto connected = client.connect(2s);
  await(connected);

  asio::io_context caller;
  std::promise<std::pair<std::vector<WindowInfo>, std::thread::id>> resumed;
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        // The coroutine belongs to the `caller` context, so it has to resume on the thread that
        // runs it, although the reply is received elsewhere.
        auto windows = co_await client.listWindows(asio::use_awaitable);
        resumed.set_value({windows, std::this_thread::get_id()});
      },
      asio::detached);
  // Started after the coroutine was spawned: a context without work returns from `run` at once. It
  // returns by itself when the coroutine has finished, which lets the join below end.
  std::thread callerThread([&] { caller.run(); });
  const auto callerID = callerThread.get_id();

  std::promise<std::string> calledBack;
  client.ping([&](std::exception_ptr error) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    calledBack.set_value(error ? "failed" : name);
  });

  // One request comes from this thread and the other from the coroutine's, so either may arrive
  // first. Each is answered by its kind and with its own id.
  for (int i = 0; i < 2; ++i) {
    const Message message = peer.next();
    if (message.request()->is<Request::Ping>()) {
      peer.reply(message.id, Reply::Pong{});
    } else {
      peer.reply(message.id, Reply::Windows{{window(3)}});
    }
  }
  auto callback = calledBack.get_future();
  auto coroutine = resumed.get_future();
  // Linux keeps 15 characters of a thread name plus the terminator, hence the buffer of 16.
  // "AmbrixLinkClient" has 16 characters, so the name reads back without its last letter.
  EXPECT_EQ(await(callback), std::string("AmbrixLinkClient").substr(0, 15));
  const auto [windows, thread] = await(coroutine);
  callerThread.join();
  EXPECT_EQ(windows, std::vector<WindowInfo>{window(3)});
  EXPECT_EQ(thread, callerID);
}

TEST_F(ScriptedClientTest, UnansweredRequestTimesOutAndItsLateReplyIsDropped) {
  auto connected = client.connect(2s);
  await(connected);

  // Taken before the request is sent, so the measured time covers the full limit and cannot come
  // out shorter than it when the client waits correctly.
  const auto start = std::chrono::steady_clock::now();
  auto windows = client.listWindows();
  const Message request = peer.next();
  EXPECT_EQ(failureText(std::move(windows)), "Ambrix Helper did not answer in time.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, quick.requestTimeout);

  // The late answer finds nobody waiting; the next request gets its own reply.
  peer.reply(request.id, Reply::Windows{{window(1)}});
  auto apps = client.listApps();
  const Message next = peer.next();
  // The timed-out request's id is not given out again, which is why its late reply cannot be taken
  // for the answer to this request.
  EXPECT_EQ(next.id, request.id + 1);
  peer.reply(next.id, Reply::Apps{{MacApp{42, "Notes", std::nullopt, "icon-42", true, false}}});
  EXPECT_EQ(await(apps).at(0).pid, 42);
  EXPECT_TRUE(client.isConnected());
}

// The requests share one timer: a later request with a shorter limit must still fail at its
// own time, a longer one must wait for its own, and one answered in time is not failed.
TEST_F(ScriptedClientTest, EachRequestTimesOutAtItsOwnLimit) {
  auto connected = client.connect(2s);
  await(connected);

  const auto start = std::chrono::steady_clock::now();
  auto slow = client.send(Request::Ping{}, 1500ms);
  // Sent after the 1500 ms request, so a timer left as it was first set would fail this one at
  // 1500 ms. The upper bound below catches that, and the lower bound catches a request failed too
  // early.
  auto hasty = client.send(Request::Ping{}, 200ms);
  auto answered = client.send(Request::Ping{}, 5s);
  // Takes the first two requests off the peer's list unanswered, so that the message kept is the
  // third and its id can be used for the reply.
  peer.next();
  peer.next();
  const Message third = peer.next();

  EXPECT_EQ(failureText(std::move(hasty)), "Ambrix Helper did not answer in time.");
  const auto hastyFailed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(hastyFailed, 200ms);
  EXPECT_LT(hastyFailed, 1500ms);
  EXPECT_EQ(failureText(std::move(slow)), "Ambrix Helper did not answer in time.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);

  // By now two time-outs have passed, at 200 and 1500 ms. The third request is still within its 5
  // seconds and must have survived both.
  peer.reply(third.id, Reply::Pong{});
  EXPECT_TRUE(await(answered).is<Reply::Pong>());
}

// ---- Against the real server ----

DisplayInfo displayFor(std::uint32_t id, const DisplayRequest& size) {
  // Gives the size once as asked and twice multiplied by the scale: 1194 by 834 at scale 2 yields
  // 2388 by 1668. A client that swapped width and height or lost the scale would get a different
  // record back.
  return DisplayInfo{id, "Ambrix Display", false, true, Rect{{1512, 0}, {size.width, size.height}},
                     Size{size.width * size.scale, size.height * size.scale}, size.scale,
                     Rect{{3024, 0}, {size.width * size.scale, size.height * size.scale}}};
}

WindowInfo windowOn(std::uint32_t id, std::uint32_t displayID, std::string title = "Notes") {
  auto info = window(id);
  info.displayID = displayID;
  info.title = std::move(title);
  return info;
}

HelloReply helloReply() {
  return HelloReply{"1.4", "Studio Mac", true,
                    {displayFor(1, {1512, 982, 2})},
                    std::vector<std::string>(HelperFeature::all.begin(), HelperFeature::all.end()),
                    false};
}

// Answers every request from its arguments, so that a client that sends the wrong values or
// hands back the wrong reply is caught. Some requests stand for special answers: window 404 and
// app 404 are gone, app 1 is activated without a window, app 3 gets a reply of the wrong kind,
// and bringUsualWindows(d) takes d milliseconds.
asio::awaitable<Reply> answer(Request request) {
  return std::visit(
      [](auto& r) -> asio::awaitable<Reply> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Request::Hello>) {
          co_return Reply::HelloReply{helloReply()};
        } else if constexpr (std::is_same_v<R, Request::CreateDisplay>) {
          co_return Reply::Display{displayFor(100, r.size)};
        } else if constexpr (std::is_same_v<R, Request::ResizeDisplay>) {
          co_return Reply::Display{displayFor(r.displayID, r.size)};
        } else if constexpr (std::is_same_v<R, Request::ListWindows>) {
          co_return Reply::Windows{{window(1), window(2)}};
        } else if constexpr (std::is_same_v<R, Request::MoveWindow>) {
          if (r.move.windowID == 404) {
            // The error is returned as a reply, not thrown here. The client receives it and throws
            // it to its caller as a `LinkError`.
            co_return LinkError(LinkError::Code::noSuchWindow, "That window is gone.");
          }
          // The title carries the flag back: "fitted" for true, "kept" for false. A flag lost or
          // flipped on the way shows as a wrong title.
          co_return Reply::Window{windowOn(r.move.windowID, r.move.displayID,
                                           r.move.fit ? "fitted" : "kept")};
        } else if constexpr (std::is_same_v<R, Request::BringFrontmostHere>) {
          co_return Reply::Window{windowOn(77, r.displayID, r.fit ? "fitted" : "kept")};
        } else if constexpr (std::is_same_v<R, Request::BringUsualWindows>) {
          // The display id doubles as the delay in milliseconds. The pause suspends this coroutine
          // without blocking its thread, so a later request with a smaller id can overtake it.
          co_await pause(std::chrono::milliseconds(r.displayID));
          co_return Reply::Windows{{windowOn(8, r.displayID)}};
        } else if constexpr (std::is_same_v<R, Request::ListLayouts>) {
          // The bundle id tells whether the optional display arrived: 100 gives "on-100", and no
          // display gives "anywhere".
          co_return Reply::Layouts{{LayoutSummary{
              r.displayID ? "on-" + std::to_string(*r.displayID) : "anywhere", "Notes", true,
              r.displayID.has_value()}}};
        } else if constexpr (std::is_same_v<R, Request::SetCurtain>) {
          co_return Reply::Curtain{CurtainStatus{r.on, r.on ? 2 : 0}};
        } else if constexpr (std::is_same_v<R, Request::ListApps>) {
          co_return Reply::Apps{{MacApp{42, "Notes", "com.example.notes", "icon-42", true, false}}};
        } else if constexpr (std::is_same_v<R, Request::GetAppIcons>) {
          std::vector<AppIcon> icons;
          for (const auto& key : r.keys) icons.push_back({key, {0x89, 'P', 'N', 'G'}});
          co_return Reply::AppIcons{icons};
        } else if constexpr (std::is_same_v<R, Request::ActivateApp>) {
          if (r.activate.app.pid == 1) co_return Reply::Done{};
          if (r.activate.app.pid == 3) co_return Reply::Windows{{window(9)}};
          co_return Reply::Window{windowOn(9, r.activate.displayID.value_or(0))};
        } else if constexpr (std::is_same_v<R, Request::QuitApp>) {
          if (r.app.pid == 404) co_return LinkError(LinkError::Code::noSuchApp, "That app is gone.");
          co_return Reply::Done{};
        } else if constexpr (std::is_same_v<R, Request::ReadMenuBar>) {
          co_return Reply::MenuBar{MenuBarSnapshot{
              r.request.pid.value_or(0), "Notes", "com.example.notes",
              {MenuNode{"File", true, std::nullopt, std::nullopt, false,
                        std::vector<MenuNode>{MenuNode{"Save", true, "✓",
                                                       MenuShortcut{"S", MenuModifiers::command},
                                                       false, std::nullopt, false}},
                        r.request.topLevel.has_value()}}}};
        } else {
          // The requests not named above have no result to return, so this reply says nothing
          // about their arguments. Those are checked through the list of recorded requests
          // instead.
          co_return Reply::Done{};
        }
      },
      request.value);
}

// Polls `condition` for a while; for states that change on other threads.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is evaluated at least once, and a last time
  // after the final sleep. The steady clock keeps a change of the system time from shortening or
  // stretching the wait.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RealHelper {
 public:
  explicit RealHelper(Duration idleTimeout = std::chrono::seconds(15))
      : server(key, 0, idleTimeout,
               [this](std::shared_ptr<LinkSession>, Request request) -> asio::awaitable<Reply> {
                 record(request);
                 // Counts the requests being answered, including those suspended in a pause. The
                 // destructor waits for zero, and a test can wait until a request is really under
                 // way. Recording comes first, so a counted request is already in the list.
                 ++inHandler;
                 Reply reply = co_await answer(request);
                 --inHandler;
                 co_return reply;
               }) {
    // Set before the server listens, so that not even the first session can start uncounted.
    server.onSessionStart = [this](std::shared_ptr<LinkSession>) { ++started; };
    server.listen({"127.0.0.1"});
    // The server was given port 0, so the actual port is known only after `listen`.
    port = server.portFor("127.0.0.1").value();
  }

  // Slow answers still running would outlive the server.
  ~RealHelper() { eventually([this] { return inHandler.load() == 0; }); }

  std::vector<Request> requests() {
    // Returns a copy made under the lock, so a test can compare it while the handler goes on
    // recording.
    std::lock_guard lock(mutex);
    return seen;
  }

  // The key and the counters are declared before the server because the server is constructed from
  // the key and its callbacks use the counters.
  PairingKey key = PairingKey::generate();
  std::atomic<int> started{0};
  std::atomic<int> inHandler{0};
  AmbrixLinkServer server;
  std::uint16_t port = 0;

 private:
  void record(const Request& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
  }

  std::mutex mutex;
  std::vector<Request> seen;
};

TEST(AmbrixLinkClientServerTest, EveryTypedOperationRoundTrips) {
  RealHelper helper;
  AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  client.connect(2s).get();

  const Hello hello{"2.0", "iPad Pro", {1194, 834}, 2, Orientation::landscape};
  EXPECT_EQ(client.hello(hello).get(), helloReply());
  EXPECT_EQ(client.createDisplay(1194, 834, 2).get(), displayFor(100, {1194, 834, 2}));
  EXPECT_EQ(client.resizeDisplay(100, 834, 1194, 2).get(), displayFor(100, {834, 1194, 2}));
  client.removeDisplay(100).get();
  EXPECT_EQ(client.listWindows().get(), (std::vector<WindowInfo>{window(1), window(2)}));
  EXPECT_EQ(client.moveWindow(5, 100, true).get(), windowOn(5, 100, "fitted"));
  EXPECT_EQ(client.bringFrontmostHere(100, false).get(), windowOn(77, 100, "kept"));
  client.restoreWindows().get();
  EXPECT_EQ(client.bringUsualWindows(3).get(), std::vector<WindowInfo>{windowOn(8, 3)});
  EXPECT_EQ(client.listLayouts().get().at(0).bundleID, "anywhere");
  EXPECT_EQ(client.listLayouts(100).get().at(0).bundleID, "on-100");
  client.forgetLayout("com.example.notes").get();
  EXPECT_EQ(client.setCurtain(true).get(), (CurtainStatus{true, 2}));
  EXPECT_EQ(client.listApps().get().at(0).iconKey, "icon-42");
  EXPECT_EQ(client.getAppIcons({"icon-42", "icon-7"}).get(),
            (std::vector<AppIcon>{{"icon-42", {0x89, 'P', 'N', 'G'}},
                                  {"icon-7", {0x89, 'P', 'N', 'G'}}}));
  EXPECT_EQ(client.activateApp({{2, "com.example.notes"}, 100, true}).get(), windowOn(9, 100));
  client.hideApp({42, std::nullopt}).get();
  client.quitApp({42, "com.example.notes"}).get();
  const auto menus = client.readMenuBar({0, 42}).get();
  EXPECT_EQ(menus.pid, 42);
  // The handler sent the letter and the modifier separately; the text is put together on the
  // client's side from the decoded shortcut.
  EXPECT_EQ(menus.menus.at(0).submenu->at(0).shortcut->displayText(), "⌘S");
  const MenuItemPath save{42, {{0, "File"}, {0, "Save"}}};
  client.performMenuItem(save).get();
  client.ping().get();

  // Pings are the server's own; everything else reached the handler as sent.
  const std::vector<Request> expected = {
      Request::Hello{hello},
      Request::CreateDisplay{{1194, 834, 2}},
      Request::ResizeDisplay{100, {834, 1194, 2}},
      Request::RemoveDisplay{100},
      Request::ListWindows{},
      Request::MoveWindow{{5, 100, true}},
      Request::BringFrontmostHere{100, false},
      Request::RestoreWindows{},
      Request::BringUsualWindows{3},
      Request::ListLayouts{},
      Request::ListLayouts{100},
      Request::ForgetLayout{"com.example.notes"},
      Request::SetCurtain{true},
      Request::ListApps{},
      Request::GetAppIcons{{"icon-42", "icon-7"}},
      Request::ActivateApp{{{2, "com.example.notes"}, 100, true}},
      Request::HideApp{{42, std::nullopt}},
      Request::QuitApp{{42, "com.example.notes"}},
      Request::ReadMenuBar{{0, 42}},
      Request::PerformMenuItem{save},
  };
  // The order is fixed because each call above waits for its reply before the next is made. For
  // operations without a result, such as removing a display or hiding an app, this comparison is
  // the check of what was sent.
  EXPECT_EQ(helper.requests(), expected);
}

TEST(AmbrixLinkClientServerTest, ReplyKindsAreCheckedAndErrorRepliesThrowTheHelpersError) {
  RealHelper helper;
  AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  client.connect(2s).get();

  // App 1 is answered with `Done`, which this operation accepts as "activated, no window" and
  // returns as an empty optional. App 2 gets a window, and app 3 a list of windows, which fits
  // neither.
  EXPECT_EQ(client.activateApp({{1, std::nullopt}, 100, false}).get(), std::nullopt);
  EXPECT_EQ(client.activateApp({{2, std::nullopt}, 100, false}).get(), windowOn(9, 100));
  EXPECT_EQ(failureText(client.activateApp({{3, std::nullopt}, 100, false})),
            "Ambrix Helper sent an unexpected reply.");

  // The last entry uses the untyped `send`: an error reply is thrown there too, and not handed
  // back as an ordinary reply.
  const struct {
    std::function<void()> call;
    LinkError expected;
  } errors[] = {
      {[&] { client.moveWindow(404, 1, false).get(); },
       LinkError(LinkError::Code::noSuchWindow, "That window is gone.")},
      {[&] { client.quitApp({404, std::nullopt}).get(); },
       LinkError(LinkError::Code::noSuchApp, "That app is gone.")},
      {[&] { client.send(Request::MoveWindow{{404, 1, false}}, 2s).get(); },
       LinkError(LinkError::Code::noSuchWindow, "That window is gone.")},
  };
  for (const auto& e : errors) {
    try {
      e.call();
      ADD_FAILURE() << "no error for " << e.expected.message;
    } catch (const LinkError& error) {
      EXPECT_EQ(error, e.expected);
    }
  }
  // Neither the error replies nor the reply of the wrong kind may cost the connection.
  EXPECT_TRUE(client.isConnected());
}

TEST(AmbrixLinkClientServerTest, RepliesFinishingOutOfOrderReachTheirCallers) {
  RealHelper helper;
  AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  client.connect(2s).get();

  std::mutex mutex;
  std::vector<std::uint32_t> finished;
  std::vector<std::future<std::vector<WindowInfo>>> results;
  // bringUsualWindows(d) takes d milliseconds in the handler.
  for (std::uint32_t delay : {300u, 150u, 1u}) {
    std::promise<std::vector<WindowInfo>> promise;
    results.push_back(promise.get_future());
    // A promise can be moved but not copied. Holding it by shared pointer keeps the callback
    // copyable and lets the promise live on after this pass of the loop.
    client.bringUsualWindows(
        delay, [&, delay, promise = std::make_shared<decltype(promise)>(std::move(promise))](
                   std::exception_ptr error, std::vector<WindowInfo> windows) {
          {
            // Recorded before the promise is fulfilled, so once the three futures are ready the
            // list is complete. The inner block releases the lock before the waiting thread is
            // woken.
            std::lock_guard lock(mutex);
            finished.push_back(delay);
          }
          if (error) {
            promise->set_exception(error);
          } else {
            promise->set_value(windows);
          }
        });
  }
  EXPECT_EQ(await(results[0]), std::vector<WindowInfo>{windowOn(8, 300)});
  EXPECT_EQ(await(results[1]), std::vector<WindowInfo>{windowOn(8, 150)});
  EXPECT_EQ(await(results[2]), std::vector<WindowInfo>{windowOn(8, 1)});
  std::lock_guard lock(mutex);
  // Sent as 300, 150, 1 and finished in the reverse order. The gaps of about 150 ms leave room for
  // scheduling delays.
  EXPECT_EQ(finished, (std::vector<std::uint32_t>{1, 150, 300}));
}

TEST(AmbrixLinkClientServerTest, AFrameThatIsNotUtf8IsAnsweredAndTheSessionGoesOn) {
  RealHelper helper;
  // A device that writes its own bytes: one frame whose body is the single byte 0xA2, then a ping.
  SerialQueue queue("RawDevice");
  auto connection = Connection::create("127.0.0.1", helper.port, linkParameters(helper.key));
  auto framed = FramedConnection::create(connection, queue);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Message> received;
  bool ready = false;
  framed->onMessage = [&](const Message& message) {
    std::lock_guard lock(mutex);
    received.push_back(message);
    changed.notify_all();
  };
  connection->setStateHandler([&, weak = std::weak_ptr(framed)](Connection::State state, std::error_code) {
    // States other than ready are ignored: if the connection fails, `ready` stays false and the
    // wait below ends the test after 5 seconds.
    if (state != Connection::State::ready) return;
    if (auto framed = weak.lock()) framed->startReceiving();
    std::lock_guard lock(mutex);
    ready = true;
    changed.notify_all();
  });
  connection->start(queue);
  auto next = [&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 5s, [&] { return !received.empty(); })) throw std::runtime_error("no reply");
    Message message = received.front();
    received.pop_front();
    return message;
  };
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return ready; }));
  }
  queue.sync([&] {
    // Goes past the framed connection, which would write a proper message. The first four bytes
    // are the body's length, highest byte first, so 0, 0, 0, 1 announces one byte. 0xA2 is a UTF-8
    // continuation byte and cannot begin a character.
    connection->send({0, 0, 0, 1, 0xA2});
    framed->send(Message{AmbrixLink::protocolVersion, 7, Request::Ping{}});
  });

  const Message answer = next();
  ASSERT_TRUE(answer.reply() && answer.reply()->is<Reply::Error>());
  const LinkError& error = answer.reply()->as<Reply::Error>()->error;
  // No id could be read from the broken frame, so its answer carries 0.
  EXPECT_EQ(answer.id, 0u);
  EXPECT_EQ(error.code, LinkError::Code::badRequest);
  EXPECT_TRUE(error.message.starts_with("Unreadable message: ")) << error.message;
  // These three bytes are the UTF-8 form of U+FFFD, the replacement character. It stands in for
  // the unreadable byte, so that the error text itself can be written as JSON.
  EXPECT_NE(error.message.find("\xEF\xBF\xBD"), std::string::npos) << error.message;
  const Message pong = next();
  // The ping sent right behind the broken frame is answered under its own id, which shows that the
  // server found the start of the next frame.
  EXPECT_EQ(pong.id, 7u);
  EXPECT_TRUE(pong.reply() && pong.reply()->is<Reply::Pong>());
  queue.sync([&] { framed->close(); });
}

TEST(AmbrixLinkClientServerTest, ClientWithAnotherKeyNeverGetsASession) {
  RealHelper helper;
  AmbrixLinkClient stranger("127.0.0.1", helper.port, PairingKey::generate());
  const auto text = failureText(stranger.connect(2s));
  EXPECT_TRUE(text.starts_with("Could not reach Ambrix Helper: secure connection refused ("))
      << text;
  EXPECT_FALSE(stranger.isConnected());
  EXPECT_EQ(failureText(stranger.ping()), "Not connected to Ambrix Helper.");

  AmbrixLinkClient paired("127.0.0.1", helper.port, helper.key);
  paired.connect(2s).get();
  // Only the paired device's session ever starts.
  EXPECT_TRUE(eventually([&] { return helper.server.sessions().size() == 1; }));
  EXPECT_EQ(helper.started.load(), 1);
}

TEST(AmbrixLinkClientServerTest, PingsKeepASessionOpenThatWouldOtherwiseIdleOut) {
  RealHelper helper(std::chrono::milliseconds(300));
  // Same helper, different ping pauses: 50 ms fits several times into the idle limit of 300 ms,
  // while 30 seconds lies far beyond it, so the second client should be closed for silence.
  AmbrixLinkClient pinging("127.0.0.1", helper.port, helper.key, {2s, 50ms});
  AmbrixLinkClient silent("127.0.0.1", helper.port, helper.key, {2s, 30s});
  DisconnectLog pingingLog, silentLog;
  pingingLog.attach(pinging);
  silentLog.attach(silent);
  pinging.connect(2s).get();
  silent.connect(2s).get();

  ASSERT_TRUE(silentLog.waitForCount(1, 3s));
  EXPECT_FALSE(silent.isConnected());
  // Another 400 ms is longer than the idle limit, so a client whose pings did not count would have
  // been closed by the end of it.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(pinging.isConnected());
  EXPECT_EQ(pingingLog.current(), 0);
  EXPECT_EQ(helper.server.sessions().size(), 1u);
  // The pings never reached the handler.
  EXPECT_TRUE(helper.requests().empty());
}

// The peer's end may already be there when the client starts reading, and is then taken in the
// middle of setting the connection up. Reported once either way, it leaves no keep-alive timer
// running for a connection that is gone (one that would outlive the client's queue: under
// AddressSanitizer the client's end would use freed memory).
TEST(AmbrixLinkClientConnectTest, APeerEndingTheConnectionAtOnceLeavesNoKeepAliveRunning) {
  const PairingKey key = PairingKey::generate();
  ScriptedPeer peer(key, ScriptedPeer::Ending::atOnce);
  // Whether the peer's end arrives before or after the client starts reading depends on timing, so
  // one attempt proves little. Thirty give both orders a chance.
  for (int attempt = 0; attempt < 30; ++attempt) {
    AmbrixLinkClient client("127.0.0.1", peer.port(), key, quick);
    DisconnectLog log;
    log.attach(client);
    // Connecting still succeeds, because the handshake was completed. The end that follows is
    // reported through the disconnect callback.
    client.connect(2s).get();
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_FALSE(AmbrixLinkClientTestAccess::keepsAlive(client)) << "attempt " << attempt;
    EXPECT_FALSE(client.isConnected());
  }
}

TEST(AmbrixLinkClientServerTest, DisconnectIsNeverReportedAndAClientMayConnectAgain) {
  RealHelper helper;
  AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  DisconnectLog log;
  log.attach(client);
  client.connect(2s).get();

  auto waiting = client.bringUsualWindows(800);
  // Waits until the helper has the request, so the disconnect meets one that is really open and
  // not one still on its way.
  ASSERT_TRUE(eventually([&] { return helper.requests().size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  client.disconnect();
  EXPECT_EQ(failureText(std::move(waiting)), "The connection to Ambrix Helper closed.");
  // The answer would take 800 ms. Failing within 500 ms shows that disconnecting ends open
  // requests itself and does not wait for their replies.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(failureText(client.listWindows()), "Not connected to Ambrix Helper.");
  EXPECT_TRUE(eventually([&] { return helper.server.sessions().empty(); }));

  // Again, after the close; a close by the helper is not reported either once the user
  // disconnected.
  client.connect(2s).get();
  EXPECT_EQ(client.listWindows().get().size(), 2u);
  helper.server.stop();
  EXPECT_TRUE(eventually([&] { return !client.isConnected(); }));
  // Gives a report that should not come time to arrive; without the pause the count could be read
  // too early and pass by chance.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.current(), 0);
}

TEST(AmbrixLinkClientServerTest, HelperStoppingIsReportedOnceWithoutError) {
  RealHelper helper;
  AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  DisconnectLog log;
  log.attach(client);
  client.connect(2s).get();

  auto a = client.bringUsualWindows(800);
  auto b = client.bringUsualWindows(800);
  auto c = client.bringUsualWindows(800);
  // All three must have reached the handler before the stop, so that each is open and has to be
  // failed by the end of the connection.
  ASSERT_TRUE(eventually([&] { return helper.requests().size() == 3; }));
  helper.server.stop();
  const std::string closed = "The connection to Ambrix Helper closed.";
  EXPECT_EQ(failureText(std::move(a)), closed);
  EXPECT_EQ(failureText(std::move(b)), closed);
  EXPECT_EQ(failureText(std::move(c)), closed);
  ASSERT_TRUE(log.waitForCount(1));
  // The wait above is satisfied by one report or more. The pause lets a second one arrive, so that
  // the exact count below means something.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.count, 1);
  EXPECT_FALSE(log.reason);
}

// ---- Waiting on the caller's thread (waitHere) ----

TEST_F(ScriptedClientTest, WaitHereThrowsWhatAFutureWouldHold) {
  // A call with `waitHere` throws directly and has no future to inspect, so this catches the error
  // around the call itself.
  const auto failure = [](auto call) -> std::string {
    try {
      call();
      return "";
    } catch (const std::exception& error) {
      return error.what();
    }
  };
  EXPECT_EQ(failure([&] { client.ping(waitHere); }), "Not connected to Ambrix Helper.");
  client.connect(2s, waitHere);
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(failure([&] { client.listWindows(waitHere); }), "Ambrix Helper did not answer in time.");
  // The late reply is dropped; a waited request after a timed-out one is read as usual.
  peer.next();
  // The waited call blocks this thread, so another one has to play the peer. The `next` just
  // before took the timed-out request off the peer's list; otherwise this thread would answer that
  // one's id and the second call would time out as well.
  std::thread answering([&] {
    const Message request = peer.next();
    peer.reply(request.id, Reply::Windows{{window(6)}});
  });
  EXPECT_EQ(client.listWindows(waitHere), std::vector<WindowInfo>{window(6)});
  answering.join();
}

TEST(AmbrixLinkClientServerTest, WaitHereReturnsEachKindOfAnswer) {
  RealHelper helper;
  AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  client.connect(2s, waitHere);
  client.ping(waitHere);
  EXPECT_EQ(client.bringUsualWindows(5, waitHere), std::vector<WindowInfo>{windowOn(8, 5)});
  // The same special apps as with futures: 1 is activated without a window, 2 with one. Both forms
  // of the call must give the same results.
  EXPECT_EQ(client.activateApp({{1, std::nullopt}, 100, false}, waitHere), std::nullopt);
  EXPECT_EQ(client.activateApp({{2, std::nullopt}, 100, false}, waitHere), windowOn(9, 100));
  EXPECT_TRUE(client.send(Request::Ping{}, 2s, waitHere).is<Reply::Pong>());
  try {
    client.moveWindow(404, 1, false, waitHere);
    ADD_FAILURE() << "no error";
  } catch (const LinkError& error) {
    EXPECT_EQ(error, LinkError(LinkError::Code::noSuchWindow, "That window is gone."));
  }
}

// Threads waiting at once share the reading: whichever reads a reply hands it to its caller,
// replies come back out of order, and calls on futures meanwhile are answered too.
TEST(AmbrixLinkClientServerTest, ThreadsWaitingAtOnceEachGetTheirOwnReply) {
  RealHelper helper;
  AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  client.connect(2s).get();
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (std::uint32_t thread = 0; thread < 4; ++thread) {
    callers.emplace_back([&, thread] {
      for (std::uint32_t call = 0; call < 40; ++call) {
        // bringUsualWindows(d) takes d milliseconds in the handler.
        const std::uint32_t delay = (thread + call) % 4;
        if (client.bringUsualWindows(delay, waitHere) != std::vector<WindowInfo>{windowOn(8, delay)}) {
          ++wrong;
        }
      }
    });
  }
  // Runs alongside the four threads, so replies for futures arrive while other threads are doing
  // the reading.
  for (std::uint32_t call = 0; call < 40; ++call) {
    auto windows = client.bringUsualWindows(call % 3);
    if (await(windows) != std::vector<WindowInfo>{windowOn(8, call % 3)}) ++wrong;
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  // Four threads with 40 calls each make 160, and the 40 on futures bring it to 200: no request
  // was lost or sent twice.
  EXPECT_EQ(helper.requests().size(), 200u);
}

// A caller reading its own replies puts the connection back to the client's queue afterwards:
// the helper's going is noticed, and a caller waiting at that moment is told.
TEST(AmbrixLinkClientServerTest, AfterWaitingCallsTheConnectionsEndIsStillNoticed) {
  RealHelper helper;
  AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  DisconnectLog log;
  log.attach(client);
  client.connect(2s, waitHere);
  // Each waited call takes over the reading and gives it back, so twenty in a row repeat that
  // handover before the connection's end is tested.
  for (int i = 0; i < 20; ++i) client.ping(waitHere);

  // Written by the waiting thread and read after the join, so it needs no lock.
  std::string outcome;
  std::thread waiting([&] {
    try {
      client.bringUsualWindows(800, waitHere);
      outcome = "answered";
    } catch (const std::exception& error) {
      outcome = error.what();
    }
  });
  // The stop must hit a caller that is already waiting, so it is held back until the handler is
  // busy with the request.
  EXPECT_TRUE(eventually([&] { return helper.inHandler.load() == 1; }));
  helper.server.stop();
  waiting.join();
  EXPECT_EQ(outcome, "The connection to Ambrix Helper closed.");
  ASSERT_TRUE(log.waitForCount(1));

  // The same once the calls are over and nobody waits (with no keep-alive ping to find out).
  RealHelper second;
  // Both the request limit of 20 seconds and the ping pause of 60 lie beyond the 5 seconds waited
  // below. The report can then come only from the connection being read while idle.
  AmbrixLinkClient idle("127.0.0.1", second.port, second.key, LinkClientTiming{20s, 60s});
  DisconnectLog idleLog;
  idleLog.attach(idle);
  idle.connect(2s, waitHere);
  for (int i = 0; i < 20; ++i) idle.ping(waitHere);
  second.server.stop();
  EXPECT_TRUE(idleLog.waitForCount(1));
}

}  // namespace
