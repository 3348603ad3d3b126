/*
 * Starts a real ControlServer on a Unix socket in a temporary folder and talks to it from the
 * test's thread, through ControlClient for ordinary requests and through RawPeer where a test
 * sends odd bytes or has to see each message in turn. The server belongs to the fixture's loop
 * thread: it is started, told of changes and stopped inside loop_.sync, and its handlers use the
 * fixture's fields. Once the server runs, tests therefore touch those fields only inside sync as
 * well.
 */
#include "AmbrixHelper/app/ControlServer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AmbrixHelper/app/ControlClient.hpp"
#include "AmbrixHelper/interface/control/PeerCheck.hpp"
#include "link/concurrency/SerialQueue.hpp"

namespace ambrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::Message;

// Keeps the lines logged so that a test can look for text that must not be among them. The lock
// lets the server log from another thread than the one that reads.
class RecordingLog : public SystemLog {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    // Copied, since the view need not outlive the call.
    lines_.emplace_back(line);
  }
  // Hands out a copy made under the lock, so the caller can walk through it while more lines come
  // in.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A raw connection that can send any bytes and read frames back.
class RawPeer {
 public:
  // A failed connect is only noted, for the test to check with connected(): gtest's ASSERT macros
  // return from a void function and cannot be used in a constructor.
  explicit RawPeer(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the last byte held back, so the path always ends in a zero; it has
    // to fit in what is left.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  // With MSG_NOSIGNAL, sending to a connection the server has closed fails the assertion instead
  // of ending the test process with SIGPIPE. The assertion leaves this method only, not the test
  // that called it.
  void sendBytes(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  void sendFrame(const Message& message) {
    auto frame = control::encodeFrame(message);
    sendBytes(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  }
  // Frames any body, valid or not: its length in four bytes, highest first, then the body. "not
  // json at all" has 15 bytes and goes out behind 00 00 00 0f.
  void sendBody(std::string_view body) {
    const std::uint32_t n = static_cast<std::uint32_t>(body.size());
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    sendBytes(std::string_view(length, 4));
    sendBytes(body);
  }
  // The next message, or none when the connection closed or nothing came within 5 s.
  std::optional<Message> receive() {
    for (;;) {
      // Frames already received go first: one recv can bring several, and the rest wait in reader_
      // for later calls. A frame still incomplete gives nothing here, and the loop reads on.
      if (auto body = reader_.next()) return control::decodeBody(*body);
      pollfd waiting{fd_, POLLIN, 0};
      // The 5 s count for each wait, so a message that arrives in pieces can take longer.
      if (::poll(&waiting, 1, 5000) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      reader_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  control::FrameReader reader_;
};

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("ambrix-cs-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder left by an earlier run may have this name.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The server refuses a folder that is open to others, as
    // AStaleSocketIsReplacedButNothingElseIs shows.
    fs::permissions(folder_, fs::perms::owner_all);
    path_ = folder_ / "control.sock";
    state_.snapshot.macName = "Studio";
    state_.snapshot.version = "1.0";
    // Started last: the state above is filled in before a second thread exists, so it needs no
    // sync.
    thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    // The server goes first, on its own loop and while that still runs, because its handlers point
    // into this fixture. Where no server was started, this does nothing.
    loop_.sync([this] { server_.reset(); });
    loop_.stop();
    // A thread still joinable when destroyed would end the process.
    thread_.join();
    fs::remove_all(folder_);
  }

  void startServer() {
    ControlServer::Handlers handlers;
    // The handlers are asked anew each time, so a test changes what the server reports by changing
    // the fields behind them.
    handlers.state = [this] { return state_; };
    handlers.pairing = [this] { return PairingInfo{"Studio", std::nullopt, 5960, "AB12", "ambrix://pair", pairedCount_}; };
    handlers.keyText = [] { return std::string("SECRET-KEY-TEXT"); };
    handlers.act = [this](control::Action action, bool enabled) {
      // Thrown before the action is recorded, so a failed action never shows up in actions_.
      if (action == control::Action::relaunch) throw std::runtime_error("Relaunching is not possible here.");
      actions_.push_back({action, enabled});
    };
    loop_.sync([&] { server_ = ControlServer::start(loop_.executor(), path_, handlers, log_); });
  }

  fs::path folder_, path_;
  MainLoop loop_;
  std::thread thread_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::shared_ptr<ControlServer> server_;
  control::InterfaceState state_;  // read and written on the loop
  int pairedCount_ = 0;
  std::vector<std::pair<control::Action, bool>> actions_;  // on the loop
};

TEST_F(ControlServerTest, OnlyTheSameUserGetsIn) {
  // The first argument is the peer's user id, none when it could not be read, and the second the
  // helper's own. Only equal ids pass; an unknown peer is refused.
  EXPECT_TRUE(control::peerAllowed(1000, 1000));
  EXPECT_FALSE(control::peerAllowed(0, 1000));     // not even root
  EXPECT_FALSE(control::peerAllowed(1001, 1000));
  EXPECT_FALSE(control::peerAllowed(std::nullopt, 1000));
  EXPECT_FALSE(control::peerAllowed(1000, 0));     // a helper run as root admits only root

  startServer();
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  RawPeer peer(path_);
  // A connect succeeds as soon as the kernel queues it; only the welcome below shows that the
  // server let this peer in.
  ASSERT_TRUE(peer.connected());
  // Our own credentials, as the server reads them.
  peer.sendFrame({control::type::hello, 1, {{"role", "command"}}});
  auto welcome = peer.receive();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->type, control::type::welcome);
  // Server and test share one process, so the helper's pid is the test's own.
  EXPECT_EQ(welcome->body["pid"], getpid());
}

TEST_F(ControlServerTest, RequestsAreAnsweredAndActionsReachTheHandlers) {
  startServer();
  auto client = ControlClient::connect(path_);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->helperPID(), getpid());
  auto state = control::decodeState(client->request(control::type::status).body);
  EXPECT_EQ(state.snapshot.macName, "Studio");
  EXPECT_EQ(control::decodePairing(client->request(control::type::pairing).body).fingerprint, "AB12");
  client->request(control::type::action, {{"name", "setStartsAtLogin"}, {"enabled", true}});
  client->request(control::type::action, {{"name", "liftCurtain"}});
  // The list is copied out on the loop. liftCurtain was sent without "enabled" and arrives as
  // false.
  EXPECT_EQ(loop_.sync([this] { return actions_; }),
            (std::vector<std::pair<control::Action, bool>>{{control::Action::setStartsAtLogin, true},
                                                           {control::Action::liftCurtain, false}}));
  // A failing action answers with its reason.
  try {
    // Caught by hand rather than with EXPECT_THROW, because the text counts: the client has to see
    // the handler's own words.
    client->request(control::type::action, {{"name", "relaunch"}});
    ADD_FAILURE() << "relaunch succeeded";
  } catch (const control::ControlError& error) {
    EXPECT_STREQ(error.what(), "Relaunching is not possible here.");
  }
  // setStartsAtLogin cannot do without "enabled", though liftCurtain above can: a missing value is
  // refused, not taken as false.
  EXPECT_THROW(client->request(control::type::action, {{"name", "setStartsAtLogin"}}), control::ControlError);
  EXPECT_THROW(client->request(control::type::action, {{"name", "eraseDisk"}}), control::ControlError);
}

TEST_F(ControlServerTest, MalformedMessagesAreAnsweredAndTheConnectionStaysUsable) {
  startServer();
  RawPeer peer(path_);
  ASSERT_TRUE(peer.connected());
  // Each body gets a correct length in front, so the server can tell where the next message begins
  // and has no need to close. The last one is given its size because it starts with a zero byte,
  // at which a plain literal would end.
  const std::string bodies[] = {
      "not json at all",
      R"({"v":99,"type":"status","id":1})",
      R"({"v":1,"type":"status","id":0})",          // a request without an id
      R"({"v":1,"type":"teleport","id":4})",
      R"({"v":1,"type":"show","id":5,"body":{"window":7}})",
      R"({"v":1,"type":"hello","id":6,"body":{"role":"admin"}})",
      std::string("\x00\x01\xfe\xff", 4),
  };
  for (const auto& body : bodies) {
    peer.sendBody(body);
    // Each answer is awaited before the next body goes out, so an error belongs to the body just
    // sent.
    auto answer = peer.receive();
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->type, control::type::error) << body;
    EXPECT_TRUE(answer->body["message"].is_string());
  }
  peer.sendFrame({control::type::status, 9, nlohmann::json::object()});
  auto state = peer.receive();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->type, control::type::state);
  // The reply carries the request's id. The only hello on this connection was refused, and status
  // is answered all the same.
  EXPECT_EQ(state->id, 9);
}

TEST_F(ControlServerTest, AnOverlongFrameClosesTheConnectionAndNothingElse) {
  startServer();
  RawPeer bad(path_);
  // Announces 2147483647 bytes and sends none of them, so the server has to refuse on the length
  // alone instead of waiting for the body.
  bad.sendBytes(std::string_view("\x7f\xff\xff\xff", 4));
  auto answer = bad.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, control::type::error);
  EXPECT_FALSE(bad.receive());  // closed
  // A new client is still served: only the connection that sent the length was lost.
  auto client = ControlClient::connect(path_);
  ASSERT_TRUE(client);
  EXPECT_NO_THROW(client->request(control::type::status));
}

TEST_F(ControlServerTest, InterfacesArePushedChangesOnceAndTheKeyOnlyWhenTheyAsk) {
  startServer();
  RawPeer ui(path_);
  ui.sendFrame({control::type::hello, 1, {{"role", "interface"}}});
  // A new interface gets these three unasked and in this order; they have to be taken off before a
  // later push can be told apart.
  EXPECT_EQ(ui.receive()->type, control::type::welcome);
  EXPECT_EQ(ui.receive()->type, control::type::state);
  EXPECT_EQ(ui.receive()->type, control::type::pairing);

  // Three changes in one turn of the loop make one push; what did not change is not sent.
  loop_.sync([this] {
    state_.snapshot.curtainOn = true;
    // The lambda holds the loop until it returns, so no push can be made up in between. One made
    // at this first call would still say 0 moved windows; the 2 expected below shows it was put
    // together afterwards.
    server_->changed();
    state_.snapshot.movedWindowCount = 2;
    server_->changed();
    server_->changed();
  });
  auto pushed = ui.receive();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->type, control::type::state);
  // Requests have ids other than 0; 0 marks a message that answers none.
  EXPECT_EQ(pushed->id, 0);
  EXPECT_EQ(control::decodeState(pushed->body).snapshot.movedWindowCount, 2);
  loop_.sync([this] {
    pairedCount_ = 1;
    server_->changed();
  });
  // This also shows that the three calls made one push: a second state would be waiting here in
  // front of the pairing.
  auto pairing = ui.receive();
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->type, control::type::pairing);  // the state was the same: not sent again
  EXPECT_EQ(control::decodePairing(pairing->body).pairedCount, 1);

  // The key goes to the one connection that asked.
  RawPeer other(path_);
  other.sendFrame({control::type::hello, 1, {{"role", "interface"}}});
  // Takes off the welcome, state and pairing, so that whatever comes next was sent later.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(other.receive());
  ui.sendFrame({control::type::showKey, 2, nlohmann::json::object()});
  auto key = ui.receive();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id, 2);
  EXPECT_EQ(key->body["text"], "SECRET-KEY-TEXT");
  // The key has reached `ui` by now. Had it gone to every interface, `other` would find it ahead
  // of the answer to this request.
  other.sendFrame({control::type::status, 3, nlohmann::json::object()});
  auto next = other.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, control::type::state);  // no key in between
  // The key must not reach the log either.
  for (const auto& line : log_->lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

TEST_F(ControlServerTest, AWindowAskedForBeforeAnyInterfaceOpensWhenOneComes) {
  startServer();
  // False says that no interface was there to open the window; the request is kept for the first
  // one to come.
  EXPECT_FALSE(loop_.sync([this] { return server_->open(control::Window::sound); }));
  RawPeer ui(path_);
  ui.sendFrame({control::type::hello, 1, {{"role", "interface"}}});
  std::vector<std::string> types;
  for (int i = 0; i < 4; ++i) {
    auto message = ui.receive();
    ASSERT_TRUE(message);
    types.push_back(message->type);
    if (message->type == control::type::open) {
      EXPECT_EQ(message->body["window"], "sound");
    }
  }
  // The window comes after the state and the pairing, so the interface has its data before it is
  // told to open anything.
  EXPECT_EQ(types, (std::vector<std::string>{"welcome", "state", "pairing", "open"}));
  auto command = ControlClient::connect(path_);
  ASSERT_TRUE(command);
  // Counts `ui` alone: the asking client is not an interface.
  EXPECT_EQ(command->interfaces(), 1);
  EXPECT_TRUE(loop_.sync([this] { return server_->open(control::Window::pairing); }));
}

TEST_F(ControlServerTest, AStaleSocketIsReplacedButNothingElseIs) {
  {
    // A socket left by a crashed run: bound, never listened on again.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file, and closing the descriptor leaves it there with nobody behind
    // it, as a crash would.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  startServer();
  EXPECT_TRUE(ControlClient::connect(path_));
  // A second server on a live socket refuses rather than stealing it.
  EXPECT_THROW(loop_.sync([this] {
                 // Empty handlers will do, since start has to throw before a request could reach
                 // them.
                 return ControlServer::start(loop_.executor(), path_, ControlServer::Handlers{}, log_);
               }),
               std::system_error);
  // The first server must have come through the failed attempt with its socket still in place.
  EXPECT_TRUE(ControlClient::connect(path_));

  const auto plain = folder_ / "plain";
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before the server looks at it.
  std::ofstream(plain) << "not a socket";
  EXPECT_THROW(loop_.sync([&] { return ControlServer::start(loop_.executor(), plain, ControlServer::Handlers{}, log_); }),
               std::system_error);
  // Refusing is not enough: the file must not have been removed on the way.
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_FALSE(ControlClient::connect(plain));

  // A shared folder is not a place for the socket.
  const auto open = folder_ / "open";
  fs::create_directories(open);
  // Set explicitly, because the umask limits what create_directories grants.
  fs::permissions(open, fs::perms::all);
  EXPECT_THROW(loop_.sync([&] {
                 return ControlServer::start(loop_.executor(), open / "control.sock", ControlServer::Handlers{}, log_);
               }),
               std::system_error);
}

TEST_F(ControlServerTest, StoppingClosesConnectionsAndRemovesTheSocket) {
  startServer();
  RawPeer peer(path_);
  peer.sendFrame({control::type::hello, 1, {{"role", "command"}}});
  // The welcome shows that the server holds this connection, so that stop() has one to close.
  ASSERT_TRUE(peer.receive());
  // Only stopped here; TearDown destroys the server later, so that has to work after a stop too.
  loop_.sync([this] { server_->stop(); });
  EXPECT_FALSE(peer.receive());
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace ambrix
