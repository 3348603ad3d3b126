/*
 * Keeps the short-lived state of the pairing card and makes its address, footer and QR modules
 * from plain values. Each copy hands out a ticket that its timer brings back, so an old timer
 * can't clear a newer "Copied".
 */
#include "AmbrixHelper/interface/views/CardView.hpp"

#include <memory>

#ifdef AMBRIX_HAVE_QRENCODE
#include <qrencode.h>
#endif

namespace ambrix::views {

void CardState::reset() {
  shownKey_.reset();
  copied_.reset();
  confirmingReset = false;
  ++ticket_;  // timers still running from before belong to no copy now
}

std::uint64_t CardState::copied(Item item) {
  copied_ = item;
  return ++ticket_;
}

// If the address is copied with ticket 1 and the key with ticket 2, timer 1 does nothing and timer
// 2 clears the title.
void CardState::copyTimerFired(std::uint64_t ticket) {
  if (ticket == ticket_) copied_.reset();
}

std::optional<std::string> addressOf(const PairingInfo& info) {
  if (!info.host) return std::nullopt;
  return *info.host + ":" + std::to_string(info.port);
}

std::string cardFooter(int pairedCount, bool simulatedMac) {
  std::string count;
  if (pairedCount == 0) count = "No devices paired yet.";
  else if (pairedCount == 1) count = "1 device paired.";
  else count = std::to_string(pairedCount) + " devices paired.";
  return count + " Anyone with this code can see and move windows on this " +
         (simulatedMac ? "Mac" : "computer") + ". Reset it if it leaks.";
}

std::optional<QrMatrix> qrMatrix([[maybe_unused]] const std::string& text) {
#ifdef AMBRIX_HAVE_QRENCODE
  // Version 0 lets the library choose the smallest code that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;
  QrMatrix matrix;
  matrix.size = code->width;
  matrix.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
  // Only the lowest bit of a module's byte says whether it is dark; the others describe its role.
  for (std::size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
#else
  return std::nullopt;
#endif
}

}  // namespace ambrix::views
