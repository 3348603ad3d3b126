#pragma once
// The pairing card's view state and texts, without any toolkit: which button reads "Copied",
// whether the key is shown, whether the reset is being confirmed, and the QR code's modules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/model/PairingInfo.hpp"

namespace ambrix::views {

inline constexpr const char* cardInstructions =
    "In Ambrix, tap Mac Windows on the toolbar, then Pair with Ambrix Helper.";
inline constexpr const char* qrHint = "Scan it with the Ambrix app on your iPhone or iPad.";
inline constexpr const char* checkCodeHelp = "Ambrix shows the same check code after pairing.";
inline constexpr const char* resetTitle = "Reset pairing?";
inline constexpr const char* resetMessage =
    "Every paired iPhone and iPad stops connecting until it scans the new code. Connected devices are "
    "disconnected now.";
inline constexpr const char* resetButton = "Reset Pairing";
inline constexpr const char* resetMenuButton = "Reset Pairing…";
// How long a button reads "Copied".
inline constexpr int copiedMilliseconds = 2000;

class CardState {
 public:
  enum class Item { address, key };

  // The card appeared: the key hidden, nothing copied, no confirmation.
  void reset();

  // A copy of `item` happened: that button reads "Copied". Returns the copy's ticket for its
  // timer.
  std::uint64_t copied(Item item);
  // The timer of the copy with `ticket` fired: cleared only if no later copy happened since.
  void copyTimerFired(std::uint64_t ticket);
  std::optional<Item> copiedItem() const { return copied_; }
  std::string copyAddressTitle() const { return copied_ == Item::address ? "Copied" : "Copy Address"; }
  std::string copyKeyTitle() const { return copied_ == Item::key ? "Copied" : "Copy Key"; }

  void showKey(std::string text) { shownKey_ = std::move(text); }
  void hideKey() { shownKey_.reset(); }
  const std::optional<std::string>& shownKey() const { return shownKey_; }
  std::string showKeyTitle() const { return shownKey_ ? "Hide Key" : "Show Key"; }

  bool confirmingReset = false;

 private:
  std::optional<std::string> shownKey_;
  std::optional<Item> copied_;
  std::uint64_t ticket_ = 0;
};

// "host:port", or none without a host.
std::optional<std::string> addressOf(const PairingInfo& info);
// "No devices paired yet." / "1 device paired." / "N devices paired." and the warning.
std::string cardFooter(int pairedCount, bool simulatedMac);

// The QR code's modules, without a quiet zone.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;  // row by row
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};
// The code of the UTF-8 bytes of `text` with error correction level M; none when it cannot be
// made (too long, or no QR library in this build).
std::optional<QrMatrix> qrMatrix(const std::string& text);

}  // namespace ambrix::views
