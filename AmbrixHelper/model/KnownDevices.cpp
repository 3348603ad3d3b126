/*
 * Keeps the list of devices that have said hello, converts it to and from JSON bytes, and words
 * how long ago one was seen. In the JSON, dates are seconds from a reference date, shifted by
 * `referenceDateOffset` from the clock's epoch; encoding subtracts the offset and decoding adds it
 * back. A device is identified by its model string alone.
 */
#include "AmbrixHelper/model/KnownDevices.hpp"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace ambrix {
namespace KnownDevices {
namespace {

double referenceSeconds(Date date) {
  using namespace std::chrono;
  return duration<double>(date.time_since_epoch()).count() - referenceDateOffset;
}

Date dateFromReferenceSeconds(double seconds) {
  using namespace std::chrono;
  return Date(duration_cast<system_clock::duration>(
      duration<double>(seconds + referenceDateOffset)));
}

}  // namespace

std::vector<std::uint8_t> encode(const std::vector<KnownDevice>& devices) {
  // The ordered variant keeps "model" before "lastSeen" in the output; the default JSON object
  // would sort the keys.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& device : devices)
    array.push_back({{"model", device.model}, {"lastSeen", referenceSeconds(device.lastSeen)}});
  const std::string text = array.dump();
  return {text.begin(), text.end()};
}

std::vector<KnownDevice> decode(std::span<const std::uint8_t> data) {
  // With exceptions turned off, a syntax error gives a discarded value, which is not an array and
  // so ends in the empty list below.
  const auto json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (!json.is_array()) return {};
  std::vector<KnownDevice> devices;
  for (const auto& item : json) {
    // One bad entry rejects the whole list; no partial list is returned.
    if (!item.is_object()) return {};
    const auto model = item.find("model");
    const auto lastSeen = item.find("lastSeen");
    if (model == item.end() || !model->is_string() || lastSeen == item.end() ||
        !lastSeen->is_number())
      return {};
    const double seconds = lastSeen->get<double>();
    // Dates beyond a few thousand years cannot be held by the clock; treat them as damage.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11) return {};
    devices.push_back({model->get<std::string>(), dateFromReferenceSeconds(seconds)});
  }
  return devices;
}

void remember(std::vector<KnownDevice>& devices, const std::string& model, Date now) {
  // Dropping the old entry first keeps one per model and moves it to the end: A, B becomes B, A
  // when A says hello again.
  std::erase_if(devices, [&](const KnownDevice& device) { return device.model == model; });
  devices.push_back({model, now});
}

}  // namespace KnownDevices

std::string lastSeenText(Date date, Date now) {
  using namespace std::chrono;
  const double elapsed = duration<double>(now - date).count();
  // Also catches a negative span, when the stored date lies ahead of the clock.
  if (elapsed < 60) return "Last seen just now";

  struct Unit {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  // The largest unit that fits at least once, as the system's own relative formatter picks.
  static constexpr Unit units[] = {
      {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH},
      {7.0 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
      {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
  };
  // Minutes are the fallback; after the check above, at least one minute has passed.
  const Unit* chosen = &units[std::size(units) - 1];
  for (const auto& unit : units) {
    if (elapsed >= unit.seconds) {
      chosen = &unit;
      break;
    }
  }
  // Ten days are 864000 seconds: too short for a month, so weeks are chosen, and 864000 / 604800
  // rounds down to 1.
  const double count = std::floor(elapsed / chosen->seconds);

  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_LONG,
                                           UDISPCTX_CAPITALIZATION_NONE, status);
  icu::UnicodeString text;
  // The minus sign puts the count in the past. A failure in either ICU step leads to the fixed
  // text below.
  if (U_SUCCESS(status)) formatter.formatNumeric(-count, chosen->unit, text, status);
  if (U_FAILURE(status)) return "Last seen a while ago";
  std::string utf8;
  text.toUTF8String(utf8);
  return "Last seen " + utf8;
}

}  // namespace ambrix
