/*
 * Checks the list of known devices through its life: encoding to JSON and back, reading damaged
 * data, updating on a new sighting, and wording the time since a device was last seen. Fixed dates
 * are passed in throughout, so no result depends on the real clock.
 */
#include "AmbrixHelper/model/KnownDevices.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>

namespace ambrix {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(KnownDevicesTest, StoredFormRoundTripsWithDatesSince2001) {
  // 978307200 is the start of 2001 in Unix seconds. Stored dates count from there, so reference +
  // 1500ms is written as 1.5.
  const Date reference = Date(std::chrono::seconds(978307200));
  const std::vector<KnownDevice> devices = {{"iPad13,4", reference + 1500ms},
                                            {"iPhone15,2", reference + 86400s}};
  const auto data = KnownDevices::encode(devices);
  EXPECT_EQ(std::string(data.begin(), data.end()),
            R"([{"model":"iPad13,4","lastSeen":1.5},{"model":"iPhone15,2","lastSeen":86400.0}])");
  EXPECT_EQ(KnownDevices::decode(data), devices);
}

TEST(KnownDevicesTest, AnythingUndecodableReadsAsEmpty) {
  // Covers broken JSON, valid JSON of the wrong shape, a missing or mistyped field, and a number
  // too large for a date.
  for (const char* text : {"", "{", "{}", "[1]", R"([{"model":"x"}])",
                           R"([{"model":1,"lastSeen":0}])", R"([{"model":"x","lastSeen":"0"}])",
                           R"([{"model":"x","lastSeen":1e300}])"})
    EXPECT_TRUE(KnownDevices::decode(bytes(text)).empty()) << text;
}

TEST(KnownDevicesTest, RememberingMovesTheModelToTheEnd) {
  const Date t0{}, t1 = t0 + 10s, t2 = t0 + 20s;
  std::vector<KnownDevice> devices = {{"A", t0}, {"B", t0}};
  // A already stands first, so it must move behind B with its new time and not appear twice.
  KnownDevices::remember(devices, "A", t1);
  KnownDevices::remember(devices, "C", t2);
  const std::vector<KnownDevice> expected = {{"B", t0}, {"A", t1}, {"C", t2}};
  EXPECT_EQ(devices, expected);
}

TEST(KnownDevicesTest, LastSeenTextUsesTheLargestWholeUnit) {
  UErrorCode status = U_ZERO_ERROR;
  // The expected texts are English, and ICU's default locale is process-wide, so it is set here
  // whatever the machine uses.
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  const Date now = Date(std::chrono::hours(24 * 365 * 30));
  const struct {
    std::chrono::seconds ago;
    const char* text;
  } cases[] = {
      {0s, "Last seen just now"},          {59s, "Last seen just now"},
      {60s, "Last seen 1 minute ago"},     {2h + 5min, "Last seen 2 hours ago"},
      {26h, "Last seen 1 day ago"},        {15 * 24h, "Last seen 2 weeks ago"},
      {800 * 24h, "Last seen 2 years ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastSeenText(now - c.ago, now), c.text);
}

}  // namespace
}  // namespace ambrix
