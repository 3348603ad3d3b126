// The real ambrix-helper-ui process started by the helper (on Qt's offscreen platform): it
// connects, and when it crashes the helper starts it again.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "../../app/RunningHelper.hpp"
#include "AmbrixHelper/app/ControlClient.hpp"

namespace ambrix {
namespace {

using namespace std::chrono_literals;

// Gives -1 when the helper cannot be reached, which keeps that apart from a helper with 0
// interfaces.
int connectedInterfaces(const std::filesystem::path& socket) {
  auto client = ControlClient::connect(socket);
  return client ? client->interfaces() : -1;
}

// Asks at least once, even with a timeout of zero.
bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(InterfaceProcessTest, TheHelperStartsItsInterfaceAndStartsItAgainAfterACrash) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The sanitizers' own reports are not what this test is about.
  ::setenv("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0", 1);
  testing::RunningHelper::Options options;
  options.interfaceProgram = std::filesystem::path(AMBRIX_BINARY_DIR) / "bin" / "ambrix-helper-ui";
  // Started after the environment is set, since the interface process inherits it through the
  // helper.
  testing::RunningHelper helper("process", options);
  ASSERT_TRUE(eventually([&] { return connectedInterfaces(helper.socketPath()) == 1; }));
  // The launcher is asked on the helper's loop rather than from the test's thread.
  const auto first = helper.onLoop([&] { return helper.host().launcher()->pid(); });
  ASSERT_TRUE(first);

  ::kill(*first, SIGSEGV);
  ASSERT_TRUE(eventually([&] {
    const auto now = helper.onLoop([&] { return helper.host().launcher()->pid(); });
    // No pid means the restart is still to come, and the old pid that the crash has not been
    // noticed yet; the new process must also have connected.
    return now && *now != *first && connectedInterfaces(helper.socketPath()) == 1;
  }));
  EXPECT_EQ(helper.onLoop([&] { return helper.host().launcher()->starts(); }), 2);
  const auto lines = helper.mac().recordingLog()->lines();
  // Signal 11 is SIGSEGV: with handle_segv=0 the sanitizer leaves it alone and the process really
  // ends by it.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Ambrix Helper: the interface was ended by signal 11; starting it again in 1 s"),
            lines.end());
}

}  // namespace
}  // namespace ambrix
