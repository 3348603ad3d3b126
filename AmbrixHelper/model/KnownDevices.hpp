#pragma once
// The devices that have ever said hello, as the model keeps them and as they are stored under
// the user-defaults key "knownDevices": a JSON array of {"model": text, "lastSeen": seconds
// since 1 January 2001 00:00:00 UTC}, oldest hello first.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ambrix {

using Date = std::chrono::system_clock::time_point;

struct KnownDevice {
  std::string model;
  Date lastSeen;

  friend bool operator==(const KnownDevice&, const KnownDevice&) = default;
};

namespace KnownDevices {

inline constexpr const char* defaultsKey = "knownDevices";

// Seconds between the Unix epoch and 1 January 2001 00:00:00 UTC, the stored dates' origin.
inline constexpr double referenceDateOffset = 978307200.0;

std::vector<std::uint8_t> encode(const std::vector<KnownDevice>& devices);
// Anything that does not decode reads as an empty list.
std::vector<KnownDevice> decode(std::span<const std::uint8_t> data);

// Drops every entry with exactly this model and appends a fresh one seen at `now`.
void remember(std::vector<KnownDevice>& devices, const std::string& model, Date now);

}  // namespace KnownDevices

// "Last seen just now" within a minute, else "Last seen " and the relative date-time text in
// full units ("Last seen 2 hours ago"), in the user's locale.
std::string lastSeenText(Date date, Date now);

}  // namespace ambrix
