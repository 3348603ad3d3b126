/*
 * Runs a ListenerSet on real loopback sockets and checks which addresses it listens on, which
 * failures it reports and what a second listen changes. The fixture creates, calls and destroys
 * the set inside queue_.sync, so these steps do not overlap on the queue. Errors come back through
 * a handler that stores them under a mutex, and waitForErrors collects them on the test's thread.
 */
#include "link/transport/ListenerSet.hpp"

#include "link/transport/LinkParameters.hpp"
#include "link/concurrency/SerialQueue.hpp"
#include "tests/support/SocketProbe.hpp"
#include "tests/support/TlsTestPeer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

using namespace ambrix;
using namespace ambrix::test;
using namespace std::chrono_literals;

namespace {

class ListenerSetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_.sync([this] {
      set_ = std::make_unique<ListenerSet>(
          queue_, linkParameters(key_),
          [this](std::shared_ptr<Connection> connection) {
            // Must come before the move on the next line, which leaves the pointer empty. The
            // stored copy then keeps the connection alive until TearDown.
            connection->start(queue_);
            connections_.push_back(std::move(connection));
          },
          [this](const std::string& address, const NetworkError& error) {
            std::lock_guard lock(mutex_);
            errors_.emplace_back(address, error.code());
            changed_.notify_all();
          });
    });
  }
  void TearDown() override {
    queue_.sync([this] {
      // The set goes before the connections, because its handler appends to them.
      set_.reset();
      connections_.clear();
    });
  }

  void listen(std::vector<std::string> addresses) {
    queue_.sync([&] { set_->listen(addresses); });
  }
  std::vector<std::string> addresses() {
    return queue_.sync([&] { return set_->addresses(); });
  }
  std::optional<std::uint16_t> portFor(const std::string& address) {
    return queue_.sync([&] { return set_->portFor(address); });
  }
  std::vector<std::pair<std::string, std::error_code>> waitForErrors(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The result of the wait is ignored: after 5 s whatever has arrived is returned, so callers
    // check the size themselves.
    changed_.wait_for(lock, 5s, [&] { return errors_.size() >= count; });
    return errors_;
  }

  PairingKey key_ = keyWithIdentity(IdentityShape::raw);
  SerialQueue queue_{"ListenerSetTest"};
  std::unique_ptr<ListenerSet> set_;
  std::vector<std::shared_ptr<Connection>> connections_;
  // Guards errors_, which the handler fills while the test's thread reads it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::error_code>> errors_;
};

}  // namespace

TEST_F(ListenerSetFixture, MakesEveryListenableAddressAndReportsEachOneThatFails) {
  // The failures do not keep the addresses listed after them from being made.
  listen({"not an address", "127.0.0.1", "192.0.2.1", "127.0.0.2"});
  EXPECT_EQ(addresses(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  const auto errors = waitForErrors(2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].first, "not an address");
  EXPECT_EQ(errors[0].second, std::errc::invalid_argument);
  // This address belongs to a range reserved for documentation, so a host does not normally own it
  // and cannot bind to it.
  EXPECT_EQ(errors[1].first, "192.0.2.1");
  EXPECT_EQ(errors[1].second.value(), EADDRNOTAVAIL);

  const auto first = portFor("127.0.0.1");
  ASSERT_TRUE(first);
  TlsTestClient peer(*first, TlsPeerOptions::forKey(key_));
  EXPECT_TRUE(peer.handshakeSucceeded());

  // Kept while listed, dropped when not, and a failed address is tried again.
  listen({"127.0.0.1", "192.0.2.1"});
  EXPECT_EQ(portFor("127.0.0.1"), first);
  EXPECT_FALSE(portFor("127.0.0.2"));
  EXPECT_EQ(waitForErrors(3).size(), 3u);
}

TEST_F(ListenerSetFixture, AListenerThatFailsLaterIsReportedCancelledAndDropped) {
  listen({"127.0.0.1"});
  const auto port = portFor("127.0.0.1");
  ASSERT_TRUE(port);
  // Shutting a listening socket down makes its accept fail for good (EINVAL).
  const auto descriptor = findListeningSocket(*port);
  ASSERT_TRUE(descriptor);
  ASSERT_EQ(::shutdown(*descriptor, SHUT_RDWR), 0);

  // Waiting for the report first matters, since the failure surfaces some time after the shutdown.
  const auto errors = waitForErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "127.0.0.1");
  EXPECT_TRUE(errors[0].second);
  EXPECT_TRUE(addresses().empty());
  EXPECT_FALSE(portFor("127.0.0.1"));
  EXPECT_FALSE(findListeningSocket(*port));  // cancelled: its socket is closed

  // The next listen makes it again.
  listen({"127.0.0.1"});
  EXPECT_EQ(addresses(), (std::vector<std::string>{"127.0.0.1"}));
}
