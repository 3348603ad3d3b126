/*
 * Checks how a snapshot's listener problem, connected devices and Tailscale address reduce to one
 * state, how known devices are ordered, and how a screen size becomes text. Each test builds its
 * own input and shares nothing with the others.
 */
#include "AmbrixHelper/model/HelperSnapshot.hpp"

#include <gtest/gtest.h>

namespace ambrix {
namespace {

using namespace std::chrono_literals;
using State = HelperSnapshot::State;

TEST(HelperSnapshotTest, StateFollowsTheFirstRuleThatApplies) {
  // Rows pin the precedence: a problem beats a connection, a connection beats an address, and an
  // address alone means waiting.
  const struct {
    bool problem, connected, address;
    State expected;
  } cases[] = {
      {false, false, false, State::unreachable}, {false, false, true, State::waiting},
      {false, true, false, State::connected},    {false, true, true, State::connected},
      {true, true, true, State::problem},        {true, false, false, State::problem},
  };
  for (const auto& c : cases) {
    HelperSnapshot snapshot;
    if (c.problem) snapshot.listenerProblem = "Cannot listen on 100.64.0.1: busy";
    if (c.connected) snapshot.connectedDevices = {"iPad"};
    if (c.address) snapshot.tailscaleAddress = "100.64.0.1";
    EXPECT_EQ(stateOf(snapshot), c.expected) << stateName(c.expected);
  }
}

TEST(HelperSnapshotTest, PairedDevicesMostRecentFirstKeepingTiesInOrder) {
  const Date t{};
  // A and C share a time, so they must keep their input order behind D and B.
  const std::vector<KnownDevice> known = {{"A", t}, {"B", t + 5s}, {"C", t}, {"D", t + 9s}};
  std::vector<std::string> names;
  for (const auto& device : pairedDevicesOf(known)) names.push_back(device.name);
  EXPECT_EQ(names, (std::vector<std::string>{"D", "B", "A", "C"}));
}

TEST(HelperSnapshotTest, DisplaySummaryDropsFractions) {
  EXPECT_EQ(displaySummaryLine(1194.0, 834.0), "1194×834 pt, Retina");
  // Rounding would give 1025×684 here.
  EXPECT_EQ(displaySummaryLine(1024.9, 683.5), "1024×683 pt, Retina");
}

}  // namespace
}  // namespace ambrix
