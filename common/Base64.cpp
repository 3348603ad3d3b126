#include "common/Base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace ambrix::Base64 {
namespace {

bool isAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock writes a terminating NUL after the text.
  std::vector<unsigned char> buffer(out.size() + 1);
  int written = EVP_EncodeBlock(buffer.data(), bytes.data(), static_cast<int>(bytes.size()));
  out.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(written));
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // OpenSSL's decoder skips surrounding white space and does not say how much was padding, so
  // the strict form is checked here and the padding bytes are cut off after decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), isAlphabet)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(decoded) - padding);
  return out;
}

}  // namespace ambrix::Base64
