// Any text given to the pairing-code parser: it must never crash or throw, and every code it
// accepts must survive being written as a QR text and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/pairing/PairingCode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto code = ambrix::PairingCode::parse(text);
  if (!code) return 0;
  auto again = ambrix::PairingCode::parse(ambrix::qrURL(*code));
  if (!again || !(*again == *code)) std::abort();
  return 0;
}
