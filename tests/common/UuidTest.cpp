/*
 * Checks that parsing accepts lower case, that text comes back in upper case, and that random
 * values are well formed and distinct.
 */
#include "common/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace ambrix;

TEST(Uuid, TextIsCanonicalUpperCaseAndParsesBack) {
  auto id = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Bytes are kept in the order of the text: the first two digits are bytes[0], the last two
  // bytes[15].
  EXPECT_EQ(id->bytes[0], 0xE6);
  EXPECT_EQ(id->bytes[15], 0x5F);
  EXPECT_EQ(Uuid::parse(id->text()), id);

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid fresh = Uuid::random();
    std::string text = fresh.text();
    // Eight digits, a dash, four digits and a dash put the third group at index 14; the fourth
    // starts at 19.
    EXPECT_EQ(text[14], '4') << text;                                      // version 4
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;  // RFC 4122 variant
    EXPECT_EQ(Uuid::parse(text), fresh);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, RejectsAnythingButTheCanonicalForm) {
  // Several of these are 36 characters long, such as the one with a leading space, so a length
  // check alone would let them through.
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                          "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
                          "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                          "E621E1F8-C36C-495A-93F-C0C247A3E6E5F", " E621E1F8-C36C-495A-93FC-0C247A3E6E5"})
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
}
