/*
 * Makes and reads pairing keys and derives from them what the two sides need. Each derived value
 * is an HMAC-SHA256 keyed with the pairing key over its own label, so the pre-shared key, the
 * identity and the check code differ while needing no stored state. The text forms share one
 * base-32 alphabet: crockfordBase32 writes it and fromText reads it back. Unusable input gives
 * none, while a failing OpenSSL call ends the process.
 */
#include "link/pairing/PairingKey.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ambrix {
namespace {

// A label of another length would change the values derived from it, so it stops the build.
static_assert(PairingLabel::preSharedKey.size() == 23);
static_assert(PairingLabel::pskIdentity.size() == 28);
static_assert(PairingLabel::checkCode.size() == 27);

constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

using Digest = std::array<std::uint8_t, 32>;

Digest hmac(const PairingKey& key, std::string_view label) {
  Digest out{};
  unsigned int length = 0;
  const unsigned char* result =
      HMAC(EVP_sha256(), key.bytes().data(), static_cast<int>(key.bytes().size()),
           reinterpret_cast<const unsigned char*>(label.data()), label.size(), out.data(), &length);
  if (result == nullptr || length != out.size()) {
    // Only a broken OpenSSL installation gets here; carrying on would derive a wrong key.
    std::fputs("Ambrix: HMAC-SHA256 is not available\n", stderr);
    std::abort();
  }
  return out;
}

// Looks only at the part of the digest that pskIdentity uses.
bool rawIdentityHasInnerZero(const Digest& digest) {
  return std::find(digest.begin() + 1, digest.begin() + 16, 0) != digest.begin() + 16;
}

// The value of an upper-case alphabet character, -1 for anything else.
int crockfordValue(char c) {
  switch (c) {
    case 'O': return 0;
    case 'I':
    case 'L': return 1;
    default: break;
  }
  // The search covers the 32 characters and not the array's terminating zero, which would
  // otherwise pass as the value 32.
  const char* at = std::find(alphabet, alphabet + 32, c);
  return at == alphabet + 32 ? -1 : static_cast<int>(at - alphabet);
}

}  // namespace

std::optional<PairingKey> PairingKey::fromBytes(std::span<const std::uint8_t> bytes) {
  Bytes key;
  if (bytes.size() != key.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return PairingKey(key);
}

PairingKey PairingKey::generate() {
  for (;;) {
    Bytes bytes;
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      std::fputs("Ambrix: the system's cryptographic random source failed; cannot make a pairing key\n",
                 stderr);
      std::abort();
    }
    PairingKey key(bytes);
    // Keys whose identity would need the hex form are drawn again, so pskIdentity gives 16 raw
    // bytes for each generated key.
    if (!rawIdentityHasInnerZero(hmac(key, PairingLabel::pskIdentity))) return key;
  }
}

std::optional<PairingKey> PairingKey::fromText(std::string_view text) {
  Bytes bytes;
  std::size_t count = 0;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    // Folded first, because crockfordValue knows only upper case.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    int value = crockfordValue(c);
    if (value < 0) return std::nullopt;
    // At most 7 bits are pending before 5 more arrive, so the mask drops only bits already stored.
    // "ZW" gives 31, then 31 * 32 + 28 = 1020; shifting out the 2 spare bits leaves the byte 255.
    accumulator = ((accumulator << 5) | static_cast<std::uint32_t>(value)) & 0x1FFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // Excess characters fail here, before the array would overflow; too few fail after the loop.
      if (count == bytes.size()) return std::nullopt;
      bytes[count++] = static_cast<std::uint8_t>(accumulator >> bits);
    }
  }
  if (count != bytes.size()) return std::nullopt;
  return PairingKey(bytes);
}

// Shows the check code, so a printed description does not contain the key itself.
std::string PairingKey::description() const { return "PairingKey(" + fingerprint(*this) + ")"; }

std::array<std::uint8_t, 32> preSharedKey(const PairingKey& key) {
  return hmac(key, PairingLabel::preSharedKey);
}

std::vector<std::uint8_t> pskIdentity(const PairingKey& key) {
  Digest digest = hmac(key, PairingLabel::pskIdentity);
  // Keys from fromBytes or fromText were not screened as generate screens its own, so both forms
  // occur. The fallback writes the same 16 bytes as 32 hex digits, none of which is a zero byte.
  if (!rawIdentityHasInnerZero(digest)) return {digest.begin(), digest.begin() + 16};
  static constexpr char hex[] = "0123456789abcdef";
  std::vector<std::uint8_t> text;
  text.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    text.push_back(static_cast<std::uint8_t>(hex[digest[i] >> 4]));
    text.push_back(static_cast<std::uint8_t>(hex[digest[i] & 0x0F]));
  }
  return text;
}

std::string fingerprint(const PairingKey& key) {
  Digest digest = hmac(key, PairingLabel::checkCode);
  // Five bytes are 40 bits, exactly eight characters without padding.
  std::string code = crockfordBase32(std::span(digest).first(5));
  return code.substr(0, 4) + "-" + code.substr(4, 4);
}

std::string keyText(const PairingKey& key) {
  std::string plain = crockfordBase32(key.bytes());
  std::string text;
  text.reserve(64);
  // A 32-byte key gives 52 characters in 13 groups, which with 12 dashes fills the 64 reserved.
  for (std::size_t i = 0; i < plain.size(); i += 4) {
    if (i > 0) text += '-';
    text.append(plain, i, 4);
  }
  return text;
}

std::string crockfordBase32(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    accumulator = ((accumulator << 8) | byte) & 0x1FFF;
    bits += 8;
    // At most 4 bits carry over between bytes, so 13 bits of accumulator are enough.
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(accumulator >> bits) & 31];
    }
  }
  // Pads the last bits with zeros on the right: the byte FF gives "Z", then its remaining 111
  // becomes 11100, which is "W". Empty input gives empty text.
  if (bits > 0) out += alphabet[(accumulator << (5 - bits)) & 31];
  return out;
}

}  // namespace ambrix
