/*
 * Checks the pairing card in its text form: footer, address, key and a QR code drawn in
 * characters. The functions are static and work from what they are passed, so the tests vary a
 * sample PairingInfo and search the returned text. The key to show goes to render() separately
 * from the info.
 */
#include "AmbrixHelper/interface/PairingCard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ambrix {
namespace {

PairingInfo sampleInfo() {
  return {"Studio", std::string("100.101.102.103"), 5960, "AB12-CD34",
          "ambrix://pair?v=1&key=abc&port=5960", 3};
}

TEST(PairingCardTest, FooterCountsDevices) {
  const std::string warning =
      " Anyone with this code can see and move windows on this Mac. Reset it if it leaks.";
  EXPECT_EQ(PairingCard::footerText(0), "No devices paired yet." + warning);
  EXPECT_EQ(PairingCard::footerText(1), "1 device paired." + warning);
  EXPECT_EQ(PairingCard::footerText(3), "3 devices paired." + warning);
}

TEST(PairingCardTest, AddressNeedsAHost) {
  auto info = sampleInfo();
  EXPECT_EQ(PairingCard::addressText(info), "100.101.102.103:5960");
  info.host.reset();
  EXPECT_EQ(PairingCard::addressText(info), std::nullopt);
  // Without a host the card tells the user how to get an address.
  const auto card = PairingCard::render(info, std::nullopt);
  EXPECT_NE(card.find("Start Tailscale on this Mac"), std::string::npos);
}

TEST(PairingCardTest, KeyAppearsOnlyWhenAsked) {
  const std::string key = "ABCD-EFGH";
  EXPECT_EQ(PairingCard::render(sampleInfo(), std::nullopt).find(key), std::string::npos);
  EXPECT_NE(PairingCard::render(sampleInfo(), key).find("Pairing key:  " + key), std::string::npos);
}

#ifdef AMBRIX_HAVE_QRENCODE
TEST(PairingCardTest, QrCodeIsASquareOfHalfBlocks) {
  const auto qr = PairingCard::qrCodeText(sampleInfo().qrText);
  ASSERT_TRUE(qr.has_value());
  // Each row holds the same number of cells; a code of width w plus the quiet zone gives
  // ceil((w + 4) / 2) rows of w + 4 cells.
  std::size_t rows = 0, cells = 0;
  std::size_t start = 0;
  // Counts a row at its newline, so the last row needs one too.
  for (std::size_t end; (end = qr->find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string row = qr->substr(start, end - start);
    std::size_t count = 0;
    for (unsigned char c : row)
      if ((c & 0xC0) != 0x80) ++count;  // one per UTF-8 character
    if (rows == 0) cells = count;
    EXPECT_EQ(count, cells);
    ++rows;
  }
  EXPECT_GE(cells, 21u + 4u);
  // The smallest code is 21 wide, 25 with the quiet zone; one character covers two cells in
  // height, which gives 13 rows.
  EXPECT_EQ(rows, (cells + 1) / 2);
}
#endif

}  // namespace
}  // namespace ambrix
