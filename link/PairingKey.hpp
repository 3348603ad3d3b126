#pragma once
// The pairing key: 32 random bytes shared by the helper and its paired devices, and what both
// ends derive from it. The key bytes never appear in a description or a log line.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix {

class PairingKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  // A key from exactly 32 bytes; any other count gives none.
  static std::optional<PairingKey> fromBytes(std::span<const std::uint8_t> bytes);
  // A new key from the system's cryptographic random source (fatal if that fails).
  static PairingKey generate();
  // A typed key in its text form (Crockford Base32, hyphens and spaces allowed); none if unreadable.
  static std::optional<PairingKey> fromText(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // "PairingKey(" + check code + ")".
  std::string description() const;

  friend bool operator==(const PairingKey&, const PairingKey&) = default;

 private:
  explicit PairingKey(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

// The TLS pre-shared key: HMAC-SHA256 of the PSK label under the key.
std::array<std::uint8_t, 32> preSharedKey(const PairingKey& key);
// The TLS PSK identity: 16 raw bytes, or their 32-character lower-case hex text.
std::vector<std::uint8_t> pskIdentity(const PairingKey& key);
// The check code shown on both ends, such as "AB12-CD34".
std::string fingerprint(const PairingKey& key);
// The 64-character text form.
std::string keyText(const PairingKey& key);

}  // namespace ambrix
