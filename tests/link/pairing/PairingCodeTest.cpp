/*
 * Checks that a pairing code survives being written as a pair URL and read back, and which texts
 * give no code. qrURL writes the key as unpadded URL-safe Base64 next to the port and the optional
 * host and name. PairingCode::parse accepts either such a URL or a bare typed key, for which it
 * fills in defaults. An unusable port merely falls back to the default, whereas a bad key, a v
 * other than 1 or a broken percent escape rejects the whole text.
 */
#include "link/pairing/PairingCode.hpp"

#include <gtest/gtest.h>

using namespace ambrix;

namespace {

// A fixed key whose encoded forms can be written out as constants. fromBytes returns an optional,
// and dereferencing it relies on there being exactly 32 bytes.
PairingKey countingKey() {
  std::vector<std::uint8_t> bytes(32);
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return *PairingKey::fromBytes(bytes);
}

// URL-safe Base64 of countingKey(), unpadded.
const std::string countingKeyParam = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string pairUrl(std::string_view query) { return "ambrix://pair?" + std::string(query); }

}  // namespace

TEST(PairingCode, QrUrlHasItsItemsInOrderAndEscaped) {
  // The curly apostrophe is three bytes in UTF-8, so it becomes three escapes. A bare "&" in the
  // name would begin a new item, and the space is written as %20 because parse leaves "+" as a
  // plus sign.
  PairingCode code{countingKey(), "100.64.0.7", 5960, "Kim’s Mac & more"};
  EXPECT_EQ(qrURL(code), "ambrix://pair?v=1&key=" + countingKeyParam +
                             "&host=100.64.0.7&port=5960&name=Kim%E2%80%99s%20Mac%20%26%20more");
  // Unset fields are left out entirely, while the port is written even when it stands alone.
  EXPECT_EQ(qrURL(PairingCode{countingKey(), std::nullopt, 6000, std::nullopt}),
            "ambrix://pair?v=1&key=" + countingKeyParam + "&port=6000");
}

TEST(PairingCode, ACodeWithoutAPortNamesTheControlLinksPort) {
  // The two constants are compared at compile time; the line below checks that parse really uses
  // the value for a typed key.
  static_assert(PairingCode::defaultPort == AmbrixLink::defaultPort);
  EXPECT_EQ(PairingCode::parse(keyText(countingKey()))->port, AmbrixLink::defaultPort);
}

TEST(PairingCode, QrUrlRoundTripsAwkwardFields) {
  std::vector<std::uint8_t> urlSafeBytes;  // Base64 of these uses both "-" and "_"
  // FB EF BE splits into four 6-bit groups of 62, which URL-safe Base64 writes as "----". Ten such
  // triples and the two FF bytes, which bring in "_", make up the 32 bytes.
  for (int i = 0; i < 10; ++i) urlSafeBytes.insert(urlSafeBytes.end(), {0xFB, 0xEF, 0xBE});
  urlSafeBytes.insert(urlSafeBytes.end(), {0xFF, 0xFF});
  const PairingKey urlSafeKey = *PairingKey::fromBytes(urlSafeBytes);

  // An empty host or name must come back as empty and not as unset. Ports 0 and 65535 are the ends
  // of the range, and the literal "%41" in a name must not turn into "A".
  const PairingCode codes[] = {
      {countingKey(), std::nullopt, PairingCode::defaultPort, std::nullopt},
      {urlSafeKey, "fd7a:115c:a1e0::1", 0, "a=b&c=d+e #f %41"},
      {urlSafeKey, "", 65535, "Mäcbook Pro ✓ 日本"},
      {countingKey(), "mac.tail1234.ts.net", 5960, ""},
  };
  for (const auto& code : codes) {
    std::string url = qrURL(code);
    EXPECT_EQ(PairingCode::parse(url), code) << url;
  }
  EXPECT_NE(qrURL(codes[1]).find("key=----"), std::string::npos);
}

TEST(PairingCode, ParseReadsTheItemsOfAPairUrl) {
  struct Case {
    std::string text;
    std::optional<std::string> host;
    std::uint16_t port;
    std::optional<std::string> name;
  };
  // In the cases below the first of two equal items wins, and "&host" without "=" gives an empty
  // host. Percent escapes are decoded before the key is read, so %3D works as padding just like
  // "=".
  const std::string key = "&key=" + countingKeyParam;
  const Case cases[] = {
      {pairUrl("v=1" + key), std::nullopt, 5960, std::nullopt},
      {pairUrl("v=1" + key + "&port=70000"), std::nullopt, 5960, std::nullopt},
      {pairUrl("v=1" + key + "&port=x"), std::nullopt, 5960, std::nullopt},
      {pairUrl("v=1" + key + "&port=-1"), std::nullopt, 5960, std::nullopt},
      {pairUrl("v=1" + key + "&port="), std::nullopt, 5960, std::nullopt},
      {pairUrl("v=1" + key + "&port=+6001"), std::nullopt, 6001, std::nullopt},
      {pairUrl("v=1" + key + "&port=65535"), std::nullopt, 65535, std::nullopt},
      {pairUrl("name=First&v=1" + key + "&name=Second"), std::nullopt, 5960, "First"},
      {pairUrl("v=1" + key + "&name=a+b%20c"), std::nullopt, 5960, "a+b c"},
      {pairUrl("v=1" + key + "&host"), "", 5960, std::nullopt},
      {pairUrl("v=1" + key + "=&host=h&extra=1"), "h", 5960, std::nullopt},  // padding kept
      {pairUrl("v=1" + key + "%3D"), std::nullopt, 5960, std::nullopt},
      {"  \n" + pairUrl("v=1" + key + "&port=1") + "\r\n\t", std::nullopt, 1, std::nullopt},
      {"ambrix://pair/?v=1" + key + "#fragment", std::nullopt, 5960, std::nullopt},
  };
  for (const auto& c : cases) {
    auto code = PairingCode::parse(c.text);
    // Has to stop the test on failure, since the next lines dereference code.
    ASSERT_TRUE(code.has_value()) << c.text;
    EXPECT_EQ(code->key, countingKey()) << c.text;
    EXPECT_EQ(code->host, c.host) << c.text;
    EXPECT_EQ(code->port, c.port) << c.text;
    EXPECT_EQ(code->macName, c.name) << c.text;
  }
}

TEST(PairingCode, FaultyPairUrlsGiveNone) {
  // The key's 43 Base64 characters carry 258 bits, enough for 32 bytes with two bits over. One
  // more character therefore makes 33 bytes.
  const std::string key = "&key=" + countingKeyParam;
  const std::string typedKey = keyText(countingKey());
  const std::string rejected[] = {
      pairUrl("v=2" + key),
      pairUrl(key.substr(1)),
      pairUrl("v=" + key),
      pairUrl("v=1"),
      pairUrl("v=1&key="),
      pairUrl("v=1&key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"),  // 31 bytes
      pairUrl("v=1" + key + "A"),                                  // 33 bytes
      pairUrl("v=1" + key + "=="),                                 // too much padding
      pairUrl("v=1" + key.substr(0, key.size() - 1) + "!"),
      pairUrl("v=1" + key + "&name=%ZZ"),
      pairUrl("v=1" + key + "&name=%C3"),  // not UTF-8 once decoded
      pairUrl("v=1" + key + "&name=two words"),
      "ambrix://pair",
      // A pair URL is never read as a typed key, whatever it holds.
      "ambrix://pair?" + typedKey,
      "ambrix://link?v=1" + key,
      "Ambrix://pair?v=1" + key,
      "ambrix://PAIR?v=1" + key,
      "https://pair?v=1" + key,
      "ambrix:pair?v=1" + key,
      "",
      "   ",
      "not a code",
  };
  for (const auto& text : rejected) EXPECT_FALSE(PairingCode::parse(text).has_value()) << text;
}

TEST(PairingCode, ATypedKeyGivesACodeWithDefaults) {
  const std::string text = keyText(countingKey());
  // C2 A0 is a no-break space in UTF-8, so trimming must cover more than ASCII blanks.
  for (const std::string& typed : {text, "  " + text + "\n", std::string("\xC2\xA0") + text}) {
    auto code = PairingCode::parse(typed);
    ASSERT_TRUE(code.has_value()) << typed;
    EXPECT_EQ(*code, (PairingCode{countingKey(), std::nullopt, 5960, std::nullopt}));
  }
  // Sixty characters leave out the last group of four, and the remaining 48 letters hold only 240
  // bits, or 30 bytes.
  EXPECT_FALSE(PairingCode::parse(text.substr(0, 60)).has_value());
}
