/*
 * Converts between pairing texts and PairingCode values. Parsing trims the text, splits it as a
 * URL and, for a pair URL, reads the query items into a code; other text is tried as a bare key.
 * Each step returns none on failure and the caller passes that on, except that an unreadable port
 * falls back to the default. Writing runs the other way, escaping the host and name so that the
 * characters that structure a query survive inside them.
 */
#include "link/pairing/PairingCode.hpp"

#include <algorithm>
#include <map>

#include "common/Base64.hpp"

namespace ambrix {
namespace {

constexpr std::string_view pairingVersion = "1";

// The ranges are spelled out so that the answer does not depend on the locale, as isalnum would.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Taken as unsigned char so that bytes from 0x80 up give table indexes 8 to 15 rather than
  // negative ones. The two bytes C3 A9 become %C3%A9.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks structure and value of each sequence: the lead byte gives the number of continuation
// bytes and the first bits, and each continuation adds six more. C3 A9 gives 3, then (3 << 6) |
// 0x29 = 0xE9.
bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text fails before it is read.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by the number of continuation bytes, this refuses overlong forms: C0 AF would decode
    // to 0x2F, below 0x80. The test also refuses surrogates, such as ED A0 80, and values beyond
    // Unicode's last code point.
    static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Percent-decodes a query component; none for a broken escape or a result that is not UTF-8.
// "+" is an ordinary character here, as in every URL component.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the percent sign, so a text ending in "%4" is broken.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked on the whole result, because one character may be spread over several escapes, as in
  // %C3%A9.
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

// White space and line breaks, ASCII and Unicode, that surround a pasted or scanned text.
std::size_t whiteSpaceLengthAt(std::string_view text, std::size_t at) {
  // The index must lie inside the text; trimmed ensures this by testing for emptiness or by
  // stepping back at least one byte.
  auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view wide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view w : wide)
    if (text.substr(at, w.size()) == w) return w.size();
  return 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = whiteSpaceLengthAt(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  for (;;) {
    std::size_t cut = 0;
    // From the end it is not known where the last character starts, so lengths of one to three
    // bytes are tried. A match counts only if it reaches exactly to the end.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n)
      if (whiteSpaceLengthAt(text, text.size() - n) == n) cut = n;
    if (cut == 0) break;
    text.remove_suffix(cut);
  }
  return text;
}

// The parts of an absolute URL this code needs. Characters that no URL may hold raw (controls,
// space, and the delimiters "<>\"{}|\\^`") make the text no URL at all.
struct UrlParts {
  std::string_view scheme;
  std::optional<std::string_view> host;
  std::optional<std::string_view> query;
};

// The parts are views into the given text and must not outlive it. Bytes from 0x80 up are let
// through.
std::optional<UrlParts> splitUrl(std::string_view text) {
  constexpr std::string_view forbidden = "<>\"{}|\\^`";
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = text.substr(0, colon);
  auto isAlpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!isAlpha(parts.scheme[0])) return std::nullopt;
  for (char c : parts.scheme)
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first, so a question mark inside it cannot start a query. The query goes
  // next, so an "@" or "/" in it cannot be mistaken for part of the host.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // Drops user information up to the last "@".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.starts_with('[')) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // A bracketed host holds colons of its own, so it ends at the bracket; any other host ends
      // at the first colon, which leaves out the port.
      parts.host = authority.substr(1, close - 1);
    } else {
      parts.host = authority.substr(0, authority.find(':'));
    }
  }
  return parts;
}

// A decimal 16-bit port: digits only after an optional "+", at most 65535.
std::optional<std::uint16_t> portNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value never grows past 655359 before it is refused, however
    // long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Restores the standard alphabet and the padding the URL form omits: a 32-byte key takes 43
// characters and gets one "=" back. A decoded length that does not fit a key is refused by
// fromBytes.
std::optional<PairingKey> keyFromUrlSafeBase64(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text += '=';
  auto bytes = Base64::decode(text);
  if (!bytes) return std::nullopt;
  return PairingKey::fromBytes(*bytes);
}

std::optional<PairingCode> parsePairUrl(std::string_view query) {
  std::map<std::string, std::string> items;
  std::size_t start = 0;
  // The position one past the last separator is still an item, perhaps an empty one. After the
  // last item start becomes size + 1, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(start, end - start);
    std::size_t equals = item.find('=');
    // Items are split before they are decoded, so an escaped "&" or "=" stays part of its name or
    // value.
    auto name = percentDecoded(item.substr(0, equals));
    auto value = equals == std::string_view::npos ? std::optional<std::string>("")
                                                  : percentDecoded(item.substr(equals + 1));
    // A broken escape fails the whole code, even in an item that is not used below.
    if (!name || !value) return std::nullopt;
    // Keeps the first value when a name is repeated.
    items.try_emplace(std::move(*name), std::move(*value));
    start = end + 1;
  }
  auto version = items.find("v");
  if (version == items.end() || version->second != pairingVersion) return std::nullopt;
  auto keyItem = items.find("key");
  if (keyItem == items.end()) return std::nullopt;
  auto key = keyFromUrlSafeBase64(keyItem->second);
  if (!key) return std::nullopt;
  PairingCode code{*key, std::nullopt, PairingCode::defaultPort, std::nullopt};
  if (auto host = items.find("host"); host != items.end()) code.host = host->second;
  if (auto name = items.find("name"); name != items.end()) code.macName = name->second;
  if (auto port = items.find("port"); port != items.end())
    code.port = portNumber(port->second).value_or(PairingCode::defaultPort);
  return code;
}

}  // namespace

std::optional<PairingCode> PairingCode::parse(std::string_view text) {
  // Must come before the URL split, which refuses a space anywhere in the text.
  text = trimmed(text);
  if (auto url = splitUrl(text); url && url->scheme == "ambrix" && url->host == "pair")
    return url->query ? parsePairUrl(*url->query) : std::nullopt;
  if (auto key = PairingKey::fromText(text)) return PairingCode{*key, std::nullopt, PairingCode::defaultPort, std::nullopt};
  return std::nullopt;
}

std::string qrURL(const PairingCode& code) {
  std::string key = Base64::encode(code.key.bytes());
  std::replace(key.begin(), key.end(), '+', '-');
  std::replace(key.begin(), key.end(), '/', '_');
  // Without padding, find returns the end and nothing is erased.
  key.erase(std::find(key.begin(), key.end(), '='), key.end());

  std::string url = "ambrix://pair?v=";
  url += pairingVersion;
  url += "&key=" + key;
  if (code.host) {
    url += "&host=";
    appendEscaped(url, *code.host);
  }
  // Written even when it is the default, so the code does not depend on the reader's default.
  url += "&port=" + std::to_string(code.port);
  if (code.macName) {
    url += "&name=";
    appendEscaped(url, *code.macName);
  }
  return url;
}

}  // namespace ambrix
