/*
 * Runs encrypted connections and listeners over loopback and checks what both ends report. Small
 * fixtures start a listener or a client on a serial queue of its own, and state handlers on that
 * queue append to a mutex-guarded log that the test thread waits on. Peers built on OpenSSL, raw
 * TCP sockets and kernel-level tricks stand at the other end to provoke timeouts, refusals and
 * shedding. Handlers are set before start so that no early state is lost, and objects are released
 * on their own queue because the handlers point back into the fixture or the test.
 */
#include "link/transport/Connection.hpp"
#include "link/transport/DescriptorLimit.hpp"
#include "link/transport/LinkParameters.hpp"
#include "link/transport/Listener.hpp"
#include "link/transport/NetworkError.hpp"
#include "link/concurrency/Duration.hpp"
#include "link/concurrency/SerialQueue.hpp"
#include "tests/support/SocketProbe.hpp"
#include "tests/support/ReceiveNow.hpp"
#include "tests/support/TlsTestPeer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace ambrix;
using namespace ambrix::test;
using namespace std::chrono_literals;

namespace {

// What a connection or listener reported, to be waited for from the test thread.
template <class State>
class StateLog {
 public:
  // Called from the reporting object's queue while the test thread reads. Entries are appended and
  // stay, so the log is a history in order of arrival, repeats included.
  void add(State state, std::error_code error) {
    std::lock_guard lock(mutex_);
    states_.emplace_back(state, error);
    changed_.notify_all();
  }
  // Asks whether the state was ever reported, not whether it is the current one: after ready and
  // then failed, waiting for ready still returns true at once. The predicate is checked before
  // sleeping, so a report that came early is not missed. Returns false on timeout.
  bool waitFor(State state, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return find(state) != nullptr; });
  }
  bool saw(State state) {
    std::lock_guard lock(mutex_);
    return find(state) != nullptr;
  }
  // An empty error means either that the state came without one or that it has not been reported,
  // so wait for the state before relying on this.
  std::error_code errorOf(State state) {
    std::lock_guard lock(mutex_);
    const auto* entry = find(state);
    return entry ? entry->second : std::error_code();
  }
  std::vector<State> states() {
    std::lock_guard lock(mutex_);
    std::vector<State> result;
    for (const auto& entry : states_) result.push_back(entry.first);
    return result;
  }

 private:
  // The caller must hold mutex_, and must finish with the pointer before letting go: a later add
  // may reallocate the vector under it. With repeated states the first entry is the one found.
  const std::pair<State, std::error_code>* find(State state) const {
    for (const auto& entry : states_) {
      if (entry.first == state) return &entry;
    }
    return nullptr;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<State, std::error_code>> states_;
};

using ConnectionLog = StateLog<Connection::State>;
using ListenerLog = StateLog<Listener::State>;
using State = Connection::State;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A listener on 127.0.0.1 with an ephemeral port that starts every accepted connection.
class TestServer {
 public:
  explicit TestServer(const PairingKey& key, Duration handshakeTimeout = 10s,
                      void (*adjust)(LinkParameters&) = nullptr) {
    auto parameters = linkParameters(key);
    parameters.requiredLocalHost = "127.0.0.1";
    parameters.handshakeTimeout = handshakeTimeout;
    // Runs after the fixture's own settings, so a test can override any of them, and before
    // create, which receives the result.
    if (adjust) adjust(parameters);
    listener = Listener::create(parameters);
    listener->setStateHandler([this](Listener::State state, std::error_code error) {
      listenerLog.add(state, error);
    });
    listener->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
      // Held until the entry is stored, so a waiting test sees a connection only together with its
      // log and after start was called.
      std::lock_guard lock(mutex);
      // Shared between the handler and the accepted entry, so a state reported late still has a
      // log to write to after the entry is cleared.
      auto log = std::make_shared<ConnectionLog>();
      // Set before start, or the first states could pass unrecorded.
      connection->setStateHandler([log](State state, std::error_code error) { log->add(state, error); });
      connection->start(queue);
      accepted.push_back({connection, log});
      changed.notify_all();
    });
    listener->start(queue);
  }
  ~TestServer() {
    // Releasing on the queue keeps the release from overlapping a handler that runs there and uses
    // this fixture's members.
    queue.sync([this] {
      listener.reset();
      accepted.clear();
    });
    // An empty block behind whatever the release itself queued: once it has run, that work is done
    // and the members can go.
    queue.sync([] {});
  }

  // Zero stands for "no port", as before binding or after cancel, since a bound listener has a
  // real number.
  std::uint16_t port() const { return listener->port().value_or(0); }

  struct Accepted {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<ConnectionLog> log;
  };
  // Index counts connections in order of acceptance, from zero: index 2 waits until three have
  // come. Entries stay in place after their connection fails or is shed, so an index keeps its
  // meaning through a test. On timeout the test is marked failed and both pointers are null.
  Accepted waitForConnection(std::size_t index = 0) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 5s, [&] { return accepted.size() > index; })) {
      ADD_FAILURE() << "no connection accepted";
      return {};
    }
    return accepted[index];
  }

  // Declared first and so destroyed last, after everything that runs on it.
  SerialQueue queue{"TestServer"};
  std::shared_ptr<Listener> listener;
  ListenerLog listenerLog;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Accepted> accepted;
};

// One outgoing connection that starts on construction, with its log. Tests reach into the members
// directly.
struct TestClient {
  TestClient(const PairingKey& key, std::uint16_t port,
             Duration connectTimeout = 10s, std::string host = "127.0.0.1") {
    auto parameters = linkParameters(key);
    parameters.connectTimeout = connectTimeout;
    connection = Connection::create(std::move(host), port, parameters);
    // The handler holds a bare pointer to this client, which is why the destructor releases the
    // connection on the queue before the log goes away.
    connection->setStateHandler([this](State state, std::error_code error) { log.add(state, error); });
    connection->start(queue);
  }
  ~TestClient() {
    queue.sync([this] { connection.reset(); });
  }
  SerialQueue queue{"TestClient"};
  ConnectionLog log;
  std::shared_ptr<Connection> connection;
};

// A TCP port that accepts connections (through the kernel's backlog) and never answers.
class SilentTcpServer {
 public:
  SilentTcpServer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so bind picks a free one and getsockname writes it back into the
    // same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 4);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    // The kernel reports the port in network byte order; the tests want it as a plain number.
    port_ = ntohs(address.sin_port);
  }
  ~SilentTcpServer() { ::close(socket_); }
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP port whose backlog is full, so that the kernel leaves new connections' SYNs unanswered.
class UnansweredTcpServer {
 public:
  // Linux lets a backlog of 0 hold one finished connection. The first filler takes that place and
  // the second makes sure that it is full, so a later SYN gets neither an answer nor a refusal.
  UnansweredTcpServer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 0);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    for (auto& filler : fillers_) {
      // Non-blocking, because a connect that meets the full backlog would otherwise hold up the
      // constructor.
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // The fillers connect in the background; this gives the kernel time to queue them before a
    // test tries the port.
    std::this_thread::sleep_for(50ms);
  }
  ~UnansweredTcpServer() {
    // The fillers stay open for the object's whole life, since they are what keeps the backlog
    // occupied.
    for (int filler : fillers_) ::close(filler);
    ::close(socket_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  int fillers_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

// A plain TCP connection to 127.0.0.1:port from another loopback address, that says nothing.
class TcpFrom {
 public:
  TcpFrom(const char* source, std::uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ADD_FAILURE() << "could not connect from " << source;
    }
  }
  ~TcpFrom() { ::close(socket_); }
  // The destructor closes the descriptor, so a copy would close it twice.
  TcpFrom(const TcpFrom&) = delete;
  TcpFrom& operator=(const TcpFrom&) = delete;

 private:
  int socket_ = -1;
};

// A port with nothing listening on it.
std::uint16_t closedPort() {
  // The kernel hands out a free port, and the server closes it on return, after the number was
  // copied. A connect to it is then refused at once instead of timing out.
  SilentTcpServer server;
  return server.port();
}

// Built on first use and kept, so both ends of a test share one key and the reference stays valid.
const PairingKey& keyA() {
  static const PairingKey key = keyWithIdentity(IdentityShape::raw);
  return key;
}

// A fixed pattern, so separate calls give equal keys that differ from keyA.
PairingKey otherKey() {
  PairingKey::Bytes bytes{};
  bytes.fill(0x5A);
  return *PairingKey::fromBytes(bytes);
}

}  // namespace

TEST(Transport, LinkParametersCarryTheKeysSecretsAndTheFixedSettings) {
  const auto parameters = linkParameters(keyA());
  EXPECT_EQ(parameters.preSharedKey, preSharedKey(keyA()));
  EXPECT_EQ(parameters.pskIdentity, pskIdentity(keyA()));
}

TEST(Transport, SameKeyConnectsAndCarriesBytesBothWaysInOrder) {
  TestServer server(keyA());
  ASSERT_TRUE(server.listenerLog.waitFor(Listener::State::ready));
  ASSERT_NE(server.port(), 0);
  TestClient client(keyA(), server.port());
  ASSERT_TRUE(client.log.waitFor(State::ready));
  auto accepted = server.waitForConnection();
  ASSERT_TRUE(accepted.log->waitFor(State::ready));
  // Compares the whole history, so an extra, repeated or misordered state fails here too.
  EXPECT_EQ(client.log.states(), (std::vector<State>{State::preparing, State::ready}));

  EXPECT_EQ(client.connection->remoteEndpoint(), "127.0.0.1:" + std::to_string(server.port()));
  // The client's own port is ephemeral, so only the start is compared: rfind with position 0
  // matches nowhere but at the front.
  EXPECT_EQ(accepted.connection->remoteEndpoint().rfind("127.0.0.1:", 0), 0u);

  // Several sends, one of them larger than a TLS record, arrive whole and in order.
  std::vector<std::uint8_t> large(100000);
  // The cast wraps at 256, for example index 37 gives 259 and is stored as 3, so neighbouring
  // bytes differ and a lost or swapped byte shows.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  client.connection->send(bytesOf("first"));
  client.connection->send(large);
  client.connection->send(bytesOf("last"));
  // The stream keeps no message boundaries; the lengths asked for, 5, 100000 and 4, cut it back
  // into the three sends.
  EXPECT_EQ(receiveNow(*accepted.connection, 5).bytes, bytesOf("first"));
  EXPECT_EQ(receiveNow(*accepted.connection, large.size()).bytes, large);
  EXPECT_EQ(receiveNow(*accepted.connection, 4).bytes, bytesOf("last"));

  std::promise<std::error_code> sent;
  // The callback writes to a local promise by reference, so the wait on the next line must come
  // before the scope ends.
  accepted.connection->send(bytesOf("pong"), [&](std::error_code error) { sent.set_value(error); });
  EXPECT_FALSE(sent.get_future().get());
  auto reply = receiveNow(*client.connection, 4);
  EXPECT_EQ(reply.bytes, bytesOf("pong"));
  // The stream is still open after the reply, so the end must not be reported with it.
  EXPECT_FALSE(reply.isComplete);
  EXPECT_FALSE(reply.error);
}

TEST(Transport, AnotherKeyNeverBecomesReadyOnEitherSide) {
  TestServer server(keyA());
  TestClient client(otherKey(), server.port());
  ASSERT_TRUE(client.log.waitFor(State::failed));
  // The kind of error matters: a refused or dropped socket would also fail the connection, but
  // would say nothing about the key.
  EXPECT_TRUE(isTlsError(client.log.errorOf(State::failed))) << client.log.errorOf(State::failed).message();
  auto accepted = server.waitForConnection();
  ASSERT_TRUE(accepted.log->waitFor(State::failed));
  EXPECT_FALSE(client.log.saw(State::ready));
  EXPECT_FALSE(accepted.log->saw(State::ready));
}

// Any standard TLS 1.2 PSK implementation holding the same key interoperates, whatever shape
// the key's identity has.
TEST(Transport, InteroperatesWithPlainOpenSslPeersForEveryIdentityShape) {
  // Each shape is tried in both roles: first an OpenSSL client against this listener, then this
  // client against an OpenSSL server.
  for (auto shape : {IdentityShape::raw, IdentityShape::rawStartingWithZero, IdentityShape::hex}) {
    SCOPED_TRACE(static_cast<int>(shape));
    const PairingKey key = keyWithIdentity(shape);
    const auto identity = pskIdentity(key);
    {
      TestServer server(key);
      TlsTestClient peer(server.port(), TlsPeerOptions::forKey(key));
      ASSERT_TRUE(peer.handshakeSucceeded());
      EXPECT_EQ(peer.version(), "TLSv1.2");
      EXPECT_EQ(peer.cipher(), "ECDHE-PSK-CHACHA20-POLY1305");
      auto accepted = server.waitForConnection();
      ASSERT_TRUE(accepted.log->waitFor(State::ready));
      ASSERT_TRUE(peer.write("hello"));
      EXPECT_EQ(receiveNow(*accepted.connection, 5).bytes, bytesOf("hello"));
    }
    {
      TlsTestServer peer(TlsPeerOptions::forKey(key));
      TestClient client(key, peer.port());
      ASSERT_TRUE(peer.waitForHandshake());
      ASSERT_TRUE(client.log.waitFor(State::ready));
      // OpenSSL hands identities over as C strings: a raw identity that starts with zero goes
      // out empty.
      const std::string expected = shape == IdentityShape::rawStartingWithZero
                                       ? std::string()
                                       : std::string(identity.begin(), identity.end());
      EXPECT_EQ(peer.receivedIdentity(), expected);
      client.connection->send(bytesOf("ping"));
      EXPECT_EQ(peer.readExactly(4, 5s), bytesOf("ping"));
    }
  }
}

TEST(Transport, ListenerRefusesAnIdentityOfAnotherKeyEvenWithTheRightSecret) {
  TestServer server(keyA());
  auto options = TlsPeerOptions::forKey(keyA());
  // The secret stays that of keyA, so a refusal can come from the identity alone.
  options.identity = pskIdentity(otherKey());
  TlsTestClient peer(server.port(), options);
  EXPECT_FALSE(peer.handshakeSucceeded());
}

TEST(Transport, RefusesOtherSuitesAndVersions) {
  struct Case {
    const char* name;
    std::string ciphers;
    int minVersion, maxVersion;
  };
  // Minimum and maximum are equal in each case, so the peer cannot fall back to a version that
  // would be accepted. The key is right throughout, which leaves the suite or version as the
  // reason for refusal. Security level 0 is there because OpenSSL 3 does not offer TLS 1.1 at its
  // higher levels.
  const Case cases[] = {
      {"PSK without ECDHE", "PSK-CHACHA20-POLY1305", 0x0303, 0x0303},
      {"ECDHE-PSK with AES-CBC", "ECDHE-PSK-AES128-CBC-SHA256", 0x0303, 0x0303},
      {"TLS 1.1", "ALL:@SECLEVEL=0", 0x0302, 0x0302},
      {"TLS 1.3", "ECDHE-PSK-CHACHA20-POLY1305", 0x0304, 0x0304},
  };
  TestServer server(keyA());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = TlsPeerOptions::forKey(keyA());
    options.cipherList = c.ciphers;
    options.minVersion = c.minVersion;
    options.maxVersion = c.maxVersion;
    TlsTestClient peer(server.port(), options);
    EXPECT_FALSE(peer.handshakeSucceeded());
  }
}

TEST(Transport, NeverResumesASession) {
  TestServer server(keyA());
  TlsTestClient first(server.port(), TlsPeerOptions::forKey(keyA()));
  ASSERT_TRUE(first.handshakeSucceeded());
  // The test owns this session from here on and frees it at the end, after the second client has
  // used it.
  SSL_SESSION* session = first.takeSession();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(SSL_SESSION_has_ticket(session));

  auto options = TlsPeerOptions::forKey(keyA());
  // Offering the old session must not break the connection: the listener answers with a full
  // handshake instead of resuming.
  options.resumeSession = session;
  TlsTestClient second(server.port(), options);
  EXPECT_TRUE(second.handshakeSucceeded());
  EXPECT_FALSE(second.sessionReused());
  SSL_SESSION_free(session);
}

TEST(Transport, HandshakesThatNeverFinishAreGivenUpAfterTheHandshakeTimeout) {
  // A peer that connects and says nothing, and one that stops inside its ClientHello.
  TestServer server(keyA(), 150ms);
  RawTcpClient silent(server.port());
  RawTcpClient partial(server.port());
  // The header of a handshake record announcing 0x00C8, or 200, bytes, followed by just the first
  // of them, the ClientHello type. The listener is left waiting for 199 more.
  ASSERT_TRUE(partial.write(std::vector<std::uint8_t>{0x16, 0x03, 0x01, 0x00, 0xC8, 0x01}));
  // Both peers must end alike, so it does not matter which one was accepted first.
  for (std::size_t i = 0; i < 2; ++i) {
    auto accepted = server.waitForConnection(i);
    ASSERT_TRUE(accepted.log->waitFor(State::failed));
    EXPECT_EQ(accepted.log->errorOf(State::failed), std::errc::timed_out);
    EXPECT_FALSE(accepted.log->saw(State::ready));
  }
  // Reporting the failure is not enough: the socket must be closed too, or silent peers would keep
  // descriptors in use.
  EXPECT_TRUE(silent.waitForClose(5s));
  EXPECT_TRUE(partial.waitForClose(5s));

  // The listener carries on.
  TlsTestClient peer(server.port(), TlsPeerOptions::forKey(keyA()));
  EXPECT_TRUE(peer.handshakeSucceeded());
}

TEST(Transport, OutgoingConnectionFailsWhenRefusedOrWhenTheServerNeverAnswers) {
  {
    TestClient client(keyA(), closedPort());
    ASSERT_TRUE(client.log.waitFor(State::failed));
    EXPECT_EQ(client.log.errorOf(State::failed), asio::error::connection_refused);
  }
  {
    UnansweredTcpServer unanswered;
    // 150 ms is well below the kernel's own first SYN retry of about a second, so the timeout seen
    // here is the connection's and not the system's.
    TestClient client(keyA(), unanswered.port(), 150ms);
    ASSERT_TRUE(client.log.waitFor(State::failed));
    EXPECT_EQ(client.log.errorOf(State::failed), std::errc::timed_out);
  }
  {
    // The top-level name "invalid" is reserved and does not resolve. The error is not compared,
    // because it depends on the resolver.
    TestClient client(keyA(), 5960, 10s, "no-such-host.invalid");
    ASSERT_TRUE(client.log.waitFor(State::failed));
    EXPECT_FALSE(client.log.saw(State::ready));
  }
}

// Reaching the peer is the transport's to time; the TLS handshake after it is the caller's,
// which may allow longer.
TEST(Transport, TheConnectTimeoutEndsWithTheTcpConnectionAndLeavesTheHandshakeToTheCaller) {
  SilentTcpServer silent;  // accepts TCP through its backlog, never answers the handshake
  TestClient client(keyA(), silent.port(), 150ms);
  // Four times the connect timeout, so a timer still running after TCP connected would have fired
  // by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(client.connection->state(), State::preparing);
  EXPECT_FALSE(client.log.saw(State::failed)) << client.log.errorOf(State::failed).message();
  client.connection->cancel();
  EXPECT_TRUE(client.log.waitFor(State::cancelled));
}

// Connections that never finish a handshake are capped, per source address and in all; the
// oldest goes first, and the listener keeps serving real peers.
TEST(Transport, PendingHandshakesAreCappedPerAddressAndInAllOldestFirst) {
  // The lambda captures nothing, which lets it convert to the plain function pointer that
  // TestServer takes.
  TestServer server(keyA(), 10s, [](LinkParameters& parameters) {
    parameters.maxPendingHandshakes = 3;
    parameters.maxPendingHandshakesPerAddress = 2;
  });
  RawTcpClient first(server.port());
  // Each connection is awaited before the next one starts, so that indices 0, 1 and 2 match first,
  // second and third.
  ASSERT_TRUE(server.waitForConnection(0).connection);
  RawTcpClient second(server.port());
  ASSERT_TRUE(server.waitForConnection(1).connection);
  // A third from the same address sheds the first.
  RawTcpClient third(server.port());
  ASSERT_TRUE(server.waitForConnection(2).connection);
  auto shed = server.waitForConnection(0);
  ASSERT_TRUE(shed.log->waitFor(State::failed));
  EXPECT_EQ(shed.log->errorOf(State::failed), std::errc::connection_aborted);
  EXPECT_TRUE(first.waitForClose(5s));
  // The cap of two per address leaves the second and third pending, so the second must survive for
  // now.
  EXPECT_FALSE(server.waitForConnection(1).log->saw(State::failed));

  // A newcomer that does handshake sheds the oldest of its address (the second) on the way in
  // and gets through; once ready it no longer counts.
  TlsTestClient peer(server.port(), TlsPeerOptions::forKey(keyA()));
  EXPECT_TRUE(peer.handshakeSucceeded());
  EXPECT_TRUE(second.waitForClose(5s));
  auto accepted = server.waitForConnection(3);
  ASSERT_TRUE(accepted.log->waitFor(State::ready));
  ASSERT_TRUE(peer.write("still here"));
  EXPECT_EQ(receiveNow(*accepted.connection, 10).bytes, bytesOf("still here"));

  // Pending now: the third. Two more from other addresses fill the overall cap of three; the
  // next one sheds the oldest of all, the third.
  TcpFrom fromTwo("127.0.0.2", server.port());
  TcpFrom fromThree("127.0.0.3", server.port());
  ASSERT_TRUE(server.waitForConnection(5).connection);
  EXPECT_FALSE(server.waitForConnection(2).log->saw(State::failed));
  // The fourth pending connection. No address has more than one, so it is the overall cap that
  // sheds the oldest, index 2, while 4 and 5 stay.
  TcpFrom fromFour("127.0.0.4", server.port());
  EXPECT_TRUE(third.waitForClose(5s));
  EXPECT_TRUE(server.waitForConnection(2).log->waitFor(State::failed));
  EXPECT_FALSE(server.waitForConnection(4).log->saw(State::failed));
  EXPECT_FALSE(server.waitForConnection(5).log->saw(State::failed));
}

TEST(Transport, BothEndsSetNoDelayAndCarryBestEffortTrafficUnmarked) {
  TestServer server(keyA());
  TestClient client(keyA(), server.port());
  ASSERT_TRUE(client.log.waitFor(State::ready));
  ASSERT_TRUE(server.waitForConnection().log->waitFor(State::ready));
  // Both ends live in this process, and a port of 0 matches any. The client's socket has the
  // server's port as its remote one, the accepted socket has it as its local one.
  const auto outgoing = findConnectedSocket(0, server.port());
  const auto accepted = findConnectedSocket(server.port(), 0);
  ASSERT_TRUE(outgoing && accepted);
  for (int descriptor : {*outgoing, *accepted}) {
    const auto options = socketOptionsOf(descriptor);
    EXPECT_EQ(options.noDelay, 1);
    EXPECT_EQ(options.priority, 0);
    EXPECT_EQ(options.trafficClass, 0);
  }
  // Marked later, at once.
  client.connection->setServiceClass(ServiceClass::interactiveVoice);
  // Runs after whatever was queued before it on the client's queue, so the new marking is in place
  // when the socket is read.
  client.queue.sync([] {});
  EXPECT_EQ(socketOptionsOf(*outgoing).priority, 6);
  // The upper six bits hold the DSCP: 0xB8 shifted right by two is 46, expedited forwarding, the
  // usual class for voice.
  EXPECT_EQ(socketOptionsOf(*outgoing).trafficClass, 0xB8);
}

TEST(Transport, RaiseDescriptorLimitLiftsTheSoftLimitToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 128) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  // Copied so that the hard limit stays as it was: an unprivileged process could not raise it
  // again. The limits apply to the whole process, hence the restore at the end.
  rlimit lowered = original;
  lowered.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const std::uint64_t raised = raiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, raised);
  EXPECT_EQ(now.rlim_max, original.rlim_max) << "the hard limit stays";
  // An unlimited hard limit gives the kernel's ceiling instead.
  if (original.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raised, original.rlim_max);
  }
  // Still shows that the limit rose from the lowered 100 when the hard limit is unlimited and the
  // exact comparison is skipped.
  EXPECT_GT(raised, 100u);
  EXPECT_EQ(raiseDescriptorLimit(), raised) << "a second call changes nothing";
  ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST(Transport, ReceiveReportsTheEndOfStreamWithWhatCameBeforeIt) {
  // close_notify, then a plain TCP close without one: both read as the end of the stream.
  for (bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify);
    auto options = TlsPeerOptions::forKey(keyA());
    // Held by pointer so that the test can destroy the server halfway, which is how the close
    // without close_notify is made.
    auto peer = std::make_unique<TlsTestServer>(options);
    TestClient client(keyA(), peer->port());
    ASSERT_TRUE(peer->waitForHandshake());
    ASSERT_TRUE(client.log.waitFor(State::ready));
    ASSERT_TRUE(peer->write("abc"));
    if (closeNotify) {
      peer->closeConnection();
    } else {
      peer.reset();
    }
    // Asks for 10 bytes when 3 were sent: the end of the stream must complete the receive with
    // those 3 instead of leaving it waiting or dropping them.
    auto partial = receiveNow(*client.connection, 10);
    EXPECT_EQ(partial.bytes, bytesOf("abc"));
    EXPECT_TRUE(partial.isComplete);
    EXPECT_FALSE(partial.error);
    // With nothing left, the end is told by absent bytes and the complete flag, still without an
    // error.
    auto after = receiveNow(*client.connection, 4);
    EXPECT_FALSE(after.bytes.has_value());
    EXPECT_TRUE(after.isComplete);
    EXPECT_FALSE(after.error);
    EXPECT_FALSE(client.log.saw(State::failed));
  }
}

TEST(Transport, CancelReportsCancelledAndDropsUnfinishedReceives) {
  TestServer server(keyA());
  TestClient client(keyA(), server.port());
  ASSERT_TRUE(client.log.waitFor(State::ready));
  auto accepted = server.waitForConnection();
  ASSERT_TRUE(accepted.log->waitFor(State::ready));

  std::atomic<bool> completed{false};
  // Both calls run in one block on the queue, so no other work there can come between the receive
  // and the cancel.
  client.queue.sync([&] {
    client.connection->receive(4, [&](auto, bool, std::error_code) { completed = true; });
    client.connection->cancel();
  });
  ASSERT_TRUE(client.log.waitFor(State::cancelled));
  // Lets a completion that was already queued run before the check. It also keeps such a callback
  // from touching the local flag after the test returns.
  client.queue.sync([] {});
  EXPECT_FALSE(completed);
  EXPECT_EQ(client.connection->state(), State::cancelled);

  // The peer sees the stream end.
  auto end = receiveNow(*accepted.connection, 4);
  // Either form is accepted, since the cancelled side may appear to its peer as a clean end or as
  // a broken stream.
  EXPECT_TRUE(end.isComplete || end.error);
}

TEST(Transport, CancelAfterFailureStillReportsCancelled) {
  TestClient client(keyA(), closedPort());
  ASSERT_TRUE(client.log.waitFor(State::failed));
  client.connection->cancel();
  ASSERT_TRUE(client.log.waitFor(State::cancelled));
  // Cancelled must come after the failure, as the last state, not in place of it.
  EXPECT_EQ(client.log.states().back(), State::cancelled);
}

TEST(Transport, ListenerFailsOnABusyPortAndRejectsBadAddressText) {
  TestServer first(keyA());
  ASSERT_TRUE(first.listenerLog.waitFor(Listener::State::ready));

  auto parameters = linkParameters(keyA());
  parameters.requiredLocalHost = "127.0.0.1";
  parameters.requiredLocalPort = first.port();
  // Address reuse is allowed on purpose: even so, a port with a live listener must count as busy.
  parameters.allowLocalEndpointReuse = true;
  ListenerLog log;
  SerialQueue queue("TestListener");
  auto second = Listener::create(parameters);
  second->setStateHandler([&](Listener::State state, std::error_code error) { log.add(state, error); });
  second->start(queue);
  ASSERT_TRUE(log.waitFor(Listener::State::failed));
  EXPECT_EQ(log.errorOf(Listener::State::failed), asio::error::address_in_use);
  EXPECT_FALSE(second->port().has_value());
  // The handler refers to the local log, so the listener is released on its queue while both still
  // exist.
  queue.sync([&] { second.reset(); });

  // Bad address text is reported by a throw from create, before there is a listener that could
  // report a state.
  parameters.requiredLocalHost = "not an address";
  EXPECT_THROW(Listener::create(parameters), NetworkError);
}

TEST(Transport, ListenerCancelStopsAccepting) {
  TestServer server(keyA());
  // Read before the cancel, after which the listener no longer reports a port.
  const auto port = server.port();
  server.listener->cancel();
  ASSERT_TRUE(server.listenerLog.waitFor(Listener::State::cancelled));
  EXPECT_FALSE(server.listener->port().has_value());
  TestClient client(keyA(), port);
  ASSERT_TRUE(client.log.waitFor(State::failed));
  EXPECT_EQ(client.log.errorOf(State::failed), asio::error::connection_refused);
}

// The openssl command-line client, a third implementation, given the key in hex and a
// printable identity.
TEST(Transport, OpensslCommandLineClientConnects) {
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  // The hex shape gives a printable identity that can stand in a shell command without quoting.
  const PairingKey key = keyWithIdentity(IdentityShape::hex);
  const auto identity = pskIdentity(key);
  const auto psk = preSharedKey(key);
  TestServer server(key);
  // The quiet option also keeps s_client running after echo closes its input, so the connection
  // lasts until this side ends it. The timeout command bounds the run if that does not happen.
  const std::string command =
      "echo hello-from-cli | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
      std::to_string(server.port()) + " -tls1_2 -cipher ECDHE-PSK-CHACHA20-POLY1305 -psk " +
      hexText(psk) + " -psk_identity " + std::string(identity.begin(), identity.end()) +
      " > /dev/null 2>&1";
  // system blocks until the client exits, and the client waits for this test, so it needs a thread
  // of its own. The thread refers to the local command, which must live until the join.
  std::thread cli([&] { std::system(command.c_str()); });
  auto accepted = server.waitForConnection();
  ASSERT_TRUE(accepted.log->waitFor(State::ready, 10s));
  // 14 characters and the newline that echo adds make 15.
  EXPECT_EQ(receiveNow(*accepted.connection, 15).bytes, bytesOf("hello-from-cli\n"));
  // Ends the stream so that the command-line client exits; joining before this would wait for its
  // timeout.
  accepted.connection->cancel();
  cli.join();
}

TEST(Transport, AnAcceptedConnectionMayRunOnAnotherQueueThanItsListener) {
  auto parameters = linkParameters(keyA());
  parameters.requiredLocalHost = "127.0.0.1";
  ConnectionLog log;
  std::promise<std::shared_ptr<Connection>> accepted;
  SerialQueue listenerQueue("TestListener");
  SerialQueue connectionQueue("TestConnection");
  auto listener = Listener::create(parameters);
  listener->setNewConnectionHandler([&](std::shared_ptr<Connection> connection) {
    connection->setStateHandler([&](State state, std::error_code error) {
      // The handler is set on the listener's queue but must be called on the one given to start.
      EXPECT_TRUE(connectionQueue.isCurrent());
      log.add(state, error);
    });
    connection->start(connectionQueue);
    accepted.set_value(connection);
  });
  listener->start(listenerQueue);
  // Needs the port to be known as soon as start returns; there is no wait for the ready state
  // here.
  TlsTestClient peer(*listener->port(), TlsPeerOptions::forKey(keyA()));
  ASSERT_TRUE(peer.handshakeSucceeded());
  auto connection = accepted.get_future().get();
  ASSERT_TRUE(log.waitFor(State::ready));
  ASSERT_TRUE(peer.write("moved"));
  EXPECT_EQ(receiveNow(*connection, 5).bytes, bytesOf("moved"));
  // Each object is released on the queue it runs on, while the log and the queues its handlers
  // refer to still exist.
  connectionQueue.sync([&] { connection.reset(); });
  listenerQueue.sync([&] { listener.reset(); });
}
