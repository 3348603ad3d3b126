// test-label: integration
#include "link/AmbrixLinkClient.hpp"
#include "link/FramedConnection.hpp"
#include "link/LinkClientError.hpp"
#include "link/LinkParameters.hpp"
#include "link/Listener.hpp"
#include "link/NetworkError.hpp"
#include "link/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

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
  // Deciding readiness here keeps get() from blocking. get() rethrows an exception stored in the
  // future and uses the future up, so a test can await each future once.
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("no outcome in time");
  }
  return future.get();
}

// The text of the error a future ends with, or "" when it succeeds.
template <class T>
std::string failureText(std::future<T> future) {
  try {
    await(future);
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The 300 ms request timeout has to stay well below the 5 s limit of await; otherwise a timeout
// test would see await's own error instead of the client's.
const LinkClientTiming quick{std::chrono::milliseconds(300), std::chrono::seconds(30)};

// A stand-in helper made of the real TLS listener and framed connections: it records every
// message a device sends and answers only when the test says so, and how.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const PairingKey& key) : queue_("ScriptedPeer") {
    auto parameters = linkParameters(key);
    parameters.requiredLocalHost = "127.0.0.1";
    listener_ = Listener::create(parameters);
    // Installed before start, so that no device can connect while there is no handler.
    // connections_ is touched here, in closeAll and in the destructor, the latter two through
    // queue_.sync, which keeps it on one queue without a lock.
    listener_->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
      auto framed = FramedConnection::create(connection, queue_);
      std::weak_ptr<FramedConnection> weak = framed;
      // The callback is stored inside framed, so a shared_ptr captured here would make framed own
      // itself and never be freed. The weak pointer also lets reply find the connection each
      // message came from.
      framed->onMessage = [this, weak](const Message& message) {
        std::lock_guard lock(mutex_);
        received_.push_back({message, weak});
        changed_.notify_all();
      };
      connection->setStateHandler([weak](Connection::State state, std::error_code error) {
        auto framed = weak.lock();
        if (!framed) return;
        if (state == Connection::State::ready) framed->startReceiving();
        if (state == Connection::State::failed) {
          framed->close(std::make_exception_ptr(NetworkError(error)));
        }
        if (state == Connection::State::cancelled) framed->close();
      });
      // The callbacks hold weak pointers, so this list is what keeps the connection alive after
      // the handler returns. It is filled before start, so that the state handler can lock its
      // pointer from the first change on.
      connections_.push_back(framed);
      connection->start(queue_);
    });
    listener_->start(queue_);
  }

  ~ScriptedPeer() {
    // Teardown runs on the queue that the handlers use and sync waits for it, so it cannot overlap
    // a handler that still uses this object, and it is over before the members go away.
    queue_.sync([this] {
      listener_->cancel();
      for (auto& framed : connections_) framed->close();
      connections_.clear();
    });
  }

  std::uint16_t port() const { return listener_->port().value(); }

  // The next message any device sent, in arrival order.
  Message next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so a message that came in before this call
    // is returned at once, and a spurious wakeup does not end the wait early.
    if (!changed_.wait_for(lock, limit, [&] { return !received_.empty(); })) {
      throw std::runtime_error("the device sent nothing");
    }
    auto entry = received_.front();
    received_.pop_front();
    last_ = entry.from;
    return entry.message;
  }

  // Answers on the connection of the message `next` returned last.
  void reply(std::uint32_t id, Reply reply) {
    queue_.sync([&] {
      // last_ is read without mutex_: next writes it on the same test thread that calls reply and
      // then waits in sync. When that connection is already gone, nothing is sent and no error is
      // raised.
      if (auto framed = last_.lock()) framed->send(Message{AmbrixLink::protocolVersion, id, reply});
    });
  }

  void closeAll() {
    queue_.sync([this] {
      // The list is kept, so the destructor closes the same connections once more; close must
      // stand being called twice.
      for (auto& framed : connections_) framed->close();
    });
  }

 private:
  struct Received {
    Message message;
    std::weak_ptr<FramedConnection> from;
  };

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
    client.setOnDisconnect([this](std::exception_ptr error) {
      std::lock_guard lock(mutex);
      ++count;
      reason = error;
      changed.notify_all();
    });
  }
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
  std::exception_ptr reason;
};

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

  // Three ways a reason is worded: system errors by their errno name, TLS errors as a refused
  // secure connection with the number in brackets, and the resolver error, which has neither, by
  // its own message text.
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
  // The port has to be read before close, as a closed acceptor has no local endpoint. Once closed,
  // nothing listens there and the system refuses the connection.
  const auto closedPort = closed.local_endpoint().port();
  closed.close();
  // No accept call is needed: the system completes the TCP connection from the listen backlog, and
  // the TLS hello then stays unanswered until the 500 ms given to connect are over.
  asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto key = PairingKey::generate();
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
    const auto text = failureText(client.connect(std::chrono::milliseconds(500)));
    EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
    EXPECT_TRUE(text.ends_with(c.suffix)) << text;
    if (c.suffix.empty()) EXPECT_EQ(text, c.prefix);
    EXPECT_FALSE(client.isConnected());
  }
}

// ---- Against a scripted helper ----

class ScriptedClientTest : public ::testing::Test {
 protected:
  // The order matters: the peer needs the key, and the client needs the port the peer already
  // listens on. Destruction runs the other way, so the client goes before its helper.
  PairingKey key = PairingKey::generate();
  ScriptedPeer peer{key};
  AmbrixLinkClient client{"127.0.0.1", peer.port(), key, quick};
};

TEST_F(ScriptedClientTest, SendBeforeConnectFailsNotConnected) {
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(failureText(client.listWindows()), "Not connected to Ambrix Helper.");
  EXPECT_EQ(failureText(client.send(Request::Ping{}, 1s)), "Not connected to Ambrix Helper.");
}

TEST_F(ScriptedClientTest, IdsCountFromOneAndRepliesOutOfOrderReachTheirCallers) {
  auto connected = client.connect(2s);
  await(connected);
  EXPECT_TRUE(client.isConnected());

  auto windows = client.listWindows();
  auto moved = client.moveWindow(5, 9, true);
  auto done = client.removeDisplay(9);

  const Message first = peer.next(), second = peer.next(), third = peer.next();
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(third.id, 3u);
  EXPECT_EQ(first.version, AmbrixLink::protocolVersion);
  EXPECT_EQ(*first.request(), Request(Request::ListWindows{}));
  EXPECT_EQ(*second.request(), Request(Request::MoveWindow{{5, 9, true}}));
  EXPECT_EQ(*third.request(), Request(Request::RemoveDisplay{9}));

  // Answering in the order 3, 1, 2 means a client that paired replies with requests by arrival
  // would hand Done to listWindows; matching by id gives each future its own type of result.
  peer.reply(3, Reply::Done{});
  peer.reply(1, Reply::Windows{{window(1), window(2)}});
  peer.reply(2, Reply::Window{window(5)});
  EXPECT_NO_THROW(await(done));
  EXPECT_EQ(await(windows), (std::vector<WindowInfo>{window(1), window(2)}));
  EXPECT_EQ(await(moved), window(5));
}

TEST_F(ScriptedClientTest, CoroutinesResumeOnTheirOwnExecutorAndCallbacksRunOnTheQueue) {
  auto connected = client.connect(2s);
  await(connected);

  asio::io_context caller;
  std::promise<std::pair<std::vector<WindowInfo>, std::thread::id>> resumed;
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        auto windows = co_await client.listWindows(asio::use_awaitable);
        resumed.set_value({windows, std::this_thread::get_id()});
      },
      asio::detached);
  // run() returns as soon as it has no work, so the coroutine must be spawned before this thread
  // starts.
  std::thread callerThread([&] { caller.run(); });
  const auto callerID = callerThread.get_id();

  std::promise<std::string> calledBack;
  client.ping([&](std::exception_ptr error) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    calledBack.set_value(error ? "failed" : name);
  });

  // The coroutine and the ping come from different threads, so either may arrive first; the answer
  // is chosen by the request's type.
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
  // Linux keeps 15 characters of a thread name plus the terminating null. AmbrixLinkClient has 16,
  // so the name read back lacks its last letter.
  EXPECT_EQ(await(callback), std::string("AmbrixLinkClient").substr(0, 15));
  const auto [windows, thread] = await(coroutine);
  callerThread.join();
  EXPECT_EQ(windows, std::vector<WindowInfo>{window(3)});
  EXPECT_EQ(thread, callerID);
}

TEST_F(ScriptedClientTest, UnansweredRequestTimesOutAndItsLateReplyIsDropped) {
  auto connected = client.connect(2s);
  await(connected);

  const auto start = std::chrono::steady_clock::now();
  auto windows = client.listWindows();
  const Message request = peer.next();
  EXPECT_EQ(failureText(std::move(windows)), "Ambrix Helper did not answer in time.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, quick.requestTimeout);

  // The late answer finds nobody waiting; the next request gets its own reply.
  peer.reply(request.id, Reply::Windows{{window(1)}});
  auto apps = client.listApps();
  const Message next = peer.next();
  // The timed-out request's id is not given out again, so its late Windows reply cannot be taken
  // for the answer to listApps.
  EXPECT_EQ(next.id, request.id + 1);
  peer.reply(next.id, Reply::Apps{{MacApp{42, "Notes", std::nullopt, "icon-42", true, false}}});
  EXPECT_EQ(await(apps).at(0).pid, 42);
  EXPECT_TRUE(client.isConnected());
}

TEST_F(ScriptedClientTest, HelperClosingFailsEveryWaitingRequestAndReportsOnce) {
  DisconnectLog log;
  log.attach(client);
  auto connected = client.connect(2s);
  await(connected);

  auto a = client.listWindows();
  auto b = client.setCurtain(true);
  auto c = client.ping();
  // All three must have arrived before the close, so that they fail as waiting requests; one
  // started after it would give the not-connected text checked further down.
  for (int i = 0; i < 3; ++i) peer.next();
  peer.closeAll();

  const std::string closed = "The connection to Ambrix Helper closed.";
  EXPECT_EQ(failureText(std::move(a)), closed);
  EXPECT_EQ(failureText(std::move(b)), closed);
  EXPECT_EQ(failureText(std::move(c)), closed);
  ASSERT_TRUE(log.waitForCount(1));
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(failureText(client.ping()), "Not connected to Ambrix Helper.");
  // A second report would come a little later, so the exact count is read after a pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.current(), 1);
}

}  // namespace
