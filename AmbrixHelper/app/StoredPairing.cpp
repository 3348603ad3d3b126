/*
 * Builds the pairing card from the stored key, the desktop's name and the saved preferences.
 */
#include "AmbrixHelper/app/StoredPairing.hpp"

#include "AmbrixHelper/model/KnownDevices.hpp"
#include "link/pairing/PairingCode.hpp"
#include "link/records/AmbrixLink.hpp"

namespace ambrix {

PairingInfo storedPairingInfo(const PairingKey& key, Workspace& workspace, UserDefaults& userDefaults,
                              std::optional<std::string> tailscaleAddress) {
  PairingInfo info;
  info.macName = workspace.localizedHostName().value_or(unnamedComputer);
  info.host = std::move(tailscaleAddress);
  info.port = AmbrixLink::defaultPort;
  info.fingerprint = fingerprint(key);
  // The URL repeats the host, port and name set above, so it must come after them.
  info.qrText = qrURL(PairingCode{key, info.host, info.port, info.macName});
  // Without saved devices the count keeps its default.
  if (auto data = userDefaults.data(KnownDevices::defaultsKey))
    info.pairedCount = static_cast<int>(KnownDevices::decode(*data).size());
  return info;
}

}  // namespace ambrix
