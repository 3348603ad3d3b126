// The audio-link server and client over real TLS on loopback, and raw peers that speak the
// framing by hand to feed either end bad input.
#include "link/audio/AudioConnection.hpp"
#include "link/audio/AudioLinkClient.hpp"
#include "link/audio/AudioLinkClientError.hpp"
#include "link/audio/AudioLinkServer.hpp"
#include "link/audio/AudioWire.hpp"
#include "link/audio/AudioWireError.hpp"
#include "link/transport/Connection.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/Listener.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/pairing/PairingKey.hpp"
#include "link/concurrency/Pause.hpp"
#include "link/concurrency/SerialQueue.hpp"
#include "tests/support/SocketProbe.hpp"
#include "tests/support/TlsTestPeer.hpp"

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

using namespace ambrix;
using namespace std::chrono_literals;

namespace {

// This is an upper bound, not a delay: the waits that use it return as soon as their condition
// holds, so a passing run does not spend these 15 seconds.
constexpr auto patience = 15s;

const AudioHello deviceHello{1, {AudioWireCodec::aacELD, AudioWireCodec::pcm16}, "iPad"};
// One packet is 240 frames at 24000 frames a second, so 10 ms. With two channels of 16-bit samples
// that makes 240 × 2 × 2 = 960 bytes, the payload size many tests send.
const AudioStreamFormat pcmFormat{AudioWireCodec::pcm16, 24000, 2, 240, {}};

// Rethrowing is how the type behind an exception_ptr is found. A null pointer and an exception of
// another type both give nullopt, so a test that asserts on the result fails in either case. The
// caller gets a copy and need not keep the exception alive.
template <class E>
std::optional<E> errorAs(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const E& typed) {
    return typed;
  } catch (...) {
  }
  return std::nullopt;
}

// What one end received, filled from its queue and read by the test thread.
class Inbox {
 public:
  void add(const AudioFrame& frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
    changed_.notify_all();
  }
  // Closes are counted rather than flagged, so that a test can tell one report from two. The
  // stored error is that of the latest close, and null stands for an orderly end.
  void close(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    ++closes_;
    closeError_ = error;
    changed_.notify_all();
  }
  // The predicate runs with mutex_ held, possibly many times, so it must read only its arguments:
  // calling another Inbox method from it would lock the same mutex again. What arrived before the
  // call counts too, and at the timeout the result is the predicate's last answer.
  template <class Pred>
  bool waitFor(Pred done, std::chrono::steady_clock::duration timeout = patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(frames_, closes_); });
  }
  bool waitForClose() {
    return waitFor([](const auto&, int closes) { return closes > 0; });
  }
  // Waits for a frame matching `match` among the frames after the first `from`.
  template <class Match>
  bool waitForFrame(Match match, std::size_t from = 0,
                    std::chrono::steady_clock::duration timeout = patience) {
    return waitFor(
        [&](const std::vector<AudioFrame>& frames, int) {
          // The scan starts over at `from` on each wake-up. When `from` is at or past the end, the
          // loop finds nothing and the wait goes on until later frames arrive.
          for (std::size_t i = from; i < frames.size(); ++i) {
            if (match(frames[i])) return true;
          }
          return false;
        },
        timeout);
  }
  // Returns a copy, so that the test can index and compare it without the lock while the
  // connection's queue keeps adding frames.
  std::vector<AudioFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Keeps the order of arrival. Tests use it to state exactly what was received without depending
  // on how many pings came in between.
  std::vector<AudioFrame> framesExceptPings() {
    std::lock_guard lock(mutex_);
    std::vector<AudioFrame> result;
    for (const auto& frame : frames_) {
      if (!frame.isPing()) result.push_back(frame);
    }
    return result;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  std::exception_ptr closeError() {
    std::lock_guard lock(mutex_);
    return closeError_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AudioFrame> frames_;
  int closes_ = 0;
  std::exception_ptr closeError_;
};

// One end of an audio connection run by hand: a device that says only what the test makes it
// say, or a helper that accepts one device.
class Peer {
 public:
  // The callbacks hold `this`, so the teardown runs as one block on the queue they run on. onClose
  // is cleared before close(), so a peer's own destruction is not recorded as a close. A
  // connecting peer has no listener_, and a listening one may never have got audio_, hence the two
  // checks.
  ~Peer() {
    queue_.sync([this] {
      if (audio_) {
        audio_->onClose = nullptr;
        audio_->close();
      }
      if (listener_) listener_->cancel();
      queue_.context().stop();
    });
  }

  // A device connected to `port` on loopback; null when the connection failed.
  static std::unique_ptr<Peer> connect(std::uint16_t port, const PairingKey& key,
                                       const std::string& host = "127.0.0.1") {
    // The constructor is private, which rules out make_unique; connect() and listen() are the ways
    // to get a peer.
    auto peer = std::unique_ptr<Peer>(new Peer);
    auto connection = Connection::create(host, port, linkParameters(key));
    std::promise<bool> ready;
    // The handler stays on the connection after this function returns and may report a later
    // state, such as failed after ready. The shared flag lets only the first result through: a
    // second set_value would throw, and `ready` is a local that is gone by then.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    connection->setStateHandler([&ready, settled](Connection::State state, std::error_code) {
      if (state != Connection::State::ready && state != Connection::State::failed) return;
      if (!settled->exchange(true)) ready.set_value(state == Connection::State::ready);
    });
    // The frame and close callbacks are in place before the connection starts, so nothing it
    // reports can come too early for the inbox.
    peer->queue_.sync([&] { peer->adopt(connection); });
    connection->start(peer->queue_);
    // This waits without a limit of its own until the connection is ready or has failed. On
    // failure the unique_ptr runs the destructor, which takes down the adopted connection.
    if (!ready.get_future().get()) return nullptr;
    peer->queue_.sync([&] { peer->audio_->startReceiving(); });
    return peer;
  }

  // A helper that listens on loopback and takes the first device that connects; with
  // `endsAtOnce` it ends the connection as soon as its handshake is done.
  static std::unique_ptr<Peer> listen(const PairingKey& key, bool endsAtOnce = false) {
    auto peer = std::unique_ptr<Peer>(new Peer);
    auto parameters = linkParameters(key);
    parameters.requiredLocalHost = "127.0.0.1";
    peer->listener_ = Listener::create(parameters);
    // The handlers get a plain pointer because the peer owns the listener that holds them; an
    // owning pointer would be a cycle. They run on queue_, where the destructor also does its
    // work.
    Peer* raw = peer.get();
    auto adoptFirst = [raw, endsAtOnce](std::shared_ptr<Connection> connection) {
      // One peer records one conversation. A further connection is neither adopted nor started, so
      // it cannot mix its frames into the inbox.
      if (raw->audio_) return;
      raw->adopt(connection);
      connection->setStateHandler([raw, endsAtOnce](Connection::State state, std::error_code) {
        if (state == Connection::State::ready && raw->audio_) {
          if (endsAtOnce) {
            raw->audio_->close();
          } else {
            raw->audio_->startReceiving();
          }
          // Set last, and in both branches: once waitForDevice() returns true, the connection has
          // already been told to receive or to close.
          raw->accepted_ = true;
        }
      });
      connection->start(raw->queue_);
    };
    peer->listener_->setNewConnectionHandler(std::move(adoptFirst));
    peer->listener_->start(peer->queue_);
    return peer;
  }

  // Gives 0 when the listener has no port, and is meant for peers made by listen(): one made by
  // connect() has a null listener_.
  std::uint16_t port() const { return listener_->port().value_or(0); }
  // accepted_ is a bare atomic with no condition variable to signal it, so this polls every 2 ms
  // until the deadline.
  bool waitForDevice() {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!accepted_) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  void send(const AudioFrame& frame) {
    queue_.sync([&] { audio_->send(frame); });
  }
  // Goes around the encoder, so that lengths, kinds and bodies the encoder would not produce can
  // reach the other end as they are.
  void sendBytes(std::vector<std::uint8_t> bytes) {
    queue_.sync([&] { audio_->sendEncoded(std::move(bytes)); });
  }
  // Sends a ping and waits for the answer: everything the other end sent before it answered
  // has arrived by then.
  bool roundTrip() {
    // The count is taken before the ping leaves, so a ping already in the inbox is not taken for
    // the answer. One the other end happens to send by itself afterwards would be, which is why
    // tests that rely on this keep the server's own pings rare.
    const auto before = inbox.count();
    send(AudioFrame::ping());
    return inbox.waitForFrame([](const AudioFrame& frame) { return frame.isPing(); }, before);
  }

  // Declared before queue_, listener_ and audio_. Members are destroyed in reverse order, so the
  // inbox that the callbacks write to outlives all three.
  Inbox inbox;

 private:
  Peer() = default;

  // Both callbacks capture `this`, which ties the connection's life to the peer's; the destructor
  // undoes that on the queue. connect() and listen() each call this before they start the
  // connection.
  void adopt(const std::shared_ptr<Connection>& connection) {
    audio_ = std::make_shared<AudioConnection>(connection);
    audio_->onFrame = [this](const AudioFrame& frame) { inbox.add(frame); };
    audio_->onClose = [this](std::exception_ptr error) { inbox.close(error); };
  }

  SerialQueue queue_{"TestPeer"};
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<AudioConnection> audio_;
  // Atomic because it is written on the queue and read by the test thread in waitForDevice().
  std::atomic<bool> accepted_{false};
};

// Records what a server reports through its callbacks.
struct ServerEvents {
  std::mutex mutex;
  std::vector<std::int64_t> listenerCounts;
  std::vector<AudioHello> hellos;
  std::vector<std::pair<std::string, std::string>> listenerErrors;

  // Call this before listen(), which can already report errors. The callbacks keep `this`, so the
  // events object has to outlive the server.
  void attach(AudioLinkServer& server) {
    server.onListenersChanged = [this](std::int64_t count) {
      std::lock_guard lock(mutex);
      listenerCounts.push_back(count);
    };
    server.onDeviceHello = [this](const AudioHello& hello) {
      std::lock_guard lock(mutex);
      hellos.push_back(hello);
    };
    server.onListenerError = [this](const std::string& host, const NetworkError& error) {
      std::lock_guard lock(mutex);
      listenerErrors.emplace_back(host, error.what());
    };
  }
  std::vector<std::int64_t> counts() {
    std::lock_guard lock(mutex);
    return listenerCounts;
  }
  std::vector<std::pair<std::string, std::string>> errors() {
    std::lock_guard lock(mutex);
    return listenerErrors;
  }
};

// For conditions that signal nothing, such as a server's listener count. The condition is tested
// before the deadline is looked at, so it gets at least one try, and it runs on the calling thread
// every 2 ms or so.
template <class Pred>
bool eventually(Pred done, std::chrono::steady_clock::duration timeout = patience) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A client whose callbacks fill an inbox; `onDisconnect` closes it.
struct Device {
  // The default silence timeout of 30 s is longer than `patience`, so a helper that says nothing
  // does not end the connection while an ordinary test is still waiting for something. The
  // callbacks are set here, ahead of connect(), so the first frame finds them.
  Device(std::uint16_t port, const PairingKey& key, AudioHello hello = deviceHello,
         Duration silenceTimeout = 30s, Duration keepAlive = 5s)
      : client("127.0.0.1", port, key, std::move(hello), silenceTimeout,
               AudioLinkClient::Timing{.keepAliveInterval = keepAlive}) {
    client.onStatus = [this](const AudioServerStatus& status) { inbox.add(status); };
    client.onFormat = [this](const AudioStreamFormat& format) { inbox.add(format); };
    client.onPacket = [this](const AudioPacket& packet) { inbox.add(packet); };
    client.onDisconnect = [this](std::exception_ptr error) { inbox.close(error); };
  }

  // Null on success, else the failure.
  std::exception_ptr connect(Duration timeout = 10s) {
    // The promise is a local captured by reference. That holds because get() keeps this frame
    // alive until the client calls back, and it relies on the client calling back once: a second
    // set_value would throw.
    std::promise<std::exception_ptr> done;
    client.connect(timeout, [&done](std::exception_ptr error) { done.set_value(error); });
    return done.get_future().get();
  }

  // The inbox comes before the client, so the client, whose callbacks write into it, is destroyed
  // first.
  Inbox inbox;
  AudioLinkClient client;
};

// Skips the frames that are not packets and keeps the order of arrival, so the result shows gaps,
// repeats and reordering directly.
std::vector<std::uint32_t> sequencesOf(const std::vector<AudioFrame>& frames) {
  std::vector<std::uint32_t> sequences;
  for (const auto& frame : frames) {
    if (const auto* packet = frame.packet()) sequences.push_back(packet->sequence);
  }
  return sequences;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> result;
  for (int value : values) result.push_back(static_cast<std::uint8_t>(value));
  return result;
}

// The length is four bytes, highest first, and counts the kind byte and the body but not itself.
// For kind 4 with the body "[]" it is 2 + 1 = 3, giving 0 0 0 3 4 '[' ']'.
std::vector<std::uint8_t> rawFrame(std::uint8_t kind, const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size() + 1);
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(length >> 24),
                                  static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length), kind};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The malformed input both ends must survive, with the error each must close with.
struct BadInput {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

// 0 1 0 1 reads as 65536 + 1. The short packet announces 12 bytes: its kind, four for the sequence
// and seven where the eight-byte time should be. The last entry announces 40 bytes but brings two,
// so it only becomes an error when the stream ends; the tests recognise it by "end of the stream"
// in its name, which has to stay there.
std::vector<BadInput> badInputs() {
  return {
      {"unknown kind 6", bytes({0, 0, 0, 1, 6})},
      {"unknown kind 0", bytes({0, 0, 0, 1, 0})},
      {"length 0", bytes({0, 0, 0, 0})},
      {"length 65537", bytes({0, 1, 0, 1})},
      {"length 2^32 - 1", bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"short packet body", bytes({0, 0, 0, 12, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1})},
      {"hello that is not JSON", rawFrame(1, "{\"version\":")},
      {"hello with an unknown codec", rawFrame(1, R"({"version":1,"codecs":["mp3"],"deviceModel":"x"})")},
      {"format of the wrong type", rawFrame(2, R"({"codec":"pcm16","sampleRate":"fast","channels":2,"framesPerPacket":240,"magicCookie":""})")},
      {"status that is an array", rawFrame(4, "[]")},
      {"body cut off by the end of the stream", bytes({0, 0, 0, 40, 4, '{'})},
  };
}

class AudioLinkServerTest : public ::testing::Test {
 protected:
  // The server pings rarely unless a test asks, so that its pings do not mix with the answers
  // the tests wait for.
  void start(Duration idleTimeout = 20s, Duration maxQueued = 300ms, Duration pingInterval = 60s) {
    // Port 0 lets the system pick a free port, so tests do not collide. The number actually in use
    // is read back through portFor() after listen().
    server = std::make_unique<AudioLinkServer>(key, 0, idleTimeout, maxQueued,
                                               AudioLinkServer::Timing{.pingInterval = pingInterval});
    events.attach(*server);
    server->listen({"127.0.0.1"});
    port = server->portFor("127.0.0.1").value_or(0);
    ASSERT_NE(port, 0);
  }

  // A raw device that said `hello` and got the server's answer, the status.
  std::unique_ptr<Peer> listeningPeer(AudioHello hello = deviceHello) {
    // Waiting for the status proves that the server has taken in the hello, so a test can go on to
    // examine what the hello caused. Both a failed connection and an absent answer come back as
    // null.
    auto peer = Peer::connect(port, key);
    if (!peer) return nullptr;
    peer->send(hello);
    if (!peer->inbox.waitForFrame([](const AudioFrame& frame) { return frame.status() != nullptr; })) {
      return nullptr;
    }
    return peer;
  }

  // The server is declared after the key and the events, so it is destroyed first and its
  // callbacks never find the events gone.
  PairingKey key = PairingKey::generate();
  ServerEvents events;
  std::unique_ptr<AudioLinkServer> server;
  std::uint16_t port = 0;
};

}  // namespace

// ---- server and client together ----

TEST_F(AudioLinkServerTest, ClientReceivesStatusFormatAndPacketsOverTls) {
  start();
  server->setStatus(AudioServerStatus::State::streaming);
  Device device(port, key);
  ASSERT_EQ(device.connect(), nullptr);
  // Waiting for the status before going on fixes the positions checked below: status at 0, format
  // at 1, packets at 2 to 4 and the second format at 5.
  ASSERT_TRUE(device.inbox.waitFor([](const auto& frames, int) { return frames.size() == 1; }));
  EXPECT_EQ(device.inbox.frames()[0], AudioFrame(AudioServerStatus{AudioServerStatus::State::streaming, {}}));
  ASSERT_TRUE(eventually([&] { return server->listenerCount() == 1; }));
  EXPECT_EQ(events.counts(), std::vector<std::int64_t>{1});
  {
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.hellos, std::vector<AudioHello>{deviceHello});
  }

  server->send(0, 0, std::vector<std::uint8_t>(960, 1));  // no format yet: dropped
  AudioStreamFormat withCookie{AudioWireCodec::aacELD, 48000, 2, 480, {0x11, 0x90}};
  server->setFormat(withCookie);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    server->send(i, i * 480, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 0xAB});
  }
  // Five frames are one status, one format and three packets. The packet sent before there was a
  // format would have shown up as an extra frame ahead of these.
  ASSERT_TRUE(device.inbox.waitFor([](const auto& frames, int) { return frames.size() == 5; }));
  const auto frames = device.inbox.frames();
  EXPECT_EQ(frames[1], AudioFrame(withCookie));
  for (std::uint32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(frames[1 + i], AudioFrame(AudioPacket{i, i * 480ull, {static_cast<std::uint8_t>(i), 0xAB}}));
  }

  // Clearing the format stops the packets; a device arriving now gets the status only.
  server->setFormat(std::nullopt);
  server->send(9, 9, std::vector<std::uint8_t>{9});
  Device late(port, key);
  ASSERT_EQ(late.connect(), nullptr);
  // Once the late device is counted, the next setFormat reaches it as a change to a running
  // connection and not as part of its welcome.
  ASSERT_TRUE(eventually([&] { return server->listenerCount() == 2; }));
  server->setFormat(pcmFormat);
  ASSERT_TRUE(late.inbox.waitFor([](const auto& frames, int) { return frames.size() == 2; }));
  EXPECT_EQ(late.inbox.frames()[1], AudioFrame(pcmFormat));
  // The sixth frame being the new format shows that packet 9, sent while no format was set, was
  // not delivered: it would have come first.
  ASSERT_TRUE(device.inbox.waitFor([](const auto& frames, int) { return frames.size() == 6; }));
  EXPECT_EQ(device.inbox.frames()[5], AudioFrame(pcmFormat));

  device.client.disconnect();
  ASSERT_TRUE(eventually([&] { return server->listenerCount() == 1; }));
  EXPECT_EQ(events.counts(), (std::vector<std::int64_t>{1, 2, 1}));
  EXPECT_EQ(device.inbox.closes(), 0);  // disconnect() is not reported

  // The helper ending the connection is reported once, as an orderly close.
  server->stop();
  ASSERT_TRUE(late.inbox.waitForClose());
  EXPECT_EQ(late.inbox.closeError(), nullptr);
  EXPECT_EQ(server->listenerCount(), 0);
  EXPECT_FALSE(server->portFor("127.0.0.1"));
  // A pause in which a second report of the same close would have time to arrive before the count
  // is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(late.inbox.closes(), 1);
  EXPECT_FALSE(late.client.isConnected());
}

TEST_F(AudioLinkServerTest, DeviceThatFallsBehindLosesPacketsWhileAnotherGetsEveryOne) {
  // 10 ms packets and 40 ms of queue: a device is behind with more than 4 packets unsent.
  start(60s, 40ms);
  server->setFormat(pcmFormat);
  // Large payloads fill the stalled connection in fewer rounds. By the arithmetic of queueLimit,
  // 40 ms of 10 ms packets allows (16000 + 17) × 4 = 64068 unsent bytes.
  const std::vector<std::uint8_t> payload(16000, 0x5A);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked{false};
  Device steady(port, key);
  Device stalled(port, key);
  // Lets the stalled device go before it is destroyed, also when an assertion ends the test.
  struct Releaser {
    std::promise<void>& release;
    bool done = false;
    void operator()() {
      // The test calls this itself and the destructor calls it again. The flag keeps set_value to
      // one call, since a second would throw, here out of a destructor.
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Releaser() { (*this)(); }
  } releaser{release};
  // Replaces the callback set by Device, before connect(), so the first packet already meets it.
  // Waiting inside the callback holds up the client's own processing, which is what leaves later
  // data unread.
  stalled.client.onPacket = [&](const AudioPacket& packet) {
    // Stop reading at the first packet until the test lets go.
    if (!blocked.exchange(true)) released.wait();
    stalled.inbox.add(packet);
  };
  ASSERT_EQ(steady.connect(), nullptr);
  ASSERT_EQ(stalled.connect(), nullptr);
  ASSERT_TRUE(eventually([&] { return server->listenerCount() == 2; }));

  // One packet at a time, each after the steady device has the one before, until the stalled
  // device's connection is full and the server starts dropping for it.
  std::uint32_t sent = 0;
  // Sends in lockstep: the steady device must hold exactly `sent` packets before the next one goes
  // out. It therefore never falls behind itself, and a single lost packet makes the wait fail.
  auto sendOne = [&] {
    server->send(sent, std::uint64_t{sent} * 240, payload);
    ++sent;
    return steady.inbox.waitFor([&](const auto& frames, int) {
      return sequencesOf(frames).size() == sent;
    });
  };
  while (server->droppedPackets() == 0 && sent < 20000) ASSERT_TRUE(sendOne()) << sent;
  ASSERT_GT(server->droppedPackets(), 0);
  // The stalled device is still blocked here, so these twenty show that dropping for one device
  // takes nothing from the other.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sendOne());

  std::vector<std::uint32_t> all(sent);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(sequencesOf(steady.inbox.frames()), all);

  // Once it reads again, the stalled device drains and receives packets again.
  releaser();
  // Far above the sequences used so far, of which there are at most 20000 + 20, so a packet sent
  // after the release can be told from the backlog by its number alone.
  const std::uint32_t marker = 1u << 30;
  bool resumed = false;
  // Packets sent while the backlog drains may still be dropped, so a single one would prove
  // nothing. Up to 500 tries of 30 ms each give the device about 15 s.
  for (int attempt = 0; attempt < 500 && !resumed; ++attempt) {
    server->send(marker + attempt, 0, payload);
    resumed = stalled.inbox.waitForFrame(
        [&](const AudioFrame& frame) { return frame.packet() && frame.packet()->sequence >= marker; },
        0, 30ms);
  }
  ASSERT_TRUE(resumed);
  auto got = sequencesOf(stalled.inbox.frames());
  // With the markers removed, what is left is the first stretch. It must be shorter than the full
  // list, since packets were dropped, and still ascending: dropping leaves gaps but does not
  // reorder.
  std::erase_if(got, [&](std::uint32_t s) { return s >= marker; });
  EXPECT_LT(got.size(), all.size());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(stalled.inbox.closes(), 0);
  EXPECT_EQ(steady.inbox.closes(), 0);
}

// The packets reach the devices on several threads, while devices join: each must get its
// welcome (status, then format) before any packet, and from then on every packet, in order.
TEST_F(AudioLinkServerTest, DevicesJoiningAStreamGetTheWelcomeFirstAndThenEveryPacketInOrder) {
  // The second 60 s is the queue allowance. It is so long that no device counts as behind, which
  // is what lets the test demand unbroken sequences and a drop count of zero.
  start(60s, 60s);
  server->setFormat(pcmFormat);
  std::atomic<bool> sending{true};
  std::atomic<std::uint32_t> sent{0};
  std::thread sender([&] {
    const std::vector<std::uint8_t> payload(960, 0x11);
    while (sending) {
      const std::uint32_t sequence = sent.load();
      server->send(sequence, std::uint64_t{sequence} * 240, payload);
      // Stored after send() returns, so `sent` counts finished sends. Only this thread writes it,
      // so the separate load and store lose nothing.
      sent.store(sequence + 1);
      std::this_thread::sleep_for(200us);
    }
  });
  // A failed assertion returns from the test early, and destroying a std::thread that is still
  // joinable ends the process. This guard stops and joins the sender on that path; after the
  // normal join below, it finds nothing left to join.
  struct StopSending {
    std::atomic<bool>& sending;
    std::thread& sender;
    ~StopSending() {
      sending = false;
      if (sender.joinable()) sender.join();
    }
  } stopSending{sending, sender};

  constexpr int deviceCount = 9;
  std::vector<std::unique_ptr<Device>> devices;
  for (int i = 0; i < deviceCount; ++i) {
    devices.push_back(std::make_unique<Device>(port, key));
    ASSERT_EQ(devices.back()->connect(), nullptr);
  }
  ASSERT_TRUE(eventually([&] { return server->listenerCount() == deviceCount; }));
  // Every device has packets coming before the stream ends.
  for (auto& device : devices) {
    ASSERT_TRUE(device->inbox.waitFor([](const auto& frames, int) { return sequencesOf(frames).size() >= 5; }));
  }
  sending = false;
  sender.join();
  // Read after the join, so it is final. The devices have packets by now, so `sent` is above zero
  // and the subtraction cannot wrap.
  const std::uint32_t last = sent.load() - 1;

  for (int i = 0; i < deviceCount; ++i) {
    SCOPED_TRACE(i);
    auto& inbox = devices[static_cast<std::size_t>(i)]->inbox;
    ASSERT_TRUE(inbox.waitForFrame(
        [&](const AudioFrame& frame) { return frame.packet() && frame.packet()->sequence == last; }));
    const auto frames = inbox.frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], AudioFrame(AudioServerStatus{}));
    EXPECT_EQ(frames[1], AudioFrame(pcmFormat));
    const auto sequences = sequencesOf(frames);
    // Two frames, the status and the format, are not packets. Equality here means that neither was
    // repeated in the middle of the stream.
    EXPECT_EQ(sequences.size(), frames.size() - 2);
    std::vector<std::uint32_t> expected(sequences.size());
    // Each device joins at its own point, so the run to compare with starts at its own first
    // packet. One that began at 120 must have 120, 121, 122 and so on up to `last`.
    std::iota(expected.begin(), expected.end(), sequences.front());
    EXPECT_EQ(sequences, expected);
    EXPECT_EQ(sequences.back(), last);
  }
  EXPECT_EQ(server->droppedPackets(), 0);
}

// ---- hellos, status and listeners ----

TEST_F(AudioLinkServerTest, HelloOfAnotherVersionGetsOneFailedStatusAndNothingElse) {
  start();
  auto peer = Peer::connect(port, key);
  ASSERT_TRUE(peer);
  peer->send(AudioHello{2, {AudioWireCodec::pcm16}, "iPhone"});
  // The answer to this ping shows that the hello before it has been handled, so the calls that
  // follow meet a device already turned away.
  ASSERT_TRUE(peer->roundTrip());
  server->setFormat(pcmFormat);
  server->send(1, 0, std::vector<std::uint8_t>(960));
  server->setStatus(AudioServerStatus::State::streaming);
  // The second round trip gives meaning to the absence of frames: a format, packet or status sent
  // by the calls above would have arrived before the answer.
  ASSERT_TRUE(peer->roundTrip());

  const auto frames = peer->inbox.framesExceptPings();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], AudioFrame(AudioServerStatus{
                           AudioServerStatus::State::failed,
                           "Ambrix Helper speaks audio version 1; update the helper or the app."}));
  EXPECT_EQ(server->listenerCount(), 0);
  EXPECT_TRUE(events.counts().empty());
  EXPECT_EQ(peer->inbox.closes(), 0);
}

TEST_F(AudioLinkServerTest, SecondHelloChangesNothing) {
  start();
  auto peer = listeningPeer();
  ASSERT_TRUE(peer);
  // Names fewer codecs than the first hello, so if it replaced that one, commonCodecs() would lose
  // aacELD.
  peer->send(AudioHello{1, {AudioWireCodec::pcm16}, "other"});
  ASSERT_TRUE(peer->roundTrip());
  EXPECT_EQ(peer->inbox.framesExceptPings(), std::vector<AudioFrame>{AudioServerStatus{}});
  EXPECT_EQ(events.counts(), std::vector<std::int64_t>{1});
  // The first hello's codecs still count.
  EXPECT_EQ(server->commonCodecs(), (std::vector<AudioWireCodec>{AudioWireCodec::aacELD, AudioWireCodec::pcm16}));
}

TEST_F(AudioLinkServerTest, StatusIsSentOnlyWhenItChanges) {
  start();
  auto peer = listeningPeer();
  ASSERT_TRUE(peer);
  using State = AudioServerStatus::State;
  // The welcome already carried `starting` with no message, so this call repeats what the device
  // knows. Of the five calls the second, fourth and fifth send something, which makes four frames
  // with the welcome. State and message are compared together: a change in either one is enough.
  server->setStatus(State::starting);                   // unchanged
  server->setStatus(State::starting, "Warming up");     // message only
  server->setStatus(State::starting, "Warming up");     // unchanged
  server->setStatus(State::failed, "Warming up");       // state only
  server->setStatus(State::failed);                     // message dropped
  ASSERT_TRUE(peer->roundTrip());
  EXPECT_EQ(peer->inbox.framesExceptPings(),
            (std::vector<AudioFrame>{AudioServerStatus{State::starting, {}},
                                     AudioServerStatus{State::starting, "Warming up"},
                                     AudioServerStatus{State::failed, "Warming up"},
                                     AudioServerStatus{State::failed, {}}}));
}

TEST_F(AudioLinkServerTest, DeviceWithoutHelloGetsPingsButNoStreamAndDoesNotListen) {
  // Here the server pings every 50 ms, because its pings are the evidence: they show that the
  // silent device's connection is working while no stream comes through it.
  start(20s, 300ms, 50ms);
  server->setFormat(pcmFormat);
  auto silent = Peer::connect(port, key);
  ASSERT_TRUE(silent);
  auto listening = listeningPeer();
  ASSERT_TRUE(listening);
  server->setStatus(AudioServerStatus::State::streaming);
  for (std::uint32_t i = 0; i < 5; ++i) server->send(i, i * 240, std::vector<std::uint8_t>(960, 7));
  ASSERT_TRUE(listening->inbox.waitFor(
      [](const auto& frames, int) { return sequencesOf(frames).size() == 5; }));

  // Pings the server sends after the packets prove none were on their way to the silent one.
  const auto seen = silent->inbox.count();
  // Two new pings are needed because the first may have left the server before the packets did.
  // Pings and packets share one ordered connection, so by the second, a packet sent to this device
  // would have arrived.
  ASSERT_TRUE(silent->inbox.waitFor([&](const std::vector<AudioFrame>& frames, int) {
    return std::count_if(frames.begin() + static_cast<long>(std::min(seen, frames.size())),
                         frames.end(), [](const AudioFrame& frame) { return frame.isPing(); }) >= 2;
  }));
  EXPECT_TRUE(silent->inbox.framesExceptPings().empty());
  EXPECT_EQ(server->listenerCount(), 1);
  // The silent device kept answering nothing, yet within the idle timeout it stays connected.
  EXPECT_EQ(silent->inbox.closes(), 0);
}

TEST_F(AudioLinkServerTest, CommonCodecsNarrowWithEachListeningDevice) {
  start();
  const std::vector<AudioWireCodec> both{AudioWireCodec::aacELD, AudioWireCodec::pcm16};
  // With no device listening nothing narrows the set, so both codecs are offered. Each hello then
  // intersects it: both, then pcm16 alone, then nothing once a device that takes only aacELD
  // joins.
  EXPECT_EQ(server->commonCodecs(), both);
  auto pcmOnly = listeningPeer(AudioHello{1, {AudioWireCodec::pcm16}, "old iPhone"});
  ASSERT_TRUE(pcmOnly);
  auto unready = Peer::connect(port, key);  // no hello: does not count
  ASSERT_TRUE(unready);
  EXPECT_EQ(server->commonCodecs(), std::vector<AudioWireCodec>{AudioWireCodec::pcm16});
  auto eldOnly = listeningPeer(AudioHello{1, {AudioWireCodec::aacELD}, "new iPad"});
  ASSERT_TRUE(eldOnly);
  EXPECT_TRUE(server->commonCodecs().empty());
  EXPECT_EQ(server->listenerCount(), 2);

  pcmOnly.reset();
  // The server notices the departure in its own time, hence the polling. Afterwards the set is
  // worked out from the remaining device and widens from empty to aacELD again.
  ASSERT_TRUE(eventually([&] { return server->listenerCount() == 1; }));
  EXPECT_EQ(server->commonCodecs(), std::vector<AudioWireCodec>{AudioWireCodec::aacELD});
  EXPECT_EQ(events.counts(), (std::vector<std::int64_t>{1, 2, 1}));
}

TEST_F(AudioLinkServerTest, SilentDeviceIsClosedAfterTheIdleTimeoutAndAPingingOneIsNot) {
  // The server pings every 50 ms, yet the quiet device is still closed after 200 ms: only what a
  // device sends counts as life, not what is sent to it.
  start(200ms, 300ms, 50ms);
  auto quiet = listeningPeer();
  ASSERT_TRUE(quiet);
  // Pings four times within each idle timeout, so one late ping does not cost it the connection.
  Device chatty(port, key, deviceHello, 30s, 50ms);
  ASSERT_EQ(chatty.connect(), nullptr);

  ASSERT_TRUE(quiet->inbox.waitForClose());
  ASSERT_TRUE(eventually([&] { return server->listenerCount() == 1; }));
  // Held well past the idle timeout by its own pings.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server->listenerCount(), 1);
  EXPECT_EQ(chatty.inbox.closes(), 0);
  EXPECT_TRUE(chatty.client.isConnected());
}

TEST_F(AudioLinkServerTest, ListenReconcilesHostsAndReportsThoseThatFail) {
  start();
  // The second host is another loopback address. The third is from a range reserved for
  // documentation, which the machine is not expected to own, and the last does not parse. Failures
  // are reported per host and do not stop the others from being served.
  server->listen({"127.0.0.1", "127.0.0.2", "192.0.2.1", "not an address"});
  const auto first = server->portFor("127.0.0.1");
  const auto second = server->portFor("127.0.0.2");
  ASSERT_TRUE(first && second);
  // The same port as before means that the listener already running was kept and not opened anew.
  EXPECT_EQ(*first, port);
  ASSERT_TRUE(eventually([&] { return events.errors().size() == 2; }));
  std::set<std::string> failed;
  for (const auto& [host, text] : events.errors()) {
    failed.insert(host);
    EXPECT_FALSE(text.empty());
  }
  EXPECT_EQ(failed, (std::set<std::string>{"192.0.2.1", "not an address"}));
  EXPECT_FALSE(server->portFor("192.0.2.1"));

  // The second address keeps serving until it is no longer named.
  EXPECT_TRUE(Peer::connect(*second, key, "127.0.0.2"));
  server->listen({"127.0.0.1"});
  EXPECT_EQ(server->portFor("127.0.0.1"), first);
  EXPECT_FALSE(server->portFor("127.0.0.2"));
  EXPECT_FALSE(Peer::connect(*second, key, "127.0.0.2"));
  EXPECT_TRUE(Peer::connect(port, key));
  // A failed host is tried again by the next listen.
  server->listen({"127.0.0.1", "192.0.2.1"});
  // Three in all: the two from the first call and one new. The listen call in between named only a
  // working host and added none.
  EXPECT_TRUE(eventually([&] { return events.errors().size() == 3; }));
}

TEST(AudioLinkServerQueueLimit, AllowsTheQueuedDurationButNeverLessThan4096Bytes) {
  struct Case {
    AudioStreamFormat format;
    std::size_t payload;
    Duration maxQueued;
    std::int64_t limit;
  };
  const AudioStreamFormat eld{AudioWireCodec::aacELD, 48000, 2, 480, {}};
  // The limit is whole packets within the allowed time, times payload plus 17 bytes of framing:
  // four for the length, one for the kind, four for the sequence, eight for the time. For 960
  // bytes, 300 ms / 10 ms = 30 packets, so 977 × 30 = 29310. At 29.9 ms only two whole packets
  // fit. A format with no frames or no sample rate has no packet duration, and the floor applies.
  const Case cases[] = {
      {pcmFormat, 960, 300ms, (960 + 17) * 30},
      {eld, 100, 300ms, 4096},  // 117 × 30 = 3510 is below the floor
      {eld, 200, 300ms, 217 * 30},
      {pcmFormat, 4000, 29900us, 4017 * 2},  // whole packets only
      {pcmFormat, 60000, 0s, 4096},
      {AudioStreamFormat{AudioWireCodec::pcm16, 24000, 2, 0, {}}, 960, 300ms, 4096},
      {AudioStreamFormat{AudioWireCodec::pcm16, 0, 2, 240, {}}, 960, 300ms, 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioLinkServer::queueLimit(c.format, c.payload, c.maxQueued), c.limit)
        << c.payload << " " << c.maxQueued.count();
  }
}

// ---- bad input ----

TEST_F(AudioLinkServerTest, BadInputEndsOnlyThatDevicesConnection) {
  start();
  auto bystander = listeningPeer();
  ASSERT_TRUE(bystander);
  for (const auto& input : badInputs()) {
    SCOPED_TRACE(input.name);
    auto peer = listeningPeer();
    ASSERT_TRUE(peer);
    // Waiting for two listeners before sending makes the later drop to one the result of this
    // input and not of a device from the round before.
    ASSERT_TRUE(eventually([&] { return server->listenerCount() == 2; }));
    peer->sendBytes(input.bytes);
    if (std::string(input.name).find("end of the stream") != std::string::npos) {
      // Gives the partial frame time to arrive before the connection goes away. Destroying the
      // peer also removes its close callback, so for this input the server's count is the only
      // sign.
      std::this_thread::sleep_for(100ms);
      peer.reset();  // the server sees the stream end in the middle of the frame
    } else {
      EXPECT_TRUE(peer->inbox.waitForClose());
    }
    EXPECT_TRUE(eventually([&] { return server->listenerCount() == 1; }));
  }
  // The server has to come through all inputs: the device that was there from the start still gets
  // answers, and a new one can still join.
  EXPECT_TRUE(bystander->roundTrip());
  EXPECT_EQ(bystander->inbox.closes(), 0);
  Device device(port, key);
  EXPECT_EQ(device.connect(), nullptr);
  EXPECT_TRUE(device.inbox.waitFor([](const auto& frames, int) { return frames.size() == 1; }));
}

TEST_F(AudioLinkServerTest, ClientClosesOnBadInputFromTheHelper) {
  for (const auto& input : badInputs()) {
    SCOPED_TRACE(input.name);
    // A fresh helper for each input, since a listening peer takes one device only and the bad
    // input ends that connection.
    auto helper = Peer::listen(key);
    Device device(helper->port(), key);
    ASSERT_EQ(device.connect(), nullptr);
    ASSERT_TRUE(helper->waitForDevice());
    helper->sendBytes(input.bytes);
    const bool endsStream = std::string(input.name).find("end of the stream") != std::string::npos;
    if (endsStream) {
      std::this_thread::sleep_for(100ms);
      helper.reset();
    }
    ASSERT_TRUE(device.inbox.waitForClose());
    const auto error = device.inbox.closeError();
    // Faults in the framing surface as AudioWireError and faults in a JSON body as AudioJsonError;
    // which one applies depends on the input.
    EXPECT_TRUE(errorAs<AudioWireError>(error) || errorAs<AudioJsonError>(error));
    if (endsStream) {
      EXPECT_EQ(errorAs<AudioWireError>(error), AudioWireError::truncated());
    }
    EXPECT_FALSE(device.client.isConnected());
  }
}

// ---- client ----

TEST(AudioLinkClientTest, PassesOnStatusFormatAndPacketsButNotHellosOrPings) {
  const auto key = PairingKey::generate();
  auto helper = Peer::listen(key);
  Device device(helper->port(), key);
  ASSERT_EQ(device.connect(), nullptr);
  ASSERT_TRUE(helper->waitForDevice());
  ASSERT_TRUE(helper->inbox.waitFor([](const auto& frames, int) { return !frames.empty(); }));
  // The client says hello by itself as its first frame; the test never asked for it.
  EXPECT_EQ(helper->inbox.frames()[0], AudioFrame(deviceHello));

  // The ping and the hello go first, so either would already be in the inbox ahead of the three
  // expected frames if it were passed on. The packet uses the largest 32-bit sequence and a time
  // of 2^40, which would be cut short by any step that kept fewer bits.
  const std::vector<AudioFrame> sent{AudioFrame::ping(), AudioFrame(deviceHello),
                                     AudioFrame(AudioServerStatus{AudioServerStatus::State::needsPermission, "Allow"}),
                                     AudioFrame(pcmFormat),
                                     AudioFrame(AudioPacket{4294967295u, 1ull << 40, {1, 2, 3}})};
  for (const auto& frame : sent) helper->send(frame);
  ASSERT_TRUE(device.inbox.waitFor([](const auto& frames, int) { return frames.size() >= 3; }));
  // The wait ends at three frames; this pause lets a surplus one show before the exact comparison.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(device.inbox.frames(), (std::vector<AudioFrame>{sent[2], sent[3], sent[4]}));
}

TEST(AudioLinkClientTest, ConnectFailuresCarryTheirReasons) {
  const auto key = PairingKey::generate();

  // Nothing listens on a port just given back.
  std::uint16_t closedPort = 0;
  {
    // Binding to port 0 yields a free port, and leaving the scope closes it again, so a connection
    // to that number is refused.
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = acceptor.local_endpoint().port();
  }
  // Accepts TCP but never answers the TLS handshake.
  asio::io_context context;
  // The system completes TCP connections for a listening socket even though accept is never called
  // here. The client therefore gets past TCP and then waits for a TLS answer that does not come.
  asio::ip::tcp::acceptor mute(context, {asio::ip::make_address("127.0.0.1"), 0});
  // A helper paired with another key.
  AudioLinkServer otherHelper(PairingKey::generate(), 0, 20s, 300ms);
  otherHelper.listen({"127.0.0.1"});

  {
    Device device(closedPort, key);
    const auto error = errorAs<AudioLinkClientError>(device.connect(5s));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), AudioLinkClientError::Code::connectionFailed);
    EXPECT_STREQ(error->what(), "Could not reach Mac sound: ECONNREFUSED");
  }
  {
    Device device(mute.local_endpoint().port(), key);
    const auto started = std::chrono::steady_clock::now();
    const auto error = errorAs<AudioLinkClientError>(device.connect(200ms));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Could not reach Mac sound: timed out");
    EXPECT_EQ(error->reason(), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  {
    Device device(otherHelper.portFor("127.0.0.1").value(), key);
    const auto error = errorAs<AudioLinkClientError>(device.connect(5s));
    ASSERT_TRUE(error);
    // The number in parentheses is the TLS error code, which can differ between library versions,
    // so the pattern takes any digits and pins down the rest of the text.
    EXPECT_TRUE(std::regex_match(
        error->what(), std::regex(R"(Could not reach Mac sound: secure connection refused \(\d+\); is this device still paired\?)")))
        << error->what();
    EXPECT_EQ(otherHelper.listenerCount(), 0);
  }
}

TEST(AudioLinkClientTest, SilentHelperIsGivenUpAfterTheSilenceTimeout) {
  const auto key = PairingKey::generate();
  auto helper = Peer::listen(key);
  // The helper sends nothing at all, not even answers to pings. With a ping every 50 ms and 250 ms
  // of silence allowed, several pings go out before the client gives up, and the check below asks
  // for two.
  Device device(helper->port(), key, deviceHello, 250ms, 50ms);
  ASSERT_EQ(device.connect(), nullptr);
  ASSERT_TRUE(device.inbox.waitForClose());
  const auto error = errorAs<AudioLinkClientError>(device.inbox.closeError());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), AudioLinkClientError::Code::silent);
  EXPECT_STREQ(error->what(), "The Mac stopped sending sound.");
  // It kept the link alive meanwhile: its hello, then pings.
  const auto frames = helper->inbox.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], AudioFrame(deviceHello));
  EXPECT_TRUE(frames[1].isPing() && frames[2].isPing());
  // The helper sees the close.
  EXPECT_TRUE(helper->inbox.waitForClose());
}

namespace ambrix {
struct AudioLinkClientTestAccess {
  // Looks at timer_ on the client's own queue, so the answer is not taken halfway through a step
  // that is running there.
  static bool ticking(AudioLinkClient& client) {
    return client.queue_.sync([&] { return client.timer_ != nullptr; });
  }
};
}  // namespace ambrix

// The helper's end may already be there when the client starts reading, and is then taken in
// the middle of setting the connection up: reported once, it leaves no keep-alive ticking for
// a connection that is gone.
TEST(AudioLinkClientTest, AHelperEndingTheConnectionAtOnceLeavesNoKeepAliveTicking) {
  const auto key = PairingKey::generate();
  // Whether the end arrives before or after the client starts reading is a matter of timing, so
  // the test runs many times to meet both orders.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto helper = Peer::listen(key, true);
    Device device(helper->port(), key);
    // The connect still succeeds, because the handshake was completed; the end is reported
    // separately through onDisconnect.
    ASSERT_EQ(device.connect(), nullptr);
    ASSERT_TRUE(device.inbox.waitForClose());
    EXPECT_EQ(device.inbox.closes(), 1);
    EXPECT_FALSE(AudioLinkClientTestAccess::ticking(device.client)) << "attempt " << attempt;
  }
}

TEST(AudioLinkClientTest, DisconnectIsNeverReportedAndEndsAPendingConnect) {
  const auto key = PairingKey::generate();
  asio::io_context context;
  asio::ip::tcp::acceptor mute(context, {asio::ip::make_address("127.0.0.1"), 0});
  Device device(mute.local_endpoint().port(), key);
  std::promise<std::exception_ptr> done;
  // Calls the client directly because Device::connect would block until the result, and the
  // disconnect has to come while the attempt is pending.
  device.client.connect(30s, [&done](std::exception_ptr error) { done.set_value(error); });
  // Lets the attempt get under way, so that disconnect() meets a pending connection.
  std::this_thread::sleep_for(50ms);
  device.client.disconnect();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
  const auto error = errorAs<AudioLinkClientError>(future.get());
  ASSERT_TRUE(error);
  // The pending callback must still get a result, or its caller would wait for good. onDisconnect
  // stays silent, as the count of zero shows.
  EXPECT_STREQ(error->what(), "The Mac sound connection closed.");
  EXPECT_EQ(device.inbox.closes(), 0);
}

TEST(AudioLinkClientTest, ConnectAsACoroutine) {
  // The clients' queues post the coroutine's resumptions into the loop, and a post may still be
  // waking the loop when the coroutine has already run: the loop is destroyed after them.
  MainLoop loop;
  const auto key = PairingKey::generate();
  AudioLinkServer server(key, 0, 20s, 300ms);
  server.listen({"127.0.0.1"});
  AudioLinkClient client("127.0.0.1", server.portFor("127.0.0.1").value(), key, deviceHello, 30s);
  AudioLinkClient stranger("127.0.0.1", server.portFor("127.0.0.1").value(), PairingKey::generate(),
                           deviceHello, 30s);
  bool connected = false;
  std::string failure;
  spawnDetached(loop.executor(), [&]() -> asio::awaitable<void> {
    co_await client.connect(5s, asio::use_awaitable);
    // True only if the coroutine was resumed on the loop, although the client finishes its work on
    // a queue of its own.
    connected = loop.isCurrent();
    try {
      co_await stranger.connect(5s, asio::use_awaitable);
    } catch (const AudioLinkClientError& error) {
      failure = error.what();
    }
  });
  // `failure` is set last in the coroutine, so waiting for it covers both connects. The coroutine
  // refers to this function's locals, which therefore have to stay in place while the loop runs
  // it.
  ASSERT_TRUE(loop.runUntil([&] { return !failure.empty(); }, patience));
  EXPECT_TRUE(connected);
  EXPECT_NE(failure.find("secure connection refused"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return server.listenerCount() == 1; }));
}

TEST(AudioLinkClientTest, ConnectTimeIsTheClientsOwnPastTheTcpConnection) {
  // A helper that accepts TCP and never answers TLS, and a client that allows longer than the
  // transport's time to reach it: its own limit decides.
  const auto key = PairingKey::generate();
  asio::io_context context;
  asio::ip::tcp::acceptor mute(context, {asio::ip::make_address("127.0.0.1"), 0});
  // The time to reach the helper is 150 ms and the connect below allows 700 ms. TCP succeeds at
  // once, so the shorter limit has been met and must not cut the handshake short.
  AudioLinkClient client("127.0.0.1", mute.local_endpoint().port(), key, deviceHello, 30s,
                         AudioLinkClient::Timing{.reachTimeout = 150ms});
  std::promise<std::exception_ptr> done;
  const auto started = std::chrono::steady_clock::now();
  client.connect(700ms, [&done](std::exception_ptr error) { done.set_value(error); });
  const auto error = errorAs<AudioLinkClientError>(done.get_future().get());
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Could not reach Mac sound: timed out");
  // Ending at the 150 ms limit would fall far below this bound; the 50 ms under the full 700 leave
  // room for differences in timing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 650ms);
}

TEST_F(AudioLinkServerTest, BothEndsMarkTheirTrafficAsInteractiveVoiceWithNoDelay) {
  start();
  Device device(port, key);
  ASSERT_EQ(device.connect(), nullptr);
  ASSERT_TRUE(eventually([&] { return server->listenerCount() == 1; }));
  // Both ends live in this process: the accepted socket has the server's port as its local port,
  // the client's socket has it as its remote port.
  const auto accepted = test::findConnectedSocket(port, 0);
  const auto outgoing = test::findConnectedSocket(0, port);
  ASSERT_TRUE(accepted && outgoing);
  for (int descriptor : {*accepted, *outgoing}) {
    const auto options = test::socketOptionsOf(descriptor);
    EXPECT_EQ(options.noDelay, 1);
    EXPECT_EQ(options.priority, 6);
    // The code point fills the upper six bits of the traffic class byte: EF is 46, and 46 << 2 =
    // 184 = 0xB8.
    EXPECT_EQ(options.trafficClass, 0xB8);  // DSCP EF
  }
}

// Nothing is being read, so only the send can find that the peer reset the connection.
TEST(AudioConnectionTest, ANetworkErrorWhileSendingClosesWithIt) {
  const auto key = PairingKey::generate();
  test::TlsTestServer peer(test::TlsPeerOptions::forKey(key));
  SerialQueue queue("TestDevice");
  auto connection = Connection::create("127.0.0.1", peer.port(), linkParameters(key));
  auto audio = std::make_shared<AudioConnection>(connection);
  std::promise<std::exception_ptr> closed;
  std::promise<void> ready;
  audio->onClose = [&](std::exception_ptr error) { closed.set_value(error); };
  // startReceiving() is not called in this test. The handler passes a failed state on to the audio
  // connection, so an error the transport reports that way also ends in onClose.
  connection->setStateHandler([&](Connection::State state, std::error_code error) {
    if (state == Connection::State::ready) ready.set_value();
    if (state == Connection::State::failed) audio->close(std::make_exception_ptr(NetworkError(error)));
  });
  queue.sync([&] { connection->start(queue); });
  ready.get_future().wait();
  ASSERT_TRUE(peer.waitForHandshake());
  queue.sync([&] { audio->send(AudioFrame::ping()); });
  std::this_thread::sleep_for(50ms);
  // Closing a socket that still holds unread data makes TCP send a reset where it would otherwise
  // end in order. The pause above lets the ping arrive and stay unread.
  peer.closeConnection();  // with our ping unread: a reset
  auto future = closed.get_future();
  // A send after the reset may still be accepted locally, with the error showing only on a later
  // one, so the test keeps sending, about 2 s at most, until the close is reported.
  for (int i = 0; i < 100 && future.wait_for(20ms) != std::future_status::ready; ++i) {
    queue.sync([&] { audio->send(AudioFrame::ping()); });
  }
  ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
  const auto error = errorAs<NetworkError>(future.get());
  ASSERT_TRUE(error);
  // Which of the two comes depends on whether the write meets the reset itself or a connection
  // already shut down by it.
  EXPECT_TRUE(error->code().value() == ECONNRESET || error->code().value() == EPIPE)
      << error->code().message();
  EXPECT_TRUE(queue.sync([&] { return audio->closed(); }));
  // Both references are dropped on the queue the connection runs on, so its teardown does not run
  // beside a handler there.
  queue.sync([&] {
    audio.reset();
    connection.reset();
  });
}

TEST(AudioConnectionTest, ClosesOnceAndDeliversNothingAfterClosing) {
  const auto key = PairingKey::generate();
  auto helper = Peer::listen(key);
  SerialQueue queue("TestDevice");
  auto connection = Connection::create("127.0.0.1", helper->port(), linkParameters(key));
  auto audio = std::make_shared<AudioConnection>(connection);
  std::atomic<int> frames{0}, closes{0};
  std::promise<void> ready;
  connection->setStateHandler([&](Connection::State state, std::error_code) {
    if (state == Connection::State::ready) ready.set_value();
  });
  // Closes twice from inside the delivery of a frame: closing must work while the receiver is in
  // the middle of its own loop, and the second call must do nothing.
  audio->onFrame = [&](const AudioFrame&) {
    ++frames;
    audio->close();
    audio->close();
  };
  audio->onClose = [&](std::exception_ptr) { ++closes; };
  connection->start(queue);
  ready.get_future().wait();
  ASSERT_TRUE(helper->waitForDevice());
  queue.sync([&] { audio->startReceiving(); });
  // Two pings go out as one block, so the second is likely to be in the receiver's hands already
  // when the first one closes the connection. It must still not be delivered.
  auto two = AudioWire::encode(AudioFrame::ping());
  const auto second = two;
  two.insert(two.end(), second.begin(), second.end());
  helper->sendBytes(two);
  ASSERT_TRUE(helper->inbox.waitForClose());
  queue.sync([&] {
    audio->close();
    audio->send(AudioFrame::ping());  // nothing happens once closed
  });
  // One frame although two were sent, and one close report although close() was called three
  // times.
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(queue.sync([&] { return audio->closed() && audio->unsentBytes() == 0; }));
  // The callbacks refer to this function's locals, so the audio connection is released on its
  // queue before those go out of scope.
  queue.sync([&] { audio.reset(); });
}
