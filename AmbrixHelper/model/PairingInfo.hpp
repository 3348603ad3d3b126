#pragma once
// What the pairing card shows: a value built afresh from the model on every render.

#include <cstdint>
#include <optional>
#include <string>

namespace ambrix {

struct PairingInfo {
  std::string macName;
  // The Tailscale address, when there is one.
  std::optional<std::string> host;
  std::uint16_t port = 0;
  // The check code both ends show.
  std::string fingerprint;
  // The pairing URL the QR code carries.
  std::string qrText;
  int pairedCount = 0;

  friend bool operator==(const PairingInfo&, const PairingInfo&) = default;
};

}  // namespace ambrix
