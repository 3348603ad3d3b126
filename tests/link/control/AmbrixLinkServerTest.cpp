/*
 * Runs a real server on loopback and drives it with TLS clients, checking the replies, the session
 * events and the set of listeners. Requests the server does not answer itself go to the fixture's
 * handler coroutine, which runs on a serial queue of its own, while server callbacks append to
 * lists guarded by one mutex. The test thread blocks on a condition variable until enough events
 * are in. Tests usually connect through device(), which waits for the session's start event, so
 * the positions of later events in the list are predictable.
 */
#include "link/control/AmbrixLinkServer.hpp"
#include "link/records/LinkError.hpp"
#include "link/control/Wire.hpp"
#include "link/control/WireError.hpp"
#include "tests/support/TlsTestPeer.hpp"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>

using namespace ambrix;
using namespace ambrix::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// One key, built on first use and shared by the server and the default client, so that their
// handshakes match. A test that wants a failing handshake passes connect() a different key.
const PairingKey& serverKey() {
  static const PairingKey key = keyWithIdentity(IdentityShape::raw);
  return key;
}

// Drops the four length bytes at the front of the encoded frame, leaving the JSON text that
// writeFrame takes.
std::string frameJson(const Message& message) {
  const auto frame = Wire::encode(message);
  return std::string(frame.begin() + 4, frame.end());
}

// Rethrows the stored exception to find its type and returns a copy of it. Both a null pointer and
// an exception of another type give nullopt, so comparing the result with an expected error fails
// in either case.
template <class E>
std::optional<E> errorAs(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

// A server on 127.0.0.1 with an ephemeral port and a scriptable handler:
//   removeDisplay(n) waits until `release(n)`, then answers done;
//   hello answers a helloReply whose macName is the hello the session holds;
//   forgetLayout("throw") throws; everything else answers done.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(5s); }
  void TearDown() override { shutDown(); }

  // The server goes first, while the queue its handler runs on still exists. The timers are then
  // destroyed on that queue, because their waits complete there, and the queue goes last. It also
  // works before anything was started, which start() relies on.
  void shutDown() {
    server_.reset();
    if (handlerQueue_) handlerQueue_->sync([this] { gates_.clear(); });
    handlerQueue_.reset();
  }

  // Can be called again inside a test to replace the server with one that has another idle
  // timeout. The recorded events are kept, and port_ changes to the new server's port.
  void start(Duration idleTimeout) {
    shutDown();
    handlerQueue_ = std::make_unique<SerialQueue>("TestHandler");
    LinkServerOptions options;
    // Short, so that the test with a stalled peer ends quickly. It is separate from the idle
    // timeout, which concerns sessions that have already started.
    options.handshakeTimeout = 200ms;
    options.handlerExecutor = handlerQueue_->executor();
    server_ = std::make_unique<AmbrixLinkServer>(
        serverKey(), 0, idleTimeout,
        [this](std::shared_ptr<LinkSession> session, Request request) { return handle(session, request); },
        options);
    // The callbacks are set before listen(), so that neither an early session nor a bind error
    // goes unrecorded.
    server_->onSessionStart = [this](std::shared_ptr<LinkSession> session) {
      record("start", session);
    };
    server_->onSessionEnd = [this](std::shared_ptr<LinkSession> session, std::exception_ptr error) {
      record("end", session, error);
    };
    server_->onListenerError = [this](const std::string& address, const NetworkError& error) {
      std::lock_guard lock(mutex_);
      listenerErrors_.emplace_back(address, error.code());
      changed_.notify_all();
    };
    server_->listen({"127.0.0.1"});
    // A failed bind gives no port and becomes 0 here, which is not a port a listener can end up
    // with, so the assertion below catches it.
    port_ = server_->portFor("127.0.0.1").value_or(0);
    ASSERT_NE(port_, 0);
  }

  asio::awaitable<Reply> handle(std::shared_ptr<LinkSession> session, Request request) {
    {
      // The lock ends with this block, before any co_await. Held across the wait, it would block
      // the test thread in handled() or waitForEvents() until the gate opened.
      std::lock_guard lock(mutex_);
      handled_.push_back(request.kind());
    }
    if (const auto* remove = request.as<Request::RemoveDisplay>()) {
      // Whichever of handle() and release() comes first creates the gate. The one-hour expiry only
      // means "not yet released".
      auto& gate = gates_[remove->displayID];
      if (!gate) gate = std::make_unique<asio::steady_timer>(handlerQueue_->context(), std::chrono::hours(1));
      // Moving the expiry in release() cancels a pending wait, which then completes with
      // operation_aborted. Without redirect_error that would be thrown here, and the request would
      // be answered with an error instead of done.
      std::error_code ignored;
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return Reply::Done{};
    }
    if (request.is<Request::Hello>()) {
      HelloReply reply;
      // Read from the session and not from the request, so the reply shows whether the server
      // stored the hello before calling the handler.
      reply.macName = session->hello() ? session->hello()->deviceModel : "none";
      co_return Reply::HelloReply{reply};
    }
    if (const auto* forget = request.as<Request::ForgetLayout>(); forget && forget->bundleID == "throw") {
      throw std::runtime_error("boom");
    }
    co_return Reply::Done{};
  }

  void release(std::uint32_t gate) {
    // Runs on the handler queue because gates_ has no lock of its own. If the request has not
    // reached its wait yet, it finds a timer that has already expired and goes straight through.
    handlerQueue_->sync([&] {
      auto& timer = gates_[gate];
      if (!timer) timer = std::make_unique<asio::steady_timer>(handlerQueue_->context(), std::chrono::hours(1));
      timer->expires_at(std::chrono::steady_clock::time_point::min());
    });
  }

  // The error is null for a start and for an end without a reason. Holding the session keeps the
  // object alive after it ends, so tests can still compare it.
  struct Event {
    std::string what;
    std::shared_ptr<LinkSession> session;
    std::exception_ptr error;
  };
  void record(std::string what, std::shared_ptr<LinkSession> session, std::exception_ptr error = nullptr) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(what), std::move(session), error});
    changed_.notify_all();
  }
  // Returns a copy of every event so far, which may be more than `count`, or fewer after a
  // timeout. Callers therefore check the size before they index.
  std::vector<Event> waitForEvents(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }
  std::size_t eventCount() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<Request::Kind> handled() {
    std::lock_guard lock(mutex_);
    return handled_;
  }

  // Does not check the handshake, so it also serves peers that are meant to be refused.
  std::unique_ptr<TlsTestClient> connect(const PairingKey& key = serverKey()) {
    auto client = std::make_unique<TlsTestClient>(port_, TlsPeerOptions::forKey(key));
    return client;
  }
  // A connected device whose session has started.
  std::unique_ptr<TlsTestClient> device() {
    // Counted before connecting, so that the wait is for one event more: with 2 recorded, it
    // returns once there are 3. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    const std::size_t before = eventCount();
    auto client = connect();
    EXPECT_TRUE(client->handshakeSucceeded());
    EXPECT_GT(waitForEvents(before + 1).size(), before);
    return client;
  }

  // A missing reply is recorded as a failure and gives a null value, so the empty optional is not
  // dereferenced.
  static json readReply(TlsTestClient& client) {
    auto text = client.readFrame();
    if (!text) {
      ADD_FAILURE() << "no reply";
      return json();
    }
    return json::parse(*text);
  }

  std::unique_ptr<SerialQueue> handlerQueue_;
  std::map<std::uint32_t, std::unique_ptr<asio::steady_timer>> gates_;  // the handler queue's
  std::unique_ptr<AmbrixLinkServer> server_;
  std::uint16_t port_ = 0;
  // Guards events_, handled_ and listenerErrors_, which are written by callbacks and the handler
  // and read by the test thread. Adding to handled_ does not notify changed_, so tests read it
  // after the reply to the request has arrived.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<Request::Kind> handled_;
  std::vector<std::pair<std::string, std::error_code>> listenerErrors_;
};

const Message hello(std::uint32_t id, const std::string& model) {
  Hello hello;
  hello.appVersion = "1.0";
  hello.deviceModel = model;
  hello.screenSize = {1024, 768};
  hello.screenScale = 2;
  return Message{1, id, Request{Request::Hello{hello}}};
}

}  // namespace

TEST_F(ServerFixture, PingIsAnsweredByTheServerAndOtherRequestsGoToTheHandlerWithoutHello) {
  auto client = device();
  ASSERT_TRUE(client->writeFrame(R"({"v":1,"id":7,"type":"ping"})"));
  EXPECT_EQ(client->readFrame(), R"({"v":1,"id":7,"type":"pong"})");
  ASSERT_TRUE(client->writeFrame(R"({"v":1,"id":8,"type":"listWindows"})"));
  EXPECT_EQ(client->readFrame(), R"({"v":1,"id":8,"type":"done"})");
  // The ping is absent from the list, which shows that the server answered it without calling the
  // handler.
  EXPECT_EQ(handled(), std::vector<Request::Kind>{Request::Kind::listWindows});

  auto sessions = server_->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // rfind with position 0 tests for a prefix; what follows the colon is the client's own port,
  // which differs from run to run.
  EXPECT_EQ(sessions[0]->remote().rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(sessions[0]->hello().has_value());
}

TEST_F(ServerFixture, ProtocolFaultsAreAnsweredAndTheSessionCarriesOn) {
  struct Case {
    const char* name;
    std::string frame;
    // The id expected in the reply: the request's own where it could be read, otherwise 0. The
    // value 4294967296 is 2^32, one more than 32 bits hold, so that case expects 0, while the
    // message without a body still gets its 3 back.
    std::uint32_t id;
    const char* code;
    // Empty where the reason comes from the parser; then only the fixed beginning is compared, and
    // some text must follow it.
    std::string message;
  };
  const Case cases[] = {
      {"version 2", R"({"v":2,"id":5,"type":"ping"})", 5, "unsupportedVersion",
       "This Ambrix Helper speaks version 1; update the helper or the app."},
      {"a reply", R"({"v":1,"id":9,"type":"pong"})", 9, "badRequest", "Expected a request."},
      {"unknown type", R"({"v":1,"id":42,"type":"zoom"})", 42, "badRequest",
       R"(Unreadable message: unknownType("zoom"))"},
      {"empty frame", "", 0, "badRequest", ""},
      {"invalid JSON", "{\"v\":1,\"id\":", 0, "badRequest", ""},
      {"id out of range", R"({"v":1,"id":4294967296,"type":"ping"})", 0, "badRequest", ""},
      {"negative id", R"({"v":1,"id":-1,"type":"ping"})", 0, "badRequest", ""},
      {"missing body", R"({"v":1,"id":3,"type":"moveWindow"})", 3, "badRequest", ""},
  };
  auto client = device();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->writeFrame(c.frame));
    const json reply = readReply(*client);
    EXPECT_EQ(reply["v"], 1);
    EXPECT_EQ(reply["id"], c.id);
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["body"]["code"], c.code);
    const std::string message = reply["body"]["message"];
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_EQ(message.rfind("Unreadable message: ", 0), 0u) << message;
      EXPECT_GT(message.size(), std::string("Unreadable message: ").size());
    }
  }
  // Exactly the reply the protocol gives for a reply sent to the helper.
  ASSERT_TRUE(client->writeFrame(R"({"v":1,"id":9,"type":"done"})"));
  EXPECT_EQ(client->readFrame(),
            R"({"v":1,"id":9,"type":"error","body":{"code":"badRequest","message":"Expected a request."}})");
  // Still served, and nothing of the above reached the handler.
  ASSERT_TRUE(client->writeFrame(R"({"v":1,"id":10,"type":"listApps"})"));
  EXPECT_EQ(client->readFrame(), R"({"v":1,"id":10,"type":"done"})");
  EXPECT_EQ(handled(), std::vector<Request::Kind>{Request::Kind::listApps});
  EXPECT_EQ(eventCount(), 1u);  // the start; no end
}

TEST_F(ServerFixture, HelloIsStoredBeforeTheHandlerSeesItAndASecondOneReplacesIt) {
  auto client = device();
  ASSERT_TRUE(client->writeFrame(frameJson(hello(1, "iPad Pro"))));
  // The handler takes this name from the session, so it would be "none" if the hello were stored
  // only after the handler ran.
  EXPECT_EQ(readReply(*client)["body"]["macName"], "iPad Pro");
  ASSERT_TRUE(client->writeFrame(frameJson(hello(2, "iPhone 15"))));
  EXPECT_EQ(readReply(*client)["body"]["macName"], "iPhone 15");
  auto sessions = server_->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(sessions[0]->hello().has_value());
  EXPECT_EQ(sessions[0]->hello()->deviceModel, "iPhone 15");
}

TEST_F(ServerFixture, HandlerRepliesLeaveInTheOrderTheyFinish) {
  auto client = device();
  // Message ids and display ids differ on purpose: message 11 waits at gate 1 and message 12 at
  // gate 2.
  ASSERT_TRUE(client->writeFrame(frameJson(Message{1, 11, Request{Request::RemoveDisplay{1}}})));
  ASSERT_TRUE(client->writeFrame(frameJson(Message{1, 12, Request{Request::RemoveDisplay{2}}})));
  // Both are in the handler at once; a ping is answered meanwhile.
  ASSERT_TRUE(client->writeFrame(R"({"v":1,"id":13,"type":"ping"})"));
  EXPECT_EQ(client->readFrame(), R"({"v":1,"id":13,"type":"pong"})");
  // Opened in the reverse of the request order. A server that held replies back to keep that order
  // would send nothing for 12 while 11 still waits, and the read below would fail.
  release(2);
  EXPECT_EQ(client->readFrame(), R"({"v":1,"id":12,"type":"done"})");
  release(1);
  EXPECT_EQ(client->readFrame(), R"({"v":1,"id":11,"type":"done"})");
}

TEST_F(ServerFixture, AHandlerThatThrowsIsAnsweredWithAnInternalError) {
  auto client = device();
  ASSERT_TRUE(client->writeFrame(frameJson(Message{1, 4, Request{Request::ForgetLayout{"throw"}}})));
  EXPECT_EQ(client->readFrame(),
            R"({"v":1,"id":4,"type":"error","body":{"code":"internalError","message":"boom"}})");
}

TEST_F(ServerFixture, BrokenStreamsEndTheSessionWithTheirReasonAndTheServerCarriesOn) {
  {
    auto client = device();
    // The length bytes are big-endian: 0x00100001 is 1048577, one over the limit of 1048576.
    ASSERT_TRUE(client->write(std::vector<std::uint8_t>{0x00, 0x10, 0x00, 0x01}));
    auto events = waitForEvents(2);
    // Event 0 is this device's start and event 1 its end. The next device adds events 2 and 3 to
    // the same list.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].what, "end");
    EXPECT_EQ(errorAs<WireError>(events[1].error), WireError::tooLarge(1048577));
    EXPECT_TRUE(client->waitForClose(5s));
  }
  {
    auto client = device();
    // Announces 0x30, that is 48, body bytes and sends two, so the stream ends in the middle of a
    // frame. That counts as an orderly end, without an error.
    ASSERT_TRUE(client->write(std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x30, '{', '"'}));
    client.reset();  // ends inside the frame
    auto events = waitForEvents(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].what, "end");
    EXPECT_FALSE(events[3].error);
  }
  auto client = device();
  ASSERT_TRUE(client->writeFrame(R"({"v":1,"id":1,"type":"ping"})"));
  EXPECT_EQ(client->readFrame(), R"({"v":1,"id":1,"type":"pong"})");
  EXPECT_TRUE(server_->sessions().size() == 1);
}

TEST_F(ServerFixture, PeersWithoutTheKeyOrAFinishedHandshakeNeverGetASession) {
  // A well-formed key that differs from the server's, so the handshake itself has to fail.
  PairingKey::Bytes bytes{};
  bytes.fill(0x77);
  auto stranger = connect(*PairingKey::fromBytes(bytes));
  EXPECT_FALSE(stranger->handshakeSucceeded());

  RawTcpClient stalled(port_);
  // Given up after the 200 ms connection timeout.
  EXPECT_TRUE(stalled.waitForClose(5s));

  // Neither a start nor an end was recorded: a peer that fails before its session exists goes
  // unreported to the session callbacks.
  EXPECT_EQ(eventCount(), 0u);
  EXPECT_TRUE(server_->sessions().empty());
  auto client = device();
  EXPECT_EQ(server_->sessions().size(), 1u);
}

TEST_F(ServerFixture, SilentSessionsCloseAfterTheIdleTimeoutWhilePingingOnesStay) {
  start(300ms);
  auto silent = device();
  auto garbage = device();  // unreadable frames do not count as messages
  // Connected last, so that it pings at once: a slow handshake of another device (under
  // ThreadSanitizer one takes longer than the idle timeout) cannot leave it silent too long.
  auto pinging = device();
  const auto begin = std::chrono::steady_clock::now();
  // Runs for three times the idle timeout, with pauses of 60 ms that stay well under the 300 ms
  // allowed between messages.
  for (std::uint32_t i = 1; std::chrono::steady_clock::now() - begin < 900ms; ++i) {
    ASSERT_TRUE(pinging->writeFrame(R"({"v":1,"id":)" + std::to_string(i) + R"(,"type":"ping"})"));
    ASSERT_TRUE(pinging->readFrame().has_value());
    // The result is ignored because the server closes this session partway through the loop, after
    // which writes may fail.
    garbage->writeFrame("not json");
    std::this_thread::sleep_for(60ms);
  }
  // Three starts and two ends. The starts come in connection order, so event 2 belongs to the
  // pinging device.
  auto events = waitForEvents(5);
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(events[i].what, "end");
    auto error = errorAs<LinkError>(events[i].error);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, LinkError(LinkError::Code::internalError, "No message for a while; closing."));
    // The two ends may come in either order, so each is only checked not to be the pinging
    // session.
    EXPECT_NE(*events[i].session, *events[2].session);
  }
  EXPECT_TRUE(silent->waitForClose(2s));
  ASSERT_EQ(server_->sessions().size(), 1u);
  EXPECT_EQ(*server_->sessions()[0], *events[2].session);
  ASSERT_TRUE(pinging->writeFrame(R"({"v":1,"id":100,"type":"ping"})"));
  EXPECT_EQ(pinging->readFrame(), R"({"v":1,"id":100,"type":"pong"})");
}

TEST_F(ServerFixture, ListenReconcilesTheListenersWithTheAddresses) {
  // One address already served, one new and one that cannot be parsed. The server was made with
  // port 0, so each new listener gets an ephemeral port, and an unchanged port number shows that
  // the listener was kept.
  server_->listen({"127.0.0.1", "127.0.0.2", "no address"});
  EXPECT_EQ(server_->listeningAddresses(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  const auto second = server_->portFor("127.0.0.2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(server_->portFor("127.0.0.1"), port_);  // kept, not remade
  EXPECT_FALSE(server_->portFor("no address").has_value());

  server_->listen({"127.0.0.1", "127.0.0.2", "no address"});  // unchanged, and retried
  EXPECT_EQ(server_->portFor("127.0.0.2"), second);

  server_->listen({"127.0.0.1"});
  EXPECT_EQ(server_->listeningAddresses(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(server_->portFor("127.0.0.1"), port_);
  // Nothing listens on the dropped address's port now, so connecting fails and the constructor
  // throws.
  EXPECT_THROW(TlsTestClient(*second, TlsPeerOptions::forKey(serverKey())), std::runtime_error);
  auto client = device();

  std::lock_guard lock(mutex_);
  // One error for each of the two calls that named the bad address; the last call left it out.
  ASSERT_EQ(listenerErrors_.size(), 2u);
  EXPECT_EQ(listenerErrors_[0].first, "no address");
  EXPECT_EQ(listenerErrors_[1].first, "no address");
}

TEST_F(ServerFixture, AListenerThatCannotBindIsReportedAndRetried) {
  // Asks for the very port the fixture's server holds, so the first listen() has to fail.
  AmbrixLinkServer other(serverKey(), port_, 5s,
                         [](std::shared_ptr<LinkSession>, Request) -> asio::awaitable<Reply> {
                           co_return Reply::Done{};
                         });
  std::vector<std::error_code> errors;
  other.onListenerError = [&](const std::string& address, const NetworkError& error) {
    EXPECT_EQ(address, "127.0.0.1");
    errors.push_back(error.code());
  };
  other.listen({"127.0.0.1"});
  EXPECT_TRUE(other.listeningAddresses().empty());
  server_.reset();  // frees the port
  other.listen({"127.0.0.1"});
  EXPECT_EQ(other.portFor("127.0.0.1"), port_);
  // Only the first attempt failed; the second bound the port once it was free.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], asio::error::address_in_use);
}

TEST_F(ServerFixture, StopEndsEverySessionWithoutErrorAndLeavesNoListener) {
  auto first = device();
  auto second = device();
  server_->stop();
  auto events = waitForEvents(4);
  ASSERT_EQ(events.size(), 4u);
  // Events 0 and 1 are the two starts, so the ends are 2 and 3. A stop by the server itself is
  // reported without an error.
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(events[i].what, "end");
    EXPECT_FALSE(events[i].error);
  }
  EXPECT_TRUE(server_->listeningAddresses().empty());
  EXPECT_TRUE(server_->sessions().empty());
  EXPECT_TRUE(first->waitForClose(2s));
  EXPECT_TRUE(second->waitForClose(2s));

  server_->listen({"127.0.0.1"});
  // stop() is not final, but listening again may give another ephemeral port, so port_ has to be
  // updated before device() connects.
  port_ = *server_->portFor("127.0.0.1");
  auto again = device();
  EXPECT_EQ(server_->sessions().size(), 1u);
}
