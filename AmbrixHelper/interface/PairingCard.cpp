/*
 * Builds the pairing card as plain text. `render` joins the pieces in a fixed order and puts a
 * hint in place of a QR code or address it cannot get; address and footer come from the code
 * shared with the card view.
 */
#include "AmbrixHelper/interface/PairingCard.hpp"

#include <sstream>

#include "AmbrixHelper/interface/views/CardView.hpp"

namespace ambrix::PairingCard {

std::optional<std::string> qrCodeText(const std::string& text) {
  const auto code = views::qrMatrix(text);
  if (!code) return std::nullopt;
  constexpr int quiet = 2;
  const int width = code->size;
  const int size = width + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return code->at(x, y);
  };
  std::string out;
  // Each character covers two module rows. A code of 21 modules plus 2 quiet ones on either side
  // is 25 rows, giving 13 lines; the last has no lower row, so its bottom half stays undrawn.
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      const bool topLight = !dark(x, y);
      const bool bottomLight = y + 1 < size ? !dark(x, y + 1) : false;
      if (topLight && bottomLight) out += "█";
      else if (topLight) out += "▀";
      else if (bottomLight) out += "▄";
      else out += " ";
    }
    out += '\n';
  }
  return out;
}

std::optional<std::string> addressText(const PairingInfo& info) { return views::addressOf(info); }

std::string footerText(int pairedCount) { return views::cardFooter(pairedCount, true); }

std::string render(const PairingInfo& info, const std::optional<std::string>& keyText) {
  std::ostringstream out;
  out << info.macName << "\n" << instructions << "\n\n";
  if (auto qr = qrCodeText(info.qrText)) out << *qr;
  else out << cannotDraw << ". " << copyKeyInstead << "\n";
  out << "\n";
  const auto address = addressText(info);
  out << "Address:      " << (address ? *address : std::string("⚠ ") + noHost) << "\n";
  out << "Check code:   " << info.fingerprint << "\n";
  if (keyText) out << "Pairing key:  " << *keyText << "\n";
  out << "\n" << footerText(info.pairedCount) << "\n";
  return out.str();
}

}  // namespace ambrix::PairingCard
