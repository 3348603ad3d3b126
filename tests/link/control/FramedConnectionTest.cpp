/*
 * Tests the cutting of a byte stream into messages, first on in-memory bytes and then over TLS on
 * loopback. The reader tests push a whole stream through drive() and look at the outcomes in
 * order. In the fixture, a test peer writes bytes, the accepted connection handles them on a
 * serial queue, and its callbacks record events that the test thread waits for. Calls on the
 * framed connection are made on that same queue through sync().
 */
#include "link/control/FrameReader.hpp"
#include "link/control/FramedConnection.hpp"
#include "link/records/JsonForm.hpp"
#include "link/transport/Listener.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/control/Wire.hpp"
#include "link/control/WireError.hpp"
#include "tests/support/TlsTestPeer.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>

using namespace ambrix;
using namespace ambrix::test;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Builds the frame by hand so that bodies that are empty or not JSON can be framed too. The length
// is big-endian: 258 bytes of text give 00 00 01 02.
std::vector<std::uint8_t> frameOf(const std::string& json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Feeds a byte stream to a reader the way the connection would: in reads of exactly
// `wanted()` bytes, the last one short and marked as the end of the stream.
std::vector<FrameReader::Outcome> drive(const std::vector<std::uint8_t>& stream) {
  FrameReader reader;
  std::vector<FrameReader::Outcome> outcomes;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t wanted = reader.wanted();
    const std::size_t count = std::min(wanted, stream.size() - offset);
    // Stays empty when no bytes are left, so the reader sees "nothing received" and not a
    // zero-length buffer.
    std::optional<std::vector<std::uint8_t>> bytes;
    if (count > 0) bytes.emplace(stream.begin() + static_cast<long>(offset),
                                 stream.begin() + static_cast<long>(offset + count));
    offset += count;
    // Fewer bytes than wanted means that the stream has run out. Once everything is consumed, the
    // next pass hands over nothing with the end flag set, which makes the reader close and so ends
    // the loop.
    auto outcome = reader.received(bytes, count < wanted, {});
    // Taken before the outcome is moved into the list. Requests to read more are dropped, so
    // callers see messages, bad frames and the final close.
    const bool over = outcome.kind == FrameReader::Outcome::Kind::close;
    if (outcome.kind != FrameReader::Outcome::Kind::readMore) outcomes.push_back(std::move(outcome));
    if (over) return outcomes;
  }
}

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

using Kind = FrameReader::Outcome::Kind;

// Serves as a plain message and, placed after a bad frame, as proof that the reader is still in
// step.
const Message ping7{1, 7, Request{Request::Ping{}}};

}  // namespace

TEST(FrameReader, DeliversBackToBackFramesInOrderAndEndsCleanlyBetweenFrames) {
  const auto outcomes = drive(concat({Wire::encode(ping7), Wire::encode(Message{1, 8, Reply{Reply::Pong{}}})}));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].message, ping7);
  EXPECT_EQ(outcomes[1].message, (Message{1, 8, Reply{Reply::Pong{}}}));
  EXPECT_EQ(outcomes[2].kind, Kind::close);
  EXPECT_FALSE(outcomes[2].error);
}

TEST(FrameReader, BadFramesCarryTheRecoveredIdAndReadingGoesOn) {
  struct Case {
    std::string body;
    std::optional<std::uint32_t> id;
    // Also decides which error type is expected: a WireError for an unknown type, and for the
    // other bodies some error that is not one. Type names are case-sensitive, so "Ping" counts as
    // unknown.
    bool unknownType;
  };
  const Case cases[] = {
      {"", std::nullopt, false},
      {R"({"v":1,"id":42,"type":"zoom"})", 42u, true},
      {R"({"v":1,"id":42,"type":"Ping"})", 42u, true},
      {"not json", std::nullopt, false},
      {R"({"id":"42"})", std::nullopt, false},
      {R"({"id":-1})", std::nullopt, false},
      {R"({"id":4294967296})", std::nullopt, false},
      {R"({"v":1,"id":3,"type":"moveWindow"})", 3u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The good frame behind the bad one is found only if the reader skips exactly the announced
    // length.
    const auto outcomes = drive(concat({frameOf(c.body), Wire::encode(ping7)}));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].kind, Kind::badFrame);
    EXPECT_EQ(outcomes[0].id, c.id);
    const auto wireError = errorAs<WireError>(outcomes[0].error);
    EXPECT_EQ(wireError.has_value(), c.unknownType);
    if (!c.unknownType) {
      EXPECT_TRUE(outcomes[0].error);
    }
    EXPECT_EQ(outcomes[1].message, ping7);
    EXPECT_EQ(outcomes[2].kind, Kind::close);
  }
}

TEST(FrameReader, ClosesOnALengthOverTheLimitBeforeReadingTheBody) {
  // 0x00100001 is 1048577, one over the limit. The two body bytes are there to be ignored: the
  // single outcome below shows that the length alone closes the stream.
  auto stream = concat({{0x00, 0x10, 0x00, 0x01}, bytesOf("{}")});
  const auto outcomes = drive(stream);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, Kind::close);
  EXPECT_EQ(errorAs<WireError>(outcomes[0].error), WireError::tooLarge(1048577));

  // Exactly the limit is a legal length; the stream then ends inside the body.
  const auto atLimit = drive({0x00, 0x10, 0x00, 0x00, '{'});
  ASSERT_EQ(atLimit.size(), 1u);
  EXPECT_FALSE(atLimit[0].error);
}

TEST(FrameReader, EndsOrderlyInsideAFrameButNotOnAShortReadOfAnOpenStream) {
  auto cut = frameOf(R"({"v":1,"id":2,"type":"ping"})");
  // The header still announces 28 bytes, but only 25 follow.
  cut.resize(cut.size() - 3);
  // The first stream ends inside the length and the second inside the body; both close without an
  // error.
  for (const auto& stream : {std::vector<std::uint8_t>{0x00, 0x00}, cut}) {
    const auto outcomes = drive(stream);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::close);
    EXPECT_FALSE(outcomes[0].error);
  }

  FrameReader reader;
  // The false says that the stream is still open, so a read shorter than wanted() is an error
  // here, unlike at the end of a stream. Receiving nothing at all is treated the same way below.
  auto shortRead = reader.received(std::vector<std::uint8_t>{0x00, 0x00}, false, {});
  EXPECT_EQ(errorAs<WireError>(shortRead.error), WireError::tooLarge(-1));
  auto nothing = FrameReader().received(std::nullopt, false, {});
  EXPECT_EQ(errorAs<WireError>(nothing.error), WireError::tooLarge(-1));

  // A transport error arrives wrapped in a NetworkError that keeps the original code.
  auto failed = FrameReader().received(std::nullopt, false, asio::error::connection_reset);
  EXPECT_EQ(failed.kind, Kind::close);
  auto network = errorAs<NetworkError>(failed.error);
  ASSERT_TRUE(network);
  EXPECT_EQ(network->code(), asio::error::connection_reset);
}

namespace {

// One framed connection accepted by a listener on 127.0.0.1, wired the way its owners wire it.
class FramedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parameters = linkParameters(key_);
    parameters.requiredLocalHost = "127.0.0.1";
    listener_ = Listener::create(parameters);
    listener_->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
      framed_ = FramedConnection::create(connection, queue_);
      // The connection stores the state handler, so the handler holds the framed connection
      // weakly. A strong pointer there could keep the pair alive after the fixture lets go of it.
      std::weak_ptr<FramedConnection> weak = framed_;
      framed_->onMessage = [this](const Message& message) { record("message " + std::to_string(message.id), message); };
      framed_->onBadFrame = [this](std::optional<std::uint32_t> id, std::exception_ptr) {
        record("bad " + (id ? std::to_string(*id) : std::string("none")));
      };
      framed_->onClose = [this](std::exception_ptr error) {
        // Set before record() takes the lock, so a test that has seen the close event can read it
        // without a race.
        closeError_ = error;
        record(error ? "close error" : "close");
      };
      connection->setStateHandler([weak](Connection::State state, std::error_code error) {
        auto framed = weak.lock();
        if (!framed) return;
        // Reading starts only when the handshake is done. A failure closes with its error, a
        // cancellation without one.
        if (state == Connection::State::ready) framed->startReceiving();
        if (state == Connection::State::failed) framed->close(std::make_exception_ptr(NetworkError(error)));
        if (state == Connection::State::cancelled) framed->close();
      });
      // Started last, when all callbacks are in place, so that no state change or message is
      // missed.
      connection->start(queue_);
    });
    listener_->start(queue_);
    peer_ = std::make_unique<TlsTestClient>(*listener_->port(), TlsPeerOptions::forKey(key_));
    ASSERT_TRUE(peer_->handshakeSucceeded());
  }
  void TearDown() override {
    // Released on the queue the callbacks run on, so none of them can be in progress at that
    // moment.
    queue_.sync([this] {
      listener_.reset();
      framed_.reset();
    });
    // Waits for work that the releases may have queued before the fixture's members are destroyed.
    queue_.sync([] {});
  }

  void record(const std::string& event, std::optional<Message> message = std::nullopt) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    if (message) messages_.push_back(*message);
    changed_.notify_all();
  }
  // Waits until `count` events were seen and returns them.
  std::vector<std::string> events(std::size_t count) {
    // Gives up after five seconds and then returns fewer events than asked for, so the comparison
    // in the test fails instead of hanging.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return events_.size() >= count; });
    return events_;
  }

  PairingKey key_ = keyWithIdentity(IdentityShape::raw);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<Message> messages_;
  std::exception_ptr closeError_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<FramedConnection> framed_;
  std::unique_ptr<TlsTestClient> peer_;
  // Declared last and so destroyed first, while the mutex and the lists its callbacks use still
  // exist.
  SerialQueue queue_{"FramedTest"};
};

}  // namespace

TEST_F(FramedFixture, ReassemblesFramesAcrossAndWithinRecords) {
  // Two frames in one record, then one frame dribbled out a byte per record.
  ASSERT_TRUE(peer_->write(concat({Wire::encode(ping7), Wire::encode(Message{1, 8, Request{Request::ListApps{}}})})));
  for (std::uint8_t byte : Wire::encode(Message{1, 9, Request{Request::ListWindows{}}})) {
    ASSERT_TRUE(peer_->write(std::vector<std::uint8_t>{byte}));
  }
  EXPECT_EQ(events(3), (std::vector<std::string>{"message 7", "message 8", "message 9"}));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(messages_.at(2), (Message{1, 9, Request{Request::ListWindows{}}}));
}

TEST_F(FramedFixture, BadFramesKeepTheConnectionOpenAndATooLargeLengthClosesIt) {
  ASSERT_TRUE(peer_->write(frameOf("")));
  ASSERT_TRUE(peer_->write(frameOf(R"({"v":1,"id":42,"type":"zoom"})")));
  ASSERT_TRUE(peer_->write(Wire::encode(ping7)));
  ASSERT_TRUE(peer_->write(std::vector<std::uint8_t>{0x00, 0x10, 0x00, 0x01}));
  // The exact order shows that both bad frames left the connection reading, and that only the
  // length of 1048577 closed it.
  EXPECT_EQ(events(4), (std::vector<std::string>{"bad none", "bad 42", "message 7", "close error"}));
  EXPECT_EQ(errorAs<WireError>(closeError_), WireError::tooLarge(1048577));
  EXPECT_TRUE(peer_->waitForClose(5s));
}

TEST_F(FramedFixture, PeerEndingTheStreamClosesWithoutError) {
  // Announces 0x20, that is 32, body bytes but sends one, so the peer leaves in the middle of a
  // frame.
  ASSERT_TRUE(peer_->write(std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x20, '{'}));
  peer_.reset();
  EXPECT_EQ(events(1), (std::vector<std::string>{"close"}));
  EXPECT_FALSE(closeError_);
}

TEST_F(FramedFixture, SendsInOrderClosesOnceAndSendsNothingAfterClose) {
  ASSERT_TRUE(peer_->write(Wire::encode(ping7)));
  // Waiting for the ping ensures that framed_ has been set and its handshake is done before the
  // test uses it.
  ASSERT_EQ(events(1).size(), 1u);
  queue_.sync([this] {
    for (std::uint32_t id = 1; id <= 3; ++id) framed_->send(Message{1, id, Reply{Reply::Pong{}}});
  });
  for (std::uint32_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(peer_->readFrame(), R"({"v":1,"id":)" + std::to_string(id) + R"(,"type":"pong"})");
  }
  queue_.sync([this] {
    // The first close decides the reason: the event is "close" and not "close error", so the
    // second call and its exception have no effect.
    framed_->close();
    framed_->close(std::make_exception_ptr(std::runtime_error("second")));
    framed_->send(Message{1, 4, Reply{Reply::Pong{}}});
    EXPECT_TRUE(framed_->closed());
  });
  // Lets work queued by the calls above finish, so that a second close event would be in the list
  // before it is compared.
  queue_.sync([] {});
  EXPECT_EQ(events(2), (std::vector<std::string>{"message 7", "close"}));
  EXPECT_TRUE(peer_->waitForClose(5s));
}

TEST_F(FramedFixture, AMessageThatCannotBeEncodedClosesTheConnectionUnsent) {
  struct Case {
    const char* name;
    Message message;
    bool tooLarge;
  };
  const Case cases[] = {
      {"over the frame limit", Message{1, 1, Request{Request::ForgetLayout{std::string(1048576, 'a')}}}, true},
      {"not finite", Message{1, 1, Request{Request::CreateDisplay{DisplayRequest{NAN, 1, 2}}}}, false},
  };
  // One connection per case: the first closes the fixture's, so the second gets a fresh one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr closedWith;
    auto connection = Connection::create("127.0.0.1", *listener_->port(), linkParameters(key_));
    auto framed = FramedConnection::create(connection, queue_);
    framed->onClose = [&](std::exception_ptr error) { closedWith = error; };
    queue_.sync([&] {
      connection->start(queue_);
      // Sent in the same queue job as start(). The encoding error is reported from within send(),
      // so closedWith is set by the time sync() returns.
      framed->send(c.message);
    });
    ASSERT_TRUE(closedWith);
    EXPECT_EQ(errorAs<WireError>(closedWith).has_value(), c.tooLarge);
    if (!c.tooLarge) {
      EXPECT_TRUE(errorAs<JsonFormError>(closedWith).has_value());
    }
    // onClose refers to a local of this loop pass, so the framed connection is released on its
    // queue before that local goes out of scope.
    queue_.sync([&] {
      EXPECT_TRUE(framed->closed());
      framed.reset();
      connection.reset();
    });
  }
}

// Nothing is being read, so only a send can find that the peer reset the connection.
TEST(FramedConnectionSend, ANetworkErrorWhileSendingClosesWithIt) {
  const PairingKey key = keyWithIdentity(IdentityShape::raw);
  TlsTestServer peer(TlsPeerOptions::forKey(key));
  SerialQueue queue("FramedSendTest");
  auto connection = Connection::create("127.0.0.1", peer.port(), linkParameters(key));
  auto framed = FramedConnection::create(connection, queue);
  // A promise accepts one value and throws on a second, so this also requires onClose to run just
  // once.
  std::promise<std::exception_ptr> closed;
  std::promise<void> ready;
  framed->onClose = [&](std::exception_ptr error) { closed.set_value(error); };
  // Does not call startReceiving() when ready, which leaves sending as the only way to notice the
  // reset.
  connection->setStateHandler([&](Connection::State state, std::error_code error) {
    if (state == Connection::State::ready) ready.set_value();
    if (state == Connection::State::failed) framed->close(std::make_exception_ptr(NetworkError(error)));
  });
  queue.sync([&] { connection->start(queue); });
  ready.get_future().wait();
  ASSERT_TRUE(peer.waitForHandshake());
  const Message pong{1, 1, Reply{Reply::Pong{}}};
  queue.sync([&] { framed->send(pong); });
  // Gives the reply time to reach the peer. Closing a socket with unread data makes TCP send a
  // reset instead of an orderly end.
  std::this_thread::sleep_for(50ms);
  peer.closeConnection();  // with our reply unread: a reset
  auto future = closed.get_future();
  // A send may still succeed locally before the reset is noticed, so it is repeated every 20 ms,
  // up to 100 times or about two seconds. A send after the close does nothing.
  for (int i = 0; i < 100 && future.wait_for(20ms) != std::future_status::ready; ++i) {
    queue.sync([&] { framed->send(pong); });
  }
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto error = errorAs<NetworkError>(future.get());
  ASSERT_TRUE(error);
  // Which code appears depends on timing: a write can meet the reset itself, or a connection
  // already known to be broken.
  EXPECT_TRUE(error->code().value() == ECONNRESET || error->code().value() == EPIPE)
      << error->code().message();
  queue.sync([&] {
    EXPECT_TRUE(framed->closed());
    framed.reset();
    connection.reset();
  });
}
