/*
 * Checks the 128-byte EDID block built for a display, by its raw bytes and by reading it back, and
 * the timing computed for a screen mode.
 */
#include "AmbrixHelper/platform/x11/Edid.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace ambrix::x11 {
namespace {

TEST(Edid, TheDeviceDisplayIdentityReadsBackWithAValidChecksum) {
  const EdidIdentity identity{0xF0F0, 0x5054, 7, "Ambrix"};
  const std::vector<std::uint8_t> edid = makeEdid(identity, 276, 193);
  ASSERT_EQ(edid.size(), 128u);
  // The block's checksum makes all 128 bytes add up to a multiple of 256.
  EXPECT_EQ(std::accumulate(edid.begin(), edid.end(), 0u) % 256, 0u);
  // The byte order the EDID format gives: maker big-endian, product and serial little-endian.
  EXPECT_EQ(edid[8], 0xF0);
  EXPECT_EQ(edid[9], 0xF0);
  EXPECT_EQ(edid[10], 0x54);
  EXPECT_EQ(edid[11], 0x50);
  EXPECT_EQ(edid[12], 7);
  // Sizes go in as millimetres and are rounded: 276 becomes 28, 193 becomes 19.
  EXPECT_EQ(edid[21], 28);  // centimetres
  EXPECT_EQ(edid[22], 19);
  EXPECT_EQ(readEdid(edid), identity);
}

TEST(Edid, LongNamesAreCutAndNonEdidBytesAreRefused) {
  const auto edid = makeEdid({1, 2, 3, "A very long monitor name"}, 0, 0);
  // The name field holds 13 characters.
  EXPECT_EQ(readEdid(edid)->name, "A very long m");
  std::vector<std::uint8_t> broken = edid;
  broken[0] = 1;
  EXPECT_FALSE(readEdid(broken));
  EXPECT_FALSE(readEdid(std::span(edid).first(127)));
}

TEST(ModeTiming, BlankingFollowsTheSizeAndTheClockTheRefresh) {
  // Blanking is a fixed 160 pixels and 30 lines: 1194 + 160 = 1354 and 834 + 30 = 864. The clock
  // is total width times total height times refresh.
  const ModeTiming t = modeTiming(1194, 834, 60);
  EXPECT_EQ(t.hSyncStart, 1242u);
  EXPECT_EQ(t.hSyncEnd, 1274u);
  EXPECT_EQ(t.hTotal, 1354u);
  EXPECT_EQ(t.vSyncStart, 837u);
  EXPECT_EQ(t.vSyncEnd, 842u);
  EXPECT_EQ(t.vTotal, 864u);
  EXPECT_EQ(t.dotClock, 1354ul * 864 * 60);
  EXPECT_EQ(modeTiming(640, 480, 0).dotClock, 800ul * 510 * 60);  // no refresh given: 60 Hz
}

}  // namespace
}  // namespace ambrix::x11
