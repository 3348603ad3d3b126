// The control client's keep-alive pings against a helper that reads them and never answers.

#include "link/control/AmbrixLinkClient.hpp"
#include "tests/support/TlsTestPeer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ambrix;
using namespace ambrix::test;
using namespace std::chrono_literals;

// A keep-alive ping that fails (here: no answer within the request limit) is ignored: the
// connection stays up, nothing is reported, and the pings go on.
TEST(AmbrixLinkClientKeepAlive, AFailedPingIsIgnored) {
  const PairingKey key = keyWithIdentity(IdentityShape::raw);
  TlsTestServer helper(TlsPeerOptions::forKey(key));
  AmbrixLinkClient client("127.0.0.1", helper.port(), key,
                          LinkClientTiming{.requestTimeout = 60ms, .keepAliveInterval = 40ms});
  std::atomic<int> disconnects{0};
  client.setOnDisconnect([&](std::exception_ptr) { ++disconnects; });
  client.connect(5s).get();
  ASSERT_TRUE(helper.waitForHandshake());

  int pings = 0;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (pings < 5 && std::chrono::steady_clock::now() < end) {
    const auto frame = helper.readExactly(4, 1s);
    ASSERT_TRUE(frame);
    const std::uint32_t length = (std::uint32_t{(*frame)[0]} << 24) | (std::uint32_t{(*frame)[1]} << 16) |
                                 (std::uint32_t{(*frame)[2]} << 8) | std::uint32_t{(*frame)[3]};
    const auto body = helper.readExactly(length, 1s);
    ASSERT_TRUE(body);
    const std::string text(body->begin(), body->end());
    EXPECT_NE(text.find(R"("type":"ping")"), std::string::npos) << text;
    ++pings;
  }
  // Five pings, each one left unanswered past its limit before the next went out.
  EXPECT_EQ(pings, 5);
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(disconnects.load(), 0);
  client.disconnect();
}
