#pragma once
// The pairing card of the stored key, for `ambrix-helper pairing`, with the values the helper
// itself would show on the same desktop: the computer named as the helper names it (the
// desktop's localized host name, else "This Mac"), the Tailscale address it listens on, the
// control-link port and the count of devices that have said hello. A device paired from it
// stores the same name that the helper's card and its hello replies carry.

#include <optional>
#include <string>

#include "AmbrixHelper/model/PairingInfo.hpp"
#include "AmbrixHelper/platform/UserDefaults.hpp"
#include "AmbrixHelper/platform/Workspace.hpp"
#include "link/pairing/PairingKey.hpp"

namespace ambrix {

// The card's name when the desktop gives none; the model's own fallback.
inline constexpr const char* unnamedComputer = "This Mac";

PairingInfo storedPairingInfo(const PairingKey& key, Workspace& workspace, UserDefaults& userDefaults,
                              std::optional<std::string> tailscaleAddress);

}  // namespace ambrix
