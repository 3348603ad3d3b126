/*
 * Makes, reads and writes 16-byte identifiers. Text and bytes correspond digit by digit, the high
 * half of each byte first, so `parse` takes back what `text` produces.
 */
#include "common/Uuid.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace ambrix {
namespace {

constexpr bool isHyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Gives -1 for anything but a hexadecimal digit, which `parse` takes as the sign to reject the
// text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  Uuid id;
  // Ends the program instead of returning an identifier that might not be unique.
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    std::fputs("Ambrix: the system's cryptographic random source failed\n", stderr);
    std::abort();
  }
  // The high half of byte 6 carries the version: 0xAB becomes 0x4B.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 carry the variant: 0xFF becomes 0xBF.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenAt(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    // The bytes start at zero, so two ORs build each one: for "E6", 14 << 4 gives 0xE0, and 6
    // makes it 0xE6.
    id.bytes[nibble / 2] = static_cast<std::uint8_t>(id.bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return id;
}

std::string Uuid::text() const {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte positions 4, 6, 8 and 10 are text positions 8, 13, 18 and 23, where `isHyphenAt`
    // expects the hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace ambrix
