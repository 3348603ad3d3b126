/*
 * Compares the texts, tones, symbols and buttons that the views' functions derive from a state.
 * stateWith builds the InterfaceState, and the panel functions turn it or its snapshot into a
 * header, a problem card and rows. The guides depend on whether the permission is granted, on the
 * desktop and, for sound, on a long wait. CardState is the part with memory: copied() hands out a
 * ticket that copyTimerFired() later gives back, so the order of calls matters there.
 */
#include <gtest/gtest.h>

#include <string>

#include "AmbrixHelper/interface/views/CardView.hpp"
#include "AmbrixHelper/interface/views/GuideView.hpp"
#include "AmbrixHelper/interface/views/PanelView.hpp"

namespace ambrix::views {
namespace {

using namespace std::chrono_literals;
using State = HelperSnapshot::State;

// Adds a date and a last-seen text for each paired name, which keeps the two lists the same
// length. An address of nullopt means Tailscale is off. The listener problem is left alone, so
// tests that need one set it afterwards.
InterfaceState stateWith(std::vector<std::string> connected, std::vector<std::string> paired,
                         std::optional<std::string> tailscale = "100.101.102.103") {
  InterfaceState state;
  state.snapshot.connectedDevices = std::move(connected);
  for (const auto& name : paired) {
    state.snapshot.pairedDevices.push_back({name, Date(1'700'000'000s)});
    state.lastSeen.push_back("Last seen 3 days ago");
  }
  state.snapshot.tailscaleAddress = std::move(tailscale);
  return state;
}

TEST(PanelViewTest, FreshInstallWithTailscaleOffAsksForTailscaleAndOffersPairing) {
  const auto state = stateWith({}, {}, std::nullopt);
  // The look holds C strings, so EXPECT_STREQ compares their characters where EXPECT_EQ would
  // compare pointers.
  EXPECT_STREQ(iconLook(State::unreachable).symbol, "iphone.gen3.slash");
  const auto header = headerOf(state.snapshot);
  // Nothing is paired either, but the missing address decides: with an address the same state
  // reads "Ready to pair".
  EXPECT_EQ(header.status, "Not reachable from your devices");
  EXPECT_EQ(header.tone, Tone::orange);
  const auto card = problemCardOf(state.snapshot, Desktop::simulatedMac);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Tailscale is off");
  EXPECT_EQ(card->detail, "Your devices reach this Mac through Tailscale.");
  EXPECT_EQ(card->hint, "Open Tailscale on this Mac and sign in. Ambrix Helper picks it up by itself.");
  EXPECT_TRUE(deviceRowsOf(state).empty());  // the panel then offers "Show Pairing Code"
  const auto rows = macRowsOf(state);
  EXPECT_EQ(rows[0].value, "Off");
  EXPECT_EQ(rows[0].valueTone, Tone::orange);
}

TEST(PanelViewTest, StatusLinesFollowTheirRules) {
  struct Case {
    InterfaceState state;
    bool problem;
    std::string status;
  };
  // A connected device counts before a paired one; a single one is named, two are counted. The
  // last case has two connected devices and no address, and the listener problem overrules both.
  const Case cases[] = {
      {stateWith({}, {}), false, "Ready to pair"},
      {stateWith({}, {"iPad13,4"}), false, "Waiting for a device"},
      {stateWith({"iPad13,4"}, {"iPad13,4"}), false, "Connected to iPad13,4"},
      {stateWith({"iPad13,4", "iPhone15,2"}, {}), false, "Connected to 2 devices"},
      {stateWith({"iPad13,4", "iPhone15,2"}, {}, std::nullopt), true, "Not accepting connections"},
  };
  // Taken by value so that the problem can be written into the copy; cases stays unchanged and is
  // read again below.
  for (auto c : cases) {
    if (c.problem) c.state.snapshot.listenerProblem = "Cannot listen on 127.0.0.1: Address in use";
    EXPECT_EQ(headerOf(c.state.snapshot).status, c.status);
  }
  // Tailscale on and nothing paired: no card, the plain phone.
  EXPECT_FALSE(problemCardOf(cases[0].state.snapshot, Desktop::simulatedMac));
  EXPECT_STREQ(iconLook(State::waiting).symbol, "iphone.gen3");
}

TEST(PanelViewTest, AListenerProblemWinsOverConnectedDevices) {
  auto state = stateWith({"iPad13,4"}, {"iPad13,4"});
  state.snapshot.listenerProblem = "Cannot listen on 100.101.102.103: Address in use";
  const auto header = headerOf(state.snapshot);
  EXPECT_EQ(header.tone, Tone::red);
  EXPECT_EQ(header.symbol, "iphone.gen3.slash");
  const auto card = problemCardOf(state.snapshot, Desktop::simulatedMac);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Devices can’t connect");
  // The card passes on the listener's own text word for word, so the address and the cause reach
  // the user.
  EXPECT_EQ(card->detail, *state.snapshot.listenerProblem);
  EXPECT_EQ(card->tone, Tone::red);
  EXPECT_STREQ(iconLook(State::problem).accessibilityLabel, "Ambrix Helper, needs attention");
  EXPECT_STREQ(iconLook(State::connected).accessibilityLabel, "Ambrix Helper, device connected");
}

TEST(PanelViewTest, EachConnectedNameAccountsForOnePairedDevice) {
  // Two connected iPads of the same name and a third paired one: two connected rows and one
  // last-seen row, never the connected ones again.
  auto state = stateWith({"iPad13,4", "iPad13,4"}, {"iPad13,4", "iPhone15,2", "iPad13,4", "iPad13,4", "Pixel 8"});
  // The two connected rows come first and use up two of the three paired iPad13,4 entries. That
  // leaves iPhone15,2, one iPad13,4 and Pixel 8 in their paired order: 2 + 3 = 5 rows.
  const auto rows = deviceRowsOf(state);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].connected && rows[1].connected);
  EXPECT_EQ(rows[2].name, "iPhone15,2");
  EXPECT_EQ(rows[2].detail, "Last seen 3 days ago");
  EXPECT_EQ(rows[3].name, "iPad13,4");
  EXPECT_FALSE(rows[3].connected);
  // The symbol is picked from the device name, in upper or lower case alike; a name with neither
  // iPad nor iPhone in it, such as Pixel 8, gets the plain rectangle.
  EXPECT_EQ(rows[0].symbol, "ipad.gen2");
  EXPECT_EQ(rows[2].symbol, "iphone.gen3");
  EXPECT_EQ(rows[4].symbol, "rectangle.portrait");
  EXPECT_EQ(deviceSymbol("IPAD Pro"), "ipad.gen2");
}

TEST(PanelViewTest, MacRowsOfferTheirFixes) {
  auto state = stateWith({}, {});
  state.snapshot.canMoveWindows = false;
  state.snapshot.displays = {"1194×834 pt, Retina", "800×600 pt, Retina"};
  state.snapshot.curtainOn = true;
  state.snapshot.movedWindowCount = 3;
  const auto rows = macRowsOf(state);
  // One address row, one permission row, two displays, the curtain and the moved windows make six.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].value, "100.101.102.103");
  EXPECT_TRUE(rows[0].monospaced);
  // Without the permission the button takes the place of the value; once allowed, the value is
  // there and the button is gone.
  EXPECT_EQ(rows[1].value, std::nullopt);
  EXPECT_EQ(rows[1].button->action, Action::showAccessibility);
  EXPECT_EQ(rows[1].button->accessibilityLabel, "Allow moving windows and using menus");
  EXPECT_EQ(rows[2].title, "Device display");
  EXPECT_EQ(rows[3].value, "800×600 pt, Retina");
  EXPECT_EQ(rows[4].button->action, Action::liftCurtain);
  EXPECT_EQ(rows[4].button->accessibilityLabel, "Uncover this Mac’s screens");
  EXPECT_EQ(rows[5].title, "3 windows moved");
  EXPECT_EQ(rows[5].button->action, Action::restoreWindows);
  EXPECT_EQ(movedWindowsText(1), "1 window moved");

  state.snapshot.canMoveWindows = true;
  state.snapshot.curtainOn = false;
  state.snapshot.movedWindowCount = 0;
  state.snapshot.displays.clear();
  const auto calm = macRowsOf(state);
  // With no display, no curtain and no moved window those rows drop out instead of showing an
  // empty or zero value, and the address and permission rows remain.
  ASSERT_EQ(calm.size(), 2u);
  EXPECT_EQ(calm[1].value, "Allowed");
  EXPECT_FALSE(calm[1].button);
}

TEST(PanelViewTest, ADesktopReadsComputerWhereTheMacIsNamed) {
  EXPECT_EQ(forDesktop("Uncover this Mac’s screens", Desktop::x11), "Uncover this computer’s screens");
  EXPECT_EQ(forDesktop("This Mac", Desktop::x11), "This Computer");
  // The word before it decides: "the Mac" changes, while "Mac Sound", with no such word in front,
  // is kept as a name.
  EXPECT_EQ(forDesktop("restart the Mac. Mac Sound stays", Desktop::x11), "restart the computer. Mac Sound stays");
  EXPECT_EQ(forDesktop("Uncover this Mac’s screens", Desktop::simulatedMac), "Uncover this Mac’s screens");
}

TEST(CardViewTest, ALaterCopyKeepsItsOwnTwoSeconds) {
  CardState card;
  // No clock runs here: the test plays the timers itself by handing each ticket back, and the
  // times beside the calls only tell the order.
  const auto address = card.copied(CardState::Item::address);  // t = 0
  EXPECT_EQ(card.copyAddressTitle(), "Copied");
  const auto key = card.copied(CardState::Item::key);  // t = 1 s
  // One item at most is marked as copied, so the key takes the mark over from the address at once.
  EXPECT_EQ(card.copyAddressTitle(), "Copy Address");
  EXPECT_EQ(card.copyKeyTitle(), "Copied");
  card.copyTimerFired(address);  // t = 2 s: the key keeps "Copied"
  EXPECT_EQ(card.copiedItem(), CardState::Item::key);
  card.copyTimerFired(key);  // t = 3 s
  EXPECT_EQ(card.copyKeyTitle(), "Copy Key");

  // Copying the key twice: the first copy's timer does not cut the second one short.
  const auto first = card.copied(CardState::Item::key);
  const auto second = card.copied(CardState::Item::key);
  // The two tickets have to differ although the item is the same; a timer matched by item alone
  // would clear the mark here.
  card.copyTimerFired(first);
  EXPECT_EQ(card.copyKeyTitle(), "Copied");
  card.copyTimerFired(second);
  EXPECT_EQ(card.copiedItem(), std::nullopt);
}

TEST(CardViewTest, ReappearingResetsTheViewState) {
  CardState card;
  card.showKey("ABCD");
  const auto ticket = card.copied(CardState::Item::address);
  card.confirmingReset = true;
  EXPECT_EQ(card.showKeyTitle(), "Hide Key");
  card.reset();
  EXPECT_EQ(card.shownKey(), std::nullopt);
  EXPECT_EQ(card.showKeyTitle(), "Show Key");
  EXPECT_FALSE(card.confirmingReset);
  card.copied(CardState::Item::key);
  // The ticket from before reset() must not match the copy made after it, so reset() cannot let
  // old tickets become valid again.
  card.copyTimerFired(ticket);  // a timer from before the card reappeared
  EXPECT_EQ(card.copiedItem(), CardState::Item::key);
}

TEST(CardViewTest, FooterAndAddress) {
  // Begins with a space because it is joined to the sentence with the count. The second argument
  // of cardFooter picks "Mac" or, when false, "computer".
  const std::string warning = " Anyone with this code can see and move windows on this Mac. Reset it if it leaks.";
  EXPECT_EQ(cardFooter(0, true), "No devices paired yet." + warning);
  EXPECT_EQ(cardFooter(1, true), "1 device paired." + warning);
  EXPECT_EQ(cardFooter(3, true), "3 devices paired." + warning);
  EXPECT_NE(cardFooter(3, false).find("windows on this computer."), std::string::npos);
  EXPECT_EQ(addressOf({"Studio", "100.1.2.3", 5960, "", "", 0}), "100.1.2.3:5960");
  EXPECT_EQ(addressOf({"Studio", std::nullopt, 5960, "", "", 0}), std::nullopt);
}

#ifdef AMBRIX_HAVE_QRENCODE
TEST(CardViewTest, QrMatrixIsASquareWithFinderPatterns) {
  const auto matrix = qrMatrix("ambrix://pair?v=1&key=abcdefghijklmnopqrstuvwxyz0123456789&host=100.1.2.3&port=5960");
  ASSERT_TRUE(matrix);
  // A code of version v is 17 + 4v modules wide: 21, 25 and so on up to 177.
  EXPECT_EQ((matrix->size - 17) % 4, 0);  // a QR version's size
  EXPECT_EQ(matrix->dark.size(), std::size_t(matrix->size * matrix->size));
  // Each finder pattern's outer ring is dark and the ring inside it light.
  for (auto [x0, y0] : {std::pair{0, 0}, std::pair{matrix->size - 7, 0}, std::pair{0, matrix->size - 7}}) {
    // A finder pattern is 7 modules wide, so the far ones start at size - 7, which is 14 for a
    // size of 21. Offsets 0 and 6 hit corners of the outer ring, 1 the light ring and 3 the middle
    // of the dark core.
    EXPECT_TRUE(matrix->at(x0, y0) && matrix->at(x0 + 6, y0 + 6));
    EXPECT_FALSE(matrix->at(x0 + 1, y0 + 1));
    EXPECT_TRUE(matrix->at(x0 + 3, y0 + 3));
  }
  // Lower-case letters need byte mode, where the largest code holds 2331 bytes at level M, so 8000
  // must give no matrix.
  EXPECT_FALSE(qrMatrix(std::string(8000, 'x')));  // beyond any QR code at level M
}
#endif

TEST(GuideViewTest, AGrantGivesWayToDone) {
  for (auto desktop : {Desktop::simulatedMac, Desktop::x11}) {
    const auto waiting = accessibilityGuide(false, desktop);
    EXPECT_EQ(waiting.steps.size(), 3u);
    // An ASSERT, since the lines below index the buttons and must not run on a shorter list.
    ASSERT_EQ(waiting.buttons.size(), 2u);
    EXPECT_EQ(waiting.buttons[0].title, "Later");
    EXPECT_TRUE(waiting.buttons[0].isCancel);
    EXPECT_TRUE(waiting.buttons[1].isDefault);
    const auto granted = accessibilityGuide(true, desktop);
    EXPECT_EQ(granted.grantedTitle, "Windows and menus are allowed");
    ASSERT_EQ(granted.buttons.size(), 1u);
    EXPECT_EQ(granted.buttons[0].title, "Done");
    // Done takes over as the default button, so the default action remains available once the
    // other two are gone.
    EXPECT_TRUE(granted.buttons[0].isDefault);
  }
  const auto mac = accessibilityGuide(false, Desktop::simulatedMac);
  EXPECT_EQ(mac.windowTitle, "Allow Window Moving");
  EXPECT_EQ(mac.steps[0], "Click Open System Settings. It opens Privacy & Security › Accessibility.");
  EXPECT_EQ(mac.buttons[1].title, "Open System Settings");
  EXPECT_NE(accessibilityGuide(false, Desktop::x11).intro.find("X11 session"), std::string::npos);
}

TEST(GuideViewTest, TheSoundGuideSuggestsReopeningAfterWaitingLong) {
  const auto fresh = soundGuide(false, false, Desktop::simulatedMac);
  EXPECT_EQ(fresh.windowTitle, "Allow Mac Sound");
  EXPECT_EQ(fresh.waitingText, "Waiting for permission");
  EXPECT_EQ(fresh.buttons.size(), 2u);
  EXPECT_TRUE(fresh.buttonNote.empty());
  // The second argument tells of a long wait. It puts the reopen button in front and so shifts the
  // others; code that handles clicks should go by role, not by position.
  const auto longer = soundGuide(false, true, Desktop::simulatedMac);
  EXPECT_EQ(longer.waitingText, "Still waiting. If you switched it on, reopen Ambrix Helper.");
  ASSERT_EQ(longer.buttons.size(), 3u);
  EXPECT_EQ(longer.buttons[0].title, "Reopen Ambrix Helper");
  EXPECT_EQ(longer.buttons[0].role, GuideButtonRole::relaunch);
  EXPECT_EQ(longer.buttonNote, "macOS sometimes applies the permission only after the app opens again.");
  // The grant wins over the long wait: with both true there is neither a reopen button nor a note.
  const auto granted = soundGuide(true, true, Desktop::simulatedMac);
  EXPECT_EQ(granted.grantedTitle, "Mac sound is allowed");
  ASSERT_EQ(granted.buttons.size(), 1u);
  EXPECT_TRUE(granted.buttonNote.empty());
  EXPECT_NE(soundGuide(false, false, Desktop::x11).intro.find("PulseAudio"), std::string::npos);
  EXPECT_EQ(stepAccessibilityText(2, "Switch it on."), "Step 2: Switch it on.");
}

}  // namespace
}  // namespace ambrix::views
