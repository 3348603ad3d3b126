#pragma once
// The EDID block a monitor reports, reduced to what the helper reads (maker, product, serial,
// monitor name) and written for the outputs it lights itself, so that they carry the same
// identity on X11 as a device display has elsewhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ambrix::x11 {

struct EdidIdentity {
  std::uint32_t vendor = 0;   // bytes 8-9, big-endian (the PNP maker code)
  std::uint32_t product = 0;  // bytes 10-11, little-endian
  std::uint32_t serial = 0;   // bytes 12-15, little-endian
  std::string name;           // the monitor-name descriptor, if any
  friend bool operator==(const EdidIdentity&, const EdidIdentity&) = default;
};

// A 128-byte base block with the identity, the physical size and a monitor name (at most 13
// characters are kept); the checksum is right.
std::vector<std::uint8_t> makeEdid(const EdidIdentity& identity, int widthMillimetres, int heightMillimetres);
// None for bytes that are not an EDID base block.
std::optional<EdidIdentity> readEdid(std::span<const std::uint8_t> bytes);

// The timings of a custom mode of w x h pixels at `refresh` Hz: short blanking, as the dummy and
// virtual outputs accept.
struct ModeTiming {
  unsigned width = 0, hSyncStart = 0, hSyncEnd = 0, hTotal = 0;
  unsigned height = 0, vSyncStart = 0, vSyncEnd = 0, vTotal = 0;
  unsigned long dotClock = 0;  // Hz
};
ModeTiming modeTiming(unsigned width, unsigned height, double refresh);

}  // namespace ambrix::x11
