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
  // A new key from the system's cryptographic random source; the process aborts if that source
  // fails. Its PSK identity is always the raw 16-byte form.
  static PairingKey generate();
  // A typed key in its text form: Crockford Base32, case-insensitive, hyphens and spaces
  // skipped, O read as 0 and I, L as 1. None unless exactly 32 bytes come out.
  static std::optional<PairingKey> fromText(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // "PairingKey(" + check code + ")".
  std::string description() const;

  friend bool operator==(const PairingKey&, const PairingKey&) = default;

 private:
  explicit PairingKey(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

// The HMAC-SHA256 messages of the three derivations. Every device derives the same values, so
// these texts can never change without breaking every pairing.
namespace PairingLabel {
inline constexpr std::string_view preSharedKey = "ambrix link tls psk v01";
inline constexpr std::string_view pskIdentity = "ambrix link tls identity v01";
inline constexpr std::string_view checkCode = "ambrix link fingerprint v01";
}  // namespace PairingLabel

// The TLS pre-shared key: HMAC-SHA256 of the PSK label under the key.
std::array<std::uint8_t, 32> preSharedKey(const PairingKey& key);
// The TLS PSK identity: the first 16 bytes of HMAC-SHA256 of the identity label, or their
// 32-character lower-case hex text when any of the bytes after the first is zero. Both ends
// apply the same rule, so it must stay exactly as it is.
std::vector<std::uint8_t> pskIdentity(const PairingKey& key);
// The check code shown on both ends: 9 characters of the shape "AB12-CD34".
std::string fingerprint(const PairingKey& key);
// The 64-character text form: 52 Crockford Base32 characters in 13 groups of 4 joined by "-".
std::string keyText(const PairingKey& key);

// Crockford Base32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), most significant bit first, the last
// character padded with zero bits, no padding characters and no check symbol.
std::string crockfordBase32(std::span<const std::uint8_t> bytes);

}  // namespace ambrix
