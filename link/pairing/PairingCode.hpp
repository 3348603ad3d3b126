#pragma once
// The pairing code: what the helper's QR code carries and a device scans (or types as the key's
// text form) to pair. Its text is the pairing URL
//   ambrix://pair?v=1&key=<URL-safe Base64, unpadded>&host=…&port=5960&name=…

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/pairing/PairingKey.hpp"
#include "link/records/AmbrixLink.hpp"

namespace ambrix {

struct PairingCode {
  // The control-link port a code names when it does not say.
  static constexpr std::uint16_t defaultPort = AmbrixLink::defaultPort;

  PairingKey key;
  // An address at which the device can reach the computer (UTF-8).
  std::optional<std::string> host;
  std::uint16_t port = defaultPort;
  // The computer's name, for display on the device (UTF-8).
  std::optional<std::string> macName;

  // Reads a scanned pairing URL or, failing that, a typed key text (which gives a code with no
  // host, the default port and no name). White space around the text is ignored. Never throws;
  // none for anything unreadable. A text that is a pair URL ("ambrix" scheme, "pair" host) but
  // has a faulty version, key or encoding gives none and is not tried as a key text.
  static std::optional<PairingCode> parse(std::string_view text);

  friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

// The pairing URL's absolute text, the QR text. Items in the order v, key, host (if any), port,
// name (if any); names and values percent-encoded outside the URL unreserved set, so that
// `PairingCode::parse` gives the code back unchanged.
std::string qrURL(const PairingCode& code);

}  // namespace ambrix
