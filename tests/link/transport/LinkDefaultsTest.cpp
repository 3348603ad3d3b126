// The fixed numbers both ends of the links rely on, in one place: a change to any of them changes
// what a peer sees.

#include "link/audio/AudioLinkClient.hpp"
#include "link/audio/AudioLinkServer.hpp"
#include "link/audio/AudioWire.hpp"
#include "link/control/AmbrixLinkClient.hpp"
#include "link/control/AmbrixLinkServer.hpp"
#include "link/records/AmbrixLink.hpp"
#include "link/transport/LinkParameters.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ambrix;
using namespace std::chrono_literals;

TEST(LinkDefaults, TimingsAndConstants) {
  // Built with nothing set, so the table sees the values a caller gets by default.
  const LinkParameters parameters;
  // One integer type lets versions, ports, durations and flags share a single comparison; a true
  // flag becomes 1.
  struct Case {
    std::string name;
    std::int64_t actual;
    std::int64_t expected;
  };
  // The cast cuts towards zero, so a part below one millisecond would not show in the comparison.
  auto ms = [](Duration duration) {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  };
  // The 5000 ms keep-alive fits three times into the server's idle timeout of 15000 ms, so
  // changing either one alone shifts that margin. Some numbers are checked in two places, such as
  // the keep-alive interval in AmbrixLink and in LinkClientTiming, which shows when they drift
  // apart.
  const Case cases[] = {
      {"control protocol version", AmbrixLink::protocolVersion, 1},
      {"audio protocol version", AudioWire::version, 1},
      {"control port", AmbrixLink::defaultPort, 5960},
      {"audio port", AudioWire::port, 5961},
      {"server idle timeout (ms)", ms(AmbrixLink::idleTimeout), 15000},
      {"client keep-alive interval (ms)", ms(AmbrixLink::keepAliveInterval), 5000},
      {"client keep-alive default (ms)", ms(LinkClientTiming{}.keepAliveInterval), 5000},
      {"client request and keep-alive limit (ms)", ms(LinkClientTiming{}.requestTimeout), 20000},
      {"audio server ping interval (ms)", ms(AudioLinkServerTiming{}.pingInterval), 5000},
      {"audio client keep-alive interval (ms)", ms(AudioLinkClientTiming{}.keepAliveInterval), 5000},
      {"audio client reach timeout (ms)", ms(AudioLinkClientTiming{}.reachTimeout), 10000},
      {"TCP connect timeout (ms)", ms(parameters.connectTimeout), 10000},
      {"server handshake timeout (ms)", ms(parameters.handshakeTimeout), 10000},
      {"control server handshake timeout (ms)", ms(LinkServerOptions{}.handshakeTimeout), 10000},
      {"TCP no-delay", parameters.noDelay, 1},
      {"best-effort traffic", parameters.serviceClass == ServiceClass::bestEffort, 1},
      {"pending handshakes", static_cast<std::int64_t>(parameters.maxPendingHandshakes), 256},
      {"pending handshakes per address", static_cast<std::int64_t>(parameters.maxPendingHandshakesPerAddress), 64},
  };
  // EXPECT lets the loop go on, so one run names every value that differs.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}
