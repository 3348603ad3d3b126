#pragma once
// The pairing card drawn as text, for a terminal: the QR code of the pairing URL, the address,
// the check code, the paired count and, only when asked for, the key's text form.

#include <optional>
#include <string>

#include "AmbrixHelper/model/PairingInfo.hpp"

namespace ambrix::PairingCard {

inline constexpr const char* instructions =
    "In Ambrix, tap Mac Windows on the toolbar, then Pair with Ambrix Helper.";
inline constexpr const char* noHost = "Start Tailscale on this Mac";
inline constexpr const char* cannotDraw = "Can’t draw the code";
inline constexpr const char* copyKeyInstead = "Copy the key instead and type it in Ambrix.";

// The QR code of `text` (UTF-8 bytes, error correction level M) in half-block characters, light
// modules drawn as blocks so that it scans on a dark terminal, with a quiet zone around it. None
// when the code cannot be made.
std::optional<std::string> qrCodeText(const std::string& text);

// "host:port", or none without a host.
std::optional<std::string> addressText(const PairingInfo& info);

// "No devices paired yet.", "1 device paired." or "N devices paired.", followed by the warning
// about who can use the code.
std::string footerText(int pairedCount);

// The whole card. `keyText` is shown only when given.
std::string render(const PairingInfo& info, const std::optional<std::string>& keyText);

}  // namespace ambrix::PairingCard
