#pragma once
// What the menu-bar panel shows: a value copy of the model, built afresh on every render, and
// the callbacks the panel and the pairing card are given.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/model/KnownDevices.hpp"

namespace ambrix {

struct HelperSnapshot {
  struct PairedDevice {
    std::string name;
    Date lastSeen;
    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
  };
  enum class State { connected, waiting, unreachable, problem };

  std::string macName;
  std::vector<std::string> connectedDevices;
  std::vector<PairedDevice> pairedDevices;
  std::optional<std::string> tailscaleAddress;
  std::optional<std::string> listenerProblem;
  std::vector<std::string> displays;
  int movedWindowCount = 0;
  bool canMoveWindows = false;
  bool startsAtLogin = false;
  std::string version;
  bool curtainOn = false;

  friend bool operator==(const HelperSnapshot&, const HelperSnapshot&) = default;
};

// The first rule that applies: a listener problem, a connected device, no Tailscale address,
// otherwise waiting.
HelperSnapshot::State stateOf(const HelperSnapshot& snapshot);
const char* stateName(HelperSnapshot::State state);

// Known devices, most recently seen first (equal dates keep their stored order).
std::vector<HelperSnapshot::PairedDevice> pairedDevicesOf(const std::vector<KnownDevice>& known);

// One line of the display summary: "1194×834 pt, Retina" (fractions dropped).
std::string displaySummaryLine(double widthPoints, double heightPoints);

struct MenuActions {
  std::function<void()> showPairing;
  std::function<void()> showAccessibility;
  std::function<void()> restoreWindows;
  std::function<void()> liftCurtain;
  std::function<void(bool)> setStartsAtLogin;
  std::function<void()> quit;
};

struct PairingActions {
  std::function<std::string()> keyText;
  std::function<void()> resetPairing;
};

}  // namespace ambrix
