// Any typed key text: reading it must never crash, and a key it gives must read back from its
// own text form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/pairing/PairingKey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = ambrix::PairingKey::fromText(text);
  if (!key) return 0;
  std::string canonical = ambrix::keyText(*key);
  if (canonical.size() != 64 || ambrix::PairingKey::fromText(canonical) != key) std::abort();
  return 0;
}
