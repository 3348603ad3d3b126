/*
 * Runs control commands through string streams instead of a terminal and checks the exit status,
 * the output and the error text of each. The first test aims them at a socket path with nothing
 * behind it; the others start a RunningHelper, send commands to its socket, and then look into the
 * helper's model to see what really changed. Commands run on the test's own thread, while the
 * model is read through onLoop.
 */
#include "AmbrixHelper/app/ControlCommands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "RunningHelper.hpp"
#include "link/pairing/PairingCode.hpp"

namespace ambrix {
namespace {

using namespace std::chrono_literals;

// What one command left behind. An empty status means the command was not finished here and its
// caller has to carry on, as for "--version"; a number is the exit status.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// `input` is all the user will ever type, line ends included, so an empty one is end of file at
// the first read. `interactive` says whether there is a terminal to ask on.
Outcome run(const std::filesystem::path& socket, std::vector<std::string> arguments, std::string input = {},
            bool interactive = false) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome outcome;
  outcome.status = runControlCommand(arguments, socket, CommandStreams{in, out, err, interactive});
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(ControlCommandsTest, WithoutAHelperEachCommandSaysSo) {
  // The process id keeps runs side by side apart, and nothing here creates the folder, so there is
  // no socket to reach.
  const auto nowhere = std::filesystem::temp_directory_path() / ("ambrix-none-" + std::to_string(getpid())) / "control.sock";
  // The first element names its type so that the list's element type can be deduced; the plain
  // braces after it convert to that.
  for (std::vector<std::string> command : {std::vector<std::string>{"status"}, {"status", "--json"}, {"reset-pairing", "--yes"},
                                           {"restore-windows"}, {"lift-curtain"}, {"start-at-login", "on"}, {"quit"}, {"show"}}) {
    const auto outcome = run(nowhere, command);
    // 1 is for a command that was understood but could not be carried out; mistakes in the
    // arguments, below, give 2.
    EXPECT_EQ(outcome.status, 1) << command[0];
    EXPECT_EQ(outcome.err, "ambrix-helper: no helper is running\n");
  }
  // "pairing" falls back to the stored key; a helper start goes on to start one.
  EXPECT_EQ(run(nowhere, {"pairing"}).status, std::nullopt);
  EXPECT_EQ(run(nowhere, {"--simulated-desktop"}).status, std::nullopt);
  EXPECT_EQ(run(nowhere, {"--version"}).status, std::nullopt);
  // Mistakes are reported before the helper is looked for.
  EXPECT_EQ(run(nowhere, {"start-at-login", "maybe"}).status, 2);
  // A missing value is as much a mistake as a wrong one.
  EXPECT_EQ(run(nowhere, {"start-at-login"}).status, 2);
  // "--yes" is a real option, but of reset-pairing: options are checked for each command.
  EXPECT_EQ(run(nowhere, {"status", "--yes"}).status, 2);
}

TEST(ControlCommandsTest, StatusAndPairingComeFromTheRunningHelper) {
  testing::RunningHelper helper("status");
  // The device has to be there before the first status, whose text names it as connected.
  helper.device("iPad13,4");
  const auto text = run(helper.socketPath(), {"status"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Ambrix Helper 9.8.7 on Studio: Connected to iPad13,4 (connected)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("iPad13,4  Connected"), std::string::npos);
  EXPECT_NE(text.out.find("Tailscale: 127.0.0.2"), std::string::npos);

  const auto json = run(helper.socketPath(), {"status", "--json"});
  ASSERT_EQ(json.status, 0);
  // Read back with the protocol's own decoder, so the test depends on the fields and not on how
  // the JSON is laid out.
  const auto state = control::decodeState(nlohmann::json::parse(json.out));
  EXPECT_EQ(state.snapshot.connectedDevices, std::vector<std::string>{"iPad13,4"});
  EXPECT_EQ(state.state, HelperSnapshot::State::connected);

  const auto card = run(helper.socketPath(), {"pairing"});
  ASSERT_EQ(card.status, 0);
  const auto info = helper.onLoop([&] { return helper.model().pairingInfo(); });
  // rfind from position 0 can match only at the very start, so this checks how the card begins.
  EXPECT_EQ(card.out.rfind("Studio\n", 0), 0u);  // the name the helper announces
  EXPECT_NE(card.out.find(info.fingerprint), std::string::npos);
  // The key stays out of the card unless "--show-key" asks for it.
  EXPECT_EQ(card.out.find("Pairing key:"), std::string::npos);
  const auto key = helper.onLoop([&] { return keyText(helper.model().pairingKey()); });
  EXPECT_NE(run(helper.socketPath(), {"pairing", "--show-key"}).out.find("Pairing key:  " + key), std::string::npos);
  // Compared whole: "--url" prints the link and a line end, nothing around it.
  EXPECT_EQ(run(helper.socketPath(), {"pairing", "--url"}).out, info.qrText + "\n");
}

TEST(ControlCommandsTest, ResetPairingAsksFirst) {
  testing::RunningHelper helper("reset");
  // The fingerprint is the witness throughout: it must stay the same after a refusal and differ
  // after each reset.
  const auto before = helper.onLoop([&] { return helper.model().pairingInfo().fingerprint; });

  auto declined = run(helper.socketPath(), {"reset-pairing"}, "n\n", true);
  EXPECT_EQ(declined.status, 1);
  EXPECT_NE(declined.out.find("Reset pairing? Every paired iPhone and iPad stops connecting"), std::string::npos);
  EXPECT_EQ(run(helper.socketPath(), {"reset-pairing"}, "", false).status, 1);  // no terminal to ask on
  // Checked after both refusals, so neither the "n" nor the missing terminal may have reset
  // anything.
  EXPECT_EQ(helper.onLoop([&] { return helper.model().pairingInfo().fingerprint; }), before);

  auto accepted = run(helper.socketPath(), {"reset-pairing"}, "y\n", true);
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  const auto after = helper.onLoop([&] { return helper.model().pairingInfo().fingerprint; });
  EXPECT_NE(after, before);
  EXPECT_NE(accepted.out.find(after), std::string::npos);
  // "--yes" stands in for the answer: there is no input and no terminal here.
  EXPECT_EQ(run(helper.socketPath(), {"reset-pairing", "--yes"}).status, 0);
  // Compared with `after`, not `before`, to show that a second reset took place.
  EXPECT_NE(helper.onLoop([&] { return helper.model().pairingInfo().fingerprint; }), after);
}

TEST(ControlCommandsTest, ActionsReachTheModel) {
  testing::RunningHelper helper("actions");
  auto& device = helper.device("iPad13,4");
  // Each get() waits for its step to finish, so the display exists before a window moves to it and
  // all is in place before the first command.
  const auto display = device.createDisplay(1194, 834, 2).get();
  device.moveWindow(11, display.id, true).get();
  device.setCurtain(true).get();
  // Without a moved window to begin with, the count of 0 after restore-windows would prove
  // nothing.
  ASSERT_EQ(helper.onLoop([&] { return helper.model().snapshot().movedWindowCount; }), 1);

  EXPECT_EQ(run(helper.socketPath(), {"restore-windows"}).status, 0);
  EXPECT_EQ(helper.onLoop([&] { return helper.model().snapshot().movedWindowCount; }), 0);
  EXPECT_EQ(run(helper.socketPath(), {"lift-curtain"}).status, 0);
  EXPECT_FALSE(helper.onLoop([&] { return helper.model().snapshot().curtainOn; }));

  auto on = run(helper.socketPath(), {"start-at-login", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_TRUE(helper.onLoop([&] { return helper.model().snapshot().startsAtLogin; }));
  EXPECT_EQ(run(helper.socketPath(), {"start-at-login", "off"}).status, 0);
  EXPECT_FALSE(helper.onLoop([&] { return helper.model().snapshot().startsAtLogin; }));

  // Without an interface "show" fails, and the window opens once one comes.
  EXPECT_EQ(run(helper.socketPath(), {"show", "accessibility"}).status, 1);
  // A second helper leaves with 0.
  auto second = run(helper.socketPath(), {"--simulated-desktop"});
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.err.find("already running"), std::string::npos);

  // Last, because the commands above need a helper that has not been told to quit.
  EXPECT_EQ(run(helper.socketPath(), {"quit"}).status, 0);
  EXPECT_EQ(helper.quits(), 1);
}

}  // namespace
}  // namespace ambrix
