#include "AmbrixHelper/interface/PairingCard.hpp"

#include <memory>
#include <sstream>

#ifdef AMBRIX_HAVE_QRENCODE
#include <qrencode.h>
#endif

namespace ambrix::PairingCard {

std::optional<std::string> qrCodeText([[maybe_unused]] const std::string& text) {
#ifdef AMBRIX_HAVE_QRENCODE
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;
  constexpr int quiet = 2;
  const int width = code->width;
  const int size = width + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  std::string out;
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
#else
  return std::nullopt;
#endif
}

std::optional<std::string> addressText(const PairingInfo& info) {
  if (!info.host) return std::nullopt;
  return *info.host + ":" + std::to_string(info.port);
}

std::string footerText(int pairedCount) {
  std::string count;
  if (pairedCount == 0) count = "No devices paired yet.";
  else if (pairedCount == 1) count = "1 device paired.";
  else count = std::to_string(pairedCount) + " devices paired.";
  return count + " Anyone with this code can see and move windows on this Mac. Reset it if it leaks.";
}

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
