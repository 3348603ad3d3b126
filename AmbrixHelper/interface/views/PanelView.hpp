#pragma once
// What the status icon and its panel show, worked out from the pushed state without any
// toolkit: symbols, colours by role, texts, the merged device rows and the one-click fixes.
// The Qt widgets only lay these out.

#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/interface/control/ControlMessage.hpp"

namespace ambrix::views {

using control::Action;
using control::Desktop;
using control::InterfaceState;

// Colours by role; the toolkit picks the shades.
enum class Tone { primary, secondary, accent, green, red, orange, indigo };

// The text as this desktop should read it: the simulated Mac keeps the Mac's wording; a real
// desktop says "computer" where the text names the Mac.
std::string forDesktop(const std::string& text, Desktop desktop);

struct IconLook {
  const char* symbol;
  const char* accessibilityLabel;
};
IconLook iconLook(HelperSnapshot::State state);

struct Header {
  std::string symbol;
  Tone tone = Tone::accent;
  std::string title = "Ambrix Helper";
  std::string status;
};
Header headerOf(const HelperSnapshot& snapshot);

struct ProblemCard {
  std::string title;
  std::string detail;
  std::string hint;
  Tone tone = Tone::orange;
};
// At most one: the listener problem first, else Tailscale being off.
std::optional<ProblemCard> problemCardOf(const HelperSnapshot& snapshot, Desktop desktop);

struct DeviceRow {
  std::string name;
  std::optional<std::string> detail;
  bool connected = false;
  std::string symbol;
};
// Connected devices in the snapshot's order, then the paired ones no connected name accounts
// for, with their last-seen texts. Empty when there is nothing to list.
std::vector<DeviceRow> deviceRowsOf(const InterfaceState& state);
std::string deviceSymbol(const std::string& name);

inline constexpr const char* devicesHeading = "Devices";
inline constexpr const char* noDevicesTitle = "No devices paired yet";
inline constexpr const char* noDevicesText =
    "Scan the pairing code with Ambrix on your iPhone or iPad to see and move this Mac’s windows there.";
inline constexpr const char* showPairingCodeTitle = "Show Pairing Code";
inline constexpr const char* connectedBadge = "Connected";
inline constexpr const char* thisMacHeading = "This Mac";
inline constexpr const char* pairMenuTitle = "Pair a Device…";
inline constexpr const char* startAtLoginTitle = "Start at Login";
inline constexpr const char* quitTitle = "Quit Ambrix Helper";

struct RowButton {
  std::string title;
  std::string accessibilityLabel;
  Action action;
};

struct StatusRow {
  std::string symbol;
  Tone tone = Tone::secondary;
  std::string title;
  std::optional<std::string> value;
  Tone valueTone = Tone::secondary;
  bool monospaced = false;
  std::optional<RowButton> button;
};
// Tailscale, windows and menus, one row per device display, the curtain while it is up, the
// moved windows while there are any.
std::vector<StatusRow> macRowsOf(const InterfaceState& state);

// "1 window moved", "3 windows moved".
std::string movedWindowsText(int count);

}  // namespace ambrix::views
