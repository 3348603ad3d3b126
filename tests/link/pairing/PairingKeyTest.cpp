/*
 * Checks the values derived from a 32-byte pairing key and the ways a key can be read back from
 * text. Fixed keys are compared with known results, so a change in any derivation shows up even if
 * writing and reading still agree with each other. Generated keys have no known results, so they
 * are checked for form, for a round trip through keyText and fromText, and for being distinct.
 */
#include "link/pairing/PairingKey.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace ambrix;

namespace {

// Takes two digits at a time; an odd digit at the end would be dropped without notice.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

PairingKey keyFromHex(std::string_view hex) { return *PairingKey::fromBytes(fromHex(hex)); }

PairingKey countingKey() {
  std::vector<std::uint8_t> bytes(32);
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return *PairingKey::fromBytes(bytes);
}

// The 32 characters leave out I, L, O and U. Each one stands for five bits.
bool isAlphabetChar(char c) {
  return std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(c) != std::string_view::npos;
}

}  // namespace

// Expected values computed outside this code base, e.g.
//   printf 'ambrix link tls psk v01' | openssl dgst -sha256 -mac HMAC -macopt hexkey:000102…1f
TEST(PairingKey, DerivationsMatchIndependentHmacValues) {
  PairingKey key = countingKey();
  auto psk = preSharedKey(key);
  EXPECT_EQ(std::vector<std::uint8_t>(psk.begin(), psk.end()),
            fromHex("d84ca6258ec8c4c94ccd9c789eef6907161c356ec7ff4ec9740a1794ea146fa5"));
  EXPECT_EQ(pskIdentity(key), fromHex("f328685368976c44a079c51d56c13d06"));
  EXPECT_EQ(fingerprint(key), "X7E0-5MPS");
  EXPECT_EQ(keyText(key), "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG");
  // The description shows the short fingerprint in place of the key's own text.
  EXPECT_EQ(key.description(), "PairingKey(X7E0-5MPS)");
}

TEST(PairingKey, IdentityIsHexTextOnlyWhenAnInnerByteIsZero) {
  struct Case {
    const char* key;
    std::vector<std::uint8_t> identity;
  };
  // The expected identity in the second case is these 32 characters themselves, not the 16 bytes
  // they spell, so it is copied as text and not passed through fromHex.
  const std::string hexIdentity = "2b2a967e87b6d013eb21c03fcb00c035";
  const Case cases[] = {
      // raw identity 00d8a70c…: a zero only in the first byte keeps the raw form
      {"8753867bc2bd04dbee0e66593a4b45043f768ad850b5659ac9e9a14472999154",
       fromHex("00d8a70c2ecdc5420b39a8d6685b48e8")},
      // raw identity 2b2a…cb00c035: a zero in the fourteenth byte gives the hex text
      {"9246be1e9ba9f5de5baf766a256eb725e9a7551fb93d7faa793c938e0f41de35",
       std::vector<std::uint8_t>(hexIdentity.begin(), hexIdentity.end())},
  };
  for (const auto& c : cases) EXPECT_EQ(pskIdentity(keyFromHex(c.key)), c.identity) << c.key;
}

TEST(PairingKey, CrockfordBase32PadsTheLastCharacter) {
  const std::string abc = "abc";
  // Three bytes are 24 bits, so the fifth character gets only four of them, 0011, and a zero is
  // added on the right: 00110 is "6". Likewise 0xFF splits into 11111 and 11100, "Z" and "W".
  EXPECT_EQ(crockfordBase32(std::vector<std::uint8_t>(abc.begin(), abc.end())), "C5H66");
  EXPECT_EQ(crockfordBase32(std::vector<std::uint8_t>{0xFF}), "ZW");
  EXPECT_EQ(crockfordBase32(std::vector<std::uint8_t>{}), "");
}

TEST(PairingKey, OnlyThirtyTwoBytesMakeAKey) {
  for (std::size_t size : {0, 16, 31, 33, 64})
    EXPECT_FALSE(PairingKey::fromBytes(std::vector<std::uint8_t>(size, 7)).has_value()) << size;
  EXPECT_TRUE(PairingKey::fromBytes(std::vector<std::uint8_t>(32, 7)).has_value());
}

TEST(PairingKey, GeneratedKeysUseTheRawIdentityAndWellFormedCodes) {
  std::set<PairingKey::Bytes> seen;
  for (int i = 0; i < 200; ++i) {
    PairingKey key = PairingKey::generate();
    seen.insert(key.bytes());
    // Sixteen bytes means the raw form; the hex form would be 32. About one random key in twenty
    // would have a zero inside its identity, so 200 plain random keys would almost surely include
    // some that fail here.
    EXPECT_EQ(pskIdentity(key).size(), 16u);

    std::string code = fingerprint(key);
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    for (std::size_t k = 0; k < code.size(); ++k) {
      if (k != 4) {
        EXPECT_TRUE(isAlphabetChar(code[k])) << code;
      }
    }

    std::string text = keyText(key);
    // 256 bits need 52 characters of five bits. In groups of four that makes 13 groups with 12
    // dashes between them, 64 characters in all, with a dash at 4, 9 and so on up to 59.
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 12);
    for (std::size_t k = 0; k < text.size(); ++k)
      EXPECT_EQ(text[k] == '-', k % 5 == 4) << text;
    EXPECT_EQ(PairingKey::fromText(text), key);
    EXPECT_EQ(key.description(), "PairingKey(" + code + ")");
  }
  // The set drops duplicates, so a smaller size would mean that a key was generated twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PairingKey, TypedTextVariantsReadBackTheSameKey) {
  PairingKey key = countingKey();
  const std::string text = keyText(key);
  // Passes the output string to change instead of taking a character back, so that a variant can
  // also leave characters out, as the one without dashes does.
  auto transformed = [&](auto change) {
    std::string out;
    for (char c : text) change(out, c);
    return out;
  };
  const std::string variants[] = {
      text,
      transformed([](std::string& o, char c) { o += static_cast<char>(std::tolower(c)); }),
      transformed([](std::string& o, char c) { if (c != '-') o += c; }),
      transformed([](std::string& o, char c) { o += c == '-' ? ' ' : c; }),
      transformed([](std::string& o, char c) { o += c == '0' ? 'O' : c == '1' ? 'I' : c; }),
      transformed([](std::string& o, char c) { o += c == '0' ? 'o' : c == '1' ? 'l' : c; }),
      " " + text + "-",
  };
  for (const auto& variant : variants) EXPECT_EQ(PairingKey::fromText(variant), key) << variant;
}

TEST(PairingKey, FromTextRejectsForeignCharactersAndWrongLengths) {
  // One character fewer leaves 255 bits, only 31 whole bytes, and one more is enough for 33. The
  // variants with an inserted character keep all 52 valid ones, so they must be refused for the
  // foreign character and not for their length. A tab is refused although spaces and dashes are
  // skipped.
  const std::string plain = crockfordBase32(countingKey().bytes());  // 52 characters
  const std::string rejected[] = {
      "",
      plain.substr(0, 51),  // 31 bytes
      plain + "0",          // 33 bytes
      "U" + plain.substr(1),
      plain.substr(0, 10) + "_" + plain.substr(10),
      plain.substr(0, 10) + "." + plain.substr(10),
      plain.substr(0, 10) + "\t" + plain.substr(10),
      plain.substr(0, 10) + "\xC3\x84" + plain.substr(10),
  };
  for (const auto& text : rejected) EXPECT_FALSE(PairingKey::fromText(text).has_value()) << text;
}
