/*
 * Checks encoding and decoding against known pairs and each other, and that decoding gives an
 * empty optional for malformed text.
 */
#include "common/Base64.hpp"

#include <gtest/gtest.h>

using namespace ambrix;

static std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(Base64::encode(bytesOf(plain)), coded);
    EXPECT_EQ(Base64::decode(coded), bytesOf(plain)) << coded;
  }
  // 256 bytes make 85 groups of three and one byte over, so this round trip also covers padding.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Base64::decode(Base64::encode(all)), all);
}

TEST(Base64, RejectsWhatIsNotStrictBase64) {
  // Covers short padding, the URL-safe characters, data after padding, and whitespace.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v-A==", "Zm9v_A==", "Zg==Zg==", "=Zg=", "Zm 9v", "Zm9\n"})
    EXPECT_FALSE(Base64::decode(bad).has_value()) << bad;
}
