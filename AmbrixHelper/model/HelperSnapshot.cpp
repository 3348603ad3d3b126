/*
 * Derives what the interface shows from plain values: one overall state, the paired devices in
 * display order, and a text line for a display. The functions keep no state and leave their input
 * unchanged.
 */
#include "AmbrixHelper/model/HelperSnapshot.hpp"

#include <algorithm>
#include <cmath>

namespace ambrix {

HelperSnapshot::State stateOf(const HelperSnapshot& snapshot) {
  using State = HelperSnapshot::State;
  // Tested first, so a listener problem shows even while a device is connected.
  if (snapshot.listenerProblem) return State::problem;
  if (!snapshot.connectedDevices.empty()) return State::connected;
  if (!snapshot.tailscaleAddress) return State::unreachable;
  return State::waiting;
}

const char* stateName(HelperSnapshot::State state) {
  switch (state) {
    case HelperSnapshot::State::connected: return "connected";
    case HelperSnapshot::State::waiting: return "waiting";
    case HelperSnapshot::State::unreachable: return "unreachable";
    case HelperSnapshot::State::problem: return "problem";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

std::vector<HelperSnapshot::PairedDevice> pairedDevicesOf(const std::vector<KnownDevice>& known) {
  std::vector<HelperSnapshot::PairedDevice> devices;
  devices.reserve(known.size());
  for (const auto& device : known) devices.push_back({device.model, device.lastSeen});
  std::stable_sort(devices.begin(), devices.end(),
                   [](const auto& a, const auto& b) { return a.lastSeen > b.lastSeen; });
  return devices;
}

std::string displaySummaryLine(double widthPoints, double heightPoints) {
  // Going through an integer keeps `to_string` from printing decimals: 833.9 becomes "833", where
  // the double would give "833.900000".
  auto whole = [](double value) { return std::to_string(static_cast<long long>(std::trunc(value))); };
  return whole(widthPoints) + "×" + whole(heightPoints) + " pt, Retina";
}

}  // namespace ambrix
