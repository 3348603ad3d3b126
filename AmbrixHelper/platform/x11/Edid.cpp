/*
 * Writes and parses the 128-byte EDID base block and derives the timings of a custom mode.
 * makeEdid and readEdid share the layout constants below, so an identity written by one is read
 * back by the other, apart from a name cut at 13 characters or stripped of trailing spaces.
 * modeTiming is independent of both and adds fixed blanking to the requested size. Nothing here
 * talks to the X server or keeps state between calls.
 */
#include "AmbrixHelper/platform/x11/Edid.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ambrix::x11 {

namespace {
constexpr std::array<std::uint8_t, 8> header{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t blockSize = 128;
constexpr std::size_t firstDescriptor = 54;
constexpr std::size_t descriptorSize = 18;
constexpr std::uint8_t monitorNameTag = 0xFC;
constexpr std::uint8_t dummyTag = 0x10;
}  // namespace

std::vector<std::uint8_t> makeEdid(const EdidIdentity& identity, int widthMillimetres, int heightMillimetres) {
  std::vector<std::uint8_t> edid(blockSize, 0);
  std::copy(header.begin(), header.end(), edid.begin());
  edid[8] = static_cast<std::uint8_t>(identity.vendor >> 8);
  edid[9] = static_cast<std::uint8_t>(identity.vendor);
  edid[10] = static_cast<std::uint8_t>(identity.product);
  edid[11] = static_cast<std::uint8_t>(identity.product >> 8);
  for (int i = 0; i < 4; ++i) edid[12 + i] = static_cast<std::uint8_t>(identity.serial >> (8 * i));
  edid[16] = 0;    // week unknown
  edid[17] = 36;   // 2026
  edid[18] = 1;    // EDID 1.4
  edid[19] = 4;
  edid[20] = 0x80;  // digital input
  // Rounds millimetres to whole centimetres and keeps them within one byte: 344 mm becomes (344 +
  // 5) / 10 = 34, and anything above 2554 mm stays at 255.
  edid[21] = static_cast<std::uint8_t>(std::clamp((widthMillimetres + 5) / 10, 0, 255));
  edid[22] = static_cast<std::uint8_t>(std::clamp((heightMillimetres + 5) / 10, 0, 255));
  edid[23] = 120;   // gamma 2.2
  edid[24] = 0x0A;  // RGB, preferred timing in the first descriptor
  for (std::size_t i = 38; i < 54; ++i) edid[i] = 0x01;  // no standard timings

  for (std::size_t d = 0; d < 4; ++d) {
    const std::size_t at = firstDescriptor + d * descriptorSize;
    edid[at + 3] = d == 0 && !identity.name.empty() ? monitorNameTag : dummyTag;
    if (edid[at + 3] != monitorNameTag) continue;
    const std::string name = identity.name.substr(0, 13);
    std::size_t i = 0;
    for (; i < name.size(); ++i) edid[at + 5 + i] = static_cast<std::uint8_t>(name[i]);
    // A line feed ends a name shorter than 13 characters and spaces fill the rest: five letters
    // are followed by 0x0A and seven spaces. A name of exactly 13 fills the field and has no
    // terminator.
    if (i < 13) edid[at + 5 + i++] = 0x0A;
    for (; i < 13; ++i) edid[at + 5 + i] = 0x20;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < blockSize; ++i) sum += edid[i];
  // Makes the 128 bytes add up to 0 modulo 256. A sum of 1000 leaves 232, so the byte is 24; the
  // outer modulo turns 256 into 0 when the sum is already a multiple.
  edid[blockSize - 1] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
  return edid;
}

std::optional<EdidIdentity> readEdid(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < blockSize || !std::equal(header.begin(), header.end(), bytes.begin())) return std::nullopt;
  EdidIdentity identity;
  identity.vendor = (std::uint32_t{bytes[8]} << 8) | bytes[9];
  identity.product = bytes[10] | (std::uint32_t{bytes[11]} << 8);
  for (int i = 0; i < 4; ++i) identity.serial |= std::uint32_t{bytes[12 + i]} << (8 * i);
  for (std::size_t d = 0; d < 4; ++d) {
    const std::size_t at = firstDescriptor + d * descriptorSize;
    if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 3] != monitorNameTag) continue;
    std::string name;
    for (std::size_t i = 0; i < 13; ++i) {
      const std::uint8_t c = bytes[at + 5 + i];
      if (c == 0x0A) break;
      name.push_back(static_cast<char>(c));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    identity.name = name;
  }
  return identity;
}

ModeTiming modeTiming(unsigned width, unsigned height, double refresh) {
  ModeTiming t;
  t.width = width;
  t.hSyncStart = width + 48;
  t.hSyncEnd = width + 80;
  t.hTotal = width + 160;
  t.height = height;
  t.vSyncStart = height + 3;
  t.vSyncEnd = height + 8;
  t.vTotal = height + 30;
  // The product is taken in double so that it can't overflow unsigned. 1920x1080 at 60 Hz has
  // totals of 2080 and 1110, hence 138528000 Hz.
  t.dotClock = static_cast<unsigned long>(std::llround(double(t.hTotal) * t.vTotal * (refresh > 0 ? refresh : 60)));
  return t;
}

}  // namespace ambrix::x11
