/*
 * Turns the pushed helper state into the texts, symbols, tones and rows of the panel. Each
 * function works only from its arguments and keeps nothing between calls, so the same state gives
 * the same panel. The header and the problem card both put a listener failure before a missing
 * Tailscale address. Wording that names the Mac passes through forDesktop, and a row that can be
 * acted on carries its action in its button.
 */
#include "AmbrixHelper/interface/views/PanelView.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace ambrix::views {

// Goes through the text once and copies what doesn't match byte by byte, which leaves UTF-8
// characters whole. "Restart the Mac." becomes "Restart the computer.", while a plain "Mac"
// outside these phrases, as in "Mac Sound", stays. Matching is case-sensitive, so "This Mac" has
// its own entry.
std::string forDesktop(const std::string& text, Desktop desktop) {
  if (desktop == Desktop::simulatedMac) return text;
  static const std::array<std::pair<std::string_view, std::string_view>, 5> words = {{
      {"This Mac", "This Computer"},
      {"this Mac’s", "this computer’s"},
      {"this Mac", "this computer"},
      {"the Mac", "the computer"},
      {"Mac’s", "computer’s"},
  }};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [from, to] : words) {
      if (text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

IconLook iconLook(HelperSnapshot::State state) {
  // There is no default case, so a compiler can warn when a new state isn't handled. The two
  // states that need attention leave the switch and share the look below it.
  switch (state) {
    case HelperSnapshot::State::connected:
      return {"iphone.gen3.radiowaves.left.and.right", "Ambrix Helper, device connected"};
    case HelperSnapshot::State::waiting: return {"iphone.gen3", "Ambrix Helper"};
    case HelperSnapshot::State::unreachable:
    case HelperSnapshot::State::problem: break;
  }
  return {"iphone.gen3.slash", "Ambrix Helper, needs attention"};
}

// Symbol with tone, and status text, are chosen in two separate chains that must keep the same
// order: listener problem, connected, Tailscale. A connected device with no Tailscale address is
// therefore green and "Connected to" in both. The second chain is finer, as "Waiting for a device"
// and "Ready to pair" share one look.
Header headerOf(const HelperSnapshot& s) {
  Header header;
  if (s.listenerProblem) {
    header.symbol = "iphone.gen3.slash";
    header.tone = Tone::red;
  } else if (!s.connectedDevices.empty()) {
    header.symbol = "iphone.gen3.radiowaves.left.and.right";
    header.tone = Tone::green;
  } else if (s.tailscaleAddress) {
    header.symbol = "iphone.gen3";
    header.tone = Tone::accent;
  } else {
    header.symbol = "iphone.gen3.slash";
    header.tone = Tone::orange;
  }
  if (s.listenerProblem) header.status = "Not accepting connections";
  else if (s.connectedDevices.size() == 1) header.status = "Connected to " + s.connectedDevices.front();
  else if (s.connectedDevices.size() >= 2)
    header.status = "Connected to " + std::to_string(s.connectedDevices.size()) + " devices";
  else if (!s.tailscaleAddress) header.status = "Not reachable from your devices";
  else if (!s.pairedDevices.empty()) header.status = "Waiting for a device";
  else header.status = "Ready to pair";
  return header;
}

std::optional<ProblemCard> problemCardOf(const HelperSnapshot& s, Desktop desktop) {
  // With both problems present only this card appears. Its detail is the listener's own message
  // and is passed on unchanged.
  if (s.listenerProblem)
    return ProblemCard{"Devices can’t connect", *s.listenerProblem,
                       forDesktop("Quit Ambrix Helper and open it again. If this keeps happening, restart the Mac.",
                                  desktop),
                       Tone::red};
  if (!s.tailscaleAddress)
    return ProblemCard{"Tailscale is off", forDesktop("Your devices reach this Mac through Tailscale.", desktop),
                       forDesktop("Open Tailscale on this Mac and sign in. Ambrix Helper picks it up by itself.",
                                  desktop),
                       Tone::orange};
  return std::nullopt;
}

std::string deviceSymbol(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Lower case makes the match ignore how the name is written: "iPad13,4" becomes "ipad13,4" and
  // gets the iPad symbol. Other names, and an empty one, get the plain rectangle.
  if (lower.starts_with("ipad")) return "ipad.gen2";
  if (lower.starts_with("iphone")) return "iphone.gen3";
  return "rectangle.portrait";
}

std::vector<DeviceRow> deviceRowsOf(const InterfaceState& state) {
  const HelperSnapshot& s = state.snapshot;
  std::vector<DeviceRow> rows;
  // Each connected name accounts for one paired device of that name.
  std::vector<bool> accounted(s.pairedDevices.size(), false);
  for (const auto& name : s.connectedDevices) {
    rows.push_back({name, std::nullopt, true, deviceSymbol(name)});
    for (std::size_t i = 0; i < s.pairedDevices.size(); ++i) {
      if (!accounted[i] && s.pairedDevices[i].name == name) {
        accounted[i] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < s.pairedDevices.size(); ++i) {
    if (accounted[i]) continue;
    const auto& name = s.pairedDevices[i].name;
    std::optional<std::string> detail;
    // The texts match the paired devices by index. A list that is too short or an empty text
    // leaves the row without a detail.
    if (i < state.lastSeen.size() && !state.lastSeen[i].empty()) detail = state.lastSeen[i];
    rows.push_back({name, detail, false, deviceSymbol(name)});
  }
  return rows;
}

std::string movedWindowsText(int count) {
  return count == 1 ? "1 window moved" : std::to_string(count) + " windows moved";
}

std::vector<StatusRow> macRowsOf(const InterfaceState& state) {
  const HelperSnapshot& s = state.snapshot;
  std::vector<StatusRow> rows;
  // Starts out as the row for a working connection, with the address in a monospaced font. The
  // branch for "Off" changes both tones and the font.
  StatusRow tailscale{"network", Tone::indigo, "Tailscale", std::nullopt, Tone::indigo, true, std::nullopt};
  if (s.tailscaleAddress) {
    tailscale.value = *s.tailscaleAddress;
  } else {
    tailscale.tone = Tone::orange;
    tailscale.value = "Off";
    tailscale.valueTone = Tone::orange;
    tailscale.monospaced = false;
  }
  rows.push_back(std::move(tailscale));

  StatusRow windows{"macwindow.on.rectangle", Tone::green, "Windows and menus", std::nullopt, Tone::green, false,
                    std::nullopt};
  if (s.canMoveWindows) {
    windows.value = "Allowed";
  } else {
    windows.tone = Tone::orange;
    // The button takes the place of the value, so the row reads either "Allowed" or offers the way
    // to the guide.
    windows.button = RowButton{"Allow…", "Allow moving windows and using menus", Action::showAccessibility};
  }
  rows.push_back(std::move(windows));

  for (const auto& line : s.displays)
    rows.push_back({"rectangle.portrait.on.rectangle.portrait", Tone::secondary, "Device display", line,
                    Tone::secondary, true, std::nullopt});
  if (s.curtainOn)
    rows.push_back({"eye.slash", Tone::secondary, "Screens covered", std::nullopt, Tone::secondary, false,
                    RowButton{"Lift", forDesktop("Uncover this Mac’s screens", state.desktop), Action::liftCurtain}});
  // The count is part of the title, and no row is added at zero, so "0 windows moved" doesn't
  // appear here.
  if (s.movedWindowCount > 0)
    rows.push_back({"rectangle.on.rectangle", Tone::secondary, movedWindowsText(s.movedWindowCount), std::nullopt,
                    Tone::secondary, false,
                    RowButton{"Put Back", "Put moved windows back", Action::restoreWindows}});
  return rows;
}

}  // namespace ambrix::views
